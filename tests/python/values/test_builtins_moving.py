"""The moving-window built-ins against pandas' rolling windows: each row a
function, its arguments and pandas' answer on the same data, over windows of
one row, a few rows, a few hundred rows and more rows than the data, with and
without minPeriods, on data with nulls inside the windows and long enough to
cross the engine's 1024-row blocks. Then the engine's own rows (empty, one
element, all nulls, scalars, errors) and calls from scripts and queries.

The window rule is mavg's: without minPeriods a window needs its n rows (null
for the first n - 1) and then gives the statistic of its non-null values;
with minPeriods it needs that many non-null values, as pandas decides."""
import functools
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 2600
RNG = np.random.default_rng(20240601)
NORMAL = RNG.normal(50.0, 3.0, N)
NORMAL[RNG.random(N) < 0.08] = np.nan
OTHER = 0.6 * np.nan_to_num(NORMAL, nan=50.0) + RNG.normal(0.0, 2.0, N)
OTHER[RNG.random(N) < 0.08] = np.nan
WEIGHTS = RNG.uniform(0.5, 2.0, N)
WEIGHTS[RNG.random(N) < 0.05] = np.nan
TIES = RNG.integers(0, 12, N).astype(float)  # many equal values
TIES[RNG.random(N) < 0.1] = np.nan

WINDOWS = [1, 3, 20, 300, N + 50]
MIN_PERIODS = [None, 1, 2]


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def rolled(series, w, mp):
    """pandas' rolling window under the engine's rule."""
    return series.rolling(w, min_periods=mp if mp else 1)


def population_std(series, w, mp):
    """pandas' std(ddof=0), 0 over a window of one value: pandas 3 leaves the
    rounding of its running sums there, where the answer is exactly 0."""
    std = rolled(series, w, mp).std(ddof=0)
    return std.mask(std.notna() & (rolled(series, w, mp).count() == 1), 0.0)


def masked(expected, w, mp):
    expected = np.asarray(expected, dtype=np.float64).copy()
    if mp is None:
        expected[: w - 1] = np.nan
    return expected


def window_args(w, mp):
    return (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))


def both(x, y):
    """x and y where both are present (pandas' pairwise rule)."""
    keep = ~(np.isnan(x) | np.isnan(y))
    return pd.Series(np.where(keep, x, np.nan)), pd.Series(np.where(keep, y, np.nan))


# (function, reference over (x, y, w, mp)); one-column rows ignore y.
ONE_COLUMN = [
    ("mstdp", lambda x, w, mp: population_std(pd.Series(x), w, mp)),
    ("mvarp", lambda x, w, mp: rolled(pd.Series(x), w, mp).var(ddof=0)),
    ("mskew", lambda x, w, mp: rolled(pd.Series(x), w, mp).skew()),
    ("mkurtosis", lambda x, w, mp: rolled(pd.Series(x), w, mp).kurt()),
    ("msum2", lambda x, w, mp: rolled(pd.Series(x) ** 2, w, mp).sum()),
]

TWO_COLUMNS = [
    ("mcorr", lambda x, y, w, mp: rolled(pd.Series(x), w, mp).corr(pd.Series(y))),
    ("mcovar", lambda x, y, w, mp: rolled(pd.Series(x), w, mp).cov(pd.Series(y))),
    # mbeta(Y, X): the slope of Y on X.
    ("mbeta", lambda y, x, w, mp: rolled(both(x, y)[1], w, mp).cov(both(x, y)[0]) / rolled(both(x, y)[0], w, mp).var()),
    ("mwsum", lambda x, y, w, mp: rolled(pd.Series(x * y), w, mp).sum()),
    ("mwavg", lambda x, y, w, mp: rolled(pd.Series(x * y), w, mp).sum() / rolled(both(x, y)[1], w, mp).sum()),
]


