"""A real SIGINT stops engine work the main thread runs, whatever local call
started it (Session.exec and call, the module's script functions, a
function object), at the work's next check, and the call says truly what
it did: KeyboardInterrupt with nothing written, or with "its earlier writes
were applied." when it had written before it stopped. A Ctrl-C inside a
Python function the engine calls (a stream engine's metric, a function of
`each` or `loop`) comes back as KeyboardInterrupt from every path.

The signal is sent once the call is inside its work (the script calls
`started()`, a Python function, first); the work is a loop sized by CPU
to cost many times what a stop may take."""
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
from cpu_timing import FLOOR_SECONDS, thread_cpu

SPIN = "def spin(n){ x = 0.0; for (i in 0:n) { x = x + 1.0 }; return x }"
# The loop's full cost is at least this many times the floor.
FULL_TIMES_FLOOR = 20


@pytest.fixture(autouse=True)
def default_sigint():
    """Ctrl-C raises KeyboardInterrupt (also where the tests started with SIGINT ignored)."""
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, saved)


class Starts:
    """started(), a Python function a script calls; the SIGINT goes once it ran."""

    def __init__(self):
        self.event = threading.Event()
        self.function = tv.FunctionDef(self._started, name="started")

    def _started(self):
        self.event.set()
        return 0

    def interrupt_once_started(self):
        def send():
            if self.event.wait(60):
                os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        return sender


@pytest.fixture(scope="module")
def steps():
    """Loop steps that cost FULL_TIMES_FLOOR times the floor of CPU in this build."""
    s = tv.Session()
    s.exec(SPIN)
    n = 1 << 12
    while thread_cpu(lambda: s.exec("spin(%d)" % n)) < FLOOR_SECONDS:
        assert n < 1 << 34, "the loop never cost the floor"
        n *= 2
    return n * FULL_TIMES_FLOOR


def global_setup(starts):
    tv._global_vars({"started": starts.function})
    tv._global_exec(SPIN + "; def runSpin(n){ started(); return spin(n) }")


def session_setup(starts):
    s = tv.Session()
    s.variable({"started": starts.function})
    s.exec(SPIN + "; def runSpin(n){ started(); return spin(n) }")
    return s


