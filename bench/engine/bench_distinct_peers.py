"""`distinct` and `nunique` on one thread against numpy, pandas and polars,
and against the engine of another build. Inputs of 1M and 10M values:
DOUBLE drawn uniformly (nearly all distinct), DOUBLE drawn from 1000 values,
LONG drawn from (-2^62, 2^62) (nearly all distinct), SYMBOL drawn from
1000 texts and STRING drawn from 5000 texts. Same data on every side, results checked equal.

Engine side: `tv._distinct(v)` and `tv._nunique(v)` on engine vectors made
once from the numpy arrays, with one query worker (TERVANE_WORKER_NUM=1, set
here). `distinct` gives each value once in the order of its first
occurrence, as a vector of the input's type.
Peers, with one thread (POLARS_MAX_THREADS=1, set here): numpy
`np.unique(a)` and `np.unique(a).size` (sorted, so another order; SYMBOL as
an array of str), pandas `pd.unique(a)` (order of first occurrence, as the
engine; SYMBOL as a Categorical, STRING as a Series of str objects) and
`Series.nunique()`, polars `s.unique(maintain_order=True)` (the engine's
order) and `s.n_unique()` (SYMBOL as a Categorical, STRING as String). Each clock holds the call alone: the data is
made and converted before.

Each round times every side of a row once, in turn; a side's figure is its
best of RUNS rounds. ratio = engine / the fastest peer (at or below 1.00:
the engine is as fast or faster). Prints the machine's load before and after
and a table, and fails when a result differs: `distinct` equal to pandas'
in order and to numpy's as a sorted set, `nunique` equal to every peer's.

With --against FOLDER, times this build's engine against the engine of the
build in FOLDER (a folder holding _tervanecpp) instead: each round runs one
process of each build in turn, which times every row's call twice (the
same data, checked against numpy) and keeps the faster (the second finds
its working memory mapped); a build's figure is its best of RUNS rounds.

    PYTHONPATH=build/python python3 bench/engine/bench_distinct_peers.py [row ...]
    PYTHONPATH=build/python python3 bench/engine/bench_distinct_peers.py --against ../main/build/python [row ...]"""
import gc
import json
import os
import subprocess
import sys
import time

os.environ["TERVANE_WORKER_NUM"] = "1"
os.environ["POLARS_MAX_THREADS"] = "1"

import numpy as np  # noqa: E402

import _tervanecpp as tv  # noqa: E402

RUNS = 5
SIZES = [1_000_000, 10_000_000]
KINDS = ["DOUBLE", "DOUBLE_1000", "LONG", "SYMBOL", "STRING"]


def texts(count):
    return np.array(["S%04d" % c for c in range(count)], dtype=object)


def make(kind, n):
    """The numpy values of one input (str objects for SYMBOL), seeded by kind and size."""
    rng = np.random.default_rng([KINDS.index(kind), n])
    if kind == "DOUBLE":
        return rng.random(n)
    if kind == "DOUBLE_1000":
        return rng.random(1000)[rng.integers(0, 1000, n)]
    if kind == "LONG":
        return rng.integers(-(1 << 62), 1 << 62, n)
    if kind == "STRING":
        return texts(5000)[rng.integers(0, 5000, n)]
    return texts(1000)[rng.integers(0, 1000, n)]


def engine_vector(kind, a):
    return tv.Vector.from_numpy(a, type="SYMBOL") if kind == "SYMBOL" else tv.Vector.from_numpy(a)


def rows(only):
    for n in SIZES:
        for kind in KINDS:
            for function in ("distinct", "nunique"):
                name = f"{function} {kind} {n // 1_000_000}M"
                if only and not any(word in name.split() or word == name for word in only):
                    continue
                yield name, function, kind, n


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def values(result):
    """The values of an engine vector as numpy (str objects for texts)."""
    kind = tv._typestr(result).to_python()
    return np.array(result.to_list(), dtype=object) if kind.startswith(("SYMBOL", "STRING")) else result.to_numpy()


def same_as_numpy(function, ours, a):
    expected = np.unique(a)
    if function == "nunique":
        return int(ours.to_python()) == expected.size
    got = values(ours)
    return got.size == expected.size and np.array_equal(np.sort(got), expected)


