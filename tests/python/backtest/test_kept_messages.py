"""What a strategy keeps from one call stays as it was handed over after
later calls: the ids submitOrder returned and the onTrade messages of fills
on several days."""
import pandas as pd
import pytest

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
DAYS = pd.bdate_range("2024-01-02", periods=3)
SYMBOLS = ["600000.XSHG", "600001.XSHG"]
ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
               "orderQty": "LONG", "direction": "INT"}


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def day_bars():
    rows = [dict(symbol=s, tradeTime=d + pd.Timedelta(hours=15), open=10.0 + i, low=10.0 + i, high=10.0 + i,
                 close=10.0 + i, volume=100000, upLimitPrice=20.0, downLimitPrice=5.0)
            for i, d in enumerate(DAYS) for s in SYMBOLS]
    rows.append(dict(rows[-1], symbol="END"))
    return tv.Table.from_pandas(pd.DataFrame(rows)[list(BAR_TYPES)], types=BAR_TYPES)


def orders(day, price, qtys):
    frame = pd.DataFrame({"symbol": SYMBOLS[:len(qtys)], "timestamp": [day + pd.Timedelta(hours=15)] * len(qtys),
                          "orderType": [5] * len(qtys), "price": [price] * len(qtys), "orderQty": qtys,
                          "direction": [1] * len(qtys)})
    return tv.Table.from_pandas(frame, types=ORDER_TYPES)


@pytest.mark.parametrize("creator", ["createBacktester", "createBacktestEngine"])
def test_kept_ids_and_trade_messages_stay_after_later_calls(creator):
    kept_ids, kept_trades = [], []

    def on_bar(context, msg, indicator):
        day = len(kept_ids)
        price = 10.0 + day
        # One order on the first day, two on the later ones.
        ids = fn("submitOrder")(context["engine"], orders(DAYS[day], price, [100 * (day + 1)] * min(day + 1, 2)))
        kept_ids.append((ids, ids.to_list()))

    def on_trade(context, msg):
        fills = [msg] if creator == "createBacktester" else [msg[i] for i in range(len(msg))]
        kept_trades.extend((m, m["orderId"].to_python(), m["tradeQty"].to_python(), m["tradePrice"].to_python())
                           for m in fills)

    config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
              "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "stock", "cash": 1e7,
              "commission": 0.0, "tax": 0.0, "dataType": tv.Int(4), "matchingMode": tv.Int(3)}
    name = "kept_messages_" + creator
    if creator == "createBacktester":
        engine = fn(creator)(name, config, {"onBar": tv.FunctionDef(on_bar, name="onBar"),
                                            "onTrade": tv.FunctionDef(on_trade, name="onTrade")})
    else:
        idle = tv.FunctionDef(lambda context: None)
        engine = fn(creator)(name, config, None, idle, idle, tv.FunctionDef(on_bar), None,
                             tv.FunctionDef(lambda context, msg: None), tv.FunctionDef(on_trade), idle, idle)
    try:
        fn("appendQuotationMsg")(engine, day_bars())
        # Every submission's ids are their own vector, unchanged by the later ones.
        assert len(kept_ids) == len(DAYS)
        assert [len(seen) for _, seen in kept_ids] == [1, 2, 2]
        for ids, seen in kept_ids:
            assert ids.to_list() == seen
        assert len({i for _, seen in kept_ids for i in seen}) == 5
        # Every fill's message still holds that fill.
        assert kept_trades
        for m, order_id, qty, price in kept_trades:
            assert (m["orderId"].to_python(), m["tradeQty"].to_python(), m["tradePrice"].to_python()) == (
                order_id, qty, price)
        assert len({id(m) for m, *_ in kept_trades}) == len(kept_trades)
        details = fn("getTradeDetails")(engine).to_pandas()
        filled = details[details["tradeQty"] > 0]
        assert sorted((o, q) for _, o, q, _ in kept_trades if q > 0) == sorted(
            zip(filled["orderId"].tolist(), filled["tradeQty"].tolist()))
    finally:
        fn("dropBacktestEngine")(engine)


def test_kept_bar_tables_and_their_columns_keep_their_rows():
    """With table messages every onBar gets a table of its own rows: a kept
    table, and a column taken from it, still hold that day's bars after the
    later days."""
    kept = []

    def on_bar(context, msg, indicator):
        kept.append((msg, msg["close"]))

    config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
              "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "stock", "cash": 1e7,
              "commission": 0.0, "tax": 0.0, "dataType": tv.Int(4), "matchingMode": tv.Int(3),
              "msgAsTable": True}
    idle = tv.FunctionDef(lambda context: None)
    engine = fn("createBacktestEngine")("kept_bar_tables", config, None, idle, idle, tv.FunctionDef(on_bar), None,
                                        tv.FunctionDef(lambda context, msg: None),
                                        tv.FunctionDef(lambda context, msg: None), idle, idle)
    try:
        fn("appendQuotationMsg")(engine, day_bars())
    finally:
        fn("dropBacktestEngine")(engine)
    assert len(kept) == len(DAYS)
    for day, (table, closes) in enumerate(kept):
        frame = table.to_pandas()
        assert frame["symbol"].tolist() == SYMBOLS
        assert frame["close"].tolist() == [10.0 + day] * len(SYMBOLS)
        assert closes.to_list() == [10.0 + day] * len(SYMBOLS)
