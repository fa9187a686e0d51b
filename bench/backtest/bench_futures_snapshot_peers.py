"""Futures backtest on snapshots against hftbacktest, and the cost of a Python
onSnapshot.

The stream is the one bench_futures_snapshots writes once to build-bench/data
(futures_snapshots_<n>.npy: one contract, 1,000,000 snapshots of ten levels
500 ms apart over consecutive trading days, tick 0.2, a seeded random-walk
mid, 50 lots at every level). The market maker on every side: every 20th
snapshot it cancels its quotes that left the best price and quotes one lot at
the best bid and at the best ask where it has none.

- The engine with the native market maker: bench_futures_snapshots itself
  (build/bench, best of its three runs), run here so that both sides share
  the run; its ns per snapshot, and its empty-strategy run.
- hftbacktest 2.4.4 (its own environment under build-bench/venv/hftbacktest,
  one run): the snapshots as level-2 depth events (per snapshot a clear, then
  one snapshot event per level) through HashMapMarketDepthBacktest with zero
  latency and no partial fills, the market maker in a numba loop that elapses
  to each 20th snapshot; multiplier 300 and the engine's commission rate.
- The engine through createBacktester with a Python onSnapshot (futures
  snapshot tables of 100,000 rows, best of KRV_BENCH_RUNS runs, default 3):
  an empty callback and the quoting one. Against the native runs this gives
  the Python callback's overhead per snapshot, apart.

Reports snapshots/s on both sides and the ratio (ours over hftbacktest's).
KRV_FUTURES_SNAPSHOTS picks the stream (default 1000000); KRV_FUTURES_PY_SNAPSHOTS
how many of its snapshots the Python runs take (default 200000). Fills are a
sanity figure only: the fill models differ.

Run as `bench_futures_snapshot_peers.py --hftbacktest <npy>` under the
hftbacktest environment's interpreter for the peer side alone.
"""
import os
import re
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.environ.get("KRV_BENCH_DATA") or os.path.join(ROOT, "build-bench", "data")
VENV_PYTHON = os.path.join(ROOT, "build-bench", "venv", "hftbacktest", "bin", "python")
NATIVE = os.path.join(ROOT, "build", "bench", "bench_futures_snapshots")
SNAPSHOTS = int(os.environ.get("KRV_FUTURES_SNAPSHOTS", "1000000"))
PY_SNAPSHOTS = int(os.environ.get("KRV_FUTURES_PY_SNAPSHOTS", "200000"))
RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
ROWS_PER_TABLE = 100000
QUOTE_EVERY = 20
SYMBOL, TICK, MULTIPLIER, COMMISSION = "IF", 0.2, 300.0, 0.000023
TICKS = 5  # ticks per price unit; prices are ticks / TICKS, as the generator makes them


def stream_path():
    return os.path.join(DATA, "futures_snapshots_%d.npy" % SNAPSHOTS)


# ---- hftbacktest side (runs under its own environment) -------------------------------------

