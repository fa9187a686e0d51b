"""A backup refusing a damaged file names the file that is damaged: the
stored table's file, not the temporary copy it made; a backup keeping an
earlier backup's tables takes them only when that backup is whole for them,
so a new backup.meta never vouches for another backup's files."""
import os
import re
import shutil

import pytest

import _tervanecpp as tv


def first_file(folder, prefix):
    return sorted(os.path.join(r, f) for r, _, fs in os.walk(folder) for f in fs if f.startswith(prefix))[0]


def flip(path):
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(path, "wb").write(bytes(data))


@pytest.fixture
def db(runtime, request):
    name = "src_" + re.sub(r"\W", "_", request.node.name)
    s = tv.Session()
    s.exec('db = database("dfs://%s", "VALUE", [0, 1])' % name)
    s.exec('a = createPartitionedTable(db, table([0] as id, [0.0] as v), "a", "id")')
    s.exec('b = createPartitionedTable(db, table([0] as id, [0.0] as v), "b", "id")')
    s.exec("tableInsert(a, table([0, 1] as id, [1.0, 2.0] as v))")
    s.exec("tableInsert(b, table([0, 1, 0] as id, [1.0, 2.0, 3.0] as v))")
    return s, name, os.path.join(str(runtime), "storage", "dfs", name)


@pytest.mark.parametrize("kind", ["data.", "manifest"])
def test_a_damaged_stored_file_is_named_by_its_place(db, tmp_path, kind):
    s, name, stored = db
    damaged = first_file(os.path.join(stored, "a"), kind)
    flip(damaged)
    out = str(tmp_path / "bk")
    with pytest.raises(RuntimeError) as refused:
        s.exec('backup("%s", "dfs://%s")' % (out, name))
    text = str(refused.value)
    assert text.startswith("backup: the table a of dfs://%s is damaged (" % name), text
    assert stored + "/a/" in text and ".part." not in text, text
    assert not [n for n in os.listdir(out) if n != name] and not os.path.exists(os.path.join(out, name))


def test_an_earlier_backup_not_whole_for_the_tables_kept_refuses_the_backup(db, tmp_path):
    s, name, _ = db
    out, other = str(tmp_path / "bk"), str(tmp_path / "other")
    assert s.exec('backup("%s", "dfs://%s")' % (out, name)).to_python() == 2
    s.exec('tableInsert(loadTable("dfs://%s", "b"), table([1] as id, [4.0] as v))' % name)
    assert s.exec('backup("%s", "dfs://%s")' % (other, name)).to_python() == 2
    # The earlier backup's b taken from the other backup: whole files, not
    # those its backup.meta records.
    shutil.rmtree(os.path.join(out, name, "b"))
    shutil.copytree(os.path.join(other, name, "b"), os.path.join(out, name, "b"))
    meta = open(os.path.join(out, name, "backup.meta"), "rb").read()
    with pytest.raises(RuntimeError, match="backupTable: the backup .* is damaged: The folder .*/b holds .*"
                                           "Nothing was backed up"):
        s.exec('backupTable("%s", "dfs://%s", "a")' % (out, name))
    assert open(os.path.join(out, name, "backup.meta"), "rb").read() == meta
    assert sorted(os.listdir(out)) == [name]
