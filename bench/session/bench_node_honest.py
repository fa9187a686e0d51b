"""Honest load of a remote node and local kernels, one build against another.

Each build is a folder holding its Python module (_tervanecpp and the
libTervane it loads) and a tervane-node program; by default the program is
<folder>/../bin/tervane-node, as `make build` lays them out:

    bench_node_honest.py --before OLD/build/python --after NEW/build/python
        [--before-node PATH] [--after-node PATH] [--rounds N]

or KRV_BENCH_BEFORE_PYTHON, KRV_BENCH_BEFORE_NODE, KRV_BENCH_AFTER_PYTHON,
KRV_BENCH_AFTER_NODE. --after defaults to the module on this process's path.
Without a before build it says so and measures nothing (make bench runs it
that way).

Each build gets three worker processes of its own, kept for the whole run
and driven by lines on their standard input, so both modules are loaded:
- remote: starts the build's own tervane-node on 127.0.0.1 (port 0, a
  temporary home, admin's password in TERVANE_ADMIN_PASSWORD, every other
  option at its default) and is its client;
- local, one query worker (TERVANE_WORKER_NUM=1);
- local, the default query workers (TERVANE_WORKER_NUM unset).
Every case runs once per round in each build, the two builds one after the
other (before first in even rounds, after first in odd ones), so both see
the same load. A build's figure is its best over the rounds; `median` is
the median over the rounds of after / before within the round. The machine's
load averages and the busy share of all its processors during the round are
printed for each round.

What each clock holds (time.perf_counter in the worker):
- connect + login + 1+1 + close: per connection, the mean over CONNECTS
  connections made one after the other; each connects and logs in as admin
  (RemoteConnectionImpl.connect), runs `1+1` on its session and drops the
  connection (the close is sent when the last reference goes).
- remote 1+1: per call, the mean over CALLS calls of `1+1` on one open
  connection (calls per second printed below the table).
- remote sum(til(1000000)): one call, best of 5 in the round.
- remote fetch 1Mx10: one call `t` that brings a 1M-row table of 5 INT and
  5 DOUBLE columns (made on the node before) into a Python wrapper, best of 3.
- burst of 64: from the release of BURST threads, each of which connects,
  logs in, runs `1+1` and drops its connection, to the end of the last one;
  `got in` counts the threads whose `1+1` answered (fewest over the rounds).
- local cases: one Session.exec of the script and the drop of its result,
  best of the case's repeats in the round; the inputs (x: 10M DOUBLE, t:
  10M rows over 1000 keys, lx: 10M LONG from 1M values) are made once when
  the worker starts.
Prints the figures and ratios; asserts nothing."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from session_timing import best_seconds

PASSWORD = "bench-password"
ROUNDS = int(os.environ.get("KRV_BENCH_HONEST_ROUNDS", 5))
CONNECTS = int(os.environ.get("KRV_BENCH_HONEST_CONNECTS", 200))
CALLS = int(os.environ.get("KRV_BENCH_HONEST_CALLS", 5000))
BURST = int(os.environ.get("KRV_BENCH_HONEST_BURST", 64))
ROWS = 1_000_000
TABLE = "t = table(%s)" % ", ".join(
    ("til(n) as c%d" if i % 2 == 0 else "til(n) * 0.5 as c%d") % i for i in range(10))

LOCAL_SETUP = [
    "x = rand(1.0, 10000000)",
    "t = table(rand(1000, 10000000) as k, rand(1.0, 10000000) as v)",
    "lx = long(rand(1000000, 10000000))",
]
# (label, script, repeats in a round)
LOCAL_CASES = [
    ("til(1000000)", "til(1000000)", 30),
    ("sum(til(10000000))", "sum(til(10000000))", 5),
    ("sort(rand(1.0, 10000000))", "sort(rand(1.0, 10000000))", 5),
    ("mavg(x, 20), 10M DOUBLE", "mavg(x, 20)", 5),
    ("cumsum(x), 10M DOUBLE", "cumsum(x)", 5),
    ("group by 1000 keys, 10M rows", "select sum(v) from t group by k", 5),
    ("distinct(lx), 10M LONG", "distinct(lx)", 3),
]
REMOTE_CASES = [
    ("connect+login+1+1+close", "connects"),
    ("remote 1+1 round trip", "round_trip"),
    ("remote sum(til(1000000))", "remote_sum"),
    ("remote fetch 1Mx10 table", "remote_fetch"),
    ("burst of %d logins + 1+1 (all)" % BURST, "burst"),
]


# ---- workers (run with one build's module on the path) -------------------------------------




# The two builds' Python faces may differ a little: each step takes the
# first form its module has, and a case its build cannot run shows its error
# in the table instead of stopping the run.
def remote_session(conn):
    if hasattr(conn, "session"):
        return conn.session()
    return type("SqlSession", (), {"exec": staticmethod(conn.sql)})()


def local_session(tv):
    for name in ("Session", "session"):
        if hasattr(tv, name):
            return getattr(tv, name)()
    raise RuntimeError("the module makes no local session (no Session or session)")


class RemoteWorker:
    def __init__(self, tv, node):
        self.tv = tv
        self.home = tempfile.mkdtemp(prefix="bench_node_honest_")
        env = {k: v for k, v in os.environ.items() if k not in ("TERVANE_WORKER_NUM", "PYTHONPATH")}
        env["TERVANE_ADMIN_PASSWORD"] = PASSWORD
        self.proc = subprocess.Popen([node, "--port", "0", "--home", self.home], stdout=subprocess.PIPE,
                                     text=True, env=env)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("%s did not start listening (it said %r)" % (node, line.strip()))
        self.port = int(line.rsplit(":", 1)[1])
        # The node may print more (warnings); keep its pipe drained.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def connect(self):
        return self.tv.RemoteConnectionImpl.connect("127.0.0.1", self.port, "admin", PASSWORD)

    def connects(self):
        start = time.perf_counter()
        for _ in range(CONNECTS):
            conn = self.connect()
            remote_session(conn).exec("1+1")
            del conn
        return (time.perf_counter() - start) / CONNECTS, None

    def with_session(self, work):
        conn = self.connect()
        try:
            return work(remote_session(conn))
        finally:
            del conn

    def round_trip(self):
        def work(session):
            start = time.perf_counter()
            for _ in range(CALLS):
                session.exec("1+1")
            return (time.perf_counter() - start) / CALLS
        return self.with_session(work), None

    def remote_sum(self):
        return self.with_session(lambda s: best_seconds(lambda: s.exec("sum(til(1000000))"), 5)), None

    def remote_fetch(self):
        def work(session):
            session.exec("n = %d" % ROWS)
            session.exec(TABLE)
            return best_seconds(lambda: session.exec("t"), 3)
        return self.with_session(work), None

    def burst(self):
        time.sleep(0.5)  # the connections of the cases before have left the node
        go = threading.Event()
        answered, errors = [], []

        def client():
            go.wait()
            try:
                conn = self.connect()
                remote_session(conn).exec("1+1")
                answered.append(1)
                del conn
            except Exception as e:  # noqa: BLE001 - counted, not raised
                errors.append(str(e)[:120])
        threads = [threading.Thread(target=client) for _ in range(BURST)]
        for t in threads:
            t.start()
        start = time.perf_counter()
        go.set()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        return elapsed, {"got_in": len(answered), "errors": sorted(set(errors))[:3]}

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.home, ignore_errors=True)


class LocalWorker:
    def __init__(self, tv):
        self.session = local_session(tv)
        for script in LOCAL_SETUP:
            self.session.exec(script)

    def local(self, script, repeats):
        def once():
            result = self.session.exec(script)
            del result
        return best_seconds(once, repeats), None

    def close(self):
        self.session = None


def worker(kind, node):
    # Answers go to the real standard output; anything the engine prints goes to stderr.
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    import _tervanecpp as tv
    if hasattr(tv, "tv_init"):
        tv.tv_init([])
    try:
        work, failed = RemoteWorker(tv, node) if kind == "remote" else LocalWorker(tv), None
    except Exception as e:  # noqa: BLE001 - every case of this worker answers with it
        work, failed = None, "the %s worker did not start: %s" % (kind, str(e)[:200])
    answers.write(json.dumps({"ready": True}) + "\n")
    answers.flush()
    try:
        for line in sys.stdin:
            command = json.loads(line)
            if command["case"] == "stop":
                break
            try:
                if failed:
                    raise RuntimeError(failed)
                if kind == "remote":
                    seconds, extra = getattr(work, command["case"])()
                else:
                    seconds, extra = work.local(command["script"], command["repeats"])
                answer = {"seconds": seconds, "extra": extra}
            except Exception as e:  # noqa: BLE001 - reported in the table
                answer = {"error": str(e)[:200]}
            answers.write(json.dumps(answer) + "\n")
            answers.flush()
    finally:
        if work is not None:
            work.close()
        if hasattr(tv, "tv_uninit"):
            tv.tv_uninit()


# ---- the driver ---------------------------------------------------------------------------------


class Worker:
    def __init__(self, python_dir, node, kind, workers_env):
        env = dict(os.environ, PYTHONPATH=python_dir)
        env.pop("TERVANE_WORKER_NUM", None)
        if workers_env is not None:
            env["TERVANE_WORKER_NUM"] = workers_env
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", kind, "--node", node],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if not json.loads(self.proc.stdout.readline() or "{}").get("ready"):
            raise RuntimeError("the %s worker of %s did not start" % (kind, python_dir))

    def ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        try:
            self.proc.stdin.write(json.dumps({"case": "stop"}) + "\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


def cpu_times():
    """{"cpu": (total, idle), "cpu0": ...} from /proc/stat (idle counts iowait)."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if not line.startswith("cpu"):
                break
            name, *fields = line.split()
            fields = [int(v) for v in fields]
            times[name] = (sum(fields), fields[3] + fields[4])
    return times


