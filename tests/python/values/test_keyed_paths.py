"""Keyed tables keep one row per key on every path that changes them in
place: schema changes keep the key and time columns where they are (or are
refused), fills and column replacements never repeat a key, upsert! with
ignoreNull applies a key's rows in turn, sliceByKey finds a key given at
another scale or type, upsert! refuses what it cannot apply, and a keyed
stream table's purged keys are its keys for `in` and for its copies."""
import pandas as pd
import pytest

import _tervanecpp as tv

ev = tv._global_exec

KT = "kt = keyedTable(`k, table([1,2,3] as a, [10,20,30] as k, [1.0,2.0,3.0] as v)); "
LKT = "kt = latestKeyedTable(`k, `t, table([1,2] as a, [10,20] as k, [5,6] as t, [1.0,2.0] as v)); "
CKT = 'kt = keyedTable(["k","s"], table([1,2,3] as a, [1,1,2] as k, ["x","y","x"] as s, [1.0,2.0,3.0] as v)); '


def rows(script):
    return ev(script).to_pandas().to_dict("list")


# (script, the table's rows after it)
KEPT = {
    "dropColumns! then an insert of a held key replaces its row": (
        KT + "dropColumns!(kt, `a); tableInsert(kt, [10], [9.9]); kt",
        {"k": [10, 20, 30], "v": [9.9, 2.0, 3.0]},
    ),
    "dropColumns! then a write into a column that is no key": (
        KT + "dropColumns!(kt, `a); kt[`v][0] = 5.0; kt",
        {"k": [10, 20, 30], "v": [5.0, 2.0, 3.0]},
    ),
    "dropColumns! keeps the latest-keyed time column": (
        LKT + "dropColumns!(kt, `a); tableInsert(kt, [10, 20], [4, 7], [8.0, 9.0]); kt",
        {"k": [10, 20], "t": [5, 7], "v": [1.0, 9.0]},
    ),
    "dropColumns! keeps a composite key's columns for sliceByKey": (
        CKT + 'dropColumns!(kt, `a); sliceByKey(kt, [[1, 2], ["y", "x"]])',
        {"k": [1, 2], "s": ["y", "x"], "v": [2.0, 3.0]},
    ),
    "replaceColumn! of unique keys, then an insert finds the new key": (
        KT + "replaceColumn!(kt, `k, [70, 60, 50]); tableInsert(kt, 5, 50, 9.0); kt",
        {"a": [1, 2, 5], "k": [70, 60, 50], "v": [1.0, 2.0, 9.0]},
    ),
    "reorderColumns! then dropColumns! then an insert": (
        KT + "reorderColumns!(kt, `v); dropColumns!(kt, `a); tableInsert(kt, [8.0], [20]); kt",
        {"v": [1.0, 8.0, 3.0], "k": [10, 20, 30]},
    ),
    "ffill! of a table without null keys fills the other columns": (
        "kt = keyedTable(`k, table([1, 2, 5] as k, [1.0, NULL, 3.0] as v)); ffill!(kt); kt",
        {"k": [1, 2, 5], "v": [1.0, 1.0, 3.0]},
    ),
    "upsert! with ignoreNull merges a key's rows in turn": (
        "kt = keyedTable(`k, table([1] as k, [1.0] as v, [2] as w)); "
        "upsert!(kt, table([1, 1] as k, [5.0, NULL] as v, [int(NULL), 7] as w), true); kt",
        {"k": [1], "v": [5.0], "w": [7]},
    ),
    "upsert! with ignoreNull merges a new key's rows in turn": (
        "kt = keyedTable(`k, table([1] as k, [1.0] as v, [2] as w)); "
        "upsert!(kt, table([3, 3, 3] as k, [4.0, NULL, NULL] as v, [int(NULL), 8, int(NULL)] as w), true); kt",
        {"k": [1, 3], "v": [1.0, 4.0], "w": [2, 8]},
    ),
    "upsert! with ignoreNull into a plain table by keyColNames": (
        "t = table([1] as k, [1.0] as v, [2] as w); "
        "upsert!(t, table([1, 1] as k, [5.0, NULL] as v, [int(NULL), 7] as w), true, `k); t",
        {"k": [1], "v": [5.0], "w": [7]},
    ),
    "upsert! with ignoreNull into a latest-keyed table skips an earlier row only": (
        "kt = latestKeyedTable(`k, `t, table([1] as k, [5] as t, [1.0] as v, [1] as w)); "
        "upsert!(kt, table([1, 1, 1] as k, [6, 4, 7] as t, [2.0, 3.0, NULL] as v, [int(NULL), 9, int(NULL)] as w), true); kt",
        {"k": [1], "t": [7], "v": [2.0], "w": [1]},
    ),
    "sliceByKey of a DECIMAL64(2) key given at scale 3": (
        "kt = keyedTable(`k, table(decimal64([1.5, 2.25], 2) as k, [1.0, 2.0] as v)); "
        "sliceByKey(kt, decimal64([1.5, 2.251, 2.25], 3))",
        {"k": [pytest.approx(1.5), pytest.approx(2.25)], "v": [1.0, 2.0]},
    ),
    "sliceByKey of a DATE key given TIMESTAMPs": (
        "kt = keyedTable(`k, table([2024.01.02, 2024.01.03] as k, [1.0, 2.0] as v)); "
        "select v from sliceByKey(kt, [2024.01.02T00:00:00.000, 2024.01.03T10:00:00.000, 2024.01.03T00:00:00.000])",
        {"v": [1.0, 2.0]},
    ),
    "sliceByKey of an INT key given LONGs, one beyond INT": (
        "kt = keyedTable(`k, table([1, 2] as k, [1.0, 2.0] as v)); sliceByKey(kt, long([2, 4294967297, 1]))",
        {"k": [2, 1], "v": [2.0, 1.0]},
    ),
    "upsert! sorts by sortColumns": (
        "kt = keyedTable(`k, table([3, 1] as k, [1.0, 2.0] as v)); upsert!(kt, table([2] as k, [5.0] as v), false, NULL, `k); "
        "tableInsert(kt, 2, 6.0); kt",
        {"k": [1, 2, 3], "v": [2.0, 6.0, 1.0]},
    ),
    "upsert! takes keyColNames naming a keyed table's own keys": (
        "kt = keyedTable(`k, table([3, 1] as k, [1.0, 2.0] as v)); upsert!(kt, table([3] as k, [5.0] as v), false, `k); kt",
        {"k": [3, 1], "v": [5.0, 2.0]},
    ),
}


