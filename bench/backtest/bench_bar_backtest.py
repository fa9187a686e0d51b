"""Bar backtest against backtrader and nautilus-trader.

A moving-average crossover (5 and 20 closes; buy 100 on a cross above, sell
100 on a cross below after a buy, holdings kept by the strategy, crosses
within 1e-9 ignored) over two workloads of seeded random walks: 1,000 symbols
x 250 daily bars and 100 symbols x 240 minute bars x 10 days. The bars are
read from build-bench/data (scripts/bench_peers.sh writes them once) outside
the clock. Every side prints its seconds and its order count; the counts of
the pandas replay, the engine and the peers agree. The peers run once in
their own environments under build-bench/venv (KRV_BENCH_PEERS=0 leaves them
out); a side that is not available is reported as skipped. The engine's
figures are the best of KRV_BENCH_RUNS runs (default 3): the strategy over
table messages (whole columns as numpy arrays) and over the dictionary form,
and no-op onBar callbacks in Python and in engine script, whose difference is
the Python call's own cost per call and per bar.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))

import bars  # noqa: E402

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
PEERS = {"backtrader": "peer_backtrader.py", "nautilus-trader": "peer_nautilus.py"}
VENVS = {"backtrader": "backtrader", "nautilus-trader": "nautilus"}


def run_peer(peer, name):
    python = os.path.join(os.path.dirname(bars.data_dir()), "venv", VENVS[peer], "bin", "python")
    if not os.path.exists(python):
        return None, "no environment (run scripts/bench_peers.sh)"
    out = subprocess.run([python, os.path.join(HERE, "peers", PEERS[peer]), name], capture_output=True,
                         text=True, cwd=os.path.join(HERE, "peers"))
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    seconds, count = out.stdout.split()
    return (float(seconds), int(count)), None


def engine_table(tv, cols, end_marker=False):
    """The bars as a stock bar table (stockBarBufferCols), built outside the
    clock; with end_marker, one "END" row at the last time instead."""
    import numpy as np
    import pandas as pd
    if end_marker:
        cols = {k: v[-1:].copy() for k, v in cols.items()}
        cols["symbol"] = np.array(["END"])
    n = len(cols["symbol"])
    frame = pd.DataFrame({
        "symbol": cols["symbol"], "tradeTime": cols["time"].astype("datetime64[ms]"), "open": cols["open"],
        "low": cols["low"], "high": cols["high"], "close": cols["close"], "volume": cols["volume"],
        "upLimitPrice": np.zeros(n), "downLimitPrice": np.zeros(n)})
    types = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
    return tv.Table.from_pandas(frame, types=types)


ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
               "orderQty": "LONG", "direction": "INT"}


class ColumnCrossover:
    """The strategy over table messages, in whole columns: indicator row i
    belongs to message row i; the previous differences and holdings are numpy
    arrays indexed by a slot per symbol (the slots of a call's symbol order are
    kept while the order repeats, as a slice when they are in order); one
    order message per call, its columns as a tuple of numpy arrays (the order
    table's columns in order, no table built)."""

    def __init__(self, tv):
        import numpy as np
        self.np, self.tv = np, tv
        self.submit = tv.plugin_backtest_submitOrder
        self.orders = 0
        self.slots = {}
        self.prev = np.full(0, np.nan)
        self.held = np.zeros(0, dtype=bool)
        self.types = np.zeros(0, dtype=np.int32)  # orderType 5 (at the given price), as many as slots
        self.quantities = np.zeros(0, dtype=np.int64)
        self.buy, self.sell = np.int32(1), np.int32(3)
        self.symbols, self.symbol_array, self.index = None, None, None

    def positions(self, symbols):
        np = self.np
        if symbols != self.symbols:
            slots = self.slots
            index = np.array([slots.setdefault(s, len(slots)) for s in symbols], dtype=np.intp)
            grow = len(slots) - len(self.prev)
            if grow > 0:
                self.prev = np.concatenate([self.prev, np.full(grow, np.nan)])
                self.held = np.concatenate([self.held, np.zeros(grow, dtype=bool)])
                self.types = np.full(len(slots), 5, dtype=np.int32)
                self.quantities = np.full(len(slots), bars.QTY, dtype=np.int64)
            in_order = len(index) == 0 or (index[0] == 0 and np.array_equal(index, np.arange(len(index))))
            self.index = slice(0, len(index)) if in_order else index
            self.symbols = symbols
            self.symbol_array = np.array(symbols, dtype=object)
        return self.index

    def on_bar(self, context, msg, indicator):
        np = self.np
        index = self.positions(indicator["symbol"].to_list())
        diff = indicator["fast"].to_numpy() - indicator["slow"].to_numpy()  # NaN while a window fills
        prev, held = self.prev[index], self.held[index]  # views for a slice
        buy = (diff > bars.EPS) & (prev <= bars.EPS) & ~held
        sell = (diff < -bars.EPS) & (prev >= -bars.EPS) & held
        self.prev[index] = np.where(diff == diff, diff, prev)
        rows = (buy | sell).nonzero()[0]
        n = len(rows)
        if n == 0:
            return
        bought = buy[rows]
        held[rows] = bought
        self.held[index] = held
        self.orders += n
        # symbol, timestamp, orderType, price, orderQty, direction
        self.submit(context["engine"], (self.symbol_array[rows], msg["tradeTime"].to_numpy()[rows], self.types[:n],
                                        msg["close"].to_numpy()[rows], self.quantities[:n],
                                        np.where(bought, self.buy, self.sell)), "cross")


class DictionaryCrossover:
    """The strategy over the dictionary form (symbol -> message), symbol by
    symbol."""

    def __init__(self, tv):
        self.tv = tv
        self.orders = 0
        self.prev, self.holding = {}, {}

    def on_bar(self, context, msg, indicator):
        rows = []
        for symbol, bar in msg.items():
            values = indicator[symbol]
            fast, slow = values["fast"].to_python(), values["slow"].to_python()
            if fast is None or slow is None or fast != fast or slow != slow:
                continue
            symbol = str(symbol)
            diff = fast - slow
            prev = self.prev.get(symbol)
            holding = self.holding.get(symbol, 0)
            if prev is not None:
                if prev <= bars.EPS and diff > bars.EPS and holding == 0:
                    rows.append((symbol, bar["tradeTime"].to_python(), 5, bar["close"].to_python(), bars.QTY, 1))
                    self.holding[symbol] = bars.QTY
                elif prev >= -bars.EPS and diff < -bars.EPS and holding == bars.QTY:
                    rows.append((symbol, bar["tradeTime"].to_python(), 5, bar["close"].to_python(), bars.QTY, 3))
                    self.holding[symbol] = 0
            self.prev[symbol] = diff
        if rows:
            self.orders += len(rows)
            orders = self.tv.convert_table(dict(zip(ORDER_TYPES, map(list, zip(*rows)))), ORDER_TYPES)
            self.tv.plugin_backtest_submitOrder(context["engine"], orders, "cross")


# The engine runs: the strategy in table and dictionary form, and no-op onBar
# callbacks in Python and in engine script (both over table messages with the
# indicators subscribed), whose difference is the Python call's own cost.
FORMS = {
    "table": "engine, table messages",
    "dictionary": "engine, dictionary messages",
    "python no-op": "engine, Python no-op onBar",
    "script no-op": "engine, engine-script no-op onBar",
}


def run_engine(name, form):
    """Best of RUNS: (seconds, orders)."""
    try:
        import _tervanecpp as tv
    except ImportError as error:
        return None, str(error)
    cols = bars.load(name)
    data_type = 4 if name == "daily" else 3
    tv.tv_init([])
    try:
        ev = lambda text: tv._eval(tv._parseExpr(tv.String(text)))  # noqa: E731
        first = int(cols["time"][0] // bars.DAY_MS)
        last = int(cols["time"][-1] // bars.DAY_MS)
        config = ev('dict(["startDate","endDate","dataType","strategyGroup","cash","msgAsTable","matchingMode"], '
                    '[date(%d), date(%d), %d, "stock", 1e12, %s, 3])' % (first, last, data_type,
                                                                        "false" if form == "dictionary" else "true"))
        table = engine_table(tv, cols)
        end = engine_table(tv, cols, end_marker=True)

        def initialize(context):
            tv.plugin_backtest_subscribeIndicator(context["engine"], "kline",
                                                  ev('dict(["fast","slow"], [<mavg(close,5)>, <mavg(close,20)>])'))

        f = lambda fn, n: tv.FunctionDef(fn, name=n)  # noqa: E731
        noop1 = lambda context: None  # noqa: E731
        noop2 = lambda context, value: None  # noqa: E731
        best, orders = None, 0
        for run in range(RUNS):
            strategy = None
            if form == "table":
                strategy = ColumnCrossover(tv)
                on_bar = f(strategy.on_bar, "onBar")
            elif form == "dictionary":
                strategy = DictionaryCrossover(tv)
                on_bar = f(strategy.on_bar, "onBar")
            elif form == "python no-op":
                on_bar = f(lambda context, msg, indicator: None, "onBar")
            else:
                on_bar = tv.FunctionDef("def(context, msg, indicator) {}", state=False)
            engine = tv.plugin_backtest_createBacktestEngine(
                "bench_bars_%s_%s_%d" % (name, form.replace(" ", "_").replace("-", ""), run), config, None,
                f(initialize, "initialize"), f(noop1, "beforeTrading"), on_bar, None, f(noop2, "onOrder"),
                f(noop2, "onTrade"), f(noop1, "afterTrading"), f(noop1, "finalize"))
            start = time.perf_counter()
            tv.plugin_backtest_appendQuotationMsg(engine, table)
            tv.plugin_backtest_appendQuotationMsg(engine, end)
            seconds = time.perf_counter() - start
            best = seconds if best is None else min(best, seconds)
            orders = strategy.orders if strategy is not None else 0
            tv.plugin_backtest_dropBacktestEngine(engine)
        return (best, orders), None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def main():
    import numpy as np
    for name in bars.WORKLOADS:
        expected = bars.replay_orders(name)
        cols = bars.load(name)
        n_bars, n_calls = len(cols["time"]), len(np.unique(cols["time"]))
        print("== %s bars (%d bars, %d onBar calls): %d orders expected (pandas replay)"
              % (name, n_bars, n_calls, expected))
        results = {}
        for form, label in FORMS.items():
            result, reason = run_engine(name, form)
            results[form] = result
            if result is None:
                print("%s: skipped (%s)" % (label, reason))
            elif form in ("table", "dictionary"):
                print("%s: %.3f s, %d orders" % (label, result[0], result[1]))
            else:
                print("%s: %.3f s" % (label, result[0]))
        if results["python no-op"] and results["script no-op"]:
            extra = results["python no-op"][0] - results["script no-op"][0]
            print("Python onBar overhead: %.2f us per call, %.3f us per bar"
                  % (extra * 1e6 / n_calls, extra * 1e6 / n_bars))
        for peer in PEERS if os.environ.get("KRV_BENCH_PEERS", "1") != "0" else ():
            result, reason = run_peer(peer, name)
            print("%s: %s" % (peer, "%.3f s, %d orders" % result if result else "skipped (%s)" % reason))
            if result and results["table"]:
                print("  %s / engine (table messages): %.1fx" % (peer, result[0] / results["table"][0]))


if __name__ == "__main__":
    main()
