"""Time-window built-ins and technical indicators over 10M rows, each timed
against pandas on the same data in the same run.

Time windows. Engine side: `tv._tmsum(T, X, "10s")` (and the other tm*
functions) on engine vectors made once from numpy: T is a TIMESTAMP vector
of sorted times 0..3 s apart (duplicates included), X a DOUBLE vector with
1% nulls; the engine checks that T is sorted and free of nulls, walks the
times once and returns a new vector. Peer side: `s.rolling("10s").sum()`
(and the matching method) on a pandas Series of the same values indexed by
the same DatetimeIndex. Order statistics (tmmed, tmpercentile, tmrank) run on
1M rows on both sides, with a narrow and a wide window.

Indicators. Engine side: `tv._sma(X, 30)`, `_wma`, `_ma(X, 30, 1)` (the EMA),
`_dema`, `_tema`, `_trima`, `_kama`, `_t3`, `_wilder` on a DOUBLE vector
without nulls. Peer side: what a pandas user writes for each: SMA
`rolling(30).mean()`; WMA `np.convolve` with the weights (pandas' rolling
apply would be far slower); EMA and Wilder `ewm(..., adjust=False).mean()`;
DEMA, TEMA and T3 as chains of 2, 3 and 6 such ewm calls; TRIMA as two
rolling means; KAMA as its rolling path length alone (pandas has no KAMA,
so the peer does less work than the engine).

Best of RUNS on both sides; ratio = engine / pandas (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N = 10_000_000
N_ORDER = 1_000_000


def best(call):
    return best_of(call, RUNS)


def row(name, engine, peer):
    print(f"{name:<14} {engine * 1e3:9.2f} ms {peer * 1e3:9.2f} ms   {engine / peer:5.2f}", flush=True)


def time_windows(rng):
    steps = rng.integers(0, 4, N).astype("int64") * 1000  # ms
    times = np.cumsum(steps).astype("datetime64[ms]")
    values = rng.normal(size=N)
    values[rng.random(N) < 0.01] = np.nan
    T, X = tv.Vector.from_numpy(times), tv.Vector.from_numpy(values)
    Y = tv.Vector.from_numpy(values[::-1].copy())
    window = tv.String("10s")
    s = pd.Series(values, index=pd.DatetimeIndex(times))
    other = pd.Series(values[::-1].copy(), index=s.index)
    r = s.rolling("10s")
    print(f"time windows: {N:,} rows, window 10s, best of {RUNS}")
    print(f"{'function':<14} {'engine':>12} {'pandas':>12}   ratio")
    cases = [("tmsum", r.sum), ("tmavg", r.mean), ("tmcount", r.count), ("tmstd", r.std), ("tmvar", r.var),
             ("tmskew", r.skew), ("tmkurtosis", r.kurt), ("tmmax", r.max), ("tmmin", r.min)]
    for name, peer in cases:
        ours = getattr(tv, "_" + name)
        row(name, best(lambda: ours(T, X, window)), best(peer))
    row("tmcorr", best(lambda: tv._tmcorr(T, X, Y, window)), best(lambda: r.corr(other)))
    row("tmcovar", best(lambda: tv._tmcovar(T, X, Y, window)), best(lambda: r.cov(other)))
    small = slice(0, N_ORDER)
    Ts, Xs = tv.Vector.from_numpy(times[small]), tv.Vector.from_numpy(values[small])
    for text in ("10s", "1000s"):  # a few rows per window, then hundreds
        rs = s.iloc[small].rolling(text)
        w = tv.String(text)
        print(f"order statistics: {N_ORDER:,} rows, window {text}")
        row("tmmed", best(lambda: tv._tmmed(Ts, Xs, w)), best(rs.median))
        row("tmpercentile", best(lambda: tv._tmpercentile(Ts, Xs, tv.Double(25.0), w)),
            best(lambda: rs.quantile(0.25)))
        row("tmrank", best(lambda: tv._tmrank(Ts, Xs, tv.Bool(True), w)), best(rs.rank))


def indicators(rng):
    values = 100 + np.cumsum(rng.normal(size=N))
    X = tv.Vector.from_numpy(values)
    s = pd.Series(values)
    n = 30
    p = tv.Int(n)
    weights = np.arange(1, n + 1, dtype=float)

    def wma():
        return np.convolve(values, weights[::-1], "valid") / weights.sum()

    def ewm(x):
        return x.ewm(span=n, adjust=False).mean()

    def dema():
        e1 = ewm(s)
        return 2 * e1 - ewm(e1)

    def tema():
        e1 = ewm(s)
        e2 = ewm(e1)
        return 3 * e1 - 3 * e2 + ewm(e2)

    def t3():
        e = s
        for _ in range(6):
            e = ewm(e)
        return e

    print(f"indicators: {N:,} rows, timePeriod {n}, best of {RUNS}")
    print(f"{'function':<14} {'engine':>12} {'pandas':>12}   ratio")
    cases = [
        ("sma", [p], lambda: s.rolling(n).mean()),
        ("wma", [p], wma),
        ("ma(EMA)", [p, tv.Int(1)], lambda: ewm(s)),
        ("dema", [p], dema),
        ("tema", [p], tema),
        ("trima", [p], lambda: s.rolling(n // 2).mean().rolling(n // 2 + 1).mean()),
        ("kama", [p], lambda: s.diff().abs().rolling(n).sum()),  # KAMA's path length alone
        ("t3", [p], t3),
        ("wilder", [p], lambda: s.ewm(alpha=1 / n, adjust=False).mean()),
    ]
    for name, extra, peer in cases:
        ours = getattr(tv, "_" + name.split("(")[0])
        row(name, best(lambda: ours(X, *extra)), best(peer))


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    time_windows(rng)
    indicators(rng)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
