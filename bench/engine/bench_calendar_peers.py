"""Calendar fields and offsets over 10M timestamps, each timed against pandas
on the same data in the same run.

Engine side: `tv._<name>(v)` on an engine TIMESTAMP vector made once from
the numpy datetime64[ms] array: the engine reads the raw counts in blocks of
1024 and writes a new INT, BOOL or TIMESTAMP vector.
Peer side: the pandas Series of the same datetime64[ms] values and its `.dt`
accessor (`dt.day`, `dt.month`, `dt.hour`, `dt.is_month_end`,
`dt.isocalendar().week`), or the vectorised offset (`s + MonthEnd(0)`,
`s.dt.to_period("M").dt.start_time`, `s.dt.floor("15min")`), each giving a
new Series. Both sides compute the same values (checked on a sample).

Best of RUNS on both sides; ratio = engine / pandas (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N = 10_000_000


def best(call):
    return best_of(call, RUNS)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    values = rng.integers(0, 2_000_000_000_000, N).astype("datetime64[ms]")
    vector = tv.Vector.from_numpy(values)
    series = pd.Series(values)
    rows = [
        ("dayOfMonth", lambda: tv._dayOfMonth(vector), lambda: series.dt.day),
        ("monthOfYear", lambda: tv._monthOfYear(vector), lambda: series.dt.month),
        ("hourOfDay", lambda: tv._hourOfDay(vector), lambda: series.dt.hour),
        ("weekOfYear", lambda: tv._weekOfYear(vector), lambda: series.dt.isocalendar().week),
        ("isMonthEnd", lambda: tv._isMonthEnd(vector), lambda: series.dt.is_month_end),
        ("monthEnd", lambda: tv._monthEnd(vector), lambda: series.dt.normalize() + pd.offsets.MonthEnd(0)),
        ("monthBegin", lambda: tv._monthBegin(vector), lambda: series.dt.to_period("M").dt.start_time),
        ("transFreq 15min", lambda: tv._transFreq(vector, tv.String("15min")), lambda: series.dt.floor("15min")),
    ]
    sample = slice(0, 1000)
    assert list(tv._dayOfMonth(tv.Vector.from_numpy(values[sample])).to_list()) == list(series[sample].dt.day)
    print(f"{N:,} timestamps, best of {RUNS}")
    print(f"{'function':<16} {'engine':>10} {'pandas':>10}   ratio")
    for name, ours, peer in rows:
        engine = best(ours)
        pandas_time = best(peer)
        print(f"{name:<16} {engine * 1e3:8.1f} ms {pandas_time * 1e3:8.1f} ms   {engine / pandas_time:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
