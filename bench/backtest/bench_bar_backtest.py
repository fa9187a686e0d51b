"""Bar backtest: the engine against backtrader and nautilus-trader, the same
strategy run the same way on every side, in interleaved rounds.

The strategy is bars.MeanCross, one Python object shared by every side: per
symbol the last 20 closes in a deque; buy 100 when the close crosses above
their mean, sell the 100 when it crosses below. Two workloads of seeded random
walks: 1,000 symbols x 250 daily bars and 100 symbols x 240 minute bars x 10
days, read from build-bench/data (scripts/bench_peers.sh writes them once)
outside every clock.

Every side has two clocks a round, reported apart and added up:
- load: from the workload's columns in memory to the side's own input, ready
  to run.
  engine: the pandas frame of the bars and Table.from_pandas, for the bar
  table and its END row;
  backtrader: the pandas frame, one PandasData feed per symbol, adddata, and
  the feeds' start and preload (Cerebro.run does these first; the feeds time
  them there and the run clock leaves them out);
  nautilus-trader: one Equity instrument per symbol, one Bar per bar,
  add_data.
- run: the backtest over that input.
  engine, per-symbol strategy (the headline): appendQuotationMsg of the bar
  table and its END row into a createBacktester engine with dictionary
  messages; onBar walks `for symbol, bar in msg.items()`, reads the close and
  calls MeanCross.update for every bar, and submits one order tuple per
  decision (order type 5 at the close); onTrade notes each fill.
  backtrader: the rest of Cerebro.run; Strategy.next walks the feeds and
  calls MeanCross.update for every bar; a market order per decision;
  notify_order notes each fill; one broker step after the run.
  nautilus-trader: BacktestEngine.run; Strategy.on_bar calls MeanCross.update
  for every bar; a market order per decision; on_order_filled notes each fill.
Creating the engine / Cerebro / BacktestEngine with its venue and strategy is
in neither clock, nor is reading the results afterwards.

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
dictionaries; its fills read from the trade details after the clock), and a
no-op onBar over dictionary messages, the backtest's own cost per bar.

KRV_BENCH_RUNS rounds (default 3), interleaved: engine round 1 (its three
forms), backtrader round 1, nautilus-trader round 1, engine round 2, ... Each
peer runs in a process of its own in its environment under build-bench/venv,
started once (rounds.Peer); KRV_BENCH_PEERS=0 leaves them out. Every figure
is the best of the rounds: the least load, the least run, the least
load + run of one round. Beside each side: its threads after a round and the
CPU / wall seconds of its run clock (1.00: one thread busy). The load
average (os.getloadavg) is printed at every round.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))

import bars  # noqa: E402
import rounds  # noqa: E402

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
PEERS = {"backtrader": ("backtrader", "peer_backtrader.py"), "nautilus-trader": ("nautilus", "peer_nautilus.py")}
BUY, SELL = 1, 3  # the engine's order directions


def start_peer(peer):
    """The peer's process, or (None, why not)."""
    venv, script = PEERS[peer]
    python = os.path.join(os.path.dirname(bars.data_dir()), "venv", venv, "bin", "python")
    if not os.path.exists(python):
        return None, "no environment (run scripts/bench_peers.sh)"
    return rounds.Peer(python, os.path.join(HERE, "peers", script)), None


def engine_table(tv, cols, end_marker=False):
    """The bars as a stock bar table (stockBarBufferCols); with end_marker,
    one "END" row at the last time instead."""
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
    "per-symbol": "engine, per-symbol strategy",
    "vectorised": "engine, vectorised form",
    "no-op": "engine, no-op onBar",
}


