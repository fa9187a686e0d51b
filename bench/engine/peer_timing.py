"""The timing rule the peer benchmarks of this folder share (imported by
them; running this file does nothing): the best of `runs` calls, each after a
garbage collection, each result dropped before the next call."""
import gc
import time


def best_of(call, runs):
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)
