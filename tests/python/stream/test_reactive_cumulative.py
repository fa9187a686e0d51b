"""The cumulative functions in the reactive state engine, each kept by a
state of its own per key: fed in batches of 1, 7 and all rows (keys
interleaved, one key with a single row, nulls in every column), every metric
gives per row exactly what the same expression gives in a `context by` query
over all the rows, a refused batch leaves every key's state as it was, and
the state of the folds does not grow with the rows."""
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 41

# metric, output type
METRICS = [
    ("cumsum(x)", "DOUBLE"), ("cumsum(i)", "LONG"), ("cumavg(x)", "DOUBLE"), ("cummax(i)", "INT"),
    ("cummin(x)", "DOUBLE"), ("cumcount(x)", "INT"), ("cumsum(d)", "DECIMAL64(3)"), ("cummax(d)", "DECIMAL64(3)"),
    ("cummin(d)", "DECIMAL64(3)"),
    ("cumstd(x)", "DOUBLE"), ("cumvar(x)", "DOUBLE"), ("cumstdp(x)", "DOUBLE"), ("cumvarp(x)", "DOUBLE"),
    ("cumstd(x * 2 + y)", "DOUBLE"), ("cumvar(i)", "DOUBLE"),
    ("cumsum2(x)", "DOUBLE"), ("cumsum3(x)", "DOUBLE"), ("cumsum4(i)", "DOUBLE"), ("cumprod(y)", "DOUBLE"),
    ("cumwsum(x, y)", "DOUBLE"), ("cumwavg(x, y)", "DOUBLE"), ("cumcovar(x, y)", "DOUBLE"),
    ("cumcorr(x, y)", "DOUBLE"), ("cumbeta(x, y)", "DOUBLE"), ("cumbeta(y, i)", "DOUBLE"),
    ("cummdd(x)", "DOUBLE"), ("cummdd(x, false)", "DOUBLE"),
    ("cumPositiveStreak(x)", "DOUBLE"), ("cumPositiveStreak(i)", "LONG"), ("cumPositiveStreak(d)", "DECIMAL64(3)"),
    ("cummed(x)", "DOUBLE"), ("cummed(i)", "DOUBLE"), ("cumpercentile(x, 30)", "DOUBLE"),
    ("cumpercentile(x, 75, 'nearest')", "DOUBLE"), ("cumpercentile(i, 50, 'midpoint')", "DOUBLE"),
    ("cumpercentile(x, 40, 'higher')", "DOUBLE"), ("cumpercentile(x, 60, 'lower')", "DOUBLE"),
    ("cumrank(x)", "DOUBLE"), ("cumrank(i, false, 'dense', true)", "DOUBLE"), ("cumrank(i, true, 'min')", "DOUBLE"),
    ("cumrank(x, true, 'first', true)", "DOUBLE"), ("cumrank(d, false, 'max')", "DOUBLE"),
    ("cumnunique(i)", "INT"), ("cumnunique(x)", "INT"), ("cumnunique(s)", "INT"), ("cumnunique(d)", "INT"),
    ("cumfirstNot(x)", "DOUBLE"), ("cumlastNot(x, 3.0)", "DOUBLE"), ("cumfirstNot(i, 0)", "INT"),
    ("cumlastNot(i)", "INT"), ("cumlastNot(s)", "STRING"), ("cumfirstNot(s, 'b')", "STRING"),
    ("cumfirstNot(f)", "FLOAT"), ("cumlastNot(f, 1.5)", "FLOAT"), ("cumlastNot(d)", "DECIMAL64(3)"),
]
NAMES = ["m%d" % k for k in range(len(METRICS))]


def rows(seed, n=N):
    """Keys A, B, C interleaved and D with one row; nulls in every column,
    repeated values (ties, runs of positives and of the values skipped)."""
    rng = np.random.default_rng(seed)
    sym = rng.choice(["A", "B", "C"], n).astype(object)
    sym[n // 2] = "D"
    x = rng.integers(-4, 9, n) * 0.5
    x[rng.random(n) < 0.15] = np.nan
    y = np.round(rng.uniform(0.5, 1.5, n), 2)
    y[rng.random(n) < 0.15] = np.nan
    i = rng.integers(-3, 6, n).astype(float)
    i[rng.random(n) < 0.15] = np.nan
    s = rng.choice(["a", "b", "c", ""], n)
    return pd.DataFrame({"sym": sym, "x": x, "y": y, "i": i, "s": s})


def session_with(frame, name):
    """A session holding `frame` as table `name` with the input's types: x, y
    DOUBLE, i INT, s STRING, d DECIMAL64(3) of x, f FLOAT of y."""
    s = tv.Session()
    s.variable({name + "_raw": frame})
    s.exec("%s = select symbol(sym) as sym, x, y, int(i) as i, string(s) as s, decimal64(x, 3) as d, float(y) as f "
           "from %s_raw" % (name, name))
    return s


def values(column):
    """A column as comparable values: nulls as None, numbers exact."""
    out = []
    for v in column.tolist():
        if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) or v == "":
            out.append(None)
        elif isinstance(v, Decimal):
            out.append(str(v))
        else:
            out.append(v)
    return out


