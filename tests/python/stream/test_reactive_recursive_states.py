"""Functions whose value at a row reads all the key's rows before it, kept by
the reactive state engine in a recursive form (the exponentially weighted
statistics with each of their options, topRange and lowRange, and the
technical moving averages sma, wma, trima, dema, tema, t3 and kama): fed in
batches of 1, 7 and all rows with refused batches between, each gives per
row exactly what `context by` gives over all the rows."""
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 60
FOLDS = ["cumsum", "cumprod", "cumavg", "cummax", "cummin", "cumcount"]

METRICS = [
    "ewmMean(x, 0.5)", "ewmMean(x, , 3)", "ewmMean(x, , , 2.5)", "ewmMean(x, , , , 0.3, 3)",
    "ewmMean(x, 1.0, , , , 0, false)", "ewmMean(x, 1.0, , , , 1, true, true)",
    "ewmMean(x, 1.0, , , , 2, false, true)",
    "ewmVar(x, 0.5)", "ewmVar(x, , 4, , , 2, false)", "ewmVar(x, 1.0, , , , 0, true, true, true)",
    "ewmStd(x, 0.5)", "ewmStd(x, , , , 0.7, 1, false, true)", "ewmStd(x, 2.0, , , , 3, true, false, true)",
    "ewmCov(x, y, 0.5)", "ewmCov(x, y, , 3, , , 2, false, true)", "ewmCorr(x, y, 0.5)",
    "ewmCorr(x, y, , , , 0.4, 2, false, true)",
    "topRange(x)", "lowRange(x)", "topRange(i)", "lowRange(i)", "topRange(d)", "lowRange(d)",
    "sma(x, 3)", "sma(i, 1)", "wma(x, 4)", "wma(d, 2)", "trima(x, 4)", "trima(i, 5)", "dema(x, 3)", "dema(x, 1)",
    "tema(x, 2)", "t3(x, 2)", "t3(d, 2, 0)", "t3(x, 2, 1.0)", "kama(x, 3)", "kama(i, 1)",
    "ma(x, 3)", "ma(x, 4, 3)", "ma(x, 3, 8)", "ma(x, 2, 7)", "gema(x, 3, 0.4)", "wilder(x, 3)",
] + ["conditionalIterate(x > 1, y, %s)" % f for f in FOLDS]
NAMES = ["m%d" % k for k in range(len(METRICS))]
TYPES = {"topRange": "INT", "lowRange": "INT"}


def rows(seed, n=N):
    """Keys A, B, C interleaved; nulls, ties and runs up and down."""
    rng = np.random.default_rng(seed)
    sym = rng.choice(["A", "B", "C"], n).astype(object)
    x = rng.integers(-4, 9, n) * 0.5
    x[rng.random(n) < 0.12] = np.nan
    y = np.round(rng.uniform(0.5, 1.5, n), 2)
    y[rng.random(n) < 0.12] = np.nan
    return pd.DataFrame({"sym": sym, "x": x, "y": y, "q": np.int64(0)})


def prepared(s, name, frame):
    s.variable({name + "_raw": frame})
    s.exec("%s = select symbol(sym) as sym, x, y, int(x * 2) as i, decimal64(x, 3) as d, q from %s_raw"
           % (name, name))


def values(column):
    out = []
    for v in column.tolist():
        if v is None or (isinstance(v, float) and math.isnan(v)):
            out.append(None)
        elif isinstance(v, Decimal):
            out.append(str(v))
        else:
            out.append(v)
    return out


