"""A lock that a stream engine or a synchronized dictionary holds while the
user's code runs (an engine's metrics or filter conditions, the functions of
dictUpdate!), and a shared table that code reads, held by another session
that waits for that lock (the engines' statistics, a feed, a read of the
dictionary). Each round the two meet inside: the engine's side holding its
lock, the other holding the table; then each waits for what the other
holds. Before, both blocked for good; now one of the two is refused with the
deadlock error before it changed anything, and the other completes.

The loops are bounded in rounds; a watchdog (faulthandler's own thread,
which needs no GIL) prints every thread's stack and ends the process when no
step ended for a minute."""
import threading

import pytest

import _tervanecpp as tv

from stall_watchdog import STALL_SECONDS, Watchdog

ROUNDS = 20


class Meeting:
    """Where the two sessions meet once a round: `inside` on the engine's
    side (on `holder`'s thread only), `other` on the table holder's; only
    the first call after `arm()` meets. Both also meet at `ended` after
    their statements, so that neither starts the next round (taking its
    lock again) while the other's statement still waits for that lock."""

    def __init__(self, delay=0.0):
        self.barrier = threading.Barrier(2)
        self.ended = threading.Barrier(2)
        self.holder = None
        self.delay = delay  # how long `inside` lets the other go first
        self.armed = threading.local()

    def arm(self):
        self.armed.on = True

    def _meet(self):
        if getattr(self.armed, "on", False):
            self.armed.on = False
            self.barrier.wait(timeout=STALL_SECONDS)
            return True
        return False

    def inside_fn(self):
        def inside(_):
            if threading.current_thread() is self.holder and self._meet() and self.delay:
                threading.Event().wait(self.delay)
            return 0
        return tv.FunctionDef(inside)

    def other_fn(self):
        def other(_):
            self._meet()
            return 0
        return tv.FunctionDef(other)

    def rounds(self, watchdog, outcomes, party, numbers, statement):
        """Runs `statement(i)` for each round number i, armed to meet the
        other party, and records in `outcomes[party, i]` "done" or its error."""
        for i in numbers:
            self.arm()
            try:
                statement(i)
                outcomes[party, i] = "done"
            except Exception as e:  # noqa: BLE001 - judged by the caller
                outcomes[party, i] = str(e)
            self.ended.wait(timeout=STALL_SECONDS)
            watchdog.step()

    def play(self, holder, other):
        """Runs the two parties on threads of their own, `holder` the side
        that holds the engine's (or the dictionary's) lock, to their end."""
        threads = [threading.Thread(target=f) for f in (holder, other)]
        self.holder = threads[0]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


# Each engine `eng` named {e} reads the shared table {s} in what it computes
# (through rd, which meets the other session first), and writes {o}.
# `feed` is a statement feeding it one batch, which computes once (the
# time-series engine's batch opens a window and closes it).
ENGINES = {
    "reactive": ("share(table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as c), `{o}); "
                 "eng = createReactiveStateEngine('{e}', [<rd(qty)>], "
                 "table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), {o}, `sym)",
                 "tableInsert(eng, table(symbol(['{who}']) as sym, [1] as qty))"),
    "cross-sectional": ("share(table(take(timestamp(0), 0) as time, take(long(0), 0) as c), `{o}); "
                        "eng = createCrossSectionalEngine('{e}', [<sum(rd(qty))>], "
                        "table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), {o}, `sym)",
                        "tableInsert(eng, table(symbol(['{who}']) as sym, [1] as qty))"),
    "time-series": ("share(table(take(long(0), 0) as t, take(symbol(['Z']), 0) as sym, take(long(0), 0) as c), `{o}); "
                    "eng = createTimeSeriesEngine('{e}', 1, 2, [<sum(rd(qty))>], "
                    "table(take(long(0), 0) as t, take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), "
                    "{o}, `t, , `sym)",
                    "tableInsert(eng, table([2 * {i} + 1, 2 * {i} + 2] as t, symbol(['{who}', '{who}']) as sym, [1, 1] as qty))"),
    "filter": ("share(table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), `{o}); "
               "eng = streamFilter('{e}', table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), "
               "dict(['condition', 'handler'], [<0 < rd(qty)>, {o}]))",
               "tableInsert(eng, table(symbol(['{who}']) as sym, [1] as qty))"),
}


@pytest.fixture
def shared_s():
    s = tv.Session()
    s.exec("share(table(til(10) as id, take(0, 10) as v), `pyEmS)")
    yield s
    tv._undef("pyEmS", tv.SHARED)


