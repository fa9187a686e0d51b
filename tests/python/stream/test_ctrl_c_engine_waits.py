"""A Ctrl-C ends each wait an append to a stream engine may be in: for the
engine's lock (another thread's append computes), for the engine's turn to
write its outputs (an earlier append's write waits), and for the output
table's lock (another thread holds it). The append ends with
KeyboardInterrupt well before the holder lets go and leaves the engine as
it found it (a batch computed but not written is taken back); the engine
takes appends again afterwards.

Each case runs in a child interpreter that gets a real SIGINT. The child's
holder thread holds the engine or its output table (its function waits for
the main thread's word, 30 s at most); the child says "waiting" once its
main thread is inside the append, and the parent sends the signal then. The
time bounds only guard against a hang."""
import os
import textwrap

import pytest
from stream_waits import run_interrupted

CHILD = r"""
import signal, sys, threading, time
import numpy as np, pandas as pd
import _tervanecpp as tv

# Ctrl-C raises KeyboardInterrupt here even where this interpreter started
# with SIGINT ignored (as a job a shell put in the background does).
signal.signal(signal.SIGINT, signal.default_int_handler)

tv.tv_init([])
def frame(sym, t, p):
    return pd.DataFrame({"sym": sym, "t": np.array(t, dtype=np.int64), "p": [float(x) for x in p]})
FIRST = frame(["a", "b"], [1, 15], [1.0, 2.0])  # closes the time-series engine's window 10
SECOND = frame(["a", "c"], [16, 30], [3.0, 4.0])  # closes window 20
s = tv.Session()
s.exec("share(table(take(0, 0) as x), `kHeld); share(table(take(0, 0) as x), `kGo)")
HOLD_ON = "def holdOn(v){ tableInsert(kHeld, 1); for (i in 0:3000) { if (size(kGo) > 0) break; sleep(10) }; return v }"
s.exec(HOLD_ON)
s.variable({"out": tv.create_stream_table(dict(zip(["c0", "c1", "c2"], @OUTTYPES@)), 0, 100)})
s.exec("share(out, 'kOut')")
s.variable({"dummy": FIRST.iloc[0:0]})
s.exec("eE = " + @MAKE@)
engine = s.exec("eE")
h = tv.Session()
h.exec(HOLD_ON)
h.variable({"eE": engine, "first": FIRST})
s.variable({"first": FIRST})

def counted():
    return int(s.exec("exec numRows from getStreamEngineStat()[" + repr(@TYPE@) + "] where name = 'cE'")[0])

holder = threading.Thread(target=lambda: h.exec(@HOLD@))
holder.start()
while s.exec("size(kHeld)") == 0 and holder.is_alive():
    time.sleep(0.01)
assert holder.is_alive(), "the holder ended before it held"

@SETUP@

def act():
    tv._tableInsert(engine, SECOND)

main = threading.main_thread().ident

def say_waiting():
    # Once the main thread is inside act(): it waits there.
    while sys._current_frames()[main].f_code.co_name != "act":
        time.sleep(0.01)
    print("waiting", flush=True)

threading.Thread(target=say_waiting, daemon=True).start()
try:
    act()
    print("applied", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(holder.is_alive(), flush=True)
s.exec("tableInsert(kGo, 1)")
holder.join()
for t in threads:
    t.join()
print(counted(), s.exec("size(kOut)"), flush=True)
# The engine takes appends again.
tv._tableInsert(engine, SECOND)
print(counted(), flush=True)
tv._global_call("dropStreamEngine", "cE")
"""

# The holder's append to the engine computes (its metric waits), or the
# holder holds the output table (a query whose function waits).
HOLDS_ENGINE = "tableInsert(eE, first)"
HOLDS_OUTPUT = "exec holdOn(1) from kOut"
NO_THREADS = "threads = []"
# A second thread's append computes, then its write waits for the output
# table; the main thread's append then waits for its turn to write.
AN_EARLIER_WRITE = """
w = tv.Session()
w.variable({"eE": engine, "first": FIRST})
threads = [threading.Thread(target=lambda: w.exec("tableInsert(eE, first)"))]
threads[0].start()
while counted() < 2:
    time.sleep(0.01)
"""

