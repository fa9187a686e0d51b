"""Regression and model built-ins against the peer a user would pick, on the
same data in the same run: scikit-learn where it is installed, else numpy.

Data: 1M rows by 10 columns (float64), y linear in them plus noise.
Engine side: `ols(y, x)` (complete orthogonal decomposition of [1, X]),
`ridgeBasic(y, x, 1.0)` (centred normal equations), `lassoBasic(y, x, 0.1)`
(cyclic coordinate descent, duality-gap stop), `pca(x)` (SVD of the centred
data) and `kmeans(x, 8)` on 200k rows (k-means++ then Lloyd), each through a
session on engine values made once from the numpy arrays.
Peer side: numpy `lstsq` for ols; scikit-learn `Ridge`, `Lasso`, `PCA`,
`KMeans(n_init=1)` when importable, else the numpy closed forms for ridge
(normal equations) and pca (SVD); lasso and kmeans are then engine only.

Best of RUNS on both sides; ratio = engine / peer. Prints a table and
asserts nothing."""

import numpy as np

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 3
N, P = 1_000_000, 10

try:
    from sklearn.cluster import KMeans
    from sklearn.decomposition import PCA
    from sklearn.linear_model import Lasso, Ridge
except ImportError:  # numpy only
    KMeans = PCA = Lasso = Ridge = None


def numpy_ridge(x, y, alpha):
    xm, ym = x.mean(0), y.mean()
    xc = x - xm
    w = np.linalg.solve(xc.T @ xc + alpha * np.eye(x.shape[1]), xc.T @ (y - ym))
    return ym - xm @ w, w


def numpy_pca(x):
    xc = x - x.mean(0)
    return np.linalg.svd(xc, full_matrices=False)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(3)
    x = rng.normal(size=(N, P))
    y = x @ rng.normal(size=P) + rng.normal(size=N)
    small = x[:200_000]
    s = tv.Session()
    s.variable({"x": x, "y": tv.Vector.from_numpy(y), "small": small})
    ones = np.column_stack([np.ones(N), x])
    rows = [
        ("ols", "ols(y, x)", "numpy lstsq", lambda: np.linalg.lstsq(ones, y, rcond=None)),
        ("ridge", "ridgeBasic(y, x, 1.0)", "sklearn Ridge" if Ridge else "numpy normal equations",
         (lambda: Ridge(1.0).fit(x, y)) if Ridge else (lambda: numpy_ridge(x, y, 1.0))),
        ("lasso", "lassoBasic(y, x, 0.1)", "sklearn Lasso" if Lasso else None,
         (lambda: Lasso(0.1).fit(x, y)) if Lasso else None),
        ("pca", "pca(x)", "sklearn PCA" if PCA else "numpy svd",
         (lambda: PCA(svd_solver="full").fit(x)) if PCA else (lambda: numpy_pca(x))),
        ("kmeans", "kmeans(small, 8)", "sklearn KMeans" if KMeans else None,
         (lambda: KMeans(8, n_init=1, algorithm="lloyd").fit(small)) if KMeans else None),
    ]
    print(f"{N:,} rows x {P} columns (kmeans: {len(small):,} rows), best of {RUNS}")
    print(f"{'function':<8} {'engine':>10} {'peer':>10}   ratio  peer")
    for name, script, peer_name, peer in rows:
        engine = best_of(lambda: s.exec(script), RUNS)
        if peer is None:
            print(f"{name:<8} {engine * 1e3:8.1f} ms {'-':>10}       -  (no peer installed)", flush=True)
            continue
        other = best_of(peer, RUNS)
        print(f"{name:<8} {engine * 1e3:8.1f} ms {other * 1e3:8.1f} ms   {engine / other:5.2f}  {peer_name}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
