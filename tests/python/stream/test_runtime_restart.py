"""A stop of the runtime (tv_uninit) ends what the run's sessions made: its
subscriptions, stream engines, simulators and shared names. A new run makes
each again under the same names and it works; the Python objects of the old
run raise a clear error or do no harm."""
import os
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from stream_waits import wait_until

E = tv.EngineType
TICK = {"sym": "STRING", "time": "TIMESTAMP", "qty": "LONG"}
SIM_QUOTE = {"sym": "STRING", "time": "TIMESTAMP", "src": "INT", "type": "INT", "price": "DOUBLE", "qty": "LONG",
             "buyNo": "LONG", "sellNo": "LONG", "dir": "INT", "seq": "LONG"}
SIM_ORDER = {"sym": "STRING", "time": "TIMESTAMP", "type": "INT", "price": "DOUBLE", "qty": "LONG", "dir": "INT",
             "id": "LONG"}
SIM_FILLS = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
             "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
             "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}


def ticks(qty):
    return pd.DataFrame({"sym": ["A", "B", "A"][:len(qty)],
                         "time": np.arange(1, len(qty) + 1).astype("datetime64[ms]"), "qty": qty})


def frame(rows, types):
    out = pd.DataFrame(rows or None, columns=list(types))
    out["time"] = out["time"].astype("datetime64[ms]")
    return tv.Table.from_pandas(out, types=types)


class Run:
    """One run's objects, all under fixed names: a shared stream table
    "restart_ticks", a Python subscriber "restart_copy" and a reactive state
    engine "restart_rse" subscribed as "restart_feed" that writes cumulative
    sums to the shared table "restart_out", and a simulator "restart_sim"."""

    def __init__(self):
        self.got = []
        self.ticks = tv.create_stream_table(TICK, 0, 100)
        tv._share(self.ticks, "restart_ticks")
        self.out = tv.create_stream_table({"sym": "STRING", "c": "LONG"}, 0, 100)
        tv._share(self.out, "restart_out")
        self.engine = tv._create_engine(E.ReactiveStateEngine, "restart_rse", [tv._parseExpr(tv.String("cumsum(qty)"))],
                                        tv.create_stream_table(TICK, 0, 1), self.out, "sym")
        self.copy = self.ticks.subscribe("restart_copy", lambda m: self.got.extend(m.to_pandas().qty),
                                         msg_as_table=True, throttle=0).submit()
        self.feed = self.ticks.subscribe("restart_feed", self.engine, msg_as_table=True, throttle=0).submit()
        self.fills = tv.create_stream_table(SIM_FILLS, 0, 100)
        self.sim = tv.createMatchingEngineSimulator(
            "restart_sim", "XSHE", {"dataType": 0.0, "latency": -1.0}, frame([], SIM_QUOTE),
            {"symbol": "sym", "timestamp": "time", "sourceType": "src", "orderType": "type", "price": "price",
             "qty": "qty", "buyNo": "buyNo", "sellNo": "sellNo", "direction": "dir", "seqNum": "seq"},
            frame([], SIM_ORDER),
            {"symbol": "sym", "timestamp": "time", "orderType": "type", "price": "price", "qty": "qty",
             "direction": "dir", "orderId": "id"},
            self.fills)

    def check_works(self):
        """Rows reach both subscribers; the simulator fills an order."""
        tv._tableInsert(self.ticks, ticks([1, 2, 3]))
        assert wait_until(lambda: len(self.got) == 3 and tv._rows(self.out) == 3)
        assert self.got == [1, 2, 3]
        assert tv.Session().exec("exec c from restart_out").to_list() == [1, 2, 4]
        t = np.datetime64("2024-01-02T09:31:00.000")
        self.sim.insert_market(frame([("000001", t, 0, 2, 10.0, 1000, 0, 1, 2, 1)], SIM_QUOTE))
        self.sim.insert_order(frame([("000001", t, 5, 10.0, 300, 1, 7)], SIM_ORDER))
        assert 300 in self.fills.to_pandas().tradeQty.tolist()


def restart():
    tv.tv_uninit()
    tv.tv_init([])


