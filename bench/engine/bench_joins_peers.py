"""Joins and grouping of 10M left rows with 1M right rows, each timed against
DuckDB and polars on the same data in the same run, every side on one thread.

Data (one seed, rebuilt the same way in each process): the left table has
10M rows of `k` (INT64 key, 0 .. 1.2M, so some keys miss), `sym` (INT64,
0 .. 999), `t` (INT64 time, ascending) and `x` (DOUBLE); the right table
has 1M rows of `k` (unique keys), `sym`, `t` (ascending) and `y` (DOUBLE).

Engine side, on one query worker (TERVANE_WORKER_NUM=1, unless set):
`tv._ej(left, right, "k")` (and `_lj`, `_fj`, `_lsj`, `_aj`
on ["sym", "t"], `_groupby(sum, x, sym)`) on engine tables made once from
the frames; the result is a new engine table with every column gathered.
DuckDB side (`SET threads=1`): `CREATE TEMP TABLE r AS SELECT ...` with the
matching join (INNER, LEFT, FULL, SEMI, ASOF ... ON sym = sym AND t >= t,
GROUP BY), so the result is materialised in DuckDB's own storage.
polars side (a subprocess with POLARS_MAX_THREADS=1): `left.join(right,
on="k", how=...)`, `join_asof(by="sym", on="t")` and `group_by().agg(sum)`,
each giving a new DataFrame.

Best of RUNS on each side; ratio = engine / the best peer (at or below 1.00:
the engine is as fast or faster). Prints a table and asserts nothing.

`--symbols` runs the joins on a SYMBOL key instead: 1M left rows whose key
is each of 1M distinct texts once (shuffled) and 1M right rows whose keys are
drawn from 1.2M texts (some repeat, some miss), a DOUBLE column a side;
`ej`, `lj`, `fj` and `lsj` on the engine with one and two query workers,
polars (the key as a String column and as a Categorical one, the better
counted) and DuckDB (VARCHAR) on one and two threads. Each side is a process
of its own that builds its tables once (timed apart), then times the calls
asked of it; the rounds run every side in turn, the order rotating, and a
side's figure is the best of its calls over every round. Every result is
checked against the engine's with one worker (rows, the sums and counts of
both value columns). The 1-minute load is printed beside each figure."""
import json
import os
import subprocess
import sys

import numpy as np
from peer_timing import best_of

RUNS = 3
N_LEFT = 10_000_000
N_RIGHT = 1_000_000
CASES = ["ej", "lj", "fj", "lsj", "aj", "groupby"]


