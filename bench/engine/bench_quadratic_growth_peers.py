"""Built-ins that once grew with the square of their input (kendall, glm,
residual, mmed, mprod, splrep, esd, seasonalEsd), each at two sizes 8x
apart, against the peer a user would compare them with, in one run.

Rows (engine call; peer):
- kendall(x, y), 10k and 80k pairs with ties; scipy `kendalltau`.
- glm(t, "y", ["a", "b"]) (gaussian), 5k and 40k rows; numpy `lstsq` of the
  same fit on [1, a, b].
- residual(y, X, params), X a 40k (5k) x 3 matrix; numpy `y - X @ b`.
- mmed(x, 1280), 50k and 400k values with nulls; pandas
  `rolling(1280, min_periods=1).median()` (the engine's window needs one
  value, pandas' by default all 1280). Also mmed over 400k values at w = 160 and 1280.
- mprod(x, 1280), 50k and 400k; msum(x, 1280) of the engine (the issue's
  measure). Also mprod over 400k values at w = 160 and 1280.
- splrep(x, y), 4k and 32k points; scipy `splrep(x, y, s=0)`.
- esd(x), 10k and 80k; esd(x, false, 10) (a fixed count of 10 steps).
- seasonalEsd(x, 24), 10k and 80k; esd(x) on the same values.

Clocks: the engine's holds one session `exec` of the call on engine values
loaded before (a Python handle to the result comes back, nothing is
converted); the peer's holds its call on numpy / pandas values made before.
Loading (numpy -> engine values) is timed apart and printed. Each figure is
the best of RUNS, the engine's and the peer's runs taken in turn. Every
result is checked against the peer's (or a planted answer) outside the
clocks. Figures: growth = time at 8n / time at n (want <= 12), and at 8n
engine / peer (want <= 5 for kendall, glm, residual and mmed). Prints the
load average before and after; asserts nothing.

    PYTHONPATH=build/python python3 bench/engine/bench_quadratic_growth_peers.py

KRV_BENCH_GROWTH_RUNS sets RUNS (default 7)."""
import os
import time

import numpy as np
import pandas as pd
import scipy.interpolate as si
import scipy.stats as st

import _tervanecpp as tv

RUNS = int(os.environ.get("KRV_BENCH_GROWTH_RUNS", 7))
RNG = np.random.default_rng(104)


def clock(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def best_interleaved(ours, peer):
    """(best engine time, best peer time, last engine result, last peer result)."""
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


def floats(v):
    return np.asarray(v.to_numpy(), dtype=float)


def close(a, b, rtol=1e-9):
    np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rtol, atol=1e-9,
                               equal_nan=True)


class Case:
    """One size of one row: make(n) gives the engine values, the peer's data
    and the calls; check(ours, theirs, data) raises on a wrong answer."""

    def __init__(self, name, peer_name, make, call, peer, check, sizes):
        self.name, self.peer_name, self.make, self.call = name, peer_name, make, call
        self.peer, self.check, self.sizes = peer, check, sizes


def kendall_data(n):
    x = np.round(RNG.normal(size=n) * 20)
    return {"x": x, "y": np.round(x + RNG.normal(size=n) * 20)}


def glm_data(n):
    a, b = RNG.normal(size=n), RNG.normal(size=n)
    return {"t": pd.DataFrame({"y": 1 + 0.5 * a - 2 * b + RNG.normal(size=n), "a": a, "b": b})}


def residual_data(n):
    return {"y": RNG.normal(size=n), "X": RNG.normal(size=(n, 3)), "b": np.array([0.5, 1.0, -2.0, 0.25])}


def moving_data(n):
    x = RNG.normal(size=n)
    x[RNG.random(n) < 0.05] = np.nan
    return {"x": x}


def spline_data(n):
    x = np.cumsum(RNG.uniform(0.1, 1.0, n))
    return {"x": x, "y": np.sin(x / 10) + RNG.normal(0, 0.01, n)}


PLANTED = 20


def esd_data(n):
    x = np.sin(np.arange(n) * 2 * np.pi / 24) + RNG.normal(0, 0.1, n)
    at = np.sort(RNG.choice(n, PLANTED, replace=False))
    x[at] += 10
    return {"x": x, "planted": at}


def planted(ours, theirs, data):
    assert list(floats(ours).astype(int)) == list(data["planted"]), "the planted outliers are not found"


