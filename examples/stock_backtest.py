"""A stock backtest over day bars from a pandas DataFrame: 20 symbols x 120
seeded day bars, a moving-average crossover written as Python callbacks, the
daily portfolio results and the return summary."""
import datetime

import numpy as np
import pandas as pd

import _tervanecpp as tv

SYMBOLS = [f"{600000 + i}.XSHG" for i in range(10)] + [f"{i:06d}.XSHE" for i in range(1, 11)]
DAYS = pd.bdate_range("2024-01-02", periods=120)
BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}


def day_bars(seed=7):
    """One bar per symbol and day at 15:00, in time order; prices follow a random walk."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0005, 0.02, size=(len(DAYS), len(SYMBOLS)))
    closes = 10 * np.exp(np.cumsum(steps, axis=0))
    frame = pd.DataFrame({
        "symbol": np.tile(SYMBOLS, len(DAYS)),
        "tradeTime": np.repeat((DAYS + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"), len(SYMBOLS)),
        "close": closes.ravel().round(2),
    })
    frame["open"] = frame["close"]
    frame["low"] = (frame["close"] * 0.99).round(2)
    frame["high"] = (frame["close"] * 1.01).round(2)
    frame["volume"] = 1_000_000
    frame["upLimitPrice"] = (frame["close"] * 1.1).round(2)
    frame["downLimitPrice"] = (frame["close"] * 0.9).round(2)
    return frame[list(BAR_TYPES)]


BUY, SELL = 1, 3  # order directions: open a long position, close it


def crossover_strategy(fast=5, slow=20, lot=1000):
    """Callbacks of a moving-average crossover: buy a lot at the close when the
    fast average crosses above the slow one, sell it when it crosses below."""
    history = {}
    holding = set()

    def on_bar(context, msg, indicator):
        for symbol, bar in msg.items():
            name = symbol.to_python()
            close = bar["close"].to_python()
            closes = history.setdefault(name, [])
            closes.append(close)
            if len(closes) < slow:
                continue
            gap = sum(closes[-fast:]) / fast - sum(closes[-slow:]) / slow
            if gap > 0 and name not in holding:
                holding.add(name)
                direction = BUY
            elif gap < 0 and name in holding:
                holding.discard(name)
                direction = SELL
            else:
                continue
            # symbol, time, order type 5 (at the given price), price, quantity, direction
            order = (symbol, bar["tradeTime"], 5, close, lot, direction)
            tv.plugin_backtest_submitOrder(context["engine"], order, "ma")

    return {"onBar": tv.FunctionDef(on_bar, name="onBar")}


def main():
    frame = day_bars()
    bars = tv.Table.from_pandas(frame, types=BAR_TYPES)
    config = {
        "startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
        "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"),
        "strategyGroup": "stock",
        "cash": 10_000_000.0,
        "commission": 0.0003,
        "tax": 0.001,
        "dataType": tv.Int(4),
        "matchingMode": tv.Int(3),
    }
    engine = tv.plugin_backtest_createBacktester("stock_demo", config, crossover_strategy())
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, bars)
        # The end marker closes the last trading day: without it the daily
        # results stop a day short (and reading them logs a warning saying so).
        tv.plugin_backtest_appendEndMarker(engine)
        daily = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()
        pd.set_option("display.width", 140)
        print(daily[["tradeDate", "cash", "totalMarketValue", "totalEquity", "netValue", "pnl", "totalFee"]]
              .to_string(index=False))
        print(tv.plugin_backtest_getReturnSummary(engine).to_pandas().T.to_string(header=False))
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


if __name__ == "__main__":
    tv.tv_init([])
    try:
        main()
    finally:
        tv.tv_uninit()
