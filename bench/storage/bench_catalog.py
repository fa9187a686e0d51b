"""Stored (catalog) tables: appends to a HASH-partitioned table and to a
dimension table, durable on return, then loadTable and a full read in a
fresh process. 1M rows (id, sym, price, qty, ts) in appends of 100,000.
Best of 3 runs; the figures are reported, never asserted."""
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

ROWS = 1_000_000
BATCH = 100_000
RUNS = 3


def frame(n):
    rng = np.random.default_rng(11)
    syms = np.array([f"S{i:03d}" for i in range(100)])
    return pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "sym": syms[rng.integers(0, 100, n)],
        "price": rng.random(n) * 100,
        "qty": rng.integers(1, 1000, n).astype(np.int32),
        "ts": np.datetime64("2024-01-02T09:30:00", "ms") + np.arange(n).astype("timedelta64[ms]"),
    })


def batches(df):
    out = []
    for s in range(0, len(df), BATCH):
        part = df.iloc[s:s + BATCH]
        out.append([tv._eval(part["id"].to_numpy()), tv.Vector.from_list(part["sym"].tolist(), type="SYMBOL"),
                    tv._eval(part["price"].to_numpy()), tv._eval(part["qty"].to_numpy()),
                    tv._eval(part["ts"].to_numpy())])
    return out


LOAD = textwrap.dedent("""
    import sys, time
    import _tervanecpp as tv
    tv.tv_init(["-home", sys.argv[1]])
    start = time.perf_counter()
    n = tv._global_exec('size(exec price from loadTable("dfs://%s", "t"))' % sys.argv[2])
    print(time.perf_counter() - start, int(str(n)))
""")


def main():
    df = frame(ROWS)
    with tempfile.TemporaryDirectory(dir=os.environ.get("KRV_BENCH_DIR")) as home:
        tv.tv_init(["-home", home])
        prepared = batches(df)
        conn_catalog = "bench"
        tv._global_exec('createCatalog("%s")' % conn_catalog)
        conn = tv.CatalogConnectionImpl.connect(conn_catalog)
        results = {}
        for run in range(RUNS):
            for kind in ("partitioned", "dimension"):
                schema = conn.create_schema(url=f"{kind[0]}{run}", engine="OLAP", partition_type="HASH",
                                            partition_scheme=[5, 8], locations=None, atomic="TRANS")
                if kind == "partitioned":
                    t = schema.create_partitioned_table(df.iloc[:1], "t", "id")
                else:
                    t = schema.create_dimension_table(df.iloc[:1], "t")
                start = time.perf_counter()
                for b in prepared:
                    tv._tableInsert(t, *b)
                elapsed = time.perf_counter() - start
                path = str(tv._global_exec(f'exec dbUrl from getSchemaByCatalog("{conn_catalog}") where schema = '
                                           f'"{kind[0]}{run}"')[0])
                out = subprocess.run([sys.executable, "-c", LOAD, home, path[len("dfs://"):]],
                                     capture_output=True, text=True, timeout=600)
                load_s, n = out.stdout.split()
                assert int(n) == ROWS, out.stderr
                best = results.get(kind, (float("inf"), float("inf")))
                results[kind] = (min(best[0], elapsed), min(best[1], float(load_s)))
        for kind, (append_s, load_s) in results.items():
            print(f"{kind:<12} append {ROWS / append_s / 1e6:6.2f} M rows/s ({ROWS // BATCH} appends of {BATCH})"
                  f"   loadTable + read in a new process {ROWS / load_s / 1e6:6.2f} M rows/s", flush=True)
        del conn
        tv.tv_uninit()


if __name__ == "__main__":
    main()
