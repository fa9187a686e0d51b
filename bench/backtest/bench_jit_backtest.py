"""JIT mode against interpreted script callbacks, Python callbacks and
backtrader: the moving-average crossover of examples/jit_backtest.py (a fast
and a slow exponential average per symbol; buy 1,000 when the fast crosses
above the slow, sell what is held when it crosses below) over its day bars of
1000 symbols x 250 days, and the per-bar dispatch cost of each engine mode
(an empty onBar). Run with the module on PYTHONPATH:

    python bench/backtest/bench_jit_backtest.py [--symbols N] [--days D] [--runs R]

Every side does the same work a bar: update the two averages of its symbol;
on an upward cross submit a buy of the lot at the close; on a downward cross
ask the framework what it holds of the symbol and, when that is positive,
submit its sale at the close. The engine's three modes ask getPosition
(Python: plugin_backtest_getPosition; script and JIT:
BacktestPlugin::getPosition); backtrader asks Strategy.getposition. The
averages live where each form keeps state: Python dictionaries for the
Python callback and backtrader, the context's dictionaries for the script.

The clocks, each side a round:
- load: from the bars in memory (examples/jit_backtest.day_bars, a pandas
  frame built once, outside every clock) to the side's own input.
  engine: Table.from_pandas of the frame, and of its last row renamed "END";
  backtrader: its pandas frame, one PandasData feed per symbol, adddata, and
  the feeds' start and preload (inside Cerebro.run, timed there by the feeds
  and left out of the run clock).
- run: engine: appendQuotationMsg of the table, then of the END row, which
  hands the strategy the last day's bars and ends the backtest
  (appendEndMarker, as the example ends, ends it without handing over the
  bars of the last time, so the strategy would see one day less);
  backtrader: the rest of Cerebro.run and one broker step for the last bar's
  orders.
Creating the engine (where the JIT mode compiles its callbacks; printed
apart as "create") or Cerebro is in neither clock, nor is reading results.

Results checked: the three engine modes give the same orders (the trade
details, row for row), so the same fills, and the same final value (the last
day's totalEquity), exactly. backtrader must reach the same number of orders
and fills, and a final value (broker.getvalue()) within VALUE_TOLERANCE of the
engine's. Both fill at the bar's close (matchingMode 3; cheat-on-close) and
charge the same fees (commission 0.03 % of a fill's notional, plus 0.1 % tax
on a sale; backtrader through peers/peer_backtrader_ema.StockFees), so the
remaining difference is the order of the floating-point additions into cash.

The per-bar split of a script onBar, interpreted and compiled, over the same
bars and the example's context (its dictionaries "fast" and "slow" start
empty), each step adding to the one before: an empty onBar; the loop over
msg.keys(); the bar read (bar = msg[sym]; c = bar.close); two reads of the
context (f = context.fast[sym]; s = context.slow[sym]: absent keys, the
dictionaries being empty); two writes (context.fast[sym] = c;
context.slow[sym] = c: the first day adds the keys, then every read and
write finds its key). A read's cost is half the third step, a write's half
the fourth (which also turns the reads into reads of present keys).

--runs rounds (default 3), interleaved: python, script, jit, then the three
empty onBars, then the split's steps (script, then jit), then backtrader,
then round 2. backtrader runs in a process of its own in
build-bench/venv/backtrader, started once (KRV_BENCH_PEERS=0 leaves it out).
Every figure is the best of the rounds (least load, least run, least load +
run of one round). The load average is printed at every round.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
sys.path.insert(0, os.path.join(HERE, "peers"))

import numpy as np  # noqa: E402

import _tervanecpp as tv  # noqa: E402
import jit_backtest as demo  # noqa: E402
import rounds  # noqa: E402

EMPTY = "def (context, msg, indicator) { }"
MODES = ("python", "script", "jit")
# The split's steps: each onBar body adds to the one before.
SPLIT_LOOP = "for (sym in msg.keys()) {%s\n}"
SPLIT_STEPS = (
    ("empty onBar", ""),
    ("loop over msg.keys()", SPLIT_LOOP % ""),
    ("+ bar read", SPLIT_LOOP % "\n bar = msg[sym]\n c = bar.close"),
    ("+ 2 context reads", SPLIT_LOOP % "\n bar = msg[sym]\n c = bar.close\n f = context.fast[sym]\n s = context.slow[sym]"),
    ("+ 2 context writes", SPLIT_LOOP % "\n bar = msg[sym]\n c = bar.close\n f = context.fast[sym]\n s = context.slow[sym]"
                                        "\n context.fast[sym] = c\n context.slow[sym] = c"),
)
SPLIT_MODES = ("script", "jit")
VALUE_TOLERANCE = 0.01  # currency units, on a final value of about 1e9
PEER_PYTHON = os.path.join(HERE, "..", "..", "build-bench", "venv", "backtrader", "bin", "python")


def strategy_callbacks(mode, empty, body=None):
    if mode == "python":
        if empty:
            return {"onBar": tv.FunctionDef(lambda context, msg, indicator: None, name="onBar")}
        return demo.python_strategy()
    if body is not None:
        return {"onBar": tv.FunctionDef("def (context, msg, indicator) { %s }" % body)}
    return {"onBar": tv.FunctionDef(EMPTY if empty else demo.SCRIPT_STRATEGY)}


def engine_round(mode, frame, dates, run, empty=False, body=None, tag=""):
    """One round of an engine mode: create, load and run seconds, the run's
    CPU seconds, and (but for an empty onBar or a step of the split, `body`)
    its trade details and final value."""
    empty = empty or body is not None
    with rounds.Clock() as create:
        engine = tv.plugin_backtest_createBacktester("bench_jit_%s_%s%s_%d" % (mode, "empty" if empty else "ma", tag, run),
                                                     demo.engine_config(mode, dates),
                                                     strategy_callbacks(mode, empty, body), mode == "jit")
    try:
        with rounds.Clock() as load:
            table = tv.Table.from_pandas(frame, types=demo.BAR_TYPES)
            end = tv.Table.from_pandas(frame.iloc[-1:].assign(symbol="END"), types=demo.BAR_TYPES)
        with rounds.Clock() as clock:
            tv.plugin_backtest_appendQuotationMsg(engine, table)
            tv.plugin_backtest_appendQuotationMsg(engine, end)
        result = {"create": create.wall, "load": load.wall, "run": clock.wall, "run_cpu": clock.cpu,
                  "threads": rounds.threads()}
        if not empty:
            trades = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
            value = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()["totalEquity"].iloc[-1]
            result.update(trades=trades, orders=len(trades), fills=int((trades["tradeQty"] > 0).sum()),
                          value=float(value))
        return result
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def peer_request(frame, dates, folder):
    """The backtrader round's request: the bars written once to an .npz in
    folder, and the strategy's and the account's figures of the example."""
    path = os.path.join(folder, "bars.npz")
    if not os.path.exists(path):
        np.savez(path, symbol=frame["symbol"].to_numpy().astype(str),
                 time=frame["tradeTime"].to_numpy().astype("datetime64[ms]").astype(np.int64),
                 close=frame["close"].to_numpy())
    config = demo.engine_config("python", dates)
    return json.dumps({"path": path, "fast": demo.FAST, "slow": demo.SLOW, "lot": demo.LOT,
                       "cash": float(config["cash"]), "commission": float(config["commission"]),
                       "tax": float(config["tax"])})


def line(label, found, n_bars, create=False):
    b = rounds.best(found)
    last = found[-1]
    text = "%-22s load %6.3f s  run %7.3f s (%7.0f ns/bar)  total %7.3f s  [%s threads, run CPU/wall %.2f]" % (
        label, b["load"], b["run"], b["run"] / n_bars * 1e9, b["total"], last["threads"],
        last["run_cpu"] / last["run"])
    if create:
        text += "  create %.3f s" % min(r["create"] for r in found)
    return text


def same_engine_results(found):
    """Whether python, script and jit gave the same trade details and final
    value in every round."""
    first = found["python"][0]
    return all(r["trades"].equals(first["trades"]) and r["value"] == first["value"]
               for mode in MODES for r in found[mode])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=1000)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--runs", type=int, default=int(os.environ.get("KRV_BENCH_RUNS", "3")))
    args = parser.parse_args()
    frame, dates = demo.day_bars(args.symbols, args.days)
    n_bars = len(frame)
    tv.plugin_backtest_initialize()
    peer, peer_skip = None, None
    if os.environ.get("KRV_BENCH_PEERS", "1") == "0":
        peer_skip = "KRV_BENCH_PEERS=0"
    elif not os.path.exists(PEER_PYTHON):
        peer_skip = "no environment (run scripts/bench_peers.sh)"
    else:
        peer = rounds.Peer(os.path.abspath(PEER_PYTHON), os.path.join(HERE, "peers", "peer_backtrader_ema.py"))
    folder = tempfile.mkdtemp(prefix="bench_jit_")
    found = {key: [] for key in MODES + tuple("empty " + m for m in MODES) + ("backtrader",)}
    split = {(mode, k): [] for mode in SPLIT_MODES for k in range(len(SPLIT_STEPS))}
    try:
        request = peer_request(frame, dates, folder) if peer else None
        print(f"{args.symbols} symbols x {args.days} days ({n_bars} bars), {args.runs} interleaved rounds")
        for run in range(args.runs):
            print("round %d, load average %s" % (run + 1, rounds.loadavg()), flush=True)
            for mode in MODES:
                found[mode].append(engine_round(mode, frame, dates, run))
            for mode in MODES:
                found["empty " + mode].append(engine_round(mode, frame, dates, run, empty=True))
            for mode in SPLIT_MODES:
                for k, (_, body) in enumerate(SPLIT_STEPS):
                    split[(mode, k)].append(engine_round(mode, frame, dates, run, body=body, tag="_split%d" % k))
            if peer and peer_skip is None:
                try:
                    found["backtrader"].append(peer.round(request))
                except Exception as error:
                    peer_skip = str(error)
        print("after the rounds, load average %s" % rounds.loadavg())
    finally:
        if peer:
            peer.close()
        shutil.rmtree(folder, ignore_errors=True)

    engine = found["jit"][-1]
    for mode in MODES:
        print(line(mode, found[mode], n_bars, create=True))
    same = same_engine_results(found)
    print("    python, script and jit: %s %d orders, %d fills, final value %.4f" % (
        "the same" if same else "NOT the same (python's:)", engine["orders"], engine["fills"], engine["value"]))
    for mode in MODES:
        print(line("empty onBar, " + mode, found["empty " + mode], n_bars))
    best = {key: rounds.best(rows) for key, rows in found.items() if rows}
    print(f"jit vs script: {best['script']['run'] / best['jit']['run']:.2f}x; jit vs python: "
          f"{best['python']['run'] / best['jit']['run']:.2f}x (run clocks); strategy work beyond the empty "
          f"dispatch: script {(best['script']['run'] - best['empty script']['run']) / n_bars * 1e9:.0f} ns/bar, "
          f"jit {(best['jit']['run'] - best['empty jit']['run']) / n_bars * 1e9:.0f} ns/bar")
    print_split(split, n_bars)
    if peer_skip or not found["backtrader"]:
        print("backtrader: skipped (%s)" % (peer_skip or "not run"))
        return
    bt = found["backtrader"][-1]
    print(line("backtrader " + bt["version"], found["backtrader"], n_bars))
    agree = all((r["orders"], r["fills"]) == (engine["orders"], engine["fills"]) and
                abs(r["value"] - engine["value"]) <= VALUE_TOLERANCE for r in found["backtrader"])
    print("    %d orders, %d fills, final value %.4f (engine - backtrader: %.6f; %s within %.2f)" % (
        bt["orders"], bt["fills"], bt["value"], engine["value"] - bt["value"],
        "in every round the engine's orders and fills, value" if agree
        else "NOT the engine's orders, fills or value", VALUE_TOLERANCE))
    for mode in MODES:
        p, e = best["backtrader"], best[mode]
        print("  backtrader / %s: load %.1fx, run %.1fx, total %.1fx" % (
            mode, p["load"] / e["load"], p["run"] / e["run"], p["total"] / e["total"]))


def print_split(split, n_bars):
    """The split's steps per mode (best run of the rounds, ns a bar), what
    each step adds, and a context read's and write's cost."""
    per_bar = {key: min(r["run"] for r in rows) / n_bars * 1e9 for key, rows in split.items()}
    print("per-bar split of a script onBar (ns/bar, best of the rounds; + what the step adds):")
    print("    %-24s" % "" + "".join("%22s" % mode for mode in SPLIT_MODES))
    for k, (name, _) in enumerate(SPLIT_STEPS):
        cells = ""
        for mode in SPLIT_MODES:
            added = "" if k == 0 else "(+%.0f)" % (per_bar[(mode, k)] - per_bar[(mode, k - 1)])
            cells += "%12.0f %9s" % (per_bar[(mode, k)], added)
        print("    %-24s%s" % (name, cells))
    reads, writes = len(SPLIT_STEPS) - 2, len(SPLIT_STEPS) - 1
    for mode in SPLIT_MODES:
        print("    %s: a context read %.0f ns, a context write %.0f ns" % (
            mode, (per_bar[(mode, reads)] - per_bar[(mode, reads - 1)]) / 2,
            (per_bar[(mode, writes)] - per_bar[(mode, reads)]) / 2))


def engine_commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=HERE).stdout.strip() or "?"
    except OSError:
        return "?"


if __name__ == "__main__":
    print("engine @%s" % engine_commit())
    tv.tv_init([])
    try:
        main()
    finally:
        tv.tv_uninit()
