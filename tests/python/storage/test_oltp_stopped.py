"""OLTP connections while the runtime is stopped: every call of a
connection opened before the stop, and opening one, is refused with the
stopped text and changes nothing: after the next start the database,
reopened, holds what it held before the stop."""
import gc

import pytest

import _tervanecpp as tv

OPTIONS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
           "checkpointThreshold": 100, "checkpointInterval": 3600}
NOT_STARTED = r"^Please initialize Kalvero runtime first$"
TYPES = {"id": "INT", "v": "DOUBLE"}


def connect(path):
    return tv.OLTPConnectionImpl.connect(str(path), dict(OPTIONS))


def ids(conn, name="keep"):
    return sorted(conn.sql("exec id from objByName(`%s)" % name).to_list())


# (name, whether a transaction with row 99 is open as the runtime stops, the
# call made while it is stopped)
CALLS = [
    ("connect", False, lambda conn, path: connect(path.parent / "made_while_stopped")),
    ("create_table", False, lambda conn, path: conn.create_table("made_while_stopped", types=TYPES, primary="id",
                                                                 secondary=[])),
    ("drop_table", False, lambda conn, path: conn.drop_table("keep")),
    ("begin_transaction", False, lambda conn, path: conn.begin_transaction()),
    ("commit", True, lambda conn, path: conn.commit()),
    ("rollback", True, lambda conn, path: conn.rollback()),
    ("check_transaction", True, lambda conn, path: conn.check_transaction()),
    ("list_table", False, lambda conn, path: conn.list_table()),
    ("exists_table", False, lambda conn, path: conn.exists_table("keep")),
    ("get_table", False, lambda conn, path: conn.get_table("keep")),
]  # fmt: skip


@pytest.mark.parametrize("name, in_transaction, call", CALLS, ids=[c[0] for c in CALLS])
def test_every_oltp_call_while_stopped_is_refused_and_changes_nothing(runtime, tmp_path, name, in_transaction, call):
    path = tmp_path / "db"
    conn = connect(path)
    keep = conn.create_table("keep", types=TYPES, primary="id", secondary=[])
    tv._tableInsert(keep, [1, 2, 3], [0.5, 1.5, 2.5])
    if in_transaction:
        conn.begin_transaction()
        tv._tableInsert(conn.get_table("keep"), [99], [9.5])
    del keep
    tv.tv_uninit()
    try:
        with pytest.raises(tv.InterfaceError, match=NOT_STARTED):
            call(conn, path)
    finally:
        tv.tv_init(["-home", str(runtime)])
    # The connection is as it was: its transaction open or not, its rows.
    assert conn.check_transaction() is in_transaction
    assert conn.list_table() == ["keep"]
    assert ids(conn) == ([1, 2, 3, 99] if in_transaction else [1, 2, 3])
    if in_transaction:
        conn.rollback()
    # And so is the database, reopened.
    del conn
    gc.collect()
    assert not (tmp_path / "made_while_stopped").exists()
    again = connect(path)
    assert again.list_table() == ["keep"]
    assert ids(again) == [1, 2, 3]
    assert again.check_transaction() is False
