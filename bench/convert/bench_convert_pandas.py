"""DataFrames into engine tables and back, timed side by side with pyarrow
doing the same round trip: Table.from_pandas against pyarrow.Table.from_pandas,
to_pandas against pyarrow's to_pandas, the same frame Arrow-backed, and
fast_convert of LONG tables. Best of 5 runs; the figures are reported, never
asserted. Then a 10M-row frame with a text column of each pandas kind, time
and peak memory against pyarrow (bench_text_frame.py)."""
import gc
import os
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import _tervanecpp as tv

RUNS = 5
SIZES = (1_000_000, 10_000_000)
TYPES = {"sym": "SYMBOL"}


def best(call):
    times = []
    for _ in range(RUNS):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def frame(n):
    rng = np.random.default_rng(1)
    words = np.array([f"text-{i:04d}" for i in range(1000)], dtype=object)
    some = lambda: rng.choice(n, n // 100, replace=False)  # noqa: E731
    int64 = pd.array(rng.integers(-10**9, 10**9, n), dtype="Int64")
    int64[some()] = pd.NA
    f64 = rng.random(n)
    f64[some()] = np.nan
    f32 = rng.random(n).astype("float32")
    f32[some()] = np.nan
    text = words[rng.integers(0, 1000, n)]
    text[some()] = None
    sym = words[rng.integers(0, 1000, n)]
    sym[some()] = None
    stamps = np.datetime64("2024-01-01", "ns") + rng.integers(0, 10**15, n).astype("timedelta64[ns]")
    with_nat = stamps.copy()
    with_nat[some()] = np.datetime64("NaT")
    return pd.DataFrame({
        "i64": rng.integers(-10**12, 10**12, n), "i32": rng.integers(-10**9, 10**9, n).astype("int32"),
        "I64": int64, "f64": f64, "f32": f32, "b": rng.random(n) < 0.5, "str": text, "sym": sym,
        "ts": stamps, "ts_nat": with_nat,
    })  # fmt: skip


def row(label, ours, peer=None, peer_name="", n=None):
    line = f"{label:<44} {ours * 1e3:9.2f} ms"
    if peer is not None:
        line += f"   {peer_name} {peer * 1e3:9.2f} ms   ours/peer {ours / peer:5.2f}"
    if n is not None:
        line += f"   {ours / n * 1e9:6.1f} ns/row"
    print(line, flush=True)


def run(n, per_row):
    df = frame(n)
    peer_in = best(lambda: pa.Table.from_pandas(df, preserve_index=False))
    ours_in = best(lambda: tv.Table.from_pandas(df, types=TYPES))
    row(f"Table.from_pandas n={n:,}", ours_in, peer_in, "pyarrow.Table.from_pandas", n)
    per_row[("from_pandas", n)] = ours_in / n

    t = tv.Table.from_pandas(df, types=TYPES)
    arrow_table = pa.Table.from_pandas(df, preserve_index=False)
    peer_out = best(arrow_table.to_pandas)
    ours_out = best(t.to_pandas)
    row(f"Table.to_pandas n={n:,}", ours_out, peer_out, "pyarrow to_pandas", n)
    per_row[("to_pandas", n)] = ours_out / n
    del t

    backed = arrow_table.to_pandas(types_mapper=pd.ArrowDtype)
    del arrow_table
    ours_arrow = best(lambda: tv.Table.from_pandas(backed, types=TYPES))
    row(f"Table.from_pandas Arrow-backed n={n:,}", ours_arrow, ours_in, "numpy-backed (ours)", n)
    per_row[("from_pandas arrow", n)] = ours_arrow / n
    del backed, df

    longs = tv.convert_table({f"c{i}": np.arange(n, dtype="int64") for i in range(10)}, {})
    row(f"fast_convert 10 LONG columns n={n:,}", best(lambda: tv.fast_convert(longs)))
    del longs


def main():
    tv.tv_init([])
    per_row = {}
    for n in SIZES:
        run(n, per_row)
    print("cost per row at 10M over 1M (at most 1.5):")
    for key in sorted({k for k, _ in per_row}):
        small, large = per_row[(key, SIZES[0])], per_row[(key, SIZES[1])]
        print(f"  {key:<28} {large / small:5.2f}")
    del per_row
    gc.collect()
    import bench_text_frame

    bench_text_frame.report(os.path.dirname(tv.__file__))


if __name__ == "__main__":
    main()