def busy_share(before, after, names):
    total = sum(after[n][0] - before[n][0] for n in names)
    idle = sum(after[n][1] - before[n][1] for n in names)
    return 1 - idle / max(1, total)


def build_paths(args, which):
    python_dir = getattr(args, which) or os.environ.get("KRV_BENCH_%s_PYTHON" % which.upper())
    if python_dir is None and which == "after":
        import importlib.util
        spec = importlib.util.find_spec("_tervanecpp")
        python_dir = os.path.dirname(spec.origin) if spec else None
    if python_dir is None:
        return None
    python_dir = os.path.abspath(python_dir)
    node = getattr(args, which + "_node") or os.environ.get("KRV_BENCH_%s_NODE" % which.upper()) or \
        os.path.join(python_dir, os.pardir, "bin", "tervane-node")
    return python_dir, os.path.abspath(node)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--node")
    parser.add_argument("--before")
    parser.add_argument("--after")
    parser.add_argument("--before-node")
    parser.add_argument("--after-node")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--only", help="comma-separated parts of the cases' labels to run, the rest left out")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.node)
        return
    builds = {"before": build_paths(args, "before"), "after": build_paths(args, "after")}
    if builds["before"] is None:
        print("give the build to compare with: --before PYTHON_DIR (or KRV_BENCH_BEFORE_PYTHON); nothing measured")
        return
    if builds["after"] is None:
        print("no _tervanecpp on the path: give --after PYTHON_DIR (or KRV_BENCH_AFTER_PYTHON); nothing measured")
        return
    for name, (python_dir, node) in builds.items():
        print("%-6s %s, node %s" % (name, python_dir, node))
        if not os.path.exists(node):
            print("no tervane-node at %s; nothing measured" % node)
            return
    print("%d rounds; %d connections, %d calls, a burst of %d" % (args.rounds, CONNECTS, CALLS, BURST))

    # (group, kind, TERVANE_WORKER_NUM)
    groups = [("remote", "remote", None), ("local, 1 worker", "local", "1"), ("local, default workers", "local", None)]
    cases = [("remote", label, {"case": case}) for label, case in REMOTE_CASES]
    for group in groups[1:]:
        cases += [(group[0], label, {"case": "local", "script": script, "repeats": repeats})
                  for label, script, repeats in LOCAL_CASES]
    if args.only:
        parts = args.only.split(",")
        cases = [c for c in cases if any(p in c[0] + " " + c[1] for p in parts)]
    workers = {}
    try:
        for group, kind, count in groups:
            if any(c[0] == group for c in cases):
                for name, (python_dir, node) in builds.items():
                    workers[group, name] = Worker(python_dir, node, kind, count)
        mine = sorted(os.sched_getaffinity(0))
        figures = {}  # (group, label) -> {"before": [..], "after": [..], "extra": {...}}
        for r in range(args.rounds):
            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
            load = os.getloadavg()
            times0 = cpu_times()
            start = time.perf_counter()
            for group, label, command in cases:
                entry = figures.setdefault((group, label), {"before": [], "after": [], "extra": {}, "errors": set()})
                for name in order:
                    answer = workers[group, name].ask(**command)
                    if "error" in answer:
                        entry[name].append(None)
                        entry["errors"].add("%s: %s" % (name, answer["error"]))
                        continue
                    entry[name].append(answer["seconds"])
                    if answer.get("extra"):
                        entry["extra"].setdefault(name, []).append(answer["extra"])
            times1 = cpu_times()
            print("round %d (%s first): load %.2f %.2f %.2f at its start, %.2f at its end; busy: all processors "
                  "%.0f%%, this run's (%s) %.0f%%, ours among them; %.0f s"
                  % (r + 1, order[0], *load, os.getloadavg()[0], busy_share(times0, times1, ["cpu"]) * 100,
                     ",".join(map(str, mine)), busy_share(times0, times1, ["cpu%d" % c for c in mine]) * 100,
                     time.perf_counter() - start), flush=True)
        report(cases, figures)
    finally:
        for w in workers.values():
            w.stop()


