"""Shared and stream tables in one session, one build against another: the
cost of the lock that lets other sessions write a shared table while it is
read, paid where nobody else writes.

    bench_shared_tables.py --before OLD/build/python [--after NEW/build/python] [--rounds N]

or KRV_BENCH_BEFORE_PYTHON / KRV_BENCH_AFTER_PYTHON; --after defaults to the
module on this process's path. Without a before build it says so and
measures nothing (make bench runs it that way).

Each build gets one worker process, kept for the whole run and driven by
lines on its standard input. Every case runs once per round in each build,
the two one after the other (before first in even rounds, after first in
odd ones); a build's figure is its best over the rounds, `median` the median
of after / before within a round. The load averages are printed per round.

What each clock holds (time.perf_counter in the worker, best of the case's
repeats within a round):
- tableInsert 1-row x 20000: one Session.exec of a script loop appending
  20,000 rows one at a time to a stream table that a second stream table
  subscribes to (the subscription's delivery runs on its own thread and is
  waited for outside the clock);
- tableInsert 1000-row x 2000: the same with 2,000 batches of 1,000 rows;
- where / group by / select * to pandas, 10M rows: one Session.exec of the
  query (and, for the last, to_pandas of its result), on a table of 10M
  rows (k: INT over 1000 keys, v: DOUBLE, w: LONG) that is plain, or shared
  with no other session writing it; loading is outside the clock.
Prints the figures and ratios; asserts nothing."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("KRV_BENCH_SHARED_ROUNDS", 5))
SETUP = [
    "t = table(rand(1000, 10000000) as k, rand(1.0, 10000000) as v, long(rand(1000000, 10000000)) as w)",
    "share(select * from t, `benchShared)",
    "x1000 = long(til(1000))",
    "v1000 = rand(1.0, 1000)",
]
# (label, script, repeats, to pandas)
CASES = [
    ("tableInsert 1-row x 20000, subscribed stream", "for (i in 0:20000) tableInsert(st, long(i), 1.0)", 3, False),
    ("tableInsert 1000-row x 2000, subscribed stream", "for (i in 0:2000) tableInsert(st, x1000, v1000)", 3, False),
]
for label, table in (("plain", "t"), ("shared", "benchShared")):
    CASES += [
        ("where v > 0.9, 10M %s" % label, "select * from %s where v > 0.9" % table, 5, False),
        ("group by k sum avg, 10M %s" % label, "select sum(v), avg(w) from %s group by k" % table, 5, False),
        ("select * to pandas, 10M %s" % label, "select * from %s" % table, 3, True),
    ]


def worker():
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    import _tervanecpp as tv
    tv.tv_init([])
    session = tv.Session()
    for script in SETUP:
        session.exec(script)
    answers.write(json.dumps({"ready": True}) + "\n")
    answers.flush()
    for line in sys.stdin:
        command = json.loads(line)
        if command["case"] == "stop":
            break
        label, script, repeats, to_pandas = CASES[command["case"]]
        try:
            best = None
            for _ in range(repeats):
                stream = target = topic = None
                if "tableInsert" in label:
                    stream = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
                    target = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
                    tv._share(stream, "benchStream")
                    topic = stream.subscribe("copy", target).submit()
                    session.exec("st = benchStream")
                start = time.perf_counter()
                result = session.exec(script)
                if to_pandas:
                    result.to_pandas()
                elapsed = time.perf_counter() - start
                del result
                if topic is not None:
                    rows = tv._rows(stream)
                    while tv._rows(target) < rows:
                        time.sleep(0.001)
                    topic.unsubscribe()
                    session.exec("undef(`st)")
                    tv._undef("benchStream", tv.SHARED)
                best = elapsed if best is None else min(best, elapsed)
            answer = {"seconds": best}
        except Exception as e:  # noqa: BLE001 - reported in the table
            answer = {"error": str(e)[:200]}
        answers.write(json.dumps(answer) + "\n")
        answers.flush()
    tv.tv_uninit()


class Worker:
    def __init__(self, python_dir):
        env = dict(os.environ, PYTHONPATH=python_dir)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        if not json.loads(self.proc.stdout.readline() or "{}").get("ready"):
            raise RuntimeError("the worker of %s did not start" % python_dir)

    def ask(self, case):
        self.proc.stdin.write(json.dumps({"case": case}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        try:
            self.proc.stdin.write(json.dumps({"case": "stop"}) + "\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--before")
    parser.add_argument("--after")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args = parser.parse_args()
    if args.worker:
        worker()
        return
    before = args.before or os.environ.get("KRV_BENCH_BEFORE_PYTHON")
    if before is None:
        print("give the build to compare with: --before PYTHON_DIR (or KRV_BENCH_BEFORE_PYTHON); nothing measured")
        return
    after = args.after or os.environ.get("KRV_BENCH_AFTER_PYTHON")
    if after is None:
        import importlib.util
        after = os.path.dirname(importlib.util.find_spec("_tervanecpp").origin)
    workers = {"before": Worker(os.path.abspath(before)), "after": Worker(os.path.abspath(after))}
    best = {(w, c): None for w in workers for c in range(len(CASES))}
    ratios = {c: [] for c in range(len(CASES))}
    errors = {}
    try:
        for r in range(args.rounds):
            print("round %d: load %s" % (r + 1, " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
            for c in range(len(CASES)):
                order = ("before", "after") if r % 2 == 0 else ("after", "before")
                got = {}
                for w in order:
                    answer = workers[w].ask(c)
                    if "error" in answer:
                        errors[(w, c)] = answer["error"]
                        continue
                    got[w] = answer["seconds"]
                    if best[(w, c)] is None or got[w] < best[(w, c)]:
                        best[(w, c)] = got[w]
                if len(got) == 2:
                    ratios[c].append(got["after"] / got["before"])
    finally:
        for w in workers.values():
            w.stop()
    print("%-48s %12s %12s %8s %8s" % ("case", "before ms", "after ms", "ratio", "median"))
    for c, (label, _, _, _) in enumerate(CASES):
        b, a = best[("before", c)], best[("after", c)]
        if b is None or a is None:
            print("%-48s %s" % (label, errors.get(("before", c)) or errors.get(("after", c))))
            continue
        print("%-48s %12.2f %12.2f %8.3f %8.3f" % (label, b * 1e3, a * 1e3, a / b, statistics.median(ratios[c])))


if __name__ == "__main__":
    main()
