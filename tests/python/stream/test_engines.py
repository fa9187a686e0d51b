"""Stream engines from Python: _create_engine for each kind, EngineType, the
statistics dictionaries, appends through the table face and subscriptions."""
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from stream_waits import wait_until

E = tv.EngineType
TRADE = {"sym": "STRING", "time": "TIMESTAMP", "qty": "LONG"}

COMMON = ["user", "status", "last_err_msg"]
SNAPSHOT = ["snapshot_dir", "snapshot_interval", "snapshot_msg_id", "snapshot_timestamp"]
STAT_KEYS = {
    "StreamFilterEngine": COMMON + ["num_rows", "filters"],
    "TimeSeriesEngine": COMMON + ["window_time", "step", "use_system_time", "num_groups", "num_rows", "num_metrics",
                                  "metrics"] + SNAPSHOT + ["garbage_size", "memory_used"],
    "StreamBroadcastEngine": COMMON + ["num_groups", "num_rows", "num_metrics", "metrics"] + SNAPSHOT +
    ["garbage_size", "memory_used"],
    "CrossSectionalEngine": COMMON + ["num_rows", "num_metrics", "metrics", "triggering_pattern",
                                      "triggering_interval"] + SNAPSHOT + ["memory_used"],
    "ReactiveStateEngine": COMMON + ["num_groups", "num_rows", "num_metrics"] + SNAPSHOT + ["memory_used"],
}


# The table of each kind in getStreamEngineStat().
STAT_TABLES = {"StreamFilterEngine": "StreamFilter", "TimeSeriesEngine": "TimeSeriesEngine",
               "StreamBroadcastEngine": "StreamBroadcastEngine", "CrossSectionalEngine": "CrossSectionalEngine",
               "ReactiveStateEngine": "ReactiveStreamEngine"}


def stat_columns(cls):
    """The statistics getStreamEngineStat() reports for a kind, as the keys of
    the Python `stat` (snake case; memoryInUsed is memory_used)."""
    columns = tv._global_exec("getStreamEngineStat()")[STAT_TABLES[cls]].to_pandas().columns
    keys = {re.sub("([A-Z])", r"_\1", c).lower() for c in columns if c != "name"}
    return {"memory_used" if k == "memory_in_used" else k for k in keys}


def code(text):
    return tv._parseExpr(tv.String(text))


def stream(types):
    return tv.create_stream_table(types, 0, 1000)


def engine_cases():
    return [
        ("StreamBroadcastEngine", E.StreamBroadcastEngine, lambda n: (n, stream(TRADE), [stream(TRADE)])),
        ("TimeSeriesEngine", E.TimeSeriesEngine,
         lambda n: (n, 60000, 60000, [code("sum(qty)")], stream(TRADE),
                    stream({"end": "TIMESTAMP", "sym": "STRING", "total": "LONG"}), "time", False, "sym")),
        ("CrossSectionalEngine", E.CrossSectionalEngine,
         lambda n: (n, [code("sum(qty)")], stream(TRADE), stream({"time": "TIMESTAMP", "total": "LONG"}), "sym",
                    "keyCount", 3)),
        ("StreamFilterEngine", E.StreamFilterEngine,
         lambda n: (n, stream(TRADE), [{"condition": code("qty > 1"), "handler": stream(TRADE)}])),
    ]


@pytest.mark.parametrize("cls,kind,args", engine_cases(), ids=[c[0] for c in engine_cases()])
def test_each_kind_through_create_engine(cls, kind, args):
    name = "py_" + cls
    engine = tv._create_engine(kind, *args(name))
    try:
        assert type(engine) is getattr(tv, cls)
        assert isinstance(engine, tv.StreamEngine) and isinstance(engine, tv.Table)
        assert engine.engine_type == kind == getattr(tv, cls).engine_type
        assert repr(engine) == str(engine) == "%s(name=%s)" % (cls, name)
        # An engine coming back as a value is wrapped by its kind as well.
        assert type(tv._eval(engine)) is getattr(tv, cls)
        stat = engine.stat
        assert list(stat) == STAT_KEYS[cls]
        # Every statistic of the engine's own table, none left out, but the
        # time-series engine's count of late rows (only in its table).
        assert set(stat) == stat_columns(cls) - {"num_late_rows"}
        assert stat["user"] == "admin" and stat["status"] == "OK" and stat["last_err_msg"] == ""
        if "snapshot_dir" in stat:
            assert stat["snapshot_dir"] == "" and stat["snapshot_interval"] is None
            assert type(stat["snapshot_timestamp"]) is tv.Timestamp and stat["snapshot_timestamp"].is_null()
        assert stat is not engine.stat
        with pytest.raises(Exception, match="already exists"):
            tv._create_engine(kind, *args(name))
    finally:
        tv._global_call("dropStreamEngine", name)