def frames():
    import pandas as pd

    rng = np.random.default_rng(17)
    left = pd.DataFrame({"k": rng.integers(0, N_RIGHT * 6 // 5, N_LEFT),
                         "sym": rng.integers(0, 1000, N_LEFT),
                         "t": np.sort(rng.integers(0, 10 * N_LEFT, N_LEFT)),
                         "x": rng.random(N_LEFT)})
    right = pd.DataFrame({"k": rng.permutation(N_RIGHT).astype(np.int64),
                          "sym2": rng.integers(0, 1000, N_RIGHT),
                          "t2": np.sort(rng.integers(0, 10 * N_LEFT, N_RIGHT)),
                          "y": rng.random(N_RIGHT)})
    return left, right


def best(call):
    return best_of(call, RUNS)


def polars_times():
    """Runs in a subprocess so that POLARS_MAX_THREADS applies."""
    import polars as pl

    left, right = frames()
    pl_left = pl.from_pandas(left)
    pl_right = pl.from_pandas(right)
    asof_right = pl_right.rename({"sym2": "sym", "t2": "t"}).drop("k")
    calls = {
        "ej": lambda: pl_left.join(pl_right, on="k", how="inner"),
        "lj": lambda: pl_left.join(pl_right, on="k", how="left"),
        "fj": lambda: pl_left.join(pl_right, on="k", how="full", coalesce=True),
        "lsj": lambda: pl_left.join(pl_right, on="k", how="semi"),
        "aj": lambda: pl_left.join_asof(asof_right, on="t", by="sym", strategy="backward"),
        "groupby": lambda: pl_left.group_by("sym").agg(pl.col("x").sum()),
    }
    return {name: best(call) for name, call in calls.items()}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--symbols":
        symbol_joins()
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        symbol_side(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--polars":
        print(json.dumps(polars_times()))
        return
    os.environ.setdefault("TERVANE_WORKER_NUM", "1")
    import _tervanecpp as tv

    tv.tv_init([])
    left, right = frames()
    print(f"{N_LEFT:,} left rows x {N_RIGHT:,} right rows, best of {RUNS}, one thread each")
    engine = {}
    tl, tr = tv.Table.from_pandas(left), tv.Table.from_pandas(right)
    asof_right = tv.Table.from_pandas(right.rename(columns={"sym2": "sym", "t2": "t"}).drop(columns="k"))
    key = tv.String("k")
    xs, syms = tv.Vector.from_numpy(left["x"].to_numpy()), tv.Vector.from_numpy(left["sym"].to_numpy())
    calls = {
        "ej": lambda: tv._ej(tl, tr, key),
        "lj": lambda: tv._lj(tl, tr, key),
        "fj": lambda: tv._fj(tl, tr, key),
        "lsj": lambda: tv._lsj(tl, tr, key),
        "aj": lambda: tv._aj(tl, asof_right, tv._global_exec('["sym", "t"]')),
        "groupby": lambda: tv._groupby(tv._global_exec("sum"), xs, syms),
    }
    for name in CASES:
        engine[name] = best(calls[name])
    del tl, tr, asof_right, xs, syms
    tv.tv_uninit()

    peers = {}
    try:
        import duckdb

        con = duckdb.connect()
        con.execute("SET threads=1")
        con.register("lf", left)
        con.register("rf", right)
        con.execute("CREATE TABLE l AS SELECT * FROM lf")
        con.execute("CREATE TABLE r AS SELECT * FROM rf")
        sqls = {
            "ej": "SELECT * FROM l JOIN r USING (k)",
            "lj": "SELECT * FROM l LEFT JOIN r USING (k)",
            "fj": "SELECT * FROM l FULL JOIN r USING (k)",
            "lsj": "SELECT * FROM l SEMI JOIN r USING (k)",
            "aj": "SELECT l.*, r.y FROM l ASOF LEFT JOIN r ON l.sym = r.sym2 AND l.t >= r.t2",
            "groupby": "SELECT sym, sum(x) FROM l GROUP BY sym",
        }

        def run(sql):
            con.execute("CREATE OR REPLACE TEMP TABLE out AS " + sql)
            con.execute("DROP TABLE out")

        peers["duckdb"] = {name: best(lambda: run(sqls[name])) for name in CASES}
    except ImportError:
        print("duckdb is not installed: skipped")
    try:
        env = dict(os.environ, POLARS_MAX_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--polars"], env=env, check=True, capture_output=True,
                             text=True)
        peers["polars"] = json.loads(out.stdout.strip().splitlines()[-1])
    except (subprocess.CalledProcessError, ImportError, ValueError) as error:
        print(f"polars skipped: {error}")

    names = list(peers)
    print(f"{'function':<9} {'engine':>10} " + " ".join(f"{n:>10}" for n in names) + "   ratio")
    for name in CASES:
        best_peer = min(peers[n][name] for n in names) if names else float("nan")
        cols = " ".join(f"{peers[n][name] * 1e3:7.1f} ms" for n in names)
        print(f"{name:<9} {engine[name] * 1e3:7.1f} ms {cols}   {engine[name] / best_peer:5.2f}", flush=True)



SYM_ROWS = 1_000_000
SYM_CASES = ["ej", "lj", "fj", "lsj"]
SYM_SIDES = ["engine", "polars", "duckdb"]
SYM_ROUNDS = int(os.environ.get("BENCH_JOINS_ROUNDS", "3"))


def symbol_frames():
    import pandas as pd

    rng = np.random.default_rng(29)
    texts = np.array(["AB%07d" % i for i in range(SYM_ROWS * 6 // 5)], dtype=object)
    left = pd.DataFrame({"k": texts[rng.permutation(SYM_ROWS)], "x": rng.random(SYM_ROWS)})
    right = pd.DataFrame({"k": texts[rng.integers(0, len(texts), SYM_ROWS)], "y": rng.random(SYM_ROWS)})
    return left, right


def symbol_side(kind, threads):
    """One side's process: builds its tables, then for each case named on a
    line of input prints the best time of its calls, the load and the
    result's digest (rows, sum and count of x and of y) as JSON."""
    import time

    import pandas as pd

    if kind == "engine":
        os.environ["TERVANE_WORKER_NUM"] = str(threads)
    else:
        os.environ["POLARS_MAX_THREADS"] = str(threads)
    left, right = symbol_frames()
    start = time.perf_counter()
    if kind == "engine":
        import _tervanecpp as tv

        tv.tv_init([])
        tl = tv.Table.from_pandas(left, types={"k": "SYMBOL"})
        tr = tv.Table.from_pandas(right, types={"k": "SYMBOL"})
        key = tv.String("k")
        calls = {name: (lambda f=getattr(tv, "_" + name): f(tl, tr, key)) for name in SYM_CASES}

        def digest(out):
            tv._global_vars({"res": out})
            cols = tv._global_exec("columnNames(res)").to_list()
            x = "sum(x), count(x)" if "x" in cols else "0.0, 0"
            y = "sum(y), count(y)" if "y" in cols else "0.0, 0"
            d = tv._global_exec(f"exec count(*), {x}, {y} from res").to_pandas().iloc[0].tolist()
            tv._global_undef("res")
            return [int(d[0]), float(d[1] or 0.0), int(d[2]), float(d[3] or 0.0), int(d[4])]
    elif kind == "polars":
        import polars as pl

        pl_left, pl_right = pl.from_pandas(left), pl.from_pandas(right)
        cat_left = pl_left.with_columns(pl.col("k").cast(pl.Categorical))
        cat_right = pl_right.with_columns(pl.col("k").cast(pl.Categorical))
        how = {"ej": "inner", "lj": "left", "fj": "full", "lsj": "semi"}
        calls = {}
        for name in SYM_CASES:
            extra = {"coalesce": True} if name == "fj" else {}
            calls[name] = lambda h=how[name], e=extra: pl_left.join(pl_right, on="k", how=h, **e)
            calls[name + "_cat"] = lambda h=how[name], e=extra: cat_left.join(cat_right, on="k", how=h, **e)

        def digest(out):
            x = out["x"] if "x" in out.columns else pl.Series([], dtype=pl.Float64)
            y = out["y"] if "y" in out.columns else pl.Series([], dtype=pl.Float64)
            return [out.height, x.sum() or 0.0, x.count(), y.sum() or 0.0, y.count()]
    else:
        import duckdb

        con = duckdb.connect()
        con.execute(f"SET threads={threads}")
        con.register("lf", left)
        con.register("rf", right)
        con.execute("CREATE TABLE l AS SELECT * FROM lf")
        con.execute("CREATE TABLE r AS SELECT * FROM rf")
        sqls = {"ej": "SELECT * FROM l JOIN r USING (k)", "lj": "SELECT * FROM l LEFT JOIN r USING (k)",
                "fj": "SELECT * FROM l FULL JOIN r USING (k)", "lsj": "SELECT * FROM l SEMI JOIN r USING (k)"}

        def run(sql):
            con.execute("CREATE OR REPLACE TEMP TABLE out AS " + sql)
            return "out"

        calls = {name: (lambda q=sqls[name]: run(q)) for name in SYM_CASES}

        def digest(out):
            cols = [c for (c,) in con.execute("SELECT column_name FROM (DESCRIBE out)").fetchall()]
            x = "sum(x), count(x)" if "x" in cols else "0, 0"
            y = "sum(y), count(y)" if "y" in cols else "0, 0"
            n, sx, cx, sy, cy = con.execute(f"SELECT count(*), {x}, {y} FROM out").fetchone()
            return [n, sx or 0.0, cx, sy or 0.0, cy]
    print(json.dumps({"load_s": time.perf_counter() - start}), flush=True)
    for line in sys.stdin:
        name = line.strip()
        names = [n for n in calls if n == name or n == name + "_cat"]
        figures = {n: best_of(calls[n], RUNS) for n in names}
        load = os.getloadavg()[0]
        out = calls[name]()
        print(json.dumps({"times": figures, "load": load, "digest": digest(out)}), flush=True)
        del out


def symbol_joins():
    sides = [(kind, threads) for threads in (1, 2) for kind in SYM_SIDES]
    procs = {}
    load_s = {}
    for kind, threads in sides:
        procs[kind, threads] = subprocess.Popen([sys.executable, __file__, "--side", kind, str(threads)],
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for side, proc in procs.items():
        load_s[side] = json.loads(proc.stdout.readline())["load_s"]
    best, loads, digests = {}, {}, {}
    for r in range(SYM_ROUNDS):
        order = sides[r % len(sides):] + sides[:r % len(sides)]
        for name in SYM_CASES:
            for side in order:
                proc = procs[side]
                proc.stdin.write(name + "\n")
                proc.stdin.flush()
                got = json.loads(proc.stdout.readline())
                digests.setdefault(name, {})[side] = got["digest"]
                for label, t in got["times"].items():
                    key = (side, label)
                    if t < best.get(key, 1e100):
                        best[key] = t
                        loads[key] = got["load"]
    for proc in procs.values():
        proc.stdin.close()
        proc.wait()
    print(f"SYMBOL key joins, {SYM_ROWS:,} x {SYM_ROWS:,} rows, 1M distinct left keys; best of {RUNS} calls"
          f" in each of {SYM_ROUNDS} interleaved rounds; ms (1-minute load when the best was taken)")
    print("building the tables, s: " + ", ".join(f"{k}/{t} {v:.1f}" for (k, t), v in load_s.items()))
    for name in SYM_CASES:
        reference = digests[name][("engine", 1)]
        for side, d in digests[name].items():
            same = d[0] == reference[0] and d[2] == reference[2] and d[4] == reference[4] and \
                all(abs(a - b) <= 1e-6 * max(1.0, abs(b)) for a, b in ((d[1], reference[1]), (d[3], reference[3])))
            if not same:
                print(f"{name}: {side[0]} on {side[1]} thread(s) differs: {d} against the engine's {reference}")
    print(f"{'join':<5} {'threads':>7} {'engine':>16} {'polars':>16} {'polars cat':>16} {'duckdb':>16} {'ratio':>6}")
    for name in SYM_CASES:
        for threads in (1, 2):
            def fig(kind, label):
                key = ((kind, threads), label)
                return (best[key], loads[key]) if key in best else None
            cells = [fig("engine", name), fig("polars", name), fig("polars", name + "_cat"), fig("duckdb", name)]
            peer = min(c[0] for c in cells[1:] if c)
            text = " ".join(f"{c[0] * 1e3:8.1f} ({c[1]:4.1f})" if c else f"{'-':>16}" for c in cells)
            print(f"{name:<5} {threads:>7} {text} {cells[0][0] / peer:6.2f}", flush=True)


if __name__ == "__main__":
    main()
