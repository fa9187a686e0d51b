"""Stored (catalog) tables: appends to a HASH-partitioned table and to a
dimension table, durable on return, then loadTable and a full read in a
fresh process. 1M rows (id, sym, price, qty, ts) in appends of 100,000.
Best of 3 runs.

Then the cost of one append against the partition's size: a single-row
append to a dimension table (one partition) of 1k, 1M and 10M rows (id,
price), median of 15, and the ratio 10M/1k (an append writes a segment, so
it should stay near 1); and a 1M-row append against writing the same column
bytes with numpy.tofile (both synced to disk), as a ratio. The figures are
reported, never asserted."""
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


SIZES = (1_000, 1_000_000, 10_000_000)
SINGLE_RUNS = 15


def fresh_dimension(conn, url, rows):
    """A dimension table (id LONG, price DOUBLE) holding `rows` rows, written in one append."""
    schema = conn.create_schema(url=url, engine="OLAP", partition_type="HASH", partition_scheme=[5, 8],
                                locations=None, atomic="TRANS")
    t = schema.create_dimension_table(pd.DataFrame({"id": np.array([], dtype=np.int64), "price": np.array([])}), "t")
    if rows:
        ids = np.arange(rows, dtype=np.int64)
        tv._tableInsert(t, tv._eval(ids), tv._eval(ids * 0.5))
    return t


def single_row_appends(conn):
    one = (tv._eval(np.array([-1], dtype=np.int64)), tv._eval(np.array([1.5])))
    medians = {}
    for n in SIZES:
        t = fresh_dimension(conn, f"single{n}", n)
        times = []
        for _ in range(SINGLE_RUNS):
            start = time.perf_counter()
            tv._tableInsert(t, *one)
            times.append(time.perf_counter() - start)
        medians[n] = float(np.median(times))
        print(f"single-row append to a partition of {n:>10,} rows: {medians[n] * 1e3:7.2f} ms (median of "
              f"{SINGLE_RUNS})", flush=True)
        del t
    print(f"single-row append, ratio 10M / 1k rows: {medians[SIZES[-1]] / medians[SIZES[0]]:.2f}", flush=True)


def bulk_append_vs_tofile(conn, home):
    n = 1_000_000
    ids = np.arange(n, dtype=np.int64)
    price = ids * 0.5
    cols = (tv._eval(ids), tv._eval(price))
    best_append = best_file = float("inf")
    for run in range(RUNS):
        t = fresh_dimension(conn, f"bulk{run}", 0)
        start = time.perf_counter()
        tv._tableInsert(t, *cols)
        best_append = min(best_append, time.perf_counter() - start)
        path = os.path.join(home, f"tofile{run}.bin")
        start = time.perf_counter()
        with open(path, "wb") as f:
            ids.tofile(f)
            price.tofile(f)
            f.flush()
            os.fsync(f.fileno())
        best_file = min(best_file, time.perf_counter() - start)
        os.remove(path)
    mb = (ids.nbytes + price.nbytes) / 1e6
    print(f"1M-row append (id, price; {mb:.0f} MB): {best_append * 1e3:7.2f} ms; numpy.tofile + fsync of the same "
          f"bytes: {best_file * 1e3:7.2f} ms; ratio {best_append / best_file:.2f}", flush=True)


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
                template = tv.Table.from_pandas(df.iloc[:0], types={"sym": "STRING"})  # columns and types only
                if kind == "partitioned":
                    t = schema.create_partitioned_table(template, "t", "id")
                else:
                    t = schema.create_dimension_table(template, "t")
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
        single_row_appends(conn)
        bulk_append_vs_tofile(conn, home)
        del conn
        tv.tv_uninit()


if __name__ == "__main__":
    main()
