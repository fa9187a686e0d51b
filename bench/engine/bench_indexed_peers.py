"""Indexed-series built-ins over 10M rows, each timed against pandas on the
same data in the same run.

Data: 10M ascending NANOTIMESTAMP labels one to three seconds apart with
random doubles, made once on each side (engine: `Matrix.from_pandas(s)`, an
indexed series; pandas: the Series with its DatetimeIndex).
- asFreq: `tv._asFreq(s, "1min")` against `s.asfreq("1min")`: the values at
  every minute from the first to the last label (nulls where none).
- resample: `tv._resample(s, "5min", tv._sum)` (and `_avg`, `_max`) against
  `s.resample("5min").sum(min_count=1)` (`mean`, `max`): one aggregate per bin.
- loc: `tv._loc(s, pair(a, b))` against `s.loc[a:b]`: a slice of labels
  holding the middle half of the rows.
- merge: `tv._merge(s, t, "outer")` against `pd.concat([s, t], axis=1,
  join="outer")`, t every third row of s shifted by one nanosecond.
- add: `s + t` (aligned on the union of labels) against pandas `s + t`.

Best of RUNS on both sides; ratio = engine / pandas (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 3
N = 10_000_000


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    times = pd.Timestamp("2024-01-01").value + np.cumsum(rng.integers(1, 4, N)) * 10**9
    s = pd.Series(rng.normal(size=N), index=pd.DatetimeIndex(times))
    t = pd.Series(rng.normal(size=len(times[::3])), index=pd.DatetimeIndex(times[::3] + 1))
    es, et = tv.Matrix.from_pandas(s), tv.Matrix.from_pandas(t)
    a, b = s.index[N // 4], s.index[3 * N // 4]
    span = tv._pair(tv.NanoTimestamp(a.value), tv.NanoTimestamp(b.value))
    cases = [
        ("asFreq 1min", lambda: tv._asFreq(es, "1min"), lambda: s.asfreq("1min")),
        ("resample sum", lambda: tv._resample(es, "5min", tv._sum), lambda: s.resample("5min").sum(min_count=1)),
        ("resample avg", lambda: tv._resample(es, "5min", tv._avg), lambda: s.resample("5min").mean()),
        ("resample max", lambda: tv._resample(es, "5min", tv._max), lambda: s.resample("5min").max()),
        ("loc slice", lambda: tv._loc(es, span), lambda: s.loc[a:b].copy()),
        ("merge outer", lambda: tv._merge(es, et, "outer"), lambda: pd.concat([s, t], axis=1, join="outer", sort=True)),
        ("add aligned", lambda: tv._add(es, et), lambda: s + t),
    ]
    print(f"{N:,} rows, best of {RUNS}")
    print(f"{'function':<14} {'engine':>10} {'pandas':>10}   ratio")
    for name, ours, peer in cases:
        engine = best_of(ours, RUNS)
        pandas = best_of(peer, RUNS)
        print(f"{name:<14} {engine * 1e3:8.1f} ms {pandas * 1e3:8.1f} ms   {engine / pandas:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
