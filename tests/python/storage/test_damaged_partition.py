"""One damaged partition of a stored table is out of service alone: a child
process writes the table and is killed, one byte of a segment file of
partition 0 is flipped, and another process reads and writes the other
partitions, is refused what needs partition 0 (naming its file), and drops
it."""
import glob
import os

import pytest

WRITE = """
import os
import _tervanecpp as tv
tv.tv_init(["-home", %r])
s = tv.Session()
s.exec('db = database("dfs://dmg", "VALUE", [0, 1, 2])')
s.exec('pt = createPartitionedTable(db, table([0] as p, [0.0] as v), "pt", "p")')
for k in range(3):
    s.exec("tableInsert(pt, table(mod(til(9), 3) as p, double(" + str(k * 9) + " + til(9)) as v))")
print("written", flush=True)
os.kill(os.getpid(), 9)
"""

READ = """
import _tervanecpp as tv
tv.tv_init(["-home", %r])
s = tv.Session()
t = 'loadTable("dfs://dmg", "pt")'
for script in %r:
    try:
        got = s.exec(script.replace("T", t))
        print("ok", got)
    except Exception as e:
        print("error", e)
"""

STEPS = [
    ("exec v from T where p = 1", "ok [1,4,7,10,13,16,19,22,25]"),
    ("exec sum(v) from T where p in [1, 2]", "ok 243"),
    ("select count(*) from T where p = 0", "error The file F is damaged."),
    ("exec v from T", "error The file F is damaged."),
    ("tableInsert(T, table([2] as p, [100.0] as v))", "ok 1"),
    ("tableInsert(T, table([0, 2] as p, [0.5, 101.0] as v))",
     "error tableInsert: Append to table pt refused: the file F is damaged; drop its partition or replace it whole"),
    ("exec count(*) from T where p = 2", "ok 10"),
    ('dropPartition("dfs://dmg", 0, "pt")', "ok 1"),
    ("exec count(*) from T", "ok 19"),
    ("tableInsert(T, table([0] as p, [0.5] as v))", "ok 1"),
]


@pytest.mark.parametrize("where", [lambda n: n // 2, lambda n: 0, lambda n: n - 1, None],
                         ids=["middle", "first byte", "last byte", "removed"])
def test_a_damaged_partition_is_out_of_service_alone(run_python, tmp_path, where):
    home = str(tmp_path / "home")
    written = run_python(WRITE % home)
    assert written.returncode == -9 and written.stdout == "written\n", written.stderr
    segment = sorted(glob.glob(os.path.join(home, "storage", "dfs", "dmg", "pt", "p0", "data.*")))[0]
    if where is None:
        os.remove(segment)
    else:
        data = bytearray(open(segment, "rb").read())
        data[where(len(data))] ^= 0x10
        open(segment, "wb").write(bytes(data))
    got = run_python(READ % (home, [script for script, _ in STEPS]))
    assert got.returncode == 0, got.stderr
    lines = got.stdout.splitlines()
    assert len(lines) == len(STEPS), got.stdout
    for (script, expected), line in zip(STEPS, lines):
        expected = expected.replace("F", segment)
        if where is None:
            expected = expected.replace("is damaged", "is missing")
        assert line.startswith(expected), (script, line)
    assert not os.path.exists(segment)  # the dropped partition's files went
