"""msum, mavg and rolling(sum / avg) over 5M doubles (5% nulls, a few values
near 1e20 among ordinary ones), single-threaded (TERVANE_WORKER_NUM=1).

    python bench_moving_sums.py                 # the module on PYTHONPATH
    python bench_moving_sums.py DIR_A DIR_B     # two builds, rounds interleaved

With two build folders (each holding _tervanecpp and libTervane) the rounds
alternate between them, each round a fresh interpreter timing every case as
the best of 3 calls; the figures are the best over ROUNDS rounds, and the
ratio is B / A. Prints a table and asserts nothing."""
import json
import os
import subprocess
import sys

ROUNDS = 7
N = 5_000_000
W = 20


def one_round():
    import numpy as np

    import _tervanecpp as tv
    from peer_timing import best_of

    tv.tv_init([])
    rng = np.random.default_rng(11)
    x = rng.normal(100.0, 5.0, N)
    x[rng.random(N) < 0.05] = np.nan
    x[rng.random(N) < 0.0005] = 1e20
    X = tv.Vector.from_numpy(x)
    s = tv.Session()
    w = tv.Int(W)
    cases = {
        "msum": lambda: tv._msum(X, w),
        "mavg": lambda: tv._mavg(X, w),
        "rolling sum": lambda: tv._rolling(s.exec("sum"), X, w),
        "rolling avg": lambda: tv._rolling(s.exec("avg"), X, w),
    }
    return {name: best_of(call, 3) for name, call in cases.items()}


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--round":
        print(json.dumps(one_round()))
        return
    builds = sys.argv[1:] or [None]
    here = os.path.dirname(os.path.abspath(__file__))
    best = [dict() for _ in builds]
    for _ in range(ROUNDS):
        for k, build in enumerate(builds):
            env = dict(os.environ, TERVANE_WORKER_NUM="1")
            if build:
                env["PYTHONPATH"] = build + os.pathsep + here
            else:
                env["PYTHONPATH"] = env.get("PYTHONPATH", "") + os.pathsep + here
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--round"], env=env,
                                 capture_output=True, text=True, check=True).stdout
            for name, t in json.loads(out.strip().splitlines()[-1]).items():
                best[k][name] = min(best[k].get(name, t), t)
    print(f"{N:,} doubles, window {W}, best of {ROUNDS} interleaved rounds x 3 calls, load {os.getloadavg()[0]:.1f}")
    names = list(best[0])
    if len(builds) == 1:
        for name in names:
            print(f"{name:<14} {best[0][name] * 1e3:9.1f} ms")
        return
    print(f"{'function':<14} {'A':>9} {'B':>9}  B/A")
    for name in names:
        a, b = best[0][name], best[1][name]
        print(f"{name:<14} {a * 1e3:7.1f}ms {b * 1e3:7.1f}ms  {b / a:.3f}")


if __name__ == "__main__":
    main()