ROWS = ["STRING", "LONG", "DOUBLE"]
REACTIVE = "createReactiveStateEngine('cE', [<t>, <METRIC(p)>], dummy, kOut, 'sym')"
TIME_SERIES = "createTimeSeriesEngine('cE', 10, 10, [<sum(METRIC(p))>, <count(p)>], dummy, kOut, 't', false)"
CROSS = "createCrossSectionalEngine('cE', [<sum(METRIC(p))>, <count(p)>], dummy, kOut, 'sym', 'perBatch')"
FILTER = "streamFilter('cE', dummy, dict(['condition', 'handler'], [<gt(METRIC(p), -1.0)>, kOut]))"
BROADCAST = "createStreamBroadcastEngine('cE', dummy, [kOut])"

CASES = [
    # (name, maker, output column types, stat table, what the holder holds, setup,
    #  (rows counted, output rows) once the holder let go, rows counted after one more append)
    ("reactive: engine lock", REACTIVE.replace("METRIC", "holdOn"), ROWS, "ReactiveStreamEngine", HOLDS_ENGINE,
     NO_THREADS, "2 2", "4"),
    ("time series: engine lock", TIME_SERIES.replace("METRIC", "holdOn"), ["LONG", "DOUBLE", "LONG"], "TimeSeriesEngine",
     HOLDS_ENGINE, NO_THREADS, "2 1", "4"),
    ("cross sectional: engine lock", CROSS.replace("METRIC", "holdOn"), ["TIMESTAMP", "DOUBLE", "LONG"],
     "CrossSectionalEngine", HOLDS_ENGINE, NO_THREADS, "2 1", "4"),
    ("filter: engine lock", FILTER.replace("METRIC", "holdOn"), ROWS, "StreamFilter", HOLDS_ENGINE, NO_THREADS,
     "2 2", "4"),
    ("reactive: output table", REACTIVE.replace("METRIC", "abs"), ROWS, "ReactiveStreamEngine", HOLDS_OUTPUT,
     NO_THREADS, "0 0", "2"),
    ("time series: output table", TIME_SERIES.replace("METRIC", "abs"), ["LONG", "DOUBLE", "LONG"], "TimeSeriesEngine",
     HOLDS_OUTPUT, NO_THREADS, "0 0", "2"),
    ("cross sectional: output table", CROSS.replace("METRIC", "abs"), ["TIMESTAMP", "DOUBLE", "LONG"],
     "CrossSectionalEngine", HOLDS_OUTPUT, NO_THREADS, "0 0", "2"),
    ("filter: output table", FILTER.replace("METRIC", "abs"), ROWS, "StreamFilter", HOLDS_OUTPUT, NO_THREADS,
     "0 0", "2"),
    ("broadcast: output table", BROADCAST, ROWS, "StreamBroadcastEngine", HOLDS_OUTPUT, NO_THREADS, "0 0", "2"),
    # The earlier append's rows are written once the holder lets go; the
    # main thread's batch, computed on them, is taken back.
    ("reactive: turn", REACTIVE.replace("METRIC", "abs"), ROWS, "ReactiveStreamEngine", HOLDS_OUTPUT,
     AN_EARLIER_WRITE, "2 2", "4"),
    ("time series: turn", TIME_SERIES.replace("METRIC", "abs"), ["LONG", "DOUBLE", "LONG"], "TimeSeriesEngine",
     HOLDS_OUTPUT, AN_EARLIER_WRITE, "2 1", "4"),
    ("cross sectional: turn", CROSS.replace("METRIC", "abs"), ["TIMESTAMP", "DOUBLE", "LONG"], "CrossSectionalEngine",
     HOLDS_OUTPUT, AN_EARLIER_WRITE, "2 1", "4"),
]


