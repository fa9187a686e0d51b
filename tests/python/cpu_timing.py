"""Timings a verdict may compare. A verdict that compares one measured time
with another (or where a stop landed with the whole call) compares CPU
time, which a wait for a core does not add to, and quantities of at least
FLOOR_SECONDS of it: a millisecond of scheduling on two loaded cores is then
half a percent of either. The work measured is grown at run time until it
costs that much in the build that runs it (an unoptimized or sanitized
module is many times slower), up to a cap; short of the floor at the cap,
the test fails saying so, on every run."""
import time

import pytest

FLOOR_SECONDS = 0.2


def thread_cpu(fn):
    """The CPU seconds the calling thread spends in fn()."""
    start = time.thread_time()
    fn()
    return time.thread_time() - start


def process_cpu(fn):
    """The CPU seconds the process spends (on every thread) in fn()."""
    start = time.process_time()
    fn()
    return time.process_time() - start


def repeats_costing(fn, floor=FLOOR_SECONDS, cap=1 << 16, clock=thread_cpu):
    """The number of calls of fn() in a row that cost at least `floor` CPU
    seconds (doubled from one up to `cap`). Fails the test when `cap` calls
    still cost less."""
    repeats = 1
    while True:
        cost = clock(lambda: [fn() for _ in range(repeats)])
        if cost >= floor:
            return repeats
        if repeats >= cap:
            pytest.fail("%d calls of %s cost only %.3f s of CPU, under the floor of %.1f s a timing verdict needs: "
                        "the test's work is too small for this build (raise its cap)"
                        % (repeats, getattr(fn, "__name__", "the work"), cost, floor))
        repeats *= 2


def best_cpu(fn, repeats, rounds=3, clock=thread_cpu):
    """The least CPU seconds of `rounds` runs of `repeats` calls of fn() in a row."""
    return min(clock(lambda: [fn() for _ in range(repeats)]) for _ in range(rounds))
