"""Shared tables written and read at once by sessions on Python threads: a
plain, a keyed and a stream table, read by queries, to_pandas, numpy, len,
iteration, column reads and a join, written by single rows, batches of varied
size, update and delete.

Every batch a writer appends carries its id `b` and its size `n` in each of
its rows and one value `v` that updates change for the whole batch, so a
reader that sees whole writes sees n rows per batch, all with one v. The
loops are bounded in rounds, not time."""
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
from stream_waits import wait_until

WRITERS = 3
READERS = 3
ROUNDS = 60
READS = 25
SIZES = [1, 7, 100, 3, 500, 2]


def batch_breaches(frame, what):
    """The batches of a DataFrame with columns b, n and v that break the rule."""
    if len(frame) == 0:
        return []
    grouped = frame.groupby("b").agg(c=("n", "size"), n=("n", "first"), lo=("v", "min"), hi=("v", "max"))
    bad = grouped[(grouped.c != grouped.n) | (grouped.lo != grouped.hi)]
    return ["%s: batch %d has %d rows of %d, v in [%s, %s]" % (what, b, r.c, r.n, r.lo, r.hi)
            for b, r in bad.head(5).iterrows()]


@pytest.fixture
def tables():
    names = {"plain": "pyThreadsPlain", "keyed": "pyThreadsKeyed", "stream": "pyThreadsStream",
             "batches": "pyThreadsBatches"}
    s = tv.Session()
    s.exec("share(table(take(long(0), 0) as b, take(0, 0) as n, take(0.0, 0) as v), `%s)" % names["plain"])
    s.exec('share(keyedTable("k", table(take(long(0), 0) as k, take(long(0), 0) as b, take(0, 0) as n, '
           "take(0.0, 0) as v)), `%s)" % names["keyed"])
    stream = tv.create_stream_table({"b": "LONG", "n": "INT", "v": "DOUBLE"}, 0, 16)
    tv._share(stream, names["stream"])
    s.exec("share(table(take(long(0), 0) as jb, take(0, 0) as jn), `%s)" % names["batches"])
    yield names, stream
    for name in names.values():
        tv._undef(name, tv.SHARED)


