"""ffill, valueChanged and iterate in the reactive state engine keep only
what the next rows need (the last row with a value, the last row, the ring
of the last outputs), not the key's whole history, and built-ins applied
element by element keep nothing: fed in batches of 1, 7
and all rows, keys interleaved, a refused batch in between, each metric
gives per row exactly what it gives in a `context by` query over the rows
taken, of every input type; and the state stays small however many rows a
key has seen."""
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 45

# metric, output type
METRICS = [
    ("ffill(x)", "DOUBLE"), ("ffill(i)", "INT"), ("ffill(s)", "STRING"), ("ffill(d)", "DECIMAL64(3)"),
    ("ffill(x * 2 + y)", "DOUBLE"), ("ema(ffill(x), 5)", "DOUBLE"), ("ffill(prev(x))", "DOUBLE"),
    ("valueChanged(x)", "BOOL"), ("valueChanged(i)", "BOOL"), ("valueChanged(s)", "BOOL"),
    ("valueChanged(d, 'prev')", "BOOL"), ("valueChanged(ffill(x))", "BOOL"),
    ("iterate(0.0, 0.5, x)", "DOUBLE"), ("iterate([1.0, -2.0, 0.5], [0.2, 0.3, 0.4], x)", "DOUBLE"),
    ("iterate(1, 0.5, i)", "DOUBLE"), ("iterate(0.0, 0.9, ffill(x)) + 1", "DOUBLE"),
    ("iterate(0.0, 0.5, 1.0)", "DOUBLE"),
    # built-ins applied element by element: evaluated over the append's rows alone
    ("rowMax(x, y)", "DOUBLE"), ("rowAvg(x, i, y)", "DOUBLE"), ("bar(x, 2)", "DOUBLE"), ("cdfKolmogorov(y)", "DOUBLE"),
    ("decimal64(x, 2)", "DECIMAL64(2)"), ("symbol(s)", "SYMBOL"), ("hashBucket(i, 7)", "INT"), ("short(i)", "SHORT"),
]
# Their values also read the rows after each one within an append: equal
# to the query's only when all rows come in one append.
WHOLE_ONLY = [("bfill(x)", "DOUBLE"), ("valueChanged(i, 'next')", "BOOL"), ("valueChanged(x, 'either')", "BOOL")]
REFUSING = ("cumsum(q * 2)", "LONG")  # overflows on the bad batch, after every other metric took it


def rows(seed, n, q=1):
    """Keys A, B, C interleaved; runs of nulls and of repeated values."""
    rng = np.random.default_rng(seed)
    sym = rng.choice(["A", "B", "C"], n).astype(object)
    x = rng.integers(-2, 3, n) * 0.5
    x[rng.random(n) < 0.35] = np.nan
    y = np.round(rng.uniform(0.5, 1.5, n), 2)
    i = rng.integers(0, 3, n).astype(float)
    i[rng.random(n) < 0.3] = np.nan
    s = rng.choice(["a", "b", ""], n)
    return pd.DataFrame({"sym": sym, "x": x, "y": y, "i": i, "s": s, "q": np.int64(q)})


def load(s, name, frame):
    s.variable({name + "_raw": frame})
    s.exec("%s = select symbol(sym) as sym, x, y, int(i) as i, string(s) as s, decimal64(x, 3) as d, q "
           "from %s_raw" % (name, name))


def values(column):
    out = []
    for v in column.tolist():
        if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) or v == "":
            out.append(None)
        elif isinstance(v, Decimal):
            out.append(str(v))
        elif isinstance(v, float):
            out.append(v.hex())  # the bits
        else:
            out.append(v)
    return out


def run(metrics, batch, refused):
    s = tv.Session()
    load(s, "before", rows(3, N))
    load(s, "after", rows(4, N))
    bad = rows(5, 6, q=2 ** 62)
    bad.loc[:, "sym"] = ["A", "E", "B", "A", "C", "A"]  # old keys and a new one
    load(s, "bad", bad)
    metrics = metrics + [REFUSING]
    names = ["m%d" % k for k in range(len(metrics))]
    s.variable({"out": tv.create_stream_table({"sym": "SYMBOL", **{n: t for n, (_, t) in zip(names, metrics)}},
                                              0, 1000)})
    s.exec("rse = createReactiveStateEngine('py_rse_last', [%s], before[0:0], out, 'sym')"
           % ", ".join("<%s>" % m for m, _ in metrics))
    try:
        parts = ["before", "after"] if refused else ["before"]
        for k, part in enumerate(parts):
            if k == 1:
                with pytest.raises(RuntimeError, match="overflow"):
                    s.exec("tableInsert(rse, bad)")
                assert len(s.exec("out").to_pandas()) == N
            for lo in range(0, N, batch):
                s.exec("tableInsert(rse, %s[%d:%d])" % (part, lo, min(N, lo + batch)))
        got = s.exec("out").to_pandas()
        source = "unionAll(before, after)" if refused else "before"
        want = s.exec("select sym, %s from %s context by sym"
                      % (", ".join("%s as %s" % (m, n) for (m, _), n in zip(metrics, names)), source)).to_pandas()
        got = got.sort_values("sym", kind="stable").reset_index(drop=True)
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        assert got.sym.tolist() == want.sym.tolist()
        for name, (metric, _) in zip(names, metrics):
            assert values(got[name]) == values(want[name]), metric
    finally:
        tv._global_call("dropStreamEngine", "py_rse_last")


@pytest.mark.parametrize("batch", [1, 7])
def test_each_metric_equals_the_context_by_query_across_a_refused_batch(batch):
    run(METRICS, batch, refused=True)


def test_metrics_reading_later_rows_equal_the_query_over_one_append():
    run(METRICS + WHOLE_ONLY, N, refused=False)


def test_the_state_does_not_grow_with_the_rows():
    """Long runs of nulls included: the memory after 40,000 rows of two keys
    is that of a few rows, not of the 20,000 each key has seen."""
    n = 40000
    rng = np.random.default_rng(2)
    x = np.round(rng.uniform(1, 9, n), 1)
    x[5000:25000] = np.nan
    s = tv.Session()
    s.variable({"raw": pd.DataFrame({"sym": np.where(np.arange(n) % 2 == 0, "A", "B"), "x": x})})
    s.exec("t = select symbol(sym) as sym, x from raw")
    s.variable({"out": tv.create_stream_table({"sym": "SYMBOL", "a": "DOUBLE", "b": "BOOL", "c": "DOUBLE",
                                               "e": "DOUBLE"}, 0, 1000)})
    s.exec("rse = createReactiveStateEngine('py_rse_last_mem', [<ffill(x)>, <valueChanged(x)>, "
           "<iterate([0.0, 0.0], [0.25, 0.5], x)>, <bfill(x)>], t[0:0], out, 'sym')")
    try:
        for lo in range(0, n, 500):
            s.exec("tableInsert(rse, t[%d:%d])" % (lo, lo + 500))
        assert s.exec("rse").stat["memory_used"] < 100_000
        got = s.exec("out").to_pandas().sort_values("sym", kind="stable").reset_index(drop=True)
        want = s.exec("select sym, ffill(x) as a, valueChanged(x) as b, iterate([0.0, 0.0], [0.25, 0.5], x) as c "
                      "from t context by sym").to_pandas().sort_values("sym", kind="stable").reset_index(drop=True)
        for c in "abc":
            assert values(got[c]) == values(want[c]), c
    finally:
        tv._global_call("dropStreamEngine", "py_rse_last_mem")
