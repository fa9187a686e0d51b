"""The in-place built-ins (names ending in "!") and `replace`, against pandas:
replace against `Series.replace`, the fills against `fillna`, `ffill`,
`bfill` and `interpolate(limit_area="inside")`, update! against `.loc`
assignment, sortBy! against a stable `sort_values`; plus the engine's own
rows (changes visible through the caller's object, nulls, empty vectors,
refusals, stream tables that only grow)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ev = tv._global_exec


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def series(v):
    return pd.Series(v.to_numpy() if hasattr(v, "to_numpy") else v.to_list())


@pytest.fixture(scope="module")
def holes():
    # More than two 1024-element blocks, runs of nulls at both ends and inside.
    rng = np.random.default_rng(3)
    a = rng.integers(0, 5, 2500).astype(float)
    a[rng.random(2500) < 0.3] = np.nan
    a[:3] = np.nan
    a[-4:] = np.nan
    return a


@pytest.mark.parametrize("old,new", [(2.0, 9.5), (0.0, -1.0), (7.0, 1.0)])
def test_replace_agrees_with_pandas_and_changes_only_with_bang(holes, old, new):
    expected = pd.Series(holes).replace(old, new).to_numpy()
    x = vec(holes)
    got = tv._replace(x, old, new)
    np.testing.assert_array_equal(got.to_numpy(), expected)
    np.testing.assert_array_equal(x.to_numpy(), holes)  # the copy form leaves x
    assert tv._replace_(x, old, new) is not None
    np.testing.assert_array_equal(x.to_numpy(), expected)  # the in-place form changes the caller's vector


def test_replace_nulls_strings_and_scalars():
    assert ev('x = [1, NULL, 3, NULL]; replace!(x, NULL, 0); x').to_list() == [1, 0, 3, 0]
    assert ev('replace(["a", "b", "a"], "a", "z")').to_list() == ["z", "b", "z"]
    assert ev("replace(5, 5, 6)") == 6 and ev("replace(5, 4, 6)") == 5
    assert ev("size(replace(take(1, 0), 1, 2))") == 0
    with pytest.raises(RuntimeError, match="replace!: the first argument must be a vector"):
        ev("replace!(1, 1, 2)")


@pytest.mark.parametrize("fn,reference", [
    ("ffill!", lambda s: s.ffill()),
    ("bfill!", lambda s: s.bfill()),
    ("lfill!", lambda s: s.interpolate(limit_area="inside")),
    ("nullFill!", lambda s: s.fillna(-7.0)),
])
def test_fills_in_place_agree_with_pandas(holes, fn, reference):
    x = vec(holes)
    args = [x, -7.0] if fn == "nullFill!" else [x]
    getattr(tv, "_" + fn.replace("!", "_"))(*args)
    np.testing.assert_allclose(x.to_numpy(), reference(pd.Series(holes)).to_numpy(), equal_nan=True)


def test_fills_of_integers_and_tables():
    # lfill! of integers rounds the line; leading and trailing nulls stay.
    assert ev("x = [NULL, 1, NULL, NULL, 2, NULL]; lfill!(x); x").to_list() == [None, 1, 1, 2, 2, None]
    t = ev('t = table([1, NULL, 3] as a, ["x", "", "z"] as s, [NULL, 2.5, NULL] as d); ffill!(t); t').to_pandas()
    assert t["a"].tolist() == [1, 1, 3] and t["s"].tolist() == ["x", "x", "z"]
    assert t["d"].isna().tolist() == [True, False, False]
    assert ev("x = [1, NULL]; nullFill!(x, [8, 9]); x").to_list() == [1, 9]
    with pytest.raises(RuntimeError, match="lfill!: the values must be"):
        ev('x = ["a", ""]; lfill!(x)')


def test_vector_ends_pop_push_clear():
    assert ev("x = [1, 2, 3, 4, 5]; removeHead!(x, 2); x").to_list() == [3, 4, 5]
    assert ev("x = [1, 2, 3, 4, 5]; removeTail!(x, 2); x").to_list() == [1, 2, 3]
    assert ev("x = [1, 2, 3]; removeHead!(x, 10); size(x)") == 0
    assert ev("x = [1, 2, 3]; y = pop!(x); [y, size(x)]").to_list() == [3, 2]
    assert ev("x = [1, 2]; push!(x, [3, 4]); x").to_list() == [1, 2, 3, 4]
    assert ev("x = [1, 2]; clear!(x); size(x)") == 0
    x = vec(np.arange(3000.0))
    tv._removeHead_(x, 1500)
    np.testing.assert_array_equal(x.to_numpy(), np.arange(1500.0, 3000.0))
    with pytest.raises(RuntimeError, match="pop!: the vector is empty"):
        ev("x = take(1, 0); pop!(x)")
    with pytest.raises(RuntimeError, match="removeHead!: the count must be a non-negative integer"):
        ev("x = [1]; removeHead!(x, -1)")


def test_join_in_place_extends_the_vector():
    # join!(x, y) leaves in x what join(x, y) gives when the types agree.
    for script in ["[1, 2]; y = [3, 4]", "[1.5, NULL]; y = 2", "take(1, 0); y = [7]", '["a"]; y = ["b", ""]']:
        want = ev("x = %s; join(x, y)" % script).to_list()
        assert ev("x = %s; join!(x, y); x" % script).to_list() == want
    x = vec(np.arange(1500.0))
    tv._join_(x, vec(np.arange(1500.0, 3000.0)))
    np.testing.assert_array_equal(x.to_numpy(), np.arange(3000.0))
    for script, message in [('x = [1, 2]; join!(x, ["a"])', "join!: cannot append data of type STRING"),
                            ("t = table([1] as a); join!(t, [2])", "join!: the first argument must be a vector"),
                            ("x = [1]; join!(x, table([2] as a))", "join!: the second argument must be a scalar or a vector")]:
        with pytest.raises(RuntimeError, match=message):
            ev(script)
    s = tv.Session()
    s.exec("x = [1, 2]")
    with pytest.raises(RuntimeError, match="join!"):
        s.exec('join!(x, ["a"])')
    assert s.exec("x").to_list() == [1, 2]  # a refused join! leaves x as it was


def test_dictionaries_sets_and_tuples():
    d = ev('d = dict(["a", "b"], [1, 2]); erase!(d, "a"); d').to_dict()
    assert d == {"b": 2}
    assert ev('s = set([1, 2, 3]); erase!(s, [1, 3]); size(s)') == 1
    assert ev('d = dict(["a"], [1]); clear!(d); size(d)') == 0
    got = ev('d = dict(["a"], [1]); dictUpdate!(d, add, ["a", "b", "a"], [10, 5, 100]); d').to_dict()
    assert got == {"a": 111, "b": 5}
    got = ev('d = dict(["a"], [1]); dictUpdate!(d, add, ["b"], [5], def(p) { return p * 2 }); d').to_dict()
    assert got == {"a": 1, "b": 10}
    assert ev('t = [1, "a"]; appendTuple!(t, [3, 4], true); size(t)') == 3
    assert ev('t = [1, "a"]; appendTuple!(t, [3, 4]); size(t)') == 4
    assert ev("x = [5, 6, 7]; fill!(x, [0, 2], 0); x").to_list() == [0, 6, 0]
    assert ev("x = [3, 1, 2]; i = [0, 0, 0]; isort!(x, true, i); i").to_list() == [1, 2, 0]
    assert ev("x = [3, 1, 2]; i = [0, 0, 0]; isort!(x, false, i); i").to_list() == [0, 2, 1]
    assert ev("x = [3, 1, 2]; i = [0, 0, 0]; isort!(x, i); i").to_list() == [1, 2, 0]
    with pytest.raises(RuntimeError, match="erase!: the first argument must be a dictionary or a set"):
        ev("erase!([1, 2], 1)")


@pytest.fixture()
def frame():
    rng = np.random.default_rng(11)
    n = 2100
    return pd.DataFrame({"sym": rng.choice(list("abc"), n), "px": rng.random(n), "qty": rng.integers(0, 100, n)})


def test_update_agrees_with_loc_assignment(frame):
    t = tv.Table.from_pandas(frame)
    tv._update_(t, tv.String("px"), ev('parseExpr("px * 2")'), ev('parseExpr("qty > 50")'))
    expected = frame.copy()
    expected.loc[expected.qty > 50, "px"] *= 2
    pd.testing.assert_frame_equal(t.to_pandas(), expected, check_dtype=False)
    # Several columns, a new one among them; the new column is null off the filter.
    tv._update_(t, ev('["qty", "flag"]'), ev('[parseExpr("qty + 1"), 1]'), ev('parseExpr("sym == \\"a\\"")'))
    expected.loc[expected.sym == "a", "qty"] += 1
    got = t.to_pandas()
    np.testing.assert_array_equal(got["qty"], expected["qty"])
    np.testing.assert_array_equal(got["flag"].isna(), expected.sym != "a")


def test_update_whole_column_and_refusals():
    got = ev('t = table([1, 2, 3] as a); update!(t, "a", [1.5, 2.5, 3.5]); t').to_pandas()
    assert got["a"].tolist() == [1.5, 2.5, 3.5]  # an unfiltered update takes the new type
    with pytest.raises(RuntimeError, match="update!: the value for a must be a scalar or one value per row"):
        ev('t = table([1, 2, 3] as a); update!(t, "a", [1, 2])')
    with pytest.raises(RuntimeError, match="update!: the rows of a stream table cannot change"):
        ev('st = streamTable(10:0, ["a", "b"], ["INT", "DOUBLE"]); update!(st, "a", 1)')


@pytest.mark.parametrize("cols,asc", [(["sym"], [True]), (["sym", "qty"], [False, True]), (["px"], [False])])
def test_sort_by_agrees_with_stable_sort_values(frame, cols, asc):
    t = tv.Table.from_pandas(frame)
    names = ev("[" + ",".join(f'"{c}"' for c in cols) + "]")
    tv._sortBy_(t, names, ev("[" + ",".join("true" if a else "false" for a in asc) + "]"))
    expected = frame.sort_values(cols, ascending=asc, kind="mergesort").reset_index(drop=True)
    pd.testing.assert_frame_equal(t.to_pandas(), expected, check_dtype=False)


def test_columns_in_place():
    t = ev('t = table([1, 2] as a, [3, 4] as b, [5, 6] as c); reorderColumns!(t, ["c", "a"]); t')
    assert list(t.to_pandas().columns) == ["c", "a", "b"]
    got = ev('t = table([1, 2] as a, [3, 4] as b); replaceColumn!(t, "b", ["x", "y"]); t').to_pandas()
    assert got["b"].tolist() == ["x", "y"]
    got = ev("t = table([1, 2, 3] as a); removeTail!(t, 1); t").to_pandas()
    assert got["a"].tolist() == [1, 2]
    with pytest.raises(RuntimeError, match="replaceColumn!: the new column must be a vector of 2 elements"):
        ev('t = table([1, 2] as a); replaceColumn!(t, "a", [1])')
    with pytest.raises(RuntimeError, match="reorderColumns!: the table has no column z"):
        ev('t = table([1, 2] as a); reorderColumns!(t, "z")')
    with pytest.raises(RuntimeError, match="sortBy!: the rows of a stream table cannot change"):
        ev('st = streamTable(10:0, "a", ["INT"]); sortBy!(st, "a")')
