"""What the strategy hears of its orders at the edges: an order still open
at a day end gets its -3 row in the trade details and no onOrder call; a
cancel of an order the engine no longer holds (ended with its day, filled)
or never held returns null with no row and no onOrder call; matching mode 3
reports 4 then 1 to onOrder and writes the fill row alone; initialize runs at
creation and again at the first append."""
import datetime

import pandas as pd
import pytest

import _tervanecpp as tv

BARS = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
        "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
SYM = "600000.XSHG"


def bars(data_type):
    if data_type == 3:   # three minute bars on each of two days
        times = [pd.Timestamp(d) + pd.Timedelta(minutes=m) for d in ("2024-01-02 09:31", "2024-01-03 09:31")
                 for m in range(3)]
    else:                # two day bars
        times = [pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-03 15:00")]
    frame = pd.DataFrame({"symbol": SYM, "tradeTime": pd.DatetimeIndex(times).astype("datetime64[ms]"),
                          "open": 10.0, "low": 10.0, "high": 10.0, "close": 10.0, "volume": 1_000_000,
                          "upLimitPrice": 11.0, "downLimitPrice": 9.0})
    return tv.Table.from_pandas(frame, types=BARS)


def run(data_type, mode, on_first, on_next_day):
    """Runs two days; `on_first` acts at the first bar, `on_next_day` at the
    next day's first bar. Returns (trade-detail statuses, onOrder log, log)."""
    orders, log, n = [], [], {"bars": 0, "days": 0}

    def initialize(context):
        log.append("initialize")

    def before_trading(context):
        n["days"] += 1

    def on_bar(context, msg, indicator):
        n["bars"] += 1
        for symbol, bar in msg.items():
            if n["bars"] == 1:
                on_first(context["engine"], bar, log)
            elif n["days"] == 2 and "next" not in log:
                log.append("next")
                on_next_day(context["engine"], bar, log)

    def on_order(context, msg):
        orders.append((msg["orderId"].to_python(), msg["status"].to_python()))

    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 3), "DATE"), "strategyGroup": "stock",
              "cash": 1_000_000.0, "dataType": tv.Int(data_type), "matchingMode": tv.Int(mode)}
    callbacks = {name: tv.FunctionDef(f, name=name) for name, f in
                 {"initialize": initialize, "beforeTrading": before_trading, "onBar": on_bar,
                  "onOrder": on_order}.items()}
    engine = tv.plugin_backtest_createBacktester("day_end_%d_%d_%d" % (data_type, mode, id(on_first)), config,
                                                 callbacks)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, bars(data_type))
        tv.plugin_backtest_appendEndMarker(engine)
        details = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    return list(zip(details["orderId"], details["orderStatus"])), orders, log


def submit(engine, bar, price, qty=100):
    return tv.plugin_backtest_submitOrder(engine, (SYM, bar["tradeTime"], 5, price, qty, 1), "o").to_list()[0]


def cancel(engine, ids, log):
    log.append(("cancel", tv.plugin_backtest_cancelOrder(engine, SYM, ids, "").to_python()))


def test_an_order_open_at_the_day_end_gets_a_minus_3_row_and_no_on_order():
    details, orders, log = run(3, 1, lambda e, b, log: submit(e, b, 9.5), lambda e, b, log: cancel(e, [1], log))
    assert details == [(1, 4), (1, -3)]
    assert orders == [(1, 4)]
    # The order ended with its day: a cancel of it the next day does nothing.
    assert ("cancel", None) in log


@pytest.mark.parametrize("ids", [[1], [99]], ids=["filled", "unknown"])
def test_a_cancel_of_an_order_not_held_returns_null_with_no_row_and_no_on_order(ids):
    details, orders, log = run(3, 1, lambda e, b, log: submit(e, b, 10.0),
                               lambda e, b, log: cancel(e, ids, log))
    assert details == [(1, 4), (1, 1)]
    assert orders == [(1, 4), (1, 1)]
    assert ("cancel", None) in log


def test_matching_mode_3_reports_4_then_1_and_writes_the_fill_row_alone():
    details, orders, log = run(4, 3, lambda e, b, log: submit(e, b, 10.0), lambda e, b, log: None)
    assert details == [(1, 1)]
    assert orders == [(1, 4), (1, 1)]


def test_initialize_runs_at_creation_and_at_the_first_append():
    _, _, log = run(4, 3, lambda e, b, log: None, lambda e, b, log: None)
    assert log.count("initialize") == 2
