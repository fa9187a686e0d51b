"""The cost of storing a persisted subscription's offset as each handler call
ends.

One shared stream table, one Python handler; 2000 rounds of: append one row,
wait until the handler has taken it (so each row is one call; the
store of a call overlaps the next append).
The same rounds run with persistOffset off (the peer: what a subscription
costs without a stored offset) and on (a slot of the offset file written in
place at the end of every call), over a table in memory and over one
persisted with flushMode "sync" (whose offsets are flushed to the disk too). Per call: the wall time of a
round (the handler's thread does the store), best of 5 runs, runs of the
three kinds interleaved. The handler checks it got every row in order.
Prints the figures, the ratios to the peer and the 1-minute load; asserts
nothing but the rows."""
import os
import tempfile
import threading
import time

import _tervanecpp as tv

ROUNDS = 2000
RUNS = 5


def one_run(kind, k):
    t = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
    tv._share(t, "bench_offsets_%s_%d" % (kind, k))
    if kind.startswith("sync"):
        t.enable_persistence(asyn_write=False, flush_mode="sync")
    got = []
    called = threading.Semaphore(0)

    def handler(m):
        got.append(int(m[0][0]))
        called.release()

    topic = t.subscribe("act", handler).persist_offset(not kind.endswith("off")).submit()
    try:
        start = time.perf_counter()
        for i in range(ROUNDS):
            tv._tableInsert(t, [i], [0.0])
            called.acquire()
        spent = time.perf_counter() - start
        assert got == list(range(ROUNDS)), kind
    finally:
        topic.unsubscribe()
    return spent / ROUNDS


def main():
    home = tempfile.mkdtemp(prefix="bench_offsets_")
    tv.tv_init(["-home", home])
    best = {"off": float("inf"), "on": float("inf"), "sync off": float("inf"), "sync": float("inf")}
    for k in range(RUNS):
        for kind in best:
            best[kind] = min(best[kind], one_run(kind, k))
    tv.tv_uninit()
    print("per handler call, best of %d runs of %d calls (1-minute load %.2f)" % (RUNS, ROUNDS, os.getloadavg()[0]))
    for kind, peer, label in [("on", "off", "in memory"), ("sync", "sync off", "persisted, flushMode sync")]:
        print("%-28s persistOffset on %9.1f us, off (peer) %9.1f us, ratio %.2f (+%.1f us a call)" % (
            label, best[kind] * 1e6, best[peer] * 1e6, best[kind] / best[peer], (best[kind] - best[peer]) * 1e6))


if __name__ == "__main__":
    main()
