"""The technical indicators against TA-Lib's published formulas, written here
in numpy and pandas (TA-Lib's EMA is pandas' ewm(adjust=False) seeded by the
average of the first n values; its lookback leaves the first outputs null).
Then the engine's own rows: leading and inner nulls, short and empty inputs,
series across the 1024-row block, errors, scripts and a `context by` query."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(11)
N = 2600  # crosses two 1024-row blocks
CLOSE = 100 + np.cumsum(RNG.normal(size=N))
HIGH = CLOSE + RNG.random(N)
LOW = CLOSE - RNG.random(N)


def sma(x, n):
    return pd.Series(x).rolling(n).mean().to_numpy()


def ema(x, n, alpha=None):
    """TA-Lib's EMA from the first non-NaN value on: the average of the first n values, then ewm."""
    x = np.asarray(x, float)
    alpha = 2.0 / (n + 1) if alpha is None else alpha
    out = np.full(len(x), np.nan)
    valid = np.nonzero(~np.isnan(x))[0]
    if len(valid) == 0 or len(x) - valid[0] < n:
        return out
    s = valid[0]
    seeded = x[s + n - 1:].copy()
    seeded[0] = x[s:s + n].mean()
    out[s + n - 1:] = pd.Series(seeded).ewm(alpha=alpha, adjust=False).mean().to_numpy()
    return out


def wma(x, n):
    w = np.arange(1, n + 1, dtype=float)
    return pd.Series(x).rolling(n).apply(lambda v: (v * w).sum() / w.sum(), raw=True).to_numpy()


def dema(x, n):
    e1 = ema(x, n)
    return 2 * e1 - ema(e1, n)


def tema(x, n):
    e1 = ema(x, n)
    e2 = ema(e1, n)
    return 3 * e1 - 3 * e2 + ema(e2, n)


