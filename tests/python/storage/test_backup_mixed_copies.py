"""A backup is held against its backup.meta whether the meta is checked or
not: parts of one backup copied over another (a newer meta and table over an
older backup, an older meta over a newer one, another backup's table folder,
table folders swapped, a file or a folder added, another database's
database file, another database's meta) are damage. checkBackup lists it
(or fails naming it), and getBackupList, getBackupMeta, loadBackup, restoreDB,
restoreTable, restore and migrate refuse it, changing nothing; a table the
damage is not in still restores alone."""
import os
import shutil

import pytest

import _tervanecpp as tv

DB = "dfs://mixed"


@pytest.fixture(scope="module")
def backups(runtime, tmp_path_factory):
    """Two backups of dfs://mixed (tables a and b): the old one when a and b
    held 1 row each, the new one when a held 4 and b 2; and a backup of
    dfs://mixed_range, partitioned by RANGE."""
    root = tmp_path_factory.mktemp("mixed")
    s = tv.Session()
    s.exec('db = database("%s", "VALUE", [1, 2, 3, 4])' % DB)
    s.exec('a = createPartitionedTable(db, table([1] as id, [0.0] as v), "a", "id")')
    s.exec('b = createPartitionedTable(db, table([1] as id, ["x"] as s), "b", "id")')
    s.exec('tableInsert(a, table([1] as id, [1.0] as v))')
    s.exec('tableInsert(b, table([1] as id, ["p"] as s))')
    old, new, other = str(root / "old"), str(root / "new"), str(root / "other")
    assert s.exec('backup("%s", "%s")' % (old, DB)).to_python() == 2
    s.exec('tableInsert(a, table([2, 3, 4] as id, [2.0, 3.0, 4.0] as v))')
    s.exec('tableInsert(b, table([2] as id, ["q"] as s))')
    assert s.exec('backup("%s", "%s")' % (new, DB)).to_python() == 2
    s.exec('db2 = database("dfs://mixed_range", "RANGE", [1, 3, 5])')
    s.exec('createPartitionedTable(db2, table([1] as id, [0.0] as v), "a", "id")')
    assert s.exec('backup("%s", "dfs://mixed_range")' % other).to_python() == 1
    return {"old": os.path.join(old, "mixed"), "new": os.path.join(new, "mixed"),
            "other": os.path.join(other, "mixed_range")}


def put(src, dst):
    if os.path.isdir(dst):
        shutil.rmtree(dst)
    elif os.path.exists(dst):
        os.remove(dst)
    (shutil.copytree if os.path.isdir(src) else shutil.copyfile)(src, dst)


def new_meta_and_a_over_old(bk, out):
    shutil.copytree(bk["old"], out)
    put(os.path.join(bk["new"], "backup.meta"), os.path.join(out, "backup.meta"))
    put(os.path.join(bk["new"], "a"), os.path.join(out, "a"))


def old_meta_over_new(bk, out):
    shutil.copytree(bk["new"], out)
    put(os.path.join(bk["old"], "backup.meta"), os.path.join(out, "backup.meta"))


def old_b_in_new(bk, out):
    shutil.copytree(bk["new"], out)
    put(os.path.join(bk["old"], "b"), os.path.join(out, "b"))


def swapped_tables(bk, out):
    shutil.copytree(bk["new"], out)
    os.rename(os.path.join(out, "a"), os.path.join(out, "t"))
    os.rename(os.path.join(out, "b"), os.path.join(out, "a"))
    os.rename(os.path.join(out, "t"), os.path.join(out, "b"))


def extra_file_in_b(bk, out):
    shutil.copytree(bk["new"], out)
    open(os.path.join(out, "b", "notes"), "w").write("x")


def extra_table_folder(bk, out):
    shutil.copytree(bk["new"], out)
    put(os.path.join(bk["other"], "a"), os.path.join(out, "c"))


def other_database_file(bk, out):
    shutil.copytree(bk["new"], out)
    put(os.path.join(bk["other"], "database"), os.path.join(out, "database"))


def other_database_meta(bk, out):
    shutil.copytree(bk["new"], out)
    put(os.path.join(bk["other"], "backup.meta"), os.path.join(out, "backup.meta"))


