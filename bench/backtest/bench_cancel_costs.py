"""What one cancel of a resting order costs as the open orders grow.

A createBacktester engine over minute bars (matchingMode 1) takes N limit
buys far below the market in one order table from the first bar, where they
rest; the next bar cancels them one cancelOrder call each, in one of three
orders:

  newest       the last order first, one price level
  oldest       the first order first, one price level
  levels       the last order first, the orders spread over 400 price levels

for a stock engine and a futures engine, at N = 1,000, 8,000 and 64,000 open
orders. Each line prints the best of KRV_BENCH_RUNS runs (default 3; the
sizes and the orders alternate within a round) of the cancel loop alone
(microseconds per cancel, the Python call included), the submit of the
N orders per order, and the ratio of the per-cancel cost at 64,000 open
orders to that at 1,000: about 1 when a cancel finds its order in constant
or log time. The output is checked: every order ends cancelled (status 4 in
onOrder) and no order is left open. No peer: the figure is the engine
against itself at another size. KRV_BENCH_SIZES overrides the sizes
(comma-separated).

A second table times order submission with N futures orders already open:
SUBMITS more limit buys, one submitOrder call each, on the bar that placed
the N (microseconds per order sent, and the 64,000/1,000 ratio: about 1 when
a new order's cash check does not walk the open orders). Checked: every
order is placed and open afterwards."""
import datetime
import os
import time

import numpy as np
import pandas as pd

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
SIZES = [int(s) for s in os.environ.get("KRV_BENCH_SIZES", "1000,8000,64000").split(",")]
ORDERS = ("newest", "oldest", "levels")
LEVELS = 400
DAY = pd.Timestamp("2024-01-02")
BAR_TIMES = [DAY + pd.Timedelta(hours=9, minutes=31 + i) for i in range(3)]


class Kind:
    """The engine set-up and the order table of one account kind."""

    def __init__(self, tv, name):
        self.tv, self.name = tv, name

    def config(self):
        tv = self.tv
        return {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
                "endDate": tv.convert_scalar(datetime.date(2024, 1, 31), "DATE"),
                "strategyGroup": self.name, "cash": 1e15, "commission": 0.0, "tax": 0.0,
                "dataType": tv.Int(3), "matchingMode": tv.Int(1)}

    def extra(self):
        if self.name == "stock":
            return [None]
        frame = pd.DataFrame({"symbol": ["IF1"], "multiplier": [1.0], "marginRatio": [0.01], "tradeUnit": [1.0],
                              "priceUnit": [1.0], "priceTick": [0.01], "commission": [0.0],
                              "deliveryCommissionMode": np.array([1], dtype="int32")})
        return [self.tv.Table.from_pandas(frame)]

    def symbol(self):
        return "600000.XSHG" if self.name == "stock" else "IF1"

    def bars(self):
        n = len(BAR_TIMES)
        frame = pd.DataFrame({"symbol": [self.symbol()] * n})
        if self.name != "stock":
            frame["symbolSource"] = "CFFEX"
        frame["tradeTime"] = pd.to_datetime(BAR_TIMES).values.astype("datetime64[ms]")
        if self.name != "stock":
            frame["tradingDay"] = DAY
        for column in ("open", "low", "high", "close"):
            frame[column] = 10.0
        frame["volume"] = np.int64(1000)
        frame["upLimitPrice"] = 0.0
        frame["downLimitPrice"] = 0.0
        types = {"symbol": "STRING", "tradeTime": "TIMESTAMP"}
        if self.name != "stock":
            types["tradingDay"] = "DATE"
        return self.tv.Table.from_pandas(frame, types=types)

    def orders(self, n, levels):
        prices = 5.0 + 0.01 * (np.arange(n) % levels)
        columns = {"symbol": [self.symbol()] * n}
        if self.name != "stock":
            columns["symbolSource"] = ["CFFEX"] * n
        columns.update({"timestamp": [BAR_TIMES[0]] * n, "orderType": np.full(n, 5, dtype="int32"),
                        "price": prices})
        if self.name != "stock":
            columns["stopPrice"] = np.zeros(n)
        columns.update({"orderQty": np.full(n, 100, dtype="int64"), "direction": np.ones(n, dtype="int32")})
        if self.name != "stock":
            columns["timeInForce"] = np.zeros(n, dtype="int32")
        types = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "direction": "INT"}
        return self.tv.Table.from_pandas(pd.DataFrame(columns), types=types)


