"""The higher-order built-ins against Python's own: folds against itertools
and functools (and numpy's ufunc.accumulate), the each family against list
comprehensions, row and column maps against numpy.apply_along_axis, iterate
against scipy.signal.lfilter; each with engine functions, partial functions
and Python callables alike; then the engine's rows (nulls, empty, one
element, matrices, errors), scripts and queries."""
import functools
import itertools
import operator

import numpy as np
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def builtin(name):
    return tv._funcByName(tv.String(name))


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def run(script, **variables):
    return tv._global_exec(script, variables) if variables else tv._global_exec(script)


def plain(v):
    return v.to_python() if hasattr(v, "to_python") else v


# The same binary function three ways: a built-in, a partial application of
# a script function (k * a + b with k fixed to 1), and a Python callable.
def binary(kind, name):
    if kind == "engine":
        return builtin(name)
    if kind == "partial":
        script = {"add": "def hof3(k, a, b){ return k * a + b }; hof3",
                  "sub": "def hof3s(k, a, b){ return k * a - b }; hof3s",
                  "mul": "def hof3m(k, a, b){ return k * a * b }; hof3m"}[name]
        return engine("partial", run(script), tv.Int(1))
    py = {"add": operator.add, "sub": operator.sub, "mul": operator.mul}[name]
    return tv.FunctionDef(lambda a, b: py(plain(a), plain(b)))


KINDS = ["engine", "partial", "python"]
DATA = np.array([3.0, -1.5, 2.25, 8.0, 0.5, -4.0, 10.0])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,op,ufunc", [("add", operator.add, np.add), ("mul", operator.mul, np.multiply),
                                           ("sub", operator.sub, np.subtract)])
def test_folds_agree_with_itertools_functools_and_numpy(kind, name, op, ufunc):
    f = binary(kind, name)
    x = vec(DATA)
    expected = list(itertools.accumulate(DATA.tolist(), op))
    np.testing.assert_allclose(ufunc.accumulate(DATA), expected)
    running = engine("accumulate", f, x)
    assert str(engine("typestr", running)) == "DOUBLE VECTOR"
    assert running.to_list() == pytest.approx(expected, rel=1e-15)
    # With an initial value: one result per element, the first func(init, x_0).
    with_init = list(itertools.accumulate(DATA.tolist(), op, initial=7.0))[1:]
    assert engine("accumulate", f, x, tv.Double(7.0)).to_list() == pytest.approx(with_init, rel=1e-15)
    assert plain(engine("reduce", f, x)) == pytest.approx(functools.reduce(op, DATA.tolist()), rel=1e-15)
    assert plain(engine("reduce", f, x, tv.Double(7.0))) == pytest.approx(functools.reduce(op, DATA.tolist(), 7.0))


def test_folds_on_the_engine_edges():
    add = builtin("add")
    # Integers stay integers; a null propagates as add propagates it.
    assert str(engine("typestr", engine("accumulate", add, run("[1, 2, 3]")))) == "INT VECTOR"
    assert engine("accumulate", add, run("[1, NULL, 3]")).to_list() == [1, None, None]
    # Empty: accumulate gives the empty input back; reduce needs an initial value.
    assert engine("accumulate", add, run("take(1, 0)")).to_list() == []
    assert int(engine("reduce", add, run("take(1, 0)"), tv.Int(5))) == 5
    with pytest.raises(RuntimeError, match="reduce: an empty input needs an initial value"):
        engine("reduce", add, run("take(1, 0)"))
    # One element, and a scalar as the one element.
    assert engine("accumulate", add, run("[4]")).to_list() == [4]
    assert int(engine("reduce", add, tv.Int(4))) == 4
    assert int(engine("reduce", add, tv.Int(4), tv.Int(1))) == 5
    # Across the 1024-element block.
    big = np.arange(2500, dtype=np.float64)
    assert engine("accumulate", add, vec(big)).to_list() == pytest.approx(np.cumsum(big).tolist())
    # A tuple's elements may be vectors: the fold runs over them.
    assert engine("reduce", add, run("[[1, 2], [10, 20], [100, 200]]")).to_list() == [111, 222]


