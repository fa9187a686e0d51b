"""Moving-window built-ins over 10M doubles (5% nulls), each timed against
pandas' rolling windows on the same data in the same run.

Engine side: `tv._mcorr(x, y, 20)` (and the others below) on engine DOUBLE
vectors made once from the numpy arrays: one pass over the rows with running
sums (moments, covariance, weighted sums), a Fenwick tree over the window's
ranks (percentile, rank, mean absolute deviation, the top rows by a second
column) or a queue of rows (first non-null, last maximum, streaks); returns a
new vector.
Peer side: the matching pandas call on Series made once from the same
arrays (`x.rolling(20, min_periods=1).corr(y)`, ...), returning a new Series.
pandas' rolling functions are compiled (Cython) loops too.

Best of RUNS on both sides; ratio = engine / pandas (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""
import sys

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 3
N = 10_000_000
W = 20


def best(call):
    return best_of(call, RUNS)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    x = rng.normal(100.0, 5.0, N)
    x[rng.random(N) < 0.05] = np.nan
    y = 0.5 * np.nan_to_num(x, nan=100.0) + rng.normal(0.0, 3.0, N)
    wts = rng.uniform(0.5, 2.0, N)
    X, Y, WT = (tv.Vector.from_numpy(a) for a in (x, y, wts))
    sx, sy, sw = pd.Series(x), pd.Series(y), pd.Series(wts)
    w, one = tv.Int(W), tv.Int(1)

    def r(s):
        return s.rolling(W, min_periods=1)

    cases = [
        ("mavg", lambda: tv._mavg(X, w), lambda: sx.rolling(W).mean()),
        ("msum", lambda: tv._msum(X, w), lambda: sx.rolling(W).sum()),
        ("mstd", lambda: tv._mstd(X, w), lambda: sx.rolling(W).std()),
        ("mvar", lambda: tv._mvar(X, w), lambda: sx.rolling(W).var()),
        ("mstdp", lambda: tv._mstdp(X, w, one), lambda: r(sx).std(ddof=0)),
        ("mvarp", lambda: tv._mvarp(X, w, one), lambda: r(sx).var(ddof=0)),
        ("mskew", lambda: tv._mskew(X, w, one), lambda: r(sx).skew()),
        ("mkurtosis", lambda: tv._mkurtosis(X, w, one), lambda: r(sx).kurt()),
        ("msum2", lambda: tv._msum2(X, w, one), lambda: r(sx * sx).sum()),
        ("mcorr", lambda: tv._mcorr(X, Y, w, one), lambda: r(sx).corr(sy)),
        ("mcovar", lambda: tv._mcovar(X, Y, w, one), lambda: r(sx).cov(sy)),
        ("mbeta", lambda: tv._mbeta(Y, X, w, one), lambda: r(sy).cov(sx) / r(sx).var()),
        ("mwsum", lambda: tv._mwsum(X, WT, w, one), lambda: r(sx * sw).sum()),
        ("mwavg", lambda: tv._mwavg(X, WT, w, one), lambda: r(sx * sw).sum() / r(sw.where(sx.notna())).sum()),
        # The window line's mean squared error: (var_y - cov^2 / var_x) (n - 1) / n over the pairs.
        ("mmse", lambda: tv._mmse(Y, X, w, one),
         lambda: (r(sy.where(sx.notna())).var() - r(sy).cov(sx) ** 2 / r(sx.where(sy.notna())).var())
         * (r(sx).count() - 1) / r(sx).count()),
        ("mpercentile", lambda: tv._mpercentile(X, tv.Int(25), w, tv.String("linear"), one),
         lambda: r(sx).quantile(0.25)),
        ("mrank", lambda: tv._mrank(X, tv.Bool(True), w, tv.String("average"), tv.Bool(False), one),
         lambda: r(sx).rank()),
        ("mmad", lambda: tv._mmad(X, w, tv.Bool(False), one), None),
        ("mfirstNot", lambda: tv._mfirstNot(X, w, one), None),
        ("mimaxLast", lambda: tv._mimaxLast(X, w, one), None),
        ("mavgTopN", lambda: tv._mavgTopN(X, Y, w, tv.Int(5)), None),
        ("mmaxPositiveStreak", lambda: tv._mmaxPositiveStreak(Y, w, one), None),
    ]
    only = set(sys.argv[1:])
    print(f"{N:,} doubles, window {W}, best of {RUNS}")
    print(f"{'function':<18} {'engine':>10} {'pandas':>10}   ratio")
    for name, ours, peer in cases:
        if only and name not in only:
            continue
        if peer is None:
            # pandas has no compiled rolling form of these (only a Python
            # apply per window, minutes at this size): the engine's time alone.
            engine = best(ours)
            print(f"{name:<18} {engine * 1e3:8.2f} ms {'-':>10}       -", flush=True)
            continue
        engine = best(ours)
        peer_time = best(peer)
        print(f"{name:<18} {engine * 1e3:8.2f} ms {peer_time * 1e3:8.2f} ms   {engine / peer_time:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
