"""Sort benchmark: the engine's `sort` of one vector against polars and numpy
on inputs of several shapes.

Engine: `sort(x)` of a DOUBLE, LONG or INT vector (ascending, nulls first),
on as many query workers as TERVANE_WORKER_NUM says (else the cores).
polars: `Series.sort()` (nulls first), on its default threads
(POLARS_MAX_THREADS to change). numpy: `np.sort` (its default introsort,
one thread; NaN last, so the rows with nulls are compared without it).

Shapes (BENCH_SORT_ROWS rows, 10M by default): uniform doubles in
[100, 110) (prices), the same sorted, reversed, 16 distinct values, doubles
spread over twelve orders of magnitude with both signs, LONG over 2^40, INT
over 1e8, and prices with every tenth value null. The same data for every
side; each result is checked against polars' before timing; each figure is
the best of BENCH_SORT_RUNS runs (5).

For the single-threaded comparison run it with TERVANE_WORKER_NUM=1 and
POLARS_MAX_THREADS=1.
"""

import os
import time

import numpy as np
import polars as pl

import _tervanecpp as tv

ROWS = int(os.environ.get("BENCH_SORT_ROWS", "10000000"))
RUNS = int(os.environ.get("BENCH_SORT_RUNS", "5"))


def shapes(n):
    rng = np.random.default_rng(11)
    prices = 100 + 10 * rng.random(n)
    nulls = prices.copy()
    nulls[::10] = np.nan
    return {
        "random": prices,
        "sorted": np.sort(prices),
        "reversed": np.sort(prices)[::-1].copy(),
        "few_distinct": rng.integers(0, 16, n).astype(np.float64),
        "wide": (rng.random(n) * 2 - 1) * 10.0 ** rng.integers(0, 12, n),
        "long": rng.integers(0, 1 << 40, n, dtype=np.int64),
        "int": rng.integers(0, 100_000_000, n, dtype=np.int32),
        "with_nulls": nulls,
    }


def best(f):
    b = float("inf")
    for _ in range(RUNS):
        t = time.perf_counter()
        f()
        b = min(b, time.perf_counter() - t)
    return b * 1e3


def main():
    tv.tv_init([])
    workers = os.environ.get("TERVANE_WORKER_NUM", "cores")
    threads = os.environ.get("POLARS_MAX_THREADS", "default")
    print(f"{ROWS} rows; engine workers: {workers}; polars threads: {threads}; best of {RUNS} (ms)")
    print(f"{'shape':14s} {'engine':>9s} {'polars':>9s} {'numpy':>9s}  engine/polars  engine/numpy")
    for name, x in shapes(ROWS).items():
        v = tv.Vector.from_numpy(np.ascontiguousarray(x))
        s = pl.Series(x)
        if x.dtype == np.float64:
            s = s.fill_nan(None)
        expected = s.sort(nulls_last=False).to_numpy()
        got = tv._sort(v).to_numpy()
        if not np.array_equal(got, expected, equal_nan=True):
            raise SystemExit(f"{name}: the engine's result differs from polars'")
        engine = best(lambda: tv._sort(v))
        polars = best(lambda: s.sort(nulls_last=False))
        numpy_ = best(lambda: np.sort(x))
        print(f"{name:14s} {engine:9.1f} {polars:9.1f} {numpy_:9.1f}  {engine / polars:13.2f}  {engine / numpy_:12.2f}",
              flush=True)


if __name__ == "__main__":
    main()