@pytest.mark.parametrize("op", ["add", "sub", "mul"])
@pytest.mark.parametrize("data,init,refused", [
    ("[7, -3, NULL, 4]", "2", {}),
    # A result past INT's range, or on its null, is refused naming the operator and the type.
    ("[2147483000, 1000, 5, -7, 3]", "1", {"add": "INT", "sub": "INT", "mul": "INT"}),
    ("[46341, 46341, 3]", "NULL", {"mul": "INT"}),
    ("[9000000000000000000, 9000000000000000000, 1]", "5000000000", {"add": "LONG", "sub": "LONG", "mul": "LONG"}),
    ("[1.5, -2.25, 1e308, 1e308, 4.0]", "0.5", {}),  # DOUBLE overflow is null
    ("[NULL, 1.0, 2.0]", "1.0", {}),
])
def test_folds_of_operators_give_the_per_element_results(op, data, init, refused):
    # accumulate and reduce of add, sub and mul over INT, LONG and DOUBLE run in
    # one pass; a partial over the same operator is called per element.
    whole, one_by_one = builtin(op), engine("partial", builtin(op))
    x = run(data)
    initial = run(init) if init != "NULL" else None
    assert initial is None or str(engine("typestr", initial)).split()[0] == str(engine("typestr", x)).split()[0]
    for name in ("accumulate", "reduce"):
        extra = () if initial is None else (initial,)
        if op in refused:
            # The one-pass fold and the per-element calls refuse it alike.
            verb = {"add": "add", "sub": "subtract", "mul": "multiply"}[op]
            for f in (whole, one_by_one):
                with pytest.raises(RuntimeError, match=f"Integer overflow in {verb} of {refused[op]} values"):
                    engine(name, f, x, *extra)
            continue
        a, b = engine(name, whole, x, *extra), engine(name, one_by_one, x, *extra)
        assert str(engine("typestr", a)) == str(engine("typestr", b)), name
        assert (a.to_list() if name == "accumulate" else plain(a)) == (b.to_list() if name == "accumulate" else plain(b))


def test_folds_over_a_matrix_walk_its_columns():
    m = np.array([[1, 3, 5], [2, 4, 6]], dtype=np.int32)
    em = run("matrix([1, 2], [3, 4], [5, 6])")
    np.testing.assert_array_equal(engine("accumulate", builtin("add"), em).to_numpy(), np.cumsum(m, axis=1))
    assert engine("reduce", builtin("add"), em).to_list() == m.sum(axis=1).tolist()


@pytest.mark.parametrize("kind", KINDS)
def test_each_left_and_right_agree_with_comprehensions(kind):
    f = binary(kind, "sub")
    x, y = [5.0, 7.5, -1.0], [0.5, 2.0]
    left = engine("eachLeft", f, vec(np.array(x)), vec(np.array(y)))
    assert [r.to_list() for r in left] == [[xi - yj for yj in y] for xi in x]
    right = engine("eachRight", f, vec(np.array(x)), vec(np.array(y)))
    assert [r.to_list() for r in right] == [[xi - yj for xi in x] for yj in y]
    # Scalar results of one type form a vector.
    scalar_right = engine("eachLeft", f, vec(np.array(x)), tv.Double(1.0))
    assert str(engine("typestr", scalar_right)) == "DOUBLE VECTOR" and scalar_right.to_list() == [4.0, 6.5, -2.0]
    # A scalar on the walked side is one call.
    assert plain(engine("eachRight", f, tv.Double(3.0), tv.Double(1.0))) == 2.0


