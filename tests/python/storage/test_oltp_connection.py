"""OLTPConnectionImpl: opening, tables, keys, transactions and read-only
databases from Python, and StorageType."""
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import _tervanecpp as tv

OPTIONS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
           "checkpointThreshold": 100, "checkpointInterval": 3600}
SECONDARY_SHAPE = r"^secondary must be like \[\(True, 'a'\), \(False, \['b', 'c'\]\)\]\.$"


def connect(path, **changes):
    return tv.OLTPConnectionImpl.connect(str(path), dict(OPTIONS, **changes))


def make_table(conn, name="t", secondary=()):
    return conn.create_table(name, types={"id": "INT", "v": "DOUBLE", "s": "STRING"}, primary="id",
                             secondary=list(secondary))


def insert(table, ids):
    tv._tableInsert(table, list(ids), [1.5] * len(ids), ["x%d" % i for i in ids])


def ids_of(conn):
    return list(conn.sql("exec id from objByName(`t)").to_list())


def test_storage_type_enum():
    assert [(m.name, m.value) for m in tv.StorageType.__members__.values()] == [
        ("OLAP", 0), ("OLTP", 1), ("TSDB", 2), ("PKEY", 4)]
    assert tv.OLTP is tv.StorageType.OLTP and tv.StorageType.OLTP == 1
    assert pickle.loads(pickle.dumps(tv.StorageType.PKEY)) == tv.StorageType.PKEY


def test_connect_options(tmp_path):
    for key in OPTIONS:
        options = {k: v for k, v in OPTIONS.items() if k != key}
        with pytest.raises(KeyError):
            tv.OLTPConnectionImpl.connect(str(tmp_path / ("missing_" + key)), options)
        assert not (tmp_path / ("missing_" + key)).exists()
    for bad in (-1, 1.5):
        with pytest.raises(RuntimeError):
            connect(tmp_path / "bad", checkpointThreshold=bad)
    conn = connect(tmp_path / "ok", checkpointThreshold=True, extra="ignored")
    assert isinstance(conn, tv.BaseConnectionImpl)
    assert conn.list_table() == []
    with pytest.raises(TypeError):
        tv.OLTPConnectionImpl.connect(path=str(tmp_path), options=OPTIONS)
    with pytest.raises(TypeError):
        tv.OLTPConnectionImpl()


def test_tables_and_their_refusals(tmp_path):
    conn = connect(tmp_path / "db")
    t = make_table(conn, secondary=[(True, "s"), [False, ["v", "s"]]])
    assert t.form == tv.TABLE
    assert conn.list_table() == ["t"]
    assert conn.exists_table("t") and not conn.exists_table("T")
    with pytest.raises(tv.OperationalError, match=r"^Table 'm' does not exist\.$"):
        conn.get_table("m")
    with pytest.raises(tv.ProgrammingError, match=r"^Param primary must be a str or a list of str$"):
        conn.create_table("u", types={"id": "INT"}, primary=("id",), secondary=[])
    for secondary in ([(True,)], "ab", {"a": 1}, [(True, ("a",))]):
        with pytest.raises(tv.ProgrammingError, match=SECONDARY_SHAPE):
            conn.create_table("u", types={"id": "INT"}, primary="id", secondary=secondary)
    with pytest.raises(KeyError):
        conn.create_table("u", types={"id": "INT"}, primary="id")
    # Names that are not identifiers never reach the script text.
    for name in ("a b", "x)", "t`)"):
        with pytest.raises(RuntimeError, match="is not a valid identifier"):
            conn.create_table(name, types={"id": "INT"}, primary="id", secondary=[])
    with pytest.raises(RuntimeError, match="which an OLTP table cannot hold"):
        conn.create_table("u", types={"id": "INT", "a": "INT[]"}, primary="id", secondary=[])
    insert(conn.get_table("t"), [1, 2])
    with pytest.raises(RuntimeError, match=r"duplicate primary key \[id\] value 2"):
        insert(conn.get_table("t"), [3, 2])
    assert ids_of(conn) == [1, 2]
    conn.drop_table("t")
    assert conn.list_table() == []


def test_transactions(tmp_path):
    a = connect(tmp_path / "db")
    b = connect(tmp_path / "db")  # the same store
    make_table(a)
    assert a.check_transaction() is False
    with pytest.raises(RuntimeError, match="No transaction is open on this connection."):
        a.commit()
    a.begin_transaction()
    assert a.check_transaction() and not b.check_transaction()
    with pytest.raises(RuntimeError, match="A transaction is already open on this connection."):
        a.begin_transaction()
    with pytest.raises(RuntimeError, match="Another transaction is open on the database"):
        b.begin_transaction()
    insert(a.get_table("t"), [1, 2])
    assert ids_of(a) == [1, 2] and ids_of(b) == []
    a.rollback()
    assert ids_of(a) == [] and a.check_transaction() is False
    a.begin_transaction()
    insert(a.get_table("t"), [3])
    a.commit()
    assert ids_of(b) == [3]