def test_readers_see_whole_batches_and_writers_lose_none(tables):
    names, stream = tables
    failures = []
    kept = [dict() for _ in range(WRITERS)]
    written = [0] * WRITERS
    received = []
    topic = stream.subscribe("threads", lambda msg: received.append(msg.to_pandas()), msg_as_table=True).submit()

    def writer(w):
        s = tv.Session()
        try:
            for i in range(ROUNDS):
                b, n = (w + 1) * 1000000 + i, SIZES[(i + w) % len(SIZES)]
                rows = "take(long(%d), %d), take(%d, %d)" % (b, n, n, n)
                s.exec("tableInsert(%s, %s, take(1.0, %d))" % (names["plain"], rows, n))
                s.exec("tableInsert(%s, long(%d), %d)" % (names["batches"], b, n))
                s.exec("tableInsert(%s, %s, take(1.0, %d))" % (names["stream"], rows, n))
                keys = "long(%d) * 10000 + til(%d)" % (b, n)
                s.exec("tableInsert(%s, %s, %s, take(1.0, %d))" % (names["keyed"], keys, rows, n))
                s.exec("tableInsert(%s, %s, %s, take(2.0, %d))" % (names["keyed"], keys, rows, n))
                written[w] += n
                kept[w][b] = n
                if i % 5 == 4:
                    s.exec("update %s set v = v + 1 where b = %d" % (names["plain"], b - 1))
                if i % 7 == 6:
                    s.exec("delete from %s where b = %d" % (names["plain"], b - 2))
                    del kept[w][b - 2]
        except Exception as e:  # noqa: BLE001 - every failure is reported below
            failures.append("writer: %r" % e)

    def reader(r):
        s = tv.Session()
        try:
            for _ in range(READS):
                for key in ("plain", "stream", "keyed"):
                    name = names[key]
                    failures.extend(batch_breaches(s.exec("select * from %s" % name).to_pandas(), "select *"))
                    failures.extend(batch_breaches(s.exec("select * from %s where v > 0" % name).to_pandas(), "where"))
                    grouped = s.exec("select count(*) as c, first(n) as n, min(v) as lo, max(v) as hi from %s "
                                     "group by b" % name).to_pandas()
                    if not ((grouped.c == grouped.n) & (grouped.lo == grouped.hi)).all():
                        failures.append("group by on %s" % key)
                    context = s.exec("select count(v) as c, n from %s context by b" % name).to_pandas()
                    if not (context.c == context.n).all():
                        failures.append("context by on %s" % key)
                    # The table itself from Python: to_pandas, numpy, len, a column, iteration.
                    table = s.exec(name)
                    failures.extend(batch_breaches(table.to_pandas(), "to_pandas of " + key))
                    failures.extend(batch_breaches(pd.DataFrame(np.asarray(table), columns=list(table.types)),
                                                   "numpy of " + key))
                    assert len(table) >= 0
                    assert len(np.asarray(table["v"].to_numpy())) >= 0
                    if r == 0 and key == "plain":
                        rows = [[row[c].to_python() for c in ("b", "n", "v")] for row in table]
                        failures.extend(batch_breaches(pd.DataFrame(rows, columns=["b", "n", "v"]), "iteration"))
                joined = s.exec("select * from ej(%s, %s, `b, `jb)" % (names["stream"], names["batches"]))
                failures.extend(batch_breaches(joined.to_pandas(), "join"))
        except Exception as e:  # noqa: BLE001
            failures.append("reader: %r" % e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    threads += [threading.Thread(target=reader, args=(r,)) for r in range(READERS)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures[:10] == []
        s = tv.Session()
        total = sum(written)
        assert s.exec("size(%s)" % names["plain"]) == sum(sum(k.values()) for k in kept)
        assert s.exec("size(%s)" % names["stream"]) == total
        assert s.exec("size(%s)" % names["keyed"]) == total
        assert s.exec("exec count(*) from %s where v = 2.0" % names["keyed"]) == total
        assert batch_breaches(s.exec(names["plain"]).to_pandas(), "plain at the end") == []
        # The subscriber got every row once, in the order of the table.
        assert wait_until(lambda: sum(len(f) for f in received) == total)
        got = pd.concat(received, ignore_index=True)
        assert got.b.tolist() == s.exec("exec b from %s" % names["stream"]).to_list()
    finally:
        topic.unsubscribe()


def test_column_writes_from_python_apply_whole(tables):
    """Element writes through a column wrapper and through the table, while
    another session appends: none is lost and each wrapper reads what it wrote."""
    names, _ = tables
    s = tv.Session()
    s.exec("tableInsert(%s, long(til(10)), take(1, 10), take(1.0, 10))" % names["plain"])
    failures = []

    def appender():
        a = tv.Session()
        try:
            for i in range(300):
                a.exec("tableInsert(%s, long(%d), 1, 1.0)" % (names["plain"], 100 + i))
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))

    t = threading.Thread(target=appender)
    t.start()
    table = s.exec(names["plain"])
    column = table["v"]
    for i in range(200):
        column[i % 10] = float(i)
        assert column[i % 10] == float(i)
    t.join()
    assert failures == []
    assert s.exec("size(%s)" % names["plain"]) == 310
    assert s.exec("exec v from %s where b < 10" % names["plain"]).to_list() == [float(190 + k) for k in range(10)]


CTRL_C_SCRIPT = """
import os, signal, threading, time
import _tervanecpp as tv
# Ctrl-C raises KeyboardInterrupt even where this interpreter started with
# SIGINT ignored (as a job a shell put in the background does).
signal.signal(signal.SIGINT, signal.default_int_handler)
s = tv.Session()
s.exec("share(table(til(4) as id, take(0.0, 4) as v), `kT); share(table(take(0, 0) as x), `kHeld); "
       "share(table(take(0, 0) as x), `kGo)")
# The holder's update holds kT until the main thread lets it go (kGo).
h = tv.Session()
h.exec("def holdOn(){ tableInsert(kHeld, 1); for (i in 0:100000000) { if (size(kGo) > 0) break; sleep(5) }; return 1 }")
holder = threading.Thread(target=lambda: h.exec("update kT set v = v + holdOn()"))
holder.start()
for _ in range(100000):
    if s.exec("size(kHeld)") == 1 or not holder.is_alive():
        break
    time.sleep(0.01)
# The SIGINT comes while the main thread waits for kT.
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
outcome = "applied"
try:
    s.exec("update kT set v = v + 100")
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, holder.is_alive())
s.exec("tableInsert(kGo, 1)")
holder.join()
print(s.exec("exec v from kT").to_list())
"""


def test_ctrl_c_ends_a_wait_for_a_shared_table_and_applies_nothing(run_python):
    # Before, the wait went on until the holder ended: the holder, waiting
    # for the main thread, never did.
    done = run_python(CTRL_C_SCRIPT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["interrupted True", "[1.0, 1.0, 1.0, 1.0]"], done.stdout
