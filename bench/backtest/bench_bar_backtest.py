"""Bar backtest: the engine against backtrader and nautilus-trader, the same
strategy run the same way on every side.

The strategy is bars.MeanCross, one Python object shared by every side: per
symbol the last 20 closes in a deque; buy 100 when the close crosses above
their mean, sell the 100 when it crosses below. Two workloads of seeded random
walks: 1,000 symbols x 250 daily bars and 100 symbols x 240 minute bars x 10
days, read from build-bench/data (scripts/bench_peers.sh writes them once)
outside the clock.

What each side does, inside its clock:
- engine, per-symbol strategy (the headline): a createBacktester engine with
  dictionary messages; onBar walks `for symbol, bar in msg.items()`, reads
  the close and calls MeanCross.update for every bar, and submits one order
  tuple per decision (order type 5 at the close); onTrade notes each fill.
- backtrader: Cerebro over one data feed per symbol; Strategy.next walks the
  feeds and calls MeanCross.update for every bar; a market order per
  decision; notify_order notes each fill.
- nautilus-trader: BacktestEngine over bars built before the clock;
  Strategy.on_bar calls MeanCross.update for every bar; a market order per
  decision; on_order_filled notes each fill.
Every side fills an order at the close of the bar that made it: the engine
with matchingMode 3 (an order fills at once at its limit price, here the
close), backtrader with cheat-on-close (and one broker step after the run for
the last bar's orders), nautilus-trader's venue by matching a market order
against the bar it has just processed. No commission, no tax. Each side
reports its orders, its fills (count and the sells-minus-buys notional) and its
final portfolio value (cash plus the held shares at the last close), which
must equal the replay of the strategy without any framework (bars.replay).

Two more engine lines, not part of the comparison: the vectorised form of the
same strategy (table messages, the deques replaced by a ring of numpy rows
summed in the same order, so the decisions are the same; a
createBacktestEngine engine, as createBacktester ones always pass
dictionaries; its fills read from the trade details after the clock), and a no-op onBar over dictionary
messages, the backtest's own cost per bar.

Every figure is the best of KRV_BENCH_RUNS runs (default 3), each side's own
runs in the same process: the peers in their environments under
build-bench/venv (KRV_BENCH_PEERS=0 leaves them out). A side that is not
available is reported as skipped.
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
BUY, SELL = 1, 3  # the engine's order directions


def run_peer(peer, name):
    """(seconds, orders, fills, notional, value) of the peer's best run."""
    python = os.path.join(os.path.dirname(bars.data_dir()), "venv", VENVS[peer], "bin", "python")
    if not os.path.exists(python):
        return None, "no environment (run scripts/bench_peers.sh)"
    out = subprocess.run([python, os.path.join(HERE, "peers", PEERS[peer]), name, str(RUNS)], capture_output=True,
                         text=True, cwd=os.path.join(HERE, "peers"))
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    seconds, orders, fills, notional, value = out.stdout.split()[-5:]
    return (float(seconds), int(orders), int(fills), float(notional), float(value)), None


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


class PerSymbol:
    """The strategy as a user writes it: symbol by symbol over the dictionary
    messages, one order tuple per decision, fills noted in onTrade."""

    def __init__(self, tv):
        self.submit = tv.plugin_backtest_submitOrder
        self.decide = bars.MeanCross()
        self.book = bars.Book()
        self.orders = 0

    def on_bar(self, context, msg, indicator):
        for symbol, bar in msg.items():
            close = bar["close"].to_python()
            side = self.decide.update(symbol.to_python(), close)
            if side:
                self.orders += 1
                direction = BUY if side > 0 else SELL
                self.submit(context["engine"], (symbol, bar["tradeTime"], 5, close, bars.QTY, direction), "cross")

    def on_trade(self, context, trade):
        self.book.fill(trade["symbol"].to_python(), 1 if trade["direction"].to_python() == BUY else -1,
                       trade["tradeQty"].to_python(), trade["tradePrice"].to_python())