def engine_round(tv, name, cols, form, run):
    """One round of an engine form: load and run seconds, the run's CPU
    seconds, and (but for the no-op) orders, fills, notional and value."""
    first = int(cols["time"][0] // bars.DAY_MS)
    last = int(cols["time"][-1] // bars.DAY_MS)
    config = {
        "startDate": tv.convert_scalar(first, "DATE"), "endDate": tv.convert_scalar(last, "DATE"),
        "dataType": tv.Int(4 if name == "daily" else 3), "strategyGroup": "stock", "cash": bars.CASH,
        "commission": 0.0, "tax": 0.0, "matchingMode": tv.Int(3), "msgAsTable": form == "vectorised",
    }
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
        with rounds.Clock() as load:
            table = engine_table(tv, cols)
            end = engine_table(tv, cols, end_marker=True)
        with rounds.Clock() as clock:
            tv.plugin_backtest_appendQuotationMsg(engine, table)
            tv.plugin_backtest_appendQuotationMsg(engine, end)
        result = {"load": load.wall, "run": clock.wall, "run_cpu": clock.cpu, "threads": rounds.threads()}
        if strategy is not None:
            book = strategy.book if form == "per-symbol" else trade_book(tv, engine)
            value = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()["totalEquity"].iloc[-1]
            result.update(orders=strategy.orders, fills=book.fills, notional=book.notional, value=float(value))
        return result
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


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


def outcome(found, expected):
    """Orders, fills and value of a side's last round, and whether every
    round's are the replay's."""
    def same(r):
        return (r["orders"], r["fills"]) == expected[:2] and abs(r["notional"] - expected[2]) < 1e-3 and \
            abs(r["value"] - expected[3]) < 1e-3
    last = found[-1]
    return "%d orders, %d fills, notional %.2f, final value %.2f%s" % (
        last["orders"], last["fills"], last["notional"], last["value"],
        ", the replay's in every round" if all(same(r) for r in found) else "  <- NOT the replay's")


def figures(label, found, n_bars):
    b = rounds.best(found)
    last = found[-1]
    return "%-44s load %7.3f s  run %7.3f s (%6.2f us/bar)  total %7.3f s  [%s threads, run CPU/wall %.2f]" % (
        label, b["load"], b["run"], b["run"] * 1e6 / n_bars, b["total"], last["threads"],
        last["run_cpu"] / last["run"])


def ratios(peer, found, label, engine_found):
    p, e = rounds.best(found), rounds.best(engine_found)
    return "%s / %s: load %.1fx, run %.1fx, total %.1fx" % (
        peer, label, p["load"] / e["load"], p["run"] / e["run"], p["total"] / e["total"])


def engine_version():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=HERE).stdout.strip() or "?"
    except OSError:
        return "?"


def run_workload(tv, name, peers):
    import numpy as np
    expected = bars.replay(name)
    cols = bars.load(name)
    n_bars, n_calls = len(cols["time"]), len(np.unique(cols["time"]))
    print("== %s bars (%d bars, %d onBar calls); the replay: %d orders, %d fills, notional %.2f, "
          "final value %.2f; every side fills at the bar's close" % ((name, n_bars, n_calls) + expected))
    found = {side: [] for side in list(FORMS) + list(peers)}
    failed = {}
    for run in range(RUNS):
        print("round %d, load average %s" % (run + 1, rounds.loadavg()), flush=True)
        for form in FORMS:
            if tv is not None and form not in failed:
                try:
                    found[form].append(engine_round(tv, name, cols, form, run))
                except Exception as error:  # the engine kind may not be available in this build
                    failed[form] = str(error).splitlines()[0]
        for peer, process in peers.items():
            if peer not in failed:
                try:
                    found[peer].append(process.round(name))
                except Exception as error:
                    failed[peer] = str(error)
    print("after the rounds, load average %s" % rounds.loadavg())
    for side in found:
        label = FORMS.get(side)
        if label is None:
            label = "%s %s" % (side, found[side][-1]["version"] if found[side] else "")
        elif side == "per-symbol":
            label += " (@%s)" % engine_version()
        if side in failed or not found[side]:
            print("%s: skipped (%s)" % (label, failed.get(side, "not run")))
            continue
        print(figures(label, found[side], n_bars))
        if side != "no-op":
            print("    " + outcome(found[side], expected))
    for peer in peers:
        if found[peer] and peer not in failed:
            for form in ("per-symbol", "vectorised"):
                if found[form] and form not in failed:
                    line = ratios(peer, found[peer], FORMS[form], found[form])
                    print("  " + line if form == "per-symbol" else "  (%s)" % line)


def main():
    try:
        import _tervanecpp as tv
    except ImportError as error:
        print("engine: skipped (%s)" % error)
        tv = None
    peers, missing = {}, {}
    if os.environ.get("KRV_BENCH_PEERS", "1") != "0":
        for peer in PEERS:
            process, reason = start_peer(peer)
            if process is None:
                missing[peer] = reason
            else:
                peers[peer] = process
    for peer, reason in missing.items():
        print("%s: skipped (%s)" % (peer, reason))
    if tv is not None:
        tv.tv_init([])
    try:
        for name in bars.WORKLOADS:
            run_workload(tv, name, peers)
    finally:
        for process in peers.values():
            process.close()
        if tv is not None:
            tv.tv_uninit()


if __name__ == "__main__":
    main()
