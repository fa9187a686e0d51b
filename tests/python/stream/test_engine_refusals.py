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
def outer(x) { return nowhere(x) }
def outer2(x) { return outer(x) }
def viaLocal(x) { f = spread; return f(x) + 0 * x }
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


def test_reactive_metric_functions_call_the_script_functions_of_the_making_session(session):
    """A metric's script function calls others of the making session, as
    they were when the engine was made."""
    session.exec("def twiceRow(x) { return twice(x) + 0 * x }")
    session.variable({"out": tv.create_stream_table({"sym": "STRING", "m": "DOUBLE"}, 0, 100)})
    session.exec("e = createReactiveStateEngine('py_uf_reactive', <twiceRow(p)>, dummy, out, 'sym')")
    try:
        session.exec("def spread(x) { return 0 }")
        session.exec("tableInsert(e, rows)")
        # Twice the spread of the key's rows (a 1, 4, 9 and b 5, 6), as `context by` gives.
        assert session.exec("out").to_pandas().m.tolist() == [16.0, 2.0, 16.0, 2.0, 16.0]
    finally:
        tv._global_call("dropStreamEngine", "py_uf_reactive")


# Every engine that takes metrics (or conditions), with an output for one
# metric of a window, a cross section or a row, and its metric in {metric}.
METRIC_MAKERS = {
    "time series": ("createTimeSeriesEngine('{name}', 10, 10, <sum({metric})>, dummy, out, 't', false)",
                    {"we": "LONG", "m": "DOUBLE"}),
    "cross sectional": ("createCrossSectionalEngine('{name}', <sum({metric})>, dummy, out, 'sym', 'perBatch')",
                        {"time": "TIMESTAMP", "m": "DOUBLE"}),
    "reactive state": ("createReactiveStateEngine('{name}', <{metric}>, dummy, out, 'sym')",
                       {"sym": "STRING", "m": "DOUBLE"}),
    "stream filter": ("streamFilter('{name}', dummy, dict(['condition', 'handler'], [<gt({metric}, -1.0)>, hits]))",
                      {"sym": "STRING", "t": "LONG", "p": "DOUBLE"}),
}


@pytest.mark.parametrize("kind", list(METRIC_MAKERS))
@pytest.mark.parametrize("metric", ["outer(p)", "outer2(p)", "p + outer(p)"])
def test_a_function_called_only_inside_a_metric_function_refuses_the_engine_when_made(session, kind, metric):
    make, columns = METRIC_MAKERS[kind]
    session.variable({"out": tv.create_stream_table(columns, 0, 100), "hits": tv.create_stream_table(columns, 0, 100)})
    with pytest.raises(RuntimeError, match="the function nowhere is not defined"):
        session.exec("e = " + make.format(name="py_uf_nested", metric=metric))
    # A function it reaches through a local of the body is taken too, and
    # the name was never taken.
    session.exec("e = " + make.format(name="py_uf_nested", metric="viaLocal(p)"))
    try:
        session.exec("tableInsert(e, rows)")
        assert session.exec("e").stat["status"] == "OK"
    finally:
        tv._global_call("dropStreamEngine", "py_uf_nested")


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


# The reactive state engine takes a batch whole or not at all. Each case's
# metrics put every kind of per-key state before the one that refuses the
# bad batch (which holds good rows of old keys and of a new key too): after
# the refusal, every output equals the `context by` query over the rows
# taken, so the refused rows left nothing and no key stays refused.
STATES = ["cumsum(p)", "cumavg(p)", "cummax(p)", "cumcount(p)", "msum(p, 3)", "mstd(p, 3)", "mmax(p, 3)",
          "mfirst(p, 3)", "mlast(p, 40)", "msum(p, 40)", "ema(p, 3)", "prev(p)", "move(sym, 2)", "msum(q, 2)",
          "mmin(q, 2)", "mfirst(q, 2)", "cummax(q)", "cumsum(q)", "deltas(q)", "mskew(p, 4)",
          "genericStateIterate(p, 0.0, 1, addUp)", "conditionalIterate(p > 5, p, cumsum)"]
