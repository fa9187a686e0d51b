"""The grouping and reshaping built-ins against pandas: groups against
`groupby().indices`, groupby/contextby/segmentby against `agg`/`transform`,
pivot against `pivot_table`, unpivot against `melt`, rolling against
`rolling().apply`, plus the engine's own rows (null keys, empty input,
multi-column keys, scripts and queries)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def fn(name):
    return tv._global_exec(name)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(9)
    n = 2500  # more than two 1024-element blocks
    df = pd.DataFrame({"s": rng.choice(list("pqrst"), n), "g": rng.integers(0, 7, n),
                       "x": rng.normal(size=n), "y": rng.integers(-50, 50, n)})
    df.loc[df.index[::13], "x"] = np.nan
    return df


def test_groups_agree_with_groupby_indices(data):
    got = tv._groups(vec(data["g"].to_numpy())).to_dict()
    expected = data.groupby("g").indices
    assert list(got) == sorted(expected)
    for k, rows in expected.items():
        np.testing.assert_array_equal(got[k].to_numpy(), rows)
    strings = tv._global_exec('groups(["b", "a", NULL, "b"])').to_dict()
    assert list(strings) == ["a", "b"] and strings["b"].to_list() == [0, 3]  # the null key is left out
    assert tv._global_exec("groups(take(1, 0))").to_dict() == {}


@pytest.mark.parametrize("func,agg", [("sum", "sum"), ("avg", "mean"), ("count", "count"), ("min", "min"),
                                      ("max", "max"), ("med", "median"), ("std", "std")])
@pytest.mark.parametrize("col", ["x", "y"])
def test_groupby_agrees_with_pandas_agg(data, func, agg, col):
    got = tv._groupby(fn(func), vec(data[col].to_numpy()), vec(data["g"].to_numpy())).to_pandas()
    expected = data.groupby("g")[col].agg(agg)
    np.testing.assert_array_equal(got["key"], expected.index)
    np.testing.assert_allclose(got[func].to_numpy(dtype=float), expected.to_numpy(dtype=float), rtol=1e-12)


def test_groupby_of_several_keys_several_arguments_and_null_keys():
    s = tv.Session()
    s.exec('sym = ["b", "a", "b", NULL, "a", "c"]; x = [1.0, 2.0, 3.0, 4.0, NULL, 6.0]; w = [1, 2, 3, 4, 5, 6]')
    got = s.exec("groupby(wsum, [x, w], sym)").to_pandas()
    assert got.to_dict("list") == {"key": ["a", "b", "c"], "wsum": [4.0, 10.0, 36.0]}
    got = s.exec("groupby(first, x, [sym, w > 2])").to_pandas()
    assert got["key1"].tolist() == ["a", "a", "b", "b", "c"] and got["key2"].tolist() == [False, True] * 2 + [True]
    got = s.exec("groupby(count, x, table(sym as name))").to_pandas()
    assert got.to_dict("list") == {"name": ["a", "b", "c"], "count": [1, 2, 1]}
    got = s.exec("groupby(def(v) { return max(v) - min(v) }, w, sym)").to_pandas()
    assert got["key"].tolist() == ["a", "b", "c"] and got.iloc[:, 1].tolist() == [3, 2, 0]
    assert len(s.exec('groupby(sum, take(1.0, 0), take("a", 0))').to_pandas()) == 0
    # Integral, boolean and temporal keys of a small range, with nulls.
    assert s.exec("groupby(sum, [1, 2, 3, 4], [5, NULL, 5, 3])").to_pandas().to_dict("list") == {
        "key": [3, 5], "sum": [4, 4]}
    assert s.exec("groupby(max, [1.0, 2.0, NULL], [true, false, true])").to_pandas().to_dict("list") == {
        "key": [False, True], "max": [2.0, 1.0]}
    assert str(s.exec("exec key from groupby(count, [1, 2, 3], 2024.01.02 + [1, 0, 1])")) == "[2024.01.02,2024.01.03]"


@pytest.mark.parametrize("func,ref", [("cumsum", lambda g: g.cumsum()), ("avg", lambda g: g.transform("mean")),
                                      ("max", lambda g: g.transform("max"))])
def test_contextby_agrees_with_pandas_transform(data, func, ref):
    y = data["y"].astype(float)
    got = tv._contextby(fn(func), vec(data["y"].to_numpy()), vec(data["s"].to_numpy(dtype=object))).to_numpy()
    np.testing.assert_allclose(got.astype(float), ref(y.groupby(data["s"])).to_numpy(), rtol=1e-12)


def test_segmentby_agrees_with_pandas_over_runs(data):
    seg = (data["g"] // 3).to_numpy()
    runs = (pd.Series(seg) != pd.Series(seg).shift()).cumsum()
    got = tv._segmentby(fn("cumsum"), vec(data["y"].to_numpy()), vec(seg)).to_numpy()
    np.testing.assert_array_equal(got, data["y"].groupby(runs.to_numpy()).cumsum().to_numpy())
    got = tv._segmentby(fn("max"), vec(data["x"].to_numpy()), vec(seg)).to_numpy()
    np.testing.assert_array_equal(got, data["x"].groupby(runs.to_numpy()).transform("max").to_numpy())
    assert tv._global_exec("segmentby(sum, [1, 2, 3, 4, 5], [1, 1, NULL, NULL, 1])").to_list() == [3, 3, 7, 7, 5]


def test_contextby_null_keys_give_nulls_and_lengths_must_agree():
    assert tv._global_exec('contextby(cumsum, [1, 2, 3], ["a", NULL, "a"])').to_list() == [1, None, 4]
    assert tv._global_exec('contextby(sum, [1, 2, 3], ["a", NULL, "a"])').to_list() == [4, None, 4]
    assert tv._global_exec('contextby(first, [1, 2, 3], [7, 8, 7])').to_list() == [1, 2, 1]
    with pytest.raises(Exception, match="contextby: the function's arguments and the grouping column"):
        tv._global_exec('contextby(cumsum, [1, 2, 3], ["a", "b"])')
    with pytest.raises(Exception, match="contextby: the function must give a scalar or a vector as long"):
        tv._global_exec('contextby(def(v) { return [1, 2, 3, 4] }, [1, 2, 3], ["a", "b", "a"])')
    with pytest.raises(Exception, match="groupby: the first argument must be a function"):
        tv._global_exec('groupby(1, [1, 2], [1, 2])')


@pytest.mark.parametrize("func,agg", [("sum", "sum"), ("avg", "mean"), ("last", lambda v: v.iloc[-1]),
                                      ("med", "median")])
def test_pivot_agrees_with_pivot_table(data, func, agg):
    got = tv._pivot(fn(func), vec(data["x"].to_numpy()), vec(data["s"].to_numpy(dtype=object)),
                    vec(data["g"].to_numpy())).to_pandas()
    expected = data.pivot_table(values="x", index="s", columns="g", aggfunc=agg, dropna=False)
    assert got["key"].tolist() == list(expected.index)
    for g in expected.columns:
        np.testing.assert_allclose(got[str(g)].to_numpy(dtype=float), expected[g].to_numpy(dtype=float),
                                   rtol=1e-12, equal_nan=True)


def test_pivot_cells_without_rows_are_null():
    got = tv._global_exec('pivot(sum, [1, 2, 3], ["a", "b", "a"], [10, 20, 20])').to_pandas()
    assert got["key"].tolist() == ["a", "b"] and got["10"].tolist()[0] == 1 and pd.isna(got["10"].iloc[1])
    assert got["20"].tolist() == [3, 2]


def test_unpivot_agrees_with_melt():
    df = pd.DataFrame({"id": [1, 2, 3], "a": [1.5, np.nan, 3.5], "b": [10.0, 20.0, 30.0]})
    got = tv._unpivot(tv.Table.from_pandas(df), tv.String("id"), tv._global_exec('["a", "b"]')).to_pandas()
    expected = df.melt(id_vars="id", value_vars=["a", "b"])
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    mixed = tv._global_exec('unpivot(table([1, 2] as id, [1, 2] as a, [0.5, 1.5] as b), "id", ["a", "b"])')
    assert mixed.to_pandas()["value"].tolist() == [1.0, 2.0, 0.5, 1.5]
    with pytest.raises(Exception, match="unpivot: the value columns must be of one type or all numeric"):
        tv._global_exec('unpivot(table([1] as id, [1] as a, ["x"] as b), "id", ["a", "b"])')


@pytest.mark.parametrize("window,step", [(3, 1), (5, 2), (1, 1), (7, 7)])
def test_rolling_agrees_with_pandas_rolling_apply(window, step):
    x = np.random.default_rng(2).normal(size=40)
    got = tv._rolling(fn("std"), vec(x), tv.Int(window), tv.Int(step)).to_numpy()
    expected = pd.Series(x).rolling(window).apply(lambda w: np.std(w, ddof=1) if len(w) > 1 else np.nan,
                                                  raw=True)[window - 1::step]
    np.testing.assert_allclose(got.astype(float), expected.to_numpy(), rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("func,ref", [("sum", "sum"), ("avg", "mean"), ("count", "count"), ("min", "min"),
                                      ("max", "max"), ("last", lambda w: w[-1])])
@pytest.mark.parametrize("window,step", [(4, 1), (30, 3), (1100, 1)])  # the last across the 1024-row block
def test_rolling_common_aggregates_agree_with_pandas(func, ref, window, step):
    x = np.random.default_rng(4).normal(size=2600)
    x[::7] = np.nan
    got = tv._rolling(fn(func), vec(x), tv.Int(window), tv.Int(step)).to_numpy().astype(float)
    roll = pd.Series(x).rolling(window, min_periods=1)
    expected = (roll.apply(ref, raw=True) if callable(ref) else getattr(roll, ref)())[window - 1::step]
    if func == "last":  # the last element itself, null or not
        expected = pd.Series(x[window - 1::step])
    np.testing.assert_allclose(got, expected.to_numpy(), rtol=1e-12, atol=1e-12, equal_nan=True)
    ints = tv._global_exec("rolling(sum, [1, NULL, 3, 4, NULL, NULL], 2)").to_list()
    assert ints == [1, 3, 7, 4, None]


def test_rolling_of_several_arguments_and_short_input():
    assert tv._global_exec("rolling(wsum, [[1.0, 2.0, 3.0], [1, 1, 2]], 2)").to_list() == [3.0, 8.0]
    assert tv._global_exec("rolling(sum, [1, 2], 3)").to_list() == []
    with pytest.raises(Exception, match="rolling: the window must be a positive integer"):
        tv._global_exec("rolling(sum, [1, 2], 0)")


def test_rolling_panel_gives_each_full_window_as_a_table():
    panels = tv._global_exec('rollingPanel(table([1, 2, 3, 4, 5] as v, ["a", "b", "a", "a", "b"] as s), 2, "s")')
    frames = [panels[i].to_pandas() for i in range(len(panels))]
    assert [f["v"].tolist() for f in frames] == [[1, 3], [3, 4], [2, 5]]  # in order of each window's last row


def test_session_window_gives_each_elements_session_start():
    assert tv._global_exec("sessionWindow([1, 2, 5, 6, 10, NULL, 11], 2)").to_list() == [1, 1, 5, 5, 10, None, 10]
    times = tv._global_exec("sessionWindow(2024.01.01T00:00:00 + [0, 30, 200, 230], 60)")
    assert str(times) == "[2024.01.01T00:00:00,2024.01.01T00:00:00,2024.01.01T00:03:20,2024.01.01T00:03:20]"
    with pytest.raises(Exception, match="sessionWindow: the first argument must be ascending"):
        tv._global_exec("sessionWindow([3, 1], 1)")


def test_regroup_agrees_with_pandas_groupby_of_a_matrix():
    m = np.arange(12, dtype=float).reshape(4, 3)
    label = np.array([2, 1, 2, 1])
    got = tv._regroup(tv.Matrix.from_numpy(m), vec(label), fn("sum")).to_numpy()
    np.testing.assert_array_equal(got, pd.DataFrame(m).groupby(label).sum().to_numpy())
    cols = tv._regroup(tv.Matrix.from_numpy(m), vec(np.array([1, 1, 2])), fn("max"), tv.Bool(False)).to_numpy()
    np.testing.assert_array_equal(cols, np.stack([m[:, :2].max(axis=1), m[:, 2]], axis=1))


def test_ungroup_explodes_list_columns():
    df = pd.DataFrame({"k": [1, 2, 3], "v": [[1, 2], [3], [4, 5]]})
    got = tv._ungroup(tv.Table.from_pandas(df)).to_pandas()
    expected = df.explode("v").reset_index(drop=True)
    assert got["k"].tolist() == expected["k"].tolist() and got["v"].tolist() == expected["v"].tolist()


def test_grouping_in_scripts_and_queries():
    s = tv.Session()
    s.exec('t = table(["a", "b", "a", "b"] as sym, [1.0, 2.0, 3.0, 5.0] as px)')
    got = s.exec("select sym, px, contextby(cumsum, px, sym) as c from t").to_pandas()
    assert got["c"].tolist() == [1.0, 2.0, 4.0, 7.0]
    got = s.exec("p = exec px from t; k = exec sym from t; groupby(avg, p, k)").to_pandas()
    assert got.to_dict("list") == {"key": ["a", "b"], "avg": [2.0, 3.5]}
