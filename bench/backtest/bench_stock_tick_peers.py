"""Level-2 tick backtest against hftbacktest, and the cost of a Python
onSnapshot.

The day is the one bench_stock_tick writes to build-bench/data: one symbol's
synthetic level-2 day of 2,000,000 order, trade and cancel records, as
market-by-order events (level2_day_mbo.npy) and as data type 5 columns
(level2_day_ticks.npy); both are read outside the clock.

- hftbacktest (its own environment under build-bench/venv/hftbacktest, one
  run): the events through HashMapMarketDepthBacktest with the L3 FIFO queue
  model, latency 0 and no partial fills; the market maker in a numba loop
  stepping one second (peers/peer_hftbacktest_l3.py).
- The engine with the same market maker as a native callback: data type 5,
  frequency 1000 ms, best of three, measured by bench_stock_tick in this run.
- The engine with an empty Python onSnapshot (best of KRV_BENCH_RUNS runs,
  default 3) against bench_stock_tick's passive native callback over the
  same table, each at frequencies 1000 ms and 100 ms: the extra seconds per
  extra call give the cost of one onSnapshot on each side, and their
  difference is the Python callback's overhead per call.

Both sides are reported in source records per second. Fills are a sanity
figure only: the queue models differ.
"""
import os
import re
import subprocess
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.environ.get("KRV_BENCH_DATA") or os.path.join(ROOT, "build-bench", "data")
VENV_PYTHON = os.path.join(ROOT, "build-bench", "venv", "hftbacktest", "bin", "python")
NATIVE = os.path.join(ROOT, "build", "bench", "bench_stock_tick")
RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
SYMBOL, DAY = "600000.XSHG", 19724  # 2024.01.02


def run_peer():
    if not os.path.exists(VENV_PYTHON):
        return None, "no environment (run scripts/bench_peers.sh)"
    out = subprocess.run([VENV_PYTHON, os.path.join(HERE, "peers", "peer_hftbacktest_l3.py"),
                          os.path.join(DATA, "level2_day_mbo.npy")],
                         capture_output=True, text=True, cwd=os.path.join(HERE, "peers"))
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    seconds, steps, events, fills, quotes = out.stdout.split()
    return (float(seconds), int(steps), int(events), int(fills), int(quotes)), None


def run_native(which, label):
    """One bench_stock_tick run of data type 5: (seconds, records/s, line)."""
    if not os.path.exists(NATIVE):
        return None, "no %s (build the benchmarks)" % NATIVE
    out = subprocess.run([NATIVE, which], capture_output=True, text=True)
    match = re.search(r"^dataType 5, %s\s+([\d.]+) s\s+(\d+) record/s.*$" % label, out.stdout, re.M)
    if out.returncode != 0 or not match:
        return None, "failed"
    return (float(match.group(1)), float(match.group(2)), match.group(0)), None


def ticks_table(tv, rows):
    """The data type 5 table of the day plus the "END" row, built outside the clock."""
    import pandas as pd
    n = len(rows)
    times = np.append(rows["timestamp"], rows["timestamp"][-1] + 1)
    frame = pd.DataFrame({
        "symbol": [SYMBOL] * n + ["END"], "symbolSource": np.zeros(n + 1, dtype=np.int32),
        "timestamp": times.astype("datetime64[ms]"),
        "sourceType": np.append(rows["sourceType"], 0).astype(np.int32),
        "orderType": np.append(rows["orderType"], 2).astype(np.int32), "price": np.append(rows["price"], 0.0),
        "qty": np.append(rows["qty"], 0), "buyNo": np.append(rows["buyNo"], 0),
        "sellNo": np.append(rows["sellNo"], 0), "direction": np.append(rows["direction"], 1).astype(np.int32),
        "channelNo": np.ones(n + 1, dtype=np.int32), "seqNum": np.arange(1, n + 2, dtype=np.int64)})
    types = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
             "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
             "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}
    return tv.Table.from_pandas(frame, types=types)


