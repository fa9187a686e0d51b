"""Cryptocurrency backtest against hftbacktest, and the cost of a Python
onSnapshot.

The stream is the one bench_crypto_backtest writes once to build-bench/data
(one perpetual, 1,000,000 snapshots 100 ms apart, ten levels a side, tick
0.1, lot 0.001, a seeded random-walk mid, three funding entries a day); it is
read outside the clock. The strategy on every side: a bid of 0.01 at the best
bid and an ask of 0.01 at the best ask, cancelled and placed again when its
side's best price moves, a side left unquoted once the net position reaches
+-1.

- hftbacktest (its own environment under build-bench/venv/hftbacktest, one
  run): the snapshots as depth events through HashMapMarketDepthBacktest,
  the strategy in a numba loop; prints snapshots/s, its raw event count and
  its fills.
- The engine with a Python onSnapshot (DECIMAL128 snapshot tables of 100,000
  rows, best of KRV_BENCH_RUNS runs, default 3), and the same run with an
  empty Python onSnapshot: the difference is the strategy's cost in Python
  per snapshot, apart from the engine and the callback's call. The native
  figures are bench_crypto_backtest's.

KRV_CRYPTO_SNAPSHOTS picks the stream (default 1000000); KRV_CRYPTO_PY_SNAPSHOTS
how many of its snapshots the Python runs take (default 200000). Fills are a
sanity figure only: the fill models differ.
"""
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.environ.get("KRV_BENCH_DATA") or os.path.join(ROOT, "build-bench", "data")
VENV_PYTHON = os.path.join(ROOT, "build-bench", "venv", "hftbacktest", "bin", "python")
SNAPSHOTS = int(os.environ.get("KRV_CRYPTO_SNAPSHOTS", "1000000"))
PY_SNAPSHOTS = int(os.environ.get("KRV_CRYPTO_PY_SNAPSHOTS", "200000"))
RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
ROWS_PER_TABLE = 100000
SYMBOL, ONE_QTY, LIMIT_POSITION = "BTC-PERP", 0.01, 1.0


def stream_path():
    return os.path.join(DATA, "crypto_perp_%d.npy" % SNAPSHOTS)


def run_peer():
    if not os.path.exists(VENV_PYTHON):
        return None, "no environment (run scripts/bench_peers.sh)"
    out = subprocess.run([VENV_PYTHON, os.path.join(HERE, "peers", "peer_hftbacktest.py"), stream_path()],
                         capture_output=True, text=True, cwd=os.path.join(HERE, "peers"))
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    seconds, steps, events, fills = out.stdout.split()
    return (float(seconds), int(steps), int(events), int(fills)), None


