"""Indicators computed bar by bar (the reactive state engine, without
enableIndicatorOptimize) and over the appended table at once (with it) give
the same values in onBar, for window functions of every kind: moving order
statistics and moments, time windows, exponentially weighted and TA-Lib
averages, and the engine's incremental ones."""
import numpy as np
import pandas as pd

import _tervanecpp as tv

INDICATORS = {
    "skew": "mskew(close, 5)",
    "corr": "mcorr(close, volume, 4)",
    "median": "mpercentile(close, 50, 6)",
    "tavg": 'tmavg(tradeTime, close, "3m")',
    "tstd": 'tmstd(tradeTime, close, "4m")',
    "ewm": "ewmMean(close, 2.0)",
    "dema": "dema(close, 3)",
    "kama": "kama(close, 4)",
    "mse": "mmse(close, volume, 5)",
    "avg": "mavg(close, 3)",
    "nested": "mskew(ema(close, 3), 4)",
}


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def reference():
    frame = pd.DataFrame({"symbol": ["IF1", "IF2"], "multiplier": [10.0, 10.0], "marginRatio": [0.1, 0.1],
                          "tradeUnit": [1.0, 1.0], "priceUnit": [1.0, 1.0], "priceTick": [0.2, 0.2],
                          "commission": [0.5, 0.5], "deliveryCommissionMode": np.array([1, 1], dtype="int32")})
    return tv.Table.from_pandas(frame)


def bars():
    rng = np.random.default_rng(3)
    rows = []
    closes = {"IF1": 100 + np.cumsum(rng.normal(0, 1, 40)), "IF2": 200 + np.cumsum(rng.normal(0, 2, 40))}
    for minute in range(40):
        for symbol in ("IF1", "IF2"):
            price = round(float(closes[symbol][minute]), 1)
            rows.append((symbol, "CFFEX", pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(minutes=minute),
                         pd.Timestamp("2024-01-02"), price, price - 0.5, price + 0.5, price,
                         int(rng.integers(50, 500)), np.nan, np.nan))
    rows.append(("END", "CFFEX", pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-02"),
                 0.0, 0.0, 0.0, 0.0, 0, np.nan, np.nan))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE"})


def run(optimize):
    names = list(INDICATORS)
    seen = {"IF1": [], "IF2": []}
    metrics = ev("dict([%s], [%s])" % (", ".join('"%s"' % n for n in names),
                                       ", ".join("<%s>" % INDICATORS[n] for n in names)))

    def initialize(context):
        fn("subscribeIndicator")(context["engine"], "kline", metrics)

    def on_bar(context, msg, indicator):
        for symbol in seen:
            row = indicator[symbol]
            seen[symbol].append([np.nan if row[k].is_null() else row[k].to_python() for k in names])

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode",'
                '"enableIndicatorOptimize"], [2024.01.02, 2024.01.02, "futures", 100000.0, 3, 3, %s])'
                % ("true" if optimize else "false"))
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("initialize", initialize), ("onBar", on_bar)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("indicator_modes_%d" % optimize, config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, bars())
    finally:
        fn("dropBacktestEngine")(engine)
    return {symbol: np.array(values, dtype=float) for symbol, values in seen.items()}


def test_indicators_per_bar_equal_the_batch_computation():
    per_bar, batch = run(False), run(True)
    for symbol in ("IF1", "IF2"):
        assert per_bar[symbol].shape == batch[symbol].shape == (40, len(INDICATORS))
        for k, name in enumerate(INDICATORS):
            np.testing.assert_allclose(per_bar[symbol][:, k], batch[symbol][:, k], rtol=1e-9, atol=1e-9,
                                       equal_nan=True, err_msg="%s of %s" % (INDICATORS[name], symbol))
        # The windows filled: most values are present.
        assert np.isfinite(per_bar[symbol][-1]).all()
