"""Key lookups inside an open OLTP transaction: the connection's own rows
are found through keys as committed rows are, with the same answers as a
scan, and a lookup costs about the same whatever the number of rows the
transaction holds."""
import numpy as np
import pytest

import _tervanecpp as tv
from cpu_timing import best_cpu, repeats_costing

OPTIONS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
           "checkpointThreshold": 100, "checkpointInterval": 3600}


def connect(path):
    return tv.OLTPConnectionImpl.connect(str(path), OPTIONS)


def make_table(conn):
    # The secondary keys: a unique one on s, one of two columns (g, v).
    return conn.create_table("t", types={"id": "INT", "g": "INT", "v": "DOUBLE", "s": "STRING"}, primary="id",
                             secondary=[(True, "s"), (False, ["g", "v"])])


def insert(table, ids):
    ids = np.asarray(ids, dtype=np.int32)
    tv._tableInsert(table, tv._eval(ids), tv._eval((ids % 7).astype(np.int32)), tv._eval(ids * 0.5),
                    tv.Vector.from_list(["s%d" % i for i in ids], type="STRING"))


def rows(conn, query):
    return conn.sql(query).to_pandas().to_dict("records")


# Each condition through a key, and the same condition written so that no
# key answers it (a scan of every row the connection sees).
CONDITIONS = [
    ("id = 5", "id + 0 = 5"),
    ("id = 1005", "id + 0 = 1005"),
    ("id in [3, 1004, 99999, 1010]", "(id + 0) in [3, 1004, 99999, 1010]"),
    ("s = 's1007'", "concat(s, '') = 's1007'"),
    ("s in ['s2', 's1001', 'nope']", "concat(s, '') in ['s2', 's1001', 'nope']"),
    ("g = 3", "g + 0 = 3"),
    ("g = 2 and v = 501.0", "g + 0 = 2 and v + 0 = 501.0"),
    ("g in [1, 6]", "(g + 0) in [1, 6]"),
]


@pytest.mark.parametrize("projection", ["*", "id, s", "v"])
def test_lookups_over_committed_and_own_rows_answer_as_a_scan(tmp_path, projection):
    a = connect(tmp_path / "db")
    b = connect(tmp_path / "db")
    t = make_table(a)
    insert(t, range(0, 20))
    a.begin_transaction()
    insert(t, range(1000, 1020))
    for keyed, scanned in CONDITIONS:
        q = "select %s from objByName(`t) where " % projection
        assert rows(a, q + keyed) == rows(a, q + scanned), keyed
        # The other connection sees the committed rows alone.
        assert rows(b, q + keyed) == rows(b, q + scanned), keyed
        assert all(r.get("id", 0) < 1000 for r in rows(b, q + keyed)), keyed
    assert len(rows(a, "select * from objByName(`t) where id = 1005")) == 1
    assert a.sql("exec s from objByName(`t) where id in [1019, 19]").to_list() == ["s19", "s1019"]
    a.rollback()
    for keyed, scanned in CONDITIONS:
        q = "select %s from objByName(`t) where " % projection
        assert rows(a, q + keyed) == rows(a, q + scanned), keyed
    assert rows(a, "select * from objByName(`t) where id = 1005") == []


def test_a_lookup_costs_the_same_with_many_own_rows(tmp_path):
    conn = connect(tmp_path / "db")
    t = make_table(conn)
    insert(t, range(0, 1000))

    def lookup_cost(pending):
        conn.begin_transaction()
        insert(t, range(100_000, 100_000 + pending))
        key = 100_000 + pending // 2
        query = "select * from objByName(`t) where id = %d" % key

        def lookup():
            conn.sql(query)
        assert len(conn.sql(query)) == 1
        repeats = repeats_costing(lookup)
        cost = best_cpu(lookup, repeats) / repeats
        conn.rollback()
        return cost

    few, many = lookup_cost(1_000), lookup_cost(64_000)
    assert many < 3 * few, (few, many)
