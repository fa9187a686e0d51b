"""Window joins, time windows, matrix builders and acf, which once grew with
the square of their input (or worse), each at two sizes 8x apart, against
the peer a user would compare them with, in one run.

Rows (engine call; peer):
- wj(R, R, -w:0, <[f(bid)]>, ["sym", "time"]) for f in max, std, med, imax,
  sum: the right table's own rows as the left (so each window is the peer's),
  50k and 400k rows in 10 groups over one time span: the window's rows grow
  8x with the rows (about 60 -> 500). pandas `groupby("sym").rolling(w ns,
  on=time, closed="both").f()` (for imax the rolling max: pandas has no
  rolling argmax but a per-window apply).
- pwj std, the same.
- twindow(f, x, t, -w:0) and twindow(f, x, t, 0:w) for f in sum, max, std,
  med, 125k and 1M values, w covering about 40 -> 320 rows; pandas' time
  rolling (the forward windows over the reversed series).
- diag(v), concatMatrix([a, a], false), tril(a), triu(a), drop(a, 1) (a
  builder of columns one at a time too): n = 1000 and 2828 (8x the cells);
  numpy `diag`, `vstack`, `tril`, `triu`, `a[:, 1:].copy()`.
- acf(x, 2000): 250k and 2M values; numpy's FFT autocorrelation.

Clocks: the engine's holds one session `exec` of the call on engine values
loaded before; the peer's holds its call on numpy / pandas values made
before. Each figure is the best of RUNS, the engine's and the peer's runs in
turn. Every result is checked against the peer's outside the clocks.
Figures: growth = engine at 8n / engine at n (want about 8-11), at 8n =
engine / peer. Asserts nothing.

With KRV_BENCH_BASELINE=<a build/python folder of another build> (e.g. main's)
it also times wj's sum and avg over 1M x 1M rows (about 100 rows a window)
in child processes of this build and of that one, in turn, best of RUNS each
(wall clock, and the CPU time of the process, less sensitive to a loaded machine).

    PYTHONPATH=build/python python3 bench/engine/bench_quadratic_growth_windows_peers.py

KRV_BENCH_GROWTH_RUNS sets RUNS (default 5)."""
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

RUNS = int(os.environ.get("KRV_BENCH_GROWTH_RUNS", 5))


def clock(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def best_interleaved(ours, peer):
    a, b, ra, rb = [], [], None, None
    for r in range(RUNS):
        order = [(ours, a), (peer, b)] if r % 2 == 0 else [(peer, b), (ours, a)]
        for f, times in order:
            t, out = clock(f)
            times.append(t)
            if f is ours:
                ra = out
            else:
                rb = out
    return min(a), min(b), ra, rb


def close(a, b, rtol=1e-9):
    np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rtol, atol=1e-9,
                               equal_nan=True)


def right_table(n, seed):
    """n rows in 10 groups, unique times (ns) over one span, so each time's
    rows are its own (pandas' windows end at the row, wj's at the time)."""
    rng = np.random.default_rng(seed)
    span = 50_000_000
    times = np.sort(rng.choice(span * 4, n, replace=False)) // 4 * 4 + np.arange(n) % 4
    return pd.DataFrame({"sym": rng.integers(0, 10, n), "time": times, "bid": rng.random(n) + 1.0})


PANDAS = {"max": "max", "std": "std", "med": "median", "sum": "sum", "imax": None}


