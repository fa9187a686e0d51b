"""A handle on a stored table names the table: a script handle kept from
loadTable and a Python Table object of it read, at each read, the rows
committed under that name now, and refuse "The table t has been dropped."
while no table has that name. A random run of appends, updates, deletes,
forced restores, drops, tables made again, renames there and back,
clearAllCache() and commits of a second process on the same home is
checked step by step: the held handles of both processes read what a
model of the table holds, and what a fresh loadTable reads."""
import json
import os
import random
import subprocess
import sys

import pytest

import _tervanecpp as tv

DROPPED = "The table t has been dropped"

# The second process: runs the scripts it is sent (one JSON line each) in
# one session, with `hc` its handle kept from the start, and answers each
# with a JSON line: the rows read (sorted) or the error.
SECOND = r"""
import json, sys
import _tervanecpp as tv
tv.tv_init(["-home", sys.argv[1]])
s = tv.Session()
s.exec('hc = loadTable("%s", "t")' % sys.argv[2])
held = s.exec("hc")  # its Python handle, read by the script "len"
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    script = json.loads(line)
    try:
        got = len(held) if script == "len" else s.exec(script)
        if got is not None and type(got).__name__ == "Table":
            got = sorted(map(tuple, got.to_pandas().values.tolist()))
        elif got is not None:
            got = str(got)
        print(json.dumps({"ok": got}), flush=True)
    except Exception as e:
        print(json.dumps({"error": str(e)}), flush=True)
tv.tv_uninit()
"""


class Second:
    def __init__(self, home, db):
        self.proc = subprocess.Popen([sys.executable, "-c", SECOND, home, db], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert json.loads(self.proc.stdout.readline()) == {"ready": True}

    def run(self, script):
        self.proc.stdin.write(json.dumps(script) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the second process ended"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def rows_of(table):
    return sorted(tuple(r) for r in table.to_pandas().values.tolist())


def refused(fn):
    """The message of the error `fn` raises (indexing raises ProgrammingError
    with the engine's message after its own), None when it raises none."""
    try:
        fn()
    except (RuntimeError, tv.ProgrammingError) as e:
        return str(e)
    return None


# (the seed of the run, whether t is a partitioned or a dimension table)
@pytest.mark.parametrize("seed,kind", [(1, "partitioned"), (2, "partitioned"), (3, "dimension")])
def test_held_handles_read_the_table_as_it_is(runtime, tmp_path, seed, kind):
    rng = random.Random(seed)
    DB = "dfs://handles%d" % seed
    FRESH = 'loadTable("%s", "t")' % DB
    MAKE = ('createPartitionedTable(database("%s"), table([1] as p, [0.0] as v), "t", "p")' % DB
            if kind == "partitioned" else 'createDimensionTable(database("%s"), table([1] as p, [0.0] as v), "t")' % DB)
    s = tv.Session()
    s.exec('database("%s", "VALUE", [1, 2, 3])' % DB)
    s.exec(MAKE)
    s.exec("h = " + FRESH)
    held = s.exec("h")  # a Python handle on the same table
    second = Second(str(runtime), DB)
    backup = str(tmp_path / "bk")
    model = []  # the committed rows, (p, v); None while no table is named t
    saved = None  # the rows of the backup
    counter = [0]

    def append_script(target, ps, vs):
        return "tableInsert(%s, table(%s as p, [%s] as v))" % (target, ps, ", ".join("%r" % v for v in vs))

    def check(step):
        if model is None:
            for read in (lambda: s.exec("select p, v from h"), lambda: s.exec("exec count(*) from h"),
                         lambda: len(held), lambda: held.to_pandas(), lambda: list(held), lambda: held.v, lambda: held["v"],
                         lambda: s.exec(append_script("h", [1], [0.5]))):
                assert DROPPED in (refused(read) or ""), step
            assert DROPPED in second.run("select p, v from hc").get("error", ""), step
            assert DROPPED in second.run("len").get("error", ""), step
            assert DROPPED in second.run(append_script("hc", [1], [0.5])).get("error", ""), step
            return
        want = sorted(model)
        assert rows_of(s.exec("select p, v from h")) == want, step
        assert rows_of(s.exec("select p, v from " + FRESH)) == want, step
        assert s.exec("exec count(*) from h") == len(want), step
        assert s.exec("size(h)") == len(want), step
        assert len(held) == len(want), step
        assert rows_of(held) == want, step
        assert sorted((r["p"].to_python(), r["v"].to_python()) for r in held) == want, step
        assert sorted(held.v.to_list()) == sorted(held["v"].to_list()) == sorted(v for _, v in want), step
        assert [tuple(r) for r in second.run("select p, v from hc")["ok"]] == want, step
        assert second.run("len") == {"ok": str(len(want))}, step
        assert [tuple(r) for r in second.run("select p, v from " + FRESH)["ok"]] == want, step

    done = set()
    try:
        check("start")
        for step in range(60):
            live = model is not None
            ops = ["append", "append2", "update", "update2", "delete", "delete2", "clear", "clear2",
                   "backup", "restore", "drop", "rename"] if live else ["remake", "restore"]
            op = rng.choice(ops)
            if op == "restore" and saved is None:
                op = "remake" if not live else "append"
            label = "%d %s" % (step, op)
            done.add(op)
            k = rng.randint(1, 3)
            if op in ("append", "append2"):
                ps = [rng.randint(1, 3) for _ in range(rng.randint(1, 5))]
                vs = [float(counter[0] + i) for i in range(len(ps))]
                counter[0] += len(ps)
                if op == "append":
                    s.exec(append_script(rng.choice(["h", FRESH]), ps, vs))
                else:
                    assert second.run(append_script(rng.choice(["hc", FRESH]), ps, vs)) == {"ok": str(len(ps))}
                model.extend(zip(ps, vs))
            elif op in ("update", "update2"):
                script = "update %s set v = v + 1000.0 where p = %d" % ("h" if op == "update" else "hc", k)
                if op == "update":
                    s.exec(script)
                else:
                    assert "error" not in second.run(script)
                model = [(p, v + 1000.0 if p == k else v) for p, v in model]
            elif op in ("delete", "delete2"):
                script = "delete from %s where p = %d" % ("h" if op == "delete" else "hc", k)
                if op == "delete":
                    s.exec(script)
                else:
                    assert "error" not in second.run(script)
                model = [(p, v) for p, v in model if p != k]
            elif op == "clear":
                s.exec("clearAllCache()")
            elif op == "clear2":
                assert "error" not in second.run("clearAllCache()")
            elif op == "backup":
                s.exec('backupTable("%s", "%s", "t")' % (backup, DB))
                saved = list(model)
            elif op == "restore":
                s.exec('restore("%s", "%s", "t", "%%", true)' % (backup, DB))
                model = list(saved)
            elif op == "drop":
                s.exec('dropTable(database("%s"), "t")' % DB)
                model = None
            elif op == "remake":
                s.exec(MAKE)
                model = []
            elif op == "rename":
                s.exec('renameTable("%s", "t", "u")' % DB)
                model, kept = None, model
                check(label + " renamed away")
                # Rows appended under the other name are the table's when it comes back.
                s.exec(append_script('loadTable("%s", "u")' % DB, [2], [-1.0]))
                s.exec('renameTable("%s", "u", "t")' % DB)
                model = kept + [(2, -1.0)]
            check(label)
        # The run met every kind of change.
        assert done >= {"append", "append2", "update", "update2", "delete", "delete2", "clear", "clear2",
                        "restore", "drop", "remake", "rename"}, done
    finally:
        second.close()
