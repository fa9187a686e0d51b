"""Technical and time-window built-ins as backtest indicators: subscribed in
initialize and computed over the appended bars of each symbol."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def reference():
    frame = pd.DataFrame({"symbol": ["IF1", "IF2"], "multiplier": [10.0, 10.0], "marginRatio": [0.1, 0.1],
                          "tradeUnit": [1.0, 1.0], "priceUnit": [1.0, 1.0], "priceTick": [0.2, 0.2],
                          "commission": [0.5, 0.5], "deliveryCommissionMode": np.array([1, 1], dtype="int32")})
    return tv.Table.from_pandas(frame)


def bars(closes):
    """Minute bars of IF1 (the given closes) and IF2 (twice them), one day, then the end marker."""
    rows = []
    for minute, close in enumerate(closes):
        for symbol, price in [("IF1", close), ("IF2", 2 * close)]:
            rows.append((symbol, "CFFEX", pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(minutes=minute),
                         pd.Timestamp("2024-01-02"), price, price - 0.5, price + 0.5, price, 100, np.nan, np.nan))
    rows.append(("END", "CFFEX", pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-02"),
                 0.0, 0.0, 0.0, 0.0, 0, np.nan, np.nan))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE"})


def test_ma_and_tmavg_as_kline_indicators():
    closes = [100.0, 101.0, 103.0, 102.0, 106.0, 104.0]
    seen = {"IF1": [], "IF2": []}

    def initialize(context):
        fn("subscribeIndicator")(context["engine"], "kline",
                                 ev('dict(["sma", "ema", "tavg"], [<ma(close, 3, 0)>, <ma(close, 3, 1)>, '
                                    '<tmavg(tradeTime, close, "2m")>])'))

    def on_bar(context, msg, indicator):
        for symbol in seen:
            row = indicator[symbol]
            seen[symbol].append(tuple(None if row[k].is_null() else row[k].to_python() for k in ("sma", "ema", "tavg")))

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode",'
                '"enableIndicatorOptimize"], [2024.01.02, 2024.01.02, "futures", 100000.0, 3, 3, true])')
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("initialize", initialize), ("onBar", on_bar)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("indicator_builtins", config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, bars(closes))
    finally:
        fn("dropBacktestEngine")(engine)
    c = pd.Series(closes)
    sma = c.rolling(3).mean()
    seed = c.copy()
    seed[2] = c[:3].mean()
    ema = pd.concat([pd.Series([np.nan, np.nan]), seed[2:].ewm(alpha=0.5, adjust=False).mean()]).to_numpy()
    tavg = c.rolling(2, min_periods=1).mean()  # bars one minute apart: a 2-minute window holds two
    for symbol, scale in [("IF1", 1.0), ("IF2", 2.0)]:
        got = np.array([[np.nan if v is None else v for v in row] for row in seen[symbol]])
        expected = np.column_stack([sma, ema, tavg]) * scale
        np.testing.assert_allclose(got, expected, rtol=1e-12, equal_nan=True)
