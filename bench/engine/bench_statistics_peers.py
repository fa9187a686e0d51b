"""Descriptive statistics, ranking, binning and search built-ins over 10M
doubles, each timed against the numpy or pandas call a user would pick for
the same work, on the same data in the same run.

Engine side: `tv._<name>(v, ...)` on an engine DOUBLE vector made once from
the numpy array (aggregates return a scalar; the others a new vector).
Peer side: the numpy function on the same float64 array, or the pandas
method on a Series over it (pandas skips NaN as the engine skips nulls):

    percentile   np.percentile(x, 37.5)          quantile   Series.quantile(0.9)
    mad          (s - s.mean()).abs().mean()     sem        Series.sem()
    nunique      Series.nunique()                 zscore     (s - s.mean()) / s.std()
    demean       s - s.mean()                     maxDrawdown max(1 - x / fmax.accumulate(x))
    rank         Series.rank(method="min")        denseRank  Series.rank(method="dense")
    isortTop     np.argpartition + argsort of the top 100
    bucket       np.floor((x - lo) / width)       digitize   np.digitize(x, 64 bins)
    cutPoints    np.quantile(x, linspace(0, 1, 11))
    binsrch      np.searchsorted on 1M sorted keys, 1M probes
    isSorted     np.all(x[1:] >= x[:-1]) (sorted x)          valueChanged s != s.shift()
    segment      (s != s.shift()).cumsum() - 1    dot / euclidean  np.dot / np.linalg.norm(x - y)

Best of RUNS on both sides; ratio = engine / peer (at or below 1.00: the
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
    data = 100 + np.cumsum(rng.normal(0, 0.5, N))
    other = rng.normal(0, 1.0, N)
    steps = rng.integers(0, 1000, N).astype(np.float64)
    runs = np.repeat(rng.integers(0, 5, N // 4), 4).astype(np.float64)
    keys = np.sort(rng.integers(0, 1 << 40, 1_000_000))
    probes = rng.integers(0, 1 << 40, 1_000_000)
    bins = np.linspace(data.min(), data.max(), 64)
    lo, hi = float(data.min()), float(data.max()) + 1
    ordered = np.sort(data)  # isSorted reads every element of a sorted vector
    s, steps_s, runs_s = pd.Series(data), pd.Series(steps), pd.Series(runs)
    v, w, sv, rv = (tv.Vector.from_numpy(a) for a in (data, other, steps, runs))
    kv, pv, bv = tv.Vector.from_numpy(keys), tv.Vector.from_numpy(probes), tv.Vector.from_numpy(bins)
    ov = tv.Vector.from_numpy(ordered)
    rng_pair = tv._global_exec(f"{lo}:{hi}")

    def top(x, k=100):
        part = np.argpartition(x, k)[:k]
        return part[np.argsort(x[part], kind="stable")]

    cases = [
        ("percentile", lambda: tv._percentile(v, tv.Double(37.5)), lambda: np.percentile(data, 37.5)),
        ("quantile", lambda: tv._quantile(v, tv.Double(0.9)), lambda: s.quantile(0.9)),
        *[(f"percentile {k}", lambda lv=tv.Vector.from_numpy(lv): tv._percentile(v, lv),
           lambda lv=lv: np.percentile(data, lv)) for k, lv in ((k, np.linspace(0, 100, k)) for k in (100, 400, 1600))],
        ("mad", lambda: tv._mad(v), lambda: (s - s.mean()).abs().mean()),
        ("sem", lambda: tv._sem(v), lambda: s.sem()),
        ("nunique", lambda: tv._nunique(sv), lambda: steps_s.nunique()),
        ("zscore", lambda: tv._zscore(v), lambda: (s - s.mean()) / s.std()),
        ("demean", lambda: tv._demean(v), lambda: s - s.mean()),
        ("maxDrawdown", lambda: tv._maxDrawdown(v), lambda: np.max(1 - data / np.fmax.accumulate(data))),
        ("rank", lambda: tv._rank(sv), lambda: steps_s.rank(method="min")),
        ("denseRank", lambda: tv._denseRank(sv), lambda: steps_s.rank(method="dense")),
        ("isortTop", lambda: tv._isortTop(v, tv.Int(100)), lambda: top(data)),
        ("bucket", lambda: tv._bucket(v, rng_pair, tv.Int(50)), lambda: np.floor((data - lo) / ((hi - lo) / 50))),
        ("digitize", lambda: tv._digitize(v, bv), lambda: np.digitize(data, bins)),
        ("cutPoints", lambda: tv._cutPoints(v, tv.Int(10)), lambda: np.quantile(data, np.linspace(0, 1, 11))),
        ("binsrch", lambda: tv._binsrch(kv, pv), lambda: np.searchsorted(keys, probes)),
        ("isSorted", lambda: tv._isSorted(ov), lambda: bool(np.all(ordered[1:] >= ordered[:-1]))),
        ("valueChanged", lambda: tv._valueChanged(rv), lambda: runs_s != runs_s.shift()),
        ("segment", lambda: tv._segment(rv, tv.Bool(False)), lambda: (runs_s != runs_s.shift()).cumsum() - 1),
        ("dot", lambda: tv._dot(v, w), lambda: np.dot(data, other)),
        ("euclidean", lambda: tv._euclidean(v, w), lambda: np.linalg.norm(data - other)),
    ]
    print(f"{N:,} doubles, best of {RUNS}")
    print(f"{'function':<13} {'engine':>10} {'peer':>10}   ratio")
    for name, ours, peer in cases:
        engine = best(ours)
        other_time = best(peer)
        print(f"{name:<13} {engine * 1e3:8.2f} ms {other_time * 1e3:8.2f} ms   {engine / other_time:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
