"""A stream table with a Python subscriber: 1000-row batches (LONG id,
NANOTIMESTAMP ts, SYMBOL of 100 names, DOUBLE px, LONG qty) appended with
_tableInsert to a shared stream table whose Python handler notes the time it
receives each message. Reports rows/s from the first append until the handler
has seen every row, and the p50/p99 latency from append to handler. The batches
are numpy columns while DataFrames cannot be converted. Target: >= 1M rows/s.
Prints a table and asserts nothing."""
import os
import threading
import time

import numpy as np

import _tervanecpp as tv

ROWS = int(os.environ.get("KRV_BENCH_STREAM_ROWS", 10_000_000))
BATCH = 1000


def main():
    tv.tv_init([])
    st = tv.create_stream_table(
        {"id": "LONG", "ts": "NANOTIMESTAMP", "sym": "SYMBOL", "px": "DOUBLE", "qty": "LONG"}, 0, ROWS)
    tv._share(st, "bench_stream_py")
    batches = ROWS // BATCH
    sent = [0.0] * batches
    latency = [0.0] * batches
    seen = [0]
    done = threading.Event()

    def handler(msg, last):
        now = time.perf_counter()
        last = int(last)
        rows = (last + 1) - seen[0]
        for b in range(seen[0] // BATCH, (last + 1) // BATCH):
            latency[b] = now - sent[b]
        seen[0] += rows
        if seen[0] >= ROWS:
            done.set()

    topic = st.subscribe("bench", handler, handler_need_msg_id=True, throttle=0).submit()
    symbols = np.array(["S%d" % (i % 100) for i in range(BATCH)], dtype=object)
    ids = np.arange(BATCH, dtype=np.int64)
    ts = np.arange(BATCH, dtype=np.int64).astype("datetime64[ns]")
    px = np.linspace(100.0, 110.0, BATCH)
    qty = np.arange(BATCH, dtype=np.int64)
    insert = tv._tableInsert
    start = time.perf_counter()
    for b in range(batches):
        sent[b] = time.perf_counter()
        insert(st, ids, ts, symbols, px, qty)
    done.wait()
    seconds = time.perf_counter() - start
    topic.unsubscribe()
    latency.sort()
    print(f"{os.cpu_count()} hardware threads; {ROWS:,} rows in batches of {BATCH}")
    print(f"{'case':<34} {'rows/s':>14} {'p50 us':>10} {'p99 us':>10}")
    rate = ROWS / seconds
    print(f"{'stream table + Python handler':<34} {rate:>14.0f} {latency[len(latency) // 2] * 1e6:>10.1f} "
          f"{latency[len(latency) * 99 // 100] * 1e6:>10.1f}")
    print(f"rows/s target >= 1M: {'ok' if rate >= 1e6 else 'UNDER'}")


if __name__ == "__main__":
    main()
