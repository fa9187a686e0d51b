"""Python callback cost of the multi-asset backtest.

Unified minute bars of 100 stocks and 10 futures x 240 minutes x 5 days
(132,000 rows, one table per day, built outside the clock) run through a
multi-asset engine with shared cash twice: with a Python onBar that does
nothing and with an engine-script onBar that does nothing. Their difference
is the Python call's own cost, reported per onBar call and per event (row).
Best of KRV_BENCH_RUNS runs (default 3) for each side.
"""
import os
import time

import numpy as np
import pandas as pd

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
STOCKS, FUTURES, MINUTES = 100, 10, 240
DATES = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]


def reference(tv):
    last = pd.Timestamp("2024-12-31")
    n = FUTURES
    frame = pd.DataFrame({
        "symbol": ["F%02d" % i for i in range(n)],
        "assetType": np.ones(n, dtype="int32"),
        "optType": np.ones(n, dtype="int32"),
        "strikePrice": np.zeros(n),
        "multiplier": np.full(n, 10.0),
        "marginRatio": np.full(n, 0.1),
        "tradeUnit": np.ones(n),
        "priceUnit": np.ones(n),
        "priceTick": np.full(n, 0.01),
        "commission": np.zeros(n),
        "deliveryCommissionMode": np.ones(n, dtype="int32"),
        "lastTradingDay": [last] * n,
        "exerciseDate": [last] * n,
        "exerciseSettlementDate": [last] * n,
        "underlyingCode": [""] * n,
    })
    return tv.Table.from_pandas(frame, types={"lastTradingDay": "DATE", "exerciseDate": "DATE",
                                              "exerciseSettlementDate": "DATE"})


def day_tables(tv):
    """One unified table per day (stocks then futures at each minute), and an
    END row after the last day."""
    random = np.random.default_rng(7)
    symbols = ["%06d.XSHG" % (600000 + i) for i in range(STOCKS)] + ["F%02d" % i for i in range(FUTURES)]
    sources = ["XSHG"] * STOCKS + ["X"] * FUTURES
    assets = np.array([0] * STOCKS + [1] * FUTURES, dtype="int32")
    prices = np.concatenate([np.full(STOCKS, 10.0), np.full(FUTURES, 100.0)])
    tables = []
    n = len(symbols)
    for date in DATES:
        start = pd.Timestamp(date + " 09:30")
        times = np.repeat(start + pd.to_timedelta(np.arange(MINUTES), unit="m"), n)
        closes = []
        for _ in range(MINUTES):
            prices = np.maximum(0.01, np.round(prices + random.normal(0, 0.01, n) * prices, 2))
            closes.append(prices.copy())
        close = np.concatenate(closes)
        frame = pd.DataFrame({
            "symbol": np.tile(symbols, MINUTES), "symbolSource": np.tile(sources, MINUTES),
            "tradeTime": times, "tradingDay": pd.Timestamp(date), "open": close, "low": close, "high": close,
            "close": close, "volume": np.full(len(close), 1000, dtype="int64"),
            "upLimitPrice": np.zeros(len(close)), "downLimitPrice": np.zeros(len(close)),
            "assetType": np.tile(assets, MINUTES)})
        tables.append(frame)
    end = tables[-1].iloc[-1:].copy()
    end["symbol"] = "END"
    end["tradeTime"] = pd.Timestamp(DATES[-1] + " 15:00")
    types = {"tradeTime": "TIMESTAMP", "tradingDay": "DATE", "symbol": "SYMBOL", "symbolSource": "SYMBOL"}
    return [tv.Table.from_pandas(t, types=types) for t in tables + [end]], sum(len(t) for t in tables)


def run(tv, tables, reference_table, on_bar, tag):
    ev = lambda text: tv._eval(tv._parseExpr(tv.String(text)))  # noqa: E731
    best = None
    for index in range(RUNS):
        config = ev('dict(["startDate","endDate","strategyGroup","dataType","multiAssetQuoteUnifiedInput"], '
                    '[2024.01.02, 2024.01.08, "multiAsset", 3, true])')
        config["cash"] = ev('dict(["stock,futures"], [1e9])')
        callbacks = ev('dict("STRING", "ANY")')
        callbacks["onBar"] = on_bar
        engine = tv.plugin_backtest_createBacktester("bench_multi_py_%s_%d" % (tag, index), config, callbacks,
                                                     False, reference_table)
        start = time.perf_counter()
        for table in tables:
            msg = ev('dict("STRING", "ANY")')
            msg["multiAsset"] = table
            tv.plugin_backtest_appendQuotationMsg(engine, msg)
        seconds = time.perf_counter() - start
        tv.plugin_backtest_dropBacktestEngine(engine)
        best = seconds if best is None else min(best, seconds)
    return best


def main():
    import _tervanecpp as tv
    tv.tv_init([])
    try:
        tables, rows = day_tables(tv)
        reference_table = reference(tv)
        calls = MINUTES * len(DATES)
        python = run(tv, tables, reference_table,
                     tv.FunctionDef(lambda context, msg, indicator: None, name="onBar"), "python")
        script = run(tv, tables, reference_table,
                     tv.FunctionDef("def(context, msg, indicator) {}", state=False), "script")
        print("multi-asset unified minute bars: %d stocks and %d futures x %d minutes x %d days (%d rows, %d onBar "
              "calls), best of %d" % (STOCKS, FUTURES, MINUTES, len(DATES), rows, calls, RUNS))
        print("engine, Python no-op onBar: %.3f s, %.0f rows/s" % (python, rows / python))
        print("engine, engine-script no-op onBar: %.3f s, %.0f rows/s" % (script, rows / script))
        extra = python - script
        print("Python onBar overhead: %.2f us per call, %.3f us per event" % (extra * 1e6 / calls,
                                                                             extra * 1e6 / rows))
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    main()