@pytest.mark.parametrize("mp", MIN_PERIODS)
@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name,ref", ONE_COLUMN, ids=[r[0] for r in ONE_COLUMN])
def test_one_column_windows_agree_with_pandas(name, ref, w, mp):
    mp = mp and min(mp, w)
    expected = masked(ref(NORMAL, w, mp), w, mp)
    result = engine(name, vec(NORMAL), *window_args(w, mp)).to_numpy()
    # Skew and kurtosis of three or four close values are ill-conditioned:
    # pandas and the engine each lose a few digits there.
    tolerance = 1e-6 if name in ("mskew", "mkurtosis") else 1e-8
    np.testing.assert_allclose(result, expected, rtol=tolerance, atol=tolerance, equal_nan=True)


@pytest.mark.parametrize("mp", MIN_PERIODS)
@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name,ref", TWO_COLUMNS, ids=[r[0] for r in TWO_COLUMNS])
def test_two_column_windows_agree_with_pandas(name, ref, w, mp):
    mp = mp and min(mp, w)
    y = WEIGHTS if name == "mwavg" else OTHER
    with np.errstate(all="ignore"):
        expected = masked(ref(NORMAL, y, w, mp), w, mp)
    result = engine(name, vec(NORMAL), vec(y), *window_args(w, mp)).to_numpy()
    np.testing.assert_allclose(result, expected, rtol=1e-7, atol=1e-8, equal_nan=True)


@pytest.mark.parametrize("w,mp", [(20, None), (300, 2)])
def test_mslr_gives_intercept_and_slope_of_each_window(w, mp):
    y, x = both(NORMAL, OTHER)
    slope = rolled(y, w, mp).cov(x) / rolled(x, w, mp).var()
    intercept = rolled(y, w, mp).mean() - slope * rolled(x, w, mp).mean()
    result = engine("mslr", vec(NORMAL), vec(OTHER), *window_args(w, mp))
    np.testing.assert_allclose(result[0].to_numpy(), masked(intercept, w, mp), rtol=1e-7, equal_nan=True)
    np.testing.assert_allclose(result[1].to_numpy(), masked(slope, w, mp), rtol=1e-7, equal_nan=True)
    # One window by numpy's least squares.
    at = 700
    wx, wy = x[at - w + 1: at + 1].to_numpy(), y[at - w + 1: at + 1].to_numpy()
    keep = ~np.isnan(wx)
    b, a = np.polyfit(wx[keep], wy[keep], 1)
    assert result[1][at].to_python() == pytest.approx(b, rel=1e-9)
    assert result[0][at].to_python() == pytest.approx(a, rel=1e-9)


def test_moments_keep_their_precision_far_from_zero():
    """Prices near 1e9 with unit steps: running sums of raw powers would
    lose every digit; the engine's windows stay exact."""
    x = 1e9 + np.arange(3000.0) % 7
    for name, ref in [("mcorr", lambda r: r.corr(pd.Series(x * 2))), ("mvarp", lambda r: r.var(ddof=0))]:
        args = (vec(x), vec(x * 2)) if name == "mcorr" else (vec(x),)
        got = engine(name, *args, tv.Int(5)).to_numpy()
        expected = np.ones(3000) if name == "mcorr" else np.array([np.var(x[max(0, i - 4): i + 1]) for i in range(3000)])
        expected[:4] = np.nan
        np.testing.assert_allclose(got, expected, rtol=1e-9, equal_nan=True)


def test_constant_windows_have_no_spread():
    """A constant window has variance 0, no correlation, and (as skew and
    kurtosis of the whole vector say) skew and kurtosis 0."""
    x = np.array([1.0, 2.0, 3.0, 5.0, 5.0, 5.0, 5.0, 5.0, np.nan, 5.0, 7.0])
    y = np.arange(11.0)
    assert list(engine("mvarp", vec(x), tv.Int(4)).to_numpy()[6:8]) == [0.0, 0.0]
    assert engine("mcorr", vec(x), vec(y), tv.Int(4))[7].is_null()
    assert engine("mbeta", vec(y), vec(x), tv.Int(4))[7].is_null()
    assert engine("mcovar", vec(x), vec(y), tv.Int(4)).to_numpy()[7] == 0.0
    assert engine("mskew", vec(x), tv.Int(5)).to_numpy()[9] == engine("skew", vec(x[5:10])).to_python() == 0.0
    assert engine("mkurtosis", vec(x), tv.Int(5)).to_numpy()[9] == engine("kurtosis", vec(x[5:10])).to_python()