REFUSALS = {
    # the bad row (key, time, p, q), the metric that refuses it, the error
    "time window, T not ascending": (("a", 3, 1.0, 1), "tmsum(time, p, 10)", "T must be sorted in ascending order"),
    "LONG sum overflow": (("a", 10**6, 1.0, 2**62), "cumsum(q * 2)", "overflow"),
    "script window function": (("b", 10**6, -1.0, 1), "check(p)", "incompatible operand types"),
    "recursion, row by row": (("a", 10**6, -1.0, 1), "genericStateIterate(p, 0.0, 1, careful)",
                              "incompatible operand types"),
    "recursion over time": (("b", 2, 1.0, 1), "genericTStateIterate(time, p, 0.0, 10, sumUp)",
                            "T must be sorted in ascending order"),
}
REACTIVE_FUNCTIONS = """
def addUp(s, x) { return s + x }
def careful(s, x) { if (x < 0) return s + "x"; return s + x }
def sumUp(s, x) { return sum(s) + x }
def check(x) { if (min(x) < 0) return x + "x"; return cumsum(x) }
"""


def reactive_rows(rng, n, start):
    times = start + np.arange(n, dtype=np.int64) * 3
    # More keys than the bad batch has rows, and fewer than the good ones have.
    return pd.DataFrame({"sym": rng.choice(["a", "b", "d", "e", "f"], n), "time": times,
                         "p": np.round(rng.uniform(1, 9, n), 2), "q": rng.integers(0, 100, n, dtype=np.int64)})


@pytest.mark.parametrize("case", list(REFUSALS))
def test_a_refused_batch_leaves_every_key_as_it_was(case):
    bad_row, refusing, error = REFUSALS[case]
    s = tv.Session()
    s.exec(REACTIVE_FUNCTIONS)
    rng = np.random.default_rng(len(case))
    before, after = reactive_rows(rng, 40, 100), reactive_rows(rng, 40, 400)
    bad = pd.concat([before.tail(3).assign(sym=["c", "a", "b"], time=[300, 301, 302]),
                     pd.DataFrame([bad_row], columns=before.columns)], ignore_index=True)
    metrics = STATES + [refusing]
    names = ["m%d" % i for i in range(len(metrics))]
    s.variable({"before": before, "after": after, "bad": bad, "dummy": before.iloc[0:0]})
    types = {n: "STRING" if m.startswith("move(sym") else "DOUBLE" for m, n in zip(metrics, names)}
    s.variable({"out": tv.create_stream_table({"sym": "STRING", **types}, 0, 100)})
    s.exec("rse = createReactiveStateEngine('py_rse_refused', [%s], dummy, out, 'sym')"
           % ", ".join("<%s>" % m for m in metrics))
    try:
        for lo in range(0, 40, 7):
            s.variable({"part": before.iloc[lo:lo + 7].reset_index(drop=True)})
            s.exec("tableInsert(rse, part)")
        with pytest.raises(RuntimeError, match=error):
            s.exec("tableInsert(rse, bad)")
        assert len(s.exec("out").to_pandas()) == 40  # nothing of the refused batch
        for lo in range(0, 40, 5):
            s.variable({"part": after.iloc[lo:lo + 5].reset_index(drop=True)})
            s.exec("tableInsert(rse, part)")
        got = s.exec("out").to_pandas()
        s.variable({"taken": pd.concat([before, after], ignore_index=True)})
        want = s.exec("select sym, %s from taken context by sym"
                      % ", ".join("%s as %s" % (m, n) for m, n in zip(metrics, names))).to_pandas()
        got = got.sort_values("sym", kind="stable").reset_index(drop=True)
        want = want.sort_values("sym", kind="stable").reset_index(drop=True)
        assert got.sym.tolist() == want.sym.tolist() and len(got) == 80
        for name, metric in zip(names, metrics):
            if types[name] == "STRING":
                assert got[name].tolist() == want[name].tolist(), metric
                continue
            np.testing.assert_allclose(got[name].to_numpy(float), want[name].to_numpy(float), rtol=1e-9,
                                       atol=1e-9, equal_nan=True, err_msg=metric)
    finally:
        tv._global_call("dropStreamEngine", "py_rse_refused")


