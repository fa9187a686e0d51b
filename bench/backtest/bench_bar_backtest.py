"""Bar backtest against backtrader and nautilus-trader.

A moving-average crossover (5 and 20 closes; buy 100 on a cross above, sell
100 on a cross below after a buy, holdings kept by the strategy, crosses
within 1e-9 ignored) over two workloads of seeded random walks: 1,000 symbols
x 250 daily bars and 100 symbols x 240 minute bars x 10 days. The bars are
read from build-bench/data (scripts/bench_peers.sh writes them once) outside
the clock. Every side prints its seconds and its order count; the counts of
the pandas replay, the engine and the peers agree. The peers run in their
own environments under build-bench/venv; a side that is not available is
reported as skipped. Best of KRV_BENCH_RUNS runs (default 3).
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
    best, orders = None, None
    for _ in range(RUNS):
        out = subprocess.run([python, os.path.join(HERE, "peers", PEERS[peer]), name], capture_output=True,
                             text=True, cwd=os.path.join(HERE, "peers"))
        if out.returncode != 0:
            return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
        seconds, count = out.stdout.split()
        best = float(seconds) if best is None else min(best, float(seconds))
        orders = int(count)
    return (best, orders), None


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


def run_engine(name, as_table=True):
    """The engine side: createBacktestEngine with kline mavg indicators, table
    messages (or the dictionary form), immediate fills, and a Python onBar
    that submits one order table per call."""
    try:
        import pandas as pd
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
                                                                        "true" if as_table else "false"))
        table = engine_table(tv, cols)
        end = engine_table(tv, cols, end_marker=True)
        order_types = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
                       "orderQty": "LONG", "direction": "INT"}
        state = dict(orders=0, prev={}, holding={})

        def initialize(context):
            tv.plugin_backtest_subscribeIndicator(context["engine"], "kline",
                                                  ev('dict(["fast","slow"], [<mavg(close,5)>, <mavg(close,20)>])'))

        def on_bar(context, msg, indicator):
            if as_table:
                # Indicator row i belongs to message row i.
                symbols_in = indicator["symbol"].to_list()
                fasts, slows = indicator["fast"].to_numpy().tolist(), indicator["slow"].to_numpy().tolist()
                closes, times = msg["close"].to_numpy().tolist(), msg["tradeTime"].to_numpy()
            else:
                items = [(str(k), v, indicator[k]) for k, v in msg.items()]
                symbols_in = [k for k, _, _ in items]
                fasts = [i["fast"].to_python() for _, _, i in items]
                slows = [i["slow"].to_python() for _, _, i in items]
                closes = [v["close"].to_python() for _, v, _ in items]
                times = [v["tradeTime"].to_python() for _, v, _ in items]
            rows = []
            for symbol, fast, slow, close, time_ in zip(symbols_in, fasts, slows, closes, times):
                if fast is None or slow is None or fast != fast or slow != slow:
                    continue
                diff = fast - slow
                prev = state["prev"].get(symbol)
                holding = state["holding"].get(symbol, 0)
                if prev is not None:
                    if prev <= bars.EPS and diff > bars.EPS and holding == 0:
                        rows.append((symbol, time_, 5, close, bars.QTY, 1))
                        state["holding"][symbol] = bars.QTY
                    elif prev >= -bars.EPS and diff < -bars.EPS and holding == bars.QTY:
                        rows.append((symbol, time_, 5, close, bars.QTY, 3))
                        state["holding"][symbol] = 0
                state["prev"][symbol] = diff
            if rows:
                state["orders"] += len(rows)
                orders = tv.Table.from_pandas(pd.DataFrame(rows, columns=list(order_types)), types=order_types)
                tv.plugin_backtest_submitOrder(context["engine"], orders, "cross")

        f = lambda fn, n: tv.FunctionDef(fn, name=n)  # noqa: E731
        noop1 = lambda context: None  # noqa: E731
        noop2 = lambda context, value: None  # noqa: E731
        best = None
        for run in range(RUNS):
            state.update(orders=0, prev={}, holding={})
            engine = tv.plugin_backtest_createBacktestEngine(
                "bench_bars_%s_%d" % (name, run), config, None, f(initialize, "initialize"), f(noop1, "beforeTrading"),
                f(on_bar, "onBar"), None, f(noop2, "onOrder"), f(noop2, "onTrade"), f(noop1, "afterTrading"),
                f(noop1, "finalize"))
            start = time.perf_counter()
            tv.plugin_backtest_appendQuotationMsg(engine, table)
            tv.plugin_backtest_appendQuotationMsg(engine, end)
            seconds = time.perf_counter() - start
            best = seconds if best is None else min(best, seconds)
            tv.plugin_backtest_dropBacktestEngine(engine)
        return (best, state["orders"]), None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def main():
    for name in bars.WORKLOADS:
        expected = bars.replay_orders(name)
        print("== %s bars: %d orders expected (pandas replay)" % (name, expected))
        result, reason = run_engine(name)
        print("engine: " + ("%.3f s, %d orders" % result if result else "skipped (%s)" % reason))
        result, reason = run_engine(name, as_table=False)
        print("engine, dictionary messages: " + ("%.3f s, %d orders" % result if result else "skipped (%s)" % reason))
        for peer in PEERS:
            result, reason = run_peer(peer, name)
            print("%s: %s" % (peer, "%.3f s, %d orders" % result if result else "skipped (%s)" % reason))


if __name__ == "__main__":
    main()