@pytest.mark.parametrize("caller", ["stat", "feed"])
@pytest.mark.parametrize("kind", list(ENGINES))
def test_an_engine_computing_over_a_table_whose_holder_waits_for_the_engine_never_hangs(shared_s, kind, caller):
    """Session X feeds the engine; its metric (or condition) reads pyEmS.
    Session Y runs `update pyEmS set v = v + g(eng, i)`, where g reads the
    engines' statistics or feeds the engine too."""
    make, feed = ENGINES[kind]
    name, out = "pyEm_" + kind.replace("-", "_"), "pyEmOut_" + kind.replace("-", "_")
    meeting = Meeting()
    s = shared_s
    s.exec("def rd(x){ inside(0); return x * 0 + (exec count(*) from pyEmS) }; " + make.format(e=name, o=out),
           {"inside": meeting.inside_fn()})
    engine = s.exec("eng")
    body = "s = getStreamEngineStat()" if caller == "stat" else feed.format(who="Y", i="i")
    outcomes = {}
    try:
        with Watchdog() as watchdog:
            def feeder():
                x = tv.Session()
                meeting.rounds(watchdog, outcomes, "X", range(1, ROUNDS + 1),
                               lambda i: x.exec(feed.format(who="X", i=i), {"eng": engine}))

            def updater():
                y = tv.Session()
                y.exec("def g(eng, i){ other(0); %s; return 1 }" % body, {"other": meeting.other_fn()})
                meeting.rounds(watchdog, outcomes, "Y", range(1, ROUNDS + 1),
                               lambda i: y.exec("update pyEmS set v = v + g(eng, %d)" % (ROUNDS + 1 + i),
                                                {"eng": engine}))

            meeting.play(feeder, updater)
        x_done = sum(outcomes["X", i] == "done" for i in range(1, ROUNDS + 1))
        y_done = sum(outcomes["Y", i] == "done" for i in range(1, ROUNDS + 1))
        for i in range(1, ROUNDS + 1):
            # A true circle every round: exactly one of the two refused.
            refused = [outcomes[w, i] for w in "XY" if outcomes[w, i] != "done"]
            assert len(refused) == 1 and "Deadlock:" in refused[0], (i, outcomes["X", i], outcomes["Y", i])
        # A refused update changed nothing; a refused feed wrote nothing.
        assert s.exec("exec v from pyEmS").to_list() == [y_done] * 10
        # Each feed that completed wrote one row, a refused one none.
        assert s.exec("size(%s)" % out) == x_done + (y_done if caller == "feed" else 0)
    finally:
        tv._global_call("dropStreamEngine", name)
        tv._undef(out, tv.SHARED)


def test_a_whole_update_of_a_synchronized_dictionary_reading_a_table_whose_holder_reads_it_never_hangs(shared_s):
    """Session X runs dictUpdate! on a syncDict with a function that reads
    pyEmS; session Y runs `update pyEmS set v = v + h(d)`, where h reads the
    dictionary. A refused dictUpdate! changed no entry."""
    s = shared_s
    meeting = Meeting()
    d = s.exec("syncDict([1], [0.0])")
    outcomes = {}
    with Watchdog() as watchdog:
        def updater():
            x = tv.Session()
            x.exec("def f(old, p){ inside(0); return old + p + 0 * (exec count(*) from pyEmS) }",
                   {"inside": meeting.inside_fn()})
            meeting.rounds(watchdog, outcomes, "X", range(ROUNDS),
                           lambda i: x.exec("dictUpdate!(d, f, 1, 1.0)", {"d": d}))

        def reader():
            y = tv.Session()
            y.exec("def h(d){ other(0); return int(d[1] * 0) + 1 }", {"other": meeting.other_fn()})
            meeting.rounds(watchdog, outcomes, "Y", range(ROUNDS),
                           lambda i: y.exec("update pyEmS set v = v + h(d)", {"d": d}))

        meeting.play(updater, reader)
    for i in range(ROUNDS):
        refused = [outcomes[w, i] for w in "XY" if outcomes[w, i] != "done"]
        assert len(refused) == 1 and "Deadlock:" in refused[0], (i, outcomes["X", i], outcomes["Y", i])
    x_done = sum(outcomes["X", i] == "done" for i in range(ROUNDS))
    y_done = ROUNDS - x_done
    assert s.exec("d[1]", {"d": d}) == float(x_done)
    assert s.exec("exec v from pyEmS").to_list() == [y_done] * 10


def test_an_engine_shared_and_undefined_while_its_metric_looks_up_a_shared_table_never_hangs(shared_s):
    """Session X feeds a reactive engine whose metric reads pyEmS; session Y
    shares the engine under a name and undefines that name meanwhile. No
    circle: the estimate of what the engine holds, noted as it stops being
    shared, never waits for the engine (its metric may be waiting for the
    registry of shared tables, to look pyEmS up). Everything completes."""
    s = shared_s
    # The metric lets the undefinition start first: only whether the old
    # circle closes depends on it.
    meeting = Meeting(delay=0.05)
    make, feed = ENGINES["reactive"]
    s.exec("def rd(x){ inside(0); return x * 0 + (exec count(*) from pyEmS) }; " + make.format(e="pyEmReg", o="pyEmRegOut"),
           {"inside": meeting.inside_fn()})
    engine = s.exec("eng")
    errors, outcomes = [], {}
    try:
        with Watchdog() as watchdog:
            def feeder():
                x = tv.Session()
                meeting.rounds(watchdog, outcomes, "X", range(ROUNDS),
                               lambda i: x.exec(feed.format(who="X"), {"eng": engine}))

            def sharer():
                y = tv.Session()
                for _ in range(ROUNDS):
                    try:
                        y.exec("share(eng, 'pyEmRegShared')", {"eng": engine})
                        meeting.barrier.wait(timeout=STALL_SECONDS)
                        tv._undef("pyEmRegShared", tv.SHARED)
                    except Exception as e:  # noqa: BLE001 - nothing may fail
                        errors.append(repr(e))
                    meeting.ended.wait(timeout=STALL_SECONDS)
                    watchdog.step()

            meeting.play(feeder, sharer)
        assert errors[:3] == []
        assert [outcomes["X", i] for i in range(ROUNDS)] == ["done"] * ROUNDS
        assert s.exec("size(pyEmRegOut)") == ROUNDS
    finally:
        tv._global_call("dropStreamEngine", "pyEmReg")
        tv._undef("pyEmRegOut", tv.SHARED)
