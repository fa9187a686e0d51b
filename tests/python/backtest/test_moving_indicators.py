"""Moving-window built-ins as backtest indicators: kline indicators of mstdp
and mcorr subscribed in initialize reach onBar by symbol, computed over the
appended table at once (enableIndicatorOptimize), windows running across
the trading days."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


CLOSES = [100.0, 103.0, 101.0, 104.0, 108.0, 107.0]  # IF1, three bars a day over two days


def reference():
    frame = pd.DataFrame({
        "symbol": ["IF1"], "multiplier": [10.0], "marginRatio": [0.1], "tradeUnit": [1.0], "priceUnit": [1.0],
        "priceTick": [0.2], "commission": [0.5], "deliveryCommissionMode": np.array([1], dtype="int32"),
    })
    return tv.Table.from_pandas(frame)


def bars():
    rows = []
    for k, close in enumerate(CLOSES):
        date = ["2024-01-02", "2024-01-03"][k // 3]
        volume = [100, 300, 200, 250, 400, 150][k]
        rows.append(("IF1", "CFFEX", pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=k % 3),
                     pd.Timestamp(date), close, close - 1, close + 1, close, volume, np.nan, np.nan))
    rows.append(("END", "CFFEX", pd.Timestamp("2024-01-03 15:00"), pd.Timestamp("2024-01-03"),
                 0.0, 0.0, 0.0, 0.0, 0, np.nan, np.nan))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE"})


def test_mstdp_and_mcorr_as_kline_indicators(runtime):
    seen = []

    def initialize(context):
        fn("subscribeIndicator")(context["engine"], "kline",
                                 ev('dict(["sd", "rho"], [<mstdp(close, 3)>, <mcorr(close, volume, 3)>])'))

    def on_bar(context, msg, indicator):
        row = indicator["IF1"]
        seen.append(tuple(None if row[k].is_null() else row[k].to_python() for k in ("sd", "rho")))

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode",'
                '"enableIndicatorOptimize"], [2024.01.02, 2024.01.03, "futures", 100000.0, 3, 3, true])')
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("initialize", initialize), ("onBar", on_bar)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("mwinind", config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, bars())
        close = pd.Series(CLOSES)
        volume = pd.Series([100.0, 300, 200, 250, 400, 150])
        sd = close.rolling(3).std(ddof=0)
        rho = close.rolling(3).corr(volume)
        assert [s for s, _ in seen[:2]] == [None, None] and [r for _, r in seen[:2]] == [None, None]
        np.testing.assert_allclose([s for s, _ in seen[2:]], sd[2:], rtol=1e-12)
        np.testing.assert_allclose([r for _, r in seen[2:]], rho[2:], rtol=1e-12)
    finally:
        fn("dropBacktestEngine")(engine)