def test_the_refused_batch_seen_broken():
    """cumsum and tmsum by key: a refused batch of b@1 and a late a@3 leaves
    nothing in b's state, and later rows of a, each in order, are taken."""
    s = tv.Session()
    frame = lambda rows: pd.DataFrame(rows, columns=["sym", "time", "p"]).astype({"time": np.int64, "p": np.int64})
    s.variable({"out": tv.create_stream_table({"sym": "STRING", "c": "LONG", "t": "LONG"}, 0, 100)})
    s.variable({"seed": frame([("a", 1, 1)])})
    s.exec("rse = createReactiveStateEngine('py_rse_seen', [<cumsum(p)>, <tmsum(time, p, 10)>], seed[0:0], out, "
           "'sym')")
    try:
        for rows in ([("a", 1, 1), ("a", 12, 2)],):
            s.variable({"part": frame(rows)})
            s.exec("tableInsert(rse, part)")
        s.variable({"part": frame([("b", 1, 10), ("a", 3, 4)])})
        with pytest.raises(RuntimeError, match="T must be sorted in ascending order"):
            s.exec("tableInsert(rse, part)")
        for rows in ([("b", 2, 20)], [("a", 20, 8)], [("a", 30, 16)]):
            s.variable({"part": frame(rows)})
            s.exec("tableInsert(rse, part)")
        got = list(s.exec("out").to_pandas().itertuples(index=False, name=None))
        assert got == [("a", 1, 1), ("a", 3, 2), ("b", 20, 20), ("a", 11, 10), ("a", 27, 16)]
    finally:
        tv._global_call("dropStreamEngine", "py_rse_seen")


def test_a_refused_reactive_batch_takes_back_its_rows_and_new_keys():
    """numRows and numGroups count what the engine took: a refused batch's
    rows and the keys it alone brought are not counted, until a batch that
    is taken brings those keys."""
    s = tv.Session()
    frame = lambda rows: pd.DataFrame(rows, columns=["sym", "time", "p"]).astype({"time": np.int64, "p": np.int64})
    s.variable({"out": tv.create_stream_table({"sym": "STRING", "t": "LONG"}, 0, 100), "seed": frame([("a", 1, 1)])})
    s.exec("rse = createReactiveStateEngine('py_rse_counts', <tmsum(time, p, 10)>, seed[0:0], out, 'sym')")

    def counts():
        stat = s.exec("getStreamEngineStat()['ReactiveStreamEngine']").to_pandas()
        row = stat[stat.name == "py_rse_counts"].iloc[0]
        python = s.exec("rse").stat
        assert (python["num_rows"], python["num_groups"]) == (row.numRows, row.numGroups)
        return row.numRows, row.numGroups

    try:
        steps = [([("a", 1, 1), ("a", 12, 2)], False, (2, 1)),
                 ([("b", 1, 10), ("c", 2, 1), ("a", 3, 4)], True, (2, 1)),  # a@3 is before a@12
                 ([("b", 2, 1), ("b", 3, 1), ("a", 4, 4)], True, (2, 1)),  # b again, refused again
                 ([("c", 5, 1)], False, (3, 2)),
                 ([("b", 6, 1), ("a", 20, 1)], False, (5, 3))]
        for rows, refused, want in steps:
            s.variable({"part": frame(rows)})
            if refused:
                with pytest.raises(RuntimeError, match="T must be sorted in ascending order"):
                    s.exec("tableInsert(rse, part)")
            else:
                s.exec("tableInsert(rse, part)")
            assert counts() == want, rows
    finally:
        tv._global_call("dropStreamEngine", "py_rse_counts")