@pytest.mark.parametrize("kind", KINDS)
def test_each_pre_and_post_agree_with_neighbour_comprehensions(kind):
    f = binary(kind, "sub")
    x = DATA.tolist()
    pre = [None] + [x[i] - x[i - 1] for i in range(1, len(x))]
    post = [x[i] - x[i + 1] for i in range(len(x) - 1)] + [None]
    assert engine("eachPre", f, vec(DATA)).to_list() == pre
    assert engine("eachPost", f, vec(DATA)).to_list() == post
    assert pre[1:] == np.diff(DATA).tolist()
    # The edge element pairs with the third argument when one is given.
    assert engine("eachPre", f, vec(DATA), tv.Double(1.0)).to_list() == [x[0] - 1.0] + pre[1:]
    assert engine("eachPost", f, vec(DATA), tv.Double(1.0)).to_list() == post[:-1] + [x[-1] - 1.0]


def test_each_pre_and_post_edges():
    sub = builtin("sub")
    # As deltas: the element without a neighbour is null, of the results' type.
    assert str(engine("typestr", engine("eachPre", sub, run("[1, 4, 9]")))) == "INT VECTOR"
    assert engine("eachPre", sub, run("[1]")).to_list() == [None]
    assert engine("eachPost", sub, run("[1]"), tv.Int(10)).to_list() == [-9]
    assert engine("eachPre", sub, run("take(1, 0)")).to_list() == []
    assert engine("eachPre", sub, run("[1, NULL, 4]")).to_list() == [None, None, None]
    big = np.arange(2049, dtype=np.float64) ** 2
    assert engine("eachPre", sub, vec(big)).to_list()[1:] == np.diff(big).tolist()
    # Tuples are walked element by element, whatever the elements are.
    sizes = "def(a, b){ return size(a) - size(b) }"
    assert run(f"eachPre({sizes}, [[1], [1, 2], [1, 2, 3]])").to_list() == [None, 1, 1]
    assert run(f'eachPost({sizes}, [[1], [1, 2], "x"])').to_list() == [-1, 1, None]


@pytest.mark.parametrize("op", ["add", "sub", "mul", "div", "ratio", "mod", "pow", "lt", "le", "eq", "ne", "gt", "ge"])
@pytest.mark.parametrize("data", ["[7, -3, NULL, 4, 0, 9]", "[2.5, NULL, -1.0, 0.0, 8.0]"])
def test_operators_on_whole_vectors_give_the_per_element_results(op, data):
    # The engine's element-wise operators take the vectors whole; a partial
    # over the same operator is called per element: both must agree.
    whole, one_by_one = builtin(op), engine("partial", builtin(op))
    x = run(data)
    for name, extra in [("eachPre", ()), ("eachPost", ()), ("eachPre", (tv.Int(2),)), ("eachPost", (tv.Int(2),))]:
        a, b = engine(name, whole, x, *extra), engine(name, one_by_one, x, *extra)
        assert str(engine("typestr", a)) == str(engine("typestr", b)) and a.to_list() == b.to_list(), name
    for name, args in [("eachLeft", (x, tv.Int(3))), ("eachRight", (tv.Int(3), x))]:
        a, b = engine(name, whole, *args), engine(name, one_by_one, *args)
        assert str(engine("typestr", a)) == str(engine("typestr", b)) and a.to_list() == b.to_list(), name


def test_loop_pcall_ploop_keep_input_order():
    seen = []

    def record(a, b):
        seen.append(plain(a))
        return plain(a) * 10 + plain(b)

    f = tv.FunctionDef(record)
    x = vec(np.arange(50, dtype=np.int64))
    each = engine("each", f, x, tv.Int(1))
    pcall = engine("pcall", f, x, tv.Int(1))
    assert pcall.to_list() == each.to_list() == [i * 10 + 1 for i in range(50)]
    assert seen == list(range(50)) * 2
    # loop and ploop always give a tuple, even of scalars of one type.
    for name in ("loop", "ploop"):
        looped = engine(name, builtin("add"), run("[1, 2]"), tv.Int(1))
        assert str(engine("typestr", looped)) == "ANY VECTOR" and looped.to_list() == [2, 3]
        assert str(engine("typestr", engine(name, builtin("add"), tv.Int(1), tv.Int(2)))) == "ANY VECTOR"
    with pytest.raises(RuntimeError, match="loop: the vector arguments must have the same length"):
        engine("loop", builtin("add"), run("[1, 2]"), run("[1, 2, 3]"))