def trima(x, n):
    a, b = ((n + 1) // 2, (n + 1) // 2) if n % 2 else (n // 2, n // 2 + 1)
    return sma(sma(x, a), b)


def kama(x, n):
    """Kaufman's adaptive average, fast 2 and slow 30, started at x[n - 1]."""
    out = np.full(len(x), np.nan)
    k = x[n - 1] if len(x) > n else np.nan
    for i in range(n, len(x)):
        path = np.abs(np.diff(x[i - n:i + 1])).sum()
        er = 1.0 if path == 0 else abs(x[i] - x[i - n]) / path
        k += ((er * (2 / 3 - 2 / 31) + 2 / 31) ** 2) * (x[i] - k)
        out[i] = k
    return out


def t3(x, n, v=0.7):
    e = [np.asarray(x, float)]
    for _ in range(6):
        e.append(ema(e[-1], n))
    c1, c2 = -v ** 3, 3 * v * v + 3 * v ** 3
    c3, c4 = -6 * v * v - 3 * v - 3 * v ** 3, 1 + 3 * v + v ** 3 + 3 * v * v
    return c1 * e[6] + c2 * e[5] + c3 * e[4] + c4 * e[3]


def mama(x, fast=0.5, slow=0.05):
    """Ehlers' MESA adaptive moving average as TA-Lib runs it: a 4-3-2-1
    weighted average of the price (first fed at the 13th value), Ehlers'
    Hilbert transform terms h[t] = (0.0962 s[t] + 0.5769 s[t-2] - 0.5769 s[t-4]
    - 0.0962 s[t-6]) (0.075 period[t-1] + 0.54) with nothing before the 13th
    value, the phase change bounding alpha to [slow, fast], and the first 32
    outputs left out."""
    x = np.asarray(x, float)
    n = len(x)
    out = np.full(n, np.nan)
    start = 12
    if n <= 32:
        return out
    series = {k: np.zeros(n) for k in ("smooth", "det", "i1", "q1", "ji", "jq", "i2", "q2", "re", "im", "period")}

    def past(name, t, lag):
        return series[name][t - lag] if t - lag >= start else 0.0

    def hilbert(name, t, adjust):
        # Summed in TA-Lib's order, so a flat series gives exact zeros.
        return ((0.0962 * past(name, t, 0) - 0.0962 * past(name, t, 6)) - 0.5769 * past(name, t, 4)
                + 0.5769 * past(name, t, 2)) * adjust

    value, phase_before, period = 0.0, 0.0, 0.0
    for t in range(start, n):
        adjust = 0.075 * period + 0.54
        series["smooth"][t] = (4 * x[t] + 3 * x[t - 1] + 2 * x[t - 2] + x[t - 3]) / 10
        series["det"][t] = hilbert("smooth", t, adjust)
        series["i1"][t] = past("det", t, 3)
        series["q1"][t] = hilbert("det", t, adjust)
        series["ji"][t] = hilbert("i1", t, adjust)
        series["jq"][t] = hilbert("q1", t, adjust)
        i1, q1 = series["i1"][t], series["q1"][t]
        i2 = 0.2 * (i1 - series["jq"][t]) + 0.8 * past("i2", t, 1)
        q2 = 0.2 * (q1 + series["ji"][t]) + 0.8 * past("q2", t, 1)
        series["i2"][t], series["q2"][t] = i2, q2
        phase = np.degrees(np.arctan(q1 / i1)) if i1 != 0 else 0.0
        delta = max(phase_before - phase, 1.0)
        phase_before = phase
        alpha = max(fast / delta, slow) if delta > 1 else fast
        value = alpha * x[t] + (1 - alpha) * value
        pi2, pq2 = past("i2", t, 1), past("q2", t, 1)
        re = 0.2 * (i2 * pi2 + q2 * pq2) + 0.8 * past("re", t, 1)
        im = 0.2 * (i2 * pq2 - q2 * pi2) + 0.8 * past("im", t, 1)
        series["re"][t], series["im"][t] = re, im
        last = period
        if im != 0 and re != 0:
            period = 360.0 / np.degrees(np.arctan(im / re))
        period = min(max(period, 0.67 * last), 1.5 * last)
        period = min(max(period, 6.0), 50.0)
        period = 0.2 * period + 0.8 * last
        if t >= 32:
            out[t] = value
    return out


def true_range(h, l, c):
    previous = np.r_[np.nan, c[:-1]]
    return np.maximum(h, previous) - np.minimum(l, previous)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


# (function, extra engine arguments, reference)
CASES = [
    ("sma", [5], lambda x: sma(x, 5)),
    ("sma", [1], lambda x: x),
    ("wma", [7], lambda x: wma(x, 7)),
    ("dema", [6], lambda x: dema(x, 6)),
    ("tema", [4], lambda x: tema(x, 4)),
    ("trima", [5], lambda x: trima(x, 5)),
    ("trima", [8], lambda x: trima(x, 8)),
    ("kama", [10], lambda x: kama(x, 10)),
    ("t3", [5], lambda x: t3(x, 5)),
    ("t3", [3, 0.4], lambda x: t3(x, 3, 0.4)),
    ("gema", [9, 0.15], lambda x: ema(x, 9, 0.15)),
    ("wilder", [14], lambda x: ema(x, 14, 1 / 14)),
    ("ma", [5], lambda x: sma(x, 5)),
    ("ma", [5, 0], lambda x: sma(x, 5)),
    ("ma", [5, 1], lambda x: ema(x, 5)),
    ("ma", [5, 2], lambda x: wma(x, 5)),
    ("ma", [5, 3], lambda x: dema(x, 5)),
    ("ma", [5, 4], lambda x: tema(x, 5)),
    ("ma", [5, 5], lambda x: trima(x, 5)),
    ("ma", [5, 6], lambda x: kama(x, 5)),
    ("ma", [5, 8], lambda x: t3(x, 5)),
    ("ma", [5, 7], mama),  # MAMA takes no period: TA-Lib's MA passes none to it
    ("ma", [30, 7], mama),
]


def engine_args(extra):
    return [tv.Int(v) if isinstance(v, int) else tv.Double(v) for v in extra]


@pytest.mark.parametrize("name,extra,ref", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_indicators_agree_with_the_published_formulas(name, extra, ref):
    got = getattr(tv, "_" + name)(vec(CLOSE), *engine_args(extra)).to_numpy()
    np.testing.assert_allclose(got, ref(CLOSE), rtol=1e-10, equal_nan=True)


@pytest.mark.parametrize("name,extra,ref", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_nulls_are_skipped_and_keep_their_rows(name, extra, ref):
    """Leading nulls delay the start; an inner null gives null and the series
    goes on over the values around it."""
    x = CLOSE[:200].copy()
    x[:3] = np.nan
    x[[50, 51, 120]] = np.nan
    present = ~np.isnan(x)
    expected = np.full(len(x), np.nan)
    expected[present] = ref(x[present])
    got = getattr(tv, "_" + name)(vec(x), *engine_args(extra)).to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-10, equal_nan=True)


@pytest.mark.parametrize("name,extra", [(c[0], c[1]) for c in CASES[:12]])
def test_short_empty_and_all_null_inputs_give_nulls(name, extra):
    f = getattr(tv, "_" + name)
    args = engine_args(extra)
    assert len(f(tv._global_exec("take(1.0, 0)"), *args)) == 0
    assert all(v is None for v in f(tv._global_exec("[double(NULL), NULL, NULL]"), *args).to_list())
    short = f(tv._global_exec("[1.0, 2.0]"), *args).to_list()
    assert short == ([1.0, 2.0] if extra[0] == 1 else [None, None])


def test_mama_warm_up_and_limits():
    """MAMA's first 32 values are its lookback; a series of 33 values gives
    one output; a steady trend is followed with the slow limit's lag and a
    jump pulls it by at most the fast limit."""
    got = tv._ma(vec(CLOSE[:33]), tv.Int(3), tv.Int(7)).to_numpy()
    assert np.isnan(got[:32]).all() and got[32] == pytest.approx(mama(CLOSE[:33])[32], rel=1e-12)
    assert np.isnan(tv._ma(vec(CLOSE[:32]), tv.Int(3), tv.Int(7)).to_numpy()).all()
    x = np.r_[np.full(300, 50.0), np.full(20, 60.0)]
    got = tv._ma(vec(x), tv.Int(3), tv.Int(7)).to_numpy()
    assert got[299] == pytest.approx(50.0, abs=1e-6)  # converged on the plateau
    step = (got[300] - got[299]) / (60.0 - got[299])
    assert 0.05 - 1e-12 <= step <= 0.5 + 1e-12
    np.testing.assert_allclose(got, mama(x), rtol=1e-10, equal_nan=True)


def test_true_range_agrees_and_skips_incomplete_rows():
    got = tv._trueRange(vec(HIGH), vec(LOW), vec(CLOSE)).to_numpy()
    np.testing.assert_allclose(got, true_range(HIGH, LOW, CLOSE), rtol=1e-12, equal_nan=True)
    h, l, c = HIGH[:6].copy(), LOW[:6].copy(), CLOSE[:6].copy()
    l[2] = np.nan
    got = tv._trueRange(vec(h), vec(l), vec(c)).to_numpy()
    keep = [0, 1, 3, 4, 5]
    expected = np.full(6, np.nan)
    expected[keep] = true_range(h[keep], l[keep], c[keep])
    np.testing.assert_allclose(got, expected, rtol=1e-12, equal_nan=True)


def test_integer_input_gives_double():
    got = tv._global_exec("sma([1, 2, 3, 4], 2)")
    assert str(tv._typestr(got)) == "DOUBLE VECTOR"
    assert got.to_list() == [None, 1.5, 2.5, 3.5]


@pytest.mark.parametrize("script,message", [
    ("sma([1.0, 2.0], 0)", "sma: timePeriod must be an integer between 1 and 100000."),
    ("wma([1.0, 2.0], 2.5)", "wma: timePeriod must be an integer between 1 and 100000."),
    ("ma([1.0, 2.0], 2, 9)", "ma: maType must be an integer from 0 to 8."),
    ("gema([1.0, 2.0], 2, 1.5)", "gema: alpha must be a number between 0 and 1."),
    ("t3([1.0, 2.0], 2, -1)", "t3: vfactor must be a number between 0 and 1."),
    ('kama(["a", "b"], 2)', "kama: X must be a numeric vector."),
    ("trueRange([1.0, 2.0], [1.0], [1.0, 2.0])", "trueRange: high, low and close must have the same length."),
])
def test_wrong_arguments_name_the_function(script, message):
    with pytest.raises(RuntimeError) as error:
        tv._global_exec(script)
    assert str(error.value).startswith(message.rstrip("."))


def test_indicators_in_a_context_by_query():
    s = tv.Session()
    s.exec('t = table(["a", "b", "a", "b", "a", "a"] as sym, [1.0, 10.0, 2.0, 30.0, 4.0, 8.0] as x)')
    got = s.exec("select sym, sma(x, 2) as s, ma(x, 2, 1) as e from t context by sym").to_pandas()
    a = got[got["sym"] == "a"]
    np.testing.assert_allclose(a["s"].to_numpy(), [np.nan, 1.5, 3.0, 6.0], equal_nan=True)
    np.testing.assert_allclose(a["e"].to_numpy(), ema(np.array([1.0, 2.0, 4.0, 8.0]), 2), equal_nan=True)
    b = got[got["sym"] == "b"]
    np.testing.assert_allclose(b["s"].to_numpy(), [np.nan, 20.0], equal_nan=True)


def test_talib_starts_the_function_after_the_leading_nulls():
    # mavg would count the leading nulls into its first window; talib starts it after them.
    got = tv._global_exec("talib(mavg, [double(NULL), NULL, 1.0, 2.0, 4.0, NULL, 8.0], 2)")
    assert got.to_list() == [None, None, None, 1.5, 3.0, 4.0, 8.0]
    # Several vector arguments start together; scalars go whole.
    got = tv._global_exec("f = def(a, b, n) { return msum(a + b, n) }; talib(f, [NULL, 1, 2, 3], [1, NULL, 2, 3], 2)")
    assert got.to_list() == [None, None, 4.0, 10.0]  # from row 1 on: a + b is null there, then 4, 6
    assert tv._global_exec("talib(mavg, [double(NULL), NULL], 2)").to_list() == [None, None]
    with pytest.raises(RuntimeError, match="talib: func must be a function"):
        tv._global_exec("talib(1, [1.0, 2.0])")
    with pytest.raises(RuntimeError, match="talib: the vector arguments must have the same length"):
        tv._global_exec("talib(add, [1.0, 2.0], [1.0])")


def test_talib_null_aligns_the_leading_nulls():
    got = tv._global_exec("talibNull([double(NULL), 1.0, 2.0, 4.0], [NULL, NULL, 3, 4], [5, 6, 7, 8])")
    assert [v.to_list() for v in got] == [[None, None, 2.0, 4.0], [None, None, 3, 4], [None, None, 7, 8]]
    # Inner nulls stay where they are.
    got = tv._global_exec("talibNull([1.0, NULL, 2.0], [1, 2, 3])")
    assert [v.to_list() for v in got] == [[1.0, None, 2.0], [1, 2, 3]]