def engine_once(only):
    """One process of a --against round: every row's best of two calls, as JSON."""
    tv.tv_init([])
    out, data = {}, {}
    for name, function, kind, n in rows(only):
        if (kind, n) not in data:
            data.clear()
            data[(kind, n)] = make(kind, n)
        a = data[(kind, n)]
        v = engine_vector(kind, a)
        call = getattr(tv, "_" + function)
        seconds, result = timed(lambda: call(v))
        ok = same_as_numpy(function, result, a)
        del result
        seconds = min(seconds, timed(lambda: call(v))[0])  # the second call finds its memory mapped
        out[name] = seconds if ok else None
        del v
    tv.tv_uninit()
    print(json.dumps(out))


def against(folder, only):
    here = os.path.dirname(os.path.abspath(tv.__file__))
    builds = [("this", here), ("other", os.path.abspath(folder))]
    best = {}
    print(f"this build {here}, other build {builds[1][1]}; one thread, best of {RUNS} interleaved rounds")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    failed = set()
    for _ in range(RUNS):
        for build, path in builds:
            env = dict(os.environ, PYTHONPATH=path)
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--once", *only], env=env,
                                  capture_output=True, text=True, check=True)
            for name, seconds in json.loads(done.stdout.strip().splitlines()[-1]).items():
                if seconds is None:
                    failed.add(f"{name} ({build})")
                    continue
                key = (name, build)
                best[key] = min(best.get(key, float("inf")), seconds)
    print(f"{'row':<22} {'this':>11} {'other':>11}   this/other")
    for name, _, _, _ in rows(only):
        ours, theirs = best.get((name, "this")), best.get((name, "other"))
        if ours is None or theirs is None:
            continue
        print(f"{name:<22} {ours * 1e3:8.1f} ms {theirs * 1e3:8.1f} ms   {ours / theirs:6.3f}")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if failed:
        sys.exit("results differ from numpy's: " + ", ".join(sorted(failed)))


def peers(only):
    import pandas as pd
    import polars as pl

    tv.tv_init([])
    print(f"one thread on every side, best of {RUNS} interleaved rounds")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'row':<22} {'engine':>11} {'numpy':>11} {'pandas':>11} {'polars':>11}   ratio  load")
    failed = []
    data = {}
    for name, function, kind, n in rows(only):
        if (kind, n) not in data:
            data.clear()
            a = make(kind, n)
            symbol, text = kind == "SYMBOL", kind == "STRING"
            data[(kind, n)] = (
                a,
                engine_vector(kind, a),
                a.astype(str) if symbol or text else a,
                pd.Series(pd.Categorical(a) if symbol else a),
                pl.Series(a.tolist() if symbol or text else a,
                          dtype=pl.Categorical if symbol else pl.String if text else None),
            )
        a, v, na, ps, pls = data[(kind, n)]
        if function == "distinct":
            sides = [("engine", lambda: tv._distinct(v)), ("numpy", lambda: np.unique(na)),
                     ("pandas", lambda: pd.unique(ps)), ("polars", lambda: pls.unique(maintain_order=True))]
        else:
            sides = [("engine", lambda: tv._nunique(v)), ("numpy", lambda: np.unique(na).size),
                     ("pandas", lambda: ps.nunique()), ("polars", lambda: pls.n_unique())]
        load = os.getloadavg()[0]
        best = {side: float("inf") for side, _ in sides}
        results = {}
        for _ in range(RUNS):
            for side, call in sides:
                seconds, result = timed(call)
                best[side] = min(best[side], seconds)
                results[side] = result
                del result
        ours = results["engine"]
        if function == "distinct":
            first_seen = np.asarray(results["pandas"], dtype=object)
            ok = (same_as_numpy(function, ours, na) and np.array_equal(values(ours).astype(object), first_seen)
                  and np.array_equal(values(ours).astype(object), results["polars"].to_numpy().astype(object)))
        else:
            count = int(ours.to_python())
            ok = count == results["numpy"] == results["pandas"] == results["polars"]
        if not ok:
            failed.append(name)
        del results, ours
        peer = min(t for side, t in best.items() if side != "engine")
        cells = " ".join(f"{best[side] * 1e3:8.1f} ms" for side, _ in sides)
        print(f"{name:<22} {cells}   {best['engine'] / peer:5.2f}  {load:4.1f}", flush=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    tv.tv_uninit()
    if failed:
        sys.exit("results differ: " + ", ".join(failed))


def main():
    args = sys.argv[1:]
    if args[:1] == ["--once"]:
        engine_once(args[1:])
    elif args[:1] == ["--against"]:
        against(args[1], args[2:])
    else:
        peers(args)


if __name__ == "__main__":
    main()
