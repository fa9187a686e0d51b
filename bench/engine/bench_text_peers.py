"""CSV reading and writing, each timed against its peers on the same file in
the same run.

Reading: a generated CSV of about SIZE_BYTES (default 1 GB; set the
environment variable TEXT_BENCH_BYTES to change it) with an INT id, a
SYMBOL-like text column, two DOUBLE columns (one with empty cells), a LONG
and a TIMESTAMP in ISO form.
  engine  `tv._loadText(path)` (one thread) and `tv._ploadText(path)` (its
          threads): map the file, infer each column's type over every row,
          convert into engine columns; the result is an engine table.
  peers   `pyarrow.csv.read_csv(path)` (multi-threaded, types inferred from
          the first block) and `polars.read_csv(path)` (multi-threaded,
          types inferred from the first 100 rows).
Trades: a 5M-row CSV of about 218 MB (a symbol, an ISO time with
microseconds, a price of two decimals, an INT quantity), read by
`tv._loadText` against `pandas.read_csv` and `polars.read_csv` with the
process pinned to one core, and `tv._ploadText` against them on every core;
rounds interleaved, best of RUNS, each side's rows, prices and quantities
checked equal to the engine's, the 1-minute load printed.
Writing: a 2M-row table of the same columns.
  engine  `tv._saveText(table, path)`; peer `DataFrame.to_csv(path, index=False)`.

Best of RUNS on both sides; ratio = engine / peer (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing. The peers
are used only here; the tests never install them."""
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

SIZE_BYTES = int(os.environ.get("TEXT_BENCH_BYTES", 1 << 30))
RUNS = int(os.environ.get("TEXT_BENCH_RUNS", 3))
WRITE_ROWS = 2_000_000


def best(call):
    times = []
    for _ in range(RUNS):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def frame(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows)
    y = np.round(rng.uniform(0, 1000, size=rows), 3)
    y[rng.random(rows) < 0.05] = np.nan
    ts = (np.datetime64("2024-01-02T09:30:00") + rng.integers(0, 6 * 3600 * 1000, size=rows).astype("timedelta64[ms]"))
    return pd.DataFrame({
        "id": np.arange(rows, dtype=np.int32) + seed * rows,
        "sym": np.array(["AAPL", "MSFT", "GOOG", "AMZN", "TSLA", "NVDA", "META", "IBM"])[rng.integers(0, 8, rows)],
        "x": x,
        "y": y,
        "qty": rng.integers(0, 10**12, size=rows),
        "ts": ts,
    })


def make_csv(path):
    block = 1_000_000
    seed = 0
    with open(path, "w") as f:
        while f.tell() < SIZE_BYTES:
            frame(block, seed).to_csv(f, index=False, header=seed == 0, date_format="%Y-%m-%dT%H:%M:%S.%f")
            seed += 1


TRADE_ROWS = 5_000_000


def make_trades(path):
    rng = np.random.default_rng(3)
    syms = np.array(["AAPL", "MSFT", "GOOG", "AMZN", "TSLA", "NVDA", "META", "IBM"])
    start = np.datetime64("2024-01-02T09:30:00")
    pd.DataFrame({
        "sym": syms[rng.integers(0, 8, TRADE_ROWS)],
        "time": start + np.sort(rng.integers(0, 6 * 3600 * 1000, TRADE_ROWS)).astype("timedelta64[ms]"),
        "price": np.round(rng.uniform(10, 500, TRADE_ROWS), 2),
        "qty": rng.integers(1, 10000, TRADE_ROWS),
    }).to_csv(path, index=False, date_format="%Y-%m-%dT%H:%M:%S.%f")


def interleaved(sides):
    times = {name: [] for name in sides}
    results = {}
    for _ in range(RUNS):
        for name, call in sides.items():
            gc.collect()
            start = time.perf_counter()
            results[name] = call()
            times[name].append(time.perf_counter() - start)
    return {name: min(t) for name, t in times.items()}, results


