"""Moving, rolling and time-window sums next to large values, against exact
references (`math.fsum` of each window, pandas for the shapes users compare
with): ordinary values beside amounts near 1e20 (the smallest units of a
crypto asset) and beside values near the limits of doubles (+-1e308), with
nulls. A sum that subtracts what leaves its window must not lose the small
values' digits to a large one that passed through, nor stay off after a
window whose values cancel. Seeded data, a few thousand rows."""
import math
import random

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ROWS = 1200
SEEDS = [3, 17, 29]
WINDOWS = [2, 3, 7, 40]
# Large values of one scale per series: amounts near 1e20, or values near
# the limits of doubles.
BIG = [[1e20, -3e20, 5e19], [1e308, -1e308, 7e307]]


def series(seed, big=None):
    """Small integers-as-doubles (so every window's sum is exact in a double),
    nulls, and runs of large values."""
    rng = random.Random(seed)
    big = big or BIG[seed % 2]
    x = []
    while len(x) < ROWS:
        r = rng.random()
        if r < 0.04:
            x.extend([rng.choice(big)] * rng.choice([1, 1, 2]))
        elif r < 0.1:
            x.append(None)
        else:
            x.append(float(rng.randint(-50, 50)) / 4)
    return x[:ROWS]


def vec(x):
    return tv.Vector.from_numpy(np.array([np.nan if v is None else v for v in x]))


def large_magnitudes(x, w):
    """The sum of the large magnitudes in each window: a window holding large
    values is exact to rounding of them; one that holds none, exact."""
    return [sum(abs(v) for v in x[max(0, i - w + 1):i + 1] if v is not None and abs(v) > 1e10)
            for i in range(len(x))]


def exact_windows(x, w):
    """(sum, mean) of each full window by math.fsum; None where the window is
    not yet full, holds no value, or its sum leaves the doubles."""
    out = []
    for i in range(len(x)):
        if i < w - 1:
            out.append((None, None))
            continue
        vals = [v for v in x[i - w + 1:i + 1] if v is not None]
        if not vals:
            out.append((None, None))
            continue
        try:
            s = math.fsum(vals)
        except OverflowError:
            s = math.inf
        m = math.fsum(v / len(vals) for v in vals)
        out.append((s if math.isfinite(s) else None, m))
    return out


def close(got, want, what, scale):
    """got == want to 1e-12 of want, or of the window's large magnitudes `scale`."""
    for i, (g, e) in enumerate(zip(got, want)):
        if e is None:
            continue
        assert g is not None and not math.isnan(g), f"{what}: row {i} is null, want {e}"
        assert abs(g - e) <= 1e-12 * max(abs(e), scale[i]) + 1e-9, f"{what}: row {i}: {g} != {e}"


@pytest.fixture(scope="module")
def session():
    return tv.Session()


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("w", WINDOWS)
def test_moving_sums_beside_large_values_are_exact(session, seed, w):
    x = series(seed)
    ref = exact_windows(x, w)
    sums, means = [r[0] for r in ref], [r[1] for r in ref]
    big = large_magnitudes(x, w)
    X, W = vec(x), tv.Int(w)
    close(tv._msum(X, W).to_list(), sums, "msum", big)
    close(tv._mavg(X, W).to_list(), means, "mavg", big)
    ones = tv.Vector.from_numpy(np.ones(len(x)))
    close(tv._mwsum(X, ones, W).to_list(), sums, "mwsum", big)
    # A weighted mean is the ratio of two sums: where the window's sum overflows it is null.
    close(tv._mwavg(X, ones, W).to_list(), [m if t is not None else None for t, m in ref], "mwavg", big)
    # Times one apart: a window of w time units holds the last w rows.
    T = tv.Vector.from_numpy(np.arange(1, len(x) + 1, dtype=np.int64))
    close(tv._tmsum(T, X, W).to_list()[w - 1:], sums[w - 1:], "tmsum", big[w - 1:])
    close(tv._tmavg(T, X, W).to_list()[w - 1:], means[w - 1:], "tmavg", big[w - 1:])
    session.variable({"x": X})
    close(session.exec(f"rolling(sum, x, {w})").to_list(), sums[w - 1:], "rolling sum", big[w - 1:])
    close(session.exec(f"rolling(avg, x, {w})").to_list(), means[w - 1:], "rolling avg", big[w - 1:])
    close(session.exec(f"rolling(sum, x, {w}, 3)").to_list(), sums[w - 1::3], "rolling sum step 3", big[w - 1::3])
    session.variable({"t": pd.DataFrame({"k": ["a"] * len(x), "x": [np.nan if v is None else v for v in x]})})
    close(session.exec(f"exec msum(x, {w}) from t context by k").to_list(), sums, "context by msum", big)


def test_sma_beside_large_values():
    x = [0.5 if v is None else v for v in series(5)]  # sma takes values without nulls
    close(tv._sma(vec(x), tv.Int(5)).to_list(), [r[1] for r in exact_windows(x, 5)], "sma", large_magnitudes(x, 5))


