"""Backups of local databases: backup, backupDB, backupTable, restore,
restoreDB, restoreTable, loadBackup, getBackupList, getBackupMeta,
getBackupStatus, checkBackup; a backup killed midway; renameTable."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.fixture
def db(request):
    """A database dfs://<test> with a partitioned table t (ids 0..n-1 over
    several appends) and a dimension table d."""
    name = "b_" + request.node.name.replace("[", "_").replace("]", "_").replace("-", "_").replace(".", "_")
    s = tv.Session()
    s.exec('db = database("dfs://%s", "VALUE", [0, 1, 2, 3])' % name)
    s.exec('t = createPartitionedTable(db, table([0] as id, [0.0] as v), "t", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    s.exec('tableInsert(d, table(["p", "q"] as k))')
    return "dfs://" + name, s


def rows(s, path, table="t"):
    df = s.exec('select * from loadTable("%s", "%s")' % (path, table)).to_pandas()
    return sorted(df.iloc[:, 0].tolist())


def fill(db, n=40):
    path, s = db
    for start in range(0, n, 10):
        ids = ", ".join(str(i % 4) for i in range(start, start + 10))
        vs = ", ".join(str(float(i)) for i in range(start, start + 10))
        s.exec('tableInsert(loadTable("%s", "t"), table([%s] as id, [%s] as v))' % (path, ids, vs))


def test_backup_restore_round_trip_under_new_names(db, tmp_path):
    path, s = db
    fill(db)
    out = str(tmp_path / "bk")
    assert s.exec('backup("%s", "%s")' % (out, path)).to_python() == 2
    listing = s.exec('getBackupList("%s", "%s")' % (out, path)).to_pandas()
    assert sorted(listing["tableName"]) == ["d", "t"] and (listing["files"] > 0).all()
    # rows appended after the backup are not in it
    s.exec('tableInsert(loadTable("%s", "t"), table([1] as id, [99.0] as v))' % path)
    back = s.exec('loadBackup("%s", "%s", "%%", "t")' % (out, path)).to_pandas()
    assert len(back) == 40 and 99.0 not in back["v"].tolist()
    assert s.exec('restoreDB("%s", "%s", "%s_copy")' % (out, path, path)).to_python() == 2
    copy = s.exec('select * from loadTable("%s_copy", "t")' % path).to_pandas()
    pd.testing.assert_frame_equal(copy.sort_values("v").reset_index(drop=True),
                                  back.sort_values("v").reset_index(drop=True))
    assert rows(s, path + "_copy", "d") == ["p", "q", "x"] or rows(s, path + "_copy", "d") == ["p", "q"]
    # one table under a new name into an existing database of the same partitioning
    s.exec('restoreTable("%s", "%s", "t", "%s", "t2")' % (out, path, path))
    assert len(s.exec('select * from loadTable("%s", "t2")' % path).to_pandas()) == 40
    meta = s.exec('getBackupMeta("%s", "%s", "%%", "t")' % (out, path))
    assert meta.to_dict()["rows"] == 40
    status = s.exec("getBackupStatus()").to_pandas()
    status = status[status["backupDir"] == out]  # this test's (the record is the process's)
    assert {"backup", "restoreDB", "restoreTable"} <= set(status["type"]) and set(status["status"]) == {"completed"}


def test_refusals_change_nothing(db, tmp_path):
    path, s = db
    fill(db, 10)
    out = str(tmp_path / "bk")
    s.exec('backup("%s", "%s")' % (out, path))
    with pytest.raises(Exception, match="force=true"):
        s.exec('backup("%s", "%s")' % (out, path))
    with pytest.raises(Exception, match="already exists"):
        s.exec('restoreTable("%s", "%s", "t")' % (out, path))
    with pytest.raises(Exception, match="no backup of dfs://nothing_here"):
        s.exec('restoreDB("%s", "dfs://nothing_here")' % out)
    with pytest.raises(Exception, match="does not exist"):
        s.exec('backup("%s", "dfs://nothing_here")' % out)
    with pytest.raises(Exception, match="no table zz"):
        s.exec('loadBackup("%s", "%s", "%%", "zz")' % (out, path))
    s.exec('database("dfs://other_%s", "RANGE", [0, 10, 20])' % path[6:])
    with pytest.raises(Exception, match="partitioned differently"):
        s.exec('restoreTable("%s", "%s", "t", "dfs://other_%s")' % (out, path, path[6:]))
    assert sorted(os.listdir(out)) == [path[6:]]
    assert "failed" in set(s.exec("getBackupStatus()").to_pandas()["status"])


def test_backup_table_keeps_the_other_tables_and_force_replaces(db, tmp_path):
    path, s = db
    fill(db, 10)
    out = str(tmp_path / "bk")
    s.exec('backupTable("%s", "%s", "d")' % (out, path))
    assert s.exec('getBackupList("%s", "%s")' % (out, path)).to_pandas()["tableName"].tolist() == ["d"]
    s.exec('backupTable("%s", "%s", "t")' % (out, path))
    assert sorted(s.exec('getBackupList("%s", "%s")' % (out, path)).to_pandas()["tableName"]) == ["d", "t"]
    fill(db, 10)
    s.exec('backup("%s", "%s", true)' % (out, path))
    assert len(s.exec('loadBackup("%s", "%s", "%%", "t")' % (out, path)).to_pandas()) == 20
    # restore with force puts the backed-up rows back in place of the table
    fill(db, 10)
    s.exec('restore("%s", "%s", "t", "%%", true)' % (out, path))
    assert len(s.exec('select * from loadTable("%s", "t")' % path).to_pandas()) == 20


def test_check_backup_finds_damaged_files(db, tmp_path):
    path, s = db
    fill(db, 20)
    out = str(tmp_path / "bk")
    s.exec('backupDB("%s", "%s")' % (out, path))
    assert len(s.exec('checkBackup("%s", "%s")' % (out, path)).to_pandas()) == 0
    seg = next(os.path.join(r, f) for r, _, fs in os.walk(os.path.join(out, path[6:], "t")) for f in fs
               if f.startswith("data."))
    data = bytearray(open(seg, "rb").read())
    data[len(data) // 2] ^= 0xFF
    open(seg, "wb").write(bytes(data))
    bad = s.exec('checkBackup("%s", "%s")' % (out, path)).to_pandas()
    assert bad["file"].tolist() == [seg]


BACKUP_CHILD = textwrap.dedent("""
    import os, resource, signal, sys
    import _tervanecpp as tv
    tv.tv_init(["-home", sys.argv[1]])
    print("start", flush=True)
    if sys.argv[4] == "file-write":
        # The first write taking a file past 256 bytes ends this process
        # (SIGXFSZ): inside the copy, for certain. Its standard error (a file
        # when the tests' output is captured) goes to /dev/null first.
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (256, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    tv._global_exec('backup("%s", "%s", true)' % (sys.argv[2], sys.argv[3]))
    print("done", flush=True)
""")

RESTORE_CHILD = textwrap.dedent("""
    import sys
    import _tervanecpp as tv
    tv.tv_init(["-home", sys.argv[1]])
    tv._global_exec('restoreDB("%s", "%s")' % (sys.argv[2], sys.argv[3]))
    print(tv._global_exec('size(loadTable("%s", "t"))' % sys.argv[3]).to_python())
""")


def test_killed_backup_leaves_the_source_and_no_half_backup(db, tmp_path, runtime):
    path, s = db
    fill(db, 400)
    for k in range(12):   # more tables: more files, a longer copy
        s.exec('createDimensionTable(db, table([%d] as k), "extra%d")' % (k, k))
        s.exec('tableInsert(loadTable("%s", "extra%d"), table(take(1, 1000) as k))' % (path, k))
    before = s.exec('select * from loadTable("%s", "t")' % path).to_pandas()
    out = str(tmp_path / "bk")
    s.exec('backup("%s", "%s")' % (out, path))   # an earlier backup to be replaced
    tables = sorted(s.exec('getBackupList("%s", "%s")' % (out, path)).to_pandas()["tableName"])
    midway = 0
    for attempt in range(16):
        # The first child dies in a file write of the copy; the others are
        # killed a growing delay after they said they start.
        in_file_write = attempt == 0
        proc = subprocess.Popen([sys.executable, "-c", BACKUP_CHILD, str(runtime), out, path,
                                 "file-write" if in_file_write else "delay"], stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "start"
        if in_file_write:
            assert proc.wait(timeout=120) == -signal.SIGXFSZ
        else:
            time.sleep(0.004 * attempt)
            proc.kill()
            proc.wait()
        part = any(".part." in n for n in os.listdir(out))
        assert part or not in_file_write, "the copy killed in a file write left no part behind"
        midway += part
        after = s.exec('select * from loadTable("%s", "t")' % path).to_pandas()
        pd.testing.assert_frame_equal(after, before)
        # the listing shows a whole backup (the earlier one or the new one), never a part
        listing = s.exec('getBackupList("%s", "%s")' % (out, path)).to_pandas()
        assert sorted(listing["tableName"]) == tables
        assert len(s.exec('checkBackup("%s", "%s")' % (out, path)).to_pandas()) == 0
        assert [n for n in os.listdir(out) if not n.startswith(".")] == [path[6:]]
        if midway >= 2:
            break
    assert midway > 0, "no kill landed while the backup was copying"
    # and it restores whole into another home
    other = tmp_path / "other_home"
    other.mkdir()
    res = subprocess.run([sys.executable, "-c", RESTORE_CHILD, str(other), out, path], capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    assert int(res.stdout.strip()) == len(before)
    s.exec('backup("%s", "%s", true)' % (out, path))
    assert os.listdir(out) == [path[6:]]


def test_rename_table_keeps_rows_and_refuses_clashes(db, runtime):
    path, s = db
    fill(db, 20)
    before = s.exec('select * from loadTable("%s", "t")' % path).to_pandas()
    s.exec('renameTable(db, "t", "t_new")')
    assert sorted(s.exec('getTables(db)').to_list()) == ["d", "t_new"]
    pd.testing.assert_frame_equal(s.exec('select * from loadTable("%s", "t_new")' % path).to_pandas(), before)
    with pytest.raises(Exception, match="does not exist"):
        s.exec('loadTable("%s", "t")' % path)
    for args, message in [('"t", "x"', "does not exist"), ('"t_new", "d"', "already exists"),
                          ('"t_new", "1bad"', "identifier")]:
        with pytest.raises(Exception, match=message):
            s.exec("renameTable(db, %s)" % args)
    assert sorted(os.listdir(os.path.join(str(runtime), "storage", "dfs", path[6:]))) == ["d", "database", "t_new"]
    # appends go on under the new name, and a table may take the old one
    s.exec('tableInsert(loadTable("%s", "t_new"), table([1] as id, [5.0] as v))' % path)
    s.exec('createPartitionedTable(db, table([0] as id, [0.0] as v), "t", "id")')
    assert len(s.exec('select * from loadTable("%s", "t_new")' % path).to_pandas()) == 21
    assert len(s.exec('select * from loadTable("%s", "t")' % path).to_pandas()) == 0