def test_reactive_state_engine_class_and_stat():
    out = stream({"sym": "STRING", "c": "LONG"})
    engine = tv._create_engine(E.ReactiveStateEngine, "py_rse", [code("cumsum(qty)")], stream(TRADE), out, "sym")
    try:
        assert type(engine) is tv.ReactiveStateEngine
        assert repr(engine) == "ReactiveStateEngine(name=py_rse)"
        assert list(engine.stat) == STAT_KEYS["ReactiveStateEngine"]
        assert set(engine.stat) == stat_columns("ReactiveStateEngine")
        assert type(engine.stat["snapshot_timestamp"]).__name__ != "datetime"
    finally:
        tv._global_call("dropStreamEngine", "py_rse")


def test_stat_values_follow_the_engine():
    out = stream({"time": "TIMESTAMP", "total": "LONG"})
    engine = tv._create_engine(E.CrossSectionalEngine, "py_cs_stat", [code("sum(qty)")], stream(TRADE), out, "sym")
    try:
        stat = engine.stat
        assert stat["triggering_pattern"] == "per_batch"
        assert stat["triggering_interval"] is None and stat["num_rows"] == 0 and stat["num_metrics"] == 1
        assert stat["metrics"] == "sum(qty)"
        tv._tableInsert(engine, ["A", "B", "A"], np.array([1, 2, 3], dtype="datetime64[ms]"), [1, 2, 3])
        assert tv._rows(out) == 1 and engine.stat["num_rows"] == 3
        assert out.to_pandas().total.tolist() == [5]
    finally:
        tv._global_call("dropStreamEngine", "py_cs_stat")
    with pytest.raises(tv.ProgrammingError, match="Engine has no stat."):
        engine.stat


def test_failed_append_sets_error_status():
    narrow = stream({"x": "LONG"})
    engine = tv._create_engine(E.StreamBroadcastEngine, "py_bc_err", stream(TRADE), [stream(TRADE), narrow])
    try:
        with pytest.raises(Exception, match="outputs refused the rows"):
            tv._tableInsert(engine, ["A"], np.array([1], dtype="datetime64[ms]"), [1])
        stat = engine.stat
        assert stat["status"] == "ERROR" and "outputs refused the rows" in stat["last_err_msg"]
        # The refused rows are not counted.
        assert stat["num_rows"] == 0 and stat["num_metrics"] is None and stat["metrics"] == ""
    finally:
        tv._global_call("dropStreamEngine", "py_bc_err")


def test_engine_type_names_and_lookup():
    assert [int(t) for t in (E.StreamBroadcastEngine, E.TimeSeriesEngine, E.CrossSectionalEngine,
                             E.ReactiveStateEngine, E.StreamFilterEngine, E.ExtensionEngine)] == list(range(6))
    cases = [("ReactiveStreamEngine", E.ReactiveStateEngine), ("ReactiveStateEngine", E.ReactiveStateEngine),
             ("StreamFilter", E.StreamFilterEngine), ("StreamFilterEngine", E.ExtensionEngine),
             ("timeseriesengine", E.ExtensionEngine), ("", E.ExtensionEngine), ("TimeSeriesEngine", E.TimeSeriesEngine)]
    for text, expected in cases:
        assert E.get_from_str(text) == expected, text
    assert not hasattr(tv.StreamEngine, "engine_type")
    assert not hasattr(tv, "ExtensionEngine")
    with pytest.raises(TypeError, match="StreamEngine: No constructor defined!"):
        tv.StreamEngine()
    with pytest.raises(TypeError, match="TimeSeriesEngine: No constructor defined!"):
        tv.TimeSeriesEngine()


