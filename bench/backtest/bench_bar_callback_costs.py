"""Where the time of the per-symbol bar strategy goes, per bar.

The daily workload of the bar benchmark (1,000 symbols x 250 daily bars,
bench/backtest/peers/bars.py) runs through a createBacktester engine
(dictionary messages, matchingMode 3) with onBar callbacks that each do one
step more than the one before:

  no-op        the backtest's own cost: quotation intake, the message
               dictionaries, one Python call per bar time
  items        + for symbol, bar in msg.items(): pass
  close        + bar["close"]
  to_python    + .to_python() of the close and of the symbol
  strategy     + bars.MeanCross.update (pure Python, the same on every side)
  submit       + one order tuple per decision, submitted (each fills at once,
               matchingMode 3), no onTrade
  onTrade      + a no-op onTrade: the fill's message and the call
  orders       + onTrade noting each fill (four reads of the message): the
               whole per-symbol strategy of bench_bar_backtest.py

The last three steps are the order path: their own costs divided by the
orders (printed) give the cost of an order, of the hand-over of its fill and
of reading it.

Each line prints the best of KRV_BENCH_RUNS runs (default 5; a step's engine
and plain runs alternate), its cost per
bar and the step's own cost per bar (the difference to the line before; a
difference below the noise of the runs can come out slightly negative). The
peer line of each step is the same step over plain Python dictionaries of the
same shape (a dict of symbol -> dict of the bar's columns per bar time, built
outside the clock), the floor a Python strategy cannot go below; the ratio is
engine / plain Python, and for the two access steps (walking the message with
items(), reading the close by key) also the step's own cost against the same
step over the plain dicts.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))
sys.path.insert(0, HERE)

import bars  # noqa: E402
from bench_bar_backtest import BUY, SELL, engine_table  # noqa: E402

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "5"))
STEPS = ("no-op", "items", "close", "to_python", "strategy", "submit", "onTrade", "orders")
ORDER_STEPS = ("submit", "onTrade", "orders")
PLAIN_STEPS = ("items", "close", "to_python", "strategy")


def engine_callbacks(tv, step, state):
    submit = tv.plugin_backtest_submitOrder
    decide = bars.MeanCross()
    book = bars.Book()

    def noop(context, msg, indicator):
        pass

    def items(context, msg, indicator):
        for symbol, bar in msg.items():
            pass

    def close(context, msg, indicator):
        for symbol, bar in msg.items():
            bar["close"]

    def to_python(context, msg, indicator):
        for symbol, bar in msg.items():
            bar["close"].to_python()
            symbol.to_python()

    def strategy(context, msg, indicator):
        for symbol, bar in msg.items():
            decide.update(symbol.to_python(), bar["close"].to_python())

    def orders(context, msg, indicator):
        for symbol, bar in msg.items():
            close = bar["close"].to_python()
            side = decide.update(symbol.to_python(), close)
            if side:
                state["orders"] += 1
                submit(context["engine"], (symbol, bar["tradeTime"], 5, close, bars.QTY, BUY if side > 0 else SELL),
                       "cross")

    def ignore_trade(context, trade):
        pass

    def on_trade(context, trade):
        book.fill(trade["symbol"].to_python(), 1 if trade["direction"].to_python() == BUY else -1,
                  trade["tradeQty"].to_python(), trade["tradePrice"].to_python())

    on_bar = dict(zip(STEPS, (noop, items, close, to_python, strategy, orders, orders, orders)))[step]
    callbacks = {"onBar": tv.FunctionDef(on_bar, name="onBar")}
    if step in ("onTrade", "orders"):
        callbacks["onTrade"] = tv.FunctionDef(on_trade if step == "orders" else ignore_trade, name="onTrade")
    return callbacks, book


def engine_inputs(tv, cols):
    """The bar table, its END row and the configuration, made once."""
    config = {
        "startDate": tv.convert_scalar(int(cols["time"][0] // bars.DAY_MS), "DATE"),
        "endDate": tv.convert_scalar(int(cols["time"][-1] // bars.DAY_MS), "DATE"),
        "dataType": tv.Int(4), "strategyGroup": "stock", "cash": bars.CASH, "commission": 0.0, "tax": 0.0,
        "matchingMode": tv.Int(3),
    }
    return engine_table(tv, cols), engine_table(tv, cols, end_marker=True), config


def run_engine(tv, inputs, step, run, expected):
    """One run of the step: its seconds and its count of orders, checked
    against the replay (the fills too, in the last step)."""
    table, end, config = inputs
    state = {"orders": 0}
    callbacks, book = engine_callbacks(tv, step, state)
    engine = tv.plugin_backtest_createBacktester("bench_costs_%s_%d" % (step, run), config, callbacks)
    try:
        start = time.perf_counter()
        tv.plugin_backtest_appendQuotationMsg(engine, table)
        tv.plugin_backtest_appendQuotationMsg(engine, end)
        seconds = time.perf_counter() - start
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    if step in ORDER_STEPS and state["orders"] != expected[0]:
        raise RuntimeError("the engine's orders are not the replay's")
    if step == "orders" and book.fills != expected[1]:
        raise RuntimeError("the engine's fills are not the replay's")
    return seconds, state["orders"]


def plain_messages(cols):
    """A dict symbol -> dict of the bar's columns for every bar time."""
    names = ("symbol", "time", "open", "low", "high", "close", "volume")
    lists = [cols[n].tolist() for n in names]
    messages, current, last = [], None, None
    for row in zip(*lists):
        if row[1] != last:
            current, last = {}, row[1]
            messages.append(current)
        current[row[0]] = dict(zip(("symbol", "tradeTime", "open", "low", "high", "close", "volume"), row))
    return messages


