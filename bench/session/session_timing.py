"""The timing rule the session benchmarks of this folder share (imported by
them; running this file does nothing): the best of `repeats` calls of
`function`, each timed with time.perf_counter."""
import time


def best_seconds(function, repeats):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best
