"""The join built-ins against pandas: ej, lj, fj, lsj, sej and cj against
`merge`, aj against `merge_asof`, asof against numpy's `searchsorted`, the
window joins against a direct loop, plus the engine's own rows (null keys,
empty tables, clashing columns, keys of other names, joins in queries)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def table(df):
    return tv.Table.from_pandas(df)


def names(*cols):
    return tv._global_exec("[" + ",".join(f'"{c}"' for c in cols) + "]")


def canon(df, by):
    return df.sort_values(by, kind="mergesort").reset_index(drop=True)


@pytest.fixture(scope="module")
def sides():
    rng = np.random.default_rng(7)
    # Two keys (a symbol-like string and an integer), duplicates on both
    # sides, keys only one side has, more rows than one 1024-element block.
    n, m = 3000, 1200
    left = pd.DataFrame({"s": rng.choice(list("abcde"), n), "k": rng.integers(0, 60, n),
                         "x": rng.random(n)})
    right = pd.DataFrame({"s": rng.choice(list("abcdf"), m), "k": rng.integers(30, 90, m),
                          "y": rng.random(m)})
    return left, right


@pytest.mark.parametrize("func,how", [("ej", "inner"), ("lj", "left"), ("fj", "outer"), ("sej", "inner")])
@pytest.mark.parametrize("keys", [["k"], ["s", "k"]])
def test_equi_joins_agree_with_pandas_merge(sides, func, how, keys):
    left, right = sides
    right = right[[c for c in right.columns if c in keys or c == "y"]]
    got = getattr(tv, "_" + func)(table(left), table(right), names(*keys)).to_pandas()
    expected = left.merge(right, on=keys, how=how)
    order = keys + ["x", "y"]
    expected["s"] = expected["s"].fillna("")  # the engine's null string reads as ""
    assert len(got) == len(expected)
    pd.testing.assert_frame_equal(canon(got[expected.columns], order), canon(expected, order),
                                  check_dtype=False)
    if func == "sej":  # ordered by the keys
        assert got[keys].apply(tuple, axis=1).is_monotonic_increasing


def test_left_join_keeps_left_order_and_smaller_left_builds(sides):
    left, right = sides
    small = left.head(50)
    right = right.drop(columns="s")
    got = tv._lj(table(small), table(right), tv.String("k")).to_pandas()
    expected = small.merge(right, on="k", how="left")
    np.testing.assert_array_equal(got["x"].to_numpy(), expected["x"].to_numpy())
    np.testing.assert_array_equal(got["y"].to_numpy(), expected["y"].to_numpy())


def test_semi_join_keeps_each_matching_left_row_once(sides):
    left, right = sides
    got = tv._lsj(table(left), table(right), names("s", "k")).to_pandas()
    keys = set(zip(right["s"], right["k"]))
    expected = left[[(s, k) in keys for s, k in zip(left["s"], left["k"])]].reset_index(drop=True)
    assert list(got.columns) == ["s", "k", "x"]
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def test_cross_join_agrees_with_pandas():
    left = pd.DataFrame({"a": [1, 2, 3]})
    right = pd.DataFrame({"b": ["x", "y"], "c": [0.5, 1.5]})
    got = tv._cj(table(left), table(right)).to_pandas()
    pd.testing.assert_frame_equal(got, left.merge(right, how="cross"), check_dtype=False)
    assert tv._cj(table(left), table(right.head(0))).to_pandas().shape == (0, 3)


def test_null_keys_match_null_keys_as_pandas_does():
    left = pd.DataFrame({"k": [1.0, np.nan, 3.0], "x": [1, 2, 3]})
    right = pd.DataFrame({"k": [np.nan, 3.0, 4.0], "y": [10, 30, 40]})
    got = tv._fj(table(left), table(right), tv.String("k")).to_pandas()
    expected = left.merge(right, on="k", how="outer")
    pd.testing.assert_frame_equal(canon(got, ["k", "x"]), canon(expected, ["k", "x"]), check_dtype=False)


@pytest.mark.parametrize("right_keys,expected", [("long([2, 3])", [1, 2, 3]), ("[2.0, 3.5]", [1.0, 2.0, 3.5])])
def test_full_join_keys_of_two_number_types_keep_every_value(right_keys, expected):
    got = tv._global_exec(f'fj(table([1, 2] as k, [1, 2] as x), table({right_keys} as k, [5, 6] as y), "k")')
    assert got.to_pandas()["k"].tolist() == expected


def test_right_keys_of_other_names_are_kept():
    left = pd.DataFrame({"id": [1, 2, 3], "x": [1.0, 2.0, 3.0]})
    right = pd.DataFrame({"rid": [3, 1], "y": [30.0, 10.0]})
    got = tv._ej(table(left), table(right), tv.String("id"), tv.String("rid")).to_pandas()
    expected = left.merge(right, left_on="id", right_on="rid")
    pd.testing.assert_frame_equal(canon(got, "id"), canon(expected, "id"), check_dtype=False)


@pytest.mark.parametrize("func", ["ej", "lj", "fj", "lsj", "sej", "aj"])
def test_joins_of_empty_tables(func):
    left = pd.DataFrame({"k": np.array([], dtype=np.int64), "x": np.array([], dtype=float)})
    right = pd.DataFrame({"k": np.array([1, 2]), "y": np.array([1.0, 2.0])})
    assert len(getattr(tv, "_" + func)(table(left), table(right), tv.String("k")).to_pandas()) == (func == "fj") * 2
    got = getattr(tv, "_" + func)(table(right), table(left.rename(columns={"x": "z"})), tv.String("k")).to_pandas()
    assert len(got) == {"ej": 0, "sej": 0, "lsj": 0}.get(func, 2)


@pytest.mark.parametrize("script,message", [
    ('ej(l, r2, "k")', "ej: the column x is in both tables and is not a matching column"),
    ('lj(l, r, "q")', "lj: the matching column q is not in both tables"),
    ('fj(l, 1, "k")', "fj: the second argument must be a table"),
    ('ej(l, r, ["k"], ["k", "y"])', "ej: the left and right matching columns must be as many"),
    ('ej(l, rs, "k")', "ej: matching columns of types"),
    ('aj(l, rs, "k")', "aj: the time columns must both be numeric"),
    ('wj(l, r, 1:0, <avg(y)>, "k")', "wj: the window must be a pair"),
    ('wj(l, r, 0:1, <avg(q)>, "k")', "no column q in the right table"),
    ('wj(l, r, 0:1, 5, "k")', "wj: the aggregates must be meta code"),
    ('asof([1, 2], "a")', "asof: X and Y must both be numeric, both strings or of one temporal type"),
])
def test_join_errors_name_the_function(script, message):
    s = tv.Session()
    s.exec('l = table([1, 2] as k, [1.0, 2.0] as x); r = table([2, 3] as k, [5.0, 6.0] as y);'
           'r2 = table([2] as k, [9.0] as x); rs = table(["2"] as k, [1.0] as z)')
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("by", [[], ["s"]])
@pytest.mark.parametrize("sorted_right", [True, False])
def test_asof_join_agrees_with_merge_asof(by, sorted_right):
    rng = np.random.default_rng(3)
    n, m = 2500, 1500
    left = pd.DataFrame({"s": rng.choice(list("abcd"), n), "t": np.sort(rng.integers(0, 5000, n)),
                         "x": rng.random(n)})
    right = pd.DataFrame({"s": rng.choice(list("abc"), m), "t": np.sort(rng.integers(100, 5000, m)),
                          "y": np.arange(m, dtype=float)})
    if not by:
        right = right.drop(columns="s")
    if not sorted_right:  # the engine puts an unsorted right table in time order itself (stably)
        right = right.sample(frac=1, random_state=1)
    expected = pd.merge_asof(left, right.sort_values("t", kind="stable"), on="t", by=by or None,
                             direction="backward")
    got = tv._aj(table(left), table(right), names(*(by + ["t"]))).to_pandas()
    np.testing.assert_array_equal(got["y"].to_numpy(), expected["y"].to_numpy())
    np.testing.assert_array_equal(got["x"].to_numpy(), left["x"].to_numpy())


def test_asof_join_of_left_rows_out_of_time_order_and_null_times():
    left = pd.DataFrame({"t": [5.0, 1.0, np.nan, 3.0, 0.0], "x": range(5)})
    right = pd.DataFrame({"t": [1.0, 2.0, 2.0, np.nan, 4.0], "y": [10.0, 20.0, 21.0, 99.0, 40.0]})
    got = tv._aj(table(left), table(right), tv.String("t")).to_pandas()
    # Equal times: the last right row; a null time matches nothing.
    np.testing.assert_array_equal(got["y"].to_numpy(), [40.0, 10.0, np.nan, 21.0, np.nan])


def test_asof_agrees_with_searchsorted():
    rng = np.random.default_rng(5)
    x = np.sort(rng.integers(0, 100, 3000))
    y = rng.integers(-5, 110, 2000)
    got = tv._asof(tv.Vector.from_numpy(x), tv.Vector.from_numpy(y)).to_numpy()
    np.testing.assert_array_equal(got, np.searchsorted(x, y, side="right") - 1)
    xf = np.sort(rng.random(100))
    assert tv._asof(tv.Vector.from_numpy(xf), tv.Double(0.5)).to_python() == np.searchsorted(xf, 0.5, "right") - 1
    assert tv._global_exec('asof(["a", "c", "e"], ["b", "e", "0"])').to_list() == [0, 2, -1]
    assert tv._global_exec("asof(take(1, 0), [1, 2])").to_list() == [-1, -1]
    with pytest.raises(Exception, match="asof: the first argument must be sorted"):
        tv._global_exec("asof([3, 1], 2)")


def window_reference(left, right, lo, hi, prevailing, by):
    """Per left row: the right rows of its key with time in [t+lo, t+hi],
    plus (prevailing) the last one at or before t+lo."""
    out = []
    for _, row in left.iterrows():
        r = right[(right[by] == row[by])] if by else right
        start, end = row["t"] + lo, row["t"] + hi
        inside = r[(r["t"] >= start) & (r["t"] <= end)]
        if prevailing:
            before = r[r["t"] <= start]
            if len(before):
                inside = r.loc[sorted(set(inside.index) | {before.index[-1]})]
        out.append(inside["y"].to_numpy())
    return out


@pytest.mark.parametrize("func", ["wj", "pwj"])
@pytest.mark.parametrize("by", [None, "s"])
def test_window_joins_agree_with_a_direct_loop(func, by):
    rng = np.random.default_rng(11)
    left = pd.DataFrame({"s": rng.choice(list("ab"), 60), "t": np.sort(rng.integers(0, 300, 60))})
    right = pd.DataFrame({"s": rng.choice(list("abc"), 200), "t": np.sort(rng.integers(0, 300, 200)),
                          "y": rng.normal(size=200).round(3)})
    right.loc[right.index[::17], "y"] = np.nan
    keys = names(*([by] if by else []), "t")
    aggs = tv._global_exec("<[sum(y), avg(y), count(y), min(y), max(y), first(y), last(y), med(y)]>")
    got = getattr(tv, "_" + func)(table(left), table(right), tv._global_exec("-10:5"), aggs, keys).to_pandas()
    ref = window_reference(left, right, -10, 5, func == "pwj", by)
    nn = [w[~np.isnan(w)] for w in ref]
    np.testing.assert_allclose(got["sum_y"], [w.sum() if len(w) else np.nan for w in nn], rtol=1e-12)
    np.testing.assert_allclose(got["avg_y"], [w.mean() if len(w) else np.nan for w in nn], rtol=1e-12)
    np.testing.assert_array_equal(got["count_y"], [len(w) for w in nn])
    np.testing.assert_array_equal(got["min_y"], [w.min() if len(w) else np.nan for w in nn])
    np.testing.assert_array_equal(got["max_y"], [w.max() if len(w) else np.nan for w in nn])
    np.testing.assert_array_equal(got["first_y"], [w[0] if len(w) else np.nan for w in ref])
    np.testing.assert_array_equal(got["last_y"], [w[-1] if len(w) else np.nan for w in ref])
    np.testing.assert_allclose(got["med_y"], [np.median(w) if len(w) else np.nan for w in nn])


def test_symbol_keys_match_across_symbol_sets_and_strings():
    s = tv.Session()
    s.exec('l = table(symbol(["a", "b", "c", ""]) as s, [1, 2, 3, 4] as x);'
           'r = table(symbol(["z", "c", "a", ""]) as s, [10, 20, 30, 40] as y)')
    got = s.exec('ej(l, r, "s")').to_pandas().to_dict("list")
    # The null symbol is pandas' missing text: None in an object column, NaN
    # in the str column of pandas 3.
    got["s"] = [None if pd.isna(v) else v for v in got["s"]]
    assert got == {"s": ["a", "c", None], "x": [1, 3, 4], "y": [30, 20, 40]}
    got = s.exec('lj(l, table(["c", "a"] as s, [1, 2] as z), "s")').to_pandas()
    assert got["z"].tolist()[:1] == [2] and got["z"].tolist()[2] == 1 and got["z"].isna().sum() == 2


def test_join_results_share_no_column_with_their_inputs():
    s = tv.Session()
    s.exec('l = table([1, 2] as t, [1.0, 2.0] as x); r = table([1, 2] as t, [5.0, 6.0] as y);'
           'w = wj(l, r, 0:0, <sum(y)>, "t"); a = aj(l, r, "t"); u = ungroup(l)')
    s.exec('append!(w, table([3] as t, [3.0] as x, [1.0] as sum_y)); append!(a, table([3] as t, [3.0] as x, [1.0] as y));'
           'append!(u, table([3] as t, [3.0] as x))')
    assert s.exec("exec x from l").to_list() == [1.0, 2.0]
    assert s.exec("exec x from w").to_list() == [1.0, 2.0, 3.0]


def test_joins_in_scripts_and_queries():
    s = tv.Session()
    s.exec('t = table([1, 2, 3, 4] as k, [10, 20, 30, 40] as v); q = table([2, 4, 5] as k, ["b", "d", "e"] as name);'
           'tr = table(["a", "a", "b"] as sym, [1, 5, 3] as time, [1.0, 2.0, 3.0] as px);'
           'qt = table(["a", "b", "a"] as sym, [0, 2, 4] as time, [9.0, 8.0, 7.0] as bid)')
    assert s.exec('select v, name from ej(t, q, "k") where v > 20').to_pandas().to_dict("list") == {
        "v": [40], "name": ["d"]}
    assert s.exec('exec count(v) + count(name) from fj(t, q, "k")').to_python() == 7
    assert s.exec('select px, bid from aj(tr, qt, ["sym", "time"])').to_pandas().to_dict("list") == {
        "px": [1.0, 2.0, 3.0], "bid": [9.0, 7.0, 8.0]}
    got = s.exec('select * from pwj(tr, qt, -1:0, <[last(bid), count(bid)]>, ["sym", "time"])').to_pandas()
    assert got["last_bid"].tolist() == [9.0, 7.0, 8.0] and got["count_bid"].tolist() == [1, 1, 1]
    got = s.exec('wj(tr, qt, -1:0, <count(bid)>, ["sym", "time"])').to_pandas()
    assert got["count_bid"].tolist() == [1, 1, 1]
