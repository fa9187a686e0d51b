"""Whole-column null, duplicate and set built-ins over 10M elements, each
timed against the pandas or numpy call a user would pick, on the same data in
the same run.

Engine side: the built-in called from Python (`tv._coalesce(a, b, c)`,
`tv._ifNull(a, 0.0)`, `tv._dropna(a)`, `tv._lfill(a)`, `tv._between(a, lo:hi)`,
`tv._isDuplicated(k)`, `tv._union(k, m)` ...) on engine vectors made once from
the numpy arrays; each returns a new vector (a set for the set operations).
Peer side: pandas `Series.combine_first` chained (coalesce), `fillna`,
`dropna`, `interpolate(limit_area="inside")`, `between`, `duplicated`, and
numpy `union1d` / `intersect1d` / `setdiff1d` / `setxor1d` on the same arrays
(numpy's set functions sort; Python sets would be slower still).

Doubles with 20% nulls (NaN); integer keys drawn from 1M values for the
duplicate and set functions. Best of RUNS on both sides; ratio = engine /
peer (at or below 1.00: the engine is as fast or faster). Prints a table and
asserts nothing."""
import gc
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

RUNS = 5
N = 10_000_000


def best(call):
    times = []
    for _ in range(RUNS):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    def with_nulls():
        x = rng.normal(size=N)
        x[rng.random(N) < 0.2] = np.nan
        return x
    a, b, c = with_nulls(), with_nulls(), with_nulls()
    keys = rng.integers(0, 1_000_000, N)
    other = rng.integers(500_000, 1_500_000, N)
    va, vb, vc = (tv.Vector.from_numpy(x) for x in (a, b, c))
    vk, vo = tv.Vector.from_numpy(keys), tv.Vector.from_numpy(other)
    dkeys, dother = keys + 0.25, other + 0.25
    vdk, vdo = tv.Vector.from_numpy(dkeys), tv.Vector.from_numpy(dother)
    sa, sb, sc = pd.Series(a), pd.Series(b), pd.Series(c)
    sk = pd.Series(keys)
    rng_pair = tv._global_exec("-0.5 : 0.5")
    zero = tv.Double(0.0)
    cases = [
        ("coalesce", lambda: tv._coalesce(va, vb, vc), lambda: sa.combine_first(sb).combine_first(sc)),
        ("ifNull", lambda: tv._ifNull(va, zero), lambda: sa.fillna(0.0)),
        ("dropna", lambda: tv._dropna(va), lambda: sa.dropna()),
        ("lfill", lambda: tv._lfill(va), lambda: sa.interpolate(limit_area="inside")),
        ("between", lambda: tv._between(va, rng_pair), lambda: sa.between(-0.5, 0.5)),
        ("isDuplicated", lambda: tv._isDuplicated(vk), lambda: sk.duplicated()),
        ("union", lambda: tv._union(vk, vo), lambda: np.union1d(keys, other)),
        ("intersection", lambda: tv._intersection(vk, vo), lambda: np.intersect1d(keys, other)),
        ("difference", lambda: tv._difference(vk, vo), lambda: np.setdiff1d(keys, other)),
        ("symmetricDifference", lambda: tv._symmetricDifference(vk, vo), lambda: np.setxor1d(keys, other)),
        # DOUBLE members: the same keys as numbers with a fraction.
        ("union DOUBLE", lambda: tv._union(vdk, vdo), lambda: np.union1d(dkeys, dother)),
        ("intersection DOUBLE", lambda: tv._intersection(vdk, vdo), lambda: np.intersect1d(dkeys, dother)),
        ("difference DOUBLE", lambda: tv._difference(vdk, vdo), lambda: np.setdiff1d(dkeys, dother)),
        ("symmetricDiff DOUBLE", lambda: tv._symmetricDifference(vdk, vdo), lambda: np.setxor1d(dkeys, dother)),
    ]
    print(f"{N:,} elements, best of {RUNS}")
    print(f"{'function':<20} {'engine':>10} {'peer':>10}   ratio")
    for name, ours, peer in cases:
        engine = best(ours)
        theirs = best(peer)
        print(f"{name:<20} {engine * 1e3:8.1f} ms {theirs * 1e3:8.1f} ms   {engine / theirs:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
