"""A Python function an engine calls (from a reactive state metric, a
recursion of one or a filter's handler, on the thread that feeds the engine
or on a subscription's worker) uses the module's
built-ins, `_global_call`, `_global_exec` and `dropStreamEngine` as a
script's call of it does."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
from stream_waits import wait_until

_names = itertools.count()


def value(v):
    return v.to_python() if hasattr(v, "to_python") else v


# Each call shape and what it gives from a script's call.
SHAPES = {
    "_add": lambda: value(tv._add(1, 2)),
    "_sum": lambda: value(tv._sum([1, 2, 3])),
    "_size": lambda: value(tv._size([1, 2, 3, 4])),
    "_global_call": lambda: value(tv._global_call("add", 5, 6)),
    "_global_exec": lambda: value(tv._global_exec("x = 7; x * 2")),
}
WANT = {"_add": 3, "_sum": 6, "_size": 4, "_global_call": 11, "_global_exec": 14}


def recording(shape, seen):
    def call(x):
        try:
            seen.append(SHAPES[shape]())
        except Exception as e:  # what the metric's call raised, for the assertion to show
            seen.append(repr(e))
        return x

    return call


def rows():
    return pd.DataFrame({"sym": ["a", "b", "a"], "t": np.array([1, 2, 13], dtype=np.int64), "p": [1.0, 2.0, 3.0]})


def stream(columns):
    return tv.create_stream_table(columns, 0, 100)


# How the engine calls the function: the metric (or filter handler) that
# calls `pyf`, the engine's maker and its output's columns.
ENGINES = {
    "reactive metric": ("createReactiveStateEngine('{name}', <pyf(p)>, dummy, out, 'sym')",
                        {"sym": "STRING", "m": "DOUBLE"}),
    "reactive recursion": ("createReactiveStateEngine('{name}', <genericStateIterate(p, 0.0, 1, pyf2)>, dummy, out, "
                           "'sym')", {"sym": "STRING", "m": "DOUBLE"}),
    "filter handler": ("streamFilter('{name}', dummy, dict(['condition', 'handler'], [<gt(p, 0.0)>, pyf]))",
                       {"sym": "STRING", "m": "DOUBLE"}),
}


def make_engine(kind, shape, seen):
    make, columns = ENGINES[kind]
    s = tv.Session()
    name = "py_calls_%d" % next(_names)
    call = recording(shape, seen)
    s.variable({"pyf": tv.FunctionDef(call), "pyf2": tv.FunctionDef(lambda state, x: call(x)),
                "dummy": rows().iloc[0:0], "out": stream(columns)})
    s.exec("e = " + make.format(name=name))
    return s, name, s.exec("e")


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("kind", list(ENGINES))
def test_calls_from_an_engine_as_from_a_script(kind, shape):
    from_script = []
    recording(shape, from_script)(1.0)
    assert from_script == [WANT[shape]]
    seen = []
    s, name, _ = make_engine(kind, shape, seen)
    try:
        s.variable({"batch": rows()})
        s.exec("tableInsert(e, batch)")
        assert seen and all(v == WANT[shape] for v in seen), seen
    finally:
        tv._global_call("dropStreamEngine", name)


def test_calls_from_a_reactive_metric_on_a_subscription_worker(shared_table):
    st, _ = shared_table({"sym": "STRING", "t": "LONG", "p": "DOUBLE"})
    seen = []
    s, name, engine = make_engine("reactive metric", "_global_exec", seen)
    topic = st.subscribe("py_calls", engine, msg_as_table=True, throttle=0).submit()
    try:
        tv._tableInsert(st, rows())
        assert wait_until(lambda: tv._rows(s.exec("out")) == 3)
        assert seen == [WANT["_global_exec"]] * len(seen) and seen
    finally:
        topic.unsubscribe()
        tv._global_call("dropStreamEngine", name)


@pytest.mark.parametrize("how", ["_global_call", "_global_exec"])
@pytest.mark.parametrize("target", ["another engine", "its own engine"])
def test_drop_stream_engine_from_a_reactive_metric(how, target):
    s = tv.Session()
    name, other = "py_calls_%d" % next(_names), "py_calls_%d" % next(_names)
    dropped = name if target == "its own engine" else other
    results = []

    def drop(x):
        if not results:
            if how == "_global_call":
                results.append(value(tv._global_call("dropStreamEngine", dropped)))
            else:
                results.append(value(tv._global_exec("dropStreamEngine('%s')" % dropped)))
        return x

    s.variable({"pyf": tv.FunctionDef(drop), "dummy": rows().iloc[0:0],
                "out": stream({"sym": "STRING", "m": "DOUBLE"}), "out2": stream({"sym": "STRING", "m": "DOUBLE"})})
    s.exec("e = createReactiveStateEngine('%s', <pyf(p)>, dummy, out, 'sym')" % name)
    s.exec("e2 = createReactiveStateEngine('%s', <cumsum(p)>, dummy, out2, 'sym')" % other)
    try:
        s.variable({"batch": rows()})
        s.exec("tableInsert(e, batch)")
        assert len(results) == 1
        # The batch under way is taken whole; the dropped engine takes no more.
        assert tv._rows(s.exec("out")) == 3
        names = s.exec("getStreamEngineStat()['ReactiveStreamEngine']").to_pandas().name.tolist()
        assert dropped not in names
        with pytest.raises(RuntimeError, match="has been dropped"):
            s.exec("tableInsert(%s, batch)" % ("e" if target == "its own engine" else "e2"))
    finally:
        for n in (name, other):
            if n != dropped:
                tv._global_call("dropStreamEngine", n)
