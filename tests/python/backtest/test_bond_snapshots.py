"""Interbank bond snapshots through createBacktestEngine (old column order)
with the simulator's bond engine: reservations, fills, rejections, cancels,
open orders and two-sided quotes."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

OLD_TYPES = {"timestamp": "TIMESTAMP", "symbol": "STRING", "symbolSource": "STRING", "bidYield": "DOUBLE[]",
             "askYield": "DOUBLE[]", "bidPrice": "DOUBLE[]", "askPrice": "DOUBLE[]", "bidQty": "LONG[]",
             "askQty": "LONG[]", "bidSettlType": "LONG[]", "askSettlType": "LONG[]", "settlType": "LONG[]",
             "tradePrice": "DOUBLE[]", "yield": "DOUBLE[]", "tradeQty": "LONG[]"}
ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "settlType": "INT",
               "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE", "askQty": "LONG", "direction": "INT",
               "orderId": "LONG", "channel": "STRING"}
REF_TYPES = {"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT", "valueDate": "DATE",
             "maturityDate": "DATE"}
T0 = np.datetime64("2020-01-02T10:00:00.000")
M = 10000000  # the interbank lot


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def num(value):
    return float(value.to_python() if hasattr(value, "to_python") else value)


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def at(second):
    return T0 + np.timedelta64(second * 1000, "ms")


def table(rows, types):
    frame = pd.DataFrame(rows or None, columns=list(types))
    for name, t in types.items():
        if t == "TIMESTAMP":
            frame[name] = frame[name].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types)


def snapshot(second, bid=(99.9, 5 * M), ask=(100.1, 3 * M), trades=(), symbol="B1"):
    """One row in the old order; one bid and one ask level of settlement type 1."""
    prices = [p for p, _ in trades]
    return (at(second), symbol, "X_BOND", [2.1], [2.0], [bid[0]], [ask[0]], [bid[1]], [ask[1]], [1], [1],
            [1] * len(trades), prices, [2.05] * len(trades), [q for _, q in trades])


def order(second, order_type, bid_price, bid_qty, ask_price, ask_qty, direction):
    return table([("B1", at(second), order_type, 1, bid_price, bid_qty, ask_price, ask_qty, direction, 0, "")],
                 ORDER_TYPES)


def reference():
    return table([("B1", 3.0, 1, np.datetime64("2019-01-01"), np.datetime64("2030-01-01"))], REF_TYPES)


def config():
    return ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission"], '
              '[2020.01.01, 2020.12.31, "cfets_bond", 2, 1, 10000000000.0, 0.0001])')


class Recorder:
    def __init__(self, plan):
        self.plan = plan  # second -> orders placed in onSnapshot at that time
        self.orders, self.trades, self.seconds = [], [], []

    def callbacks(self):
        def initialize(context):
            pass

        def on_snapshot(context, msg, indicator):
            ctx = context.to_dict()
            second = int((np.datetime64(str(ctx["tradeTime"]).replace(".", "-", 2)) - T0) / np.timedelta64(1, "s"))
            self.seconds.append(second)
            for o in self.plan.get(second, []):
                fn("submitOrder")(ctx["engine"], o, "s")

        def on_order(context, orders):
            for o in (orders if not isinstance(orders, tv.Dictionary) else [orders]):
                d = o.to_dict()
                self.orders.append((int(d["orderId"]), int(d["status"])))

        def on_trade(context, trades):
            for t in (trades if not isinstance(trades, tv.Dictionary) else [trades]):
                d = t.to_dict()
                self.trades.append((int(d["orderId"]), int(d["direction"]), num(d["tradePrice"]),
                                    int(d["tradeQty"])))

        def nothing(context):
            pass

        functions = [initialize, nothing, None, on_snapshot, on_order, on_trade, nothing, nothing]
        return [None if f is None else tv.FunctionDef(f) for f in functions]


def create(name, recorder):
    return fn("createBacktestEngine")(name, config(), reference(), *recorder.callbacks())
