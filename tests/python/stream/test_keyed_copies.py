"""copy and deepCopy of keyed tables keep the table's kind, its key columns
and its time column: rows inserted into the copy are upserted (or, for a
keyed stream table, refused by key) exactly as in a fresh table of that
kind, and the source does not change."""
import pytest

import _tervanecpp as tv

ROWS = "table([1, 2] as k, [10, 20] as t, [1.0, 2.0] as v)"
# An existing key with a later and an earlier time, and a new key.
INSERT = "table([1, 2, 3] as k, [30, 5, 40] as t, [9.0, 8.0, 3.0] as v)"

KINDS = [
    f"keyedTable(`k, {ROWS})",
    f"indexedTable(`k, {ROWS})",
    f"latestKeyedTable(`k, `t, {ROWS})",
    f"latestIndexedTable(`k, `t, {ROWS})",
    f"keyedStreamTable(`k, {ROWS})",
    f"latestKeyedStreamTable(`k, `t, {ROWS})",
]


def rows(session, name):
    t = session.exec(f"select * from {name} order by k, t")
    return [t[c].to_list() for c in ("k", "t", "v")]


@pytest.mark.parametrize("copy", ["copy", "deepCopy"])
@pytest.mark.parametrize("make", KINDS)
def test_a_copy_keeps_its_keys_and_time_column(make, copy):
    s = tv.Session()
    s.exec(f"src = {make}; fresh = {make}; cp = {copy}(src)")
    before = rows(s, "src")
    s.exec(f"tableInsert(cp, {INSERT}); tableInsert(fresh, {INSERT})")
    assert rows(s, "cp") == rows(s, "fresh")
    assert rows(s, "src") == before


def test_a_copy_of_a_plain_stream_table_is_a_table_of_its_rows():
    s = tv.Session()
    s.exec(f"src = streamTable({ROWS}); cp = copy(src); tableInsert(cp, {INSERT})")
    assert s.exec("size(cp)") == 5 and s.exec("size(src)") == 2


@pytest.mark.parametrize("copy", ["copy", "deepCopy"])
@pytest.mark.parametrize("kind", ["keyedStreamTable", "latestKeyedStreamTable"])
def test_the_keys_of_purged_rows_are_the_tables_keys_for_in_and_copies(kind, copy):
    """A keyed stream table refuses the keys of rows its cache purged; `in`
    and its copies give the same answer."""
    time = "`t, " if kind.startswith("latest") else ""
    st = tv._global_exec(f'{kind}(`k, {time}1:0, ["k", "t", "v"], ["SYMBOL", "INT", "DOUBLE"])')
    name = f"purged_{kind}_{copy}"
    tv._share(st, name)
    st.enable_cache_purge(cache_size=2)
    tv._tableInsert(st, ["a", "b", "c", "d"], [1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0])
    assert tv._rows(st) == 2
    s = tv.Session()
    assert s.exec(f'["a" in {name}, "d" in {name}, "e" in {name}]').to_list() == [True, True, False]
    assert s.exec(f'symbol(["b", "z", "c"]) in {name}').to_list() == [True, False, True]
    # The copy refuses the purged key "a" (at no later time) as the table does.
    s.exec(f'cp = {copy}({name}); rows = table(["a", "e"] as k, [1, 1] as t, [9.0, 9.0] as v)')
    s.exec(f"tableInsert(cp, rows); tableInsert({name}, rows)")
    assert s.exec("exec k from cp").to_list() == ["c", "d", "e"]
    assert s.exec(f"exec k from {name}").to_list() == ["d", "e"]
    tv._undef(name, tv.SHARED)
