"""A circle of engines through their outputs: engine A writes to engine B
(its output table), and B's metric or condition, in Python, appends a row
back to A. The append back is refused as it starts, before A takes any of
it, so the outer append returns with the error that names the circle (it
never waits for itself), and B writes nothing of the refused batch. Every
kind of engine as A; B a reactive state engine or a filter. Run in a
child process: a circle that waits would hang it, not the test run."""
import subprocess
import sys
import textwrap

SCRIPT = r"""
import numpy as np, pandas as pd
import _tervanecpp as tv
tv.tv_init([])
CIRCLE = "an engine its outputs feed appended back to it"
def rows():
    return pd.DataFrame({"sym": ["a", "b", "a"], "t": np.array([1, 2, 15], dtype=np.int64), "p": [1.0, 5.0, 4.0]})
# A's maker (to the output eB) and the columns of its output rows, as B's input.
KINDS = {
    "reactive state": ("createReactiveStateEngine('cA', [<t>, <p>], dummy, eB, 'sym')",
                       {"sym": "STRING", "t": "LONG", "p": "DOUBLE"}),
    "stream filter": ("streamFilter('cA', dummy, dict(['condition', 'handler'], [<gt(p, -1.0)>, eB]))",
                      {"sym": "STRING", "t": "LONG", "p": "DOUBLE"}),
    "broadcast": ("createStreamBroadcastEngine('cA', dummy, [eB])", {"sym": "STRING", "t": "LONG", "p": "DOUBLE"}),
    "time series": ("createTimeSeriesEngine('cA', 10, 10, [<sum(p)>, <count(p)>], dummy, eB, 't', false)",
                    {"we": "LONG", "s": "DOUBLE", "c": "LONG"}),
    "cross sectional": ("createCrossSectionalEngine('cA', [<sum(p)>, <count(p)>], dummy, eB, 'sym', 'perBatch')",
                        {"time": "TIMESTAMP", "s": "DOUBLE", "c": "LONG"}),
}
for kind, (make, columns) in KINDS.items():
    for b in ("reactive state", "stream filter"):
        s = tv.Session()
        engines, seen = [], []
        def back(x):
            try:
                tv._tableInsert(engines[0], rows().iloc[0:1])
            except Exception as e:
                seen.append(str(e))
                raise
            return x
        first = list(columns)[0]
        last = [c for c, t in columns.items() if t == "DOUBLE"][0]
        outB = tv.create_stream_table({first: columns[first], "m": "DOUBLE"} if b == "reactive state" else columns,
                                      0, 100)
        s.variable({"pyf": tv.FunctionDef(back), "dummy": rows().iloc[0:0], "outB": outB,
                    "dummyB": tv.create_stream_table(columns, 0, 1)})
        if b == "reactive state":
            s.exec("eB = createReactiveStateEngine('cB', <pyf(%s)>, dummyB, outB, '%s')" % (last, first))
        else:
            s.exec("eB = streamFilter('cB', dummyB, dict(['condition', 'handler'], [<gt(pyf(%s), -1.0)>, outB]))" % last)
        s.exec("eA = " + make)
        engines.append(s.exec("eA"))
        try:
            s.variable({"batch": rows()})
            try:
                s.exec("tableInsert(eA, batch)")
                outcome = "returned"
            except Exception as e:
                outcome = "refused" if CIRCLE in str(e) else "other: " + str(e)[:200]
            print(kind, "|", b, "|", outcome, "|", bool(seen) and all(CIRCLE in x for x in seen), "|", tv._rows(outB))
        finally:
            tv._global_call("dropStreamEngine", "cA")
            tv._global_call("dropStreamEngine", "cB")
"""


def test_a_circle_of_engines_is_refused_and_never_waits():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" | ") for line in done.stdout.splitlines()]
    assert len(lines) == 10, done.stdout
    for kind, b, outcome, refused_back, written in lines:
        # The time-series engine outputs only when a window closes (t = 15).
        assert (outcome, refused_back, written) == ("refused", "True", "0"), (kind, b, outcome, refused_back, written)