# ---- order statistics -----------------------------------------------------------------

def pandas_apply(x, w, mp, f):
    return rolled(pd.Series(x), w, mp).apply(f, raw=True)


def with_window(w, mp, *options):
    """The window, the options and minPeriods (options filled with their defaults when mp is given)."""
    return (tv.Int(w),) + options + ((tv.Int(mp),) if mp is not None else ())


# (function, arguments after X for (w, mp) and the minPeriods they pass,
# reference over (x, w, minPeriods) by pandas)
ORDER = [
    ("mpercentile", lambda w, mp: ((tv.Double(37.5),) + with_window(w, mp, *(() if mp is None else (tv.String("linear"),))), mp),
     lambda x, w, mp: rolled(pd.Series(x), w, mp).quantile(0.375)),
    ("mpercentile", lambda w, mp: ((tv.Int(50),) + with_window(w, mp or w, tv.String("nearest")), mp or w),
     lambda x, w, mp: rolled(pd.Series(x), w, mp).quantile(0.5, interpolation="nearest")),
    ("mpercentile", lambda w, mp: ((tv.Int(90), tv.Int(w), tv.String("midpoint")), None),
     lambda x, w, mp: rolled(pd.Series(x), w, mp).quantile(0.9, interpolation="midpoint")),
    ("mrank", lambda w, mp: ((tv.Bool(True),) + with_window(w, mp, *(() if mp is None else (tv.String("average"), tv.Bool(False)))), mp),
     lambda x, w, mp: rolled(pd.Series(x), w, mp).rank()),
    ("mrank", lambda w, mp: ((tv.Bool(False),) + with_window(w, mp or w, tv.String("min"), tv.Bool(True)), mp or w),
     lambda x, w, mp: rolled(pd.Series(x), w, mp).rank(method="min", ascending=False, pct=True)),
    ("mrank", lambda w, mp: ((tv.Bool(True), tv.Int(w), tv.String("max")), None),
     lambda x, w, mp: rolled(pd.Series(x), w, mp).rank(method="max")),
    ("mmad", lambda w, mp: (with_window(w, mp, *(() if mp is None else (tv.Bool(False),))), mp),
     lambda x, w, mp: pandas_apply(x, w, mp, lambda a: np.mean(np.abs(a[~np.isnan(a)] - np.nanmean(a))))),
    ("mmad", lambda w, mp: (with_window(w, mp, tv.Bool(True)), mp),
     lambda x, w, mp: pandas_apply(x, w, mp, lambda a: np.nanmedian(np.abs(a - np.nanmedian(a))))),
]


@pytest.mark.parametrize("mp", [None, 1])
# Windows up to 64 rows sort in place; longer ones use the tree, whose
# segments of 256 rows (or one window) are re-ranked as rows come in.
@pytest.mark.parametrize("w", [1, 4, 100, 300, N + 50])
@pytest.mark.parametrize("name,args,ref", ORDER, ids=[f"{r[0]}-{i}" for i, r in enumerate(ORDER)])
def test_order_statistics_agree_with_pandas(name, args, ref, w, mp):
    if name == "mmad" and w > 300 or name == "mmad" and w == 100 and mp is not None:
        pytest.skip("pandas' apply over thousands of long windows is slow; the 300-row window covers it")
    arguments, passed = args(w, mp)
    if mp is not None and passed is None:
        pytest.skip("this row takes no minPeriods")
    expected = masked(ref(TIES, w, passed), w, passed)
    result = engine(name, vec(TIES), *arguments).to_numpy()
    np.testing.assert_allclose(result, expected, rtol=1e-9, atol=1e-12, equal_nan=True)


POSITIONS = [
    ("mfirstNot", lambda a: a[~np.isnan(a)][0]),
    ("mlastNot", lambda a: a[~np.isnan(a)][-1]),
    ("mifirstNot", lambda a: np.flatnonzero(~np.isnan(a))[0]),
    ("milastNot", lambda a: np.flatnonzero(~np.isnan(a))[-1]),
    ("mimaxLast", lambda a: len(a) - 1 - np.nanargmax(a[::-1])),
    ("miminLast", lambda a: len(a) - 1 - np.nanargmin(a[::-1])),
]


