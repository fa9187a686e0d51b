"""Cumulative, exponentially weighted and row-wise built-ins over 10M doubles,
each timed against the peer a user would pick, on the same data in the same
run.

Engine side: `tv._cumstd(v)` (and the other functions) on an engine DOUBLE
vector made once from the numpy array (5% nulls); the row-wise functions on
an engine DOUBLE matrix of 1M rows x 10 columns made once from the 2-D
array. Each call reads the input in one pass and returns a new vector.
Peer side: pandas on a Series of the same array (`s.expanding().std()`,
`(s ** 2).cumsum()`, `s.ewm(span=20).mean()`, ...) and numpy's `axis=1`
reductions (`np.nansum(a, axis=1)`, ...) on the 2-D array; where pandas has
no direct form the column names the expression used.

Best of RUNS on both sides (SLOW_RUNS for the peers that take a minute);
ratio = engine / peer (at or below 1.00: the engine is as fast or faster).
Prints a table and asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
SLOW_RUNS = 1
N = 10_000_000


def best(call, runs=RUNS):
    return best_of(call, runs)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    x = rng.normal(100.0, 5.0, N)
    x[rng.random(N) < 0.05] = np.nan
    y = 0.5 * np.nan_to_num(x, nan=100.0) + rng.normal(0.0, 2.0, N)
    codes = rng.integers(0, 100_000, N).astype(np.float64)
    s, t, c = pd.Series(x), pd.Series(y), pd.Series(codes)
    vx, vy, vc = tv.Vector.from_numpy(x), tv.Vector.from_numpy(y), tv.Vector.from_numpy(codes)
    m2 = rng.normal(0.0, 1.0, (N // 10, 10))
    m2[rng.random(m2.shape) < 0.05] = np.nan
    w2 = rng.random(m2.shape)
    mx, mw = tv.Matrix.from_numpy(m2), tv.Matrix.from_numpy(w2)
    df = pd.DataFrame(m2)
    N_ = None
    cases = [
        ("cumstd", lambda: tv._cumstd(vx), lambda: s.expanding().std(), RUNS),
        ("cumvar", lambda: tv._cumvar(vx), lambda: s.expanding().var(), RUNS),
        ("cumsum2", lambda: tv._cumsum2(vx), lambda: (s**2).cumsum(), RUNS),
        ("cumwavg", lambda: tv._cumwavg(vx, vy), lambda: (s * t).cumsum() / t.cumsum(), RUNS),
        ("cumcovar", lambda: tv._cumcovar(vx, vy), lambda: s.expanding().cov(t), RUNS),
        ("cumcorr", lambda: tv._cumcorr(vx, vy), lambda: s.expanding().corr(t), RUNS),
        ("cummed", lambda: tv._cummed(vx), lambda: s.expanding().median(), SLOW_RUNS),
        ("cumpercentile", lambda: tv._cumpercentile(vx, 90), lambda: s.expanding().quantile(0.9), SLOW_RUNS),
        ("cumrank", lambda: tv._cumrank(vx), lambda: s.expanding().rank(), SLOW_RUNS),
        ("cumnunique", lambda: tv._cumnunique(vc), lambda: (~c.duplicated()).cumsum(), RUNS),
        ("cumlastNot", lambda: tv._cumlastNot(vx), lambda: s.ffill(), RUNS),
        ("cummdd", lambda: tv._cummdd(vx), lambda: ((s.cummax() - s) / s.cummax()).cummax(), RUNS),
        ("ewmMean", lambda: tv._ewmMean(vx, N_, 20), lambda: s.ewm(span=20).mean(), RUNS),
        ("ewmVar", lambda: tv._ewmVar(vx, N_, 20), lambda: s.ewm(span=20).var(), RUNS),
        ("ewmCorr", lambda: tv._ewmCorr(vx, vy, N_, 20), lambda: s.ewm(span=20).corr(t), RUNS),
        ("rowSum", lambda: tv._rowSum(mx), lambda: np.nansum(m2, axis=1), RUNS),
        ("rowAvg", lambda: tv._rowAvg(mx), lambda: np.nanmean(m2, axis=1), RUNS),
        ("rowMax", lambda: tv._rowMax(mx), lambda: np.nanmax(m2, axis=1), RUNS),
        ("rowStd", lambda: tv._rowStd(mx), lambda: np.nanstd(m2, axis=1, ddof=1), RUNS),
        ("rowCount", lambda: tv._rowCount(mx), lambda: np.count_nonzero(~np.isnan(m2), axis=1), RUNS),
        ("rowWsum", lambda: tv._rowWsum(mx, mw), lambda: np.nansum(m2 * w2, axis=1), RUNS),
        ("rowImax", lambda: tv._rowImax(mx), lambda: np.nanargmax(np.nan_to_num(m2, nan=-np.inf), axis=1), RUNS),
        ("rowRank", lambda: tv._rowRank(mx), lambda: df.rank(axis=1), SLOW_RUNS),
    ]
    print(f"{N:,} doubles (rows: {N // 10:,} x 10), best of {RUNS} ({SLOW_RUNS} for the slowest peers)")
    print(f"{'function':<14} {'engine':>10} {'peer':>10}   ratio")
    for name, ours, peer, runs in cases:
        engine = best(ours)
        other = best(peer, runs)
        print(f"{name:<14} {engine * 1e3:8.1f} ms {other * 1e3:8.1f} ms   {engine / other:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
