"""A column of a stored table (a partitioned table, an OLTP table) reached
from Python as a script's result is read from the table's own rows: a write
through it is refused, as a write into the table's column by name is, and
the table keeps its rows."""
import re

import pytest

import _tervanecpp as tv

REFUSED = "Cannot assign into column 'v' of a shared or stored table in place; use update"


def partitioned(request, tmp_path):
    s = tv.Session()
    s.exec('db = database("dfs://%s", "VALUE", [0, 1, 2, 3])' % request.node.name.replace("[", "_").replace("]", "_")
           .replace("-", "_").replace(" ", "_"))
    s.exec('t = createPartitionedTable(db, table([0] as id, [0.0] as v), "t", "id")')
    s.exec("tableInsert(t, table([0, 1, 2] as id, [1.0, 2.0, 3.0] as v))")
    return s.exec, "t"


def oltp(request, tmp_path):
    conn = tv.OLTPConnectionImpl.connect(str(tmp_path / "oltp"), {
        "readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
        "checkpointThreshold": 100, "checkpointInterval": 3600})
    table = conn.create_table("t", types={"id": "INT", "v": "DOUBLE"}, primary="id", secondary=[])
    tv._tableInsert(table, [0, 1, 2], [1.0, 2.0, 3.0])
    return conn.sql, "objByName(`t)"


WRITES = {
    "item": lambda run, c: c.__setitem__(0, 9.0),
    "built-in from Python": lambda run, c: tv._append_(c, 5.0),
    "exec vars": lambda run, c: run("c[0] = 9.0; 0", vars={"c": c}),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("store", [partitioned, oltp], ids=["partitioned", "OLTP"])
def test_a_stored_tables_column_refuses_writes_from_python(request, tmp_path, store, write):
    run, table = store(request, tmp_path)
    c = run(table + "[`v]")
    with pytest.raises(Exception, match=re.escape(REFUSED)):
        WRITES[write](run, c)
    assert run("exec v from " + table).to_list() == [1.0, 2.0, 3.0] == c.to_list()
    assert run("exec count(*) from " + table) == 3
