"""Stopping the runtime while other threads convert values: Python values
to engine values and back (pandas frames, numpy arrays), DataFrames
appended to a reactive engine and to a subscribed stream table, scripts
given a frame and calls given an array. The stop waits for the conversions
under way and refuses those that start while it stops; nothing crashes, and
every failure a thread sees is a refusal of the stopped runtime.

The loops are bounded in cycles; each stop comes once every thread has done
work in the run it ends. A watchdog (faulthandler's own thread, which needs
no GIL) prints every thread's stack and ends the process when no cycle ended
for a minute."""
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from stall_watchdog import Watchdog

CYCLES = 30
ROWS = 50
STOPPED = "Please initialize Kalvero runtime first"
# What a call of a run that has ended may see besides the refusal: a run the
# stop ended, an engine the stop dropped.
ENDED = ("The runtime was stopped", "has been dropped")
FRAME = pd.DataFrame({"k": np.arange(ROWS, dtype=np.int32) % 5, "v": np.arange(ROWS, dtype=float),
                      "s": ["s%d" % i for i in range(ROWS)]})
ENGINE = ("createReactiveStateEngine('stopConvE', [<cumsum(v)>], table(1:0, ['k', 'v', 's'], ['INT', 'DOUBLE', 'STRING']), "
          "table(1:0, ['k', 'c'], ['INT', 'DOUBLE']), 'k')")


@pytest.fixture(autouse=True)
def stopped_runtime():
    """Every test starts and ends with the runtime stopped."""
    tv.tv_uninit()
    yield
    tv.tv_uninit()


def both_ways(run):
    out = tv.Table.from_pandas(FRAME).to_pandas()
    assert out.v.tolist() == FRAME.v.tolist()


def numpy_both_ways(run):
    assert tv._global_exec("x", {"x": FRAME.v.to_numpy()}).to_numpy().sum() == FRAME.v.sum()


def engine_append(run):
    tv._tableInsert(run["engine"], FRAME)


def stream_append(run):
    tv._tableInsert(run["stream"], FRAME)


def script_with_frame(run):
    assert run["session"].exec("exec sum(v) from x", {"x": FRAME}) == FRAME.v.sum()


def call_with_array(run):
    assert run["session"].call("add", FRAME.v.to_numpy(), 1.0).to_numpy().tolist() == (FRAME.v + 1).tolist()


WORKERS = {
    "conversions both ways": [both_ways, both_ways],
    "engine appends, scripts, calls and stream appends": [
        engine_append, stream_append, script_with_frame, call_with_array, numpy_both_ways, both_ways],
}


def start_run():
    """Starts the runtime and makes what the threads use in this run: a
    session, a reactive engine, a shared stream table whose subscriber
    converts every message to pandas."""
    tv.tv_init([])
    session = tv.Session()
    stream = tv.create_stream_table({"k": "INT", "v": "DOUBLE", "s": "STRING"}, 0, 1000)
    tv._share(stream, "stopConvS")
    stream.subscribe("stopConvH", lambda msg: msg.to_pandas(), msg_as_table=True, throttle=0).submit()
    return {"session": session, "engine": session.exec(ENGINE), "stream": stream}


@pytest.mark.parametrize("bodies", WORKERS.values(), ids=WORKERS.keys())
def test_stops_while_threads_convert_refuse_or_finish_the_conversions(bodies):
    current = {}
    changed = threading.Condition()
    done = [0] * len(bodies)
    stop = threading.Event()
    unexpected = []

    def work(k, body):
        while not stop.is_set():
            with changed:
                run = dict(current)
            try:
                body(run)
            except Exception as e:  # noqa: BLE001 - the refusals are expected, the rest reported
                if STOPPED not in str(e) and not any(text in str(e) for text in ENDED):
                    unexpected.append(repr(e))
                continue
            with changed:
                if run.get("cycle") == current.get("cycle"):
                    done[k] += 1
                    changed.notify_all()

    threads = [threading.Thread(target=work, args=(k, body)) for k, body in enumerate(bodies)]
    with Watchdog() as watchdog:
        try:
            for cycle in range(CYCLES):
                run = start_run()
                with changed:
                    current.clear()
                    current.update(run, cycle=cycle)
                    done[:] = [0] * len(bodies)
                if cycle == 0:
                    for t in threads:
                        t.start()
                # Stopped once every thread has done work in this run (the
                # bound guards against a hang only).
                with changed:
                    assert changed.wait_for(lambda: min(done) >= 1, timeout=120), (cycle, done)
                tv.tv_uninit()
                watchdog.step()
        finally:
            stop.set()
            for t in threads:
                if t.is_alive():
                    t.join()
    assert unexpected == []
    # The next run converts as before.
    tv.tv_init([])
    both_ways(None)


def test_conversions_run_again_once_the_runtime_has_stopped():
    """Only a conversion that starts while the runtime stops is refused:
    once stopped, values convert as before the first start, on a cache built
    anew."""
    tv.tv_init([])
    table = tv.Table.from_pandas(FRAME)
    tv.tv_uninit()
    assert table.to_pandas().s.tolist() == FRAME.s.tolist()
    assert tv.Table.from_pandas(FRAME).to_pandas().v.tolist() == FRAME.v.tolist()
