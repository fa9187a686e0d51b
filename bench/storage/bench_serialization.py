"""dumps/loads of a 1M-row mixed table, side by side with pyarrow's IPC
stream (write into a BufferOutputStream then to_pybytes; read from an
io.BytesIO, which copies into owned buffers as loads must) and with pickle
(protocol 5) of the DataFrame; dump/load through a file object in MB/s.
Best of 5 runs, the sides' runs alternating; the figures are reported,
never asserted."""
import gc
import io
import pickle
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import _tervanecpp as tv

RUNS = 5
ROWS = 1_000_000


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def best(call):
    return min(timed(call) for _ in range(RUNS))


def best_interleaved(*calls):
    # Runs of the sides alternate, so that no side is always measured in the
    # state (allocator, caches) another side's runs leave behind.
    times = [[] for _ in calls]
    for _ in range(RUNS):
        for i, call in enumerate(calls):
            times[i].append(timed(call))
    return [min(t) for t in times]


def frame(n):
    rng = np.random.default_rng(7)
    syms = np.array([f"S{i:03d}" for i in range(100)])
    return pd.DataFrame({
        "sym": pd.Categorical(syms[rng.integers(0, 100, n)]),
        "id": np.arange(n, dtype=np.int64),
        "price": rng.random(n) * 100,
        "qty": rng.integers(1, 1000, n).astype(np.int32),
        "ts": (np.datetime64("2024-01-02T09:30:00", "ms") + rng.integers(0, 10**7, n).astype("timedelta64[ms]")),
        "side": rng.random(n) < 0.5,
        "note": np.array([f"n{i % 997}" for i in range(n)], dtype=object),
    })


def engine_table(df):
    # Column by column (untimed): the DataFrame conversion is another group's.
    columns = [
        tv.Vector.from_list(df["sym"].astype(str).tolist(), type="SYMBOL"),
        tv._eval(df["id"].to_numpy()),
        tv._eval(df["price"].to_numpy()),
        tv._eval(df["qty"].to_numpy()),
        tv._eval(df["ts"].to_numpy()),
        tv._eval(df["side"].to_numpy()),
        tv.Vector.from_list(df["note"].tolist(), type="STRING"),
    ]
    return tv._table(*columns)


def main():
    tv.tv_init([])
    df = frame(ROWS)
    table = engine_table(df)
    arrow = pa.Table.from_pandas(df, preserve_index=False)

    def arrow_write():
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, arrow.schema) as writer:
            writer.write_table(arrow)
        return sink.getvalue().to_pybytes()

    arrow_bytes = arrow_write()
    data = tv.dumps(table)

    def arrow_read():
        return pa.ipc.open_stream(io.BytesIO(arrow_bytes)).read_all()

    pickled = pickle.dumps(df, protocol=5)
    rows = [
        ("dumps", *best_interleaved(lambda: tv.dumps(table), arrow_write, lambda: pickle.dumps(df, protocol=5))),
        ("loads", *best_interleaved(lambda: tv.loads(data), arrow_read, lambda: pickle.loads(pickled))),
    ]
    for label, ours, arrow_t, pickle_t in rows:
        print(f"{label:<6} {ROWS / ours / 1e6:7.2f} M rows/s   pyarrow IPC {ROWS / arrow_t / 1e6:7.2f} M rows/s "
              f"(ratio {arrow_t / ours:4.2f})   pickle {ROWS / pickle_t / 1e6:7.2f} M rows/s "
              f"(ratio {pickle_t / ours:4.2f})", flush=True)
    mb = len(data) / 1e6

    def dump_file():
        f = io.BytesIO()
        tv.dump(table, f)
        return f

    def load_file():
        return tv.load(io.BytesIO(data))

    print(f"dump to a file object {mb / best(dump_file):8.1f} MB/s   load {mb / best(load_file):8.1f} MB/s "
          f"({mb:.1f} MB)", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