class Vectorised:
    """MeanCross over table messages in whole columns: a slot per symbol, the
    last WINDOW closes of every slot in a ring of numpy rows summed from the
    oldest, the same additions in the same order as sum() over the deque;
    one order message per call, its columns as a tuple of numpy arrays."""

    def __init__(self, tv):
        import numpy as np
        self.np, self.submit = np, tv.plugin_backtest_submitOrder
        self.slots = {}
        self.symbols, self.index, self.symbol_array = None, None, None
        self.ring = np.zeros((bars.WINDOW, 0))
        self.count = np.zeros(0, dtype=np.int64)
        self.above = np.zeros(0, dtype=np.int8)  # -1: no mean yet
        self.held = np.zeros(0, dtype=bool)
        self.orders = 0

    def positions(self, symbols):
        np = self.np
        if symbols != self.symbols:
            slots = self.slots
            self.index = np.array([slots.setdefault(s, len(slots)) for s in symbols], dtype=np.intp)
            grow = len(slots) - len(self.count)
            if grow > 0:
                self.ring = np.concatenate([self.ring, np.zeros((bars.WINDOW, grow))], axis=1)
                self.count = np.concatenate([self.count, np.zeros(grow, dtype=np.int64)])
                self.above = np.concatenate([self.above, np.full(grow, -1, dtype=np.int8)])
                self.held = np.concatenate([self.held, np.zeros(grow, dtype=bool)])
            self.symbols = symbols
            self.symbol_array = np.array(symbols, dtype=object)
        return self.index

    def on_bar(self, context, msg, indicator):
        np = self.np
        index = self.positions(msg["symbol"].to_list())
        close = msg["close"].to_numpy()
        count = self.count[index]
        self.ring[count % bars.WINDOW, index] = close
        count += 1
        self.count[index] = count
        full = count >= bars.WINDOW
        oldest = count % bars.WINDOW
        total = self.ring[oldest, index]
        for k in range(1, bars.WINDOW):
            total = total + self.ring[(oldest + k) % bars.WINDOW, index]
        above = (close > total / bars.WINDOW).astype(np.int8)
        was = self.above[index]
        held = self.held[index]
        crossed = full & (was >= 0) & (was != above)
        buy = crossed & (above == 1) & ~held
        sell = crossed & (above == 0) & held
        self.above[index] = np.where(full, above, was)
        rows = (buy | sell).nonzero()[0]
        if len(rows) == 0:
            return
        self.held[index[rows]] = buy[rows]
        self.orders += len(rows)
        n = len(rows)
        # symbol, timestamp, orderType, price, orderQty, direction
        self.submit(context["engine"], (self.symbol_array[rows], msg["tradeTime"].to_numpy()[rows],
                                        np.full(n, 5, dtype=np.int32), close[rows],
                                        np.full(n, bars.QTY, dtype=np.int64),
                                        np.where(buy[rows], np.int32(BUY), np.int32(SELL))), "cross")


FORMS = {
    "per-symbol": "engine, per-symbol strategy (dictionary messages)",
    "vectorised": "engine, vectorised form (table messages, whole columns)",
    "no-op": "engine, no-op onBar (dictionary messages)",
}


