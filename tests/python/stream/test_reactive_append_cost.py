"""The cost of an append to the reactive state engine does not grow with the
rows a key has seen: for every function the engine keeps a state for, the
CPU time of the same number of single-row appends (enough for at least 0.2 s
after 1k rows) is compared after 1k and after 64k rows of one key. A
function that recomputed the key's history would cost some 64 times as much;
the bound leaves room for a loaded machine and for the windows kept by
their last rows (a few thousand)."""
import time

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

FUNCTIONS = [
    # state nodes
    "prev(x)", "move(x, 3)", "deltas(x)", "ratios(x)", "cumsum(x)", "cumavg(x)", "cummax(x)", "cummin(x)",
    "cumcount(x)", "mavg(x, 5)", "msum(x, 5)", "mcount(x, 5)", "mstd(x, 5)", "mvar(x, 5)", "mmax(x, 5)",
    "mmin(x, 5)", "mfirst(x, 5)", "mlast(x, 5)", "ema(x, 5)",
    # cumulative states
    "cumstd(x)", "cumvar(x)", "cumsum2(x)", "cumprod(y)", "cumPositiveStreak(x - 50)", "cummdd(x)",
    "cumwavg(x, y)", "cumcorr(x, y)", "cummed(x)", "cumpercentile(x, 90)", "cumrank(x)", "cumnunique(x)",
    "cumfirstNot(x)", "cumlastNot(x)",
    # recursive states
    "ewmMean(x, 0.5)", "ewmVar(x, 0.5)", "ewmStd(x, 0.5)", "ewmCov(x, y, 0.5)", "ewmCorr(x, y, 0.5)",
    "topRange(x)", "lowRange(x)",
    # the technical moving averages
    "sma(x, 5)", "wma(x, 5)", "trima(x, 5)", "dema(x, 5)", "tema(x, 5)", "t3(x, 5)", "t3(x, 5, 0.3)", "kama(x, 5)",
    "ma(x, 5, 6)", "ma(x, 5, 7)", "gema(x, 5, 0.3)", "wilder(x, 5)",
    # recursions over their outputs
    "conditionalIterate(x > 50, x, cumsum)", "genericStateIterate(x, [0.0, 0.0, 0.0], 3, def(s, v) { return avg(s) * 0.5 + v })",
    # windows kept by their last rows
    "mmed(x, 5)", "mcorr(x, y, 5)", "msum(x, 5, 1)", "double(msum(d, 5))",
    # the last value, row or outputs
    "ffill(x)", "ema(ffill(x), 5)", "double(valueChanged(x))", "bfill(x)", "iterate(0.0, 0.5, x)",
    "iterate([0.0, 1.0], [0.5, 0.25], x)",
    # element by element
    "rowMax(x, y)", "bar(x, 5)", "double(decimal64(x, 2))",
]
BOUND = 4.0


def cpu_of(engine, one, count):
    start = time.process_time()
    for _ in range(count):
        tv._tableInsert(engine, one)
    return time.process_time() - start


@pytest.mark.parametrize("metric", FUNCTIONS)
def test_an_append_costs_the_same_after_64k_rows_as_after_1k(metric):
    s = tv.Session()
    rng = np.random.default_rng(1)
    total = 64000
    s.variable({"raw": pd.DataFrame({"sym": "A", "x": np.round(rng.uniform(1, 100, total), 2),
                                     "y": np.round(rng.uniform(0.5, 1.5, total), 3)})})
    s.exec("bulk = select symbol(sym) as sym, x, y, decimal64(x, 2) as d from raw")
    s.exec("one = table(symbol(['A']) as sym, [42.5] as x, [1.25] as y, decimal64([42.5], 2) as d)")
    s.variable({"o": tv.create_stream_table({"sym": "SYMBOL", "v": "DOUBLE"}, 0, 1000)})
    engine = s.exec("e = createReactiveStateEngine('py_rse_cost', <%s>, bulk[0:0], o, 'sym'); e" % metric)
    one = s.exec("one")
    try:
        tv._tableInsert(engine, s.exec("bulk[0:1000]"))
        # As many appends as take 0.2 s of CPU after 1k rows.
        count, spent = 0, 0.0
        while spent < 0.2:
            spent += cpu_of(engine, one, 100)
            count += 100
        for lo in range(1000, total, 4000):
            tv._tableInsert(engine, s.exec("bulk[%d:%d]" % (lo, min(total, lo + 4000))))
        later = cpu_of(engine, one, count)
        assert later < BOUND * spent, "%s: %d appends took %.3f s after 1k rows, %.3f s after 64k" % (
            metric, count, spent, later)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_cost")
