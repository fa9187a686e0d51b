"""The securities credit engine with Python callbacks, against the stock engine
in the same run.

The bar benchmark's daily workload (1,000 symbols x 250 day bars, read from
build-bench/data outside the clock) moved onto weekdays, since the credit
account walks the exchange calendar; matchingMode 3. Two Python callbacks:
a no-op onBar, and the 5/20 crossover of bench_bar_backtest.py (kline mavg
indicators, table messages, one order table per call) trading as collateral
(directions 1, 2) or on margin (3, 6); the stock engine trades 1, 3. Prints
seconds (best of KRV_BENCH_RUNS, default 3), orders, the credit / stock ratio,
and the Python cost per callback and per bar (the no-op run over the bars)."""
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "peers"))

import bars  # noqa: E402
from bench_bar_backtest import engine_table  # noqa: E402

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))


def weekday_columns():
    """The daily bars with day k moved to the k-th weekday from the first day."""
    cols = dict(bars.load("daily"))
    day = cols["time"] // bars.DAY_MS - bars.FIRST_DAY
    weekdays = np.array([d for d in range(bars.FIRST_DAY, bars.FIRST_DAY + 400) if (d + 3) % 7 < 5])
    cols["time"] = (weekdays[day] * bars.DAY_MS + 15 * 3600000).astype(np.int64)
    return cols, int(weekdays[0]), int(weekdays[int(day.max())])


def main():
    import pandas as pd
    import _tervanecpp as tv

    cols, first, last = weekday_columns()
    symbols = sorted(set(cols["symbol"].tolist()))
    tv.tv_init([])
    try:
        ev = lambda text: tv._eval(tv._parseExpr(tv.String(text)))  # noqa: E731
        table = engine_table(tv, cols)
        days = pd.to_datetime(sorted(set((cols["time"] // bars.DAY_MS).tolist())), unit="D")
        n = len(symbols) * len(days)
        reference = tv.Table.from_pandas(pd.DataFrame({
            "symbol": np.repeat(symbols, len(days)), "tradeDate": np.tile(days.values.astype("datetime64[D]"),
                                                                          len(symbols)),
            "symbolSource": ["XSHG"] * n, "securityRating": ["A"] * n, "marginable": [True] * n,
            "conversionRatio": [0.5] * n, "tradingMargin": [0.5] * n, "lendingMargin": [0.5] * n,
            "eligibleForMarginTrading": [True] * n, "eligibleForLending": [True] * n}),
            types={"symbol": "STRING", "tradeDate": "DATE", "symbolSource": "STRING", "securityRating": "STRING",
                   "marginable": "BOOL", "conversionRatio": "DOUBLE", "tradingMargin": "DOUBLE",
                   "lendingMargin": "DOUBLE", "eligibleForMarginTrading": "BOOL", "eligibleForLending": "BOOL"})
        order_types = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
                       "orderQty": "LONG", "direction": "INT"}

        def config(credit):
            keys = '"startDate","endDate","dataType","strategyGroup","cash","msgAsTable","matchingMode"'
            values = 'date(%d), date(%d), 4, "%s", 1e12, true, 3' % (
                first, last, "securityCreditAccount" if credit else "stock")
            if credit:
                keys += ',"lineOfCredit","marginTradingInterestRate","secuLendingInterestRate","maintenanceMargin"'
                values += ', 1e12, 0.08, 0.1, [1.5, 1.3, 1.1]'
            return ev("dict([%s], [%s])" % (keys, values))

        def run(credit, buy, sell, strategy):
            state = dict(orders=0, calls=0, prev={}, holding={})

            def initialize(context):
                if strategy:
                    tv.plugin_backtest_subscribeIndicator(
                        context["engine"], "kline", ev('dict(["fast","slow"], [<mavg(close,5)>, <mavg(close,20)>])'))

            def on_bar(context, msg, indicator):
                state["calls"] += 1
                if not strategy:
                    return
                symbols_in = indicator["symbol"].to_list()
                fasts, slows = indicator["fast"].to_numpy().tolist(), indicator["slow"].to_numpy().tolist()
                closes, times = msg["close"].to_numpy().tolist(), msg["tradeTime"].to_numpy()
                rows = []
                for symbol, fast, slow, close, time_ in zip(symbols_in, fasts, slows, closes, times):
                    if fast is None or slow is None or fast != fast or slow != slow:
                        continue
                    diff = fast - slow
                    prev = state["prev"].get(symbol)
                    holding = state["holding"].get(symbol, 0)
                    if prev is not None:
                        if prev <= bars.EPS and diff > bars.EPS and holding == 0:
                            rows.append((symbol, time_, 5, close, bars.QTY, buy))
                            state["holding"][symbol] = bars.QTY
                        elif prev >= -bars.EPS and diff < -bars.EPS and holding == bars.QTY:
                            rows.append((symbol, time_, 5, close, bars.QTY, sell))
                            state["holding"][symbol] = 0
                    state["prev"][symbol] = diff
                if rows:
                    state["orders"] += len(rows)
                    orders = tv.Table.from_pandas(pd.DataFrame(rows, columns=list(order_types)), types=order_types)
                    tv.plugin_backtest_submitOrder(context["engine"], orders, "cross")

            f = lambda fn, name: tv.FunctionDef(fn, name=name)  # noqa: E731
            noop1 = lambda context: None  # noqa: E731
            noop2 = lambda context, value: None  # noqa: E731
            best = None
            for attempt in range(RUNS):
                state.update(orders=0, calls=0, prev={}, holding={})
                engine = tv.plugin_backtest_createBacktestEngine(
                    "bench_margin_py_%d" % attempt, config(credit), reference if credit else None,
                    f(initialize, "initialize"), f(noop1, "beforeTrading"), f(on_bar, "onBar"), None,
                    f(noop2, "onOrder"), f(noop2, "onTrade"), f(noop1, "afterTrading"), f(noop1, "finalize"))
                start = time.perf_counter()
                tv.plugin_backtest_appendQuotationMsg(engine, table)
                seconds = time.perf_counter() - start
                best = seconds if best is None else min(best, seconds)
                tv.plugin_backtest_dropBacktestEngine(engine)
            return best, state["orders"], state["calls"]

        rows = len(cols["symbol"])
        print("day bars with Python callbacks: %d symbols x %d weekdays, matchingMode 3, best of %d"
              % (len(symbols), len(days), RUNS))
        for label, strategy in (("no-op onBar", False), ("crossover in Python", True)):
            stock = run(False, 1, 3, strategy)
            print("  %-22s stock engine (1, 3)  %.3f s, %d orders, %d onBar calls, %.2f us per bar"
                  % (label, stock[0], stock[1], stock[2], stock[0] * 1e6 / rows))
            for buy, sell in ((1, 2), (3, 6)):
                credit = run(True, buy, sell, strategy)
                print("  %-22s credit engine (%d, %d) %.3f s, %d orders, %.2fx the stock engine's time, "
                      "%.2f us per bar, %.1f us per onBar call"
                      % (label, buy, sell, credit[0], credit[1], credit[0] / stock[0], credit[0] * 1e6 / rows,
                         credit[0] * 1e6 / max(credit[2], 1)))
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    main()