def test_a_time_series_batch_whose_metric_fails_is_refused_whole(session):
    """A metric failing on one window refuses the batch: the windows it closed
    before are not output and stay open, the rows it brought are not kept,
    and the same rows without the bad one give what they always would."""
    session.exec('def check(x) { if (min(x) < 0) return x + "x"; return sum(x) }')
    frame = lambda rows: pd.DataFrame(rows, columns=["sym", "t", "p"]).astype({"t": np.int64, "p": float})
    session.variable({"out": tv.create_stream_table({"we": "LONG", "sym": "STRING", "m0": "DOUBLE"}, 0, 100),
                      "first": frame([("a", 1, 1), ("b", 2, 2), ("a", 5, 3)]),
                      "bad": frame([("a", 12, 4), ("b", 15, -1), ("c", 16, 7), ("b", 21, 5)]),
                      "good": frame([("a", 12, 4), ("b", 15, 6), ("b", 21, 5)])})
    session.exec("e = createTimeSeriesEngine('py_ts_refused', 10, 10, <check(p)>, dummy, out, 't', false, 'sym')")
    try:
        session.exec("tableInsert(e, first)")
        with pytest.raises(RuntimeError, match="incompatible operand types"):
            session.exec("tableInsert(e, bad)")
        assert len(session.exec("out").to_pandas()) == 0
        session.exec("tableInsert(e, good)")
        got = list(session.exec("out").to_pandas().itertuples(index=False, name=None))
        assert got == [(10, "a", 4.0), (10, "b", 2.0), (20, "b", 6.0)]
        stat = session.exec("getStreamEngineStat()['TimeSeriesEngine']").to_pandas()
        row = stat[stat.name == "py_ts_refused"].iloc[0]
        assert (row.numRows, row.numGroups) == (6, 2)
    finally:
        tv._global_call("dropStreamEngine", "py_ts_refused")


# With a key more than the refused batch has rows, the engine saves the rows
# it overwrites one by one; without, it copies the latest rows.
@pytest.mark.parametrize("trigger,more_keys,want", [
    ("'perBatch'", False, [3.0, 5.0, 12.0]),
    ("'perBatch'", True, [3.0, 5.0, 12.0]),
    ("'perRow'", False, [1.0, 3.0, 5.0, 12.0]),
    ("'perRow'", True, [1.0, 3.0, 3.0, 5.0, 12.0]),
    ("'keyCount', 2", False, [3.0, 12.0]),
])
def test_a_cross_sectional_batch_whose_metric_fails_is_refused_whole(session, trigger, more_keys, want):
    """The refused batch's rows (of a known key and of a new one) leave the
    latest rows as they were: the key it brought stays out, and the engine
    goes on as if the batch never came."""
    session.exec("def check(x) { if (sum(x == -5000) > 0) return x + \"x\"; return sum(x) }")
    frame = lambda rows: pd.DataFrame(rows, columns=["sym", "t", "p"]).astype({"t": np.int64, "p": float})
    session.variable({"out": tv.create_stream_table({"time": "TIMESTAMP", "m0": "DOUBLE"}, 0, 100)})
    session.exec("e = createCrossSectionalEngine('py_cs_refused', <check(p)>, dummy, out, 'sym', %s)" % trigger)
    try:
        first = [("a", 1, 1), ("b", 2, 2)] + ([("d", 2, 0)] if more_keys else [])
        for rows, refused in [(first, False), ([("a", 3, 5), ("c", 4, -5000)], True), ([("b", 5, 4)], False),
                              ([("a", 6, 8)], False)]:
            session.variable({"part": frame(rows)})
            if refused:
                with pytest.raises(RuntimeError, match="incompatible operand types"):
                    session.exec("tableInsert(e, part)")
            else:
                session.exec("tableInsert(e, part)")
        assert session.exec("out").to_pandas().m0.tolist() == want
        assert session.exec("e").stat["num_rows"] == len(first) + 2
    finally:
        tv._global_call("dropStreamEngine", "py_cs_refused")


# Each keyed engine over (sym, t, p): how it is made, its output, its kind in
# the statistics and the column of its memory. Its last metric refuses a
# batch holding p = -5000.
NEW_KEY_ENGINES = {
    "reactive": ("createReactiveStateEngine('{name}', [<cumsum(p)>, <msum(p, 3)>, <mmax(p, 40)>, <checkRows(p)>], "
                 "dummy, out, 'sym')", ["sym", "m0", "m1", "m2", "m3"], "ReactiveStreamEngine", "memoryInUsed"),
    "time series": ("createTimeSeriesEngine('{name}', 10, 10, [<sum(p)>, <checkSum(p)>], dummy, out, 't', false, 'sym')",
                    ["we", "sym", "m0", "m1"], "TimeSeriesEngine", "memoryUsed"),
    "cross sectional": ("createCrossSectionalEngine('{name}', [<sum(p)>, <checkSum(p)>], dummy, out, 'sym', 'perBatch')",
                        ["time", "m0", "m1"], "CrossSectionalEngine", "memoryUsed"),
}
CHECKS = """
def checkRows(x) { if (sum(x == -5000) > 0) return x + "x"; return cumsum(x) }
def checkSum(x) { if (sum(x == -5000) > 0) return x + "x"; return sum(x) }
"""