# Engine pairs fed the same batches: one pair also gets a batch that closes
# the circle (B's metric or condition appends back to A, and the refusal
# fails B, then A's outputs, then A's append), the other never sees it.
WHOLE = r"""
import numpy as np, pandas as pd
import _tervanecpp as tv
tv.tv_init([])
CIRCLE = "an engine its outputs feed appended back to it"
def frame(sym, t, p):
    return pd.DataFrame({"sym": sym, "t": np.array(t, dtype=np.int64), "p": [float(x) for x in p]})
WARM = frame(["a", "b", "a"], [1, 2, 5], [1.0, 5.0, 4.0])
REFUSED = frame(["a", "d", "b"], [12, 13, 25], [2.0, 7.0, 3.0])  # d: a key only this batch brings
GOOD = frame(["c", "a", "b"], [14, 31, 32], [6.0, 8.0, 9.0])
ROWS = {"sym": "STRING", "t": "LONG", "p": "DOUBLE"}
# A's maker (to its output eB) and the columns of its output rows, B's input.
A_KINDS = {
    "reactive state": ("createReactiveStateEngine(A, [<t>, <cumsum(p)>], dummy, eB, 'sym')", ROWS),
    "stream filter": ("streamFilter(A, dummy, dict(['condition', 'handler'], [<gt(p, -1.0)>, eB]))", ROWS),
    "broadcast": ("createStreamBroadcastEngine(A, dummy, [eB])", ROWS),
    "time series": ("createTimeSeriesEngine(A, 10, 10, [<sum(p)>, <count(p)>], dummy, eB, 't', false)",
                    {"we": "LONG", "s": "DOUBLE", "c": "LONG"}),
    "cross sectional": ("createCrossSectionalEngine(A, [<sum(p)>, <count(p)>], dummy, eB, 'sym', 'perBatch')",
                        {"time": "TIMESTAMP", "s": "DOUBLE", "c": "LONG"}),
}
# B's maker over A's output columns (key: the first column not a timestamp;
# x: the DOUBLE one; time: the first LONG one) and its output's columns.
B_KINDS = {
    "reactive state": ("createReactiveStateEngine(B, [<cumsum(x)>, <pyf(x)>], dummyB, outB, 'key')",
                       lambda key: {key: None, "cs": "DOUBLE", "m": "DOUBLE"}),
    "stream filter": ("streamFilter(B, dummyB, dict(['condition', 'handler'], [<gt(pyf(x), -1.0)>, outB]))", None),
    "time series": ("createTimeSeriesEngine(B, 10, 10, [<sum(pyf(x))>, <count(x)>], dummyB, outB, 'time', false)",
                    lambda key: {"we": "LONG", "s": "DOUBLE", "c": "LONG"}),
    "cross sectional": ("createCrossSectionalEngine(B, [<sum(pyf(x))>, <count(x)>], dummyB, outB, 'key', 'perBatch')",
                        lambda key: {"time": "TIMESTAMP", "s": "DOUBLE", "c": "LONG"}),
}
s = tv.Session()
def stats(name):
    got = []
    for kind in ("ReactiveStreamEngine", "TimeSeriesEngine", "CrossSectionalEngine", "StreamFilter",
                 "StreamBroadcastEngine"):
        t = s.exec("select * from getStreamEngineStat()['%s'] where name = '%s'" % (kind, name)).to_pandas()
        if len(t):
            got.append(int(t.numRows.iloc[0]))
            if "numGroups" in t and kind == "ReactiveStreamEngine":
                got.append(int(t.numGroups.iloc[0]))
    return got
def make(a_kind, b_kind, tag):
    make_a, columns = A_KINDS[a_kind]
    make_b, out_b = B_KINDS[b_kind]
    key = [c for c, t in columns.items() if t != "TIMESTAMP"][0]
    x = [c for c, t in columns.items() if t == "DOUBLE"][0]
    time = [c for c, t in columns.items() if t == "LONG"][0]
    out_columns = columns if out_b is None else {c: (t or columns[key]) for c, t in out_b(key).items()}
    engines, circle = [], {"armed": False, "seen": []}
    def back(v):
        if circle["armed"]:
            try:
                tv._tableInsert(engines[0], WARM.iloc[0:1])
            except Exception as e:
                circle["seen"].append(str(e))
                raise
        return v
    outB = tv.create_stream_table(out_columns, 0, 100)
    s.variable({"pyf": tv.FunctionDef(back), "dummy": WARM.iloc[0:0], "outB": outB,
                "dummyB": tv.create_stream_table(columns, 0, 1), "A": "cA" + tag, "B": "cB" + tag})
    make_b = make_b.replace("'key'", "'%s'" % key).replace("'time'", "'%s'" % time).replace("(x)", "(%s)" % x)
    s.exec("eB = " + make_b)
    s.exec("eA = " + make_a)
    engines.append(s.exec("eA"))
    return engines[0], outB, circle
def rows(table):
    frame = table.to_pandas()
    kept = [c for c in frame.columns if not str(frame[c].dtype).startswith("datetime")]  # the clock's times
    return [tuple(r) for r in frame[kept].itertuples(index=False, name=None)]
for a_kind in A_KINDS:
    for b_kind in B_KINDS:
        if b_kind == "time series" and a_kind == "cross sectional":
            continue  # A's output times are the clock's
        eA, outB, circle = make(a_kind, b_kind, "1")
        fA, fresh, _ = make(a_kind, b_kind, "2")
        try:
            for engine in (eA, fA):
                tv._tableInsert(engine, WARM)
            before = (rows(outB), stats("cA1"), stats("cB1"))
            circle["armed"] = True
            try:
                tv._tableInsert(eA, REFUSED)
                outcome = "returned"
            except Exception as e:
                outcome = "refused" if CIRCLE in str(e) else "other: " + str(e)[:300]
            circle["armed"] = False
            after = (rows(outB), stats("cA1"), stats("cB1"))
            for engine in (eA, fA):
                tv._tableInsert(engine, GOOD)
            same = (rows(outB), stats("cA1"), stats("cB1")) == (rows(fresh), stats("cA2"), stats("cB2"))
            print(a_kind, "|", b_kind, "|", outcome, "|", bool(circle["seen"]), "|", after == before, "|", same,
                  "|", rows(outB), rows(fresh), stats("cA1"), stats("cA2"), stats("cB1"), stats("cB2"))
        finally:
            for name in ("cA1", "cB1", "cA2", "cB2"):
                tv._global_call("dropStreamEngine", name)
"""


def test_a_refused_circle_leaves_both_engines_as_before_the_batch():
    """After the refused outer append, A and B give what engines that never
    saw the batch give: their outputs and counts are as before it, and a
    further batch gives the outputs of a pair fed the same batches without
    it. The refused batch brings a key of its own, closes windows and, in
    the time-series engine, makes the next batch's rows late if kept."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WHOLE)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" | ") for line in done.stdout.splitlines()]
    assert len(lines) == 19, done.stdout
    for a_kind, b_kind, outcome, refused_back, unchanged, same, detail in lines:
        assert (outcome, refused_back, unchanged, same) == ("refused", "True", "True", "True"), \
            (a_kind, b_kind, outcome, refused_back, unchanged, same, detail)

