"""conditionalIterate and genericTStateIterate against the hand-written
Python loop of their recursion (with engine functions, script functions
and Python callables alike), then the engine's rows: nulls, empty input,
gaps longer than the window, closed windows, block boundaries, errors."""
import numpy as np
import pytest

import _tervanecpp as tv


def run(script, **variables):
    return tv._global_exec(script, variables) if variables else tv._global_exec(script)


def plain(v):
    """A vector as a list, a scalar as its Python value."""
    if hasattr(v, "to_list"):
        return v.to_list()
    return v.to_python() if hasattr(v, "to_python") else v


def mavg_last(out, w):
    """The last value of the engine's mavg(out, w): null until the window
    holds w elements (nulls among them), the mean of its non-null ones."""
    if len(out) < w:
        return None
    present = [v for v in out[-w:] if v is not None]
    return sum(present) / len(present) if present else None


def conditional_loop(cond, true_value, f):
    out = []
    for c, v in zip(cond, true_value):
        if c:
            out.append(v)
        else:
            out.append(f(out) if out else None)
    return out


RNG = np.random.default_rng(5)
N = 2500  # crosses the blocks of 1024 rows
COND = RNG.random(N) < 0.3
VALUES = np.round(RNG.normal(0, 1, N), 3)


@pytest.mark.parametrize("kind", ["engine", "script", "partial", "python"])
def test_conditional_iterate_agrees_with_a_python_loop(kind):
    # The false rows take the last value of a function over the outputs so far.
    if kind == "engine":
        f = run("def(v){ return mavg(v, 3) }")
        want = conditional_loop(COND, VALUES, lambda out: mavg_last(out, 3))
    elif kind == "script":
        f = run("def(v){ return last(v) * 0.5 + 1 }")
        want = conditional_loop(COND, VALUES, lambda out: None if out[-1] is None else out[-1] * 0.5 + 1)
    elif kind == "partial":
        f = tv._partial(run("def(k, v){ return last(v) * k + 1 }"), tv.Double(0.25))
        want = conditional_loop(COND, VALUES, lambda out: None if out[-1] is None else out[-1] * 0.25 + 1)
    else:
        f = tv.FunctionDef(lambda v: float(sum(e for e in plain(v)[-2:] if e is not None)))
        want = conditional_loop(COND, VALUES, lambda out: float(sum(e for e in out[-2:] if e is not None)))
    got = tv._conditionalIterate(tv.Vector.from_numpy(COND), tv.Vector.from_numpy(VALUES), f).to_list()
    assert len(got) == N
    for g, w in zip(got, want):
        assert (g is None and w is None) or g == pytest.approx(w, rel=1e-12, abs=1e-12)


def test_conditional_iterate_rows():
    # A scalar trueValue, a null condition taken as false, an integer
    # trueValue read as DOUBLE, the first row false (no earlier output).
    assert run("conditionalIterate([true, false, NULL, true, false], 2, def(v){ return cumsum(v) })").to_list() \
        == [2.0, 2.0, 4.0, 2.0, 10.0]
    # msum's window holds the null first output: full on the third row.
    assert run("conditionalIterate([false, true, false], [1, 2, 3], def(v){ return msum(v, 2) })").to_list() \
        == [None, 2.0, 2.0]
    assert run("conditionalIterate(take(true, 0), 1.0, cumsum)").to_list() == []
    for script, message in [
        ("conditionalIterate([1, 0], [1.0, 2.0], cumsum)", "cond must be a Boolean vector"),
        ("conditionalIterate([true, false], [1.0], cumsum)", "trueValue must be a scalar or a vector of cond's length"),
        ('conditionalIterate([true, false], ["a", "b"], cumsum)', "trueValue must be a numeric scalar or vector"),
        ("conditionalIterate([true, false], 1.0, 5)", "the third argument must be a function"),
        ("conditionalIterate([true, false], 1.0, def(v){ return [1, 2, 3] })",
         "falseIterFunc must give a number or a numeric vector of its input's length"),
    ]:
        with pytest.raises(RuntimeError, match="conditionalIterate: " + message):
            run(script)


def time_loop(t, x, initial, window, f, left_closed=False):
    out = []
    for i, (ti, xi) in enumerate(zip(t, x)):
        inside = [out[j] for j in range(i) if (ti - t[j] <= window if left_closed else ti - t[j] < window)]
        out.append(f(inside if inside else initial, xi))
    return out


@pytest.mark.parametrize("kind", ["script", "python"])
@pytest.mark.parametrize("left_closed", [False, True])
def test_generic_t_state_iterate_agrees_with_a_python_loop(kind, left_closed):
    t = np.cumsum(RNG.integers(0, 4, N)).astype(np.int64)  # repeated times and gaps
    x = np.round(RNG.normal(0, 1, N), 3)

    def hand(state, v):
        s = state if isinstance(state, list) else [state]
        return 0.5 * np.mean(s) + v

    if kind == "script":
        f = run("def(s, x){ return 0.5 * avg(s) + x }")
    else:
        f = tv.FunctionDef(lambda s, v: 0.5 * float(np.mean(np.atleast_1d(plain(s)))) + plain(v))
    want = time_loop(t.tolist(), x.tolist(), 1.0, 6, hand, left_closed)
    got = tv._genericTStateIterate(tv.Vector.from_numpy(t), tv.Vector.from_numpy(x), tv.Double(1.0), tv.Int(6), f,
                                   tv.Bool(left_closed)).to_list()
    assert got == pytest.approx(want, rel=1e-12)


def test_generic_t_state_iterate_rows():
    # Times of a temporal type with the window as a duration; the state
    # restarts from initial after a gap longer than the window.
    script = ("genericTStateIterate(2024.01.02T09:30:00 + [0, 1, 2, 10, 11], [1, 2, 3, 4, 5], 100, '3s', "
              "def(s, x){ return sum(s) + x })")
    assert run(script).to_list() == [101, 103, 207, 104, 109]
    # A tuple of inputs: row i's elements after the state; a vector initial as it is.
    script = "genericTStateIterate([1, 2, 3], [[1, 2, 3], [10, 20, 30]], [0, 0], 2, def(s, a, b){ return last(s) + a * b })"
    assert run(script).to_list() == [10, 50, 140]
    assert run("genericTStateIterate(take(1, 0), take(1.0, 0), 0.0, 2, def(s, x){ return x })").to_list() == []
    for script, message in [
        ("genericTStateIterate([2, 1], [1, 2], 0, 2, def(s, x){ return x })", "T must be sorted in ascending order"),
        ("genericTStateIterate([1, NULL], [1, 2], 0, 2, def(s, x){ return x })", "T must not contain nulls"),
        ("genericTStateIterate([1, 2, 3], [1, 2], 0, 2, def(s, x){ return x })", "T and X must have the same length"),
        ("genericTStateIterate([1.5, 2.5], [1, 2], 0, 2, def(s, x){ return x })", "T must be a temporal or integral"),
        ("genericTStateIterate([1, 2], [1, 2], 0, 0, def(s, x){ return x })", "the window must be a positive"),
        ("genericTStateIterate([1, 2], [1, 2], 0, 2, 5)", "the fifth argument must be a function"),
        ("genericTStateIterate([1, 2], [1, 2], 0, 2, def(s, x){ return x }, 1)", "leftClosed must be a Boolean"),
    ]:
        with pytest.raises(RuntimeError, match="genericTStateIterate: " + message):
            run(script)
