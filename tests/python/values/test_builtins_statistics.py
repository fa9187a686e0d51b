"""The descriptive-statistics built-ins against numpy and pandas: each row a
function, its arguments and the reference library's answer on the same data,
then the engine's own rows (nulls, empty, one element, the 1024-element
block), scripts and queries (`group by` runs them as aggregates)."""
import math

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(11)
DATA = RNG.normal(3.0, 2.0, 257)
WITH_NULLS = DATA.copy()
WITH_NULLS[::9] = np.nan
PRICES = 100 * np.cumprod(1 + RNG.normal(0, 0.02, 300))
OTHER = 0.5 * DATA + RNG.normal(0, 1.0, DATA.size)
WEIGHTS = RNG.uniform(0.1, 2.0, DATA.size)


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def value(r):
    return None if r.is_null() else r.to_python()


def drawdown(x, ratio=True):
    peak = np.fmax.accumulate(x)
    return np.nanmax(1 - x / peak) if ratio else np.nanmax(peak - x)


def streak(x):
    best = run = 0.0
    for v in x:
        run = run + v if v > 0 else 0.0
        best = max(best, run)
    return best


# (function, engine arguments, reference value)
AGGREGATES = [
    ("percentile", (WITH_NULLS, 30.0), np.nanpercentile(WITH_NULLS, 30)),
    ("percentile", (DATA, 0.0), np.percentile(DATA, 0)),
    ("percentile", (DATA, 100.0), np.percentile(DATA, 100)),
    ("percentile", (DATA, 37.5, "lower"), np.percentile(DATA, 37.5, method="lower")),
    ("percentile", (DATA, 37.5, "higher"), np.percentile(DATA, 37.5, method="higher")),
    ("percentile", (DATA, 37.5, "nearest"), np.percentile(DATA, 37.5, method="nearest")),
    ("percentile", (DATA, 37.5, "midpoint"), np.percentile(DATA, 37.5, method="midpoint")),
    ("quantile", (WITH_NULLS, 0.9), pd.Series(WITH_NULLS).quantile(0.9)),
    ("quantile", (np.array([1.0, 2.0]), 0.5), 1.5),
    ("mad", (WITH_NULLS,), (lambda s: (s - s.mean()).abs().mean())(pd.Series(WITH_NULLS))),
    ("mad", (WITH_NULLS, True), (lambda s: (s - s.median()).abs().median())(pd.Series(WITH_NULLS))),
    ("sem", (WITH_NULLS,), pd.Series(WITH_NULLS).sem()),
    ("sum3", (WITH_NULLS,), np.nansum(WITH_NULLS**3)),
    ("sum4", (WITH_NULLS,), np.nansum(WITH_NULLS**4)),
    ("maxDrawdown", (PRICES,), drawdown(PRICES)),
    ("maxDrawdown", (PRICES, False), drawdown(PRICES, False)),
    ("mdd", (PRICES,), drawdown(PRICES)),
    ("maxDrawdown", (np.arange(1.0, 10.0),), 0.0),
    ("maxPositiveStreak", (np.array([1.0, 2.0, -1.0, 4.0, np.nan, 0.5, 0.5, 3.5]),), 4.5),
    ("maxPositiveStreak", (DATA,), streak(DATA)),
    ("beta", (OTHER, DATA), np.polyfit(DATA, OTHER, 1)[0]),
    ("wcovar", (DATA, OTHER, WEIGHTS), np.cov(DATA, OTHER, aweights=WEIGHTS)[0, 1]),
    ("contextCount", (WITH_NULLS, np.where(np.arange(DATA.size) % 4 == 0, np.nan, 1.0)),
     int(np.sum(~np.isnan(WITH_NULLS) & (np.arange(DATA.size) % 4 != 0)))),
    ("contextSum", (WITH_NULLS, np.where(np.arange(DATA.size) % 4 == 0, np.nan, 1.0)),
     np.nansum(np.where(np.arange(DATA.size) % 4 == 0, np.nan, WITH_NULLS))),
    ("contextSum2", (WITH_NULLS, np.where(np.arange(DATA.size) % 4 == 0, np.nan, 1.0)),
     np.nansum(np.where(np.arange(DATA.size) % 4 == 0, np.nan, WITH_NULLS) ** 2)),
    ("searchK", (WITH_NULLS, 5), np.sort(WITH_NULLS[~np.isnan(WITH_NULLS)])[4]),
]