def compare(got, want, metrics, names):
    got = got.sort_values("sym", kind="stable").reset_index(drop=True)
    want = want.sort_values("sym", kind="stable").reset_index(drop=True)
    assert got.sym.tolist() == want.sym.tolist()
    for name, metric in zip(names, metrics):
        assert values(got[name]) == values(want[name]), metric


def create(s, name, engine, metrics, names, table):
    types = {n: t for n, (_, t) in zip(names, metrics)}
    s.variable({"out": tv.create_stream_table({"sym": "SYMBOL", **types}, 0, 1000)})
    s.exec("rse = createReactiveStateEngine('%s', [%s], %s[0:0], out, 'sym')"
           % (engine, ", ".join("<%s>" % m for m, _ in metrics), table))


@pytest.mark.parametrize("batch", [1, 7, N])
def test_each_cumulative_function_equals_the_context_by_query(batch):
    s = session_with(rows(5), "t")
    create(s, "py_rse_cum", "py_rse_cum", METRICS, NAMES, "t")
    try:
        for lo in range(0, N, batch):
            s.exec("tableInsert(rse, t[%d:%d])" % (lo, min(N, lo + batch)))
        got = s.exec("out").to_pandas()
        want = s.exec("select sym, %s from t context by sym"
                      % ", ".join("%s as %s" % (m, n) for (m, _), n in zip(METRICS, NAMES))).to_pandas()
        assert len(got) == N
        compare(got, want, [m for m, _ in METRICS], NAMES)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_cum")


# The metric that refuses the bad batch comes after all the others, so they
# all took the batch's rows before its refusal; or it is one of them.
REFUSING = {
    "a later metric's LONG overflow": ("cumsum(q * 2)", "LONG"),
    "cumPositiveStreak's own LONG overflow": ("cumPositiveStreak(q)", "LONG"),
}


@pytest.mark.parametrize("case", list(REFUSING))
def test_a_refused_batch_leaves_every_cumulative_state_as_it_was(case):
    before, after = rows(11, 30), rows(12, 30)
    bad = rows(13, 6)
    bad.loc[:, "sym"] = ["A", "E", "B", "A", "C", "A"]  # old keys and a new one
    frames = {"before": before, "after": after, "bad": bad}
    q = {"before": 1, "after": 1, "bad": 2 ** 62}
    s = tv.Session()
    for name, frame in frames.items():
        s.variable({name + "_raw": frame.assign(q=np.int64(q[name]))})
        s.exec("%s = select symbol(sym) as sym, x, y, int(i) as i, string(s) as s, decimal64(x, 3) as d, "
               "float(y) as f, q from %s_raw" % (name, name))
    metrics = METRICS + [REFUSING[case]]
    names = ["m%d" % k for k in range(len(metrics))]
    create(s, "py_rse_cum_refused", "py_rse_cum_refused", metrics, names, "before")
    try:
        for lo in range(0, 30, 7):
            s.exec("tableInsert(rse, before[%d:%d])" % (lo, min(30, lo + 7)))
        with pytest.raises(RuntimeError, match="overflow"):
            s.exec("tableInsert(rse, bad)")
        assert len(s.exec("out").to_pandas()) == 30
        for lo in range(0, 30, 4):
            s.exec("tableInsert(rse, after[%d:%d])" % (lo, min(30, lo + 4)))
        got = s.exec("out").to_pandas()
        want = s.exec("select sym, %s from unionAll(before, after) context by sym"
                      % ", ".join("%s as %s" % (m, n) for (m, _), n in zip(metrics, names))).to_pandas()
        compare(got, want, [m for m, _ in metrics], names)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_cum_refused")


def test_the_folds_state_does_not_grow_with_the_rows():
    """Two keys of 3000 rows each: the folds and first/last values keep a few
    numbers a key (the rows they saw are not kept)."""
    n = 6000
    frame = pd.DataFrame({"sym": np.where(np.arange(n) % 2 == 0, "A", "B"),
                          "x": np.sin(np.arange(n)), "y": np.cos(np.arange(n)) + 2,
                          "i": (np.arange(n) % 5).astype(float), "s": "a"})
    s = session_with(frame, "big")
    folds = [("cumstd(x)", "DOUBLE"), ("cumwavg(x, y)", "DOUBLE"), ("cumcorr(x, y)", "DOUBLE"),
             ("cumprod(y)", "DOUBLE"), ("cummdd(x)", "DOUBLE"), ("cumPositiveStreak(x)", "DOUBLE"),
             ("cumsum3(x)", "DOUBLE"), ("cumlastNot(x)", "DOUBLE"), ("cumfirstNot(s)", "STRING"),
             ("cumnunique(i)", "INT")]
    names = ["m%d" % k for k in range(len(folds))]
    create(s, "py_rse_cum_mem", "py_rse_cum_mem", folds, names, "big")
    try:
        for lo in range(0, n, 500):
            s.exec("tableInsert(rse, big[%d:%d])" % (lo, lo + 500))
        assert s.exec("rse").stat["memory_used"] < 20_000  # the history would be 10 x 6000 values
    finally:
        tv._global_call("dropStreamEngine", "py_rse_cum_mem")


