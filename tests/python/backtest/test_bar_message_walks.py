"""The message dictionaries a bar backtest hands to onBar, walked the ways a
strategy walks them: every walk gives the bars of that call, with symbols
coming and going between calls, and what a strategy keeps from one call
(the message objects, the pairs of a walk, the keys) is still what it was
handed after later calls."""
import numpy as np
import pandas as pd

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
# Per day, the symbols that trade and their closes: the same symbols on
# consecutive days too, whose message is refilled with the same entries.
DAYS = [{"A": 1.0, "B": 2.0}, {"A": 1.5, "B": 2.5}, {"B": 3.0, "C": 4.0}, {"A": 5.0, "B": 6.0, "C": 7.0},
        {"C": 8.0}, {"C": 9.0}]


def frame(days):
    rows = []
    for day, bars in zip(days, DAYS):
        for symbol, close in bars.items():
            rows.append((symbol, day + pd.Timedelta(hours=15), close))
    rows.append(("END",) + rows[-1][1:])
    f = pd.DataFrame(rows, columns=["symbol", "tradeTime", "close"])
    f["tradeTime"] = f["tradeTime"].values.astype("datetime64[ms]")
    for column in ("open", "low", "high"):
        f[column] = f["close"]
    f["volume"] = 1000
    f["upLimitPrice"] = 0.0
    f["downLimitPrice"] = 0.0
    return f[list(BAR_TYPES)]


def test_each_walk_gives_the_bars_of_its_call_and_kept_objects_stay():
    days = pd.bdate_range("2024-01-02", periods=len(DAYS))
    seen, kept = [], []

    def on_bar(context, msg, indicator):
        by_items = {k.to_python(): v["close"].to_python() for k, v in msg.items()}
        by_keys = {k.to_python(): msg[k.to_python()]["close"].to_python() for k in msg.keys()}
        by_iter = sorted(k.to_python() for k in msg)
        by_values = {v["symbol"].to_python(): v["close"].to_python() for v in msg.values()}
        seen.append((by_items, by_keys, by_iter, by_values, len(msg.keys())))
        kept.append((msg, list(msg.items()), list(msg)))

    config = {"startDate": tv.convert_scalar(days[0].date(), "DATE"),
              "endDate": tv.convert_scalar(days[-1].date(), "DATE"), "strategyGroup": "stock",
              "cash": 1_000_000.0, "commission": 0.0, "tax": 0.0, "dataType": tv.Int(4),
              "matchingMode": tv.Int(3)}
    engine = tv.plugin_backtest_createBacktester("py_walks", config, {"onBar": tv.FunctionDef(on_bar, name="onBar")})
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(frame(days), types=BAR_TYPES))
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    assert len(seen) == len(DAYS)
    for (by_items, by_keys, by_iter, by_values, count), bars in zip(seen, DAYS):
        assert by_items == by_keys == by_values == bars
        assert by_iter == sorted(bars) and count == len(bars)
    # Each call had its own message object, and the pairs and keys a call kept
    # still name that call's symbols.
    assert len({id(msg) for msg, _, _ in kept}) == len(DAYS)
    for (_, pairs, keys), bars in zip(kept, DAYS):
        assert sorted(k.to_python() for k, _ in pairs) == sorted(k.to_python() for k in keys) == sorted(bars)
    assert np.all([isinstance(v, tv.Dictionary) for _, pairs, _ in kept for _, v in pairs])
