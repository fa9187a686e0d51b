"""Bars of the bar backtest benchmark, its strategy and the reference replay.

Two workloads of seeded random walks rounded to cents: "daily" (1,000 symbols x
250 daily bars) and "minute" (100 symbols x 240 minute bars x 10 days). Each
is written once to build-bench/data/<name>.npz and read from there by every
side, outside the clock.

The strategy (`MeanCross`, the same Python code on every side): per symbol,
the last 20 closes; buy 100 when the close crosses above their mean, sell
the 100 when it crosses below. Every side fills an order of a bar at that
bar's close. `replay` runs the strategy over the bars without any framework
and gives the orders, fills and final portfolio value each side must reach.

FAST, SLOW and EPS are the moving-average crossover of the futures and margin
benchmarks, which read these bars too.
"""
import collections
import os

import numpy as np
import pandas as pd

FAST, SLOW, QTY, EPS = 5, 20, 100, 1e-9
WINDOW = 20  # closes in the mean of MeanCross
CASH = 1e8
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


class MeanCross:
    """The strategy's decisions, symbol by symbol: update(symbol, close) gives
    +1 to buy QTY, -1 to sell them, 0 for nothing. The mean is sum()/WINDOW
    over a deque, the same float operations in the same order on every side,
    so every side takes the same decisions."""

    def __init__(self):
        self.closes = {}
        self.above = {}
        self.held = set()

    def update(self, symbol, close):
        closes = self.closes.get(symbol)
        if closes is None:
            closes = self.closes[symbol] = collections.deque(maxlen=WINDOW)
        closes.append(close)
        if len(closes) < WINDOW:
            return 0
        above = close > sum(closes) / WINDOW
        was = self.above.get(symbol)
        self.above[symbol] = above
        if was is None or was == above:
            return 0
        if above and symbol not in self.held:
            self.held.add(symbol)
            return 1
        if not above and symbol in self.held:
            self.held.discard(symbol)
            return -1
        return 0


class Book:
    """Fills as every side reports them: their count, the signed notional
    (sells minus buys) and the final value, cash plus the held shares at
    their last close."""

    def __init__(self):
        self.fills = 0
        self.notional = 0.0
        self.shares = {}

    def fill(self, symbol, side, qty, price):
        self.fills += 1
        self.notional += -side * qty * price
        self.shares[symbol] = self.shares.get(symbol, 0) + side * qty

    def value(self, last_close):
        return CASH + self.notional + sum(q * last_close[s] for s, q in self.shares.items())


def last_closes(cols):
    """symbol -> its last close."""
    return dict(zip(cols["symbol"].tolist(), cols["close"].tolist()))


def summary(orders, fills, notional, value):
    """The line every side prints after its seconds."""
    return "%d %d %.6f %.6f" % (orders, fills, notional, value)


def replay(name):
    """(orders, fills, notional, final value) of the strategy over the bars,
    each order filled at its bar's close."""
    cols = load(name)
    strategy, book, orders = MeanCross(), Book(), 0
    for symbol, close in zip(cols["symbol"].tolist(), cols["close"].tolist()):
        side = strategy.update(symbol, close)
        if side:
            orders += 1
            book.fill(symbol, side, QTY, close)
    return orders, book.fills, book.notional, book.value(last_closes(cols))
