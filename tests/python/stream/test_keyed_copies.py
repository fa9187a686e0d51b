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
