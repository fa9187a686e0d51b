"""The null-handling built-ins against pandas and SQL semantics computed here:
IFNULL / COALESCE / NULLIF, null-aware comparison, pandas' fill_value
arithmetic, dropna, interpolate(limit_area="inside"), BETWEEN with SQL's
unknown, and the aggregates all / any / exists; then nulls at the block
boundary, empty inputs, bad arguments, scripts and queries."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def as_list(v):
    return [None if x is None or (isinstance(x, float) and np.isnan(x)) else x for x in v.to_list()]


def nan_list(a):
    return [None if pd.isna(x) else x for x in a]


RNG = np.random.default_rng(7)
DATA = np.where(RNG.random(3000) < 0.3, np.nan, RNG.normal(size=3000))  # nulls across blocks
OTHER = np.where(RNG.random(3000) < 0.3, np.nan, RNG.normal(size=3000))


def test_ifnull_and_coalesce_follow_sql():
    expected = pd.Series(DATA).fillna(pd.Series(OTHER))
    got = engine("ifNull", vec(DATA), vec(OTHER))
    np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())
    assert as_list(engine("ifValid", vec(DATA), tv.Double(0.5))) == nan_list(pd.Series(DATA).fillna(0.5))
    third = np.full(3000, 7.0)
    exp3 = pd.Series(DATA).combine_first(pd.Series(OTHER)).combine_first(pd.Series(third))
    got3 = engine("coalesce", vec(DATA), vec(OTHER), vec(third))
    np.testing.assert_array_equal(got3.to_numpy(), exp3.to_numpy())
    # Integers stay integers; an integer meets a double fill in DOUBLE; texts work too.
    ints = tv._global_exec("[1, NULL, 3]")
    assert as_list(engine("ifNull", ints, tv.Int(9))) == [1, 9, 3]
    assert str(engine("typestr", engine("ifNull", ints, tv.Int(9)))) == "INT VECTOR"
    assert as_list(engine("ifNull", ints, tv.Double(0.5))) == [1.0, 0.5, 3.0]
    assert as_list(tv._global_exec('coalesce(["a", "", "c"], ["x", "y", ""])')) == ["a", "y", "c"]
    assert tv._global_exec("coalesce(NULL, NULL, 3)").to_python() == 3
    assert as_list(tv._global_exec("coalesce(NULL, [NULL, 2], 5)")) == [5, 2]
    assert as_list(tv._global_exec("coalesce([NULL, NULL], [1, 2])")) == [1, 2]
    # SYMBOL vectors with their own codes.
    syms = tv._global_exec('ifNull(symbol(["a", "", "c"]), symbol(["z", "y", "x"]))')
    assert as_list(syms) == ["a", "y", "c"]
    assert as_list(tv._global_exec('dropna(symbol(["a", "", "c"]))')) == ["a", "c"]
    # The input is never changed.
    before = DATA.copy()
    engine("ifNull", vec(DATA), tv.Double(0.0))
    np.testing.assert_array_equal(np.isnan(DATA), np.isnan(before))


def test_nullif_matches_sql():
    x = [1, 2, 3, None, 2]
    expected = [None if v is None or v == 2 else v for v in x]
    assert as_list(tv._global_exec("nullIf([1, 2, 3, NULL, 2], 2)")) == expected
    assert as_list(tv._global_exec("nullIf([1, 2, 3], [1, 0, 3])")) == [None, 2, None]
    assert tv._global_exec("nullIf(5, 5)").is_null()
    assert tv._global_exec("nullIf(5, 4)").to_python() == 5
    # NULLIF(NULL, NULL) is NULL and NULLIF(x, NULL) is x.
    assert as_list(tv._global_exec("nullIf([1, NULL, 4], [NULL, 2, 4])")) == [1, None, None]


def test_null_compare_gives_unknown_for_a_null_side():
    s = tv.Session()
    got = as_list(s.exec("nullCompare(lt, [1, NULL, 3, 0], [2, 2, NULL, -1])"))
    assert got == [True, None, None, False]
    assert s.exec("nullCompare(eq, 1, NULL)").is_null()
    with pytest.raises(Exception, match="nullCompare"):
        s.exec("nullCompare(1, 2, 3)")


@pytest.mark.parametrize("op,ref", [("add", pd.Series.add), ("sub", pd.Series.sub), ("mul", pd.Series.mul)])
def test_with_null_fill_matches_pandas_fill_value(op, ref):
    expected = ref(pd.Series(DATA), pd.Series(OTHER), fill_value=1.5)
    res = engine("withNullFill", tv._global_exec(op), vec(DATA), vec(OTHER), tv.Double(1.5))
    np.testing.assert_allclose(res.to_numpy(), expected.to_numpy(), rtol=1e-15, equal_nan=True)


def test_has_null_and_dropna():
    assert engine("hasNull", vec(DATA)).to_python() is True
    assert engine("hasNull", vec(np.arange(5.0))).to_python() is False
    assert engine("hasNull", tv.Double(np.nan)).to_python() is True
    np.testing.assert_array_equal(engine("dropna", vec(DATA)).to_numpy(), pd.Series(DATA).dropna().to_numpy())
    assert engine("dropna", vec(np.array([np.nan, np.nan]))).to_numpy().size == 0
    df = pd.DataFrame({"a": DATA[:50], "b": OTHER[:50], "c": np.arange(50.0)})
    t = tv.Table.from_pandas(df)
    assert engine("hasNull", t).to_python() is True
    for args, kw in [((), {}), ((tv.Bool(True), tv.Int(2)), {"thresh": 2}), ((tv.Bool(False),), {"axis": 1})]:
        got = engine("dropna", t, *args).to_pandas()
        exp = df.dropna(**kw)
        assert list(got.columns) == list(exp.columns)
        np.testing.assert_array_equal(got.to_numpy(), exp.to_numpy())


def test_lfill_matches_pandas_inside_interpolation():
    for data in (DATA, np.array([np.nan, 1.0, np.nan, np.nan, 4.0, np.nan]), np.array([np.nan]), np.array([])):
        expected = pd.Series(data, dtype=float).interpolate(limit_area="inside").to_numpy()
        np.testing.assert_allclose(engine("lfill", vec(data)).to_numpy(), expected, rtol=1e-14, equal_nan=True)
    assert as_list(tv._global_exec("lfill([1, NULL, NULL, 7])")) == [1.0, 3.0, 5.0, 7.0]
    with pytest.raises(Exception, match="lfill"):
        tv._global_exec('lfill(["a"])')


def test_between_is_inclusive_with_sql_unknown():
    data = np.where(np.isnan(DATA), np.nan, np.round(DATA, 1))
    got = as_list(engine("between", vec(data), tv._global_exec("-0.5 : 0.5")))
    expected = [None if np.isnan(v) else bool(-0.5 <= v <= 0.5) for v in data]
    assert got == expected
    assert tv._global_exec("between(2, 2:2)").to_python() is True
    # x BETWEEN NULL AND 4: unknown when x <= 4, false when x > 4.
    assert as_list(tv._global_exec("between([1, 5], NULL:4)")) == [None, False]
    with pytest.raises(Exception, match="between"):
        tv._global_exec("between(1, 2)")


def test_all_any_exists():
    for data in (DATA, np.zeros(5), np.ones(3), np.array([0.0, np.nan])):
        valid = data[~np.isnan(data)]
        assert engine("all", vec(data)).to_python() is bool(np.all(valid))
        assert engine("any", vec(data)).to_python() is bool(np.any(valid))
    assert tv._global_exec("all([])").to_python() is True
    assert tv._global_exec("any([])").to_python() is False
    s = tv.Session()
    s.exec("t = table([1, 2, 3] as a, [true, false, true] as b)")
    assert s.exec("exists(select * from t where a > 2)").to_python() is True
    assert s.exec("exists(select * from t where a > 5)").to_python() is False
    assert s.exec("select all(b) as x, any(b) as y from t").to_pandas().iloc[0].tolist() == [False, True]


def test_null_functions_in_queries():
    s = tv.Session()
    s.exec("t = table([1.0, NULL, 3.0, NULL] as x, [NULL, 2.0, NULL, NULL] as y)")
    got = s.exec("select coalesce(x, y, 0.0) as c, ifNull(x, -1.0) as f, between(x, 0.0:2.0) as b from t").to_pandas()
    assert got["c"].tolist() == [1.0, 2.0, 3.0, 0.0]
    assert got["f"].tolist() == [1.0, -1.0, 3.0, -1.0]
    assert s.exec("select * from t where between(x, 2.0:5.0)").to_pandas()["x"].tolist() == [3.0]