def ev(tv, text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def tables(tv, snapshots):
    """DECIMAL128 snapshot tables of ROWS_PER_TABLE rows."""
    out = []
    types = {"symbol": "SYMBOL", "contractType": "INT", "timestamp": "TIMESTAMP", "tradingDay": "DATE"}
    for name in ("lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty", "highPrice",
                 "lowPrice"):
        types[name] = "DECIMAL128(8)"
    for name in ("bidPrice", "bidQty", "offerPrice", "offerQty"):
        types[name] = "DECIMAL128(8)[]"
    for start in range(0, len(snapshots), ROWS_PER_TABLE):
        part = snapshots[start:start + ROWS_PER_TABLE]
        rows = len(part)
        times = part["timestamp"].astype("datetime64[ms]")
        bid, ask = part["bidPrice"], part["offerPrice"]
        frame = pd.DataFrame({
            "symbol": [SYMBOL] * rows, "contractType": np.full(rows, 2, dtype=np.int32), "timestamp": times,
            "tradingDay": times.astype("datetime64[D]"), "lastPrice": (bid[:, 0] + ask[:, 0]) / 2,
            "upLimitPrice": np.zeros(rows), "downLimitPrice": np.zeros(rows),
            "totalBidQty": part["bidQty"].sum(axis=1), "totalOfferQty": part["offerQty"].sum(axis=1),
            "bidPrice": list(bid), "bidQty": list(part["bidQty"]), "offerPrice": list(ask),
            "offerQty": list(part["offerQty"]), "highPrice": ask[:, -1], "lowPrice": bid[:, -1]})
        out.append(tv.Table.from_pandas(frame, types=types))
    return out


def funding(tv):
    entries = np.load(os.path.join(DATA, "crypto_perp_%d_funding.npy" % SNAPSHOTS))
    frame = pd.DataFrame({"symbol": [SYMBOL] * len(entries),
                          "settlementTime": entries["settlementTime"].astype("datetime64[ms]"),
                          "lastFundingRate": entries["lastFundingRate"]})
    return tv.Table.from_pandas(frame, types={"symbol": "SYMBOL", "settlementTime": "TIMESTAMP",
                                              "lastFundingRate": "DECIMAL128(8)"})


def security_info(tv):
    frame = pd.DataFrame([(SYMBOL, 2, 1.0, 0.1, 0.001, 0.0005, 0.0002, 2)],
                         columns=["symbol", "contractType", "contractSize", "marginRatio", "tradeUnit", "takerRate",
                                  "makerRate", "deliveryCommissionMode"])
    return tv.Table.from_pandas(frame, types={"symbol": "SYMBOL", "contractType": "INT",
                                              "deliveryCommissionMode": "INT", "contractSize": "DECIMAL128(8)",
                                              "marginRatio": "DECIMAL128(8)", "tradeUnit": "DECIMAL128(8)",
                                              "takerRate": "DECIMAL128(8)", "makerRate": "DECIMAL128(8)"})


class Quoter:
    """The quoting strategy as Python callbacks; `quote` False leaves
    onSnapshot empty."""

    def __init__(self, tv, quote):
        self.tv, self.quote = tv, quote
        self.submit = getattr(tv, "plugin_backtest_submitOrder")
        self.cancel = getattr(tv, "plugin_backtest_cancelOrder")
        self.engine = None
        self.bid_id = self.ask_id = 0
        self.bid_px = self.ask_px = None
        self.net = 0.0
        self.fills = 0

    def place(self, price, direction):
        tv = self.tv
        order = (SYMBOL, "", 0, tv.Int(5), price, 0.0, 0.0, ONE_QTY, tv.Int(direction), 0.0, tv.Int(0), 0)
        ids = self.submit(self.engine, order, "", 0, "futures")
        return ids[0].to_python() if len(ids) else 0

    def on_snapshot(self, context, msg, indicator):
        if not self.quote:
            return
        snap = msg[SYMBOL]
        bid, ask = snap["bidPrice"][0].to_python(), snap["offerPrice"][0].to_python()
        if self.bid_id and self.bid_px != bid:
            self.cancel(self.engine, "", [self.bid_id], "", "futures")
        if self.ask_id and self.ask_px != ask:
            self.cancel(self.engine, "", [self.ask_id], "", "futures")
        if not self.bid_id and self.net < LIMIT_POSITION:
            self.bid_px, self.bid_id = bid, -1
            placed = self.place(bid, 1)
            if self.bid_id == -1:
                self.bid_id = placed
        if not self.ask_id and self.net > -LIMIT_POSITION:
            self.ask_px, self.ask_id = ask, -1
            placed = self.place(ask, 2)
            if self.ask_id == -1:
                self.ask_id = placed

    def on_order(self, context, msg):
        d = msg[0]
        status = d["status"].to_python()
        if status in (1, 2, -1):
            order_id = d["orderId"].to_python()
            direction = d["direction"].to_python()
            if order_id == self.bid_id or (self.bid_id == -1 and direction == 1):
                self.bid_id = 0
            if order_id == self.ask_id or (self.ask_id == -1 and direction == 2):
                self.ask_id = 0

    def on_trade(self, context, msg):
        d = msg[0]
        qty = float(d["tradeQty"].to_python())
        self.net += qty if d["direction"].to_python() == 1 else -qty
        self.fills += 1


def run_engine_once(tv, parts, quote, name):
    q = Quoter(tv, quote)
    noop = lambda *args: None  # noqa: E731
    cbs = {"initialize": tv.FunctionDef(noop), "beforeTrading": tv.FunctionDef(noop),
           "onSnapshot": tv.FunctionDef(q.on_snapshot), "onOrder": tv.FunctionDef(q.on_order),
           "onTrade": tv.FunctionDef(q.on_trade), "finalize": tv.FunctionDef(noop)}
    cfg = {"startDate": ev(tv, "2024.01.02"), "endDate": ev(tv, "2025.01.01"), "strategyGroup": "cryptocurrency",
           "dataType": tv.Int(1), "cash": {"spot": 1e9, "futures": 1e9, "option": 1e9}, "fundingRate": funding(tv)}
    q.engine = getattr(tv, "plugin_backtest_createBacktester")(name, cfg, cbs, False, security_info(tv))
    append = getattr(tv, "plugin_backtest_appendQuotationMsg")
    start = time.perf_counter()
    for part in parts:
        append(q.engine, part)
    seconds = time.perf_counter() - start
    getattr(tv, "plugin_backtest_dropBacktestEngine")(q.engine)
    return seconds, q.fills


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
            best, fills = None, 0
            for r in range(RUNS):
                seconds, fills = run_engine_once(tv, parts, quote, "bench_crypto_py_%d_%d" % (quote, r))
                best = seconds if best is None else min(best, seconds)
            out[quote] = (best, fills)
        return (rows, out), None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def main():
    if not os.path.exists(stream_path()):
        print("skipped (no %s; run bench_crypto_backtest first)" % stream_path())
        return
    snapshots = np.load(stream_path())
    result, reason = run_peer()
    if result:
        seconds, steps, events, fills = result
        print("hftbacktest: %.0f snapshots/s (%d snapshots, %.3f s, %d steps of 100 ms), %d raw events, %d fills"
              % (len(snapshots) / seconds, len(snapshots), seconds, steps, events, fills))
    else:
        print("hftbacktest: skipped (%s)" % reason)
    result, reason = run_engine(snapshots)
    if not result:
        print("engine, Python onSnapshot: skipped (%s)" % reason)
        return
    rows, out = result
    (empty, _), (quoting, fills) = out[False], out[True]
    print("engine, empty Python onSnapshot:   %9.0f snapshots/s  %7.2f us/snapshot  (%d snapshots)"
          % (rows / empty, 1e6 * empty / rows, rows))
    print("engine, quoting Python onSnapshot: %9.0f snapshots/s  %7.2f us/snapshot  (%d snapshots, %d fills)"
          % (rows / quoting, 1e6 * quoting / rows, rows, fills))
    print("quoting in Python: %.2f us/snapshot over the empty callback" % (1e6 * (quoting - empty) / rows))


if __name__ == "__main__":
    main()