@pytest.mark.parametrize("mp", [None, 2])
@pytest.mark.parametrize("w", [1, 5, 40])
@pytest.mark.parametrize("name,f", POSITIONS, ids=[r[0] for r in POSITIONS])
def test_first_last_and_last_extreme_positions(name, f, w, mp):
    mp = mp and min(mp, w)
    data = TIES.copy()
    data[100:160] = np.nan  # windows of nothing but nulls
    expected = masked(pandas_apply(data, w, mp, f), w, mp)
    result = engine(name, vec(data), *window_args(w, mp))
    assert str(engine("typestr", result)) == ("INT VECTOR" if name.startswith("mi") else "DOUBLE VECTOR")
    got = np.array([np.nan if v is None else v for v in result.to_list()], dtype=float) \
        if name.startswith("mi") else result.to_numpy()
    np.testing.assert_array_equal(got, expected)


# ---- the engine's own rows ------------------------------------------------------------

THREE = (tv.Int(3),)
# The arguments after X of each function, with a window of 3.
CALLS = {
    "mstdp": THREE, "mvarp": THREE, "mskew": THREE, "mkurtosis": THREE, "msum2": THREE,
    "mcorr": "Y", "mcovar": "Y", "mbeta": "Y", "mwsum": "Y", "mwavg": "Y",
    "mpercentile": (tv.Int(50), tv.Int(3)), "mrank": (tv.Bool(True), tv.Int(3)), "mmad": THREE,
    "mfirstNot": THREE, "mlastNot": THREE, "mifirstNot": THREE, "milastNot": THREE, "mimaxLast": THREE,
    "miminLast": THREE,
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_empty_one_element_all_null_and_scalar_inputs(name):
    def call(x):
        rest = (x, tv.Int(3)) if CALLS[name] == "Y" else CALLS[name]
        return engine(name, x, *rest)

    assert engine("size", call(vec(np.array([])))).to_python() == 0
    one = call(vec(np.array([2.5])))
    assert engine("size", one).to_python() == 1 and one[0].is_null()  # a window of 3 is not yet full
    nulls = call(vec(np.full(5, np.nan)))
    assert nulls.to_list() == [None] * 5
    scalar = call(tv.Double(2.5))
    assert scalar.is_null() and str(engine("typestr", scalar)) in ("DOUBLE", "INT")


def test_integer_input_gives_double_and_window_of_one():
    ints = tv._global_exec("[1, 5, NULL, 2, 8]")
    assert str(engine("typestr", engine("mstdp", ints, tv.Int(2)))) == "DOUBLE VECTOR"
    assert engine("msum2", ints, tv.Int(1)).to_list() == [1.0, 25.0, None, 4.0, 64.0]
    assert engine("mvarp", ints, tv.Int(1)).to_list() == [0.0, 0.0, None, 0.0, 0.0]
    assert engine("mpercentile", ints, tv.Int(50), tv.Int(1)).to_list() == [1.0, 5.0, None, 2.0, 8.0]


@pytest.mark.parametrize("script,message", [
    ("mstdp([1.0, 2.0], 0)", "mstdp: the window must be a positive integer."),
    ("mcorr([1.0, 2.0], [1.0, 2.0], 2, 3)", "mcorr: minPeriods must be a positive integer no larger than the window."),
    ("mcorr([1.0, 2.0], [1.0, 2.0, 3.0], 2)", "mcorr: X and Y must have the same length."),
    ("mskew(['a', 'b'], 2)", "mskew: X must be a numeric vector."),
    ("mpercentile([1.0, 2.0], 101, 2)", "mpercentile: percent must be a number between 0 and 100."),
    ("mpercentile([1.0, 2.0], 50, 2, 'cubic')", "mpercentile: the interpolation must be"),
    ("mrank([1.0, 2.0], true, 2, 'dense')", "mrank: the ties method must be 'average', 'min' or 'max'."),
])
def test_wrong_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
        tv._global_exec(script)


def test_scripts_and_context_by_queries_use_the_windows():
    frame = pd.DataFrame({"sym": np.where(np.arange(60) % 3 == 0, "A", "B"),
                          "a": NORMAL[:60], "b": OTHER[:60]})
    s = tv.Session()
    s.variable({"t": frame})
    got = s.exec("select sym, mcorr(a, b, 5) as c, mstdp(a, 4, 2) as d, mrank(a, true, 6) as r "
                 "from t context by sym").to_pandas()
    expected = []
    for _, g in frame.groupby("sym", sort=False):
        c = masked(rolled(g.a.reset_index(drop=True), 5, None).corr(g.b.reset_index(drop=True)), 5, None)
        d = rolled(g.a, 4, 2).std(ddof=0).to_numpy()
        r = masked(rolled(g.a, 6, None).rank(), 6, None)
        expected.append(pd.DataFrame({"sym": g.sym.to_numpy(), "c": c, "d": d, "r": r}))
    expected = pd.concat(expected).sort_values("sym", kind="stable").reset_index(drop=True)
    got = got.sort_values("sym", kind="stable").reset_index(drop=True)
    assert list(got.sym) == list(expected.sym)
    for column in ("c", "d", "r"):
        np.testing.assert_allclose(got[column].to_numpy(dtype=float), expected[column].to_numpy(dtype=float),
                                   rtol=1e-9, equal_nan=True)
    # A script: the slope of y = 3x + 1 over each window.
    slr = s.exec("y = 3 * x + 1; mslr(y, x, 4)", {"x": np.arange(1.0, 11.0)})
    assert slr[1].to_list()[3:] == pytest.approx([3.0] * 7)
    assert slr[0].to_list()[3:] == pytest.approx([1.0] * 7)


# ---- windows over their top rows ------------------------------------------------------

TOP_N = 700
TOP_X = NORMAL[:TOP_N]
TOP_Y = OTHER[:TOP_N]
TOP_S = TIES[:TOP_N]  # equal keys: ties decide which rows are kept

def _at_least(k, f):
    return lambda x, y: f(x, y) if len(x) >= k else np.nan


# (function, numpy over the kept rows' present x (and y), two columns)
TOP_STATS = [
    ("mavgTopN", _at_least(1, lambda x, y: x.mean()), False),
    ("msumTopN", _at_least(1, lambda x, y: x.sum()), False),
    ("mstdTopN", _at_least(2, lambda x, y: x.std(ddof=1)), False),
    ("mstdpTopN", _at_least(1, lambda x, y: x.std()), False),
    ("mvarTopN", _at_least(2, lambda x, y: x.var(ddof=1)), False),
    ("mvarpTopN", _at_least(1, lambda x, y: x.var()), False),
    ("mcorrTopN", _at_least(2, lambda x, y: np.corrcoef(x, y)[0, 1]), True),
    ("mcovarTopN", _at_least(2, lambda x, y: np.cov(x, y)[0, 1]), True),
    ("mbetaTopN", _at_least(2, lambda x, y: np.cov(x, y)[0, 1] / y.var(ddof=1)), True),  # mbetaTopN(Y, X, ...)
    ("mwsumTopN", _at_least(1, lambda x, y: (x * y).sum()), True),
    ("mpercentileTopN", _at_least(1, lambda x, y: np.percentile(x, 30)), False),
]


@functools.lru_cache(maxsize=None)
def top_rows(w, top, ascending, latest):
    """Each window's rows with S present, sorted by S (stable: oldest first,
    or latest first), the first top kept."""
    rows = []
    for i in range(w - 1, TOP_N):
        idx = np.arange(i - w + 1, i + 1)
        idx = idx[~np.isnan(TOP_S[idx])]
        if latest:
            idx = idx[::-1]
        keys = TOP_S[idx] if ascending else -TOP_S[idx]
        rows.append(idx[np.argsort(keys, kind="stable")[:top]])
    return rows


def top_reference(stat, pair, w, top, ascending, latest):
    out = np.full(TOP_N, np.nan)
    for i, idx in enumerate(top_rows(w, top, ascending, latest), start=w - 1):
        x, y = TOP_X[idx], TOP_Y[idx]
        keep = ~np.isnan(x) & (~np.isnan(y) if pair else True)
        out[i] = stat(x[keep], y[keep])
    return out


# (window, top, ascending, tiesMethod): a few top rows are summed exactly, many from the tree
@pytest.mark.parametrize("w,top,ascending,ties", [(1, 1, True, "oldest"), (7, 3, False, "latest"),
                                                  (300, 40, True, "oldest"), (100, 40, False, "latest"),
                                                  (50, 80, False, "oldest")])
@pytest.mark.parametrize("name,stat,pair", TOP_STATS, ids=[r[0] for r in TOP_STATS])
def test_top_n_windows_agree_with_pandas(name, stat, pair, w, top, ascending, ties):
    options = (tv.Int(w), tv.Int(top), tv.Bool(ascending), tv.String(ties))
    if name == "mpercentileTopN":
        result = engine(name, vec(TOP_X), tv.Int(30), vec(TOP_S), *options)
    elif pair:
        result = engine(name, vec(TOP_X), vec(TOP_Y), vec(TOP_S), *options)
    else:
        result = engine(name, vec(TOP_X), vec(TOP_S), *options)
    with np.errstate(all="ignore"):
        expected = top_reference(stat, pair, w, top, ascending, ties == "latest")
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-8, atol=1e-9, equal_nan=True)


