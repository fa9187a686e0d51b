"""An order id kept from an onOrder message stays that order's id: the engine
rewrites the message's values in place at the next order event, so a script
that keeps one keeps a copy of its own, and a later cancel by that id cancels
that order, interpreted and compiled alike."""
import datetime

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
DAYS = pd.bdate_range("2024-01-02", periods=5)
SYMBOL = "600000.XSHG"

# Day 1: two resting buys far below the market ("keep" first); onOrder keeps
# the accepted "keep" order's id. Day 3: cancel by the kept id.
ON_BAR = """def (context, msg, indicator) {
    context.day = context.day + 1
    bar = msg[SYM]
    if (context.day == 1) {
        Backtest::submitOrder(context.engine, [SYM, bar.tradeTime, 5, 1.0, 100, 1], "keep")
        Backtest::submitOrder(context.engine, [SYM, bar.tradeTime, 5, 1.5, 200, 1], "other")
    }
    if (context.day == 3) Backtest::cancelOrder(context.engine, "", [context.restId])
}""".replace("SYM", '"%s"' % SYMBOL)
ON_ORDER = """def (context, msg) {
    if (msg.label == "keep" and msg.status == 4) context.restId = msg.orderId
}"""


def day_bars():
    rows = [dict(symbol=SYMBOL, tradeTime=d + pd.Timedelta(hours=15), open=10.0, low=10.0, high=10.0, close=10.0,
                 volume=100000, upLimitPrice=20.0, downLimitPrice=0.5) for d in DAYS]
    rows.append(dict(rows[-1], symbol="END"))
    return tv.Table.from_pandas(pd.DataFrame(rows)[list(BAR_TYPES)], types=BAR_TYPES)


def run(jit):
    config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
              "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "stock", "cash": 1e7,
              "commission": 0.0, "tax": 0.0, "dataType": tv.Int(4), "matchingMode": tv.Int(1),
              "context": tv.convert_dictionary({"day": tv.Int(0), "restId": tv.Long(-1)}, "STRING", "ANY", False)}
    callbacks = {"onBar": tv.FunctionDef(ON_BAR), "onOrder": tv.FunctionDef(ON_ORDER)}
    engine = tv.plugin_backtest_createBacktester("kept_order_id%d" % jit, config, callbacks, jit)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, day_bars())
        return (tv.plugin_backtest_getTradeDetails(engine).to_pandas(),
                tv.plugin_backtest_getOpenOrders(engine).to_pandas())
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def test_cancel_by_an_id_kept_from_on_order_cancels_that_order():
    interpreted_trades, interpreted_open = run(False)
    compiled_trades, compiled_open = run(True)
    for trades, still_open in ((interpreted_trades, interpreted_open), (compiled_trades, compiled_open)):
        cancelled = trades[trades["orderStatus"] == 2]
        assert list(cancelled["label"]) == ["keep"]
        assert list(still_open["label"]) == ["other"]
    pd.testing.assert_frame_equal(compiled_trades, interpreted_trades, check_exact=False, rtol=1e-9)