@pytest.mark.parametrize("name,args,expected", AGGREGATES, ids=[f"{r[0]}-{i}" for i, r in enumerate(AGGREGATES)])
def test_aggregates_agree_with_numpy_and_pandas(name, args, expected):
    converted = [vec(a) if isinstance(a, np.ndarray) else a for a in args]
    converted = [tv.Double(a) if isinstance(a, float) else tv.Int(a) if type(a) is int else tv.Bool(a)
                 if isinstance(a, bool) else tv.String(a) if isinstance(a, str) else a for a in converted]
    got = value(engine(name, *converted))
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("name,args", [
    ("percentile", ("x", 50)), ("quantile", ("x", 0.5)), ("mad", ("x",)), ("sem", ("x",)), ("sum3", ("x",)),
    ("sum4", ("x",)), ("maxDrawdown", ("x",)), ("beta", ("x", "x")), ("wcovar", ("x", "x", "x")),
    ("contextSum", ("x", "x")), ("searchK", ("x", 1)), ("imaxLast", ("x",)), ("atImax", ("x", "x")),
    ("maxPositiveStreak", ("x",)),
])
@pytest.mark.parametrize("data", [[], [None, None]], ids=["empty", "all-null"])
def test_empty_and_all_null_give_null(name, args, data):
    s = tv.Session()
    s.variable({"x": tv.Vector.from_list(data, type="DOUBLE")})
    script = f"{name}({', '.join(a if a == 'x' else repr(a) for a in args)})"
    assert s.exec(script).is_null(), script


def test_one_element_and_degenerate_inputs():
    g = tv._global_exec
    assert g("percentile([5.0], 30)").to_python() == 5.0
    assert g("sem([5.0])").is_null()
    assert g("sem([2.0, 2.0, 2.0])").to_python() == 0.0
    assert g("beta([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])").is_null()  # no spread in x
    assert g("wcovar([1.0], [2.0], [1.0])").is_null()
    assert g("zscore([4.0, 4.0, 4.0])").to_list() == [None, None, None]
    assert g("mad([7])").to_python() == 0.0
    assert g("nunique([])").to_python() == 0


def test_levels_outside_their_range_and_bad_methods_raise():
    with pytest.raises(Exception, match="percentile: the percent must be between 0 and 100"):
        tv._global_exec("percentile([1.0, 2.0], 101)")
    with pytest.raises(Exception, match="quantile: the level must be between 0 and 1"):
        tv._global_exec("quantile([1.0, 2.0], -0.1)")
    with pytest.raises(Exception, match="percentile: the interpolation must be"):
        tv._global_exec('percentile([1.0, 2.0], 50, "cubic")')
    with pytest.raises(Exception, match="^sem: the argument must be a numeric"):
        tv._global_exec('sem(["a", "b"])')
    with pytest.raises(Exception, match="beta: the arguments have different sizes"):
        tv._global_exec("beta([1.0, 2.0], [1.0])")


def test_quantile_series_and_percentile_of_several_levels():
    qs = [0.1, 0.5, 0.75]
    got = engine("quantileSeries", vec(WITH_NULLS), vec(np.array(qs))).to_numpy()
    np.testing.assert_allclose(got, pd.Series(WITH_NULLS).quantile(qs).to_numpy(), rtol=1e-13)
    got = engine("percentile", vec(DATA), vec(np.array([10.0, 90.0]))).to_numpy()
    np.testing.assert_allclose(got, np.percentile(DATA, [10, 90]), rtol=1e-13)


@pytest.mark.parametrize("script,expected", [
    ("mode([3, 1, 1, 3, NULL, NULL, NULL])", 1),  # nulls are not values; the least of the most frequent
    ("mode([2.5, 0.5, 2.5])", 2.5),
    ('mode(["b", "a", "b"])', "b"),
    ("nunique([3, 1, 1, NULL])", 2),  # nulls skipped, as pandas
    ("nunique([3, 1, 1, NULL], false)", 3),  # the nulls count as one value
    ('nunique(["x", "y", "x"])', 2),
    ("nunique([1.5, NULL, 1.5, 2.5], true)", 2),
])
def test_mode_and_nunique(script, expected):
    assert tv._global_exec(script).to_python() == expected


def test_mode_keeps_the_type():
    assert str(tv._global_exec("typestr(mode([2024.01.02, 2024.01.02, 2024.01.01]))")) == "DATE"


def test_positions_of_extremes():
    x = np.array([1.0, 5.0, np.nan, 5.0, -2.0, -2.0, 0.0])
    assert engine("imaxLast", vec(x)).to_python() == 3
    assert engine("iminLast", vec(x)).to_python() == 5
    assert engine("atImax", vec(x), vec(np.arange(7.0) * 10)).to_python() == 10.0
    assert engine("atImin", vec(x), tv._global_exec('["a","b","c","d","e","f","g"]')).to_python() == "e"