@pytest.mark.parametrize("script,message", [
    ("mavgTopN([1.0, 2.0], [1.0, 2.0], 2, 0)", "mavgTopN: top must be a positive integer."),
    ("mavgTopN([1.0, 2.0], [1.0], 2, 1)", "mavgTopN: X and S must have the same length."),
    ("mcorrTopN([1.0], [1.0], [1.0], 2, 1, true, 'newest')", "mcorrTopN: tiesMethod must be 'oldest' or 'latest'."),
])
def test_top_n_wrong_arguments(script, message):
    with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
        tv._global_exec(script)


# ---- any function over windows, window rows, ranges and streaks --------------------------

def test_moving_and_window_call_a_function_on_each_window():
    s = tv.Session()
    x = NORMAL[:60]
    got = s.exec("moving(avg, x, 5)", {"x": x}).to_numpy()
    np.testing.assert_allclose(got, masked(rolled(pd.Series(x), 5, None).mean(), 5, None), rtol=1e-12,
                               equal_nan=True)
    got = s.exec("moving(sum, x, 5, 2)", {"x": x}).to_numpy()
    np.testing.assert_allclose(got, rolled(pd.Series(x), 5, 2).sum(), rtol=1e-12, equal_nan=True)
    # A tuple of columns gives one argument each.
    y = OTHER[:60]
    got = s.exec("moving(corr, [x, y], 8)", {"x": x, "y": y}).to_numpy()
    np.testing.assert_allclose(got, masked(rolled(pd.Series(x), 8, None).corr(pd.Series(y)), 8, None),
                               rtol=1e-9, equal_nan=True)
    # window: rows i - 1 .. i + 1, cut at both ends; rows i + 1 .. i + 2, nothing past the end.
    assert s.exec("window(sum, [1, 2, 3, 4, 5], -1:1)").to_list() == [3, 6, 9, 12, 9]
    assert s.exec("window(max, [1, 2, 3, 4, 5], 1:2)").to_list() == [3, 4, 5, 5, None]
    with pytest.raises(Exception, match="moving: func must return a scalar"):
        s.exec("moving(x -> [x[0], x[0]], [1.0, 2.0], 1)")
    with pytest.raises(Exception, match="window: range must be a pair of integers"):
        s.exec("window(sum, [1, 2], 1:-1)")