# Each local entry point: how it runs runSpin(n).
ENTRY_POINTS = {
    "Session.exec": lambda s, n: s.exec("runSpin(%d)" % n),
    "Session.call": lambda s, n: s.call("runSpin", n),
    "_global_exec": lambda s, n: tv._global_exec("runSpin(%d)" % n),
    "_global_call": lambda s, n: tv._global_call("runSpin", n),
    "_global_sql": lambda s, n: tv._global_sql("runSpin(%d)" % n, None),
    "function object": lambda s, n: tv._global_exec("runSpin")(n),
    "each of a built-in": lambda s, n: tv._each(tv._global_exec("runSpin"), [n]),
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_ctrl_c_stops_the_work_of_every_local_entry_point(entry, steps):
    starts = Starts()
    global_setup(starts)
    s = session_setup(starts)
    sender = starts.interrupt_once_started()
    caught = []

    def run():
        try:
            ENTRY_POINTS[entry](s, steps)
        except KeyboardInterrupt as e:
            caught.append(e)

    spent = thread_cpu(run)
    sender.join()
    assert caught, "the call ran to its end"
    assert str(caught[0]) == ""  # it wrote nothing
    # The whole loop costs FULL_TIMES_FLOOR floors; the stop came within a few.
    assert spent < FLOOR_SECONDS * FULL_TIMES_FLOOR / 4
    # The session takes calls again.
    assert int(s.exec("1 + 1")) == 2


WRITES = [
    # (script, rows left, whether it wrote before the stop)
    ("started(); spin(N); tableInsert(kiW, 2); 1", [], False),
    ("tableInsert(kiW, 1); started(); spin(N); tableInsert(kiW, 2); 1", [1], True),
    ("tableInsert(kiW, 1); started(); sleep(600000); tableInsert(kiW, 2); 1", [1], True),
    ("started(); sleep(600000); tableInsert(kiW, 2); 1", [], False),
]


@pytest.mark.parametrize("script, left, wrote", WRITES)
def test_a_stopped_call_says_whether_it_wrote(script, left, wrote, steps):
    starts = Starts()
    s = session_setup(starts)
    s.exec("share(table(take(0, 0) as x), `kiW)")
    try:
        starts.interrupt_once_started()
        with pytest.raises(KeyboardInterrupt) as caught:
            s.exec(script.replace("N", str(steps)))
        assert s.exec("exec x from kiW").to_list() == left
        if wrote:
            assert str(caught.value) == "The call was interrupted (Ctrl-C); its earlier writes were applied."
        else:
            assert str(caught.value) == ""
    finally:
        s.exec("undef(`kiW, SHARED)")


def test_a_bulk_append_is_stopped_before_it_writes_or_applied_whole():
    """_tableInsert of many rows into a shared table, with a SIGINT from a
    timer thread as it goes: the rows are all there or none, and the call
    says which. One that returned holds the Ctrl-C for the next call."""
    s = tv.Session()
    s.exec("share(table(take(0, 0) as x), `kBulk)")
    # An engine table: the call is the append itself (a Ctrl-C in the
    # conversion of a frame may be taken by pandas' own Python code).
    rows = tv.Table.from_pandas(pd.DataFrame({"x": np.arange(4_000_000, dtype=np.int32)}))
    table = s.exec("kBulk")
    try:
        for delay in (0.0, 0.001, 0.003, 0.01):
            before = int(s.exec("size(kBulk)"))
            sent = threading.Event()
            timer = threading.Timer(delay, lambda: (os.kill(os.getpid(), signal.SIGINT), sent.set()))
            outcome = None
            try:
                timer.start()
                tv._tableInsert(table, rows)
                outcome = "returned"
                sent.wait(60)
                # The call returned: the Ctrl-C is raised by the next call,
                # or by Python itself where it came after the call.
                s.exec("1")
                outcome = "returned, the Ctrl-C lost"
            except KeyboardInterrupt as e:
                outcome = outcome or str(e) or "stopped"
            timer.join()
            added = int(s.exec("size(kBulk)")) - before
            assert outcome != "returned, the Ctrl-C lost", delay
            # Never a part of the rows. A bare KeyboardInterrupt with every
            # row written is Python's own: a SIGINT that came once the call
            # had returned, which Python raises at the call's line.
            assert added in (0, 4_000_000), (outcome, added)
            assert added == 4_000_000 or outcome == "stopped", (outcome, added)
            assert outcome in ("stopped", "returned",
                               "The call was interrupted (Ctrl-C); its earlier writes were applied."), outcome
    finally:
        s.exec("undef(`kBulk, SHARED)")


# ---- a Ctrl-C inside a Python function the engine calls --------------------------------


def interrupting(x):
    """Sends the process a SIGINT and waits for it: KeyboardInterrupt here."""
    os.kill(os.getpid(), signal.SIGINT)
    threading.Event().wait(60)
    return x


def metric_engine(s, name):
    s.variable({"pyf": tv.FunctionDef(interrupting), "out": tv.create_stream_table({"sym": "STRING", "m": "DOUBLE"}, 0, 10),
                "dummy": pd.DataFrame({"sym": pd.Series([], dtype=object), "p": pd.Series([], dtype=float)}),
                "batch": pd.DataFrame({"sym": ["a"], "p": [1.0]})})
    s.exec("e = createReactiveStateEngine('%s', <pyf(p)>, dummy, out, 'sym')" % name)


CALLBACK_PATHS = {
    "_tableInsert into an engine": lambda s: tv._tableInsert(s.exec("e"), s.exec("batch")),
    "tableInsert in Session.exec": lambda s: s.exec("tableInsert(e, batch)"),
    "tableInsert in _global_exec": lambda s: tv._global_exec("tableInsert(e, batch)"),
    "each in a script": lambda s: s.exec("each(pyf, [1, 2, 3])"),
    "loop in a script": lambda s: s.exec("loop(pyf, [1, 2, 3])"),
    "_each": lambda s: tv._each(tv.FunctionDef(interrupting), [1, 2, 3]),
}


@pytest.mark.parametrize("path", list(CALLBACK_PATHS))
def test_ctrl_c_in_a_python_callback_is_keyboard_interrupt(path):
    s = tv.Session()
    name = "ki_metric_" + path.split()[0].strip("_")
    metric_engine(s, name)
    tv._global_vars({"e": s.exec("e"), "batch": s.exec("batch")})
    try:
        with pytest.raises(KeyboardInterrupt):
            CALLBACK_PATHS[path](s)
    finally:
        tv._global_call("dropStreamEngine", name)


def test_ctrl_c_in_a_backtest_callback_is_keyboard_interrupt():
    days = pd.bdate_range("2024-01-02", periods=3)
    config = {"startDate": tv.convert_scalar(days[0].date(), "DATE"),
              "endDate": tv.convert_scalar(days[-1].date(), "DATE"),
              "strategyGroup": "stock", "cash": 1e6, "commission": 0.0, "tax": 0.0,
              "dataType": tv.Int(4), "matchingMode": tv.Int(3)}
    types = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
    times = [(d + pd.Timedelta(hours=15)).to_datetime64().astype("datetime64[ms]") for d in days]
    bar = tv.Table.from_pandas(pd.DataFrame({
        "symbol": ["600000.XSHG"] * 3, "tradeTime": times, "open": [10.0] * 3, "low": [10.0] * 3,
        "high": [10.0] * 3, "close": [10.0] * 3, "volume": [1000] * 3, "upLimitPrice": [0.0] * 3,
        "downLimitPrice": [0.0] * 3}), types=types)
    engine = tv.plugin_backtest_createBacktester(
        "kiBacktest", config, {"onBar": tv.FunctionDef(lambda context, msg, indicator: interrupting(0))})
    try:
        with pytest.raises(KeyboardInterrupt):
            tv.plugin_backtest_appendQuotationMsg(engine, bar)
    finally:
        tv.plugin_backtest_dropBacktestEngine("kiBacktest")