@pytest.mark.parametrize("case", sorted(KEPT))
def test_in_place_changes_keep_one_row_per_key(case):
    script, want = KEPT[case]
    assert rows(script) == want


# (script, the error it must raise); the table is unchanged after each
REFUSED = {
    "dropColumns! of the key column": (KT + "dropColumns!(kt, `k)", "key column k of a keyed table can't be dropped"),
    "dropColumns! of one of a composite key's columns": (CKT + "dropColumns!(kt, [`a, `s])", "key column s"),
    "dropColumns! of the time column": (LKT + "dropColumns!(kt, `t)", "time column t of a keyed table can't be dropped"),
    "a write into the key column after a drop": (KT + "dropColumns!(kt, `a); kt[`k][0] = 20", "key column 'k'"),
    "ffill! of a null key": ("kt = keyedTable(`k, table([1, NULL, 5] as k, [1.0,2.0,3.0] as v)); ffill!(kt)", "ffill!: .*key column 'k'"),
    "bfill! of a null SYMBOL key": (
        'kt = keyedTable(`k, table(symbol(["a", "", "b"]) as k, [1.0, NULL, 3.0] as v)); bfill!(kt)',
        "bfill!: .*key column 'k'",
    ),
    "bfill! of a composite key with a null": (
        'kt = keyedTable(["k","s"], table([1, 1, 1] as k, ["x", "", "y"] as s, [1.0, NULL, 3.0] as v)); bfill!(kt)',
        "bfill!: .*key column 's'",
    ),
    "replaceColumn! with repeated keys": (KT + "replaceColumn!(kt, `k, [5, 5, 5])", "repeats the key of row 1"),
    "replaceColumn! with a DOUBLE key column": (KT + "replaceColumn!(kt, `k, [5.0, 6.0, 7.0])", "must not be a floating"),
    "replaceColumn! of a composite key column repeating a key": (CKT + 'replaceColumn!(kt, `s, ["x", "x", "x"])', "repeats the key"),
    "replaceColumn! of the time column with texts": (LKT + 'replaceColumn!(kt, `t, ["a", "b"])', "time column must be temporal"),
    "update of the time column to texts": (LKT + 'update kt set t = ["a", "b"]', "time column must be temporal"),
    "upsert! naming a sort column that does not exist": (
        KT + "upsert!(kt, table([4] as a, [40] as k, [4.0] as v), false, NULL, `nope)",
        "no column nope",
    ),
    "upsert! with keyColNames other than the table's keys": (
        KT + "upsert!(kt, table([4] as a, [40] as k, [4.0] as v), false, `a)",
        r"keyColNames must name the table's key columns \(k\)",
    ),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_changes_that_would_break_the_key_rule_are_refused_whole(case):
    script, message = REFUSED[case]
    with pytest.raises(RuntimeError, match=message):
        ev(script.replace("kt", "refused"))
    # Nothing changed: the table holds what the statements before left.
    setup = script.rsplit(";", 1)[0]
    ev(setup.replace("kt", "unrefused"))
    pd.testing.assert_frame_equal(ev("refused").to_pandas(), ev("unrefused").to_pandas())
    # And its key rule holds: an insert of its first key replaces that row.
    n = len(rows("refused")["k"])
    ev("tableInsert(refused, refused[0:1])")
    assert len(rows("refused")["k"]) == n


def test_python_routes_refuse_the_same():
    kt = ev("keyedTable(`k, table([1, NULL, 5] as k, [1.0,2.0,3.0] as v))")
    with pytest.raises(RuntimeError, match="ffill!: .*key column 'k'"):
        tv._ffill_(kt)
    with pytest.raises(RuntimeError, match="repeats the key"):
        tv._replaceColumn_(kt, "k", ev("[7, 7, 8]"))
    assert kt.to_pandas()["v"].tolist() == [1.0, 2.0, 3.0]


def test_upsert_into_a_stream_table_refuses_what_its_append_cannot_apply():
    ev('pst = keyedStreamTable(`k, 1:0, ["k","v"], ["INT","DOUBLE"])')
    with pytest.raises(RuntimeError, match="ignoreNull does not apply"):
        ev("upsert!(pst, table([1] as k, [2.0] as v), true)")
    with pytest.raises(RuntimeError, match=r"key columns \(k\)"):
        ev("upsert!(pst, table([1] as k, [2.0] as v), false, `v)")
    with pytest.raises(RuntimeError, match="can't be sorted"):
        ev("upsert!(pst, table([1] as k, [2.0] as v), false, NULL, `k)")
    ev("upsert!(pst, table([1] as k, [2.0] as v), false, `k)")
    assert rows("pst") == {"k": [1], "v": [2.0]}
