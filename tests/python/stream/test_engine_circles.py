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