MATRIX = np.array([[1.0, 5.0, -2.0], [4.0, 0.5, 8.0]])


@pytest.mark.parametrize("name,axis", [("byRow", 1), ("byColumn", 0)])
def test_row_and_column_maps_agree_with_apply_along_axis(name, axis):
    m = run("matrix([1.0, 4.0], [5.0, 0.5], [-2.0, 8.0])")
    np.testing.assert_array_equal(m.to_numpy(), MATRIX)
    total = engine(name, builtin("sum"), m)
    assert total.to_list() == np.apply_along_axis(np.sum, axis, MATRIX).tolist()
    # Vector results keep the matrix's orientation.
    doubled = engine(name, tv.FunctionDef(lambda r: vec(r.to_numpy() * 2)), m)
    np.testing.assert_array_equal(doubled.to_numpy(), np.apply_along_axis(lambda r: r * 2, axis, MATRIX))
    running = engine(name, builtin("cumsum"), m)
    np.testing.assert_array_equal(running.to_numpy(), np.apply_along_axis(np.cumsum, axis, MATRIX))


def test_row_and_column_maps_of_array_vectors_tables_and_errors():
    av = tv.ArrayVector.from_list([[1.0, 4.0], [], [9.0]], type="DOUBLE[]")
    assert engine("byRow", builtin("count"), av).to_list() == [2, 0, 1]
    t = run("table([1, 2, 3] as a, [10.0, 20.0, 30.0] as b)")
    assert engine("byColumn", builtin("sum"), t).to_list() == [6.0, 60.0]
    # Results that are neither one type of scalar nor vectors of one length: a tuple.
    mixed = engine("byColumn", tv.FunctionDef(lambda c: "x" if str(engine("typestr", c)) == "INT VECTOR" else 1), t)
    assert str(engine("typestr", mixed)) == "ANY VECTOR" and mixed.to_list() == ["x", 1]
    with pytest.raises(RuntimeError, match="byRow: the second argument must be a matrix or an array vector"):
        engine("byRow", builtin("sum"), run("[1, 2]"))
    with pytest.raises(RuntimeError, match="byColumn: the first argument must be a function"):
        engine("byColumn", tv.Int(1), run("matrix([1], [2])"))


def test_partial_fixes_leading_arguments():
    add = builtin("add")
    inc = engine("partial", add, tv.Int(1))
    assert isinstance(inc, tv.FunctionDef) and int(inc(tv.Int(41))) == 42
    assert engine("each", inc, run("[1, 2]")).to_list() == [2, 3]
    py = engine("partial", tv.FunctionDef(lambda a, b, c: plain(a) * 100 + plain(b) * 10 + plain(c)), tv.Int(1), tv.Int(2))
    assert int(py(tv.Int(3))) == 123
    assert int(run("p = partial(sub, 10); p(3)")) == 7
    with pytest.raises(RuntimeError, match="takes at most 2 arguments but 3 were bound"):
        engine("partial", add, tv.Int(1), tv.Int(2), tv.Int(3))


def test_unified_call_and_expr():
    assert int(engine("unifiedCall", builtin("sub"), run("[10, 3]"))) == 7
    f = tv.FunctionDef(lambda a, b, c: f"{plain(a)}-{plain(b)}-{plain(c)}")
    assert str(engine("unifiedCall", f, run('[1, "x", 2.5]'))) == "1-x-2.5"
    assert int(engine("unifiedCall", builtin("neg"), tv.Int(4))) == -4
    # Left to right, no precedence: (1 + 2) * 3.
    assert int(run("unifiedExpr([1, 2, 3], [add, mul])")) == 9
    assert run("unifiedExpr([[1, 2], [3, 4], 10], [add, sub])").to_list() == [-6, -4]
    with pytest.raises(RuntimeError, match="unifiedExpr: 3 operands need 2 operators, not 1"):
        run("unifiedExpr([1, 2, 3], [add])")