def check_trades(results, ours):
    got = ours.to_pandas()
    for name, peer in results.items():
        peer = peer if isinstance(peer, pd.DataFrame) else peer.to_pandas() if hasattr(peer, "to_pandas") else peer
        assert len(peer) == len(got) == TRADE_ROWS, name
        assert np.array_equal(np.asarray(peer["price"]), got["price"].to_numpy()), name
        assert np.array_equal(np.asarray(peer["qty"]), got["qty"].to_numpy()), name


def trades(work, pl):
    path = os.path.join(work, "trades.csv")
    make_trades(path)
    print(f"trades CSV of {os.path.getsize(path) / 1e6:,.0f} MB, {TRADE_ROWS:,} rows, best of {RUNS}")
    every, results = interleaved({"engine": lambda: tv._ploadText(path), "pandas": lambda: pd.read_csv(path),
                                  "polars": lambda: pl.read_csv(path)})
    check_trades({"pandas": results["pandas"], "polars": results["polars"]}, results["engine"])
    load_every = os.getloadavg()[0]
    del results
    # One core in a process of its own, pinned before any thread starts
    # (a thread keeps the cores it started with).
    child = subprocess.run([sys.executable, __file__, "--one-core", path], capture_output=True, text=True, check=True)
    one = json.loads(child.stdout.strip().splitlines()[-1])
    everywhere = os.sched_getaffinity(0)
    for label, got, load in (("one core", one, os.getloadavg()[0]), (f"{len(everywhere)} cores", every, load_every)):
        verb = "loadText" if label == "one core" else "ploadText"
        for peer in ("pandas", "polars"):
            print(f"{verb + ' / ' + peer + ', ' + label:<36} {got['engine']:8.2f} s  {got[peer]:8.2f} s   "
                  f"{got['engine'] / got[peer]:5.2f}   load {load:.1f}", flush=True)
    os.unlink(path)


def one_core(path):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import polars as pl

    tv.tv_init([])
    one, results = interleaved({"engine": lambda: tv._loadText(path), "pandas": lambda: pd.read_csv(path),
                                "polars": lambda: pl.read_csv(path)})
    check_trades({"pandas": results["pandas"], "polars": results["polars"]}, results["engine"])
    print(json.dumps(one))


def main():
    import polars as pl
    import pyarrow.csv as pacsv

    tv.tv_init([])
    work = tempfile.mkdtemp(prefix="bench_text_")
    trades(work, pl)
    path = os.path.join(work, "data.csv")
    make_csv(path)
    size = os.path.getsize(path)
    rows = len(tv._loadText(path).to_pandas(), ) if size < (64 << 20) else None
    print(f"CSV of {size / 2**20:,.0f} MiB, best of {RUNS}" + (f", {rows:,} rows" if rows else ""))
    print(f"{'reader':<28} {'engine':>10} {'peer':>10}   ratio")
    engine = best(lambda: tv._loadText(path))
    pengine = best(lambda: tv._ploadText(path))
    arrow = best(lambda: pacsv.read_csv(path))
    polars = best(lambda: pl.read_csv(path))
    for name, ours, peer in [("loadText / pyarrow", engine, arrow), ("loadText / polars", engine, polars),
                             ("ploadText / pyarrow", pengine, arrow), ("ploadText / polars", pengine, polars)]:
        print(f"{name:<28} {ours:8.2f} s  {peer:8.2f} s   {ours / peer:5.2f}", flush=True)
    os.unlink(path)

    df = frame(WRITE_ROWS, 1)
    df["ts"] = df["ts"].astype("datetime64[ms]")
    table = tv.Table.from_pandas(df) if hasattr(tv, "Table") else df
    out = os.path.join(work, "out.csv")
    ours = best(lambda: tv._saveText(table, out))
    peer = best(lambda: df.to_csv(out, index=False))
    print(f"{'saveText / pandas to_csv':<28} {ours:8.2f} s  {peer:8.2f} s   {ours / peer:5.2f}", flush=True)
    os.unlink(out)
    os.rmdir(work)
    tv.tv_uninit()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one-core"]:
        one_core(sys.argv[2])
    else:
        main()
