"""Every function the reactive state engine takes gives, over inputs of each
type (DOUBLE, FLOAT, INT, LONG, DECIMAL32, DECIMAL64), the values and the
type the same call gives in a `context by` query: the engine's output has
the query's column types, so a result of another type is refused or shows in
the values (a decimal sum kept exact, 90000000000000.0001 + 0.0002)."""
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 29

# Each call, {v} the input column.
CALLS = [
    # state nodes
    "prev({v})", "move({v}, 2)", "deltas({v})", "ratios({v})", "percentChange({v})", "cumsum({v})", "cumavg({v})",
    "cummax({v})", "cummin({v})", "cumcount({v})", "mavg({v}, 3)", "msum({v}, 3)", "mcount({v}, 3)",
    "mstd({v}, 3)", "mvar({v}, 3)", "mmax({v}, 3)", "mmin({v}, 3)", "mfirst({v}, 3)", "mlast({v}, 3)",
    "ema({v}, 3)",
    # the same with minPeriods
    "msum({v}, 3, 1)", "mavg({v}, 3, 2)", "mcount({v}, 3, 1)", "mstd({v}, 3, 2)", "mvar({v}, 3, 2)",
    "mmax({v}, 3, 1)", "mmin({v}, 3, 1)", "mfirst({v}, 3, 1)", "mlast({v}, 3, 2)",
    # cumulative states
    "cumstd({v})", "cumvar({v})", "cumstdp({v})", "cumvarp({v})", "cumsum2({v})", "cumsum3({v})", "cumsum4({v})",
    "cumprod({v})", "cumPositiveStreak({v})", "cummed({v})", "cumpercentile({v}, 30)", "cumrank({v})",
    "cumnunique({v})", "cumfirstNot({v})", "cumlastNot({v})", "cummdd({v})",
    # the technical moving averages
    "sma({v}, 3)", "wma({v}, 3)", "trima({v}, 4)", "dema({v}, 2)", "tema({v}, 2)", "t3({v}, 2)", "kama({v}, 3)",
    "ma({v}, 3, 4)", "gema({v}, 2, 0.5)", "wilder({v}, 3)",
    # kept by history
    "mmed({v}, 3)", "mprod({v}, 3)", "msum2({v}, 3)", "mimax({v}, 3)", "mimin({v}, 3)", "mskew({v}, 4)",
    "mkurtosis({v}, 4)", "mTopRange({v}, 3)", "mLowRange({v}, 3)", "mrank({v}, true, 3)", "mfirstNot({v}, 3)",
    "mlastNot({v}, 3)", "topRange({v})", "lowRange({v})", "ewmMean({v}, 0.5)", "ewmVar({v}, 0.5)",
    "ewmStd({v}, 0.5)",
]

# The input column of each type, made from the frame's x.
TYPES = {
    "DOUBLE": "x", "FLOAT": "float(x)", "INT": "int(x)", "LONG": "long(x)", "DECIMAL32(2)": "decimal32(x, 2)",
    "DECIMAL64(4)": "decimal64(xs, 4)",
}