def test_each_at_and_asis():
    assert int(engine("eachAt", run("[10, 20, 30]"), tv.Int(2))) == 30
    assert engine("eachAt", run("[10, 20, 30]"), run("[2, 0]")).to_list() == [30, 10]
    assert engine("eachAt", run("[[1, 2], 3]"), tv.Int(0)).to_list() == [1, 2]
    assert int(engine("eachAt", run('dict(["a", "b"], [1, 2])'), tv.String("b"))) == 2
    # As indexing in a script: negative positions count from the end, one out of range is an error.
    assert int(engine("eachAt", run("[10, 20, 30]"), tv.Int(-1))) == 30
    assert engine("eachAt", run("table([1, 2] as a, [3, 4] as b)"), tv.String("b")).to_list() == [3, 4]
    with pytest.raises(RuntimeError, match="out of range"):
        engine("eachAt", run("[10, 20, 30]"), tv.Int(5))
    with pytest.raises(RuntimeError, match="eachAt: the first argument must be"):
        engine("eachAt", tv.Int(1), tv.Int(0))
    v = run("[1, 2]")
    assert engine("asis", v).to_list() == [1, 2]
    assert int(engine("asis", tv.Int(3))) == 3


def lfilter_with_window(init, coeffs, x):
    """y_i = x_i + sum_k coeffs[k] * y_{i-m+k}, the window starting as init."""
    from scipy import signal

    m = len(coeffs)
    a = np.concatenate([[1.0], -np.asarray(coeffs, dtype=float)[::-1]])
    b = np.concatenate([[1.0], np.zeros(m)])
    zi = signal.lfiltic(b, a, y=np.asarray(init, dtype=float)[::-1])
    return signal.lfilter(b, a, x, zi=zi)[0]


@pytest.mark.parametrize("init,coeffs", [(2.0, 0.5), ([1.0, 2.0], [0.25, 0.5]), ([0.0, 1.0, -1.0], [0.1, -0.2, 0.3])])
def test_iterate_agrees_with_lfilter(init, coeffs):
    pytest.importorskip("scipy")
    rng = np.random.default_rng(7)
    x = rng.normal(size=3000)
    as_engine = (lambda v: vec(np.array(v, dtype=float)) if isinstance(v, list) else tv.Double(v))
    result = engine("iterate", as_engine(init), as_engine(coeffs), vec(x))
    expected = lfilter_with_window(np.atleast_1d(init), np.atleast_1d(coeffs), x)
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-12, atol=1e-12)


def test_iterate_on_the_engine_edges():
    # A null input gives a null output and leaves the window as it was.
    assert run("iterate([1, 2], [0.5, 0.25], [1, NULL, 3, 4])").to_list() == [2.0, None, 4.5, 6.125]
    assert plain(run("iterate(1, 0.5, 2)")) == 2.5
    assert run("iterate(1, 0.5, take(1.0, 0))").to_list() == []
    assert run("iterate(1, 0.5, [3, 4])").to_list() == [3.5, 5.75]  # integers give DOUBLE
    for script, message in [
        ("iterate([1, 2], 0.5, [1.0])", "same length"),
        ("iterate(NULL, 0.5, [1.0])", "initial values must be a numeric"),
        ("iterate(1, [0.5, NULL], [1.0])", "same length"),
        ("iterate([1, 1], [0.5, NULL], [1.0])", "coefficients must not be null"),
        ('iterate(1, 0.5, "a")', "input must be a numeric"),
    ]:
        with pytest.raises(RuntimeError, match="iterate: .*" + message):
            run(script)


