"""One strategy, three ways: a crossover of a fast and a slow exponential
moving average over day bars, run with Python callbacks, with script
callbacks interpreted, and with the same script callbacks compiled (JIT mode,
createBacktester(..., True)). Prints each run's time and return summary.

    python examples/jit_backtest.py [--symbols N] [--days D]
"""
import argparse
import datetime
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
FAST, SLOW, LOT = 0.3, 0.08, 1000  # smoothing of the two averages, order size
BUY, SELL = 1, 3                   # open a long position, close it

# The averages live in the context's dictionaries and are written there
# (context.fast[sym] = ...): a name given a dictionary holds its own copy, so
# writing through a local name would not reach the next call.
SCRIPT_STRATEGY = f"""def (context, msg, indicator) {{
    for (sym in msg.keys()) {{
        bar = msg[sym]
        c = bar.close
        f = context.fast[sym]
        s = context.slow[sym]
        if (isNull(f)) {{
            f = c
            s = c
        }}
        nf = f + {FAST} * (c - f)
        ns = s + {SLOW} * (c - s)
        context.fast[sym] = nf
        context.slow[sym] = ns
        if (f <= s and nf > ns) {{
            Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, c, {LOT}, {BUY}], "ma")
        }} else if (f >= s and nf < ns) {{
            held = BacktestPlugin::getPosition(context.engine, sym).longPosition
            if (!isNull(held) and held > 0) Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, c, held, {SELL}], "ma")
        }}
    }}
}}"""


def python_strategy():
    """The same strategy as Python callbacks, in the natural per-symbol form:
    the averages in Python dictionaries, the holding asked of the engine
    (getPosition) as the script does."""
    fast, slow = {}, {}
    submit, position = tv.plugin_backtest_submitOrder, tv.plugin_backtest_getPosition

    def on_bar(context, msg, indicator):
        engine = context["engine"]
        for symbol, bar in msg.items():
            name = symbol.to_python()
            c = bar["close"].to_python()
            f = fast.get(name, c)
            s = slow.get(name, c)
            nf, ns = f + FAST * (c - f), s + SLOW * (c - s)
            fast[name], slow[name] = nf, ns
            if f <= s and nf > ns:
                submit(engine, (symbol, bar["tradeTime"], 5, c, LOT, BUY), "ma")
            elif f >= s and nf < ns:
                held = position(engine, symbol)["longPosition"].to_python()
                if held is not None and held > 0:
                    submit(engine, (symbol, bar["tradeTime"], 5, c, held, SELL), "ma")

    return {"onBar": tv.FunctionDef(on_bar, name="onBar")}


def day_bars(symbols, days, seed=7):
    names = [f"{600000 + i}.XSHG" for i in range(symbols)]
    dates = pd.bdate_range("2023-01-02", periods=days)
    rng = np.random.default_rng(seed)
    closes = 10 * np.exp(np.cumsum(rng.normal(0.0003, 0.02, size=(days, symbols)), axis=0))
    frame = pd.DataFrame({
        "symbol": np.tile(names, days),
        "tradeTime": np.repeat((dates + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"), symbols),
        "close": closes.ravel().round(2),
    })
    frame["open"] = frame["low"] = frame["high"] = frame["close"]
    frame["volume"] = 10_000_000
    frame["upLimitPrice"] = (frame["close"] * 1.1).round(2)
    frame["downLimitPrice"] = (frame["close"] * 0.9).round(2)
    return frame[list(BAR_TYPES)], dates


def engine_config(mode, dates):
    """The backtest's configuration; script callbacks keep their averages in
    the context's dictionaries."""
    config = {
        "startDate": tv.convert_scalar(dates[0].date(), "DATE"),
        "endDate": tv.convert_scalar(dates[-1].date(), "DATE"),
        "strategyGroup": "stock", "cash": 1e9, "commission": 0.0003, "tax": 0.001,
        "dataType": tv.Int(4), "matchingMode": tv.Int(3),
    }
    if mode != "python":
        config["context"] = tv.convert_dictionary(
            {"fast": tv.convert_dictionary({}, "STRING", "DOUBLE", False),
             "slow": tv.convert_dictionary({}, "STRING", "DOUBLE", False)}, "STRING", "ANY", False)
    return config


def run(mode, frame, dates, callbacks=None):
    """Runs the strategy ("python", "script" or "jit"); returns (seconds, summary, trades)."""
    config = engine_config(mode, dates)
    if callbacks is None:
        callbacks = python_strategy() if mode == "python" else {"onBar": tv.FunctionDef(SCRIPT_STRATEGY)}
    bars = tv.Table.from_pandas(frame, types=BAR_TYPES)
    engine = tv.plugin_backtest_createBacktester("jit_demo_" + mode, config, callbacks, mode == "jit")
    try:
        start = time.perf_counter()
        tv.plugin_backtest_appendQuotationMsg(engine, bars)
        tv.plugin_backtest_appendEndMarker(engine)  # closes the last trading day
        seconds = time.perf_counter() - start
        summary = tv.plugin_backtest_getReturnSummary(engine).to_pandas()
        trades = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
        return seconds, summary, trades
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--days", type=int, default=120)
    args = parser.parse_args()
    frame, dates = day_bars(args.symbols, args.days)
    tv.plugin_backtest_initialize()
    pd.set_option("display.width", 160)
    for mode in ("python", "script", "jit"):
        seconds, summary, trades = run(mode, frame, dates)
        print(f"{mode:>6}: {seconds:.3f} s, {len(trades)} orders")
        print(summary[["totalReturn", "annualReturn", "maxDrawdown", "sharpeRatio"]].to_string(index=False))


if __name__ == "__main__":
    tv.tv_init([])
    try:
        main()
    finally:
        tv.tv_uninit()
