"""The cumulative built-ins against pandas' expanding windows: each row a
function, its input and pandas' answer on the same data, then the engine's
own rows (nulls repeat the statistic so far, empty, one element, all nulls,
the 1024-element block boundary, matrices column by column), errors, and
calls from scripts and `context by` queries."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(11)
NOISY = RNG.normal(100.0, 3.0, 2500)
NOISY[[0, 7, 1023, 1024, 2000]] = np.nan  # nulls, one at the block edge
OTHER = 0.5 * np.nan_to_num(NOISY, nan=100.0) + RNG.normal(0.0, 2.0, 2500)
OTHER[[3, 1500]] = np.nan
TIES = np.array([3.0, 1.0, np.nan, 3.0, 2.0, 1.0, 3.0, np.nan, 5.0, 2.0])


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def filled(s):
    """pandas' cumsum leaves a NaN at a NaN; the engine repeats the sum so far."""
    return s.ffill()


def both(x, y):
    mask = np.isnan(x) | np.isnan(y)
    return pd.Series(np.where(mask, np.nan, x)), pd.Series(np.where(mask, np.nan, y))


S = pd.Series(NOISY)
X, Y = both(NOISY, OTHER)

# (function, engine arguments, pandas reference)
ONE = [
    ("cumstd", (NOISY,), lambda: S.expanding().std()),
    ("cumvar", (NOISY,), lambda: S.expanding().var()),
    ("cumstdp", (NOISY,), lambda: S.expanding().std(ddof=0)),
    ("cumvarp", (NOISY,), lambda: S.expanding().var(ddof=0)),
    ("cumsum2", (NOISY,), lambda: filled((S**2).cumsum())),
    ("cumsum3", (NOISY,), lambda: filled((S**3).cumsum())),
    ("cumsum4", (NOISY,), lambda: filled((S**4).cumsum())),
    ("cumwsum", (NOISY, OTHER), lambda: filled((X * Y).cumsum())),
    ("cumwavg", (NOISY, OTHER), lambda: filled((X * Y).cumsum()) / filled(Y.cumsum())),
    ("cumcovar", (NOISY, OTHER), lambda: X.expanding().cov(Y)),
    ("cumcorr", (NOISY, OTHER), lambda: X.expanding().corr(Y)),
    ("cumbeta", (OTHER, NOISY), lambda: X.expanding().cov(Y) / X.expanding().var()),
    ("cummed", (NOISY,), lambda: S.expanding().median()),
    ("cummed", (TIES,), lambda: pd.Series(TIES).expanding().median()),
    ("cumlastNot", (NOISY,), lambda: S.ffill()),
    ("cummdd", (NOISY,), lambda: pd.Series(np.maximum.accumulate(np.nan_to_num(
        (S.cummax().ffill() - S) / S.cummax().ffill(), nan=0.0))).where(S.ffill().notna())),
]