def test_map_reduce_over_local_sources():
    parts = [np.arange(i * 10, i * 10 + 10, dtype=np.float64) for i in range(3)]
    tables = run("[table(a as v), table(b as v), table(c as v)]", a=vec(parts[0]), b=vec(parts[1]), c=vec(parts[2]))
    mapper = tv.FunctionDef(lambda t: plain(engine("sum", engine("member", t, tv.String("v")))))
    sums = engine("mr", tables, mapper)
    assert str(engine("typestr", sums)) == "ANY VECTOR"
    assert sums.to_list() == [p.sum() for p in parts]
    total = engine("mr", tables, mapper, builtin("add"), tv.FunctionDef(lambda s: plain(s) / 30))
    assert plain(total) == pytest.approx(np.concatenate(parts).mean())
    assert int(run("mr([[1, 2], [3, 4]], sum, add)")) == 10
    # imr: rounds feed their result to the next until the terminate function says so.
    script = ("imr([[1, 2], [3, 4]], 0, def(src, s){ return sum(src) + s }, add, NULL, "
              "def(previous, current){ return current > 100 })")
    state = 0
    while True:
        new = (3 + state) + (7 + state)
        if new > 100:
            break
        state = new
    assert int(run(script)) == new
    with pytest.raises(RuntimeError, match="imr: the terminate function must return a boolean scalar"):
        run("imr([1], 0, add, add, NULL, add)")
    with pytest.raises(RuntimeError, match="mr: the map function argument must be a function"):
        run("mr([1], 1)")


def test_scripts_and_queries():
    assert run("accumulate(def(a, b){ return a * 2 + b }, [1, 2, 3])").to_list() == [1, 4, 11]
    t = "t = table(['a', 'a', 'b', 'b', 'b'] as sym, [1, 2, 3, 4, 5] as x); "
    r = run(t + "select accumulate(add, x) as c from t context by sym")
    assert r.to_pandas()["c"].tolist() == [1, 3, 3, 7, 12]
    r = run(t + "select reduce(mul, x) as p from t group by sym")
    assert r.to_pandas()["p"].tolist() == [2, 60]
    r = run(t + "select eachPre(sub, x) as d from t context by sym")
    assert r.to_pandas()["d"].isna().tolist() == [True, False, True, False, False]


@pytest.mark.parametrize("script,message", [
    ("accumulate(1, [1, 2])", "accumulate: the first argument must be a function"),
    ("reduce(add, table([1] as a))", "reduce: the second argument must be a scalar, a vector, a tuple or a matrix"),
    ("eachLeft(add, [1])", "takes 3 argument"),
    ("eachPost(sub, 1)", "eachPost: the second argument must be a vector or a tuple"),
    ("unifiedCall(add, [1, 2, 3])", "add"),
])
def test_errors_name_the_function(script, message):
    with pytest.raises(RuntimeError, match=message):
        run(script)


def states_by_pandas(values, previous):
    """The value of the run of equal values before (after) each element's run."""
    import pandas as pd

    s = pd.Series(values, dtype=object)
    run = (s != s.shift()).cumsum()
    firsts = s.groupby(run).first()
    neighbour = firsts.shift(1 if previous else -1)
    return [None if pd.isna(v) else v for v in run.map(neighbour)]


@pytest.mark.parametrize("values", [[1, 1, 2, 2, 3, 1, 1], ["a", "b", "b", "a", "c"], [2.5, 2.5, -1.0, 4.0]])
def test_prev_and_next_state_agree_with_pandas_runs(values):
    for name, previous in [("prevState", True), ("nextState", False)]:
        result = engine(name, run(repr(values).replace("'", '"')))
        expected = states_by_pandas(values, previous)
        if isinstance(values[0], str):
            expected = ["" if v is None else v for v in expected]  # the engine's null string
        assert result.to_list() == expected, name


