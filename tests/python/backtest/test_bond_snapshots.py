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


def order(second, order_type, bid_price, bid_qty, ask_price, ask_qty, direction, channel="X_BOND"):
    return table([("B1", at(second), order_type, 1, bid_price, bid_qty, ask_price, ask_qty, direction, 0, channel)],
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


def test_orders_on_the_matching_road(runtime):
    plan = {0: [order(0, 1, 100.1, 2 * M, 0.0, 0, 1),     # 1: fills against the ask at once
                order(0, 1, 100.1, 2 * M, 0.0, 0, 1),     # 2: the rest of the ask, then the next quote
                order(0, 1, 99.0, M, 0.0, 0, 1),          # 3: rests below the book
                order(0, 1, 0.0, 0, 99.9, M, 2),          # 4: sells against the bid
                order(0, 5, 100.0, M, 101.0, M, 3),       # 5: two-sided, not a limit order: rejected
                order(0, 5, 0.0, M, 0.0, 0, 1),           # 6: type 5 goes as a market order
                order(0, 1, 100.2, M, 100.3, M, 3)]}      # 7: two-sided, completed by its ask side
    r = Recorder(plan)
    engine = create("bond_snap", r)
    try:
        rows = [snapshot(0), snapshot(1), snapshot(2, trades=[(100.3, M)])]
        fn("appendQuotationMsg")(engine, table(rows, OLD_TYPES))  # LONG settlement types are taken
        assert r.seconds == [0, 1]
        assert r.trades == [(1, 1, 100.1, 2 * M), (2, 1, 100.1, M), (4, 2, 99.9, M), (7, 1, 100.2, M),
                            (2, 1, 100.1, M), (7, 2, 100.3, M)]
        final = {}
        for oid, status in r.orders:
            final[oid] = status
        assert final == {1: 1, 2: 1, 3: 4, 4: 1, 5: -1, 6: 2, 7: 1}
        details = fn("getTradeDetails")(engine).to_pandas()
        rejected = details[details["orderStatus"] == -1]
        assert list(rejected["orderId"]) == [5, 5] and list(rejected["direction"]) == [1, 2]

        def cost(qty, price):
            return qty * price * 1.0001

        cash = 1e10 - cost(2 * M, 100.1) * 2 - cost(M, 99.0) + M * 99.9 * 0.9999 - cost(M, 100.2) + M * 100.3 * 0.9999
        # Filled and cancelled orders hold nothing back; order 3 keeps its reservation.
        assert num(fn("getAvailableCash")(engine)) == pytest.approx(cash, abs=1e-3)
        opened = [int(d.to_dict()["orderId"].to_python()) for d in fn("backtestGetOpenOrders")(engine)]
        assert opened == [3]
        fn("cancelOrder")(engine, "B1")
        assert final.get(3) == 4 and (3, 2) in r.orders
        assert num(fn("getAvailableCash")(engine)) == pytest.approx(cash + cost(M, 99.0), abs=1e-3)
        assert len(fn("backtestGetOpenOrders")(engine)) == 0
        position = fn("getPosition")(engine, "B1").to_pandas().iloc[0]
        assert position["longPosition"] == 2 * M + 2 * M - M + M - M
    finally:
        fn("dropBacktestEngine")(engine)


def test_old_layout_needs_fifteen_columns(runtime):
    engine = create("bond_snap_old", Recorder({}))
    try:
        short = {k: v for k, v in OLD_TYPES.items() if k != "tradeQty"}
        rows = [snapshot(0)[:-1]]
        with pytest.raises(Exception) as info:
            fn("appendQuotationMsg")(engine, table(rows, short))
        assert ("[PLUGIN::BACKTEST] Old schema of bond backtest not support no order quotation and should has 15 "
                "columns.") in str(info.value)
    finally:
        fn("dropBacktestEngine")(engine)


def test_an_order_the_simulator_refuses_holds_nothing_back(runtime):
    engine = create("bond_snap_channel", Recorder({}))
    try:
        fn("appendQuotationMsg")(engine, table([snapshot(0)], OLD_TYPES))
        with pytest.raises(Exception) as info:
            fn("submitOrder")(engine, order(0, 1, 100.1, M, 0.0, 0, 1, channel=""), "x")
        assert "channel must be X_BOND, ESP, CFFEX_BOND" in str(info.value)
        assert num(fn("getAvailableCash")(engine)) == 1e10
    finally:
        fn("dropBacktestEngine")(engine)


def test_a_last_trade_price_of_zero_is_no_trade(runtime):
    engine = create("bond_snap_zero", Recorder({}))
    try:
        # The row's trade list ends in 0: the book's mid stands in, not 0.
        fn("appendQuotationMsg")(engine, table([snapshot(0, trades=[(100.05, M), (0.0, M)])], OLD_TYPES))
        assert fn("getLastestPrices")(engine).to_dict()["B1"] == pytest.approx(100.0)
        # A positive last trade price is taken, and later rows without trades keep it.
        fn("appendQuotationMsg")(engine, table([snapshot(1, trades=[(100.05, M)]), snapshot(2)], OLD_TYPES))
        assert fn("getLastestPrices")(engine).to_dict()["B1"] == pytest.approx(100.05)
    finally:
        fn("dropBacktestEngine")(engine)
