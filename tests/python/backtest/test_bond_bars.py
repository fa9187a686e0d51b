"""Interbank bond day bars under matching mode 3 through the plugin_backtest_*
functions with Python callbacks: construction refusals, orders and fills,
updatePosition, positions, daily rows, portfolios and the return summary."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "symbolName": "STRING", "tradeDate": "TIMESTAMP", "tradeClean": "DOUBLE",
             "tradeDirty": "DOUBLE", "tradeAccruedInterest": "DOUBLE", "yield": "DOUBLE", "tradeVolume": "DOUBLE"}
ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "settlType": "INT",
               "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE", "askQty": "LONG", "direction": "INT",
               "orderId": "LONG", "channel": "STRING"}
REF_TYPES = {"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT", "valueDate": "DATE",
             "maturityDate": "DATE"}


def num(value):
    """A Python float of an engine scalar."""
    return float(value.to_python() if hasattr(value, "to_python") else value)


def records(value):
    """The dictionaries of a callback argument (one, or a vector of them) as Python dicts."""
    if isinstance(value, tv.Dictionary):
        return [value.to_dict()]
    return [d.to_dict() for d in value]


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def day(d, h=15):
    return np.datetime64("2020-01-%02dT%02d:00:00.000" % (d, h))


def table(rows, types):
    frame = pd.DataFrame(rows or None, columns=list(types))
    for name, t in types.items():
        if t == "TIMESTAMP":
            frame[name] = frame[name].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types)


def reference(rows=None):
    rows = rows or [("B1", 3.65, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01")),
                    ("B2", 2.8, 2, np.datetime64("2019-06-01"), np.datetime64("2029-01-01"))]
    return table(rows, REF_TYPES)


def bars(rows):
    """(symbol, day, clean, dirty, accrued, yield) rows."""
    return table([(s, s, day(d), c, dr, a, y, 100.0) for s, d, c, dr, a, y in rows], BAR_TYPES)


def order(symbol, d, order_type, bid_price, bid_qty, ask_price, ask_qty, direction):
    return table([(symbol, day(d, 14), order_type, 0, bid_price, bid_qty, ask_price, ask_qty, direction, 0, "")],
                 ORDER_TYPES)


def config(group="CFETSBond", data_type=4, matching_mode=3, extra=""):
    return ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission","tax",'
              '"isBacktestMode"' + (',' + extra.split("|")[0] if extra else "") + '], '
              '[2020.01.01, 2020.12.31, "' + group + '", ' + str(data_type) + ', ' + str(matching_mode) +
              ', 1000000.0, 0.001, 0.0005, false' + (',' + extra.split("|")[1] if extra else "") + '])')


class Strategy:
    """Python callbacks that record what they see and place the orders of `plan`
    (day -> order tables) in onBar."""

    def __init__(self, plan=None):
        self.plan = plan or {}
        self.bars, self.orders, self.trades, self.after = [], [], [], 0
        self.engine = None

    def callbacks(self):
        def initialize(context):
            self.engine = context.to_dict()["engine"]

        def before(context):
            pass

        def on_bar(context, msg, indicator):
            d = int(str(context.to_dict()["tradeDate"])[-2:])
            self.bars.append((d, sorted(str(k) for k, _ in msg.items())))
            for o in self.plan.get(d, []):
                fn("submitOrder")(context.to_dict()["engine"], o, "lbl")

        def on_order(context, orders):
            self.orders += [(int(o["orderId"]), int(o["status"])) for o in records(orders)]

        def on_trade(context, trades):
            self.trades += [(int(t["orderId"]), num(t["tradePrice"]), int(t["tradeQty"])) for t in records(trades)]

        def after(context):
            self.after += 1

        def finalize(context):
            pass

        return [tv.FunctionDef(f) for f in (initialize, before, on_bar)] + [None] + \
               [tv.FunctionDef(f) for f in (on_order, on_trade, after, finalize)]


def create(name, strategy, cfg=None, ref=None):
    return fn("createBacktestEngine")(name, cfg if cfg is not None else config(), ref if ref is not None else reference(),
                                      *strategy.callbacks())


def raises(message, f, *args):
    with pytest.raises(Exception) as info:
        f(*args)
    assert message in str(info.value)


def test_construction_refusals_in_order(runtime):
    s = Strategy()
    cases = [
        # outputQueuePosition is checked first, also with an unsupported data type.
        (config(data_type=5, extra='"outputQueuePosition"|1'),
         "[PLUGIN::BACKTEST] Invalid config: not support outputQueuePosition in bond backtest."),
        (config(data_type=1), "[PLUGIN::BACKTEST] bond backtest engine only support data type 2, 3 and 4."),
        (config(group="XSHGBond", data_type=3),
         "[PLUGIN::BACKTEST] only support cfets bond type backtest in data type 3 and 4."),
        (config(group="XSHGBond", data_type=2, matching_mode=1),
         "[PLUGIN::BACKTEST] Must use createBacktester to craete a XSHGBond backtest engine."),
        (config(data_type=4, matching_mode=1), "[PLUGIN::BACKTEST] Matching mode should be 3 in data type 3 and 4."),
    ]
    for cfg, message in cases:
        raises(message, create, "bond_refused", s, cfg)
    raises("[PLUGIN::BACKTEST] Invalid security info: invalid type of column couponRate, should be DOUBLE type.",
           create, "bond_refused", s, None,
           table([("B1", 3.0, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01"))],
                 dict(REF_TYPES, couponRate="FLOAT")))
    raises("[PLUGIN::BACKTEST] Invalid security info: can't get column maturityDate.", create, "bond_refused", s,
           None, table([("B1", 3.0, 1, np.datetime64("2019-12-01"))],
                       {k: v for k, v in REF_TYPES.items() if k != "maturityDate"}))
    # A refused engine leaves nothing behind: the name is free again.
    engine = create("bond_refused", s)
    fn("dropBacktestEngine")(engine)
    assert len(fn("getBacktestEngineList")()) == 0


def test_day_bars_orders_positions_and_reports(runtime):
    plan = {2: [order("B1", 2, 1, 100.0, 10, 0.0, 0, 1),     # limit buy at its own price
                order("B2", 2, 5, 0.0, 5, 0.0, 0, 1),        # type 5: the last price
                order("B1", 2, 1, 100.0, 10, 1.0, 0, 1),     # an ask price on a bid order: rejected
                order("B1", 2, 1, 0.0, 0, 99.0, 50, 2)]}     # more than held: rejected
    s = Strategy(plan)
    engine = create("bond_bars", s)
    try:
        # The rows of the last time of an append wait for the next one.
        fn("appendQuotationMsg")(engine, bars([("B1", 2, 100.0, 101.0, 1.0, 0.03), ("B2", 2, 99.0, 99.5, 0.5, 0.025)]))
        assert s.bars == []
        fn("appendQuotationMsg")(engine, bars([("B1", 3, 101.0, 102.0, 1.1, 0.029), ("B2", 3, 99.2, 99.7, 0.6, 0.025)]))
        assert [b[0] for b in s.bars] == [2] and s.after == 1
        cash = 1000000 - 10 * 100 * 1.001 - 5 * 99 * 1.001
        assert num(fn("getAvailableCash")(engine)) == pytest.approx(cash)
        assert s.trades == [(1, 100.0, 10), (2, 99.0, 5)]
        assert (3, -1) in s.orders and (4, -1) in s.orders
        # A two-sided order cannot be filled at once.
        raises("[PLUGIN::BACKTEST] Invalid order direction 3", fn("submitOrder"), engine,
               order("B1", 3, 1, 100.0, 1, 101.0, 1, 3), "x")
        # updatePosition at price 0.0 books at the last price.
        oid = fn("updatePosition")(engine, "B1", -4, 0.0)
        cash += 4 * 101 * (1 - 0.001 - 0.0005)
        assert int(oid) == 6 and num(fn("getAvailableCash")(engine)) == pytest.approx(cash)
        raises("[PLUGIN::BACKTEST] in updatePosition, price cannot be negative.", fn("updatePosition"), engine, "B1",
               1, -1.0)
        assert int(fn("updatePosition")(engine, "B2", 1, 1.0)) == 7  # the refusal above took no id

        position = fn("getPosition")(engine, "B1")
        assert tv._rows(position) == 1 and len(position.to_pandas().columns) == 17
        row = position.to_pandas().iloc[0]
        assert (row["longPosition"], row["lastDayLongPosition"], row["lastPrice"]) == (6, 10, 101.0)
        # The bar's yield is kept as given: 0.029 shows as 2.9 percent.
        assert row["yield"] == pytest.approx(2.9)
        valued = (np.datetime64("2020-01-03") - np.datetime64("2019-12-01")).astype(int)
        assert row["accruedInterest"] == pytest.approx(valued * 0.0365 / 365 * 100)
        assert tv._rows(fn("getPosition")(engine, "")) == 2

        fn("appendQuotationMsg")(engine, bars([("END", 4, 0.0, 0.0, 0.0, 0.0)]))
        assert s.after == 2 and [b[0] for b in s.bars] == [2, 3]
        daily = fn("getDailyPosition")(engine).to_pandas()
        assert list(daily["symbol"]) == ["B1", "B2", "B1", "B2"]
        portfolios = fn("getDailyTotalPortfolios")(engine)
        assert tv._rows(portfolios) == 2 and len(portfolios.to_pandas().columns) == 9
        summary = fn("getReturnSummary")(engine)
        assert tv._rows(summary) == 1 and len(summary.to_pandas().columns) == 14
        p = portfolios.to_pandas()
        assert list(p["totalEquity"]) == pytest.approx(list(p["cash"] + p["totalMarketValue"]))
        assert p["cash"].iloc[-1] == pytest.approx(cash - 1 * 1.001)
    finally:
        fn("dropBacktestEngine")(engine)


def test_a_benchmark_adds_two_portfolio_columns(runtime):
    s = Strategy()
    engine = create("bond_bench", s, config(extra='"benchmark"|"B2"'))
    try:
        for d in (2, 3):
            fn("appendQuotationMsg")(engine, bars([("B1", d, 100.0, 101.0, 1.0, 0.03),
                                                   ("B2", d, 99.0 + d, 99.5, 0.5, 0.025)]))
        fn("appendQuotationMsg")(engine, bars([("END", 4, 0.0, 0.0, 0.0, 0.0)]))
        p = fn("getDailyTotalPortfolios")(engine).to_pandas()
        assert list(p.columns)[-2:] == ["benchmarkClosePrice", "benchmarkNetValue"] and len(p.columns) == 11
        assert list(p["benchmarkClosePrice"]) == [101.0, 102.0]
        assert p["benchmarkNetValue"].iloc[-1] == pytest.approx(102.0 / 101.0)
    finally:
        fn("dropBacktestEngine")(engine)