def child_script(make, types, stat, hold, setup):
    script = textwrap.dedent(CHILD)
    return (script.replace("@OUTTYPES@", repr(types)).replace("@MAKE@", repr(make)).replace("@TYPE@", repr(stat))
            .replace("@HOLD@", repr(hold)).replace("@SETUP@", textwrap.dedent(setup)))


@pytest.mark.parametrize("make, types, stat, hold, setup, after, again", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_ctrl_c_ends_a_wait_of_an_engine_append_and_takes_nothing(make, types, stat, hold, setup, after, again):
    run_interrupted(child_script(make, types, stat, hold, setup),
                    [("counts", after), ("counts after one more append", again)])


SIMULATOR = r"""
import os, signal, sys, threading, time
sys.path.insert(0, os.path.join(@HERE@, "..", "simulator"))
import _tervanecpp as tv
from simulator_frames import (DETAIL_TYPES, ORDER_MAP, ORDER_TYPES, QUOTE_MAP, QUOTE_TYPES, SNAPSHOT_TYPES, ask, at,
                              orders, quotes, table)

signal.signal(signal.SIGINT, signal.default_int_handler)
tv.tv_init([])
s = tv.Session()
s.exec("share(table(take(0, 0) as x), `kHeld); share(table(take(0, 0) as x), `kGo)")
s.exec("def holdOn(v){ tableInsert(kHeld, 1); for (i in 0:3000) { if (size(kGo) > 0) break; sleep(10) }; return v }")
out = tv.create_stream_table({"orderId": "LONG", "m": "DOUBLE"}, 0, 100)
s.variable({"dummy": tv.create_stream_table(DETAIL_TYPES, 0, 1), "out": out})
# The simulator's order details go to an engine whose metric waits.
s.exec("details = createReactiveStateEngine('simWaitDetails', <holdOn(orderPrice)>, dummy, out, 'orderId')")
engine = tv.createMatchingEngineSimulator(
    "simWait", "XSHE", {"dataType": 0.0, "latency": -1.0, "outputOrderBook": 1.0, "outputInterval": 60000.0},
    table(quotes([]), QUOTE_TYPES), QUOTE_MAP, table(orders([]), ORDER_TYPES), ORDER_MAP, s.exec("details"), None,
    tv.create_stream_table(SNAPSHOT_TYPES, 0, 100))
engine.insert_market(quotes([ask("000001", at(9, 59), 10.0, 1000, 1)]))
holder = threading.Thread(target=lambda: engine.insert_order(orders([("000001", at(10, 0, 0), 5, 9.0, 100, 1, 0)])))
holder.start()
while s.exec("size(kHeld)") == 0 and holder.is_alive():
    time.sleep(0.01)
assert holder.is_alive(), "the holder ended before it held"

def act():
    engine.insert_market(quotes([ask("000001", at(10, 0, 1), 10.0, 10, 2)]))

main = threading.main_thread().ident

def say_waiting():
    while sys._current_frames()[main].f_code.co_name != "act":
        time.sleep(0.01)
    print("waiting", flush=True)

threading.Thread(target=say_waiting, daemon=True).start()
try:
    act()
    print("applied", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(holder.is_alive(), flush=True)
s.exec("tableInsert(kGo, 1)")
holder.join()
print(tv._rows(out), flush=True)
act()  # the simulator takes messages again
print("again", flush=True)
engine.drop()
"""


def test_ctrl_c_ends_a_wait_for_a_simulator_another_thread_feeds():
    """The holder's order holds the simulator while its order details'
    engine computes; the main thread's quote waits for it."""
    here = os.path.dirname(os.path.abspath(__file__))
    run_interrupted(textwrap.dedent(SIMULATOR).replace("@HERE@", repr(here)), [("details", "1"), ("again", "again")])
