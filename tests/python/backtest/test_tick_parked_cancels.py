"""A Shanghai tick backtest whose tape crosses the book with no trade record
for it: a cancel parked behind the crossed book is answered at the day end
(the remainder cancelled, status 2), and an order sent into the crossed book
is refused then, not left to the day end's open-order row."""
import datetime

import pandas as pd
import pytest

import _tervanecpp as tv

TICK_TYPES = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}
SYM = "600000.XSHG"
T0 = pd.Timestamp("2024-01-02 09:30")

# The first tick buys 100 at 9.00; the third, after the crossing bid, sends
# ACTION (a cancel of that order, or a second buy).
ON_TICK = """def (context, msg, indicator) {
    context.n = context.n + 1
    if (context.n == 1) context.id = Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 5, 9.00, 100, 1], "buy")
    if (context.n == 3) ACTION
}"""
ACTIONS = {"cancel": 'Backtest::cancelOrder(context.engine, msg.symbol, context.id)',
           "order": 'Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 5, 9.50, 100, 1], "late")'}


def ticks():
    """An ask at 10.05, a bid at 10.10 that crosses it with no trade record,
    then two more asks. Each record is in a frequency period of its own (the
    first, the day's first at 09:30:00.000, in the one ending 09:30:01.000),
    so the first tick's order is sent before the crossing bid."""
    records = [(T0, 10.05, 100, 0, 1, 2), (T0 + pd.Timedelta(milliseconds=1500), 10.10, 500, 2, 0, 1),
               (T0 + pd.Timedelta(milliseconds=2500), 10.30, 100, 0, 3, 2),
               (T0 + pd.Timedelta(minutes=5), 10.40, 100, 0, 4, 2)]
    rows = [(SYM, 0, t, 0, 2, p, q, b, s, d, 1, k + 1) for k, (t, p, q, b, s, d) in enumerate(records)]
    rows.append(("END", 0, pd.Timestamp("2024-01-02 15:00"), 0, 2, 0.0, 0, 0, 0, 1, 1, len(rows) + 1))
    frame = pd.DataFrame(rows, columns=list(TICK_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=TICK_TYPES)


@pytest.mark.parametrize("action, statuses", [
    # The cancel is parked; the day end applies it: the remainder is cancelled.
    ("cancel", [(4, 0), (2, 100)]),
    # The second order is parked; the day end refuses it; the first is open at the day end.
    ("order", [(4, 0), (4, 0), (-1, 0), (-3, 100)]),
])
def test_requests_parked_behind_a_crossed_book_are_answered_at_the_day_end(action, statuses):
    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"), "strategyGroup": "stock",
              "cash": 1e6, "commission": 0.0, "tax": 0.0, "dataType": tv.Int(5), "matchingMode": tv.Int(1),
              "frequency": tv.Int(1000), "latency": tv.Int(0), "enableSubscriptionToTickQuotes": True,
              "context": tv.convert_dictionary({"n": tv.Int(0), "id": tv.Long(0)}, "STRING", "ANY", False)}
    callbacks = {"onTick": tv.FunctionDef(ON_TICK.replace("ACTION", ACTIONS[action])),
                 "onSnapshot": tv.FunctionDef("def (context, msg, indicator) {}")}
    engine = tv.plugin_backtest_createBacktester("tick_parked_" + action, config, callbacks, False)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, ticks())
        details = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    assert [(int(s), int(q)) for s, q in zip(details["orderStatus"], details["tradeQty"])] == statuses