def run(tv, kind, n, order):
    """(seconds of the cancel loop, seconds of the submit) of one engine."""
    table = kind.orders(n, LEVELS if order == "levels" else 1)
    state = {"ids": None, "cancel": None, "submit": None, "cancelled": 0}

    def on_bar(context, msg, indicator):
        engine = context["engine"]
        if state["ids"] is None:
            start = time.perf_counter()
            ids = tv.plugin_backtest_submitOrder(engine, table)
            state["submit"] = time.perf_counter() - start
            state["ids"] = np.asarray(ids.to_numpy() if hasattr(ids, "to_numpy") else list(ids), dtype=np.int64)
        elif state["cancel"] is None:
            ids = state["ids"] if order == "oldest" else state["ids"][::-1]
            one = [np.array([i], dtype=np.int64) for i in ids]
            cancel = tv.plugin_backtest_cancelOrder
            start = time.perf_counter()
            for i in one:
                cancel(engine, "", i)
            state["cancel"] = time.perf_counter() - start
            state["open"] = tv._rows(tv.plugin_backtest_backtestGetOpenOrders(engine))

    def on_order(context, orders):
        for o in (orders if not isinstance(orders, tv.Dictionary) else [orders]):
            if int(o["status"]) == 4:
                state["cancelled"] += 1

    callbacks = {"onBar": tv.FunctionDef(on_bar), "onOrder": tv.FunctionDef(on_order)}
    engine = tv.plugin_backtest_createBacktester("bench_cancel", kind.config(), callbacks, False, *kind.extra())
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, kind.bars())
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    if state["cancel"] is None or len(state["ids"]) != n:
        raise SystemExit("%s %s %d: the orders were not placed and cancelled" % (kind.name, order, n))
    if state["cancelled"] != n or state["open"] != 0:
        raise SystemExit("%s %s %d: %d of %d orders cancelled, %d left open"
                         % (kind.name, order, n, state["cancelled"], n, state["open"]))
    return state["cancel"], state["submit"]


SUBMITS = 500


def run_submit(tv, kind, n):
    """Seconds of SUBMITS single-order submissions with n orders open."""
    table = kind.orders(n, LEVELS)
    one = kind.orders(1, 1)
    state = {"submit": None}

    def on_bar(context, msg, indicator):
        if state["submit"] is not None:
            return
        engine = context["engine"]
        tv.plugin_backtest_submitOrder(engine, table)
        submit = tv.plugin_backtest_submitOrder
        start = time.perf_counter()
        for _ in range(SUBMITS):
            submit(engine, one)
        state["submit"] = time.perf_counter() - start
        state["open"] = tv._rows(tv.plugin_backtest_backtestGetOpenOrders(engine))

    engine = tv.plugin_backtest_createBacktester("bench_submit", kind.config(), {"onBar": tv.FunctionDef(on_bar)},
                                                 False, *kind.extra())
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, kind.bars())
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    if state["submit"] is None or state["open"] != n + SUBMITS:
        raise SystemExit("%s submit %d: %s of %d orders open" % (kind.name, n, state.get("open"), n + SUBMITS))
    return state["submit"]


def main():
    import _tervanecpp as tv
    tv.tv_init([])
    kinds = [Kind(tv, "stock"), Kind(tv, "futures")]
    best = {}
    for _ in range(RUNS):
        for kind in kinds:
            for order in ORDERS:
                for n in SIZES:
                    cancel, submit = run(tv, kind, n, order)
                    key = (kind.name, order, n)
                    old = best.get(key)
                    best[key] = (min(cancel, old[0]), min(submit, old[1])) if old else (cancel, submit)
    print("cancel of one resting order, one cancelOrder call each (best of %d)" % RUNS)
    print("%-8s %-7s %8s %14s %14s" % ("kind", "order", "open", "us/cancel", "us/order sent"))
    for kind in kinds:
        for order in ORDERS:
            for n in SIZES:
                cancel, submit = best[(kind.name, order, n)]
                print("%-8s %-7s %8d %14.2f %14.2f" % (kind.name, order, n, cancel / n * 1e6, submit / n * 1e6))
            first, last = best[(kind.name, order, SIZES[0])][0] / SIZES[0], \
                best[(kind.name, order, SIZES[-1])][0] / SIZES[-1]
            print("%-8s %-7s ratio per cancel %d/%d open: %.2f" % (kind.name, order, SIZES[-1], SIZES[0],
                                                                      last / first))
    futures = kinds[1]
    sent = {}
    for _ in range(RUNS):
        for n in SIZES:
            seconds = run_submit(tv, futures, n)
            sent[n] = min(seconds, sent.get(n, seconds))
    print("submit of one futures order, one submitOrder call each, with N open (best of %d)" % RUNS)
    print("%-8s %8s %14s" % ("kind", "open", "us/order"))
    for n in SIZES:
        print("%-8s %8d %14.2f" % ("futures", n, sent[n] / SUBMITS * 1e6))
    print("futures  submit ratio per order %d/%d open: %.2f" % (SIZES[-1], SIZES[0], sent[SIZES[-1]] / sent[SIZES[0]]))
    print("1-minute load: %.2f" % os.getloadavg()[0])
    tv.tv_uninit()


if __name__ == "__main__":
    main()