def run_engine(name, form):
    """Best of RUNS: (seconds, orders, fills, notional, value), the last four None for the no-op."""
    try:
        import _tervanecpp as tv
    except ImportError as error:
        return None, str(error)
    cols = bars.load(name)
    tv.tv_init([])
    try:
        first = int(cols["time"][0] // bars.DAY_MS)
        last = int(cols["time"][-1] // bars.DAY_MS)
        config = {
            "startDate": tv.convert_scalar(first, "DATE"), "endDate": tv.convert_scalar(last, "DATE"),
            "dataType": tv.Int(4 if name == "daily" else 3), "strategyGroup": "stock", "cash": bars.CASH,
            "commission": 0.0, "tax": 0.0, "matchingMode": tv.Int(3), "msgAsTable": form == "vectorised",
        }
        table = engine_table(tv, cols)
        end = engine_table(tv, cols, end_marker=True)
        best, result = None, None
        for run in range(RUNS):
            if form == "per-symbol":
                strategy = PerSymbol(tv)
                callbacks = {"onBar": tv.FunctionDef(strategy.on_bar, name="onBar"),
                             "onTrade": tv.FunctionDef(strategy.on_trade, name="onTrade")}
            elif form == "vectorised":
                strategy = Vectorised(tv)
                callbacks = {"onBar": tv.FunctionDef(strategy.on_bar, name="onBar")}
            else:
                strategy = None
                callbacks = {"onBar": tv.FunctionDef(lambda context, msg, indicator: None, name="onBar")}
            engine_name = "bench_bars_%s_%s_%d" % (name, form, run)
            if form == "vectorised":  # createBacktester engines always pass dictionary messages
                engine = tv.plugin_backtest_createBacktestEngine(
                    engine_name, config, None, nothing(tv, "initialize"), nothing(tv, "beforeTrading"),
                    callbacks["onBar"], None, nothing(tv, "onOrder", 1), nothing(tv, "onTrade", 1),
                    nothing(tv, "afterTrading"), nothing(tv, "finalize"))
            else:
                engine = tv.plugin_backtest_createBacktester(engine_name, config, callbacks)
            try:
                start = time.perf_counter()
                tv.plugin_backtest_appendQuotationMsg(engine, table)
                tv.plugin_backtest_appendQuotationMsg(engine, end)
                seconds = time.perf_counter() - start
                best = seconds if best is None else min(best, seconds)
                if strategy is None:
                    result = (None,) * 4
                    continue
                book = strategy.book if form == "per-symbol" else trade_book(tv, engine)
                value = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()["totalEquity"].iloc[-1]
                result = (strategy.orders, book.fills, book.notional, float(value))
            finally:
                tv.plugin_backtest_dropBacktestEngine(engine)
        return (best,) + result, None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def nothing(tv, name, messages=0):
    """A callback doing nothing, taking the context and `messages` more arguments."""
    return tv.FunctionDef((lambda context: None) if messages == 0 else (lambda context, msg: None), name=name)


def trade_book(tv, engine):
    """The engine's fills, read from its trade details."""
    book = bars.Book()
    details = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    details = details[details["tradeQty"] > 0]
    for symbol, direction, qty, price in zip(details["symbol"], details["direction"], details["tradeQty"],
                                             details["tradePrice"]):
        book.fill(symbol, 1 if direction == BUY else -1, int(qty), float(price))
    return book


def outcome(result, expected):
    """Orders, fills and value of a side, and whether they are the replay's."""
    orders, fills, notional, value = result[1:]
    same = (orders, fills) == expected[:2] and abs(notional - expected[2]) < 1e-3 and abs(value - expected[3]) < 1e-3
    return "%d orders, %d fills, notional %.2f, final value %.2f%s" % (
        orders, fills, notional, value, "" if same else "  <- NOT the replay's")


def main():
    import numpy as np
    peers = PEERS if os.environ.get("KRV_BENCH_PEERS", "1") != "0" else {}
    for name in bars.WORKLOADS:
        expected = bars.replay(name)
        cols = bars.load(name)
        n_bars, n_calls = len(cols["time"]), len(np.unique(cols["time"]))
        print("== %s bars (%d bars, %d onBar calls); the replay: %d orders, %d fills, notional %.2f, "
              "final value %.2f; every side fills at the bar's close" % ((name, n_bars, n_calls) + expected))
        results = {}
        for form, label in FORMS.items():
            result, reason = run_engine(name, form)
            results[form] = result
            if result is None:
                print("%s: skipped (%s)" % (label, reason))
            elif form == "no-op":
                print("%s: %.3f s, %.3f us per bar" % (label, result[0], result[0] * 1e6 / n_bars))
            else:
                print("%s: %.3f s, %.3f us per bar; %s" % (label, result[0], result[0] * 1e6 / n_bars,
                                                         outcome(result, expected)))
        for peer in peers:
            result, reason = run_peer(peer, name)
            if result is None:
                print("%s: skipped (%s)" % (peer, reason))
                continue
            print("%s: %.3f s, %.3f us per bar; %s" % (peer, result[0], result[0] * 1e6 / n_bars,
                                                     outcome(result, expected)))
            if results["per-symbol"]:
                print("  %s / engine, per-symbol strategy: %.1fx" % (peer, result[0] / results["per-symbol"][0]))
            if results["vectorised"]:
                print("  (%s / engine, vectorised form: %.1fx)" % (peer, result[0] / results["vectorised"][0]))


if __name__ == "__main__":
    main()
