"""Linear-algebra and matrix-statistics built-ins on 500x500 and 2000x2000
DOUBLE matrices (histogram2d on 10M pairs), each timed against numpy and
scipy on the same data in the same run.

Engine side: `tv._inverse(m)` (and `_solve`, `_det`, `_cholesky`, `_qr`,
`_svd`, `_eig`, `_lu`, `_corrMatrix`, `_covarMatrix`, `_gram`, `_norm`, `_dot`) on an
engine DOUBLE matrix made once from the numpy array: the engine maps the
matrix's column-major storage into Eigen without copying, runs Eigen's
decomposition on one thread and returns new DOUBLE matrices (a tuple or a
dictionary for the decompositions).
Peer side: numpy.linalg (`inv`, `solve`, `det`, `cholesky`, `qr`, `svd`,
`eigh` for the symmetric matrix `eig` gets, `corrcoef`, `cov`, `X.T @ X`, `dot`,
`norm`) and scipy `linalg.lu`, on the same float64 arrays, returning new
arrays. numpy calls its BLAS/LAPACK, which runs on every core: the table
shows that multi-threaded time, and the same calls timed again in a child
process with OPENBLAS_NUM_THREADS=1 (and OMP/MKL) for one thread, the fair
comparison with the engine's one thread.

Best of RUNS on both sides (fewer for the 2000x2000 decompositions);
ratio = engine / numpy (at or below 1.00: the engine is as fast or faster).
`--no-multi` leaves out the multi-threaded numpy column (on a loaded machine
its threads wait on each other for seconds per call). Prints a table and
asserts nothing."""
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np

RUNS_SMALL = 5
RUNS_LARGE = 2
SIZES = [500, 2000]
PAIRS = 10_000_000


def best(call, runs):
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def data(n):
    rng = np.random.default_rng(n)
    a = (rng.standard_normal((n, n)) + n ** 0.5 * np.eye(n)) / n ** 0.5  # diagonal near 1: det stays finite
    s = a @ a.T
    b = rng.standard_normal((n, 8))
    return a, s, b


def peers():
    """(name, size, numpy callable) of every timed case."""
    try:
        import scipy.linalg as sl
    except ImportError:
        sl = None
    out = []
    for n in SIZES:
        a, s, b = data(n)
        out += [
            ("inverse", n, lambda a=a: np.linalg.inv(a)),
            ("solve", n, lambda a=a, b=b: np.linalg.solve(a, b)),
            ("det", n, lambda a=a: np.linalg.det(a)),
            ("cholesky", n, lambda s=s: np.linalg.cholesky(s)),
            ("qr", n, lambda a=a: np.linalg.qr(a)),
            ("svd", n, lambda a=a: np.linalg.svd(a)),
            ("eig", n, lambda s=s: np.linalg.eigh(s)),
            ("lu", n, (lambda a=a: sl.lu(a)) if sl else None),
            ("corrMatrix", n, lambda a=a: np.corrcoef(a, rowvar=False)),
            ("covarMatrix", n, lambda a=a: np.cov(a, rowvar=False)),
            ("gram", n, lambda a=a: a.T @ a),
            ("norm(2)", n, lambda a=a: np.linalg.norm(a, 2)),
            ("dot", n, lambda a=a, s=s: np.dot(a, s)),
            ("dot(m, v)", n, lambda a=a, b=b: np.dot(a, b[:, 0])),
        ]
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal(PAIRS), rng.standard_normal(PAIRS)
    out.append(("histogram2d", PAIRS, lambda: np.histogram2d(x, y, bins=50)))
    return out


def runs_for(name, size):
    return RUNS_LARGE if size == 2000 and name not in ("det", "gram", "norm(2)", "dot(m, v)") else RUNS_SMALL


def time_peers():
    return {f"{name}/{size}": (best(call, runs_for(name, size)) if call else None) for name, size, call in peers()}


def main():
    if "--peer-only" in sys.argv:
        print(json.dumps(time_peers()))
        return
    import _tervanecpp as tv

    tv.tv_init([])
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    single = json.loads(subprocess.run([sys.executable, __file__, "--peer-only"], env=env, capture_output=True,
                                       text=True, check=True).stdout)
    multi = {} if "--no-multi" in sys.argv else {f"{name}/{size}": call for name, size, call in peers()}
    print(f"numpy {np.__version__}, {os.cpu_count()} cores; best of {RUNS_SMALL} ({RUNS_LARGE} for the large "
          "decompositions)")
    print(f"{'function':<12} {'size':>9} {'engine':>11} {'numpy':>11} {'numpy 1thr':>11}   ratio  ratio 1thr")

    def row(name, size, call):
        key = f"{name}/{size}"
        ours = best(call, runs_for(name, size))
        m = best(multi[key], runs_for(name, size)) if multi.get(key) else None
        s1 = single.get(key)
        fmt = lambda t: f"{t * 1e3:8.1f} ms" if t else "       n/a"
        rat = lambda t: f"{ours / t:6.2f}" if t else "   n/a"
        print(f"{name:<12} {size:>9} {fmt(ours)} {fmt(m)} {fmt(s1)}   {rat(m)}  {rat(s1)}", flush=True)

    for n in SIZES:
        a, s, b = data(n)
        ma, ms, mb = (tv.Matrix.from_numpy(np.asfortranarray(x)) for x in (a, s, b))
        vb = tv.Vector.from_numpy(np.ascontiguousarray(b[:, 0]))
        for name, call in [
            ("inverse", lambda: tv._inverse(ma)),
            ("solve", lambda: tv._solve(ma, mb)),
            ("det", lambda: tv._det(ma)),
            ("cholesky", lambda: tv._cholesky(ms)),
            ("qr", lambda: tv._qr(ma)),
            ("svd", lambda: tv._svd(ma)),
            ("eig", lambda: tv._eig(ms)),
            ("lu", lambda: tv._lu(ma)),
            ("corrMatrix", lambda: tv._corrMatrix(ma)),
            ("covarMatrix", lambda: tv._covarMatrix(ma)),
            ("gram", lambda: tv._gram(ma)),
            ("norm(2)", lambda: tv._norm(ma, 2)),
            ("dot", lambda: tv._dot(ma, ms)),
            ("dot(m, v)", lambda: tv._dot(ma, vb)),
        ]:
            row(name, n, call)
    rng = np.random.default_rng(1)
    vx, vy = (tv.Vector.from_numpy(v) for v in (rng.standard_normal(PAIRS), rng.standard_normal(PAIRS)))
    row("histogram2d", PAIRS, lambda: tv._histogram2d(vx, vy, 50))
    tv.tv_uninit()


if __name__ == "__main__":
    main()
