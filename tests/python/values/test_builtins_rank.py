"""The ranking and binning built-ins against pandas and numpy (ranks count
from 1, as pandas'), then the engine's own rows (nulls, empty, one element, the
1024-element block) and calls from scripts and queries."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(5)
TIES = RNG.integers(0, 20, 300).astype(np.float64)
TIES[::11] = np.nan


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def as_float(values):
    return np.array([np.nan if v is None else v for v in values], dtype=np.float64)


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("method", ["min", "max", "first", "average"])
def test_rank_as_pandas(method, ascending):
    got = as_float(engine("rank", vec(TIES), tv.Bool(ascending), tv._global_exec("NULL"), tv.Bool(True),
                          tv.String(method)).to_list())
    expected = pd.Series(TIES).rank(method=method, ascending=ascending).to_numpy()
    np.testing.assert_array_equal(got, expected)
    pct = engine("rank", vec(TIES), tv.Bool(ascending), tv._global_exec("NULL"), tv.Bool(True), tv.String(method),
                 tv.Bool(True)).to_numpy()
    np.testing.assert_allclose(pct, pd.Series(TIES).rank(method=method, ascending=ascending, pct=True), rtol=1e-15)


def test_dense_rank_as_pandas():
    for ascending in (True, False):
        got = as_float(engine("denseRank", vec(TIES), tv.Bool(ascending)).to_list())
        np.testing.assert_array_equal(got, pd.Series(TIES).rank(method="dense", ascending=ascending).to_numpy())
    pct = engine("denseRank", vec(TIES), tv.Bool(True), tv.Bool(True), tv.Bool(True)).to_numpy()
    np.testing.assert_allclose(pct, pd.Series(TIES).rank(method="dense", pct=True), rtol=1e-15)


def test_rank_of_strings_nulls_and_groups():
    g = tv._global_exec
    assert g('rank(["b", "a", "c", "a"])').to_list() == [3.0, 1.5, 4.0, 1.5]
    # Nulls ranked as the least values when they are not ignored (pandas na_option="top").
    got = g('rank([3, 1, NULL, 3, 2], true, NULL, false, "min")').to_list()
    assert got == list(pd.Series([3, 1, np.nan, 3, 2]).rank(method="min", na_option="top").astype(int))
    # groupNum: ranks split into groups of about equal size, as pandas qcut of the ranks.
    x = RNG.normal(size=100)
    got = engine("rank", vec(x), tv.Bool(True), tv.Int(4)).to_list()
    assert got == list(pd.qcut(pd.Series(x).rank(method="first"), 4, labels=False))
    assert g("rank(5)").to_python() == 1
    assert g("rank([1.0][0:0])").to_list() == []
    with pytest.raises(Exception, match="rank: the ties method must be"):
        g('rank([1, 2], true, NULL, true, "dense2")')


@pytest.mark.parametrize("method,kind", [("rank", "rank"), ("weak", "weak"), ("strict", "strict"), ("mean", "mean")])
def test_percentile_rank_as_scipy(method, kind):
    stats = pytest.importorskip("scipy.stats")
    data = np.array([1.0, 2.0, 2.0, 3.0, 5.0, 8.0, np.nan])
    for score in (0.0, 2.0, 4.0, 8.0, 9.0):
        got = engine("percentileRank", vec(data), tv.Double(score), tv.String(method)).to_python()
        assert got == pytest.approx(stats.percentileofscore(data[:-1], score, kind=kind))


def test_percentile_rank_excel():
    data = vec(np.array([1.0, 2.0, 3.0, 4.0, np.nan]))
    # Excel PERCENTRANK.INC({1,2,3,4}, x) * 100
    assert engine("percentileRank", data, tv.Double(2.5)).to_python() == pytest.approx(50.0)
    assert engine("percentileRank", data, tv.Double(4.0)).to_python() == pytest.approx(100.0)
    assert engine("percentileRank", data, tv.Double(1.0)).to_python() == pytest.approx(0.0)
    assert engine("percentileRank", data, tv.Double(9.0)).is_null()
    assert engine("percentileRank", vec(np.array([np.nan])), tv.Double(1.0)).is_null()


def test_isort_top_as_stable_argsort():
    x = RNG.integers(0, 10, 2000).astype(np.float64)
    got = engine("isortTop", vec(x), tv.Int(25)).to_list()
    assert got == list(np.argsort(x, kind="stable")[:25])
    got = engine("isortTop", vec(x), tv.Int(25), tv.Bool(False)).to_list()
    assert got == list(np.argsort(-x, kind="stable")[:25])
    assert tv._global_exec("isortTop([3, 1, NULL, 2], 10)").to_list() == [2, 1, 3, 0]  # nulls first, as isort
    assert tv._global_exec("isortTop([3, 1], 0)").to_list() == []


def test_bucket_and_bucket_count():
    x = np.array([-1.0, 0.0, 1.9, 2.0, 5.5, 9.99, 10.0, 12.0, np.nan])
    inside = np.floor(x / 2.0)
    expected = [None if not (0 <= v < 10) or np.isnan(v) else int(b) for v, b in zip(x, inside)]
    assert engine("bucket", vec(x), tv._global_exec("0:10"), tv.Int(5)).to_list() == expected
    outbound = engine("bucket", vec(x), tv._global_exec("0:10"), tv.Int(5), tv.Bool(True)).to_list()
    assert outbound == [0, 1, 1, 2, 3, 5, 6, 6, None]
    counts = engine("bucketCount", vec(x), tv._global_exec("0:10"), tv.Int(5)).to_list()
    assert counts == list(np.histogram(x[(x >= 0) & (x < 10)], 5, (0, 10))[0])
    assert engine("bucketCount", vec(x), tv._global_exec("0:10"), tv.Int(5), tv.Bool(True)).to_list() == \
        [1, 2, 1, 1, 0, 1, 2]
    with pytest.raises(Exception, match="bucket: the data range must"):
        tv._global_exec("bucket([1, 2], 5:1, 2)")


def test_cut_points_as_qcut_edges_and_digitize_as_numpy():
    x = RNG.normal(size=1001)
    for bins in (1, 4, 10, 100):  # few edges by selection, many by one sort
        np.testing.assert_allclose(engine("cutPoints", vec(x), tv.Int(bins)).to_numpy(),
                                   pd.qcut(x, bins, retbins=True)[1], rtol=1e-13)
    values = np.array([-5.0, 0.0, 0.2, 1.0, 2.5, 3.9, 4.0, 11.0])
    for bins in (np.array([0.0, 1.0, 2.5, 4.0, 10.0]), np.array([10.0, 4.0, 2.5, 1.0, 0.0])):
        for right in (False, True):
            got = engine("digitize", vec(values), vec(bins), tv.Bool(right)).to_list()
            assert got == list(np.digitize(values, bins, right=right)), (bins, right)
    assert engine("digitize", tv.Double(3.0), vec(np.array([1.0, 2.0, 4.0]))).to_python() == 2
    with pytest.raises(Exception, match="digitize: the bins must be monotonically"):
        tv._global_exec("digitize([1.0], [1.0, 3.0, 2.0])")


def test_segment_and_cut():
    x = pd.Series([1, 1, 2, 2, 2, np.nan, np.nan, 3])
    numbers = tv._global_exec("segment([1, 1, 2, 2, 2, NULL, NULL, 3], false)").to_list()
    assert numbers == list((x.fillna(-99) != x.fillna(-99).shift()).cumsum() - 1)
    assert tv._global_exec("segment([1, 1, 2, 2, 2, NULL, NULL, 3])").to_list() == [0, 0, 2, 2, 2, 5, 5, 7]
    assert tv._global_exec('segment(["a", "a", "b"])').to_list() == [0, 0, 2]
    pieces = tv._global_exec("cut([1, 2, 3, 4, 5, 6, 7], 3)")
    assert [p.to_list() for p in pieces] == [[1, 2, 3], [4, 5, 6], [7]]
    pieces = tv._global_exec("cut([1, 2, 3, 4, 5, 6, 7], [2, 5])")
    assert [p.to_list() for p in pieces] == [list(a) for a in np.split(np.arange(1, 8), [2, 5])]
    with pytest.raises(Exception, match="cut: the positions must be ascending"):
        tv._global_exec("cut([1, 2, 3], [2, 1])")


@pytest.mark.parametrize("size", [1023, 1024, 1025, 2500])
def test_block_boundaries(size):
    x = RNG.integers(0, 50, size).astype(np.float64)
    x[::17] = np.nan
    got = as_float(engine("rank", vec(x)).to_list())
    np.testing.assert_array_equal(got, pd.Series(x).rank().to_numpy())
    filled = np.where(np.isnan(x), -1, x)
    runs = (pd.Series(filled) != pd.Series(filled).shift()).cumsum() - 1
    assert engine("segment", vec(x), tv.Bool(False)).to_list() == list(runs)


def test_from_queries():
    df = pd.DataFrame({"k": [1, 1, 1, 2, 2], "x": [3.0, 1.0, 3.0, 5.0, 4.0]})
    s = tv.Session()
    s.variable({"t": df})
    got = s.exec("select rank(x) as r, denseRank(x, false) as d from t context by k").to_pandas()
    assert list(got["r"]) == list(df.groupby("k")["x"].rank())
    assert list(got["d"]) == list(df.groupby("k")["x"].rank(method="dense", ascending=False).astype(int))
    got = s.exec("select percentileRank(x, 3.0, \"weak\") as p from t group by k").to_pandas()
    assert list(got["p"]) == [100.0, 0.0]