def test_one_query_text_with_keys_of_every_kind(tmp_path):
    # The same text run again and again: each run sees its own variables and
    # the rows as they are then (committed, or this connection's own).
    a = connect(tmp_path / "db")
    b = connect(tmp_path / "db")
    make_table(a)
    insert(a.get_table("t"), [1, 2, 3])
    query = "select id, s from objByName(`t) where id = k"

    def found(conn, k):
        return list(conn.sql(query, vars={"k": k}).to_pandas()["s"])

    for k, expected in [(2, ["x2"]), (7, []), (3, ["x3"]), (True, ["x1"]), (2.0, ["x2"]), (None, []),
                        ([1, 3], ["x1", "x3"]), ((3, 9), ["x3"]), (1, ["x1"]),
                        # As long as the table: `=` element by element.
                        ([3, 2, 1], ["x2"])]:
        assert found(a, k) == expected, k
    with pytest.raises(RuntimeError):
        found(a, "2")
    assert found(a, 2) == ["x2"]
    a.begin_transaction()
    insert(a.get_table("t"), [4])
    assert found(a, 4) == ["x4"] and found(b, 4) == []
    assert found(a, [4, 1]) == ["x1", "x4"]
    # The connection's own rows count in its table's length; the other's does not.
    assert found(a, [2, 1, 3, 4]) == ["x3", "x4"] and found(b, [2, 1, 3, 4]) == ["x1", "x2", "x3"]
    a.rollback()
    assert found(a, 4) == []
    assert list(a.sql("exec id from objByName(`t) where id = 3").to_list()) == [3]
    assert list(a.sql("exec id from objByName(`t) where id = 3").to_list()) == [3]


def test_read_only_refuses_changes_and_leaves_the_directory_untouched(tmp_path):
    path = tmp_path / "db"
    conn = connect(path)
    insert(make_table(conn), [1])
    del conn
    before = {p.name: p.stat().st_mtime_ns for p in path.iterdir()}
    ro = connect(path, readOnly=True)
    assert ids_of(ro) == [1]
    for call in (ro.begin_transaction, lambda: make_table(ro, "u"), lambda: ro.drop_table("t"),
                 lambda: insert(ro.get_table("t"), [2])):
        with pytest.raises(RuntimeError, match="the database is opened read-only"):
            call()
    del ro
    assert {p.name: p.stat().st_mtime_ns for p in path.iterdir()} == before
    with pytest.raises(RuntimeError, match="does not exist"):
        connect(tmp_path / "absent", readOnly=True)


def test_another_process_is_refused(tmp_path):
    conn = connect(tmp_path / "db")
    script = textwrap.dedent(f"""
        import _tervanecpp as tv
        try:
            tv.OLTPConnectionImpl.connect({str(tmp_path / 'db')!r}, {OPTIONS!r})
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                         timeout=120)
    assert "is in use by another process." in out.stdout
    assert conn.list_table() == []


@pytest.mark.parametrize("sync", [True, False])
def test_killed_writer_keeps_every_committed_transaction(tmp_path, sync):
    path = str(tmp_path / "db")
    script = textwrap.dedent(f"""
        import sys
        import _tervanecpp as tv
        tv.tv_init([])
        options = dict({OPTIONS!r}, syncOnTxnCommit={sync!r})
        conn = tv.OLTPConnectionImpl.connect({path!r}, options)
        t = conn.create_table("t", types={{"id": "INT", "v": "DOUBLE", "s": "STRING"}}, primary="id", secondary=[])
        k = 0
        while True:
            k += 1
            conn.begin_transaction()
            tv._tableInsert(t, [3 * k, 3 * k + 1, 3 * k + 2], [1.0] * 3, ["a", "b", "c"])
            conn.commit()
            print(k, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    last = 0
    for _ in range(50):
        last = int(child.stdout.readline())
    child.kill()
    child.wait()
    last = max([last] + [int(line) for line in child.stdout.read().split()])
    conn = connect(path)
    ids = ids_of(conn)
    assert len(ids) % 3 == 0  # never part of a transaction
    assert last <= len(ids) // 3 <= last + 1
    assert ids == list(range(3, 3 + len(ids)))