@pytest.mark.parametrize("batch", [1, 7, N])
def test_each_recursive_state_equals_context_by_with_refused_batches_between(batch):
    s = tv.Session()
    prepared(s, "t", rows(5))
    bad = rows(6, 5)
    bad.loc[:, "sym"] = ["A", "E", "B", "A", "C"]
    prepared(s, "bad", bad)
    # The last metric refuses a batch whose q overflows, after the others took it.
    types = {n: TYPES.get(m.split("(")[0], "DOUBLE") for n, m in zip(NAMES, METRICS)}
    s.variable({"out": tv.create_stream_table({"sym": "SYMBOL", **types, "z": "LONG"}, 0, 1000)})
    s.exec("rse = createReactiveStateEngine('py_rse_rec', [%s, <cumsum(q * 4611686018427387904)>], t[0:0], out, "
           "'sym')" % ", ".join("<%s>" % m for m in METRICS))
    try:
        s.exec("update bad set q = 2")
        for lo in range(0, N, batch):
            with pytest.raises(RuntimeError):
                s.exec("tableInsert(rse, bad)")
            s.exec("tableInsert(rse, t[%d:%d])" % (lo, min(N, lo + batch)))
        got = s.exec("out").to_pandas()
        want = s.exec("select sym, %s from t context by sym"
                      % ", ".join("%s as %s" % (m, n) for m, n in zip(METRICS, NAMES))).to_pandas()
        assert len(got) == N
        got = got.sort_values("sym", kind="stable").reset_index(drop=True)
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        assert got.sym.tolist() == want.sym.tolist()
        for name, metric in zip(NAMES, METRICS):
            assert values(got[name]) == values(want[name]), metric
    finally:
        tv._global_call("dropStreamEngine", "py_rse_rec")


@pytest.mark.parametrize("fold", FOLDS)
def test_conditional_iterate_over_a_cumulative_built_in_equals_it_over_all_outputs(fold):
    # The same function written as a lambda is called over all the outputs so far.
    s = tv.Session()
    prepared(s, "t", rows(9))
    got = s.exec("exec conditionalIterate(x > 1, y, %s) from t" % fold).to_numpy()
    want = s.exec("exec conditionalIterate(x > 1, y, def (v) { return %s(v) }) from t" % fold).to_numpy()
    np.testing.assert_array_equal(got, want)


AVERAGES = ["sma(x, 5)", "wma(x, 6)", "trima(x, 7)", "trima(x, 8)", "dema(x, 4)", "tema(x, 3)", "t3(x, 3, 0.6)",
            "kama(x, 5)", "ma(x, 4, 1)", "ma(x, 4, 7)", "gema(x, 4, 0.2)", "wilder(x, 6)"]


@pytest.mark.parametrize("metric", AVERAGES)
def test_each_average_keeps_the_bits_of_context_by_over_long_keys(metric):
    # Two keys of some 1500 rows: values far apart (a large one every few
    # hundred rows makes the window sums rebuild), nulls, and batches of
    # varied sizes with a refused batch between each two.
    s = tv.Session()
    rng = np.random.default_rng(11)
    n = 3000
    x = rng.normal(100, 30, n)
    x[rng.random(n) < 0.01] = 1e17
    x[rng.random(n) < 0.01] = -3e15
    x[rng.random(n) < 0.08] = np.nan
    s.variable({"t_raw": pd.DataFrame({"sym": rng.choice(["A", "B"], n).astype(object), "x": x})})
    s.exec("t = select symbol(sym) as sym, x, 1.0 as y, int(0) as i, decimal64(0, 3) as d, long(0) as q from t_raw")
    bad = rows(6, 4)
    bad.loc[:, "sym"] = ["A", "E", "B", "A"]
    bad.loc[:, "q"] = 2
    prepared(s, "bad", bad)
    s.variable({"out": tv.create_stream_table({"sym": "SYMBOL", "v": "DOUBLE", "z": "LONG"}, 0, 1000)})
    s.exec("rse = createReactiveStateEngine('py_rse_avg', [<%s>, <cumsum(q * 4611686018427387904)>], t[0:0], out, "
           "'sym')" % metric)
    try:
        lo = 0
        for size in [1, 1, 2, 500, 3, 1, 64, 1200, 7] * 10:
            if lo >= n:
                break
            with pytest.raises(RuntimeError):
                s.exec("tableInsert(rse, bad)")
            s.exec("tableInsert(rse, t[%d:%d])" % (lo, min(n, lo + size)))
            lo += size
        s.exec("tableInsert(rse, t[%d:%d])" % (lo, n)) if lo < n else None
        got = s.exec("out").to_pandas().sort_values("sym", kind="stable").reset_index(drop=True)
        want = s.exec("select sym, %s as v from t context by sym" % metric).to_pandas()
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        assert got.sym.tolist() == want.sym.tolist()
        g, w = got.v.to_numpy(), want.v.to_numpy()
        assert np.array_equal(np.isnan(g), np.isnan(w))
        assert np.array_equal(g[~np.isnan(g)], w[~np.isnan(w)])
    finally:
        tv._global_call("dropStreamEngine", "py_rse_avg")