@pytest.mark.parametrize("metric, message", [
    ("cumpercentile(x, 120)", "the percent must be a number between 0 and 100."),
    ("cumpercentile(x, 50, 'cubic')", "the interpolation must be"),
    ("cumrank(x, true, 'random')", "the ties method must be"),
    ("cummdd(x, 'yes')", "ratio must be a boolean."),
    ("cumfirstNot(x, [1, 2])", "the value to skip must be a scalar."),
    ("cumpercentile(x, y)", "argument 2 of cumpercentile must not read the columns."),
])
def test_bad_fixed_arguments_are_refused_at_creation(metric, message):
    s = session_with(rows(3, 5), "t")
    s.variable({"out": tv.create_stream_table({"sym": "SYMBOL", "m": "DOUBLE"}, 0, 10)})
    with pytest.raises(RuntimeError, match=message):
        s.exec("createReactiveStateEngine('py_rse_cum_bad', <%s>, t[0:0], out, 'sym')" % metric)


def test_a_session_function_hiding_a_cumulative_built_in_is_the_one_called():
    s = session_with(rows(8, 12), "t")
    s.exec("def cumsum(x) { return x * 2 }")
    s.exec("def cumstd(x) { return x - 1 }")
    metrics = [("cumsum(x)", "DOUBLE"), ("cumstd(x)", "DOUBLE")]
    create(s, "py_rse_cum_hidden", "py_rse_cum_hidden", metrics, ["a", "b"], "t")
    try:
        s.exec("tableInsert(rse, t[0:5]); tableInsert(rse, t[5:12])")
        got = s.exec("out").to_pandas()
        want = s.exec("select sym, cumsum(x) as a, cumstd(x) as b from t context by sym").to_pandas()
        compare(got, want, ["cumsum(x)", "cumstd(x)"], ["a", "b"])
        taken = s.exec("t").to_pandas().sort_values("sym", kind="stable")
        assert values(got.sort_values("sym", kind="stable").a) == values(taken.x * 2)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_cum_hidden")


@pytest.mark.parametrize("first", ["cumnunique(x)", "cumrank(x)", "cumPositiveStreak(x)", "cumlastNot(x)"])
def test_values_of_another_type_are_read_in_the_first_batch_type_or_refused(first):
    """A batch whose values are INT after DOUBLE ones is read as DOUBLE, as
    the rows kept by key would be; one of texts is refused by the metric
    that meets it first (before any other changed a state), and the batch
    before it stays taken."""
    s = tv.Session()
    s.exec("t1 = table(symbol(['a', 'b', 'a', 'a']) as sym, [1.0, 2.0, 1.0, -0.5] as x)")
    s.exec("t2 = table(symbol(['a', 'b']) as sym, [5, 6] as x)")
    s.exec("bad = table(symbol(['a', 'c']) as sym, ['u', 'v'] as x)")
    s.exec("t3 = table(symbol(['a', 'b', 'a']) as sym, [3.0, 2.0, 4.0] as x)")
    metrics = [(first, "INT" if first.startswith("cumnunique") else "DOUBLE")]
    metrics += [(m, t) for m, t in [("cumnunique(x)", "INT"), ("cumrank(x)", "DOUBLE"), ("cumPositiveStreak(x)", "DOUBLE"),
                                    ("cumlastNot(x)", "DOUBLE"), ("cummed(x)", "DOUBLE"), ("cumstd(x)", "DOUBLE")]
                if m != first]
    names = ["m%d" % k for k in range(len(metrics))]
    create(s, "py_rse_cum_types", "py_rse_cum_types", metrics, names, "t1")
    try:
        s.exec("tableInsert(rse, t1); tableInsert(rse, t2)")
        with pytest.raises(RuntimeError, match="change type between appends|the argument must be numeric"):
            s.exec("tableInsert(rse, bad)")
        s.exec("tableInsert(rse, t3)")
        got = s.exec("out").to_pandas()
        s.exec("t2d = select sym, double(x) as x from t2; taken = unionAll(unionAll(t1, t2d), t3)")
        want = s.exec("select sym, %s from taken context by sym"
                      % ", ".join("%s as %s" % (m, n) for (m, _), n in zip(metrics, names))).to_pandas()
        compare(got, want, [m for m, _ in metrics], names)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_cum_types")
