"""Query benchmark: the engine against polars, DuckDB, numpy and pandas.

Every side is timed the same way, from Python, in a process of its own
(query_peers_sides.py): the seeded data (query_peers_common.py) is loaded into
the side's own tables first, outside the clock (that loading is timed apart and
shown on a line of its own); then each workload is timed as one call that runs
the query and fetches its whole result as numpy columns: the engine a session
run of the script and `to_numpy` of each result column; polars the query on
its DataFrames and the result's `to_arrow()`; DuckDB `con.sql(query)
.to_arrow_table()` (no temporary table); numpy and pandas their own arrays.
Texts come back on every side as object arrays of str, one str object per
distinct text. Every side returns the same columns (filters keep sym, price
and qty, or all five; context by returns sym and the value), and every
result is checked against the engine's with one worker (values and nulls;
group by results by key, DuckDB's results without ORDER BY as sets of rows).

Each round runs every side once, in turn (the order rotating from round to
round); a side's figure is the best of BENCH_QUERY_RUNS calls in each of
BENCH_QUERY_ROUNDS rounds. Polars runs with one thread and with its default
threads, DuckDB with `SET threads=1` and its default; numpy and pandas use one
thread.

The engine's query workers are fixed per process (TERVANE_WORKER_NUM, read
when the runtime starts), so each worker count is a process of its own:
`engine1` (one worker) is set against the best single-threaded peer, `engine`
(the machine's cores) against the best of polars and DuckDB on their default
threads. The scaling table shows the engine with 1, 2, 4 and 8 workers
(BENCH_QUERY_WORKERS to change) and the speed-up over one worker, with the
1-minute load average when each figure was taken: a figure taken while that
load exceeded the cores is not used, and a workload without such figures for
every worker count is shown as skipped.

The trades workloads (grp_vwap_bar, grp_nine_bar, order_sym,
order_sym_price, where_in_50) run over a table of its own: 100 symbols,
ascending times in ms over 6.5 hours of each of 20 days (bars of a minute),
price and qty; sort_str and distinct_str over a STRING vector of 200k
distinct texts drawn uniformly.

Rows: 1M, 10M and 30M (BENCH_QUERY_ROWS="1000000,10000000,30000000" to change).
BENCH_QUERY_ONLY="sum,filter" runs those workloads alone.
BENCH_QUERY_BEFORE=/path/to/build/python adds the module of another build
(say, one of the code before a change) as the side `before`, with the
machine's cores as workers (BENCH_QUERY_BEFORE_WORKERS to change), to the
same rounds, checked as the others.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_peers_common import ONLY, WORKLOADS, make_data  # noqa: E402

SIDES_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "query_peers_sides.py")
BEFORE = os.environ.get("BENCH_QUERY_BEFORE")
BEFORE_WORKERS = int(os.environ.get("BENCH_QUERY_BEFORE_WORKERS", str(os.cpu_count())))
CORES = os.cpu_count()
WORKERS = [int(x) for x in os.environ.get("BENCH_QUERY_WORKERS", "1,2,4,8").split(",")]
ENGINES = sorted(set(WORKERS) | {1, CORES})  # the worker counts run, one process each
PEERS = ["polars1", "polars", "duckdb1", "duckdb", "numpy", "pandas"]
SINGLE = ["polars1", "duckdb1", "numpy", "pandas"]
MULTI = ["polars", "duckdb"]
RUNS = int(os.environ.get("BENCH_QUERY_RUNS", "5"))  # timed calls of each workload per round, every side


def engine_name(workers):
    return "w%d" % workers


def run_side(side, data, mode, reference):
    """Runs one side's process over every workload: its JSON report."""
    env = dict(os.environ)
    kind = side
    if side.startswith("w") or side == "before":
        kind = "engine"
        env["TERVANE_WORKER_NUM"] = str(BEFORE_WORKERS if side == "before" else int(side[1:]))
        if side == "before":
            env["PYTHONPATH"] = BEFORE
    else:
        env["OMP_NUM_THREADS"] = "1"
        env.pop("POLARS_MAX_THREADS", None)
        if side == "polars1":
            env["POLARS_MAX_THREADS"] = "1"
    args = [sys.executable, SIDES_PY, kind, data, str(RUNS), mode, reference]
    proc = subprocess.run(args, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        proc.check_returncode()
    return json.loads(proc.stdout.strip().splitlines()[-1])


def bench(rows, rounds):
    engines = [engine_name(w) for w in ENGINES]
    sides = engines + (["before"] if BEFORE else []) + PEERS
    best = {s: {} for s in sides}
    # The scaling figures: the best taken while the load was at most the
    # cores, with that load; and the least load seen, for a skipped figure.
    calm = {s: {} for s in engines}
    least_load = {s: {} for s in engines}
    checks, info, load_s, seen = {}, {}, {}, []
    with tempfile.TemporaryDirectory() as data:
        make_data(rows, data)
        reference = os.path.join(data, "reference")
        os.mkdir(reference)
        for r in range(rounds):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            for side in order:
                mode = "time" if r else ("save" if side == engine_name(1) else "check")
                got = run_side(side, data, mode, reference)
                info[side] = got["info"]
                load_s[side] = min(load_s.get(side, 1e100), got["info"]["load_s"])
                for name, verdict in got["checks"].items():
                    checks.setdefault(name, {})[side] = verdict
                for name, t in got["times"].items():
                    load = got["loads"][name]
                    seen.append(load)
                    best[side][name] = min(best[side].get(name, 1e100), t)
                    if side in calm:
                        least_load[side][name] = min(least_load[side].get(name, 1e100), load)
                        if load <= CORES and t < calm[side].get(name, (1e100, 0))[0]:
                            calm[side][name] = (t, load)
    report(rows, rounds, best, calm, least_load, checks, info, load_s, seen)
    return checks


def cell(v):
    return "-" if v is None else "%.2f" % v


def report(rows, rounds, best, calm, least_load, checks, info, load_s, seen):
    engine, engine1 = engine_name(CORES), engine_name(1)
    names = [n for n, _ in WORKLOADS if not ONLY or n in ONLY]
    print("\n%d rows: ms for one call running the query and fetching its result as numpy columns,"
          " best of %d calls in each of %d interleaved rounds" % (rows, RUNS, rounds))
    print("1-minute load average while timing: %.1f to %.1f on %d cores" % (min(seen), max(seen), CORES))
    sides = [engine1] + (["before"] if BEFORE else []) + PEERS
    label = {engine: "engine", engine1: "engine1"}
    print("threads: " + ", ".join("%s %s" % (label.get(s, s), info[s]["threads"]) for s in [engine] + sides))
    print("versions: engine %s, " % info[engine]["version"]
          + ", ".join("%s %s" % (s, info[s]["version"]) for s in ["polars", "duckdb", "numpy", "pandas"]))
    print("data loading into each side's tables, not in the figures (s): "
          + ", ".join("%s %.1f" % (label.get(s, s), load_s[s]) for s in [engine] + sides))
    verdicts = [v for c in checks.values() for v in c.values()]
    print("checked against engine1: %d results, %d differ" % (len(verdicts), sum(v != "ok" for v in verdicts)))
    head = "%-18s %9s" % ("workload", "engine") + "".join(" %9s" % label.get(p, p) for p in sides)
    print(head + "  %-7s %9s  %-8s %9s" % ("best", "engine/", "best 1t", "engine1/"))
    for name in names:
        e, e1 = best[engine].get(name), best[engine1].get(name)
        single = [(best[p][name], p) for p in SINGLE if name in best[p]]
        multi = [(best[p][name], p) for p in MULTI if name in best[p]]
        row = "%-18s %9s" % (name, cell(e)) + "".join(" %9s" % cell(best[p].get(name)) for p in sides)
        bm, b1 = min(multi, default=None), min(single, default=None)
        row += "  %-7s %9s" % ((bm[1], "%.2f" % (e / bm[0])) if bm and e else ("-", "-"))
        row += "  %-8s %9s" % ((b1[1], "%.2f" % (e1 / b1[0])) if b1 and e1 else ("-", "-"))
        bad = {p: v for p, v in checks.get(name, {}).items() if v != "ok"}
        if bad:
            row += "  MISMATCH " + repr(bad)
        print(row)
    scaled = [engine_name(w) for w in WORKERS]
    print("\nScaling, %d rows: the engine with %s workers (ms), one worker's time over the most workers',"
          " and the highest 1-minute load among the figures (figures taken at a load above %d are not used)"
          % (rows, ", ".join(str(w) for w in WORKERS), CORES))
    print("%-18s" % "workload" + "".join(" %9s" % w for w in scaled) + " %9s %6s" % ("speed-up", "load"))
    for name in names:
        figures = [calm[w].get(name) for w in scaled]
        if any(f is None for f in figures):
            worst = max(least_load[w].get(name, 0) for w in scaled if calm[w].get(name) is None)
            print("%-18s skipped: load %.1f > %d cores" % (name, worst, CORES))
            continue
        row = "%-18s" % name + "".join(" %9.2f" % t for t, _ in figures)
        print(row + " %9.2f %6.1f" % (figures[0][0] / figures[-1][0], max(load for _, load in figures)))


def main():
    if importlib.util.find_spec("_tervanecpp") is None:
        print("bench_query_peers: the module _tervanecpp is not on the path (PYTHONPATH=build/python)")
        return 1
    rows_list = [int(x) for x in os.environ.get("BENCH_QUERY_ROWS", "1000000,10000000,30000000").split(",")]
    rounds = int(os.environ.get("BENCH_QUERY_ROUNDS", "3"))
    failed = False
    for rows in rows_list:
        checks = bench(rows, rounds)
        failed |= any(v != "ok" for c in checks.values() for v in c.values())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