def test_window_rows_and_top_rows_as_array_vectors():
    assert str(tv._global_exec("movingWindowIndex([5, 6, 7, 8], 2)")) == "[[0],[0,1],[1,2],[2,3]]"
    x = TIES[:300]
    got = engine("movingTopNIndex", vec(x), tv.Int(9), tv.Int(3), tv.Bool(False), tv.String("oldest"))
    for i in (0, 5, 150, 299):
        idx = np.arange(max(0, i - 8), i + 1)
        idx = idx[~np.isnan(x[idx])]
        expected = idx[np.argsort(-x[idx], kind="stable")[:3]]
        assert got[i].to_list() == list(expected)


def ranges_reference(x, top):
    out = []
    for i, v in enumerate(x):
        if np.isnan(v):
            out.append(None)
            continue
        k = 0
        while i - k - 1 >= 0 and not np.isnan(x[i - k - 1]) and (x[i - k - 1] < v if top else x[i - k - 1] > v):
            k += 1
        out.append(k)
    return out


@pytest.mark.parametrize("name,top", [("topRange", True), ("lowRange", False)])
def test_top_and_low_ranges(name, top):
    x = TIES[:1500]
    assert engine(name, vec(x)).to_list() == ranges_reference(x, top)
    # Windowed: capped at the rows before it in its window, null until the window is full.
    windowed = engine("m" + name[0].upper() + name[1:], vec(x), tv.Int(6)).to_list()
    expected = [None if r is None or i < 5 else min(r, 5) for i, r in enumerate(ranges_reference(x, top))]
    assert windowed == expected