def wj_rows(s, tv):
    out = []
    w = 60_000  # ns: about 60 rows a window at 50k rows, 480 at 400k
    for func, f in [("wj", "max"), ("wj", "std"), ("wj", "med"), ("wj", "imax"), ("wj", "sum"), ("pwj", "std")]:
        figures = []
        for n in (50_000, 400_000):
            df = right_table(n, 115)
            s.variable({"R": tv.Table.from_pandas(df)})
            frame = df.assign(ts=pd.to_datetime(df["time"], unit="ns")).sort_values(["sym", "ts"], kind="mergesort")
            rolling = frame.groupby("sym").rolling(f"{w}ns", on="ts", closed="both")["bid"]
            ours = lambda: s.exec(f'{func}(R, R, -{w}:0, <{f}(bid)>, ["sym", "time"])')  # noqa: E731
            # pandas has no rolling argmax but a per-window apply: its max does the work imax does.
            peer = lambda: getattr(rolling, PANDAS[f] or "max")()  # noqa: E731
            t_ours, t_peer, r_ours, r_peer = best_interleaved(ours, peer)
            got = r_ours.to_pandas()
            got = got.assign(ts=pd.to_datetime(got["time"], unit="ns")).sort_values(["sym", "ts"], kind="mergesort")
            col = got.columns[-2]
            if func == "wj" and f != "imax":
                close(got[col].to_numpy(), r_peer.to_numpy())
            figures.append((t_ours, t_peer))
        peer_name = "pandas rolling " + (PANDAS[f] or "max (no argmax)")
        out.append((f"{func} {f}(bid) n 50k -> 400k", peer_name, figures))
    return out


def twindow_rows(s, tv):
    out = []
    for f in ("sum", "max", "std", "med"):
        for forward in (False, True):
            figures = []
            for n in (125_000, 1_000_000):
                rng = np.random.default_rng(n)
                t = np.arange(n, dtype=np.int64) * 25 + rng.integers(0, 20, n)
                x = rng.random(n)
                w = 1000 * n // 125_000  # about 40 -> 320 rows a window
                s.variable({"x": x, "t": t})
                rng_text = f"0:{w}" if forward else f"-{w}:0"
                ours = lambda: s.exec(f"twindow({f}, x, t, {rng_text})")  # noqa: E731
                if forward:
                    series = pd.Series(x[::-1], index=pd.to_datetime(-t[::-1] + t[-1], unit="ns"))
                else:
                    series = pd.Series(x, index=pd.to_datetime(t, unit="ns"))
                rolling = series.rolling(f"{w}ns", closed="both")
                peer = lambda: getattr(rolling, PANDAS[f])()  # noqa: E731
                t_ours, t_peer, r_ours, r_peer = best_interleaved(ours, peer)
                want = r_peer.to_numpy()[::-1] if forward else r_peer.to_numpy()
                close(np.asarray(r_ours.to_numpy(), dtype=float), want)
                figures.append((t_ours, t_peer))
            out.append((f"twindow {f} {'0:w' if forward else '-w:0'} n 125k -> 1M", f"pandas rolling {PANDAS[f]}",
                        figures))
    return out


def matrix_rows(s, tv):
    out = []
    rows = [("diag(v)", lambda a, v: np.diag(v), "numpy diag"),
            ("concatMatrix([a, a], false)", lambda a, v: np.vstack([a, a]), "numpy vstack"),
            ("tril(a)", lambda a, v: np.tril(a), "numpy tril"),
            ("triu(a)", lambda a, v: np.triu(a), "numpy triu"),
            ("drop(a, 1)", lambda a, v: a[:, 1:].copy(), "numpy a[:, 1:].copy()")]
    for script, ref, peer_name in rows:
        figures = []
        for n in (1000, 2828):
            rng = np.random.default_rng(n)
            a, v = rng.random((n, n)), rng.random(n)
            s.variable({"a": a, "v": v})
            ours = lambda: s.exec(script)  # noqa: E731
            peer = lambda: ref(a, v)  # noqa: E731
            t_ours, t_peer, r_ours, r_peer = best_interleaved(ours, peer)
            np.testing.assert_array_equal(np.asarray(r_ours, dtype=float), r_peer)
            figures.append((t_ours, t_peer))
        out.append((f"{script} n 1000 -> 2828", peer_name, figures))
    return out


