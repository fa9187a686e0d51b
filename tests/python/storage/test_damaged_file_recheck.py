"""A stored file reported damaged is checked again after clearAllCache():
once its bytes are restored its partition reads as ever, and a file still
damaged is reported again. Until then the partition stays out of service."""
import glob
import os

SCRIPT = """
import glob, os
import _tervanecpp as tv
tv.tv_init(["-home", %r])
s = tv.Session()
s.exec('db = database("dfs://rechk", "VALUE", [0, 1, 2])')
s.exec('pt = createPartitionedTable(db, table([0] as p, [0.0] as v), "pt", "p")')
s.exec("tableInsert(pt, table(mod(til(9), 3) as p, double(til(9)) as v))")
s.exec("clearAllCache()")
segment = sorted(glob.glob(os.path.join(%r, "storage", "dfs", "rechk", "pt", "p0", "data.*")))[0]
good = open(segment, "rb").read()
bad = bytearray(good)
bad[len(bad) // 2] ^= 0x10

def read():
    try:
        return "ok %%s" %% s.exec('exec v from loadTable("dfs://rechk", "pt") where p = 0')
    except RuntimeError as e:
        return "error %%s" %% e

open(segment, "wb").write(bytes(bad))
print(read())
open(segment, "wb").write(good)
print(read())
s.exec("clearAllCache()")
print(read())
open(segment, "wb").write(bytes(bad))
s.exec("clearAllCache()")
print(read())
print("other", s.exec('exec sum(v) from loadTable("dfs://rechk", "pt") where p = 1'))
"""


def test_a_restored_file_is_read_again_after_clear_all_cache(run_python, tmp_path):
    home = str(tmp_path / "home")
    got = run_python(SCRIPT % (home, home))
    assert got.returncode == 0, got.stderr
    damaged = "error The file %s is damaged." % sorted(
        glob.glob(os.path.join(home, "storage", "dfs", "rechk", "pt", "p0", "data.*")))[0]
    lines = got.stdout.splitlines()
    assert [line[:len(damaged)] for line in lines[:4]] == [damaged, damaged, "ok [0,3,6]", damaged], got.stdout
    assert lines[4] == "other 12"