def test_prev_and_next_state_edges():
    # A run of nulls is a state of its own; one run has no neighbours.
    assert run("prevState([1.5, NULL, NULL, 2.5])").to_list() == [None, 1.5, 1.5, None]
    assert run("nextState([1.5, NULL, NULL, 2.5])").to_list() == [None, 2.5, 2.5, None]
    assert run("nextState([7, 7, 7])").to_list() == [None, None, None]
    assert run("prevState(take(1, 0))").to_list() == []
    big = np.repeat(np.arange(600, dtype=np.int64), 3)  # runs across the 1024-element block
    assert engine("prevState", vec(big)).to_list() == [None] * 3 + np.repeat(np.arange(599), 3).tolist()
    with pytest.raises(RuntimeError, match="prevState: the argument must be a vector"):
        run("prevState(1)")


def test_conditional_filter_agrees_with_a_comprehension():
    x = [1, 2, 3, 4, 3, None]
    cond = ["a", "a", "b", "c", "a", "a"]
    accepted = {"a": [1, 3], "b": [3]}
    expected = [v is not None and v in accepted.get(c, []) for v, c in zip(x, cond)]
    result = run('conditionalFilter([1, 2, 3, 4, 3, NULL], ["a", "a", "b", "c", "a", "a"], '
                 'dict(["a", "b"], [[1, 3], [3]]))')
    assert result.to_list() == expected
    assert run('conditionalFilter([1, 2], ["a", "b"], dict(["a"], [1]))').to_list() == [True, False]
    with pytest.raises(RuntimeError, match="conditionalFilter: the filter map must be a dictionary"):
        run('conditionalFilter([1], ["a"], [1])')
    with pytest.raises(RuntimeError, match="conditionalFilter: X and the condition must have the same length"):
        run('conditionalFilter([1, 2], ["a"], dict(["a"], [1]))')


@pytest.mark.parametrize("kind", KINDS)
def test_generic_state_iterate_agrees_with_a_python_loop(kind):
    f = binary(kind, "add")
    x = DATA.tolist()
    expected, y = [], 0.5
    for v in x:
        y = y + v
        expected.append(y)
    assert engine("genericStateIterate", vec(DATA), tv.Double(0.5), tv.Int(1), f).to_list() == pytest.approx(expected)
    # A window of outputs: the linear case is iterate's recursion.
    g = tv.FunctionDef(lambda s, v: 0.25 * plain(s)[0] + 0.5 * plain(s)[1] + plain(v))
    window = engine("genericStateIterate", vec(DATA), vec(np.array([1.0, 2.0])), tv.Int(2), g)
    linear = engine("iterate", vec(np.array([1.0, 2.0])), vec(np.array([0.25, 0.5])), vec(DATA))
    assert window.to_list() == pytest.approx(linear.to_list(), rel=1e-14)


def test_generic_state_iterate_edges():
    # Several inputs: a tuple of vectors, row i's elements after the state.
    script = "genericStateIterate([[1, 2, 3], [10, 20, 30]], 0, 1, def(s, x, y){ return s + x * y })"
    assert run(script).to_list() == [10, 50, 140]
    # Integer and floating outputs share the window as DOUBLE.
    assert run("genericStateIterate([1, 2, 3], [0, 10], 2, def(s, x){ return avg(s) + x })").to_list() == [6, 10, 11]
    assert run("genericStateIterate(take(1, 0), 0, 1, add)").to_list() == []
    for script, message in [
        ("genericStateIterate([1], 0, 0, add)", "the window must be a positive integer"),
        ("genericStateIterate([1], 0, 2, add)", "the initial values must be a vector of the window's length"),
        ("genericStateIterate([[1], [1, 2]], 0, 1, add)", "the vectors of X must have the same length"),
        ("genericStateIterate([1], 0, 1, 5)", "the fourth argument must be a function"),
    ]:
        with pytest.raises(RuntimeError, match="genericStateIterate: " + message):
            run(script)
