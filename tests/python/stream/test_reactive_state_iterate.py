"""Recursions over their own outputs in the reactive state engine
(genericStateIterate, genericTStateIterate, conditionalIterate): fed a few
rows at a time with keys interleaved, each key continues its recursion from
append to append and gives per row what a hand-written loop over that key's
rows gives; the state kept per key stays that of the window."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 600


def data():
    rng = np.random.default_rng(11)
    sym = rng.choice(["A", "B", "C"], N)
    time = pd.Timestamp("2024-01-02 09:30") + pd.to_timedelta(np.cumsum(rng.integers(0, 1500, N)), unit="ms")
    price = np.round(100 + np.cumsum(rng.normal(0, 1, N)), 2)
    qty = rng.integers(1, 100, N).astype(float)
    return pd.DataFrame({"sym": sym, "time": time, "price": price, "qty": qty})


def by_key(frame, loop):
    """loop(rows of one key) -> outputs, put back in row order."""
    out = pd.Series(np.nan, index=frame.index)
    for _, rows in frame.groupby("sym", sort=False):
        out[rows.index] = loop(rows)
    return out.to_numpy()


def generic_loop(rows):
    state, out = [0.0, 0.0], []
    for p, q in zip(rows.price, rows.qty):
        y = 0.5 * (state[0] + state[1]) + p * 0.01 * q
        out.append(y)
        state = [state[1], y]
    return out


def time_loop(rows):
    t = rows.time.to_numpy().astype("datetime64[ms]").astype(np.int64)
    out = []
    for i, p in enumerate(rows.price):
        inside = [out[j] for j in range(i) if t[i] - t[j] < 3000]
        out.append(float(np.mean(inside)) * 0.9 + p * 0.1 if inside else p)
    return out


def conditional_loop(rows):
    out = []
    for p, q in zip(rows.price, rows.qty):
        if q > 50:
            out.append(p)
        elif len(out) >= 2:
            out.append(out[-1] + out[-2])
        else:
            out.append(np.nan)
    return out


METRICS = [
    ("genericStateIterate([price, qty], [0.0, 0.0], 2, def(s, p, q){ return avg(s) + p * 0.01 * q })", generic_loop),
    ("genericTStateIterate(time, price, [-1.0], '3s', stepInTime)", time_loop),
    ("conditionalIterate(qty > 50, price, def(v){ return msum(v, 2) - 0 }) * 1", None),
    ("conditionalIterate(qty > 50, price, lastTwo)", conditional_loop),
]


@pytest.fixture(scope="module")
def session():
    s = tv.Session()
    # The outputs of the time window, or the initial [-1.0] on an empty window.
    s.exec("def stepInTime(s, p) { if (s[0] == -1.0) return p; return avg(s) * 0.9 + p * 0.1 }")
    s.exec("def lastTwo(v) { if (size(v) < 2) return double(NULL); return last(v) + v[size(v) - 2] }")
    return s


def test_recursions_per_row_equal_a_loop_over_each_key(session):
    frame = data()
    session.variable({"t": frame})
    names = ["m%d" % i for i in range(len(METRICS))]
    session.variable({"out": tv.create_stream_table(
        {n: "SYMBOL" if n == "sym" else "DOUBLE" for n in ["sym"] + names}, 0, 1000)})
    metrics = "[" + ", ".join("<%s>" % m for m, _ in METRICS) + "]"
    session.exec("rse = createReactiveStateEngine('py_rse_iterate', %s, t[0:0], out, 'sym')" % metrics)
    try:
        at = 0
        for size in [1, 1, 2, 5, 1, 17, 3, 40, 1, 9] * 30:
            if at >= N:
                break
            session.variable({"part": frame.iloc[at:at + size].reset_index(drop=True)})
            session.exec("tableInsert(rse, part)")
            at += size
        got = session.exec("out").to_pandas()
        # The output rows come in input order.
        assert got.sym.tolist() == frame.sym.tolist()
        for name, (metric, loop) in zip(names, METRICS):
            if loop is None:
                continue
            # Prices are never -1: the time window's initial marks the empty window.
            want = by_key(frame, loop)
            np.testing.assert_allclose(got[name].to_numpy(float), want, rtol=1e-12, equal_nan=True, err_msg=metric)
        # A batch call per key gives the same as the engine.
        want = np.full(N, np.nan)
        for key, rows in frame.groupby("sym"):
            want[rows.index] = session.exec("exec conditionalIterate(qty > 50, price, def(v){ return msum(v, 2) - 0 }) "
                                            "from t where sym = '%s'" % key).to_numpy()
        np.testing.assert_allclose(got["m2"].to_numpy(float), want, rtol=1e-12, equal_nan=True)
        # The windows of outputs are all a key keeps: no history of inputs.
        assert session.exec("rse").stat["memory_used"] < 200_000
    finally:
        tv._global_call("dropStreamEngine", "py_rse_iterate")


def test_refusals(session):
    session.variable({"t2": data().iloc[:0], "out2": tv.create_stream_table({"sym": "SYMBOL", "a": "DOUBLE"}, 0, 10)})
    for metric, message in [
        ("<genericStateIterate(price, 0.0, 1)>", "genericStateIterate in metrics takes 4 arguments"),
        ("<genericStateIterate(price, qty, 1, add)>", "argument 2 of genericStateIterate must not read the columns"),
        ("<genericStateIterate(price, 0.0, 0, add)>", "genericStateIterate: the window must be a positive integer"),
        ("<conditionalIterate(qty > 1, price, 5)>", "conditionalIterate: the third argument must be a function"),
    ]:
        with pytest.raises(Exception, match=message):
            session.exec("createReactiveStateEngine('py_rse_bad_iterate', %s, t2, out2, 'sym')" % metric)
