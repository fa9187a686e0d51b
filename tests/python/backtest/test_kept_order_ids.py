"""An order id kept from an onOrder message stays that order's id: the engine
rewrites the message's values in place at the next order event, so a script
that keeps one keeps a copy of its own, and a later cancel by that id cancels
that order, interpreted and compiled alike."""
import pandas as pd

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
DAYS = pd.bdate_range("2024-01-02", periods=5)
SYMBOL = "600000.XSHG"

# Two resting buys far below the market ("keep" first): onOrder keeps the
# accepted "keep" order's id, and the second order's event follows; then a
# cancel by the kept id, and a probe order whose quantity tells which order
# the cancel reached. Orders still open at the day's end are cancelled after.
ON_BAR = """def (context, msg, indicator) {
    context.day = context.day + 1
    bar = msg[SYM]
    if (context.day == 1) {
        Backtest::submitOrder(context.engine, [SYM, bar.tradeTime, 5, 1.0, 100, 1], "keep")
        Backtest::submitOrder(context.engine, [SYM, bar.tradeTime, 5, 1.5, 200, 1], "other")
        Backtest::cancelOrder(context.engine, "", [context.restId])
        // The order the cancel reached, as onOrder saw it, read in the trades.
        Backtest::submitOrder(context.engine, [SYM, bar.tradeTime, 5, 0.5, 100 * context.firstCancelled, 1], "probe")
    }
    // The next day, after the later order events: the id kept is still "keep"'s.
    if (context.day == 2)
        Backtest::submitOrder(context.engine, [SYM, bar.tradeTime, 5, 0.5, 100 * context.restId, 1], "kept")
}""".replace("SYM", '"%s"' % SYMBOL)
ON_ORDER = """def (context, msg) {
    if (msg.label == "keep" and msg.status == 4) context.restId = msg.orderId
    if (msg.status == 2 and context.firstCancelled < 0) context.firstCancelled = msg.orderId + 0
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
              "context": tv.convert_dictionary({"day": tv.Int(0), "restId": tv.Long(-1), "firstCancelled": tv.Long(-1)}, "STRING", "ANY", False)}
    callbacks = {"onBar": tv.FunctionDef(ON_BAR), "onOrder": tv.FunctionDef(ON_ORDER)}
    engine = tv.plugin_backtest_createBacktester("kept_order_id%d" % jit, config, callbacks, jit)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, day_bars())
        return tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def test_cancel_by_an_id_kept_from_on_order_cancels_that_order():
    interpreted, compiled = run(False), run(True)
    for trades in (interpreted, compiled):
        keep_id = trades.loc[trades["label"] == "keep", "orderId"].iloc[0]
        for label in ("probe", "kept"):
            assert list(trades.loc[trades["label"] == label, "orderQty"].unique()) == [100 * keep_id], label
        assert sorted(set(zip(trades["label"], trades["orderStatus"]))) == [
            ("keep", 2), ("keep", 4), ("kept", 2), ("kept", 4), ("other", 2), ("other", 4), ("probe", 2),
            ("probe", 4)]
    pd.testing.assert_frame_equal(compiled, interpreted, check_exact=False, rtol=1e-9)
