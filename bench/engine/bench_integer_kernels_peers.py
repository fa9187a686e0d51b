"""Integer sums on one thread against numpy and polars: `sum` of 10M LONG
values, `rowSum` of three 10M LONG and three 10M DOUBLE vectors, `msum` of
LONG and INT and `mavg` of LONG (window 20), and the DOUBLE forms of `msum`
and `mavg` beside them. Same data on every side, results checked equal.

Engine side: `tv._sum(v)` (and the others) on engine vectors made once from
the numpy arrays, with one query worker (TERVANE_WORKER_NUM=1, set here).
Integer sums are exact: a total outside LONG's range raises the overflow
error, so the engine watches every add.
Peers: numpy (`a.sum()`, `a + b + c`, window sums as differences of
`np.cumsum`) and polars (`s.sum()`, `pl.sum_horizontal`, `s.rolling_sum(20)`,
`s.rolling_mean(20)`) with one thread (POLARS_MAX_THREADS=1, set here);
neither watches for overflow. The `_nulls` rows put a null in 5% of the rows
and take a window's sum or mean from its first value on (minPeriods 1,
polars' min_samples=1); numpy has no null, so no numpy side there.

Each round times every side of a row once, in turn; a side's figure is its
best of RUNS rounds. ratio = engine / the faster peer (at or below 1.00: the
engine is as fast or faster). Prints the machine's load before and after and
a table, and fails when a result differs from polars'.

    PYTHONPATH=build/python python3 bench/engine/bench_integer_kernels_peers.py [row ...]"""
import gc
import os
import sys
import time

os.environ["TERVANE_WORKER_NUM"] = "1"
os.environ["POLARS_MAX_THREADS"] = "1"

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402

import _tervanecpp as tv  # noqa: E402

RUNS = 7
N = 10_000_000
W = 20
LONG_MIN = np.iinfo(np.int64).min


def rolling_diff(a, w):
    """numpy's window sums: differences of the running sum (int64, wrapping)."""
    c = np.cumsum(a, dtype=a.dtype if a.dtype.kind == "f" else np.int64)
    out = np.empty_like(c)
    out[:w] = c[:w]
    out[w:] = c[w:] - c[:-w]
    return out


def same_longs(ours, peer):
    """Equal nulls and equal values elsewhere, compared as int64."""
    nulls = tv._isNull(ours).to_numpy().astype(bool)
    values = tv._nullFill(ours, tv.Long(0)).to_numpy()
    return (np.array_equal(nulls, peer.is_null().to_numpy())
            and np.array_equal(values, peer.fill_null(0).cast(pl.Int64).to_numpy()))


def polars_doubles(s):
    return s.cast(pl.Float64).fill_null(float("nan")).to_numpy()


