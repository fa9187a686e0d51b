"""Distribution functions and random draws over 10M values, each timed
against scipy.stats and numpy.random on the same data in the same run.

Engine side: `tv._cdfNormal(0, 1, v)` (and `_invNormal`, `_cdfStudent`,
`_cdfGamma`) on an engine DOUBLE vector made once from the numpy array, and
`randNormal`/`randUniform` drawing 10M values into a new vector.
Peer side: `scipy.stats.norm.cdf(x)` (`ppf`, `t(df).cdf`, `gamma(a).cdf`)
on the same float64 array, and numpy's `Generator.normal`/`uniform` drawing
10M values.

Best of RUNS on both sides; ratio = engine / peer. Prints a table and
asserts nothing."""

import numpy as np
import scipy.stats as st

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N = 10_000_000


def best(call):
    return best_of(call, RUNS)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    x = rng.normal(0, 2, N)
    p = rng.uniform(0, 1, N)
    vx, vp = tv.Vector.from_numpy(x), tv.Vector.from_numpy(p)
    d = tv.Double
    session = tv.Session()
    rows = [
        ("cdfNormal", lambda: tv._cdfNormal(d(0.0), d(1.0), vx), lambda: st.norm.cdf(x)),
        ("invNormal", lambda: tv._invNormal(d(0.0), d(1.0), vp), lambda: st.norm.ppf(p)),
        ("cdfStudent", lambda: tv._cdfStudent(d(5.0), vx), lambda: st.t(5.0).cdf(x)),
        ("cdfGamma", lambda: tv._cdfGamma(d(2.0), d(1.0), vx), lambda: st.gamma(2.0).cdf(x)),
        ("randNormal", lambda: session.exec(f"randNormal(0.0, 1.0, {N})"), lambda: rng.normal(0, 1, N)),
        ("randUniform", lambda: session.exec(f"randUniform(0.0, 1.0, {N})"), lambda: rng.uniform(0, 1, N)),
    ]
    print(f"{N:,} values, best of {RUNS}")
    print(f"{'function':<12} {'engine':>10} {'peer':>10}   ratio")
    for name, ours, peer in rows:
        engine = best(ours)
        other = best(peer)
        print(f"{name:<12} {engine * 1e3:8.1f} ms {other * 1e3:8.1f} ms   {engine / other:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
