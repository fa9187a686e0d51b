"""Bars of the bar backtest benchmark and the strategy's reference replay.

Two workloads of seeded random walks rounded to cents: "daily" (1,000 symbols x
250 daily bars) and "minute" (100 symbols x 240 minute bars x 10 days). Each
is written once to build-bench/data/<name>.npz and read from there by every
side, outside the clock.

The strategy: moving averages of the last 5 and 20 closes of a symbol; buy
100 when the fast one crosses above the slow one, sell 100 when it crosses
below while 100 are held; differences within 1e-9 count as no cross.
"""
import os

import numpy as np
import pandas as pd

FAST, SLOW, QTY, EPS = 5, 20, 100, 1e-9
DAY_MS = 86400000
FIRST_DAY = 19724  # 2024-01-02

WORKLOADS = {
    "daily": dict(symbols=1000, days=250, bars_per_day=1, seed=7),
    "minute": dict(symbols=100, days=10, bars_per_day=240, seed=11),
}


def data_dir():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    return os.path.join(root, "build-bench", "data")


def generate(name):
    """Columns symbol, time (ms since epoch), open, high, low, close, volume,
    in time order, all symbols of a time together."""
    w = WORKLOADS[name]
    rng = np.random.default_rng(w["seed"])
    steps = w["days"] * w["bars_per_day"]
    n = w["symbols"]
    start = rng.uniform(10, 100, n)
    moves = rng.normal(0, 0.01, (steps, n))
    close = np.round(start * np.exp(np.cumsum(moves, axis=0)), 2)
    close = np.maximum(close, 0.01)
    open_ = np.round(np.vstack([start[None, :], close[:-1]]), 2)
    high = np.round(np.maximum(open_, close) * (1 + rng.uniform(0, 0.005, (steps, n))), 2)
    low = np.round(np.minimum(open_, close) * (1 - rng.uniform(0, 0.005, (steps, n))), 2)
    volume = rng.integers(1000, 100000, (steps, n))
    step = np.arange(steps)
    day = FIRST_DAY + step // w["bars_per_day"]
    minute = step % w["bars_per_day"]
    if w["bars_per_day"] == 1:
        times = day * DAY_MS + 15 * 3600000
    else:
        times = day * DAY_MS + 9 * 3600000 + 31 * 60000 + minute * 60000
    symbols = np.array(["S%04d" % i for i in range(n)])
    return dict(
        symbol=np.tile(symbols, steps),
        time=np.repeat(times, n).astype(np.int64),
        open=open_.ravel(), high=high.ravel(), low=low.ravel(), close=close.ravel(),
        volume=volume.ravel().astype(np.int64),
    )


def load(name):
    """The workload's columns, written to build-bench/data on first use."""
    path = os.path.join(data_dir(), name + ".npz")
    if not os.path.exists(path):
        os.makedirs(data_dir(), exist_ok=True)
        np.savez(path, **generate(name))
    with np.load(path) as f:
        return {k: f[k] for k in f.files}


def signals(closes, holding=0):
    """The orders of the strategy over one symbol's closes: +1 buy, -1 sell."""
    out = []
    prev = None
    for i in range(len(closes)):
        if i + 1 < SLOW:
            continue
        fast = sum(closes[i + 1 - FAST:i + 1]) / FAST
        slow = sum(closes[i + 1 - SLOW:i + 1]) / SLOW
        diff = fast - slow
        if prev is not None:
            if prev <= EPS and diff > EPS and holding == 0:
                out.append(+1)
                holding = QTY
            elif prev >= -EPS and diff < -EPS and holding == QTY:
                out.append(-1)
                holding = 0
        prev = diff
    return out


def replay_orders(name):
    """The number of orders of the strategy, replayed over the bars with pandas."""
    cols = load(name)
    frame = pd.DataFrame({"symbol": cols["symbol"], "close": cols["close"]})
    total = 0
    for _, group in frame.groupby("symbol", sort=False):
        total += len(signals(list(group["close"])))
    return total
