"""What each backup call holds a backup to: a call on one table
(restoreTable, restore, migrate of one table, loadBackup, getBackupMeta)
its own table's files and the database file; checkBackup and restoreDB
(and migrate of a whole database) the whole backup. Another table's folder
missing, extra or emptied leaves the one-table calls going; the same done to
the table itself, or to the database file, refuses them, changing nothing."""
import os
import shutil

import pytest

import _tervanecpp as tv

DB = "dfs://pertab"


@pytest.fixture(scope="module")
def taken(runtime, tmp_path_factory):
    """A backup of dfs://pertab: pt (3 rows) and d (1 row)."""
    out = str(tmp_path_factory.mktemp("pertab"))
    s = tv.Session()
    s.exec('db = database("%s", "VALUE", [1, 2, 3])' % DB)
    s.exec('pt = createPartitionedTable(db, table([1] as id, [0.0] as v), "pt", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    s.exec("tableInsert(pt, table([1, 2, 3] as id, [1.0, 2.0, 3.0] as v))")
    s.exec('tableInsert(d, table(["p"] as k))')
    assert s.exec('backup("%s", "%s")' % (out, DB)).to_python() == 2
    return os.path.join(out, "pertab")


def missing(folder):
    shutil.rmtree(folder)


def emptied(folder):
    for entry in os.listdir(folder):
        path = os.path.join(folder, entry)
        (shutil.rmtree if os.path.isdir(path) else os.remove)(path)


def extra(backup):
    shutil.copytree(os.path.join(backup, "d"), os.path.join(backup, "x"))


def damaged_database_file(backup):
    path = os.path.join(backup, "database")
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x04
    open(path, "wb").write(bytes(data))


# (what is done to the backup, whether the calls on pt go ahead)
CASES = {
    "other table missing": (lambda b: missing(os.path.join(b, "d")), True),
    "other table emptied": (lambda b: emptied(os.path.join(b, "d")), True),
    "extra table folder": (extra, True),
    "own table missing": (lambda b: missing(os.path.join(b, "pt")), False),
    "own table emptied": (lambda b: emptied(os.path.join(b, "pt")), False),
    "database file damaged": (damaged_database_file, False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_one_table_calls_hold_their_table_and_whole_calls_the_backup(runtime, taken, tmp_path, case):
    spoil, goes = CASES[case]
    out = str(tmp_path / "bk")
    shutil.copytree(taken, os.path.join(out, "pertab"))
    spoil(os.path.join(out, "pertab"))
    n = list(CASES).index(case)
    s = tv.Session()

    # The whole backup: listed by checkBackup, refused by restoreDB and a whole migrate.
    try:
        listed = len(s.exec('checkBackup("%s", "%s")' % (out, DB)).to_pandas())
    except RuntimeError as e:
        assert "is damaged" in str(e)
        listed = 1
    assert listed > 0
    with pytest.raises(RuntimeError, match="is damaged"):
        s.exec('restoreDB("%s", "%s", "dfs://pertab_db%d")' % (out, DB, n))
    migrated = s.exec('migrate("%s", "%s", , "dfs://pertab_m%d")' % (out, DB, n)).to_pandas()
    assert not migrated["success"].any(), migrated
    dfs = os.path.join(str(runtime), "storage", "dfs")
    assert not os.path.exists(os.path.join(dfs, "pertab_db%d" % n))
    assert not os.path.exists(os.path.join(dfs, "pertab_m%d" % n))

    # The calls on pt alone.
    live = 'exec v from loadTable("%s", "pt") order by v' % DB
    s.exec('tableInsert(loadTable("%s", "pt"), table([2] as id, [9.0] as v))' % DB)
    calls = {
        "restoreTable": 'restoreTable("%s", "%s", "pt", "dfs://pertab_t%d")' % (out, DB, n),
        "migrate": 'migrate("%s", "%s", "pt", "dfs://pertab_n%d")' % (out, DB, n),
        "loadBackup": 'exec v from loadBackup("%s", "%s", "%%", "pt") order by v' % (out, DB),
        "getBackupMeta": 'getBackupMeta("%s", "%s", "%%", "pt")' % (out, DB),
        "restore": 'restore("%s", "%s", "pt", "%%", true)' % (out, DB),
    }
    for name, call in calls.items():
        if goes:
            got = s.exec(call)
            if name == "migrate":
                assert got.to_pandas()["success"].all(), got.to_pandas()
            if name == "loadBackup":
                assert got.to_list() == [1.0, 2.0, 3.0]
        else:
            before = s.exec(live).to_list()
            if name == "migrate":
                got = s.exec(call).to_pandas()
                assert not got["success"].any() and got["errorMsg"].str.contains("is damaged").all(), got
            else:
                with pytest.raises(RuntimeError, match="is damaged"):
                    s.exec(call)
            assert s.exec(live).to_list() == before, name
    if goes:
        for target in ("dfs://pertab_t%d" % n, "dfs://pertab_n%d" % n, DB):
            assert s.exec('exec v from loadTable("%s", "pt") order by v' % target).to_list() == [1.0, 2.0, 3.0]
    else:
        for target in ("pertab_t%d" % n, "pertab_n%d" % n):
            assert not os.path.exists(os.path.join(dfs, target))
