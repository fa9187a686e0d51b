"""msum, mavg, rolling(sum / avg) and the same windows under context by, over
doubles of three kinds, single-threaded (TERVANE_WORKER_NUM=1):

    ordinary   normal(100, 5): windows that never need their sums taken again
    uniform    uniform on [0, 1)
    spiky      normal(100, 5), 5% nulls, a few values near 1e20 (0.05%)

    python bench_moving_sums.py [--rows N]                 # the module on PYTHONPATH
    python bench_moving_sums.py [--rows N] DIR_A DIR_B     # two builds, rounds interleaved

With two build folders (each holding _tervanecpp and libTervane) the rounds
alternate between them (A B, then B A), each round a fresh interpreter
timing every case as the best of 5 calls; the figures are the best over
ROUNDS rounds, the ratio B / A of those bests, and the median over the
rounds of each round's own B / A (the two builds run back to back there,
so a load that comes and goes weighs on both alike). Each clock holds one call of the
built-in on data already loaded (the vector, or the table of the context by
cases, made before timing starts). The results of the two builds are
checked to agree to 1e-9. Prints a table and asserts nothing else."""
import argparse
import json
import os
import statistics
import subprocess
import sys

ROUNDS = 7
W = 20
KINDS = ("ordinary", "uniform", "spiky")
GROUPS = 10


def data(kind, n):
    import numpy as np

    rng = np.random.default_rng(11)
    if kind == "uniform":
        return rng.random(n)
    x = rng.normal(100.0, 5.0, n)
    if kind == "spiky":
        x[rng.random(n) < 0.05] = np.nan
        x[rng.random(n) < 0.0005] = 1e20
    return x


def one_round(kind, n):
    import numpy as np

    import _tervanecpp as tv
    from peer_timing import best_of

    tv.tv_init([])
    x = data(kind, n)
    X = tv.Vector.from_numpy(x)
    s = tv.Session()
    w = tv.Int(W)
    s.variable({"x": X})
    s.exec(f"t = table(take(til({GROUPS}), {n}) as g, x as v)")
    cases = {
        "msum": lambda: tv._msum(X, w),
        "mavg": lambda: tv._mavg(X, w),
        "rolling sum": lambda: tv._rolling(s.exec("sum"), X, w),
        "rolling avg": lambda: tv._rolling(s.exec("avg"), X, w),
        "context by msum": lambda: s.exec(f"select msum(v, {W}) as m from t context by g"),
        "context by mavg": lambda: s.exec(f"select mavg(v, {W}) as m from t context by g"),
    }
    times, checks = {}, {}
    for name, call in cases.items():
        times[name] = best_of(call, 5)
        r = call()
        v = r.to_numpy() if hasattr(r, "to_numpy") else np.asarray(r.to_pandas()["m"])
        checks[name] = float(np.nansum(np.where(np.abs(v) < 1e15, v, 0.0)))
    return {"times": times, "checks": checks}


def run_round(build, here, kind, n):
    env = dict(os.environ, TERVANE_WORKER_NUM="1")
    path = [build] if build else [env.get("PYTHONPATH", "")]
    env["PYTHONPATH"] = os.pathsep.join(path + [here])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--round", kind, str(n)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--round":
        print(json.dumps(one_round(sys.argv[2], int(sys.argv[3]))))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("builds", nargs="*")
    args = parser.parse_args()
    builds = args.builds or [None]
    here = os.path.dirname(os.path.abspath(__file__))
    for kind in args.kinds.split(","):
        best = [dict() for _ in builds]
        checks = [None for _ in builds]
        pending, ratios = {}, {}
        for r in range(ROUNDS):
            order = list(range(len(builds)))
            for k in order if r % 2 == 0 else order[::-1]:
                got = run_round(builds[k], here, kind, args.rows)
                checks[k] = got["checks"]
                for name, t in got["times"].items():
                    best[k][name] = min(best[k].get(name, t), t)
                    pending.setdefault(name, {})[k] = t
            if len(builds) == 2:
                for name, t in pending.items():
                    ratios.setdefault(name, []).append(t[1] / t[0])
            pending = {}
        print(f"{kind}: {args.rows:,} doubles, window {W}, best of {ROUNDS} interleaved rounds x 5 calls, "
              f"load {os.getloadavg()[0]:.1f}")
        names = list(best[0])
        if len(builds) == 1:
            for name in names:
                print(f"  {name:<16} {best[0][name] * 1e3:9.2f} ms")
            continue
        print(f"  {'function':<16} {'A':>9} {'B':>9}  B/A  median of the rounds' B/A")
        for name in names:
            a, b = best[0][name], best[1][name]
            agree = abs(checks[0][name] - checks[1][name]) <= 1e-9 * max(1.0, abs(checks[0][name]))
            median = statistics.median(ratios[name])
            print(f"  {name:<16} {a * 1e3:7.2f}ms {b * 1e3:7.2f}ms  {b / a:.3f}  {median:.3f}"
                  f"{'' if agree else '  (results differ past 1e-9)'}")


if __name__ == "__main__":
    main()