CASES = [
    Case("kendall", "scipy kendalltau", kendall_data, "kendall(x, y)",
         lambda d: st.kendalltau(d["x"], d["y"]),
         lambda ours, theirs, d: close([ours["stat"].to_python(), ours["pValue"].to_python()],
                                       [theirs.statistic, theirs.pvalue]), [10_000, 80_000]),
    Case("glm gaussian", "numpy lstsq", glm_data, 'glm(t, "y", ["a", "b"])',
         lambda d: np.linalg.lstsq(np.column_stack([np.ones(len(d["t"])), d["t"]["a"], d["t"]["b"]]),
                                   d["t"]["y"].to_numpy(), rcond=None)[0],
         lambda ours, theirs, d: close(np.r_[ours["intercept"].to_python(), floats(ours["coefficients"])], theirs),
         [5_000, 40_000]),
    Case("residual", "numpy y - X @ b", residual_data, "residual(y, X, b)",
         lambda d: d["y"] - (d["b"][0] + d["X"] @ d["b"][1:]),
         lambda ours, theirs, d: close(floats(ours), theirs), [5_000, 40_000]),
    Case("mmed w=1280", "pandas rolling median", moving_data, "mmed(x, 1280)",
         lambda d: d["s"].rolling(1280, min_periods=1).median(),
         lambda ours, theirs, d: close(floats(ours)[1279:], theirs.to_numpy()[1279:]), [50_000, 400_000]),
    Case("mprod w=1280", "engine msum", moving_data, "mprod(x, 1280)", None, None, [50_000, 400_000]),
    Case("splrep", "scipy splrep", spline_data, "splrep(x, y)",
         lambda d: si.splrep(d["x"], d["y"], s=0),
         lambda ours, theirs, d: close(floats(ours[1]), theirs[1], rtol=1e-7), [4_000, 32_000]),
    Case("esd", "engine esd(x, false, 10)", esd_data, "esd(x)", None, planted, [10_000, 80_000]),
    Case("seasonalEsd", "engine esd(x)", esd_data, "seasonalEsd(x, 24)", None, planted, [10_000, 80_000]),
]

# Engine peers: (engine call of the peer, check of its own result or None).
ENGINE_PEERS = {"mprod w=1280": "msum(x, 1280)", "esd": "esd(x, false, 10)", "seasonalEsd": "esd(x)"}


def load(session, data):
    values = {}
    for k, v in data.items():
        if k == "planted":
            continue
        if isinstance(v, pd.DataFrame):
            values[k] = v
        elif v.ndim == 2:
            values[k] = v
        else:
            values[k] = tv.Vector.from_numpy(v)
    t, _ = clock(lambda: session.variable(values))
    return t


def mprod_check(ours, x, w):
    """The direct product over the windows of every 997th row (nulls as 1)."""
    got = floats(ours)
    for i in range(w - 1, len(x), 997):
        win = x[i - w + 1: i + 1]
        want = np.prod(win[~np.isnan(win)])
        close(got[i], want, rtol=1e-12)


def run_case(case, n, s, loads):
    data = case.make(n)
    loads.append((f"{case.name} n={n}", load(s, data)))
    if "x" in data and data["x"].ndim == 1:
        data["s"] = pd.Series(data["x"])
    ours = lambda: s.exec(case.call)  # noqa: E731
    if case.peer is not None:
        peer = lambda: case.peer(data)  # noqa: E731
    else:
        peer_call = ENGINE_PEERS[case.name]
        peer = lambda: s.exec(peer_call)  # noqa: E731
    t_ours, t_peer, r_ours, r_peer = best_interleaved(ours, peer)
    if case.check is not None:
        case.check(r_ours, r_peer, data)
    if case.name.startswith("mprod"):
        mprod_check(r_ours, data["x"], 1280)
    return t_ours, t_peer


def window_rows(s, loads):
    """mmed and mprod over 400k values at w = 160 and 1280 (8x the window)."""
    data = moving_data(400_000)
    loads.append(("window rows n=400000", load(s, data)))
    series = pd.Series(data["x"])
    out = []
    for fn, peer_name in [("mmed", "pandas rolling median"), ("mprod", "engine msum")]:
        figures = []
        for w in (160, 1280):
            ours = lambda: s.exec(f"{fn}(x, {w})")  # noqa: E731
            peer = ((lambda: series.rolling(w, min_periods=1).median()) if fn == "mmed"
                    else (lambda: s.exec(f"msum(x, {w})")))  # noqa: E731
            t_ours, t_peer, r_ours, r_peer = best_interleaved(ours, peer)
            if fn == "mmed":
                close(floats(r_ours)[w - 1:], r_peer.to_numpy()[w - 1:])
            else:
                mprod_check(r_ours, data["x"], w)
            figures.append((t_ours, t_peer))
        out.append((f"{fn} n=400k, w 160 -> 1280", peer_name, figures))
    return out


def main():
    tv.tv_init([])
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"best of {RUNS}, engine and peer runs in turn; seconds")
    s = tv.Session()
    loads = []
    rows = []
    for case in CASES:
        figures = [run_case(case, n, s, loads) for n in case.sizes]
        rows.append((f"{case.name} n {case.sizes[0]} -> {case.sizes[1]}", case.peer_name, figures))
    rows += window_rows(s, loads)
    head = f"{'row':42} {'engine n':>10} {'engine 8n':>10} {'growth':>7} {'peer':24} {'peer 8n':>10} {'at 8n':>7}"
    print(head)
    print("-" * len(head))
    for name, peer_name, ((a, pa), (b, pb)) in rows:
        print(f"{name:42} {a:10.5f} {b:10.5f} {b / a:7.2f} {peer_name:24} {pb:10.5f} {b / pb:7.2f}")
    print("growth = engine at 8n / engine at n (want <= 12); at 8n = engine / peer at 8n "
          "(want <= 5 for kendall, glm, residual, mmed)")
    print("loading (numpy -> engine values), seconds:")
    for name, t in loads:
        print(f"  {name:34} {t:.5f}")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
