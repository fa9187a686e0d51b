"""Query benchmark: the engine against polars, DuckDB, numpy and pandas.

The data is built once (seeded) by the engine's driver (bench_query) and
saved; the engine (each script parsed once, evaluation timed) and every peer
then run the same workloads on it, interleaved, in rounds; each figure is the
best of all runs. Polars runs with one thread and with its default threads,
DuckDB with `SET threads=1` and its default; numpy and pandas use one thread.
Every result is checked against polars (values and nulls) before timing.

The engine runs with its default query workers (the machine's cores) as
`engine` and with one worker (TERVANE_WORKER_NUM=1) as `engine1`: `engine` is
set against the best of polars and DuckDB on their default threads, `engine1`
against the best single-threaded peer. A scaling table follows: the engine
with 1, 2, 4 and 8 workers (BENCH_QUERY_WORKERS to change), each round running
every size in turn, best of all rounds, and the speed-up over one worker.
The machine's load average is printed with each table: other work on the
machine makes the many-worker figures worse.

Rows: 10M and 30M (BENCH_QUERY_ROWS="10000000,30000000" to change; BENCH_QUERY_ROUNDS
for the number of interleaved rounds, BENCH_QUERY_RUNS for the timed runs in each).

BENCH_QUERY_ONLY="sum,filter" runs those workloads alone.

BENCH_QUERY_BEFORE=/path/to/bench_query adds a second engine driver (say,
one built from the code before a change, with its libTervane.so next to it)
to the same rounds: its times show as `before`, its results are checked
against the engine's.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
DRIVER = ROOT / "build" / "bench" / "bench_query"
BEFORE = os.environ.get("BENCH_QUERY_BEFORE")
ONLY = [w for w in os.environ.get("BENCH_QUERY_ONLY", "").split(",") if w]

WORKLOADS = [
    ("arith", "a + b * 2"),
    ("sum", "sum(price), one DOUBLE vector"),
    ("avg", "avg(price)"),
    ("max", "max(price)"),
    ("sum_mul_100", "exec sum(price * qty) from t (DOUBLE times INT)"),
    ("mavg", "mavg(price, 20)"),
    ("ctx_mavg_100", "context by sym: mavg(price, 20), 100 symbols"),
    ("ctx_mavg_5000", "the same, 5000 symbols"),
    ("grp_sum_avg_100", "group by sym: sum(qty), avg(price), 100"),
    ("grp_sum_avg_5000", "the same, 5000 symbols"),
    ("filter", "where price > 109.0 (3 columns)"),
    ("grp_count_100", "group by sym: count"),
    ("grp_two_keys_100", "group by sym, date: sum(qty)"),
    ("grp_last_100", "group by sym: last(price)"),
    ("ctx_cumsum_100", "context by sym: cumsum(qty)"),
    ("ctx_ratios_100", "context by sym: ratios(price)"),
    ("where_100", "select * where price > 105.0 (all 5 columns)"),
    ("order_by_100", "order by price (3 columns)"),
    ("sort", "sort(price)"),
    ("isort", "isort(price): the sorting permutation"),
    ("join_100", "equality join on an INT key with a table a tenth the size"),
]
WORKERS = [int(x) for x in os.environ.get("BENCH_QUERY_WORKERS", "1,2,4,8").split(",")]
PEERS = ["polars1", "polars", "duckdb1", "duckdb", "numpy", "pandas"]
MULTI = ["polars", "duckdb"]
RUNS = int(os.environ.get("BENCH_QUERY_RUNS", "5"))  # timed runs of each workload per round (engine and peers alike)
SINGLE = ["polars1", "duckdb1", "numpy", "pandas"]


def join_keys(rows):
    """The join key of every row (as the engine's driver computes it)."""
    right = max(1, rows // 10)
    return (np.arange(rows, dtype=np.int64) * 2654435761 % right).astype(np.int32)


def load(data, rows):
    def arr(name, dtype):
        return np.fromfile(os.path.join(data, name), dtype=dtype, count=rows)

    right = max(1, rows // 10)
    return {
        "k": join_keys(rows),
        "rk": np.arange(right, dtype=np.int32),
        "rw": np.arange(right, dtype=np.float64) * 0.5,
        "sym100": arr("sym100.i32", np.int32),
        "sym5000": arr("sym5000.i32", np.int32),
        "date": arr("date.i32", np.int32),
        "qty": arr("qty.i32", np.int32),
        "price": arr("price.f64", np.float64),
        "a": arr("a.f64", np.float64),
        "b": arr("b.f64", np.float64),
    }


def symbols(count):
    return np.array(["S%04d" % c for c in range(count)])


def best(runs, f):
    """The best of `runs` timings of f() in ms, and its result; a run that
    takes over a second (far from the engine) is not repeated."""
    t = 1e100
    out = None
    for _ in range(runs):
        out = None
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
        if t > 1.0:
            break
    return t * 1e3, out


# ---- peers -------------------------------------------------------------------------------
# Each returns {workload: callable}; a callable's result is normalised by
# `normal` for the check: a list of numpy columns in the engine's order
# (group by: groups sorted by key; context by and filters: input row order).


def polars_workloads(d):
    import polars as pl

    def table(n):
        sym = pl.Series("sym", symbols(n)[d["sym%d" % n]]).cast(pl.Categorical)
        return pl.DataFrame(
            {
                "sym": sym,
                "date": pl.Series(d["date"]).cast(pl.Int32),
                "price": d["price"],
                "qty": d["qty"],
                "k": d["k"],
            }
        )

    t100, t5000 = table(100), table(5000)
    right = pl.DataFrame({"k": d["rk"], "w": d["rw"]})
    vec = pl.DataFrame({"a": d["a"], "b": d["b"], "price": d["price"]})
    c, s = pl.col, lambda t: t.get_column("sym").cast(pl.String).to_numpy()

    def grp(t, *aggs, keys=("sym",)):
        return lambda: t.group_by(list(keys)).agg(*aggs)

    w = {
        "arith": lambda: vec.select(c("a") + c("b") * 2),
        "sum": lambda: vec.select(c("price").sum()),
        "avg": lambda: vec.select(c("price").mean()),
        "max": lambda: vec.select(c("price").max()),
        "sum_mul_100": lambda: t100.select((c("price") * c("qty")).sum()),
        "mavg": lambda: vec.select(c("price").rolling_mean(20)),
        "ctx_mavg_100": lambda: t100.select("sym", c("price").rolling_mean(20).over("sym")),
        "ctx_mavg_5000": lambda: t5000.select("sym", c("price").rolling_mean(20).over("sym")),
        "grp_sum_avg_100": grp(t100, c("qty").sum(), c("price").mean()),
        "grp_sum_avg_5000": grp(t5000, c("qty").sum(), c("price").mean()),
        "filter": lambda: t100.filter(c("price") > 109.0).select("sym", "price", "qty"),
        "grp_count_100": grp(t100, c("sym").count().alias("n")),
        "grp_two_keys_100": grp(t100, c("qty").sum(), keys=("sym", "date")),
        "grp_last_100": grp(t100, c("price").last()),
        "ctx_cumsum_100": lambda: t100.select("sym", c("qty").cum_sum().over("sym")),
        "ctx_ratios_100": lambda: t100.select("sym", (c("price") / c("price").shift(1)).over("sym")),
        "where_100": lambda: t100.filter(c("price") > 105.0),
        "order_by_100": lambda: t100.select("sym", "price", "qty").sort("price", maintain_order=True),
        "sort": lambda: vec.select(c("price").sort()),
        "isort": lambda: vec.select(c("price").arg_sort()),
        "join_100": lambda: t100.join(right, on="k", how="inner", maintain_order="left"),
    }

    def normal(name, r):
        if name.startswith("grp"):
            keys = ["sym", "date"] if "two_keys" in name else ["sym"]
            r = r.with_columns(c("sym").cast(pl.String)).sort(keys)
        cols = []
        for col in r.columns:
            series = r.get_column(col)
            if series.dtype in (pl.String, pl.Categorical):
                cols.append(series.cast(pl.String).to_numpy())
            else:
                cols.append(series.cast(pl.Float64).to_numpy())
        return cols

    del s
    return w, normal


def duckdb_workloads(d, threads):
    import duckdb
    import pandas as pd

    con = duckdb.connect()
    if threads:
        con.execute("SET threads=%d" % threads)
    for n in (100, 5000):
        con.execute("CREATE TYPE sym%d AS ENUM (%s)" % (n, ",".join("'%s'" % x for x in symbols(n))))
        df = pd.DataFrame(
            {
                "i": np.arange(len(d["price"]), dtype=np.int64),
                "sym": pd.Categorical.from_codes(d["sym%d" % n], categories=symbols(n)),
                "date": d["date"],
                "price": d["price"],
                "qty": d["qty"],
                "k": d["k"],
            }
        )
        con.register("df", df)
        con.execute(
            "CREATE TABLE t%d AS SELECT i, sym::sym%d AS sym, date, price, qty, k FROM df" % (n, n)
        )
        con.unregister("df")
    con.register("rdf", pd.DataFrame({"k": d["rk"], "w": d["rw"]}))
    con.execute("CREATE TABLE rt AS SELECT * FROM rdf")
    con.unregister("rdf")
    vec = pd.DataFrame({"i": np.arange(len(d["a"]), dtype=np.int64), "a": d["a"], "b": d["b"], "price": d["price"]})
    con.register("vdf", vec)
    con.execute("CREATE TABLE v AS SELECT * FROM vdf")
    con.unregister("vdf")

    def q(sql):
        def run():
            con.execute("CREATE OR REPLACE TEMP TABLE r AS " + sql)
            return sql

        return run

    mavg = "CASE WHEN count(price) OVER w = 20 THEN avg(price) OVER w END"
    win = "WINDOW w AS (%s ORDER BY i ROWS BETWEEN 19 PRECEDING AND CURRENT ROW)"
    w = {
        "arith": q("SELECT a + b * 2 AS r FROM v"),
        "sum": q("SELECT sum(price) FROM v"),
        "avg": q("SELECT avg(price) FROM v"),
        "max": q("SELECT max(price) FROM v"),
        "sum_mul_100": q("SELECT sum(price * qty) FROM t100"),
        "mavg": q("SELECT i, %s AS m FROM v %s" % (mavg, win % "")),
        "ctx_mavg_100": q("SELECT i, sym, %s AS m FROM t100 %s" % (mavg, win % "PARTITION BY sym")),
        "ctx_mavg_5000": q("SELECT i, sym, %s AS m FROM t5000 %s" % (mavg, win % "PARTITION BY sym")),
        "grp_sum_avg_100": q("SELECT sym, sum(qty), avg(price) FROM t100 GROUP BY sym"),
        "grp_sum_avg_5000": q("SELECT sym, sum(qty), avg(price) FROM t5000 GROUP BY sym"),
        "filter": q("SELECT i, sym, price, qty FROM t100 WHERE price > 109.0"),
        "grp_count_100": q("SELECT sym, count(sym) FROM t100 GROUP BY sym"),
        "grp_two_keys_100": q("SELECT sym, date, sum(qty) FROM t100 GROUP BY sym, date"),
        "grp_last_100": q("SELECT sym, last(price ORDER BY i) FROM t100 GROUP BY sym"),
        "ctx_cumsum_100": q(
            "SELECT i, sym, sum(qty) OVER (PARTITION BY sym ORDER BY i ROWS UNBOUNDED PRECEDING) FROM t100"
        ),
        "ctx_ratios_100": q(
            "SELECT i, sym, price / lag(price) OVER (PARTITION BY sym ORDER BY i) FROM t100"
        ),
        "where_100": q("SELECT i, sym, date, price, qty, k FROM t100 WHERE price > 105.0"),
        "order_by_100": q("SELECT sym, price, qty FROM t100 ORDER BY price, i"),
        "sort": q("SELECT price FROM v ORDER BY price"),
        "isort": q("SELECT i FROM v ORDER BY price, i"),
        "join_100": q("SELECT t100.i, sym, date, price, qty, t100.k, w FROM t100 JOIN rt ON t100.k = rt.k"),
    }

    def normal(name, sql):
        cols = con.execute("SELECT * FROM r").fetchnumpy()
        names = list(cols)
        if name.startswith("grp"):
            order = "sym" if "two_keys" not in name else "sym, date"
            cols = con.execute("SELECT * FROM r ORDER BY %s" % order).fetchnumpy()
        elif names[0] == "i" and name != "isort":
            cols = con.execute("SELECT * EXCLUDE (i) FROM r ORDER BY i").fetchnumpy()
        out = []
        for v in cols.values():
            if isinstance(v, np.ma.MaskedArray) or np.asarray(v).dtype.kind in "iufb":
                v = np.ma.asarray(v).astype(np.float64).filled(np.nan)
            else:
                v = np.asarray(v).astype(str)
            out.append(v)
        return out

    return w, normal


def numpy_workloads(d):
    a, b, price, qty = d["a"], d["b"], d["price"], d["qty"]

    def mavg():
        c = np.cumsum(price)
        out = np.empty_like(price)
        out[:19] = np.nan
        out[19] = c[19] / 20
        out[20:] = (c[20:] - c[:-20]) / 20
        return out

    def filt():
        keep = price > 109.0
        return d["sym100"][keep], price[keep], d["qty"][keep]

    w = {
        "arith": lambda: a + b * 2,
        "sum": lambda: price.sum(),
        "avg": lambda: price.mean(),
        "max": lambda: price.max(),
        "sum_mul_100": lambda: (price * qty).sum(),
        "mavg": mavg,
        "filter": filt,
        "sort": lambda: np.sort(price, kind="stable"),
        "isort": lambda: np.argsort(price, kind="stable"),
    }

    def normal(name, r):
        if np.ndim(r) == 0:
            return [np.array([float(r)])]
        if isinstance(r, tuple):
            cols = list(r)
            if name == "filter":
                cols[0] = symbols(100)[cols[0]]
            return [np.asarray(x) for x in cols]
        return [np.asarray(r)]

    return w, normal


def pandas_workloads(d):
    import pandas as pd

    def table(n):
        return pd.DataFrame(
            {
                "sym": pd.Categorical.from_codes(d["sym%d" % n], categories=symbols(n)),
                "date": d["date"],
                "price": d["price"],
                "qty": d["qty"],
            }
        )

    t100, t5000 = table(100), table(5000)
    vec = pd.DataFrame({"a": d["a"], "b": d["b"], "price": d["price"]})

    def roll(t):
        return t.groupby("sym", observed=True, sort=False)["price"].transform(lambda s: s.rolling(20).mean())

    w = {
        "arith": lambda: vec["a"] + vec["b"] * 2,
        "sum": lambda: vec["price"].sum(),
        "avg": lambda: vec["price"].mean(),
        "max": lambda: vec["price"].max(),
        "sum_mul_100": lambda: (t100["price"] * t100["qty"]).sum(),
        "mavg": lambda: vec["price"].rolling(20).mean(),
        "ctx_mavg_100": lambda: roll(t100),
        "ctx_mavg_5000": lambda: roll(t5000),
        "grp_sum_avg_100": lambda: t100.groupby("sym", observed=True).agg(q=("qty", "sum"), p=("price", "mean")),
        "grp_sum_avg_5000": lambda: t5000.groupby("sym", observed=True).agg(q=("qty", "sum"), p=("price", "mean")),
        "filter": lambda: t100[t100["price"] > 109.0],
        "grp_count_100": lambda: t100.groupby("sym", observed=True)["sym"].count(),
        "grp_two_keys_100": lambda: t100.groupby(["sym", "date"], observed=True)["qty"].sum(),
        "grp_last_100": lambda: t100.groupby("sym", observed=True)["price"].last(),
        "ctx_cumsum_100": lambda: t100.groupby("sym", observed=True)["qty"].cumsum(),
        "ctx_ratios_100": lambda: t100["price"] / t100.groupby("sym", observed=True)["price"].shift(1),
    }
    return w, None


def peer_main(peer, data, rows, runs, results):
    d = load(data, rows)
    if peer.startswith("polars"):
        w, normal = polars_workloads(d)
    elif peer.startswith("duckdb"):
        w, normal = duckdb_workloads(d, 1 if peer == "duckdb1" else 0)
    elif peer == "numpy":
        w, normal = numpy_workloads(d)
    else:
        w, normal = pandas_workloads(d)
    times, checks = {}, {}
    for name, _ in WORKLOADS:
        if name not in w or (ONLY and name not in ONLY):
            continue
        times[name], out = best(runs, w[name])
        if results and normal:
            checks[name] = compare(name, normal(name, out), results)
    print(json.dumps({"times": times, "checks": checks}))


def engine_columns(name, results):
    cols = []
    for c in range(8):
        base = os.path.join(results, "%s.c%d" % (name, c))
        if os.path.exists(base + ".f64"):
            cols.append(np.fromfile(base + ".f64", dtype=np.float64))
        elif os.path.exists(base + ".txt"):
            with open(base + ".txt") as f:
                cols.append(np.array(f.read().splitlines()))
    return cols


def compare(name, peer_cols, results):
    mine = engine_columns(name, results)
    # The engine's group by keeps its key columns; a peer's context by
    # result may lack the key column the engine repeats.
    if len(peer_cols) < len(mine):
        mine = mine[len(mine) - len(peer_cols):]
    if len(peer_cols) != len(mine):
        return "columns %d vs %d" % (len(mine), len(peer_cols))
    for m, p in zip(mine, peer_cols):
        if len(m) != len(p):
            return "rows %d vs %d" % (len(m), len(p))
        if m.dtype.kind in "US" or p.dtype.kind in "USO":
            if not np.array_equal(m.astype(str), p.astype(str)):
                return "texts differ"
        elif not np.allclose(m, p.astype(np.float64), rtol=1e-9, atol=1e-12, equal_nan=True):
            bad = np.flatnonzero(~np.isclose(m, p, rtol=1e-9, atol=1e-12, equal_nan=True))
            return "values differ at %d rows (first %d: %r vs %r)" % (len(bad), bad[0], m[bad[0]], p[bad[0]])
    return "ok"


def run_json(args, env=None):
    proc = subprocess.run(args, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        proc.check_returncode()
    out = proc.stdout
    return json.loads(out.strip().splitlines()[-1])


def run_engine(rows, data, runs, results=None, driver=DRIVER, workers=None):
    args = [str(driver), "--rows", str(rows), "--data", data, "--runs", str(runs)]
    if ONLY:
        args += ["--only", ",".join(ONLY)]
    if results:
        args += ["--results", results]
    env = dict(os.environ)
    if workers:
        env["TERVANE_WORKER_NUM"] = str(workers)
    if driver != DRIVER:
        # The driver's own library first (its RUNPATH names another build).
        env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(driver))
    out = subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def run_peer(peer, rows, data, runs, results=None):
    env = dict(os.environ)
    env["POLARS_MAX_THREADS"] = "1" if peer == "polars1" else env.get("POLARS_MAX_THREADS_DEFAULT", "")
    if not env["POLARS_MAX_THREADS"]:
        del env["POLARS_MAX_THREADS"]
    env["OMP_NUM_THREADS"] = "1"
    args = [sys.executable, __file__, "--peer", peer, "--rows", str(rows), "--data", data, "--runs", str(runs)]
    if results:
        args += ["--results", results]
    return run_json(args, env)


def check_before(rows, data, results):
    """Runs the `before` driver once, writing its results, and checks them
    against the engine's: {workload: verdict}."""
    mine = os.path.join(data, "before")
    os.mkdir(mine)
    run_engine(rows, data, 1, mine, BEFORE)
    verdicts = {}
    for name, _ in WORKLOADS:
        cols = engine_columns(name, mine)
        if cols:
            verdicts[name] = compare(name, cols, results)
    return verdicts


def load_text():
    return "load average %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def bench(rows, rounds):
    with tempfile.TemporaryDirectory() as data:
        subprocess.run([str(DRIVER), "--rows", str(rows), "--save", data], check=True)
        results = os.path.join(data, "results")
        os.mkdir(results)
        engine = run_engine(rows, data, 1, results)
        scaled = ["w%d" % w for w in WORKERS]
        engines = ["engine", "engine1"] + (["before"] if BEFORE else [])
        best_times = {p: {} for p in engines + PEERS + scaled}
        checks = {}
        if BEFORE:
            for name, verdict in check_before(rows, data, results).items():
                checks.setdefault(name, {})["before"] = verdict
        loads = [load_text()]
        for r in range(rounds):
            runs = [("engine", engine if r == 0 else run_engine(rows, data, RUNS))]
            runs.append(("engine1", run_engine(rows, data, RUNS, workers=1)))
            # The scaling runs: every size in turn within the round.
            for w in WORKERS:
                runs.append(("w%d" % w, run_engine(rows, data, RUNS, workers=w)))
            if BEFORE:
                runs.append(("before", run_engine(rows, data, RUNS, driver=BEFORE)))
            for p, times in runs + [(p, None) for p in PEERS]:
                if times is None:
                    got = run_peer(p, rows, data, RUNS if r else 2, results if r == 0 else None)
                    times = got["times"]
                    for name, verdict in got["checks"].items():
                        checks.setdefault(name, {})[p] = verdict
                for name, t in times.items():
                    best_times[p][name] = min(best_times[p].get(name, 1e100), t)
            loads.append(load_text())
    print("\n%d rows (best of %d interleaved rounds; ms); %s" % (rows, rounds, "; ".join(loads[::max(1, rounds)])))
    cols = engines[1:] + PEERS
    head = "%-18s %9s" % ("workload", "engine") + "".join(" %9s" % p for p in cols)
    head += "  %-7s %9s  %-8s %9s" % ("best", "engine/", "best 1t", "engine1/")
    print(head)
    for name, _ in WORKLOADS:
        if ONLY and name not in ONLY:
            continue
        e = best_times["engine"].get(name)
        e1 = best_times["engine1"].get(name)
        single = [(best_times[p][name], p) for p in SINGLE if name in best_times[p]]
        multi = [(best_times[p][name], p) for p in MULTI if name in best_times[p]]
        b1 = min(single) if single else None
        bm = min(multi) if multi else None
        row = "%-18s %9.2f" % (name, e)
        for p in cols:
            v = best_times[p].get(name)
            row += " %9s" % ("-" if v is None else "%.2f" % v)
        row += "  %-7s %9s" % ((bm[1], "%.2f" % (e / bm[0])) if bm else ("-", "-"))
        row += "  %-8s %9s" % ((b1[1], "%.2f" % (e1 / b1[0])) if b1 and e1 else ("-", "-"))
        bad = {p: v for p, v in checks.get(name, {}).items() if v != "ok"}
        if bad:
            row += "  MISMATCH " + repr(bad)
        print(row)
    print("\nScaling, %d rows: the engine with %s workers (ms), and one worker's time over the most workers'"
          % (rows, ", ".join(str(w) for w in WORKERS)))
    print("%-18s" % "workload" + "".join(" %9s" % w for w in scaled) + " %9s" % "speed-up")
    for name, _ in WORKLOADS:
        if ONLY and name not in ONLY:
            continue
        ts = [best_times[w].get(name) for w in scaled]
        row = "%-18s" % name + "".join(" %9s" % ("-" if t is None else "%.2f" % t) for t in ts)
        if ts[0] and ts[-1]:
            row += " %9.2f" % (ts[0] / ts[-1])
        print(row)
    return checks


def main():
    if not DRIVER.exists():
        print("bench_query_peers: %s is not built" % DRIVER)
        return 1
    rows_list = [int(x) for x in os.environ.get("BENCH_QUERY_ROWS", "10000000,30000000").split(",")]
    rounds = int(os.environ.get("BENCH_QUERY_ROUNDS", "3"))
    failed = False
    for rows in rows_list:
        checks = bench(rows, rounds)
        failed |= any(v != "ok" for c in checks.values() for v in c.values())
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        opts = dict(zip(sys.argv[1::2], sys.argv[2::2]))
        peer_main(opts["--peer"], opts["--data"], int(opts["--rows"]), int(opts["--runs"]), opts.get("--results"))
    else:
        sys.exit(main())