@pytest.mark.parametrize("name,args,ref", ONE, ids=[f"{r[0]}-{i}" for i, r in enumerate(ONE)])
def test_cumulative_functions_agree_with_pandas(name, args, ref):
    result = engine(name, *[vec(a) for a in args])
    assert str(engine("typestr", result)) == "DOUBLE VECTOR"
    np.testing.assert_allclose(result.to_numpy(), ref().to_numpy(), rtol=1e-9, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("q,how", [(30, "linear"), (0, "linear"), (100, "linear"), (75, "lower"),
                                   (75, "higher"), (62.5, "midpoint"), (90, "nearest")])
def test_cumpercentile_is_the_expanding_quantile(q, how):
    for data in (NOISY[:300], TIES):
        expected = pd.Series(data).expanding().quantile(q / 100, interpolation=how)
        got = engine("cumpercentile", vec(data), tv.Double(q), tv.String(how)).to_numpy()
        np.testing.assert_allclose(got, expected.to_numpy(), rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("method", ["average", "min", "max"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("pct", [False, True])
def test_cumrank_is_the_expanding_rank(method, ascending, pct):
    data = np.concatenate([TIES, np.round(NOISY)])  # many ties, past the 1024 block
    expected = pd.Series(data).expanding().rank(method=method, ascending=ascending, pct=pct)
    got = engine("cumrank", vec(data), tv.Bool(ascending), tv.String(method), tv.Bool(pct)).to_numpy()
    np.testing.assert_allclose(got, expected.to_numpy(), rtol=1e-12, equal_nan=True)


def test_cumrank_dense_and_first():
    data = vec(np.array([2.0, 1.0, 2.0, np.nan, 3.0, 1.0]))
    assert engine("cumrank", data, tv.Bool(True), tv.String("dense")).to_list()[:3] == [1.0, 1.0, 2.0]
    assert engine("cumrank", data, tv.Bool(True), tv.String("first")).to_list()[5] == 2.0


def test_cumnunique_counts_distinct_non_null_values():
    ints = np.array([3, 1, 3, 2, 1, 7], dtype=np.int64)
    expected = np.cumsum(~pd.Series(ints).duplicated()).to_numpy()
    assert engine("cumnunique", vec(ints)).to_list() == expected.tolist()
    assert tv._global_exec("cumnunique([NULL, 0.0, -0.0, 1.5, NULL, 1.5])").to_list() == [0, 1, 1, 2, 2, 2]
    assert tv._global_exec("cumnunique(['a', '', 'b', 'a'])").to_list() == [1, 1, 2, 2]
    big = np.arange(3000) % 1500
    assert engine("cumnunique", vec(big)).to_numpy()[[1023, 1024, 1499, 2999]].tolist() == [1024, 1025, 1500, 1500]


def test_first_and_last_not_keep_the_type():
    assert str(tv._global_exec("cumfirstNot([NULL, 2, 0, 3])")) == "[,2,2,2]"
    assert str(tv._global_exec("cumlastNot([NULL, 2, 0, 3, 0], 0)")) == "[,2,2,3,3]"
    assert str(tv._global_exec("cumfirstNot([0, 0, 5, 6], 0)")) == "[,,5,5]"
    assert str(tv._global_exec("cumlastNot(['a', '', 'b', ''])")) == '["a","a","b","b"]'
    symbols = tv._global_exec("cumlastNot(symbol(['a', 'x', 'a']), 'a')")
    assert str(tv._typestr(symbols)) == "SYMBOL VECTOR" and str(symbols) == '[,"x","x"]'
    dates = tv._global_exec("cumlastNot([2024.01.02, NULL, 2024.03.04])")
    assert str(tv._typestr(dates)) == "DATE VECTOR" and str(dates) == "[2024.01.02,2024.01.02,2024.03.04]"


def test_cummdd_and_positive_streak():
    prices = np.array([10.0, 12.0, 9.0, np.nan, 15.0, 6.0])
    assert engine("cummdd", vec(prices)).to_list() == pytest.approx([0, 0, 0.25, 0.25, 0.25, 0.6])
    assert engine("cummdd", vec(prices), tv.Bool(False)).to_list() == pytest.approx([0, 0, 3, 3, 3, 9])
    assert tv._global_exec("cumPositiveStreak([1, 2, -1, 3, 4, 0, 5])").to_list() == [1, 3, 0, 3, 7, 0, 5]
    got = tv._global_exec("cumPositiveStreak([1.5, NULL, 2.0, 0.5])").to_list()
    assert got[0] == 1.5 and got[1] is None and got[2:] == [2.0, 2.5]


@pytest.mark.parametrize("name,nargs", [("cumstd", 1), ("cumvar", 1), ("cumstdp", 1), ("cumvarp", 1),
                                        ("cumsum2", 1), ("cumsum3", 1), ("cumsum4", 1), ("cummed", 1),
                                        ("cumrank", 1), ("cummdd", 1), ("cumPositiveStreak", 1),
                                        ("cumwsum", 2), ("cumwavg", 2), ("cumcovar", 2), ("cumcorr", 2),
                                        ("cumbeta", 2)])
def test_degenerate_inputs(name, nargs):
    empty = vec(np.array([], dtype=np.float64))
    assert engine(name, *[empty] * nargs).to_list() == []
    nulls = vec(np.full(3, np.nan))
    assert all(v is None for v in engine(name, *[nulls] * nargs).to_list())
    one = engine(name, *[vec(np.array([4.0]))] * nargs).to_list()
    assert len(one) == 1
    if name in ("cumstd", "cumvar", "cumcovar", "cumcorr", "cumbeta"):
        assert one == [None]


def test_sample_statistics_of_constant_data():
    flat = vec(np.full(2000, 1e9 + 0.1))
    assert set(engine("cumstd", flat).to_list()[1:]) == {0.0}
    assert all(v is None for v in engine("cumcorr", flat, vec(np.arange(2000.0))).to_list())
    assert all(v is None for v in engine("cumbeta", vec(np.arange(2000.0)), flat).to_list())


def test_overflow_gives_null():
    big = vec(np.array([1e200, 1.0, 1e308, 1e308]))
    assert engine("cumsum2", big).to_list() == [None] * 4
    assert engine("cumvar", big).to_list() == [None] * 4  # the variance of 1e200 and 1 is beyond DOUBLE


def test_integers_and_matrices():
    ints = np.array([1, 5, 2, 8], dtype=np.int32)
    np.testing.assert_allclose(engine("cumstd", vec(ints)).to_numpy(),
                               pd.Series(ints, dtype=float).expanding().std().to_numpy(), equal_nan=True)
    a = np.array([[1.0, 3.0], [2.0, 5.0], [4.0, 9.0]])
    got = engine("cumvar", tv.Matrix.from_numpy(a))
    assert str(engine("typestr", got)) == "DOUBLE MATRIX"
    np.testing.assert_allclose(got.to_numpy(), pd.DataFrame(a).expanding().var().to_numpy(), equal_nan=True)
    assert engine("cumsum2", tv.Double(3.0)).to_python() == 9.0
    b = np.array([[2.0, 1.0], [1.0, 4.0], [5.0, 2.0]])
    got = engine("cumcorr", tv.Matrix.from_numpy(a), tv.Matrix.from_numpy(b)).to_numpy()
    expected = np.column_stack([pd.Series(a[:, c]).expanding().corr(pd.Series(b[:, c])) for c in range(2)])
    np.testing.assert_allclose(got, expected, equal_nan=True)
    # a vector pairs with every column
    got = engine("cumwsum", tv.Matrix.from_numpy(a), vec(b[:, 0])).to_numpy()
    np.testing.assert_allclose(got, np.cumsum(a * b[:, [0]], axis=0))
    with pytest.raises(Exception, match="cumcovar: the two arguments must have the same shape"):
        engine("cumcovar", tv.Matrix.from_numpy(a), vec(np.arange(2.0)))


@pytest.mark.parametrize("script,message", [
    ("cumstd(['a', 'b'])", "cumstd: the argument must be"),
    ("cumcorr([1.0, 2.0], [1.0])", "cumcorr: the two vectors must have the same length"),
    ("cumpercentile([1.0, 2.0], 101)", "cumpercentile: the percent must be"),
    ("cumpercentile([1.0, 2.0], 50, 'cubic')", "cumpercentile: the interpolation must be"),
    ("cumrank([1.0], true, 'x')", "cumrank: the ties method must be"),
    ("cummdd([1.0], 'x')", "cummdd: ratio must be a boolean"),
    ("cumlastNot([1.0], 'x')", "cumlastNot: the value to skip must be of the same kind"),
])
def test_errors_name_the_function(script, message):
    with pytest.raises(Exception, match=message):
        tv._global_exec(script)


def test_from_context_by_queries():
    df = pd.DataFrame({"sym": list("abababab"), "x": [1.0, 2.0, 4.0, 8.0, 9.0, np.nan, 3.0, 7.0],
                       "y": [2.0, 1.0, 3.0, 5.0, 8.0, 1.0, 2.0, 6.0]})
    s = tv.Session()
    s.variable({"t": df})
    got = s.exec("select cumstd(x) as s, cummed(x) as m, cumcorr(x, y) as c, cumrank(x) as r "
                 "from t context by sym").to_pandas()
    g = df.groupby("sym")
    expected = pd.DataFrame({
        "s": g["x"].transform(lambda v: v.expanding().std()),
        "m": g["x"].transform(lambda v: v.expanding().median()),
        "c": pd.concat([d["x"].expanding().corr(d["y"]) for _, d in g]).sort_index(),
        "r": g["x"].transform(lambda v: v.expanding().rank()),
    })
    np.testing.assert_allclose(got[["s", "m", "c", "r"]].to_numpy(), expected[["s", "m", "c", "r"]].to_numpy(),
                               rtol=1e-12, equal_nan=True)