def test_sumbars_counts_rows_back_to_the_target():
    x = np.abs(NORMAL[:400] - 50)  # non-negative, with nulls
    y = RNG.uniform(0, 30, 400)
    got = engine("sumbars", vec(x), vec(y)).to_list()
    filled = np.nan_to_num(x)
    for i in range(400):
        totals = np.cumsum(filled[: i + 1][::-1])
        reached = np.flatnonzero(totals >= y[i])
        assert got[i] == (reached[0] + 1 if len(reached) else None)
    assert engine("sumbars", tv._global_exec("[1, 2, 3, 4, 5]"), tv.Int(5)).to_list() == [None, None, 2, 2, 1]
    with pytest.raises(Exception, match="sumbars: X must be non-negative"):
        tv._global_exec("sumbars([1.0, -2.0], 1)")


@pytest.mark.parametrize("w,mp", [(1, None), (4, None), (25, 3), (N + 5, None)])
def test_mmax_positive_streak_is_the_largest_run_sum_in_each_window(w, mp):
    x = np.round(RNG.normal(0.3, 1.0, N), 2)
    x[RNG.random(N) < 0.05] = np.nan

    def largest_run(a):
        best = run = 0.0
        for v in a:
            run = run + v if v > 0 else 0.0  # NaN > 0 is False: a null ends a run
            best = max(best, run)
        return best

    # A window longer than the data is never full: all null.
    expected = masked(pandas_apply(x, w, mp, largest_run), w, mp) if w <= N else np.full(N, np.nan)
    got = engine("mmaxPositiveStreak", vec(x), *window_args(w, mp)).to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9, equal_nan=True)


@pytest.mark.parametrize("name,ref", [
    ("mstdp", lambda f: f.rolling(4, min_periods=1).std(ddof=0)),
    ("mpercentile", lambda f: f.rolling(4, min_periods=1).quantile(0.5)),
    ("mcorr", lambda f: f.rolling(4, min_periods=1).corr(f[::-1].reset_index(drop=True))),
])
def test_matrix_goes_column_by_column(name, ref):
    a = np.column_stack([NORMAL[:50], OTHER[:50], TIES[:50]])
    m = tv.Matrix.from_numpy(a)
    if name == "mcorr":
        result = engine(name, m, tv.Matrix.from_numpy(np.ascontiguousarray(a[::-1])), tv.Int(4))
    elif name == "mpercentile":
        result = engine(name, m, tv.Int(50), tv.Int(4))
    else:
        result = engine(name, m, tv.Int(4))
    assert str(engine("typestr", result)) == "DOUBLE MATRIX"
    expected = np.array(ref(pd.DataFrame(a)), dtype=float)
    expected[:3] = np.nan
    np.testing.assert_allclose(np.asarray(result.to_numpy(), dtype=float), expected, rtol=1e-9, equal_nan=True)
