"""The reactive state engine with window functions that have no state of
their own (moving order statistics and moments, time windows, exponentially
weighted and TA-Lib averages, script functions): fed a few rows at a time,
keys interleaved, each metric gives per row what the same expression gives
in a `context by` query over all the rows at once."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

E = tv.EngineType
N = 240

METRICS = [
    "mskew(price, 5)",
    "mskew(log(price) * 2, 5)",  # element-wise calls inside
    "mcorr(price, qty, 4)",
    "mpercentile(price, 50, 6)",
    "mrank(price, true, 5)",
    "mkurtosis(price, 300)",  # a window longer than the data
    'tmavg(time, price, "3s")',
    'tmove(time, price, "2s")',
    "ewmMean(price, 2.0)",
    "dema(price, 3)",
    "kama(price, 4)",
    "mmse(price, qty, 5)",
    "moving(avg, price, 3)",
    "mskew(ema(price, 3), 4) * 2",  # a state node inside
    "mavg(mmad(price, 4), 3)",      # and around
    "userScore(price)",              # a script function
    "cumsum(price) - msum(price, 3)",
]


@pytest.fixture(scope="module")
def session():
    s = tv.Session()
    s.exec("def userScore(x) { return cumsum(x) / cumcount(x) - mavg(x, 2) }")
    return s


def output(names):
    """An empty table: the key column, then one DOUBLE column per metric."""
    return tv.create_stream_table({n: "SYMBOL" if n == "sym" else "DOUBLE" for n in names}, 0, 1000)


def data():
    rng = np.random.default_rng(7)
    sym = rng.choice(["A", "B", "C"], N)
    time = pd.Timestamp("2024-01-02 09:30") + pd.to_timedelta(np.cumsum(rng.integers(0, 1500, N)), unit="ms")
    price = np.round(100 + np.cumsum(rng.normal(0, 1, N)), 2)
    price[rng.random(N) < 0.04] = np.nan
    qty = rng.integers(1, 100, N).astype(float)
    return pd.DataFrame({"sym": sym, "time": time, "price": price, "qty": qty})


def test_window_functions_per_row_equal_the_batch_query(session):
    frame = data()
    session.variable({"t": frame})
    names = ["m%d" % i for i in range(len(METRICS))]
    session.variable({"out": output(["sym"] + names)})
    metrics = "[" + ", ".join("<%s>" % m for m in METRICS) + "]"
    session.exec("rse = createReactiveStateEngine('py_rse_history', %s, t[0:0], out, 'sym')" % metrics)
    try:
        # Appends of one row, then of several rows with keys interleaved.
        at = 0
        for size in [1, 1, 1, 2, 5, 1, 17, 3, 40, 1] * 30:
            if at >= N:
                break
            session.variable({"part": frame.iloc[at:at + size].reset_index(drop=True)})
            session.exec("tableInsert(rse, part)")
            at += size
        got = session.exec("out").to_pandas()
        select = ", ".join("%s as %s" % (m, n) for m, n in zip(METRICS, names))
        want = session.exec("select sym, %s from t context by sym" % select).to_pandas()
        # Both in the order of the rows within each key.
        got = got.sort_values("sym", kind="stable").reset_index(drop=True)
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        assert got.sym.tolist() == want.sym.tolist() and len(got) == N
        for name, metric in zip(names, METRICS):
            np.testing.assert_allclose(got[name].to_numpy(float), want[name].to_numpy(float), rtol=1e-9,
                                       atol=1e-9, equal_nan=True, err_msg=metric)
        assert session.exec("rse").stat["memory_used"] > 0
    finally:
        tv._global_call("dropStreamEngine", "py_rse_history")


def test_bounded_windows_keep_a_bounded_history(session):
    """A moving window keeps its last rows (a few thousand), a time window the
    rows of its span: the memory after many rows stays that of a few windows,
    and the values, whose running sums are sensitive to rounding here (a slow
    random walk), are still those of the query over all the rows."""
    n = 40000
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"sym": np.where(np.arange(n) % 2 == 0, "A", "B"),
                          "time": pd.Timestamp("2024-01-02") + pd.to_timedelta(np.arange(n), unit="s"),
                          "price": 100 + np.cumsum(rng.normal(0, 0.01, n))})
    metrics = ["mskew(price, 10)", 'tmmed(time, price, "30s")', 'tmskew(time, price, "30s")',
               "mcorr(log(price), price * price, 10)"]
    names = ["a", "b", "c", "d"]
    session.variable({"t2": frame, "out2": output(["sym"] + names)})
    session.exec("rse2 = createReactiveStateEngine('py_rse_bounded', [%s], t2[0:0], out2, 'sym')"
                 % ", ".join("<%s>" % m for m in metrics))
    try:
        for start in range(0, n, 1000):
            session.variable({"part": frame.iloc[start:start + 1000].reset_index(drop=True)})
            session.exec("tableInsert(rse2, part)")
        assert session.exec("rse2").stat["memory_used"] < 300_000  # not the 20000 rows of each key
        got = session.exec("out2").to_pandas()
        want = session.exec("select sym, %s from t2 context by sym"
                            % ", ".join("%s as %s" % (m, k) for m, k in zip(metrics, names))).to_pandas()
        got = got.sort_values("sym", kind="stable").reset_index(drop=True)
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        for name, metric in zip(names, metrics):
            np.testing.assert_allclose(got[name].to_numpy(float), want[name].to_numpy(float), rtol=1e-13,
                                       equal_nan=True, err_msg=metric)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_bounded")


def test_refusals_of_history_calls(session):
    session.variable({"out3": output(["sym", "a"])})
    for metric, message in [
        ("<sum(price)>", "the aggregate function sum is not supported in metrics."),
        ("<nosuch(price)>", "the function nosuch in metrics is not defined."),
    ]:
        with pytest.raises(Exception, match=message):
            session.exec("createReactiveStateEngine('py_rse_bad', %s, t[0:0], out3, 'sym')" % metric)
    with pytest.raises(Exception, match="the function mskew is not supported in filter."):
        session.exec("createReactiveStateEngine('py_rse_bad', <price>, t[0:0], out3, 'sym', "
                     "parseExpr('mskew(price, 3) > 0'))")
    # A script function giving one value for all rows cannot be kept per row.
    session.exec("def oneValue(x) { return sum(x) }")
    session.exec("rse3 = createReactiveStateEngine('py_rse_bad', <oneValue(price)>, t[0:0], out3, 'sym')")
    try:
        session.variable({"part": data().iloc[:3]})
        with pytest.raises(Exception, match="oneValue in metrics must give one value per row."):
            session.exec("tableInsert(rse3, part)")
    finally:
        tv._global_call("dropStreamEngine", "py_rse_bad")