def run_python(rows, frequency):
    """Best seconds with an empty Python onSnapshot, and its calls."""
    try:
        import _tervanecpp as tv
    except ImportError as error:
        return None, str(error)
    tv.tv_init([])
    try:
        ev = lambda text: tv._eval(tv._parseExpr(tv.String(text)))  # noqa: E731
        config = ev('dict(["startDate","endDate","dataType","frequency","strategyGroup","cash","commission","tax",'
                    '"msgAsTable"], [date(%d), date(%d), 5, %d, "stock", 1e8, 0.0001, 0.001, true])'
                    % (DAY, DAY, frequency))
        table = ticks_table(tv, rows)
        f = lambda fn, n: tv.FunctionDef(fn, name=n)  # noqa: E731
        noop1 = lambda context: None  # noqa: E731
        noop2 = lambda context, value: None  # noqa: E731
        calls = [0]

        def on_snapshot(context, msg, indicator):
            calls[0] += 1

        best = None
        for run in range(RUNS):
            calls[0] = 0
            engine = tv.plugin_backtest_createBacktestEngine(
                "bench_stock_tick_py_%d_%d" % (frequency, run), config, None, f(noop1, "initialize"), f(noop1, "beforeTrading"),
                None, f(on_snapshot, "onSnapshot"), f(noop2, "onOrder"), f(noop2, "onTrade"),
                f(noop1, "afterTrading"), f(noop1, "finalize"))
            start = time.perf_counter()
            tv.plugin_backtest_appendQuotationMsg(engine, table)
            seconds = time.perf_counter() - start
            tv.plugin_backtest_dropBacktestEngine(engine)
            best = seconds if best is None else min(best, seconds)
        return (best, calls[0]), None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def main():
    mbo = os.path.join(DATA, "level2_day_mbo.npy")
    ticks = os.path.join(DATA, "level2_day_ticks.npy")
    if not os.path.exists(mbo) or not os.path.exists(ticks):
        print("skipped (no %s; run bench_stock_tick first)" % mbo)
        return
    rows = np.load(ticks)
    records = len(rows)
    peer, reason = run_peer()
    if peer:
        seconds, steps, events, fills, quotes = peer
        print("hftbacktest: %.0f records/s (%d records as %d events, %.3f s, %d steps of 1 s), %d quotes, %d fills"
              % (records / seconds, records, events, seconds, steps, quotes, fills))
    else:
        print("hftbacktest: skipped (%s)" % reason)
    native, reason = run_native("5", "native market maker")
    if native:
        print("engine, native market maker (bench_stock_tick): %.0f records/s (%.3f s)" % (native[1], native[0]))
        if peer:
            print("engine / hftbacktest: %.2fx" % (native[1] / (records / peer[0])))
    else:
        print("engine, native market maker: skipped (%s)" % reason)
    slow, reason = run_python(rows, 1000)
    fast, _ = run_python(rows, 100) if slow else (None, None)
    if not slow or not fast:
        print("engine, Python onSnapshot: skipped (%s)" % reason)
        return
    print("engine, empty Python onSnapshot: %.0f records/s (%.3f s, %d calls); at 100 ms %.3f s, %d calls"
          % (records / slow[0], slow[0], slow[1], fast[0], fast[1]))
    passive, reason = run_native("5p", "passive native callback")
    passive100, _ = run_native("5p100", "passive native callback, 100 ms") if passive else (None, None)
    if not passive or not passive100:
        print("engine, passive native callback: skipped (%s)" % reason)
        return
    print("engine, passive native callback (bench_stock_tick): %.0f records/s (%.3f s); at 100 ms %.3f s"
          % (passive[1], passive[0], passive100[0]))
    extra = fast[1] - slow[1]
    python_call = (fast[0] - slow[0]) / extra
    native_call = (passive100[0] - passive[0]) / extra
    print("one more onSnapshot: %.2f us with Python, %.2f us native; Python overhead %.2f us/call"
          % (1e6 * python_call, 1e6 * native_call, 1e6 * (python_call - native_call)))

if __name__ == "__main__":
    main()
