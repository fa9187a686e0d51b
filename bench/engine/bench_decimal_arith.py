"""Element-wise decimal arithmetic on 1M-row columns (prices of two decimals,
quantities, 5% nulls in one case), single-threaded (TERVANE_WORKER_NUM=1):
+ - * / of DECIMAL64 columns of one scale, + - of DECIMAL32, + of DECIMAL128,
+ of DECIMAL64 columns of two scales, + of a DECIMAL64 column and a scalar.

    python bench_decimal_arith.py                 # the module on PYTHONPATH, with pyarrow as the peer
    python bench_decimal_arith.py DIR_A DIR_B     # two builds, rounds interleaved

Each clock holds one call of the operator on columns already loaded (made
before timing starts), its result made in full. The peer is pyarrow's
checked compute kernels on decimal128 arrays of the same values (pyarrow
has no 32- or 64-bit decimal kernels; its + - * of decimal128(18, 2) give
decimal128(19, 2) and decimal128(37, 4), its DECIMAL128 case is decimal128(30, 6), and its / rounds to its own
scale: the same work, not the same result type), where pyarrow is
installed. With two build folders (each holding _tervanecpp and libTervane)
the rounds alternate between them (A B, then B A), each round a fresh
interpreter timing every case as the best of 7 calls; the figures are the
best over ROUNDS rounds, the ratio B / A of those bests, and the median over
the rounds of each round's own B / A. The two builds' results are checked
to agree (the sums of their results as doubles). Prints a table and asserts nothing else."""
import json
import os
import statistics
import subprocess
import sys

ROUNDS = 7
N = 1_000_000
SETUP = (
    "setRandomSeed(3); "
    f"a = decimal64(rand(100000.0, {N}), 2); b = decimal64(rand(100.0, {N}) + 1, 2); "
    f"an = a; an[rand({N}, {N // 20})] = NULL; "
    f"g = decimal64(rand(1000.0, {N}), 4); "
    f"e = decimal32(rand(1000.0, {N}), 2); f = decimal32(rand(100.0, {N}) + 1, 2); "
    f"c = decimal128(rand(100000.0, {N}), 6); d = decimal128(rand(100.0, {N}) + 1, 6)"
)
CASES = {
    "DECIMAL64 a + b": "a + b",
    "DECIMAL64 a - b": "a - b",
    "DECIMAL64 a * b": "a * b",
    "DECIMAL64 a / b": "a / b",
    "DECIMAL64 nulls + b": "an + b",
    "DECIMAL64 a + 1.25": 'a + decimal64("1.25", 2)',
    "DECIMAL32 e + f": "e + f",
    "DECIMAL32 e - f": "e - f",
    "DECIMAL128 c + d": "c + d",
    "two scales a + g": "a + g",
}
PEER = {"DECIMAL64 a + b": ("add_checked", "a", "b"), "DECIMAL64 a - b": ("subtract_checked", "a", "b"),
        "DECIMAL64 a * b": ("multiply_checked", "a", "b"), "DECIMAL64 a / b": ("divide_checked", "a", "b"),
        "DECIMAL128 c + d": ("add_checked", "c", "d")}


def one_round(peer):
    import _tervanecpp as tv
    from peer_timing import best_of

    tv.tv_init([])
    s = tv.Session()
    s.exec(SETUP)
    times, checks = {}, {}
    for name, q in CASES.items():
        times[name] = best_of(lambda: s.exec(q), 7)
        checks[name] = str(s.exec(f"sum(double({q}))"))
    peers = {}
    if peer:
        try:
            import pyarrow as pa
            import pyarrow.compute as pc
        except ImportError:
            return {"times": times, "checks": checks, "peers": peers}
        cols = {}
        for name, (kind, scale) in {"a": (18, 2), "b": (18, 2), "c": (30, 6), "d": (30, 6)}.items():
            values = s.exec(name).to_list()  # Decimal objects: loading is not timed
            cols[name] = pa.array(values, type=pa.decimal128(kind, scale))
        for name, (fn, x, y) in PEER.items():
            call = getattr(pc, fn)
            peers[name] = best_of(lambda: call(cols[x], cols[y]), 7)
    return {"times": times, "checks": checks, "peers": peers}


def run_round(build, here, peer):
    env = dict(os.environ, TERVANE_WORKER_NUM="1")
    path = [build] if build else [env.get("PYTHONPATH", "")]
    env["PYTHONPATH"] = os.pathsep.join(path + [here])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--round", "1" if peer else "0"], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--round":
        print(json.dumps(one_round(sys.argv[2] == "1")))
        return
    builds = sys.argv[1:] or [None]
    here = os.path.dirname(os.path.abspath(__file__))
    best = [dict() for _ in builds]
    peers, checks, ratios = {}, [None for _ in builds], {}
    for r in range(ROUNDS):
        order = list(range(len(builds)))
        times = {}
        for k in order if r % 2 == 0 else order[::-1]:
            got = run_round(builds[k], here, len(builds) == 1)
            checks[k] = got["checks"]
            times[k] = got["times"]
            for name, t in got["times"].items():
                best[k][name] = min(best[k].get(name, t), t)
            for name, t in got["peers"].items():
                peers[name] = min(peers.get(name, t), t)
        if len(builds) == 2:
            for name in CASES:
                ratios.setdefault(name, []).append(times[1][name] / times[0][name])
    print(f"decimal arithmetic: {N:,} rows, best of {ROUNDS} rounds x 7 calls, load {os.getloadavg()[0]:.1f}")
    if len(builds) == 1:
        print(f"  {'case':<22} {'tervane':>10} {'pyarrow':>10}  ratio")
        for name in CASES:
            t = best[0][name]
            p = peers.get(name)
            tail = f" {p * 1e3:8.2f}ms  {t / p:.3f}" if p else "          -      -"
            print(f"  {name:<22} {t * 1e3:8.2f}ms{tail}")
        return
    print(f"  {'case':<22} {'A':>10} {'B':>10}  B/A    median of the rounds' B/A")
    for name in CASES:
        a, b = best[0][name], best[1][name]
        agree = checks[0][name] == checks[1][name]
        print(f"  {name:<22} {a * 1e3:8.2f}ms {b * 1e3:8.2f}ms  {b / a:.3f}  {statistics.median(ratios[name]):.3f}"
              f"{'' if agree else '  (results differ)'}")


if __name__ == "__main__":
    main()
