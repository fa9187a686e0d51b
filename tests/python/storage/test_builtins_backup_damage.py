"""Damaged backups are never called whole nor restored: a child process
backs up a database and is killed; one byte of a file of the backup is
flipped; checkBackup names the damage, and restoreDB, restoreTable, restore
and migrate refuse it, changing nothing. A backup of a table whose file is
damaged is refused too, the earlier backup kept."""
import os
import subprocess
import sys
import textwrap

import pytest

import _tervanecpp as tv

CHILD = textwrap.dedent("""
    import os, sys
    import _tervanecpp as tv
    tv.tv_init(["-home", sys.argv[1]])
    s = tv.Session()
    s.exec('db = database("dfs://src", "VALUE", [0, 1, 2, 3])')
    s.exec('pt = createPartitionedTable(db, table([0] as id, [0.0] as v), "pt", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    for start in range(0, 40, 10):
        s.exec("tableInsert(pt, table((%d + til(10)) %% 4 as id, double(%d + til(10)) as v))" % (start, start))
    s.exec('tableInsert(d, table(["p", "q"] as k))')
    print(s.exec('backup("%s", "dfs://src")' % sys.argv[2]).to_python(), flush=True)
    os.kill(os.getpid(), 9)
""")


@pytest.fixture(scope="module")
def backed_up(tmp_path_factory):
    """A backup of dfs://src (tables pt and d) that a killed process took."""
    root = tmp_path_factory.mktemp("backup_damage")
    out = str(root / "bk")
    child = subprocess.run([sys.executable, "-c", CHILD, str(root / "child_home"), out], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == -9 and child.stdout == "2\n", child.stderr
    return out


def first_file(folder, prefix):
    return sorted(os.path.join(r, f) for r, _, fs in os.walk(folder) for f in fs if f.startswith(prefix))[0]


DAMAGE = {
    "manifest": lambda bk: (first_file(os.path.join(bk, "src", "pt"), "manifest"), 0.5),
    "backup.meta": lambda bk: (os.path.join(bk, "src", "backup.meta"), 0.55),
    "segment file": lambda bk: (first_file(os.path.join(bk, "src", "pt"), "data."), 0.5),
    "segment header": lambda bk: (first_file(os.path.join(bk, "src", "pt"), "data."), 0.0),
}


@pytest.fixture(params=list(DAMAGE))
def damaged(request, backed_up, tmp_path):
    """A copy of the backup with one byte flipped in one file: (the backup
    directory, the damaged file)."""
    out = str(tmp_path / "bk")
    subprocess.run(["cp", "-a", backed_up, out], check=True)
    path, where = DAMAGE[request.param](out)
    data = bytearray(open(path, "rb").read())
    data[int(len(data) * where)] ^= 0x04
    open(path, "wb").write(bytes(data))
    return out, path, request.param


def storage_listing(home):
    dfs = os.path.join(str(home), "storage", "dfs")
    return sorted(os.listdir(dfs)) if os.path.isdir(dfs) else []


def test_damaged_backups_are_named_and_never_restored(damaged, runtime):
    out, path, kind = damaged
    s = tv.Session()
    if kind == "backup.meta":
        with pytest.raises(RuntimeError, match="checkBackup: the backup .* is damaged: "):
            s.exec('checkBackup("%s", "dfs://src")' % out)
    else:
        bad = s.exec('checkBackup("%s", "dfs://src")' % out).to_pandas()
        assert bad["file"].tolist() == [path] and bad["tableName"].tolist() == ["pt"], bad
    before = storage_listing(runtime)
    for call in ['restoreDB("%s", "dfs://src", "dfs://restored")',
                 'restoreTable("%s", "dfs://src", "pt", "dfs://restored")',
                 'restore("%s", "dfs://src", "pt")']:
        with pytest.raises(RuntimeError, match="is damaged"):
            s.exec(call % out)
        assert storage_listing(runtime) == before, call
    migrated = s.exec('migrate("%s", "dfs://src", , "dfs://restored")' % out).to_pandas()
    assert not migrated["success"].any() and (migrated["errorMsg"].str.contains("is damaged")).all(), migrated
    assert storage_listing(runtime) == before
    # The table the damage is not in restores alone.
    if kind != "backup.meta":
        alone = "dfs://restored_d%d" % list(DAMAGE).index(kind)
        assert s.exec('restoreTable("%s", "dfs://src", "d", "%s")' % (out, alone)).to_python() == 1
        assert sorted(s.exec('exec k from loadTable("%s", "d")' % alone).to_list()) == ["p", "q"]


def test_a_backup_of_a_damaged_table_is_refused_and_keeps_the_earlier_one(runtime, tmp_path):
    s = tv.Session()
    s.exec('db = database("dfs://live_damage", "VALUE", [0, 1])')
    s.exec('pt = createPartitionedTable(db, table([0] as id, [0.0] as v), "pt", "id")')
    s.exec("tableInsert(pt, table([0, 1, 0, 1] as id, [1.0, 2.0, 3.0, 4.0] as v))")
    out = str(tmp_path / "bk")
    assert s.exec('backup("%s", "dfs://live_damage")' % out).to_python() == 1
    meta = open(os.path.join(out, "live_damage", "backup.meta"), "rb").read()
    seg = first_file(os.path.join(str(runtime), "storage", "dfs", "live_damage", "pt"), "data.")
    data = bytearray(open(seg, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(seg, "wb").write(bytes(data))
    with pytest.raises(RuntimeError, match=r"backup: the table pt of dfs://live_damage is damaged \(The file .*data"):
        s.exec('backup("%s", "dfs://live_damage", true)' % out)
    assert open(os.path.join(out, "live_damage", "backup.meta"), "rb").read() == meta
    assert sorted(os.listdir(out)) == ["live_damage"]
    assert len(s.exec('checkBackup("%s", "dfs://live_damage")' % out).to_pandas()) == 0


def test_a_forced_restore_keeps_the_table_when_the_backup_cannot_give_it(runtime, tmp_path):
    s = tv.Session()
    s.exec('db = database("dfs://forced", "VALUE", [0, 1])')
    s.exec('pt = createPartitionedTable(db, table([0] as id, [0.0] as v), "pt", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    s.exec("tableInsert(pt, table([0, 1] as id, [1.0, 2.0] as v))")
    out = str(tmp_path / "bk")
    assert s.exec('backupTable("%s", "dfs://forced", "d")' % out).to_python() == 1
    with pytest.raises(RuntimeError, match="restore: the backup of dfs://forced in .* has no table pt"):
        s.exec('restore("%s", "dfs://forced", "pt", "%%", true)' % out)
    assert sorted(s.exec('exec v from loadTable("dfs://forced", "pt")').to_list()) == [1.0, 2.0]
    # A damaged backup of the table: refused before the table is dropped too.
    assert s.exec('backupTable("%s", "dfs://forced", "pt")' % out).to_python() == 1
    segment = first_file(os.path.join(out, "forced", "pt"), "data.")
    data = bytearray(open(segment, "rb").read())
    data[len(data) // 2] ^= 0x02
    open(segment, "wb").write(bytes(data))
    with pytest.raises(RuntimeError, match="restore: the backup .* is damaged: The file .*data"):
        s.exec('restore("%s", "dfs://forced", "pt", "%%", true)' % out)
    assert sorted(s.exec('exec v from loadTable("dfs://forced", "pt")').to_list()) == [1.0, 2.0]
