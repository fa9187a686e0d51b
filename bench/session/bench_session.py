"""Calls between Python and the engine, against baselines in the pybind11
peer module (bench/convert/peer) measured side by side in one run.

- Call overhead: _abs(-3) and _global_exec("1") against peer.engine_abs and
  peer.engine_exec, which do the same engine work directly and return an int;
  each should stay within 3x its baseline. Also the cost of an empty pybind11
  call (peer.noop).
- Engine loop calling Python: _each(FunctionDef(f), v) over a 100,000-element
  LONG vector with f = lambda x: x, against a Python loop calling f with the
  same kind of wrapper; per call within 2x.
- End to end: a 1M-row DataFrame into a session, a moving average by symbol,
  back to pandas, against pandas' rolling mean; at least 3x faster. Skipped
  while DataFrames cannot be converted.
Prints a table and asserts nothing."""
import os
import timeit

import _tervanecpp as tv
import peer
import session_timing

CALLS = 200_000
REPEATS = 5
LOOP = 100_000


def best_ns(statement, names, calls=CALLS):
    timer = timeit.Timer(statement, globals=names)
    return min(timer.repeat(REPEATS, calls)) / calls * 1e9


def best_seconds(function, repeats=REPEATS):
    return session_timing.best_seconds(function, repeats)


def row(label, mine, theirs, limit):
    ratio = mine / theirs
    verdict = "ok" if ratio <= limit else "OVER"
    print(f"{label:<50} {mine:>12.1f} {theirs:>12.1f} {ratio:>7.2f}x  (<= {limit}x {verdict})")


def call_overhead():
    names = {"tv": tv, "peer": peer}
    print(f"{'case':<50} {'ns/call':>12} {'baseline':>12} {'ratio':>8}")
    row("_abs(-3)", best_ns("tv._abs(-3)", names), best_ns("peer.engine_abs(-3)", names), 3)
    row('_global_exec("1")', best_ns('tv._global_exec("1")', names), best_ns('peer.engine_exec("1")', names), 3)
    print(f"{'empty pybind11 call (peer.noop())':<50} {best_ns('peer.noop()', names):>12.1f}")


def engine_loop():
    f = lambda x: x  # noqa: E731
    fd = tv.FunctionDef(f)
    v = tv._global_exec(f"til({LOOP})")
    try:
        iter(v)
        python_loop = lambda: [f(x) for x in v]  # noqa: E731
        how = "for x in v: f(x)"
    except TypeError:
        # Engine vectors are not iterable yet: the loop makes the same kind of
        # wrapper per element itself.
        values = list(range(LOOP))
        python_loop = lambda: [f(tv.Long(x)) for x in values]  # noqa: E731
        how = "for x in ints: f(Long(x))"
    mine = best_seconds(lambda: tv._each(fd, v)) / LOOP * 1e9
    theirs = best_seconds(python_loop) / LOOP * 1e9
    row(f"_each over {LOOP} (vs {how})", mine, theirs, 2)


def end_to_end():
    try:
        import numpy as np
        import pandas as pd
    except ImportError:
        print("end to end: skipped (pandas is not installed)")
        return
    rows = 1_000_000
    rng = np.random.default_rng(1)
    symbols = np.array([f"S{k:03d}" for k in range(100)], dtype=object)
    df = pd.DataFrame({"sym": symbols[rng.integers(0, 100, rows)], "price": rng.random(rows) * 100})
    s = tv.Session()
    try:
        s.variable({"t": df})
    except (tv.NotSupportedError, tv.DataError, TypeError) as e:
        print(f"end to end: skipped (DataFrame conversion: {e})")
        return

    def engine():
        s.variable({"t": df})
        s.exec("select sym, mavg(price, 20) from t context by sym").to_pandas()

    def pandas():
        df.groupby("sym")["price"].rolling(20).mean()

    mine = best_seconds(engine, 3)
    theirs = best_seconds(pandas, 3)
    print(f"{'end to end, 1M rows':<50} {mine * 1e3:>10.1f}ms {theirs * 1e3:>10.1f}ms "
          f"{theirs / mine:>7.2f}x faster  (>= 3x {'ok' if theirs / mine >= 3 else 'UNDER'})")


def main():
    tv.tv_init([])
    print(f"cores: {os.cpu_count()}")
    call_overhead()
    engine_loop()
    end_to_end()
    tv.tv_uninit()


if __name__ == "__main__":
    main()
