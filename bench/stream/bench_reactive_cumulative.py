"""The stateful functions in the reactive state engine.

Per-append cost: for each function the engine keeps a state for (the state
nodes, the cumulative functions, the exponentially weighted statistics and
ranges, the recursions, ffill, valueChanged and iterate, and the windows kept by
their last rows), a reactive state engine with
that one metric and one key is fed a history of 1k, then 16k, then 64k rows
(1000-row tables), and after each the cost of single-row appends
(_tableInsert of a prebuilt one-row table; the best of 20 blocks of 50) is
timed. A function that keeps state costs the same at 64k rows as at 1k; one
that recomputed the key's history would cost 64 times as much. The output is
checked: every value the engine wrote equals the batch function over the
rows fed, in order.

Throughput of the functions that kept state before (cumsum, cumavg, cummax,
cummin, cumcount) and of the moving windows of bench_reactive_state.cpp
(mavg, msum, mstd over 20 rows): 500k rows of 100 symbols in random order in
1000-row tables built before timing, a fresh engine a run, ns per row, best
of 3 runs.

Times are the process's CPU time: the machine may be shared, and time spent
waiting for a core is not the engine's. With KRV_BENCH_BASELINE set to
another build's python directory (a build of main, say), both figures are
taken for it too: each measurement runs in a child process of one module,
the two modules' children interleaved round by round (7 rounds of the
throughput, 1 of the per-append costs), and the ratios printed
(KRV_BENCH_SKIP_APPENDS: the throughput only; KRV_BENCH_SKIP_THROUGHPUT:
the per-append costs only). Prints tables and asserts
nothing."""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

FUNCTIONS = [
    # the state nodes
    "prev(x)", "move(x, 3)", "deltas(x)", "ratios(x)", "percentChange(x)", "mavg(x, 5)", "msum(x, 5)",
    "mcount(x, 5)", "mstd(x, 5)", "mvar(x, 5)", "mmax(x, 5)", "mmin(x, 5)", "mfirst(x, 5)", "mlast(x, 5)",
    "ema(x, 5)",
    # the cumulative functions
    "cumsum(x)", "cumavg(x)", "cummax(x)", "cummin(x)", "cumcount(x)",
    "cumstd(x)", "cumvar(x)", "cumstdp(x)", "cumvarp(x)", "cumsum2(x)", "cumsum3(x)", "cumsum4(x)", "cumprod(y)",
    "cumwsum(x, y)", "cumwavg(x, y)", "cumcovar(x, y)", "cumcorr(x, y)", "cumbeta(x, y)", "cummdd(x)",
    "cumPositiveStreak(x - 50)", "cummed(x)", "cumpercentile(x, 90)", "cumrank(x)", "cumnunique(x)",
    "cumfirstNot(x)", "cumlastNot(x)",
    # the recursive states
    "ewmMean(x, 0.5)", "ewmVar(x, 0.5)", "ewmStd(x, 0.5)", "ewmCov(x, y, 0.5)", "ewmCorr(x, y, 0.5)",
    "topRange(x)", "lowRange(x)",
    # the technical moving averages
    "sma(x, 5)", "wma(x, 5)", "trima(x, 5)", "dema(x, 5)", "tema(x, 5)", "t3(x, 5)", "kama(x, 5)", "ma(x, 5, 3)",
    "ma(x, 5, 7)", "gema(x, 5, 0.3)", "wilder(x, 5)",
    # the recursions over their own outputs
    "conditionalIterate(x > 50, x, cumsum)", "genericStateIterate(x, [0.0, 0.0, 0.0], 3, def(s, v) { return avg(s) * 0.5 + v })",
    # windows kept by their last rows (minPeriods, decimals, order statistics)
    "msum(x, 5, 1)", "mmax(x, 5, 2)", "double(msum(d, 5))", "double(mmax(d, 5))", "mmed(x, 5)", "mcorr(x, y, 5)",
    # the last value, row or outputs
    "ffill(x)", "ema(ffill(x), 5)", "double(valueChanged(x))", "iterate(0.0, 0.5, x)",
]
CHECKPOINTS = [1000, 16000, 64000] if not os.environ.get("KRV_BENCH_QUICK") else [1000, 2000, 4000]
BLOCK, BLOCKS = 50, 20
KEPT = ["cumsum(price)", "cumavg(price)", "cummax(price)", "cummin(price)", "cumcount(price)", "cumsum(qty)"]
MOVING = ["mavg(price, 20)", "msum(qty, 20)", "mstd(price, 20)"]
ROUNDS = 7
THROUGHPUT_ROWS, BATCH = (500_000 if not os.environ.get("KRV_BENCH_QUICK") else 20_000), 1000