def unit(group, label):
    if group != "remote":
        return "ms", 1e3
    return ("us", 1e6) if "round trip" in label else ("ms", 1e3)


def report(cases, figures):
    print()
    print("%-24s %-32s %12s %12s %13s %8s" % ("group", "case", "before", "after", "after/before", "median"))
    for group, label, _ in cases:
        entry = figures[group, label]
        name, scale = unit(group, label)
        before = [v for v in entry["before"] if v is not None]
        after = [v for v in entry["after"] if v is not None]
        if not before or not after:
            print("%-24s %-32s %s" % (group, label, "; ".join(sorted(entry["errors"])) or "no figure"))
            continue
        ratios = [a / b for a, b in zip(entry["after"], entry["before"]) if a is not None and b is not None]
        print("%-24s %-32s %9.3f %s %9.3f %s %12.3f %8.3f" % (group, label, min(before) * scale, name,
                                                         min(after) * scale, name, min(after) / min(before),
                                                         statistics.median(ratios)))
        for which in ("before", "after"):
            extras = entry["extra"].get(which)
            if extras:
                got = [e["got_in"] for e in extras]
                errors = sorted({m for e in extras for m in e["errors"]})
                print("%-24s   %s: got in %d..%d of %d%s" % ("", which, min(got), max(got), BURST,
                                                           ("; " + " | ".join(errors)) if errors else ""))
        if entry["errors"]:
            print("%-24s   errors: %s" % ("", "; ".join(sorted(entry["errors"]))))
        if "round trip" in label:
            print("%-24s   calls/s: before %.0f, after %.0f" % ("", 1 / min(before), 1 / min(after)))


if __name__ == "__main__":
    main()
