"""A metric (or filter condition) that appends to the engine whose batch it
runs in: the nested append is refused with a text that says so, and the
batch under way stays whole (taken whole when the metric goes on, refused
whole when the refusal reaches it), with `numRows` counting only rows
really taken."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

_names = itertools.count()

NESTED = "while it processes a batch: a metric of the engine appended to the engine itself"


def rows():
    return pd.DataFrame({"sym": ["a", "b", "a", "b", "a"], "t": np.array([1, 2, 3, 4, 12], dtype=np.int64),
                         "p": [1.0, 5.0, 4.0, 6.0, 9.0]})


# Each engine that runs code under its lock, its metric around {metric},
# its output's columns and the output rows one batch of rows() makes.
MAKERS = {
    "reactive state": ("createReactiveStateEngine('{name}', <{metric}>, dummy, out, 'sym')",
                       {"sym": "STRING", "m": "DOUBLE"}, 5),
    "reactive state, in a recursion": (
        "createReactiveStateEngine('{name}', <genericStateIterate(p, 0.0, 1, pyf2)>, dummy, out, 'sym')",
        {"sym": "STRING", "m": "DOUBLE"}, 5),
    "time series": ("createTimeSeriesEngine('{name}', 10, 10, <sum({metric})>, dummy, out, 't', false)",
                    {"we": "LONG", "m": "DOUBLE"}, 1),
    "cross sectional": ("createCrossSectionalEngine('{name}', <sum({metric})>, dummy, out, 'sym', 'perBatch')",
                        {"time": "TIMESTAMP", "m": "DOUBLE"}, 1),
    "stream filter": ("streamFilter('{name}', dummy, dict(['condition', 'handler'], [<gt({metric}, -1.0)>, out]))",
                      {"sym": "STRING", "t": "LONG", "p": "DOUBLE"}, 5),
}


@pytest.mark.parametrize("how", ["_tableInsert", "_global_call"])
@pytest.mark.parametrize("caught", [True, False], ids=["the metric goes on", "the refusal reaches the batch"])
@pytest.mark.parametrize("kind", list(MAKERS))
def test_a_metric_appending_to_its_own_engine_is_refused_and_the_batch_stays_whole(kind, caught, how):
    make, columns, made = MAKERS[kind]
    name = "py_self_%d" % next(_names)
    engine, refusals = [], []

    def append_to_self(x):
        if not refusals:  # once a batch: the first call
            try:
                if how == "_tableInsert":
                    tv._tableInsert(engine[0], rows().iloc[0:1])
                else:
                    tv._global_call("tableInsert", engine[0], rows().iloc[0:1])
            except Exception as e:
                refusals.append(str(e))
                if not caught:
                    raise
            else:
                refusals.append("taken")
        return x

    s = tv.Session()
    out = tv.create_stream_table(columns, 0, 100)
    s.variable({"pyf": tv.FunctionDef(append_to_self), "pyf2": tv.FunctionDef(lambda state, x: append_to_self(x)),
                "dummy": rows().iloc[0:0], "out": out})
    s.exec("e = " + make.format(name=name, metric="pyf(p)"))
    engine.append(s.exec("e"))
    try:
        s.variable({"batch": rows()})
        if caught:
            s.exec("tableInsert(e, batch)")
        else:
            with pytest.raises(RuntimeError, match=NESTED):
                s.exec("tableInsert(e, batch)")
        assert len(refusals) == 1 and NESTED in refusals[0], refusals
        assert tv._rows(out) == (made if caught else 0)
        stat = engine[0].stat
        assert stat["num_rows"] == (5 if caught else 0)
        # The engine is whole: the next batch is taken as a first one would be.
        refusals.append("later batches append nothing")
        s.exec("tableInsert(e, batch)")
        assert engine[0].stat["num_rows"] == (10 if caught else 5)
    finally:
        tv._global_call("dropStreamEngine", name)


def test_a_metric_appending_to_another_engine_is_taken():
    first, second = "py_self_%d" % next(_names), "py_self_%d" % next(_names)
    s = tv.Session()
    out, out2 = (tv.create_stream_table({"sym": "STRING", "m": "DOUBLE"}, 0, 100) for _ in range(2))
    other = []

    def feed_other(x):
        tv._tableInsert(other[0], rows().iloc[0:1])
        return x

    s.variable({"pyf": tv.FunctionDef(feed_other), "dummy": rows().iloc[0:0], "out": out, "out2": out2})
    s.exec("e = createReactiveStateEngine('%s', <pyf(p)>, dummy, out, 'sym')" % first)
    s.exec("e2 = createReactiveStateEngine('%s', <cumsum(p)>, dummy, out2, 'sym')" % second)
    other.append(s.exec("e2"))
    try:
        s.variable({"batch": rows()})
        s.exec("tableInsert(e, batch)")
        assert tv._rows(out) == 5 and tv._rows(out2) >= 1
    finally:
        tv._global_call("dropStreamEngine", first)
        tv._global_call("dropStreamEngine", second)
