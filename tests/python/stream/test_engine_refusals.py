"""What stream engines refuse, and when: script functions named in metrics
are taken from the making session when the engine is made (or the engine is
refused then, not when a window completes); a topic keeps its last processed
offset after unsubscribe."""
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from stream_waits import wait_until

FUNCTIONS = """
def spread(x) { return max(x) - min(x) }
def twice(x) { return 2 * spread(x) }
"""


@pytest.fixture
def session():
    s = tv.Session()
    s.exec(FUNCTIONS)
    s.variable({"rows": pd.DataFrame({"sym": ["a", "b", "a", "b", "a"], "t": np.array([1, 2, 3, 4, 12]),
                                      "p": [1.0, 5.0, 4.0, 6.0, 9.0]})})
    s.exec("dummy = rows[0:0]")
    return s


def out_table(names):
    types = {"we": "LONG", "time": "TIMESTAMP"}
    return tv.create_stream_table({n: types.get(n, "DOUBLE") for n in names}, 0, 100)


# Each maker, its output columns, and the rows its one output aggregates:
# the window [0, 10) (p = 1, 5, 4, 6), or the latest row of each key (9, 6).
MAKERS = {
    "time series": ("createTimeSeriesEngine('{name}', 10, 10, [<sum(p)>, <{metric}>], dummy, out, 't', false)",
                    ["we", "m0", "m1"], [1.0, 5.0, 4.0, 6.0]),
    "cross sectional": ("createCrossSectionalEngine('{name}', [<sum(p)>, <{metric}>], dummy, out, 'sym', 'perBatch')",
                        ["time", "m0", "m1"], [9.0, 6.0]),
}


@pytest.mark.parametrize("kind", list(MAKERS))
@pytest.mark.parametrize("metric,times", [("spread(p)", 1), ("twice(p)", 2), ("each(spread, [p])[0]", 1)])
def test_script_functions_in_metrics_come_from_the_making_session(session, kind, metric, times):
    make, columns, values = MAKERS[kind]
    name = "py_uf_" + kind.replace(" ", "_")
    session.variable({"out": out_table(columns)})
    session.exec("e = " + make.format(name=name, metric=metric))
    try:
        # Redefined or dropped later, the engine keeps what it was made with.
        session.exec("def spread(x) { return 0 }")
        session.exec("tableInsert(e, rows)")
        got = session.exec("out").to_pandas()
        assert len(got) == 1 and got.m0[0] == sum(values) and got.m1[0] == times * (max(values) - min(values))
        assert session.exec("e").stat["status"] == "OK"
    finally:
        tv._global_call("dropStreamEngine", name)


@pytest.mark.parametrize("kind", list(MAKERS))
@pytest.mark.parametrize("metric", ["nowhere(p)", "sum(p) + nowhere(p)"])
def test_an_undefined_function_refuses_the_engine_when_made(session, kind, metric):
    make, columns, _ = MAKERS[kind]
    name = "py_uf_missing"
    session.variable({"out": out_table(columns)})
    with pytest.raises(RuntimeError, match="the function nowhere is not defined"):
        session.exec("e = " + make.format(name=name, metric=metric))
    # The name was never taken.
    session.exec("e = " + make.format(name=name, metric="spread(p)"))
    tv._global_call("dropStreamEngine", name)


def test_filter_conditions_take_script_functions_when_made(session):
    session.exec("def wide(x) { return x > 4 }")
    session.variable({"hits": tv.create_stream_table({"sym": "STRING", "t": "LONG", "p": "DOUBLE"}, 0, 100)})
    session.exec("f = streamFilter('py_uf_filter', dummy, dict(['condition', 'handler'], [<wide(p)>, hits]))")
    try:
        session.exec("tableInsert(f, rows)")
        assert session.exec("hits").to_pandas().p.tolist() == [5.0, 6.0, 9.0]
    finally:
        tv._global_call("dropStreamEngine", "py_uf_filter")
    with pytest.raises(RuntimeError, match="the function nowhere is not defined"):
        session.exec("streamFilter('py_uf_filter2', dummy, dict(['condition', 'handler'], [<nowhere(p)>, hits]))")


def test_processed_offset_counts_the_call_under_way_and_stays_after_unsubscribe(shared_table):
    st, _ = shared_table()
    entered, release = threading.Event(), threading.Event()
    seen = []

    def handler(msg):
        seen.append(len(msg[0]))
        entered.set()
        release.wait(60)

    topic = st.subscribe("offsets", handler).submit()
    try:
        tv._tableInsert(st, [0, 1, 2, 3, 4], [0.0] * 5)
        assert entered.wait(60)
        # The handler holds rows 0..4: the topic says so while the call runs.
        assert topic.processed_offset == 4
        tv._tableInsert(st, [5, 6], [0.0] * 2)
        topic.unsubscribe(remove_offset=False)
        # No call starts after unsubscribe: rows 5 and 6 were never handed over.
        assert topic.processed_offset == 4
    finally:
        release.set()
    assert wait_until(lambda: seen == [5])
    assert topic.processed_offset == 4
    # A new subscription from the next row neither repeats nor skips a row.
    again = []
    topic2 = st.subscribe("offsets", lambda msg: again.extend(int(x) for x in msg[0])).offset(
        topic.processed_offset + 1).submit()
    try:
        assert wait_until(lambda: again == [5, 6])
        assert wait_until(lambda: topic2.processed_offset == 6)
    finally:
        topic2.unsubscribe()
    assert topic2.processed_offset == 6
