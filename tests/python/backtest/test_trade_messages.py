"""onTrade messages are new for every fill: a strategy that keeps one keeps
that fill, in both engine forms, in every matching mode, and in the
cryptocurrency backtester."""
import pandas as pd
import pytest

import _tervanecpp as tv

from crypto_frames import DAY1, SPOT, Run, at, order as crypto_order, snaps

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
DAYS = pd.bdate_range("2024-01-02", periods=2)
SYMBOLS = ["600000.XSHG", "600001.XSHG"]


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def day_bars():
    rows = [dict(symbol=s, tradeTime=d + pd.Timedelta(hours=15), open=10.0, low=10.0, high=10.0, close=10.0,
                 volume=100000, upLimitPrice=11.0, downLimitPrice=9.0) for d in DAYS for s in SYMBOLS]
    return tv.Table.from_pandas(pd.DataFrame(rows)[list(BAR_TYPES)], types=BAR_TYPES)


def buy(symbol, qty):
    frame = pd.DataFrame({"symbol": [symbol], "timestamp": [DAYS[0] + pd.Timedelta(hours=15)], "orderType": [5],
                          "price": [10.0], "orderQty": [qty], "direction": [1]})
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                                              "price": "DOUBLE", "orderQty": "LONG", "direction": "INT"})


@pytest.mark.parametrize("creator", ["createBacktester", "createBacktestEngine"])
@pytest.mark.parametrize("matching_mode", [1, 3])
def test_a_kept_trade_message_keeps_its_fill(creator, matching_mode):
    kept = []

    def on_bar(context, msg, indicator):
        if str(context["tradeDate"]) == "2024.01.02":
            for qty, symbol in zip((100, 200), SYMBOLS):
                fn("submitOrder")(context["engine"], buy(symbol, qty))

    def on_trade(context, msg):
        # createBacktestEngine passes a list of the fills' dictionaries.
        kept.extend([msg] if creator == "createBacktester" else [msg[i] for i in range(len(msg))])

    config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
              "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "stock", "cash": 1e6,
              "commission": 0.001, "tax": 0.001, "dataType": tv.Int(4), "matchingMode": tv.Int(matching_mode)}
    name = "kept_trades_%s_%d" % (creator, matching_mode)
    if creator == "createBacktester":
        engine = fn(creator)(name, config, {"onBar": tv.FunctionDef(on_bar, name="onBar"),
                                            "onTrade": tv.FunctionDef(on_trade, name="onTrade")})
    else:
        idle = tv.FunctionDef(lambda context: None)
        engine = fn(creator)(name, config, None, idle, idle, tv.FunctionDef(on_bar), None,
                             tv.FunctionDef(lambda context, msg: None), tv.FunctionDef(on_trade), idle, idle)
    try:
        fn("appendQuotationMsg")(engine, day_bars())
        assert [(str(m["symbol"]), m["tradeQty"].to_python()) for m in kept] == list(zip(SYMBOLS, (100, 200)))
        assert len({m["orderId"].to_python() for m in kept}) == 2
    finally:
        fn("dropBacktestEngine")(engine)


class KeepingRun(Run):
    def __init__(self):
        self.kept = []
        super().__init__()

    def _trade(self, context, msg):
        self.kept.append(msg)


def test_a_kept_crypto_trade_message_keeps_its_fill():
    run = KeepingRun()
    try:
        run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]))
        run.submit(crypto_order("BTC", 101.0, 1.0, 1), label="first")
        run.submit(crypto_order("BTC", 101.0, 2.0, 1), label="second")
        run.append(snaps([(SPOT, "BTC", at(DAY1, 11), DAY1, 100.0, 99.0, 101.0)]))
        assert [(m[0]["label"].to_python(), m[0]["tradeQty"].to_python()) for m in run.kept] == [
            ("first", 1.0), ("second", 2.0)]
    finally:
        run.drop()
