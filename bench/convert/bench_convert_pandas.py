"""DataFrames into engine tables and back, timed side by side with pyarrow
doing the same round trip: Table.from_pandas against pyarrow.Table.from_pandas,
to_pandas against pyarrow's to_pandas, the same frame Arrow-backed, and
fast_convert of LONG tables. Best of 5 runs; the figures are reported, never
asserted. Then a 10M-row frame with a text column of each pandas kind, time
and peak memory against pyarrow (bench_text_frame.py).

First, tables to pandas cold, against the peers (pyarrow; polars where it is
installed): a fresh table on each side for every call (made before the
clock starts), the sides interleaved call by call, best of TARGET_RUNS, both
results checked equal, the machine's load printed. Cases: 1M rows of 10
DOUBLE columns, of 10 numeric and temporal columns of mixed dtypes, a
STRING column of 1M distinct texts, and a SYMBOL column of 1M distinct
texts against pyarrow's dictionary-to-str (the cast to string, then
to_pandas)."""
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
TARGET_ROWS = 1_000_000
TARGET_RUNS = 9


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


def target_cases(n):
    """name -> (frame, engine types, the peer's conversion of a pyarrow table)."""
    rng = np.random.default_rng(2)
    doubles = pd.DataFrame({f"d{i}": rng.random(n) for i in range(10)})
    with_null = rng.integers(-10**6, 10**6, n).astype("float64")
    with_null[rng.choice(n, n // 100, replace=False)] = np.nan
    mixed = pd.DataFrame({
        "i32": rng.integers(-10**9, 10**9, n).astype("int32"), "i64": rng.integers(-10**12, 10**12, n),
        "i64b": rng.integers(0, 10**6, n), "f64": rng.random(n), "f64b": rng.random(n),
        "f32": rng.random(n).astype("float32"), "b": rng.random(n) < 0.5, "nulls": with_null,
        "ts": np.datetime64("2024-01-01", "ns") + rng.integers(0, 10**15, n).astype("timedelta64[ns]"),
        "ms": np.datetime64("2024-01-01", "ms") + rng.integers(0, 10**12, n).astype("timedelta64[ms]"),
    })  # fmt: skip
    texts = pd.Series(rng.permutation(n)).astype(str).to_numpy(dtype=object)
    strings = pd.DataFrame({"s": pd.Series(texts, dtype=object)})
    plain = lambda t: t.to_pandas()  # noqa: E731
    return {
        "10 DOUBLE": (doubles, {}, plain),
        "10 mixed numeric": (mixed, {"nulls": "LONG"}, plain),
        "STRING distinct": (strings, {}, plain),
        "SYMBOL distinct": (strings, {"s": "SYMBOL"},
                            lambda t: t.cast(pa.schema([("s", pa.string())])).to_pandas()),
    }


def peer_tables(frame, name):
    """Fresh pyarrow tables of the frame (SYMBOL: dictionary-encoded)."""
    if name.startswith("SYMBOL"):
        return lambda: pa.table({"s": pa.array(frame["s"].to_numpy()).dictionary_encode()})
    return lambda: pa.Table.from_pandas(frame, preserve_index=False)


def to_pandas_targets():
    try:
        import polars as pl
    except ImportError:
        pl = None
    print(f"Table.to_pandas cold, n={TARGET_ROWS:,}, best of {TARGET_RUNS}; load {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores; polars {'installed' if pl else 'not installed'}", flush=True)
    print(f"{'case':<20} {'engine ms':>10} {'pyarrow ms':>11} {'polars ms':>10} {'x best peer':>12}")
    for name, (frame, types, peer) in target_cases(TARGET_ROWS).items():
        make_arrow = peer_tables(frame, name)
        sides = {
            "engine": (lambda: tv.Table.from_pandas(frame, types=types), lambda t: t.to_pandas()),
            "pyarrow": (make_arrow, peer),
        }
        if pl is not None:
            to_str = name.startswith("SYMBOL")
            sides["polars"] = (lambda: pl.from_arrow(make_arrow()),
                               lambda t: (t.cast({"s": pl.String}) if to_str else t).to_pandas())
        best_of = dict.fromkeys(sides, float("inf"))
        results = {}
        for _ in range(TARGET_RUNS):
            for side, (make, convert) in sides.items():
                source = make()
                gc.collect()
                start = time.perf_counter()
                result = convert(source)
                best_of[side] = min(best_of[side], time.perf_counter() - start)
                results[side] = result
                del source, result
        for side in sides:
            if side != "engine":
                pd.testing.assert_frame_equal(results["engine"], results[side], check_dtype=False)
        del results
        peers = [best_of[s] for s in sides if s != "engine"]
        polars_ms = f"{best_of['polars'] * 1e3:10.2f}" if "polars" in best_of else f"{'-':>10}"
        print(f"{name:<20} {best_of['engine'] * 1e3:10.2f} {best_of['pyarrow'] * 1e3:11.2f} {polars_ms} "
              f"{best_of['engine'] / min(peers):12.2f}", flush=True)
    print(f"load after {os.getloadavg()[0]:.1f}", flush=True)


def main():
    tv.tv_init([])
    to_pandas_targets()
    gc.collect()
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
    bench_text_frame.cold_report(os.path.dirname(tv.__file__))


if __name__ == "__main__":
    main()