@pytest.mark.parametrize("kind", list(NEW_KEY_ENGINES))
def test_a_refused_batch_of_many_new_keys_gives_back_what_it_took(kind):
    """A refused batch that brings 20,000 new keys leaves the engine's memory
    as it was, to the byte, and its groups; the batches after it (with some
    of those keys) give what a twin that never saw it gives. The memory
    before is read after a refused batch of known keys (a refusal lets go of
    the scratch the last batch taken left)."""
    maker, columns, stat_kind, memory = NEW_KEY_ENGINES[kind]
    s = tv.Session()
    s.exec(CHECKS)
    frame = lambda sym, t, p: pd.DataFrame({"sym": sym, "t": np.asarray(t, dtype=np.int64), "p": np.asarray(p, float)})
    rng = np.random.default_rng(7)
    known = frame(rng.choice(list("abcde"), 60), np.arange(60), rng.uniform(1, 9, 60).round(2))
    fresh = ["n%d" % k for k in range(20000)]
    # -5000 in a window of a's that the batch closes, and as b's latest row.
    bad = frame(fresh + ["a", "b", "a"], [100] * len(fresh) + [101, 102, 115], [1.0] * len(fresh) + [-5000, -5000, 1])
    known_bad = frame(["a", "b", "a"], [60, 61, 75], [-5000, -5000, 1])
    later = [frame(["b", "n5", "a", "n7"], [120, 121, 122, 123], [2, 3, 4, 5]),
             frame(["n5", "c", "n9"], [135, 136, 137], [6, 7, 8])]
    types = {"sym": "STRING", "we": "LONG", "time": "TIMESTAMP"}
    names = {"engine": "py_new_keys_" + kind.replace(" ", "_"), "twin": "py_new_keys_twin_" + kind.replace(" ", "_")}

    def stat(name):
        table = s.exec("getStreamEngineStat()['%s']" % stat_kind).to_pandas()
        return table[table.name == name].iloc[0]

    s.variable({"dummy": known.iloc[0:0]})
    for role, name in names.items():
        s.variable({"out_" + role: tv.create_stream_table({c: types.get(c, "DOUBLE") for c in columns}, 0, 100)})
        s.exec("%s = %s" % (role, maker.format(name=name).replace("out,", "out_%s," % role)))
    try:
        for lo in range(0, 60, 20):
            s.variable({"part": known.iloc[lo:lo + 20].reset_index(drop=True)})
            s.exec("tableInsert(engine, part); tableInsert(twin, part)")
        for refused in (known_bad, bad):
            s.variable({"part": refused})
            if refused is bad:
                before = stat(names["engine"])
            with pytest.raises(RuntimeError, match="incompatible operand types"):
                s.exec("tableInsert(engine, part)")
        after = stat(names["engine"])
        assert after[memory] == before[memory]
        if "numGroups" in after:
            assert after.numGroups == before.numGroups
        assert after.numRows == before.numRows
        for part in later:
            s.variable({"part": part})
            s.exec("tableInsert(engine, part); tableInsert(twin, part)")
        got, want = s.exec("out_engine").to_pandas(), s.exec("out_twin").to_pandas()
        kept = [c for c in columns if c != "time"]  # the cross-sectional time is the clock's
        assert len(got) > 0
        pd.testing.assert_frame_equal(got[kept], want[kept])
        if "numGroups" in after:
            assert stat(names["engine"]).numGroups == stat(names["twin"]).numGroups
    finally:
        for name in names.values():
            tv._global_call("dropStreamEngine", name)
