"""Element-wise math built-ins over 10M doubles, each timed against numpy on
the same data in the same run.

Engine side: `tv._sqrt(v)` (and `_exp`, `_log`, `_sin`, `_round`) on an
engine DOUBLE vector made once from the numpy array: the engine reads the
vector in blocks of 1024, maps every element (nulls stay null; NaN and
infinite results become the null) and returns a new DOUBLE vector.
Peer side: the numpy ufunc (`np.sqrt`, `np.exp`, `np.log`, `np.sin`,
`np.round`) on the same float64 array, returning a new array.

Best of RUNS on both sides; ratio = engine / numpy (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 7
N = 10_000_000


def best(call):
    return best_of(call, RUNS)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    data = rng.uniform(0.001, 100.0, N)  # positive: every function is defined everywhere
    vector = tv.Vector.from_numpy(data)
    print(f"{N:,} doubles, best of {RUNS}")
    print(f"{'function':<10} {'engine':>10} {'numpy':>10}   ratio")
    for name, peer in [("sqrt", np.sqrt), ("exp", np.exp), ("log", np.log), ("sin", np.sin), ("round", np.round)]:
        ours = getattr(tv, "_" + name)
        engine = best(lambda: ours(vector))
        numpy = best(lambda: peer(data))
        print(f"{name:<10} {engine * 1e3:8.2f} ms {numpy * 1e3:8.2f} ms   {engine / numpy:5.2f}", flush=True)
    # Two- and four-argument forms: eqPercent against np.isclose with a relative
    # tolerance, distance against the haversine written in numpy.
    other = tv.Vector.from_numpy(data[::-1].copy())
    shifted = data[::-1].copy()
    lat1, lat2 = data * 0.8 - 40.0, shifted * 0.8 - 40.0

    def haversine():
        p1, p2 = np.radians(lat1), np.radians(lat2)
        h = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(shifted - data) / 2) ** 2
        return 2 * 6371008.8 * np.arcsin(np.sqrt(np.minimum(1.0, h)))

    l1, l2 = tv.Vector.from_numpy(lat1), tv.Vector.from_numpy(lat2)
    for name, ours, peer in [
        ("eqPercent", lambda: tv._eqPercent(vector, other, tv.Double(1.0)),
         lambda: np.isclose(data, shifted, rtol=0.01, atol=0)),
        ("distance", lambda: tv._distance(vector, l1, other, l2), haversine),
    ]:
        engine = best(ours)
        numpy = best(peer)
        print(f"{name:<10} {engine * 1e3:8.2f} ms {numpy * 1e3:8.2f} ms   {engine / numpy:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