def peer_main(path):
    from numba import njit

    from hftbacktest import (BUY_EVENT, DEPTH_CLEAR_EVENT, DEPTH_SNAPSHOT_EVENT, EXCH_EVENT, GTC, LIMIT,
                             LOCAL_EVENT, SELL_EVENT, BacktestAsset, HashMapMarketDepthBacktest, event_dtype)

    def events(snapshots):
        """Per snapshot a clear, then the bid levels and the offer levels, all
        stamped with the snapshot's time (ns)."""
        n = len(snapshots)
        levels = snapshots["bidPrice"].shape[1]
        per = 1 + 2 * levels
        out = np.zeros(n * per, dtype=event_dtype)
        ts = snapshots["timestamp"].astype(np.int64) * 1_000_000
        out["exch_ts"] = np.repeat(ts, per)
        out["local_ts"] = out["exch_ts"]
        ev = np.empty((n, per), dtype=np.uint64)
        ev[:, 0] = DEPTH_CLEAR_EVENT | EXCH_EVENT | LOCAL_EVENT
        ev[:, 1:1 + levels] = DEPTH_SNAPSHOT_EVENT | EXCH_EVENT | LOCAL_EVENT | BUY_EVENT
        ev[:, 1 + levels:] = DEPTH_SNAPSHOT_EVENT | EXCH_EVENT | LOCAL_EVENT | SELL_EVENT
        out["ev"] = ev.ravel()
        del ev
        for field, bid, ask in (("px", "bidPrice", "offerPrice"), ("qty", "bidQty", "offerQty")):
            values = np.zeros((n, per))
            values[:, 1:1 + levels], values[:, 1 + levels:] = snapshots[bid], snapshots[ask]
            out[field] = values.ravel()
        return out

    def backtest(data):
        asset = (BacktestAsset()
                 .data([data])
                 .linear_asset(MULTIPLIER)
                 .constant_order_latency(0, 0)
                 .risk_adverse_queue_model()
                 .no_partial_fill_exchange()
                 .trading_value_fee_model(COMMISSION, COMMISSION)
                 .tick_size(TICK)
                 .lot_size(1.0)
                 .last_trades_capacity(0))
        return HashMapMarketDepthBacktest([asset])

    @njit
    def make_market(hbt, quote_times):
        """At each quote time (every 20th snapshot's, in ns): forget quotes that
        are done, cancel those that left the best price, quote one lot where a
        side has none. Returns the orders and cancels placed."""
        bid_id, ask_id, next_id = 0, 0, 1
        bid_px, ask_px = 0.0, 0.0
        orders, cancels = 0, 0
        hbt.elapse(0)  # starts the clock at the first event and feeds its snapshot
        for t in quote_times:
            now = hbt.current_timestamp
            if t > now and hbt.elapse(t - now) != 0:
                break
            hbt.clear_inactive_orders(0)
            live = hbt.orders(0)
            if bid_id != 0 and bid_id not in live:
                bid_id = 0
            if ask_id != 0 and ask_id not in live:
                ask_id = 0
            depth = hbt.depth(0)
            best_bid, best_ask = depth.best_bid, depth.best_ask
            if best_bid != best_bid or best_ask != best_ask:  # an empty side
                continue
            if bid_id != 0 and bid_px != best_bid:
                hbt.cancel(0, bid_id, False)
                bid_id = 0
                cancels += 1
            if ask_id != 0 and ask_px != best_ask:
                hbt.cancel(0, ask_id, False)
                ask_id = 0
                cancels += 1
            if bid_id == 0:
                bid_id, next_id, bid_px = next_id, next_id + 1, best_bid
                hbt.submit_buy_order(0, bid_id, best_bid, 1.0, GTC, LIMIT, False)
                orders += 1
            if ask_id == 0:
                ask_id, next_id, ask_px = next_id, next_id + 1, best_ask
                hbt.submit_sell_order(0, ask_id, best_ask, 1.0, GTC, LIMIT, False)
                orders += 1
        return orders, cancels

    snapshots = np.load(path)
    data = events(snapshots)
    times = (snapshots["timestamp"][::QUOTE_EVERY].astype(np.int64) * 1_000_000)
    per = 1 + 2 * snapshots["bidPrice"].shape[1]
    warm = backtest(data[:1000 * per].copy())
    make_market(warm, times[:1000 // QUOTE_EVERY])  # compiles the loop outside the clock
    warm.close()
    hbt = backtest(data)
    start = time.perf_counter()
    orders, cancels = make_market(hbt, times)
    hbt.elapse(1)  # the last quote time is the stream's last 20th snapshot; the rest is fed below
    while hbt.elapse(1_000_000_000) == 0:
        pass
    seconds = time.perf_counter() - start
    fills = hbt.state_values(0).num_trades
    hbt.close()
    print(seconds, len(snapshots), len(data), orders, cancels, fills)


# ---- this side ---------------------------------------------------------------------------------

def run_native():
    """bench_futures_snapshots' own figures (it also writes the stream)."""
    if not os.path.exists(NATIVE):
        return None, "no %s (build the bench targets)" % NATIVE
    out = subprocess.run([NATIVE, str(SNAPSHOTS)], capture_output=True, text=True)
    if out.returncode != 0:
        return None, "failed"
    figures = {}
    for key, pattern in (("maker", r"market maker:\s+([\d.]+) ns/snapshot"),
                         ("empty", r"empty strategy:\s+([\d.]+) ns/snapshot"),
                         ("bare", r"bare feed .*?: ([\d.]+) ns/snapshot"),
                         ("orders", r"orders (\d+), cancels (\d+), fills (\d+)")):
        found = re.search(pattern, out.stdout)
        if not found:
            return None, "unexpected output"
        figures[key] = tuple(float(g) for g in found.groups()) if key == "orders" else float(found.group(1))
    figures["text"] = out.stdout
    return figures, None


def run_peer():
    if not os.path.exists(VENV_PYTHON):
        return None, "no environment (run scripts/bench_peers.sh)"
    out = subprocess.run([VENV_PYTHON, os.path.abspath(__file__), "--hftbacktest", stream_path()],
                         capture_output=True, text=True, cwd=HERE)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    seconds, snapshots, events, orders, cancels, fills = out.stdout.split()
    return (float(seconds), int(snapshots), int(events), int(orders), int(cancels), int(fills)), None


def ev(tv, text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def tables(tv, snapshots):
    """Futures snapshot tables of ROWS_PER_TABLE rows, built outside the clock."""
    import pandas as pd
    types = {"symbol": "SYMBOL", "symbolSource": "SYMBOL", "timestamp": "TIMESTAMP", "tradingDay": "DATE",
             "totalBidQty": "LONG", "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
             "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}
    out = []
    for start in range(0, len(snapshots), ROWS_PER_TABLE):
        part = snapshots[start:start + ROWS_PER_TABLE]
        rows = len(part)
        times = part["timestamp"].astype("datetime64[ms]")
        bid, ask = part["bidPrice"], part["offerPrice"]
        bid_qty, ask_qty = part["bidQty"].astype(np.int64), part["offerQty"].astype(np.int64)
        ticks = np.round((bid[:, 0] + ask[:, 0]) / 2 / TICK)
        mid = ticks / TICKS
        frame = pd.DataFrame({
            "symbol": [SYMBOL] * rows, "symbolSource": ["CFFEX"] * rows, "timestamp": times,
            "tradingDay": times.astype("datetime64[D]"), "lastPrice": mid,
            "upLimitPrice": (ticks + 1000) / TICKS, "downLimitPrice": (ticks - 1000) / TICKS,
            "totalBidQty": bid_qty.sum(axis=1), "totalOfferQty": ask_qty.sum(axis=1),
            "bidPrice": list(bid), "bidQty": list(bid_qty), "offerPrice": list(ask), "offerQty": list(ask_qty),
            "highPrice": (ticks + 20) / TICKS, "lowPrice": (ticks - 20) / TICKS})
        out.append(tv.Table.from_pandas(frame, types=types))
    return out


def reference(tv):
    import pandas as pd
    frame = pd.DataFrame({"symbol": [SYMBOL], "multiplier": [MULTIPLIER], "marginRatio": [0.12],
                          "tradeUnit": [1.0], "priceUnit": [1.0], "priceTick": [TICK], "commission": [COMMISSION],
                          "deliveryCommissionMode": np.array([2], dtype="int32")})
    return tv.Table.from_pandas(frame)


class Maker:
    """The market maker as Python callbacks; `quote` False leaves onSnapshot
    empty. Holdings are kept from onTrade: a bid closes a short lot when one
    is held and not already being closed, an ask a long one likewise."""

    def __init__(self, tv, quote):
        self.tv, self.quote = tv, quote
        self.submit = getattr(tv, "plugin_backtest_submitOrder")
        self.cancel = getattr(tv, "plugin_backtest_cancelOrder")
        self.engine = None
        self.next = 0
        self.bid_id = self.ask_id = 0
        self.bid_px = self.ask_px = None
        self.bid_closes = self.ask_closes = False
        self.long = self.short = 0
        self.fills = self.orders = 0
        self.five, self.zero, self.source = tv.Int(5), tv.Int(0), "CFFEX"
        self.directions = {d: tv.Int(d) for d in (1, 2, 3, 4)}

    def place(self, when, price, direction):
        order = (SYMBOL, self.source, when, self.five, price, 0.0, 1, self.directions[direction], self.zero)
        self.orders += 1
        ids = self.submit(self.engine, order, "mm")
        return ids[0].to_python() if len(ids) else 0

    def on_snapshot(self, context, msg, indicator):
        i = self.next
        self.next += 1
        if not self.quote or i % QUOTE_EVERY:
            return
        snap = msg  # one snapshot's fields
        bid, ask = snap["bidPrice"][0].to_python(), snap["offerPrice"][0].to_python()
        if self.bid_id and self.bid_px != bid:
            self.cancel(self.engine, "", [self.bid_id])
        if self.ask_id and self.ask_px != ask:
            self.cancel(self.engine, "", [self.ask_id])
        when = snap["timestamp"]
        # onOrder may report the order done (filled at once) before its id returns.
        if not self.bid_id:
            self.bid_closes = self.short > 0
            self.bid_px, self.bid_id = bid, -1
            placed = self.place(when, bid, 4 if self.bid_closes else 1)
            if self.bid_id == -1:
                self.bid_id = placed
        if not self.ask_id:
            self.ask_closes = self.long > 0
            self.ask_px, self.ask_id = ask, -2
            placed = self.place(when, ask, 3 if self.ask_closes else 2)
            if self.ask_id == -2:
                self.ask_id = placed

    def on_order(self, context, msg):
        d = msg if isinstance(msg, self.tv.Dictionary) else msg[0]
        status = d["status"].to_python()
        if status in (1, 2, -1):
            order_id = d["orderId"].to_python()
            direction = d["direction"].to_python()
            if order_id == self.bid_id or (self.bid_id == -1 and direction in (1, 4)):
                self.bid_id = 0
            if order_id == self.ask_id or (self.ask_id == -2 and direction in (2, 3)):
                self.ask_id = 0

    def on_trade(self, context, msg):
        d = msg if isinstance(msg, self.tv.Dictionary) else msg[0]
        qty = d["tradeQty"].to_python()
        direction = d["direction"].to_python()
        if direction == 1:
            self.long += qty
        elif direction == 2:
            self.short += qty
        elif direction == 3:
            self.long -= qty
        else:
            self.short -= qty
        self.fills += 1


def run_engine_once(tv, parts, quote, name):
    m = Maker(tv, quote)
    callbacks = ev(tv, 'dict("STRING", "ANY")')
    for key, function in (("onSnapshot", m.on_snapshot), ("onOrder", m.on_order), ("onTrade", m.on_trade)):
        callbacks[key] = tv.FunctionDef(function, name=key)
    config = ev(tv, 'dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode",'
                    '"maintenanceMargin"], [2024.01.02, 2025.02.05, "futures", 1e12, 1, 1, 0.75])')
    m.engine = getattr(tv, "plugin_backtest_createBacktester")(name, config, callbacks, False, reference(tv))
    append = getattr(tv, "plugin_backtest_appendQuotationMsg")
    start = time.perf_counter()
    for part in parts:
        append(m.engine, part)
    seconds = time.perf_counter() - start
    getattr(tv, "plugin_backtest_dropBacktestEngine")(m.engine)
    return seconds, m.orders, m.fills


def run_engine(snapshots):
    try:
        import _tervanecpp as tv
    except ImportError as error:
        return None, str(error)
    tv.tv_init([])
    try:
        rows = min(PY_SNAPSHOTS, len(snapshots))
        parts = tables(tv, snapshots[:rows])  # outside the clock
        out = {}
        for quote in (False, True):
            best, orders, fills = None, 0, 0
            for r in range(RUNS):
                seconds, orders, fills = run_engine_once(tv, parts, quote, "bench_fs_py_%d_%d" % (quote, r))
                best = seconds if best is None else min(best, seconds)
            out[quote] = (best, orders, fills)
        return (rows, out), None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def main():
    native, reason = run_native()
    if not native:
        print("engine, native market maker: skipped (%s)" % reason)
    else:
        orders, cancels, fills = native["orders"]
        print("engine, native market maker:  %9.0f snapshots/s  %7.1f ns/snapshot  (%d snapshots, best of 3; "
              "%d orders, %d cancels, %d fills)" % (1e9 / native["maker"], native["maker"], SNAPSHOTS, orders,
                                                    cancels, fills))
        print("engine, native empty:         %9.0f snapshots/s  %7.1f ns/snapshot" % (1e9 / native["empty"],
                                                                                     native["empty"]))
        print("bare feed:                    %9.0f snapshots/s  %7.1f ns/snapshot  (engine / bare feed %.2f, "
              "target <= 2.5)" % (1e9 / native["bare"], native["bare"], native["maker"] / native["bare"]))
    if not os.path.exists(stream_path()):
        print("hftbacktest: skipped (no %s; run bench_futures_snapshots first)" % stream_path())
        return
    result, reason = run_peer()
    if result:
        seconds, snapshots, events, orders, cancels, fills = result
        print("hftbacktest:                  %9.0f snapshots/s  %7.1f ns/snapshot  (%d snapshots, one run, %.3f s; "
              "%d depth events, %d orders, %d cancels, %d fills)"
              % (snapshots / seconds, 1e9 * seconds / snapshots, snapshots, seconds, events, orders, cancels, fills))
        if native:
            print("engine / hftbacktest, snapshots/s: %.2f (target >= 1.0)" % (seconds * 1e9 / snapshots
                                                                                / native["maker"]))
    else:
        print("hftbacktest: skipped (%s)" % reason)
    result, reason = run_engine(np.load(stream_path(), mmap_mode="r"))
    if not result:
        print("engine, Python onSnapshot: skipped (%s)" % reason)
        return
    rows, out = result
    (empty, _, _), (quoting, orders, fills) = out[False], out[True]
    print("engine, empty Python onSnapshot:   %9.0f snapshots/s  %7.2f us/snapshot  (%d snapshots)"
          % (rows / empty, 1e6 * empty / rows, rows))
    print("engine, quoting Python onSnapshot: %9.0f snapshots/s  %7.2f us/snapshot  (%d snapshots, %d orders, "
          "%d fills)" % (rows / quoting, 1e6 * quoting / rows, rows, orders, fills))
    if native:
        print("Python callback overhead: %.2f us/snapshot (empty Python onSnapshot over the native empty one); "
              "quoting in Python %.2f us/snapshot over the native market maker"
              % (1e6 * empty / rows - native["empty"] / 1e3, 1e6 * quoting / rows - native["maker"] / 1e3))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--hftbacktest":
        peer_main(sys.argv[2])
    else:
        main()