ALL = {"a", "b"}
# (how the backup is made, the tables the damage is in: all for damage of
# the backup's own files; whether checkBackup fails instead of listing)
CASES = {
    "new meta and a over old": (new_meta_and_a_over_old, {"b"}, False),
    "old meta over new": (old_meta_over_new, ALL, False),
    "old b in new": (old_b_in_new, {"b"}, False),
    "swapped tables": (swapped_tables, ALL, False),
    "extra file in b": (extra_file_in_b, {"b"}, False),
    "extra table folder": (extra_table_folder, set(), False),
    "other database file": (other_database_file, ALL, False),
    "other database meta": (other_database_meta, ALL, True),
}


def live_state(s, home):
    dfs = os.path.join(str(home), "storage", "dfs")
    return (sorted(os.listdir(dfs)),
            s.exec('select * from loadTable("%s", "a") order by id' % DB).to_pandas().to_dict("list"),
            s.exec('select * from loadTable("%s", "b") order by id' % DB).to_pandas().to_dict("list"))


@pytest.mark.parametrize("case", list(CASES))
def test_mixed_copies_are_damage_to_every_call(runtime, backups, tmp_path, case):
    make, damaged, fails = CASES[case]
    out = str(tmp_path / "bk")
    make(backups, os.path.join(out, "mixed"))
    s = tv.Session()
    if fails:
        with pytest.raises(RuntimeError, match="checkBackup: the backup .* is damaged"):
            s.exec('checkBackup("%s", "%s")' % (out, DB))
    else:
        bad = s.exec('checkBackup("%s", "%s")' % (out, DB)).to_pandas()
        assert len(bad) > 0, case
        assert set(bad["tableName"]) - {"", "c"} <= damaged, bad
        for t in ("a", "b"):
            alone = s.exec('checkBackup("%s", "%s", "%s")' % (out, DB, t)).to_pandas()
            assert (len(alone) > 0) == (t in damaged), (t, alone)
    with pytest.raises(RuntimeError, match="getBackupList: the backup .* is damaged"):
        s.exec('getBackupList("%s", "%s")' % (out, DB))
    before = live_state(s, runtime)
    refused = ['restoreDB("%s", "%s", "dfs://mixed_r")' % (out, DB)]
    for t in sorted(damaged):
        refused += ['restoreTable("%s", "%s", "%s", "dfs://mixed_r")' % (out, DB, t),
                    'restore("%s", "%s", "%s", "%%", true)' % (out, DB, t),
                    'loadBackup("%s", "%s", "%%", "%s")' % (out, DB, t),
                    'getBackupMeta("%s", "%s", "%%", "%s")' % (out, DB, t)]
    for call in refused:
        with pytest.raises(RuntimeError, match="is damaged"):
            s.exec(call)
        assert live_state(s, runtime) == before, call
    for call in ['migrate("%s")' % out, 'migrate("%s", "%s", , "dfs://mixed_r")' % (out, DB)]:
        migrated = s.exec(call).to_pandas()
        assert len(migrated) > 0 and not migrated["success"].any(), migrated
        assert migrated["errorMsg"].str.contains("is damaged").all(), migrated
        assert live_state(s, runtime) == before, call
    # A table the damage is not in restores alone, with the new backup's rows.
    for t in sorted(ALL - damaged):
        target = "dfs://mixed_alone_%d_%s" % (list(CASES).index(case), t)
        assert s.exec('restoreTable("%s", "%s", "%s", "%s")' % (out, DB, t, target)).to_python() == 1
        assert s.exec('exec count(*) from loadTable("%s", "%s")' % (target, t)).to_python() == {"a": 4, "b": 2}[t]


def test_whole_backups_pass_every_call(runtime, backups, tmp_path):
    s = tv.Session()
    for which, rows in (("old", (1, 1)), ("new", (4, 2))):
        out = str(tmp_path / which)
        shutil.copytree(backups[which], os.path.join(out, "mixed"))
        assert len(s.exec('checkBackup("%s", "%s")' % (out, DB)).to_pandas()) == 0
        listed = s.exec('getBackupList("%s", "%s")' % (out, DB)).to_pandas()
        assert sorted(listed["tableName"]) == ["a", "b"]
        target = "dfs://mixed_whole_" + which
        assert s.exec('restoreDB("%s", "%s", "%s")' % (out, DB, target)).to_python() == 2
        for t, n in zip("ab", rows):
            assert s.exec('exec count(*) from loadTable("%s", "%s")' % (target, t)).to_python() == n