def close_doubles(ours, peer):
    a, b = ours.to_numpy(), polars_doubles(peer)
    return a.shape == b.shape and np.allclose(a, b, rtol=1e-12, atol=0, equal_nan=True)


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    tv.tv_init([])
    rng = np.random.default_rng(75)
    # Prices times quantities: |value| < 2^40, far from overflow, so every
    # block takes the engine's fast path.
    longs = [rng.integers(-(1 << 40), 1 << 40, N) for _ in range(3)]
    ints = rng.integers(-(1 << 26), 1 << 26, N).astype(np.int32)  # window sums inside INT
    doubles = [rng.normal(100.0, 5.0, N) for _ in range(3)]
    missing = rng.random(N) < 0.05
    holed = longs[0].copy()
    holed[missing] = LONG_MIN

    L = [tv.Vector.from_numpy(a) for a in longs]
    D = [tv.Vector.from_numpy(a) for a in doubles]
    I32 = tv.Vector.from_numpy(ints)
    LH = tv.Vector.from_numpy(holed)
    ls = [pl.Series(a) for a in longs]
    ds = [pl.Series(a) for a in doubles]
    i32s = pl.Series(ints)
    lhs = pl.from_arrow(pa.array(longs[0], mask=missing))
    lframe = pl.DataFrame({"a": ls[0], "b": ls[1], "c": ls[2]})
    dframe = pl.DataFrame({"a": ds[0], "b": ds[1], "c": ds[2]})
    w, one = tv.Int(W), tv.Int(1)
    horizontal = pl.sum_horizontal("a", "b", "c")

    # name, engine, numpy (or None), polars, check(engine result, polars result)
    rows = [
        ("sum LONG", lambda: tv._sum(L[0]), lambda: longs[0].sum(), lambda: ls[0].sum(),
         lambda ours, peer: int(str(ours)) == peer),
        ("sum LONG_nulls", lambda: tv._sum(LH), None, lambda: lhs.sum(),
         lambda ours, peer: int(str(ours)) == peer),
        ("rowSum LONG x3", lambda: tv._rowSum(L[0], L[1], L[2]), lambda: longs[0] + longs[1] + longs[2],
         lambda: lframe.select(horizontal).to_series(), same_longs),
        ("rowSum DOUBLE x3", lambda: tv._rowSum(D[0], D[1], D[2]), lambda: doubles[0] + doubles[1] + doubles[2],
         lambda: dframe.select(horizontal).to_series(), close_doubles),
        ("msum LONG", lambda: tv._msum(L[0], w), lambda: rolling_diff(longs[0], W),
         lambda: ls[0].rolling_sum(W), same_longs),
        ("msum INT", lambda: tv._msum(I32, w), lambda: rolling_diff(ints, W),
         lambda: i32s.rolling_sum(W), same_longs),
        ("msum LONG_nulls", lambda: tv._msum(LH, w, one), None, lambda: lhs.rolling_sum(W, min_samples=1), same_longs),
        ("mavg LONG", lambda: tv._mavg(L[0], w), lambda: rolling_diff(longs[0], W) / W,
         lambda: ls[0].rolling_mean(W), close_doubles),
        ("mavg LONG_nulls", lambda: tv._mavg(LH, w, one), None, lambda: lhs.rolling_mean(W, min_samples=1),
         close_doubles),
        ("msum DOUBLE", lambda: tv._msum(D[0], w), lambda: rolling_diff(doubles[0], W),
         lambda: ds[0].rolling_sum(W), close_doubles),
        ("mavg DOUBLE", lambda: tv._mavg(D[0], w), lambda: rolling_diff(doubles[0], W) / W,
         lambda: ds[0].rolling_mean(W), close_doubles),
    ]
    only = set(sys.argv[1:])
    print(f"{N:,} rows, window {W}, one thread on every side, best of {RUNS} interleaved rounds")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'kernel':<18} {'engine':>10} {'numpy':>10} {'polars':>10}   ratio  load")
    failed = []
    for name, ours, numpy_side, polars_side, check in rows:
        if only and name not in only and name.split()[0] not in only:
            continue
        load = os.getloadavg()[0]
        sides = [("engine", ours), ("numpy", numpy_side), ("polars", polars_side)]
        best = {side: float("inf") for side, call in sides if call is not None}
        results = {}
        for _ in range(RUNS):
            for side, call in sides:
                if call is None:
                    continue
                seconds, result = timed(call)
                best[side] = min(best[side], seconds)
                results[side] = result
                del result
        if not check(results["engine"], results["polars"]):
            failed.append(name)
        del results
        peer = min(t for side, t in best.items() if side != "engine")
        numpy_text = f"{best['numpy'] * 1e3:7.2f} ms" if "numpy" in best else f"{'-':>10}"
        print(f"{name:<18} {best['engine'] * 1e3:7.2f} ms {numpy_text} {best['polars'] * 1e3:7.2f} ms"
              f"   {best['engine'] / peer:5.2f}  {load:4.1f}", flush=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    tv.tv_uninit()
    if failed:
        sys.exit("results differ from polars': " + ", ".join(failed))


if __name__ == "__main__":
    main()