def run_plain(messages, step):
    """One run of the step over the plain dicts: its seconds."""
    decide = bars.MeanCross()
    start = time.perf_counter()
    for msg in messages:
        for symbol, bar in msg.items():
            if step == "items":
                continue
            close = bar["close"]
            if step == "strategy":
                decide.update(symbol, close)
    return time.perf_counter() - start


def main():
    import _tervanecpp as tv
    cols = bars.load("daily")
    n_bars = len(cols["time"])
    messages = plain_messages(cols)
    tv.tv_init([])
    try:
        print("== per-bar cost of the per-symbol strategy, daily bars (%d bars); best of %d; load %.2f" % (
            n_bars, RUNS, os.getloadavg()[0]))
        previous, previous_plain = 0.0, 0.0
        inputs = engine_inputs(tv, cols)
        expected = bars.replay("daily")[:2]
        for step in STEPS:
            # The engine's and the plain runs of a step alternate.
            engine = plain = None
            for run in range(RUNS):
                seconds, orders = run_engine(tv, inputs, step, run, expected)
                engine = seconds if engine is None else min(engine, seconds)
                if step in PLAIN_STEPS:
                    seconds = run_plain(messages, step)
                    plain = seconds if plain is None else min(plain, seconds)
            per_bar = engine * 1e6 / n_bars
            line = "%-10s engine %.3f s, %.3f us per bar (this step %+.3f us)" % (step, engine, per_bar,
                                                                                 per_bar - previous)
            if plain is not None:
                plain_per_bar = plain * 1e6 / n_bars
                step_engine, step_plain = per_bar - previous, plain_per_bar - previous_plain
                line += "; plain Python dicts %.3f us per bar (this step %+.3f us), engine / plain %.1fx" % (
                    plain_per_bar, step_plain, engine / plain if plain > 0 else float("inf"))
                if step in ("items", "close") and step_plain > 0:
                    line += ", this step %.1fx" % (step_engine / step_plain)
                previous_plain = plain_per_bar
            if step in ORDER_STEPS:
                line += "; %.2f us per order (%d orders)" % ((per_bar - previous) * n_bars / orders, orders)
            print(line)
            previous = per_bar
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    main()