def frame(seed):
    rng = np.random.default_rng(seed)
    sym = rng.choice(["A", "B", "C"], N).astype(object)
    sym[N // 2] = "D"
    x = rng.integers(-4, 9, N) * 0.5
    x[rng.random(N) < 0.15] = np.nan
    # A decimal sum exact past DOUBLE's digits: 90000000000000.0001 + 0.0002.
    xs = ["" if math.isnan(v) else repr(float(v)) for v in x]
    xs[0], xs[1] = "90000000000000.0001", "0.0002"
    sym[0] = sym[1] = "A"
    return pd.DataFrame({"sym": sym, "x": x, "xs": xs})


def values(column):
    out = []
    for v in column.tolist():
        if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
            out.append(None)
        elif isinstance(v, Decimal):
            out.append(str(v))
        elif isinstance(v, float):
            out.append(round(v, 9) if abs(v) < 1e9 else float("%.12g" % v))
        else:
            out.append(v)
    return out


@pytest.mark.parametrize("batch", [1, 5, N])
@pytest.mark.parametrize("type_", list(TYPES))
def test_each_function_gives_the_values_and_type_of_context_by(type_, batch):
    s = tv.Session()
    s.variable({"raw": frame(3)})
    s.exec("t = select symbol(sym) as sym, %s as v from raw" % TYPES[type_])
    calls = []
    for call in CALLS:
        try:
            s.exec("select %s as m from t context by sym" % call.format(v="v"))
        except RuntimeError:
            continue  # the query refuses the type: nothing to compare
        calls.append(call.format(v="v"))
    names = ["m%d" % k for k in range(len(calls))]
    s.exec("want = select sym, %s from t context by sym" % ", ".join("%s as %s" % c for c in zip(calls, names)))
    s.exec("out = streamTable(1000:0, exec(name) from schema(want).colDefs, exec(typeString) from schema(want).colDefs)")
    s.exec("rse = createReactiveStateEngine('py_rse_types', [%s], t[0:0], out, 'sym')"
           % ", ".join("<%s>" % c for c in calls))
    try:
        for lo in range(0, N, batch):
            s.exec("tableInsert(rse, t[%d:%d])" % (lo, min(N, lo + batch)))
        got, want = s.exec("out").to_pandas(), s.exec("want").to_pandas()
        assert len(got) == N
        got = got.sort_values("sym", kind="stable").reset_index(drop=True)
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        wrong = [c for c, n in zip(calls, names) if values(got[n]) != values(want[n])]
        assert not wrong, [(c, values(got[n]), values(want[n])) for c, n in zip(calls, names) if c in wrong][:3]
    finally:
        tv._global_call("dropStreamEngine", "py_rse_types")


def test_a_decimal_moving_sum_is_exact_in_its_type():
    s = tv.Session()
    s.exec("t = table(symbol(['a', 'a', 'a']) as sym, decimal64(['90000000000000.0001', '0.0002', '1'], 4) as d)")
    s.exec("out = streamTable(10:0, ['sym', 'm', 'x', 'f'], ['SYMBOL', 'DECIMAL64(4)', 'DECIMAL64(4)', 'DECIMAL64(4)'])")
    s.exec("rse = createReactiveStateEngine('py_rse_dec', [<msum(d, 2)>, <mmax(d, 2)>, <mfirst(d, 2)>], t[0:0], "
           "out, 'sym')")
    try:
        s.exec("tableInsert(rse, t[0:1]); tableInsert(rse, t[1:3])")
        got = s.exec("out").to_pandas()
        assert values(got.m) == [None, "90000000000000.0003", "1.0002"]
        assert values(got.x) == [None, "90000000000000.0001", "1.0000"]
        assert values(got.f) == [None, "90000000000000.0001", "0.0002"]
        # A later batch of another type is refused, the state kept.
        s.exec("t2 = table(symbol(['a']) as sym, [2.5] as d)")
        with pytest.raises(RuntimeError, match="change type between appends"):
            s.exec("tableInsert(rse, t2)")
        s.exec("tableInsert(rse, t[2:3])")
        assert values(s.exec("out").to_pandas().m)[-1] == "2.0000"
    finally:
        tv._global_call("dropStreamEngine", "py_rse_dec")


def test_the_filter_drops_rows_before_the_metrics_see_them():
    # The metrics run over the key's rows that passed the filter.
    s = tv.Session()
    s.exec("t = table(symbol(['a', 'a', 'a', 'a', 'a']) as sym, [1.0, -2.0, 3.0, -4.0, 5.0] as v)")
    s.exec("out = streamTable(10:0, ['sym', 'c', 'n'], ['SYMBOL', 'DOUBLE', 'INT'])")
    s.exec("rse = createReactiveStateEngine('py_rse_filter', [<cumsum(v)>, <cumcount(v)>], t[0:0], out, 'sym', "
           "<gt(v, 0.0)>)")
    try:
        s.exec("tableInsert(rse, t[0:2]); tableInsert(rse, t[2:5])")
        got = s.exec("out").to_pandas()
        assert got.c.tolist() == [1.0, 4.0, 9.0] and got.n.tolist() == [1, 2, 3]
        assert s.exec("select cumsum(v) as c from t where v > 0 context by sym").to_pandas().c.tolist() == \
            [1.0, 4.0, 9.0]
    finally:
        tv._global_call("dropStreamEngine", "py_rse_filter")


@pytest.mark.parametrize("metric", ["cumlastNot(x, 'zz')", "cumfirstNot(x, 'a')", "cumlastNot(s, 1.5)"])
def test_a_bad_value_to_skip_refuses_the_engine_when_made(metric):
    s = tv.Session()
    s.exec("t = table(symbol(['a']) as sym, [1.0] as x, ['u'] as s)")
    s.exec("out = streamTable(10:0, ['sym', 'v'], ['SYMBOL', 'DOUBLE'])")
    with pytest.raises(RuntimeError, match="createReactiveStateEngine: .*the value to skip must be of the same kind"):
        s.exec("createReactiveStateEngine('py_rse_skip', <%s>, t[0:0], out, 'sym')" % metric)
    # The name was never taken; a good value makes the engine.
    s.exec("rse = createReactiveStateEngine('py_rse_skip', <cumlastNot(x, 3.0)>, t[0:0], out, 'sym')")
    try:
        s.exec("tableInsert(rse, t)")
        assert s.exec("out").to_pandas().v.tolist() == [1.0]
    finally:
        tv._global_call("dropStreamEngine", "py_rse_skip")
