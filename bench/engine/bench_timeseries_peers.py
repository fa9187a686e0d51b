"""Time-series, risk and density built-ins against numpy/scipy on the same
data in the same run.

- valueAtRisk "historical" over 10M returns: engine `tv._valueAtRisk(v,
  "historical", 0.95)` (drops nulls into a copy, selects and interpolates the 5%
  quantile) against numpy `-np.percentile(r, 5)` (a partition-based select).
- linearTimeTrend over 10M values, window 20: the engine's one-pass moving
  least-squares line against the same line from pandas rolling sums
  (`rolling(w).sum()` of y and t*y, shifted to the window's origin).
- adfuller over 2,000 values (AIC over the default lags): the engine's
  Eigen QR regressions against the same regressions by numpy `lstsq`.
- gaussianKde evaluation: a model of 2,000 one-dimensional samples evaluated
  at 20,000 points: engine `_gaussianKdePredict` against scipy's
  `gaussian_kde(...)(points)`.

Best of RUNS on both sides; ratio = engine / peer (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N = 10_000_000


def adf_numpy(x, maxlag):
    dx = np.diff(x)
    rows = len(dx) - maxlag
    y = dx[maxlag:]
    i = np.arange(len(dx) - rows, len(dx))
    full = np.column_stack([x[i]] + [dx[i - k] for k in range(1, maxlag + 1)] + [np.ones(rows)])
    best = None
    for lag in range(maxlag + 1):
        X = np.column_stack([full[:, -1], full[:, : lag + 1]])
        ssr = np.sum((y - X @ np.linalg.lstsq(X, y, rcond=None)[0]) ** 2)
        ic = rows * np.log(ssr / rows) + 2 * X.shape[1]
        if best is None or ic < best[0]:
            best = (ic, lag)
    return best


def trend_pandas(s, w):
    t = pd.Series(np.arange(len(s), dtype=float))
    sy, sty = s.rolling(w).sum(), (s * t).rolling(w).sum()
    st = w * (w - 1) / 2
    st2 = (w - 1) * w * (2 * w - 1) / 6
    sty_local = sty - (t - w + 1) * sy
    slope = (w * sty_local - st * sy) / (w * st2 - st * st)
    return (sy - slope * st) / w, slope


def row(name, engine, peer, who):
    print(f"{name:<22} {engine * 1e3:9.2f} ms {peer * 1e3:9.2f} ms ({who})  {engine / peer:5.2f}", flush=True)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    returns = rng.normal(0.0005, 0.02, N)
    vector = tv.Vector.from_numpy(returns)
    print(f"best of {RUNS}")
    print(f"{'function':<22} {'engine':>12} {'peer':>12}")
    row("valueAtRisk hist 10M", best_of(lambda: tv._valueAtRisk(vector, "historical", 0.95), RUNS),
        best_of(lambda: -np.percentile(returns, 5), RUNS), "numpy")
    series = pd.Series(returns)
    row("linearTimeTrend w=20", best_of(lambda: tv._linearTimeTrend(vector, 20), RUNS),
        best_of(lambda: trend_pandas(series, 20), RUNS), "pandas")
    walk = rng.normal(size=2000).cumsum()
    maxlag = int(np.ceil(12 * (2000 / 100) ** 0.25))
    row("adfuller n=2000", best_of(lambda: tv._adfuller(walk), RUNS), best_of(lambda: adf_numpy(walk, maxlag), RUNS),
        "numpy")
    from scipy import stats

    samples = rng.normal(size=2000)
    points = np.linspace(-4, 4, 20000)
    model = tv._gaussianKde(samples)
    ref = stats.gaussian_kde(samples)
    row("gaussianKde 2k x 20k", best_of(lambda: tv._gaussianKdePredict(model, points), RUNS),
        best_of(lambda: ref(points), RUNS), "scipy")
    tv.tv_uninit()


if __name__ == "__main__":
    main()