def test_a_restarted_runtime_makes_everything_again_under_the_same_names():
    old = Run()
    old.check_works()
    restart()

    # Nothing of the old run is left.
    assert tv._global_exec("defined('restart_ticks')").to_python() is False
    assert "restart_rse" not in str(tv._global_exec("getStreamEngineStat()"))
    for action in ("restart_copy", "restart_feed"):
        with pytest.raises(tv.ProgrammingError, match="does not exist"):
            tv.Topic.get_with_detail("restart_ticks", action).stat
    assert all(entry[0] != "restart_sim" for entry in tv.MatchingEngineSimulator.list())

    new = Run()
    new.check_works()

    # The old run's objects: a clear error, or no effect on the new run.
    for use in (lambda: old.copy.unsubscribe(), lambda: old.feed.stat, lambda: old.copy.processed_offset):
        with pytest.raises(tv.ProgrammingError, match=r"^The subscription <local>/restart_ticks/restart_\w+ ended "
                                                      r"when the runtime was stopped; subscribe again\.$"):
            use()
    assert str(old.copy) == "<local>/restart_ticks/restart_copy"
    assert not old.ticks.is_shared
    tv._tableInsert(old.ticks, ticks([9]))   # a table of its own now: no subscriber of the new run sees it
    with pytest.raises(tv.ProgrammingError, match=r"^Must subscribe shared streaming table\.$"):
        old.ticks.subscribe("restart_again", lambda m: None)
    with pytest.raises(RuntimeError, match="restart_rse has been dropped"):
        tv._tableInsert(old.engine, ticks([1]))
    with pytest.raises(RuntimeError, match="must pass a engine"):
        old.sim.insert_order(frame([], SIM_ORDER))
    # A topic made from its parts names the new run's subscription.
    assert tv.Topic.get_with_detail("restart_ticks", "restart_copy").processed_offset == 2

    tv._tableInsert(new.ticks, ticks([4]))
    assert wait_until(lambda: len(new.got) == 4 and tv._rows(new.out) == 4)
    assert new.got == [1, 2, 3, 4] and tv._rows(old.out) == 3
    new.copy.unsubscribe()
    new.feed.unsubscribe()
    new.sim.drop()
    tv._global_call("dropStreamEngine", "restart_rse")
    tv._undef("restart_ticks", tv.SHARED)
    tv._undef("restart_out", tv.SHARED)


def test_a_stop_does_not_wait_for_a_handler_call_in_progress():
    st = tv.create_stream_table(TICK, 0, 100)
    tv._share(st, "restart_slow")
    entered, release, done = threading.Event(), threading.Event(), threading.Event()

    def handler(msg):
        entered.set()
        release.wait(60)
        done.set()

    st.subscribe("restart_slow_h", handler, msg_as_table=True, throttle=0).submit()
    tv._tableInsert(st, ticks([1]))
    assert entered.wait(60)
    restart()                      # returns while the handler still runs
    assert not done.is_set()
    release.set()
    assert done.wait(60)
    again = tv.create_stream_table(TICK, 0, 100)
    tv._share(again, "restart_slow")
    got = []
    topic = again.subscribe("restart_slow_h", lambda m: got.append(len(m)), msg_as_table=True, throttle=0).submit()
    tv._tableInsert(again, ticks([1, 2]))
    assert wait_until(lambda: got == [2])
    topic.unsubscribe()
    tv._undef("restart_slow", tv.SHARED)


def test_an_exit_without_a_stop_ends_everything_quietly(run_python):
    # The runtime still running at exit is finalized then, with the run's
    # subscriptions, engines (one with a Python handler) and simulator live.
    done = run_python(
        """
        import sys
        sys.path.insert(0, %r)
        import _tervanecpp as tv
        import test_runtime_restart as restart
        tv.tv_init([])
        run = restart.Run()
        run.check_works()
        tv._create_engine(tv.EngineType.StreamFilterEngine, "restart_filter", tv.create_stream_table(restart.TICK, 0, 1),
                          [{"condition": tv._parseExpr(tv.String("qty > 1")), "handler": tv.FunctionDef(lambda m: None)}])
        print("live")
        """ % os.path.dirname(os.path.abspath(__file__))
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["live"]


def test_a_stop_ends_the_run_s_scripts_and_nothing_they_write_reaches_the_next_run():
    """A script handler and a Session.exec on another thread are in their loops
    when the runtime stops; after the loop each would write 1 to the shared
    table restart_late, which the next run makes again and writes 2 to."""
    s = tv.Session()
    tv._share(tv.create_stream_table({"x": "INT"}, 0, 16), "restart_in")
    s.exec("share(table(take(0, 0) as x), `restart_late); share(table(take(0, 0) as x), `restart_busy)")
    loop = "tableInsert(restart_busy, 1); for (i in 0:%d) sleep(5); tableInsert(restart_late, 1)"
    s.exec("def busyHandler(msg){ %s }" % (loop % 300))
    topic = s.exec("restart_in").subscribe("restart_busy_h", s.exec("busyHandler"), msg_as_table=True,
                                           throttle=0).submit()
    outcome = []

    def run_exec():
        try:
            tv.Session().exec(loop % 400)
            outcome.append("ended")
        except Exception as e:  # noqa: BLE001 - the stop's error is the outcome
            outcome.append(str(e))

    s.exec("tableInsert(restart_in, 1)")
    runner = threading.Thread(target=run_exec)
    runner.start()
    assert wait_until(lambda: s.exec("size(restart_busy)") == 2)
    restart()
    runner.join()
    assert len(outcome) == 1 and "The runtime was stopped" in outcome[0], outcome
    s = tv.Session()
    s.exec("share(table(take(0, 0) as x), `restart_late); tableInsert(restart_late, 2)")
    assert s.exec("exec x from restart_late").to_list() == [2]
    del topic
    tv._undef("restart_late", tv.SHARED)
