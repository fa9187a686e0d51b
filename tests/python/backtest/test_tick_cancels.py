"""Cancels of a partly filled order in a Shanghai tick backtest: every cancel
request ends in a row, either the cancel of the remainder (status 2) or a
refusal (status -2), also when the simulator refuses it after the order's last
fill, which a cancel waiting out its latency can meet."""
import datetime

import pandas as pd
import pytest

import _tervanecpp as tv

TICK_TYPES = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}
SYM = "600000.XSHG"
T0 = pd.Timestamp("2024-01-02 09:30")

# A resting buy of 3,000 at 10.00 made on the first tick; its onOrder event of
# the partial fill (2,000 against an incoming sell) asks to cancel it.
ON_TICK = """def (context, msg, indicator) {
    context.n = context.n + 1
    if (context.n == 1) Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 5, 10.00, 3000, 1], "buy")
}"""
ON_ORDER = """def (context, msg) {
    if (msg.status == 0) Backtest::cancelOrder(context.engine, CANCEL_SYMBOL, [msg.orderId])
}"""


def ticks(second_sell_after):
    """An ask above the order, an incoming sell of 2,000 at 10.00 one second
    later, another of 1,000 `second_sell_after` later, and a last ask."""
    sells = [(T0, 10.05, 100), (T0 + pd.Timedelta(seconds=1), 10.00, 2000),
             (T0 + pd.Timedelta(seconds=1) + second_sell_after, 10.00, 1000),
             (T0 + pd.Timedelta(minutes=5), 10.05, 100)]
    rows = [(SYM, 0, t, 0, 2, p, q, 0, k + 1, 2, 1, k + 1) for k, (t, p, q) in enumerate(sells)]
    rows.append(("END", 0, pd.Timestamp("2024-01-02 15:00"), 0, 2, 0.0, 0, 0, 0, 1, 1, len(rows) + 1))
    frame = pd.DataFrame(rows, columns=list(TICK_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=TICK_TYPES)


def run(latency, second_sell_after, cancel_symbol):
    statuses = []
    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"), "strategyGroup": "stock",
              "cash": 1e6, "commission": 0.0, "tax": 0.0, "dataType": tv.Int(5), "matchingMode": tv.Int(1),
              "frequency": tv.Int(1000), "latency": tv.Int(latency), "enableSubscriptionToTickQuotes": True,
              "context": tv.convert_dictionary({"n": tv.Int(0)}, "STRING", "ANY", False)}
    callbacks = {"onTick": tv.FunctionDef(ON_TICK),
                 "onSnapshot": tv.FunctionDef("def (context, msg, indicator) {}"),
                 "onOrder": tv.FunctionDef(ON_ORDER.replace("CANCEL_SYMBOL", '"%s"' % cancel_symbol))}
    engine = tv.plugin_backtest_createBacktester("tick_cancels", config, callbacks, False)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, ticks(second_sell_after))
        details = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
        position = tv.plugin_backtest_getPosition(engine, SYM).to_dict()["longPosition"]
        return [(int(s), int(q)) for s, q in zip(details["orderStatus"], details["tradeQty"])], int(position)
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


@pytest.mark.parametrize("cancel_symbol", [SYM, ""])
@pytest.mark.parametrize("latency, second_sell_after, rows, position", [
    # The cancel is applied at once: the remainder of 1,000 is cancelled.
    (0, pd.Timedelta(seconds=60), [(4, 0), (0, 2000), (2, 1000)], 2000),
    # The cancel waits out 100 ms; the next sell a minute later finds the
    # remainder cancelled.
    (100, pd.Timedelta(seconds=60), [(4, 0), (0, 2000), (2, 1000)], 2000),
    # The next sell comes 50 ms later, before the cancel is due: it fills the
    # remainder, and the cancel is refused at the next quote.
    (100, pd.Timedelta(milliseconds=50), [(4, 0), (0, 2000), (1, 1000), (-2, 0)], 3000),
])
def test_every_cancel_of_a_partly_filled_order_ends_in_a_row(latency, second_sell_after, rows, position,
                                                              cancel_symbol):
    assert run(latency, second_sell_after, cancel_symbol) == (rows, position)