def test_per_element_statistics_agree_with_pandas():
    s = pd.Series(WITH_NULLS)
    np.testing.assert_allclose(engine("zscore", vec(WITH_NULLS)).to_numpy(), ((s - s.mean()) / s.std()).to_numpy(),
                               rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(engine("demean", vec(WITH_NULLS)).to_numpy(), (s - s.mean()).to_numpy(),
                               rtol=1e-12, atol=1e-14, equal_nan=True)
    assert engine("zscore", tv._global_exec("[1, 2, 3]")).to_list() == [-1.0, 0.0, 1.0]


def winsorized(x, low, high, inclusive=(True, True)):
    """scipy's mstats.winsorize on the present values: the bounds are the
    values at int(limit * n) (or round, when not inclusive) from each end."""
    present = np.sort(x[~np.isnan(x)])
    n = present.size
    lo_count = int(low * n) if inclusive[0] else int(np.round(low * n))
    hi_count = int(high * n) if inclusive[1] else int(np.round(high * n))
    out = x.copy()
    if low and lo_count:
        out = np.where(out < present[lo_count], present[lo_count], out)
    if high and hi_count:
        out = np.where(out > present[n - hi_count - 1], present[n - hi_count - 1], out)
    return out


@pytest.mark.parametrize("limits,inclusive", [((0.1, 0.1), True), ((0.05, 0.2), True), ((0.25, 0.0), True),
                                              ((0.15, 0.15), False)])
def test_winsorize_as_scipy(limits, inclusive):
    got = engine("winsorize", vec(WITH_NULLS), vec(np.array(limits)), tv.Bool(inclusive)).to_numpy()
    np.testing.assert_array_equal(got, winsorized(WITH_NULLS, *limits, (inclusive, inclusive)))


def test_winsorize_matches_scipy_itself():
    mstats = pytest.importorskip("scipy.stats.mstats")
    got = engine("winsorize", vec(DATA), tv.Double(0.1)).to_numpy()
    np.testing.assert_array_equal(got, np.asarray(mstats.winsorize(DATA, limits=(0.1, 0.1))))


def test_winsorize_in_place_keeps_the_vector_and_its_type():
    s = tv.Session()
    assert str(s.exec("x = [1, 2, 3, 4, 5, 6, 7, 8, 9, 100]; winsorize!(x, 0.1); x")) == "[2,2,3,4,5,6,7,8,9,9]"
    assert str(s.exec("typestr(x)")) == "INT VECTOR"
    assert str(s.exec("y = [1.0, NULL, 50.0, 3.0, 2.0]; winsorize!(y, [0.0, 0.25]); y")) == "[1,,3,3,2]"
    with pytest.raises(Exception, match="winsorize: the limit must be between 0 and 1"):
        s.exec("winsorize([1.0, 2.0], 1.5)")


def test_max_and_min_ignoring_nulls_as_fmax_and_fmin():
    a = np.array([1.0, np.nan, 3.0, np.nan, -1.0])
    b = np.array([2.0, 5.0, np.nan, np.nan, -3.0])
    np.testing.assert_array_equal(engine("maxIgnoreNull", vec(a), vec(b)).to_numpy(), np.fmax(a, b))
    np.testing.assert_array_equal(engine("minIgnoreNull", vec(a), vec(b)).to_numpy(), np.fmin(a, b))
    ints = tv._global_exec("maxIgnoreNull([1, NULL, 3], [2, 5, NULL])")
    assert ints.to_list() == [2, 5, 3] and str(engine("typestr", ints)) == "LONG VECTOR"
    assert tv._global_exec("minIgnoreNull(NULL, 4)").to_python() == 4
    assert tv._global_exec("maxIgnoreNull(2.5, [1.0, 3.0])").to_list() == [2.5, 3.0]
    # A scalar against an empty vector gives an empty vector.
    assert tv._global_exec("maxIgnoreNull(NULL, [1.0][0:0])").to_list() == []
    assert tv._global_exec("minIgnoreNull([1][0:0], 3)").to_list() == []


def test_context_sums_pair_a_scalar_with_every_element():
    assert tv._global_exec("contextCount(NULL, [1.0][0:0])").to_python() == 0
    assert tv._global_exec("contextCount(1.0, [1.0, NULL, 2.0])").to_python() == 2
    assert tv._global_exec("contextSum([1.0, 2.0, 3.0], 7)").to_python() == 6.0
    assert tv._global_exec("contextSum2([1.0, NULL, 3.0], [NULL, 1.0, 1.0])").to_python() == 9.0


def test_stat_dictionary():
    d = tv._global_exec("stat([1.0, 2.0, 3.0, NULL, 10.0])").to_dict()
    s = pd.Series([1.0, 2.0, 3.0, np.nan, 10.0])
    assert d["avg"] == pytest.approx(s.mean()) and d["std"] == pytest.approx(s.std())
    assert (d["min"], d["max"], d["median"], d["count"], d["size"]) == (1.0, 10.0, s.median(), 4, 5)


def test_aggr_top_n():
    g = tv._global_exec
    assert g("aggrTopN(sum, [1, 2, 3, 4], [4.0, 3.0, 2.0, 1.0], 2)").to_python() == 7
    assert g("aggrTopN(sum, [1, 2, 3, 4], [4.0, 3.0, 2.0, 1.0], 2, false)").to_python() == 3
    assert g("aggrTopN(avg, [1, 2, 3, 4], [4.0, 3.0, NULL, 1.0], 0.7)").to_python() == 3  # of the 3 present keys
    x, y, key = DATA[:50], OTHER[:50], WEIGHTS[:50]
    s = tv.Session()
    s.variable({"x": vec(x), "y": vec(y), "k": vec(key)})
    top = np.argsort(key, kind="stable")[:20]
    assert s.exec("aggrTopN(corr, [x, y], k, 20)").to_python() == pytest.approx(np.corrcoef(x[top], y[top])[0, 1])
    with pytest.raises(Exception, match="aggrTopN: the first argument must be a function"):
        g("aggrTopN(1, [1, 2], [1.0, 2.0], 1)")


@pytest.mark.parametrize("size", [1023, 1024, 1025, 3000])
def test_block_boundaries(size):
    x = np.linspace(-3.0, 7.0, size)
    x[::13] = np.nan
    assert engine("percentile", vec(x), tv.Double(42.0)).to_python() == pytest.approx(np.nanpercentile(x, 42))
    assert engine("sum4", vec(x)).to_python() == pytest.approx(np.nansum(x**4), rel=1e-12)
    assert engine("nunique", vec(x), tv.Bool(True)).to_python() == np.unique(x[~np.isnan(x)]).size
    np.testing.assert_allclose(engine("demean", vec(x)).to_numpy(), x - np.nanmean(x), atol=1e-12)


def test_aggregates_in_group_by_queries():
    df = pd.DataFrame({"k": np.repeat([1, 2, 3], 40), "x": DATA[:120], "y": OTHER[:120]})
    s = tv.Session()
    s.variable({"t": df})
    got = s.exec("select percentile(x, 25) as p, mad(x) as m, sem(x) as e, beta(y, x) as b, nunique(k) as u, "
                 "maxDrawdown(x + 100) as d from t group by k").to_pandas()
    for i, (_, part) in enumerate(df.groupby("k")):
        x, y = part["x"].to_numpy(), part["y"].to_numpy()
        assert got["p"][i] == pytest.approx(np.percentile(x, 25))
        assert got["m"][i] == pytest.approx(np.mean(np.abs(x - x.mean())))
        assert got["e"][i] == pytest.approx(part["x"].sem())
        assert got["b"][i] == pytest.approx(np.polyfit(x, y, 1)[0])
        assert got["u"][i] == 1
        assert got["d"][i] == pytest.approx(drawdown(x + 100))
    z = s.exec("select zscore(x) as z from t context by k").to_pandas()["z"].to_numpy()
    expected = df.groupby("k")["x"].transform(lambda c: (c - c.mean()) / c.std()).to_numpy()
    np.testing.assert_allclose(z, expected, rtol=1e-12)
    assert math.isclose(s.exec("exec quantile(x, 0.5) from t").to_python(), df["x"].median())


def test_summary_as_describe():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, np.nan, 10.0], "s": list("abcde"), "n": np.arange(5, dtype=np.int32)})
    got = engine("summary", tv.Table.from_pandas(df)).to_pandas()
    assert list(got.columns) == ["name", "count", "avg", "std", "min", "p25", "p50", "p75", "max"]
    assert list(got["name"]) == ["x", "n"]  # numeric columns only
    described = df[["x", "n"]].describe().T
    for column, ref in [("count", "count"), ("avg", "mean"), ("std", "std"), ("min", "min"), ("p25", "25%"),
                        ("p50", "50%"), ("p75", "75%"), ("max", "max")]:
        np.testing.assert_allclose(got[column].to_numpy(dtype=float), described[ref].to_numpy(dtype=float))
    one = engine("summary", vec(np.array([np.nan, np.nan]))).to_pandas()
    assert one["count"][0] == 0 and np.isnan(one["avg"][0]) and np.isnan(one["max"][0])