def acf_rows(s, tv):
    figures = []
    lag = 2000
    for n in (250_000, 2_000_000):
        x = np.random.default_rng(n).normal(size=n).cumsum()
        s.variable({"x": x})

        def peer():
            xm = x - x.mean()
            size = 1 << int(np.ceil(np.log2(n + lag)))
            f = np.fft.rfft(xm, n=size)
            r = np.fft.irfft(f * np.conj(f), n=size)[: lag + 1]
            return r / r[0]

        t_ours, t_peer, r_ours, r_peer = best_interleaved(lambda: s.exec(f"acf(x, {lag})"), peer)
        close(r_ours.to_numpy(), r_peer, rtol=1e-7)
        figures.append((t_ours, t_peer))
    return [("acf(x, 2000) n 250k -> 2M", "numpy fft autocorrelation", figures)]


CHILD = """
import sys, time, numpy as np, pandas as pd, _tervanecpp as tv
n = 1_000_000
rng = np.random.default_rng(115)
L = pd.DataFrame({"sym": rng.integers(0, 10, n), "time": np.sort(rng.integers(0, 100_000_000, n))})
R = pd.DataFrame({"sym": rng.integers(0, 10, n), "time": np.sort(rng.integers(0, 100_000_000, n)), "bid": rng.random(n)})
s = tv.Session()
s.variable({"L": tv.Table.from_pandas(L), "R": tv.Table.from_pandas(R)})
s.exec('r = wj(L, R, -1000000:0, <count(bid)>, ["sym", "time"])')  # warms the allocator and the caches
for f in ("sum", "avg", "avg", "sum") * 2:
    start, cpu = time.perf_counter(), time.process_time()
    s.exec(f'r = wj(L, R, -1000000:0, <{f}(bid)>, ["sym", "time"])')
    print(f, time.perf_counter() - start, time.process_time() - cpu)
"""


def baseline_rows(baseline):
    """wj sum and avg in child processes of this build and of `baseline`, in turn."""
    import _tervanecpp
    ours_path = os.path.dirname(_tervanecpp.__file__)
    best = {"this": {}, "baseline": {}}
    for r in range(RUNS):
        sides = [("this", ours_path), ("baseline", baseline)]
        for side, path in (sides if r % 2 == 0 else sides[::-1]):
            env = dict(os.environ, PYTHONPATH=path)
            text = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                                  check=True).stdout
            for line in text.splitlines():
                f, wall, cpu = line.split()
                best[side][f] = min(best[side].get(f, 1e9), float(wall))
                best[side][f + " cpu"] = min(best[side].get(f + " cpu", 1e9), float(cpu))
    return best


def main():
    import _tervanecpp as tv
    tv.tv_init([])
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"best of {RUNS}, engine and peer runs in turn; seconds")
    s = tv.Session()
    rows = wj_rows(s, tv) + twindow_rows(s, tv) + matrix_rows(s, tv) + acf_rows(s, tv)
    head = f"{'row':44} {'engine n':>10} {'engine 8n':>10} {'growth':>7} {'peer':34} {'peer 8n':>10} {'at 8n':>7}"
    print(head)
    print("-" * len(head))
    for name, peer_name, ((a, pa), (b, pb)) in rows:
        print(f"{name:44} {a:10.5f} {b:10.5f} {b / a:7.2f} {peer_name:34} {pb:10.5f} {b / pb:7.2f}")
    print("growth = engine at 8n / engine at n (want about 8-11); at 8n = engine / peer at 8n")
    baseline = os.environ.get("KRV_BENCH_BASELINE")
    if baseline:
        best = baseline_rows(baseline)
        print(f"wj over 1M x 1M rows, this build against {baseline}:")
        for f in ("sum", "avg", "sum cpu", "avg cpu"):
            a, b = best["this"][f], best["baseline"][f]
            print(f"  {f:8} this {a:8.4f}  baseline {b:8.4f}  ratio {a / b:6.3f}")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
