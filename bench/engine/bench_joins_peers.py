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
the engine is as fast or faster). Prints a table and asserts nothing."""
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


if __name__ == "__main__":
    main()