def test_wma_beside_large_values():
    x = [0.5 if v is None else v for v in series(6)]  # wma takes values without nulls
    n = 5
    weights = n * (n + 1) / 2
    want = [None] * (n - 1) + [math.fsum(k * v / weights for k, v in enumerate(x[i - n + 1:i + 1], 1))
                               for i in range(n - 1, len(x))]
    want = [e if e is None or math.isfinite(e) else None for e in want]
    close(tv._wma(vec(x), tv.Int(n)).to_list(), want, "wma", [m * n for m in large_magnitudes(x, n)])


@pytest.mark.parametrize("mean", [0.0, 100.0])
@pytest.mark.parametrize("w", [2, 7, 40])
def test_moving_sums_of_long_runs_are_within_an_ulp(session, mean, w):
    """Long runs of values with all their digits, centred on zero (sums that
    cross it) or not: the rounding a running sum gathers from row to row must
    not show, each window's sum is within an ulp or so of its exact sum, and
    its mean within a few ulps of the exact mean."""
    rng = np.random.default_rng(w)
    a = rng.normal(mean, 5.0, 20000)
    a[rng.random(len(a)) < 0.05] = np.nan
    x = [None if np.isnan(v) else float(v) for v in a]
    X, W = vec(x), tv.Int(w)
    T = tv.Vector.from_numpy(np.arange(1, len(x) + 1, dtype=np.int64))
    session.variable({"x": X, "t": pd.DataFrame({"k": ["a"] * len(x), "x": a})})
    sums = {
        "msum": tv._msum(X, W).to_list(),
        "tmsum": tv._tmsum(T, X, W).to_list(),
        "rolling sum": [None] * (w - 1) + session.exec(f"rolling(sum, x, {w})").to_list(),
        "context by msum": session.exec(f"exec msum(x, {w}) from t context by k").to_list(),
    }
    means = tv._mavg(X, W).to_list()
    for i in range(w - 1, len(x)):
        vals = [v for v in x[i - w + 1:i + 1] if v is not None]
        if not vals:
            continue
        exact = math.fsum(vals)
        for name, got in sums.items():
            assert abs(got[i] - exact) <= 2 * math.ulp(exact), f"{name}: row {i}: {got[i]!r} != {exact!r}"
        mean_i = exact / len(vals)
        assert abs(means[i] - mean_i) <= 4 * math.ulp(mean_i), f"mavg: row {i}: {means[i]!r} != {mean_i!r}"


@pytest.mark.parametrize("name,x,w,want", [
    # As pandas `Series.rolling(w).sum()`.
    ("sum", [1e20, 1.0, 2.0, 4.0, 8.0], 2, [1e20, 3.0, 6.0, 12.0]),
    ("avg", [1e20, 1.0, 2.0, 4.0, 8.0], 2, [5e19, 1.5, 3.0, 6.0]),
])
def test_rolling_after_a_large_value(session, name, x, w, want):
    session.variable({"x": vec(x)})
    assert session.exec(f"rolling({name}, x, {w})").to_list() == want
    assert want == list(getattr(pd.Series(x).rolling(w), "mean" if name == "avg" else "sum")()[w - 1:])


def test_msum_recovers_after_values_near_the_limit():
    x = [1.0, -1e308, 1e308, 2.0, 3.0, 4.0]
    want = pd.Series(x).rolling(2).sum().tolist()[1:]
    assert tv._msum(vec(x), tv.Int(2)).to_list()[1:] == want == [-1e308, 0.0, 1e308, 5.0, 7.0]
    assert tv._mavg(vec(x), tv.Int(2)).to_list()[1:] == [-5e307, 0.0, 5e307, 2.5, 3.5]
    # The mean of a window whose sum overflows is still finite.
    assert tv._mavg(vec([1e308, 1e308, 1e308]), tv.Int(2)).to_list()[1:] == [1e308, 1e308]


def test_reactive_state_engine_moving_sums_recover(session):
    x = [1.0, -1e308, 1e308, 2.0, 3.0, 4.0, 1e20, 1.0, 2.0, 4.0]
    session.variable({"t": pd.DataFrame({"sym": ["a"] * len(x), "price": x})})
    session.variable({"out": tv.create_stream_table({"sym": "SYMBOL", "s": "DOUBLE", "m": "DOUBLE"}, 0, 100)})
    session.exec("rse = createReactiveStateEngine('py_rse_exact_sums', [<msum(price, 2)>, <mavg(price, 2)>], "
                 "t[0:0], out, 'sym')")
    try:
        for i in range(len(x)):
            session.variable({"part": pd.DataFrame({"sym": ["a"], "price": [x[i]]})})
            session.exec("tableInsert(rse, part)")
        got = session.exec("out").to_pandas()
        want = pd.Series(x).rolling(2).sum()
        assert got.s.tolist()[1:] == want.tolist()[1:] == [-1e308, 0.0, 1e308, 5.0, 7.0, 1e20, 1e20, 3.0, 6.0]
        assert got.m.tolist()[1:] == (want / 2).tolist()[1:]
    finally:
        session.exec("dropStreamEngine('py_rse_exact_sums')")