def per_append(tv, metric):
    """Microseconds a single-row append costs after each checkpoint's rows."""
    s = tv.Session()
    rng = np.random.default_rng(1)
    total = CHECKPOINTS[-1]
    x = np.round(rng.uniform(1, 100, total), 2)
    y = np.round(rng.uniform(0.5, 1.5, total), 3)
    s.variable({"dummy": tv.create_stream_table({"sym": "SYMBOL", "x": "DOUBLE", "y": "DOUBLE", "d": "DECIMAL64(2)"}, 0, 10),
                "o": tv.create_stream_table({"sym": "SYMBOL", "v": "DOUBLE"}, 0, total + 1000)})
    s.variable({"bulk_raw": pd.DataFrame({"sym": "A", "x": x, "y": y})})
    s.exec("bulk = select symbol(sym) as sym, x, y, decimal64(x, 2) as d from bulk_raw")
    s.exec("one = table(symbol(['A']) as sym, [42.5] as x, [1.25] as y, decimal64([42.5], 2) as d)")
    engine = s.exec("e = createReactiveStateEngine('bench_cum', <%s>, dummy, o, 'sym'); e" % metric)
    one = s.exec("one")
    pieces = [s.exec("bulk[%d:%d]" % (lo, lo + BATCH)) for lo in range(0, total, BATCH)]
    fed_x, fed_y = [], []
    costs = []
    at = 0
    try:
        for checkpoint in CHECKPOINTS:
            while at < checkpoint:
                tv._tableInsert(engine, pieces[at // BATCH])
                fed_x.append(x[at:at + BATCH])
                fed_y.append(y[at:at + BATCH])
                at += BATCH
            best = float("inf")
            for _ in range(BLOCKS):
                start = time.process_time()
                for _ in range(BLOCK):
                    tv._tableInsert(engine, one)
                best = min(best, (time.process_time() - start) / BLOCK)
            fed_x.append(np.full(BLOCK * BLOCKS, 42.5))
            fed_y.append(np.full(BLOCK * BLOCKS, 1.25))
            costs.append(best * 1e6)
        s.variable({"fed": pd.DataFrame({"x": np.concatenate(fed_x), "y": np.concatenate(fed_y)})})
        s.exec("fed = select x, y, decimal64(x, 2) as d from fed")
        want = s.exec("select %s as v from fed" % metric).to_pandas().v.to_numpy(float)
        got = s.exec("o").to_pandas().v.to_numpy(float)
        checked = len(got) == len(want) and np.array_equal(got, want, equal_nan=True)
    finally:
        tv._global_call("dropStreamEngine", "bench_cum")
    return costs, checked


def throughput(tv, metrics):
    """ns per row of a fresh engine over THROUGHPUT_ROWS rows, best of 3."""
    s = tv.Session()
    rng = np.random.default_rng(42)
    n = THROUGHPUT_ROWS
    sym = np.array(["SYM%d" % i for i in range(100)], dtype=object)[rng.integers(0, 100, n)]
    price = 10 + rng.integers(0, 100000, n) / 1000.0
    qty = rng.integers(1, 1001, n).astype(np.int32)
    s.variable({"raw": pd.DataFrame({"sym": sym, "price": price, "qty": qty})})
    s.exec("rows = select symbol(sym) as sym, price, int(qty) as qty from raw")
    pieces = [s.exec("rows[%d:%d]" % (lo, lo + BATCH)) for lo in range(0, n, BATCH)]
    names = ["m%d" % i for i in range(len(metrics))]
    best = float("inf")
    for _ in range(3):
        s.variable({"o": tv.create_stream_table({"sym": "SYMBOL", **{m: "DOUBLE" for m in names}}, 0, n)})
        engine = s.exec("e = createReactiveStateEngine('bench_cum_rate', [%s], rows[0:0], o, 'sym'); e"
                        % ", ".join("<%s>" % m for m in metrics))
        try:
            start = time.process_time()
            for piece in pieces:
                tv._tableInsert(engine, piece)
            best = min(best, time.process_time() - start)
            assert s.exec("size(o)") == n
        finally:
            tv._global_call("dropStreamEngine", "bench_cum_rate")
    return best * 1e9 / n


def child(task):
    import _tervanecpp as tv
    tv.tv_init([])
    if task == "appends":
        out = {}
        for f in FUNCTIONS:
            try:
                out[f] = per_append(tv, f)
            except RuntimeError:  # a build that does not take the metric
                out[f] = None
    else:
        out = {"kept": throughput(tv, KEPT), "moving": throughput(tv, MOVING)}
    print(json.dumps(out))


def run(path, task):
    env = dict(os.environ, PYTHONPATH=path)
    done = subprocess.run([sys.executable, __file__, "--child", task], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the {task} run of {path} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def module_path():
    import _tervanecpp
    return os.path.dirname(_tervanecpp.__file__)


def main():
    current = module_path()
    baseline = os.environ.get("KRV_BENCH_BASELINE")
    sides = [("new", current)] + ([("base", baseline)] if baseline else [])
    print(f"{os.cpu_count()} hardware threads; module {current}" + (f", baseline {baseline}" if baseline else ""))
    if not os.environ.get("KRV_BENCH_SKIP_APPENDS"):
        print_appends(sides)
    if not os.environ.get("KRV_BENCH_SKIP_THROUGHPUT"):
        print_throughput(sides, baseline)


def print_appends(sides):
    appends = {label: run(path, "appends") for label, path in sides}
    head = "".join(f"{'@%dk us' % (c // 1000):>10}" for c in CHECKPOINTS)
    print(f"\nsingle-row append after n rows of one key (best of {BLOCKS} blocks of {BLOCK})")
    print(f"{'function':<44}{'side':>5}{head}{'last/1st':>9}{'output':>8}")
    for f in FUNCTIONS:
        for label, _ in sides:
            if appends[label][f] is None:
                print(f"{f:<44}{label:>5}{'refused':>10}")
                continue
            costs, checked = appends[label][f]
            cells = "".join(f"{c:>10.1f}" for c in costs)
            print(f"{f:<44}{label:>5}{cells}{costs[-1] / costs[0]:>9.2f}{'ok' if checked else 'WRONG':>8}")


def print_throughput(sides, baseline):
    rates = {label: [] for label, _ in sides}
    for _ in range(ROUNDS):
        for label, path in sides:
            rates[label].append(run(path, "throughput"))
    print(f"\nthroughput, {THROUGHPUT_ROWS:,} rows of 100 keys in {BATCH}-row appends, ns/row "
          f"of CPU time (best of {ROUNDS} interleaved rounds, each the best of 3 runs)")
    print(f"{'metrics':<92}{'new':>8}{'base':>8}{'new/base':>10}")
    for key, metrics in (("kept", KEPT), ("moving", MOVING)):
        new = min(r[key] for r in rates["new"])
        if baseline:
            base = min(r[key] for r in rates["base"])
            print(f"{', '.join(metrics):<92}{new:>8.1f}{base:>8.1f}{new / base:>10.3f}")
        else:
            print(f"{', '.join(metrics):<92}{new:>8.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
