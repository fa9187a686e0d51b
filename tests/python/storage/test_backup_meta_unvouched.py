"""A backup.meta without its check line cannot vouch for its folder: a
backup whose meta was cut short (as a partial copy of the folder leaves it)
or edited is checked against what the folder holds, and a mismatch is
refused by checkBackup, restoreDB, restoreTable and migrate, changing
nothing; an older meta that matches its folder is still taken. A restore
that would restore nothing is refused, never reported as a success."""
import os
import shutil

import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module")
def backed_up(runtime, tmp_path_factory):
    """A backup of dfs://unvouched (tables pt and d)."""
    s = tv.Session()
    s.exec('db = database("dfs://unvouched", "VALUE", [0, 1, 2])')
    s.exec('pt = createPartitionedTable(db, table([0] as id, [0.0] as v), "pt", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    s.exec("tableInsert(pt, table([0, 1, 2, 0] as id, [1.0, 2.0, 3.0, 4.0] as v))")
    s.exec('tableInsert(d, table(["p", "q"] as k))')
    out = str(tmp_path_factory.mktemp("unvouched") / "bk")
    assert s.exec('backup("%s", "dfs://unvouched")' % out).to_python() == 2
    return out


def lines_without_check(text):
    return [line for line in text.splitlines() if not line.startswith("check\t")]


def cut_to_two_lines(meta):
    return "\n".join(lines_without_check(meta)[:2]) + "\n"


def edit_a_file_count(meta):
    out = []
    for line in lines_without_check(meta):
        f = line.split("\t")
        if f[0] == "table" and f[1] == "pt":
            f[2] = str(int(f[2]) + 1)
        out.append("\t".join(f))
    return "\n".join(out) + "\n"


def drop_a_table_line(meta):
    return "\n".join(line for line in lines_without_check(meta) if not line.startswith("table\td")) + "\n"


@pytest.fixture
def copy(backed_up, tmp_path):
    out = str(tmp_path / "bk")
    shutil.copytree(backed_up, out)
    return out


def storage_listing(home):
    dfs = os.path.join(str(home), "storage", "dfs")
    return sorted(os.listdir(dfs)) if os.path.isdir(dfs) else []


@pytest.mark.parametrize("edit", [cut_to_two_lines, edit_a_file_count, drop_a_table_line])
def test_a_meta_that_cannot_vouch_for_its_folder_is_refused(runtime, copy, edit):
    path = os.path.join(copy, "unvouched", "backup.meta")
    text = open(path).read()
    open(path, "w").write(edit(text))
    s = tv.Session()
    with pytest.raises(RuntimeError, match="checkBackup: the backup .* is damaged: .*no check line"):
        s.exec('checkBackup("%s", "dfs://unvouched")' % copy)
    before = storage_listing(runtime)
    for call in ['restoreDB("%s", "dfs://unvouched", "dfs://unvouched_r")',
                 'restoreTable("%s", "dfs://unvouched", "pt", "dfs://unvouched_r")']:
        with pytest.raises(RuntimeError, match="is damaged"):
            s.exec(call % copy)
        assert storage_listing(runtime) == before, call
    for call in ['migrate("%s")', 'migrate("%s", "dfs://unvouched", , "dfs://unvouched_r")']:
        migrated = s.exec(call % copy).to_pandas()
        assert len(migrated) > 0 and not migrated["success"].any(), migrated
        assert migrated["errorMsg"].str.contains("is damaged").all(), migrated
        assert storage_listing(runtime) == before, call


def test_an_older_meta_that_matches_its_folder_is_taken(runtime, copy):
    path = os.path.join(copy, "unvouched", "backup.meta")
    text = open(path).read()
    open(path, "w").write("\n".join(lines_without_check(text)) + "\n")
    s = tv.Session()
    assert len(s.exec('checkBackup("%s", "dfs://unvouched")' % copy).to_pandas()) == 0
    assert s.exec('restoreDB("%s", "dfs://unvouched", "dfs://unvouched_old")' % copy).to_python() == 2
    assert sorted(s.exec('exec v from loadTable("dfs://unvouched_old", "pt")').to_list()) == [1.0, 2.0, 3.0, 4.0]


def test_a_restore_of_no_table_is_refused(runtime, copy):
    """A meta listing no table over a folder holding none: nothing to restore."""
    folder = os.path.join(copy, "unvouched")
    for table in ("pt", "d"):
        shutil.rmtree(os.path.join(folder, table))
    path = os.path.join(folder, "backup.meta")
    text = open(path).read()
    open(path, "w").write(cut_to_two_lines(text))
    s = tv.Session()
    before = storage_listing(runtime)
    with pytest.raises(RuntimeError, match="restoreDB: the backup of dfs://unvouched in .* holds no table"):
        s.exec('restoreDB("%s", "dfs://unvouched", "dfs://unvouched_none")' % copy)
    migrated = s.exec('migrate("%s")' % copy).to_pandas()
    assert not migrated["success"].any() and migrated["errorMsg"].str.contains("holds no table").all(), migrated
    assert storage_listing(runtime) == before
