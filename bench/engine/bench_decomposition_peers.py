"""Smoothing, seasonal decomposition and VARMA fits against statsmodels on
the same data in the same run (statsmodels from bench/requirements.txt; a
row whose peer is not installed prints the engine side only).

- loess over 5,000 points (frac 0.1, 3 robustness passes, delta 0): engine
  `loess(X, Y, 0.1, 3)` against statsmodels `lowess(Y, X, 0.1, 3,
  return_sorted=False)`; the largest difference of the two fits is printed.
- stl of 100,000 values, period 24 (seasonal 7), plain and robust: engine
  `stl(X, 24, 7, NULL, robust)` against statsmodels `STL(X, 24, 7,
  robust=robust).fit()`; the largest difference of the trends is printed.
- seasonalEsd of 10,000 values, period 24: engine `seasonalEsd(X, 24)`
  against statsmodels `STL(robust=True)` with a seasonal smoother longer
  than the series, then the same hybrid ESD loop in numpy (median and MAD,
  Student t critical values from scipy).
- varma(2, 1) of 3 series x 20,000 rows: engine Hannan-Rissanen against the
  same two least-squares regressions in numpy `lstsq` (statsmodels has the
  method for one series only; its VARMAX is a likelihood fit, other work).

Best of RUNS on both sides; ratio = engine / peer. Prints a table and
asserts nothing."""

import numpy as np

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 3

try:
    from statsmodels.nonparametric.smoothers_lowess import lowess
    from statsmodels.tsa.seasonal import STL
except ImportError:
    lowess = STL = None


def row(name, engine, peer, who, note=""):
    if peer is None:
        print(f"{name:<24} {engine * 1e3:10.2f} ms {'-':>13}      -  (no peer installed) {note}", flush=True)
    else:
        print(f"{name:<24} {engine * 1e3:10.2f} ms {peer * 1e3:10.2f} ms  {engine / peer:5.2f}  {who} {note}",
              flush=True)


def hybrid_esd(x, max_anoms=0.1, alpha=0.05):
    from scipy import stats

    n = len(x)
    left = np.arange(n)
    vals = x.copy()
    found, removed = 0, []
    for i in range(1, int(max_anoms * n) + 1):
        med = np.median(vals)
        dev = np.abs(vals - med)
        mad = 1.4826 * np.median(dev)
        if mad <= 0:
            break
        j = int(np.argmax(dev))
        r = dev[j] / mad
        p = 1 - alpha / (2 * (n - i + 1))
        t = stats.t.ppf(p, n - i - 1)
        lam = (n - i) * t / np.sqrt((n - i - 1 + t * t) * (n - i + 1))
        removed.append(left[j])
        vals, left = np.delete(vals, j), np.delete(left, j)
        if r > lam:
            found = i
    return sorted(removed[:found])


def varma_numpy(y, p, q):
    n, k = y.shape
    m = max(int(np.log(n) ** 2), 2 * max(p, q))
    lag = lambda src, start, rows, count: [src[start - l:start - l + rows] for l in range(1, count + 1)]
    Z = np.column_stack([np.ones(n - m)] + lag(y, m, n - m, m))
    e = y[m:] - Z @ np.linalg.lstsq(Z, y[m:], rcond=None)[0]
    start = max(p, m + q)
    rows = n - start
    Z = np.column_stack([np.ones(rows)] + lag(y, start, rows, p) + lag(e, start - m, rows, q))
    return np.linalg.lstsq(Z, y[start:], rcond=None)[0]


def main():
    tv.tv_init([])
    rng = np.random.default_rng(3)
    s = tv.Session()
    print(f"best of {RUNS}")
    print(f"{'function':<24} {'engine':>13} {'peer':>13}  ratio  peer / check")

    x = rng.uniform(0, 10, 5000)
    y = np.sin(x) + rng.standard_t(3, 5000) * 0.3
    s.variable({"x": tv.Vector.from_numpy(x), "y": tv.Vector.from_numpy(y)})
    engine = best_of(lambda: s.exec("loess(x, y, 0.1, 3)"), RUNS)
    if lowess is None:
        row("loess n=5000", engine, None, "")
    else:
        diff = np.abs(s.exec("loess(x, y, 0.1, 3)").to_numpy() - lowess(y, x, 0.1, 3, return_sorted=False)).max()
        row("loess n=5000", engine, best_of(lambda: lowess(y, x, 0.1, 3, return_sorted=False), RUNS), "statsmodels",
            f"max diff {diff:.1e}")

    n = 100_000
    series = 0.001 * np.arange(n) + 5 * np.sin(2 * np.pi * np.arange(n) / 24) + rng.normal(size=n)
    s.variable({"z": tv.Vector.from_numpy(series)})
    for robust in (False, True):
        script = f"stl(z, 24, 7, NULL, {str(robust).lower()})"
        engine = best_of(lambda: s.exec(script), RUNS)
        name = f"stl 100k{' robust' if robust else ''}"
        if STL is None:
            row(name, engine, None, "")
            continue
        fit = lambda: STL(series, 24, 7, robust=robust).fit()
        diff = np.abs(s.exec(script)["trend"].to_numpy() - fit().trend).max()
        row(name, engine, best_of(fit, RUNS), "statsmodels", f"max trend diff {diff:.1e}")

    m = 10_000
    spiky = 10 * np.sin(2 * np.pi * np.arange(m) / 24) + rng.normal(size=m)
    spiky[rng.choice(m, 20, replace=False)] += 8
    s.variable({"w": tv.Vector.from_numpy(spiky)})
    engine = best_of(lambda: s.exec("seasonalEsd(w, 24)"), 1)
    found = len(s.exec("seasonalEsd(w, 24)").to_numpy())
    if STL is None:
        row("seasonalEsd 10k", engine, None, "", f"{found} anomalies")
    else:
        def peer():
            seasonal = STL(spiky, 24, 10 * m + 1, seasonal_deg=0, robust=True).fit().seasonal
            return hybrid_esd(spiky - seasonal - np.median(spiky))

        row("seasonalEsd 10k", engine, best_of(peer, 1), "statsmodels+numpy",
            f"{found} / {len(peer())} anomalies")

    k, rows = 3, 20_000
    e = rng.normal(size=(rows, k))
    v = np.zeros((rows, k))
    for t in range(1, rows):
        v[t] = 0.4 * v[t - 1] + e[t] + 0.3 * e[t - 1]
    s.variable({"v": v})
    row("varma(2,1) 3x20k", best_of(lambda: s.exec("varma(v, 2, 1)"), RUNS),
        best_of(lambda: varma_numpy(v, 2, 1), RUNS), "numpy lstsq")
    tv.tv_uninit()


if __name__ == "__main__":
    main()