def test_create_engine_refusals():
    with pytest.raises(Exception, match="createExtensionEngine: extension engines are not supported by this engine."):
        tv._create_engine(E.ExtensionEngine, "x")
    with pytest.raises(tv.ProgrammingError, match="Unrecongnized engine type."):
        tv._create_engine(E(9), "x")
    with pytest.raises(TypeError):
        tv._create_engine(3, "x")
    with pytest.raises(TypeError):
        tv._create_engine(E.TimeSeriesEngine, name="x")
    with pytest.raises(Exception, match="useSystemTime=true is not supported by this engine."):
        tv._create_engine(E.TimeSeriesEngine, "x", 10, 10, [code("sum(qty)")], stream(TRADE),
                          stream({"end": "TIMESTAMP", "total": "LONG"}), "time", True)


def late_rows(name):
    return tv._global_exec("exec numLateRows from getStreamEngineStat()['TimeSeriesEngine'] where name = '%s'"
                           % name).to_numpy()[0]


def test_time_series_engine_fed_from_a_dataframe_with_none_arguments():
    out = stream({"end": "TIMESTAMP", "total": "LONG", "n": "LONG"})
    # None keyColumn arrives as the void value: one group for all rows.
    engine = tv._create_engine(E.TimeSeriesEngine, "py_ts_df", 10, 10, [code("sum(qty)"), code("count(qty)")],
                               stream(TRADE), out, "time", None, None)
    try:
        frame = pd.DataFrame({"sym": ["A", "B", "A", "A"],
                              "time": np.array([1, 4, 12, 3], dtype="datetime64[ms]"), "qty": [1, 2, 4, 100]})
        tv._tableInsert(engine, frame)
        tv._tableInsert(engine, frame.iloc[[2]].assign(time=np.array([25], dtype="datetime64[ms]")))
        got = out.to_pandas()
        assert got.total.tolist() == [3, 4] and got.n.tolist() == [2, 1]
        assert engine.stat["num_groups"] == 1 and engine.stat["use_system_time"] is False
        # The row at 3 came after its window [0, 10) closed: counted in
        # getStreamEngineStat(), not in the 16 keys of the Python stat.
        assert late_rows("py_ts_df") == 1 and len(engine.stat) == 16 and "num_late_rows" not in engine.stat
    finally:
        tv._global_call("dropStreamEngine", "py_ts_df")
    with pytest.raises(Exception, match="py_ts_df"):
        tv._tableInsert(engine, frame)


def test_engine_as_subscription_handler_of_a_stream_table(shared_table):
    st, name = shared_table({"sym": "STRING", "time": "TIMESTAMP", "qty": "LONG"})
    copy = stream(TRADE)
    engine = tv._create_engine(E.StreamBroadcastEngine, "py_bc_sub", stream(TRADE), [copy])
    topic = st.subscribe("to_engine", engine, msg_as_table=True, throttle=0).submit()
    try:
        tv._tableInsert(st, pd.DataFrame({"sym": ["A", "B"], "time": np.array([1, 2], dtype="datetime64[ms]"),
                                          "qty": [5, 6]}))
        assert wait_until(lambda: tv._rows(copy) == 2)
        assert copy.to_pandas().qty.tolist() == [5, 6]
    finally:
        topic.unsubscribe()
        tv._global_call("dropStreamEngine", "py_bc_sub")


def test_reactive_engine_as_handler_of_table_insert(shared_table):
    st, name = shared_table({"sym": "STRING", "time": "TIMESTAMP", "qty": "LONG"})
    out = stream({"sym": "STRING", "c": "LONG"})
    engine = tv._create_engine(E.ReactiveStateEngine, "py_rse_sub", [code("cumsum(qty)")], stream(TRADE), out, "sym")
    topic = st.subscribe("to_rse", engine, msg_as_table=True, throttle=0).submit()
    try:
        tv._tableInsert(st, pd.DataFrame({"sym": ["A", "B", "A"],
                                          "time": np.array([1, 2, 3], dtype="datetime64[ms]"), "qty": [1, 2, 3]}))
        assert wait_until(lambda: tv._rows(out) == 3)
        assert out.to_pandas().c.tolist() == [1, 2, 4]
    finally:
        topic.unsubscribe()
        tv._global_call("dropStreamEngine", "py_rse_sub")
