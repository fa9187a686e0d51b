"""Sessions on Python threads whose waits could close a circle: two
statements that each write one shared table and read the other, a query
whose parallel work writes the table it reads, a subscriber coming and going
while another thread converts the stream table and a third reads a topic's
statistics, and schema reads during schema changes. None of them hangs or
crashes: a statement whose wait would close a cycle fails whole with the
deadlock error, everything else goes on.

The loops are bounded in rounds. A watchdog (faulthandler's own thread,
which needs no GIL) prints every thread's stack and ends the process when no
step ended for a minute."""
import threading

import pytest

import _tervanecpp as tv

from stall_watchdog import STALL_SECONDS, Watchdog

ROUNDS = 30


@pytest.fixture
def two_tables():
    s = tv.Session()
    for name in ("pyCyT1", "pyCyT2"):
        s.exec("share(table(til(10) as id, take(0.0, 10) as v), `%s)" % name)
    yield s
    for name in ("pyCyT1", "pyCyT2", "pyCySchema"):
        try:
            tv._undef(name, tv.SHARED)
        except Exception:  # noqa: BLE001 - not every test shares each
            pass


SHAPES = [
    # (name, setup, statement, what one statement adds to each v of {a})
    ("update", "", "update {a} set v = v + (exec count(*) from {b} where id < 10)", 10),
    ("function", "def bump(){{ update {a} set v = v + (exec count(*) from {b} where id < 10); return 0 }}", "bump()", 10),
    ("where in", "", "update {a} set v = v + 1 where id in (exec id from {b} where id < 100)", 1),
    ("ej", "", "update {a} set v = v + (exec count(*) from ej({a}, select id, v as w from {b}, `id))", 10),
    ("delete", "", "delete from {a} where id > (exec max(id) from {b})", 0),
    ("update!", "", "update!({a}, `v, <v + size(select id from {b} where id < 10)>)", 10),
]


@pytest.mark.parametrize("name,setup,statement,step", SHAPES, ids=[s[0] for s in SHAPES])
def test_two_statements_each_writing_one_table_and_reading_the_other_never_hang(two_tables, name, setup, statement,
                                                                              step):
    done = [0, 0]
    errors = []
    with Watchdog() as watchdog:
        def session(w):
            a, b = ("pyCyT1", "pyCyT2") if w == 0 else ("pyCyT2", "pyCyT1")
            s = tv.Session()
            if setup:
                s.exec(setup.format(a=a, b=b))
            for _ in range(ROUNDS):
                try:
                    s.exec(statement.format(a=a, b=b))
                    done[w] += 1
                except Exception as e:  # noqa: BLE001 - the deadlock error is expected, the rest reported
                    if "Deadlock:" not in str(e):
                        errors.append(repr(e))
                watchdog.step()

        threads = [threading.Thread(target=session, args=(w,)) for w in range(2)]
        for t in threads:
            t.start()
        # A third session reads both tables meanwhile.
        s = two_tables
        for _ in range(ROUNDS):
            assert len(s.exec("select * from pyCyT1").to_pandas()) == 10
            assert s.exec("exec count(*) from pyCyT2") == 10
        for t in threads:
            t.join()
    assert errors[:5] == []
    for w, table in enumerate(("pyCyT1", "pyCyT2")):
        # Each statement applied whole or not at all.
        values = s.exec("exec v from %s" % table).to_list()
        assert values == [step * done[w]] * 10, (table, done)


def test_parallel_work_writing_the_table_its_query_reads_runs_whole(two_tables):
    # The workers act for the query: they append to the table it reads as
    # the query itself may, every time, never a part of them.
    s = two_tables
    s.exec("def g(x){ ploop(def(i){ tableInsert(pyCyT1, i, 1.0) }, [1,2,3,4]); return x }")
    with Watchdog() as watchdog:
        for _ in range(ROUNDS):
            assert s.exec("exec w from (select g(v) as w from pyCyT1 where id = 0)").to_list() == [0.0]
            watchdog.step()
    assert s.exec("size(pyCyT1)") == 10 + 4 * ROUNDS
    assert s.exec("exec count(*) from pyCyT1 where v = 1.0 and id >= 1 and id <= 4") == 4 * ROUNDS
    assert s.exec("exec count(*) from pyCyT1 where v = 0.0") == 10


@pytest.mark.parametrize("form", ["pcall", "ploop", "ploop writes"])
def test_parallel_workers_inside_an_update_use_the_table_it_holds(two_tables, form):
    """Two sessions each run `update pyCyT1 set v = v + 1 + 0 * sum(...)`
    whose parallel workers read pyCyT1 (or append to pyCyT2 and read
    pyCyT1): no false deadlock, every update whole."""
    s = two_tables
    s.exec("share(table(til(100000) as id, take(1.0, 100000) as v), `pyCyBig)")
    work = {"pcall": "sum(pcall(part, [0,1,2,3]))",
            "ploop": "sum(each(x -> x, ploop(part, [0,1,2,3])))",
            "ploop writes": "sum(each(x -> x, ploop(partWrites, [0,1,2,3])))"}[form]
    errors = []
    try:
        with Watchdog() as watchdog:
            def session():
                x = tv.Session()
                x.exec("def part(i){ return exec sum(v) from pyCyBig where id % 4 = i }; "
                       "def partWrites(i){ tableInsert(pyCyT2, 100 + i, 1.0); return exec sum(v) from pyCyBig }")
                for _ in range(ROUNDS // 3 * 2):
                    try:
                        x.exec("update pyCyBig set v = v + 1 + 0 * %s" % work)
                    except Exception as e:  # noqa: BLE001 - nothing may fail
                        errors.append(repr(e))
                    watchdog.step()

            threads = [threading.Thread(target=session) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        assert errors[:3] == []
        assert s.exec("exec distinct(v) from pyCyBig").to_list() == [1.0 + 2 * (ROUNDS // 3 * 2)]
        if form == "ploop writes":
            assert s.exec("size(pyCyT2)") == 10 + 4 * 2 * (ROUNDS // 3 * 2)
    finally:
        tv._undef("pyCyBig", tv.SHARED)


def test_a_call_on_a_thread_reading_the_table_its_query_holds_never_waits_for_writers(two_tables):
    """Two sessions append to pyCyT1 while two others run a query on it whose
    callOnThread function reads it again: the called thread acts for the
    query and never lets the appenders, who wait for the query, go first."""
    errors, appended = [], [0, 0]
    with Watchdog() as watchdog:
        def appender(w):
            x = tv.Session()
            for _ in range(ROUNDS * 2):
                x.exec("tableInsert(pyCyT1, 5000, 1.0)")
                appended[w] += 1
                watchdog.step()

        def reader():
            x = tv.Session()
            x.exec("def rd(){ return exec count(*) from pyCyT1 }")
            for _ in range(ROUNDS * 2):
                try:
                    assert x.exec("exec first(v) + callOnThread(rd) from pyCyT1 where id = 0") >= 10
                except Exception as e:  # noqa: BLE001 - nothing may fail
                    errors.append(repr(e))
                watchdog.step()

        threads = [threading.Thread(target=appender, args=(w,)) for w in range(2)]
        threads += [threading.Thread(target=reader) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors[:3] == []
    assert two_tables.exec("size(pyCyT1)") == 10 + sum(appended)


def test_subscriptions_statistics_and_conversions_of_a_stream_table_never_freeze():
    """A: to_pandas of a large stream table with a STRING column; B: subscribe
    and unsubscribe; C: another topic's statistics; D: a session query calling
    a Python function on the stream table."""
    n = 200000
    st = tv.create_stream_table({"id": "LONG", "s": "STRING"}, 0, n)
    tv._share(st, "pyCyStream")
    other = tv.create_stream_table({"id": "LONG"}, 0, 16)
    tv._share(other, "pyCyOther")
    s = tv.Session()
    s.exec("tableInsert(pyCyStream, long(til(%d)), string(til(%d)))" % (n, n))
    other_topic = other.subscribe("cyOther", lambda msg: None).submit()
    errors = []
    try:
        with Watchdog() as watchdog:
            def convert():
                for _ in range(ROUNDS // 3):
                    assert len(st.to_pandas()) == n
                    watchdog.step()

            def subscribe():
                for i in range(ROUNDS * 3):
                    st.subscribe("cy%d" % i, lambda msg: None).submit().unsubscribe()
                    watchdog.step()

            def stat():
                for _ in range(ROUNDS * 30):
                    assert other_topic.stat.processed_msg_count >= 0
                    watchdog.step()

            def query():
                q = tv.Session()
                for _ in range(ROUNDS // 3):
                    assert len(q.exec("select * from pyCyStream where id >= 0").to_pandas()) == n
                    watchdog.step()

            threads = [threading.Thread(target=f) for f in (convert, subscribe, stat, query)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    except Exception as e:  # noqa: BLE001
        errors.append(repr(e))
    finally:
        other_topic.unsubscribe()
        tv._undef("pyCyStream", tv.SHARED)
        tv._undef("pyCyOther", tv.SHARED)
    assert errors == []


def test_schema_reads_during_schema_changes_see_a_whole_schema(two_tables):
    s = two_tables
    s.exec("share(table(1 + til(100) as a, 1 + til(100) as b), `pyCySchema)")
    table = s.exec("pyCySchema")
    changing = threading.Event()
    changing.set()
    errors = []

    def changer():
        c = tv.Session()
        try:
            for _ in range(ROUNDS * 5):
                c.exec('addColumn(pyCySchema, "x", "DOUBLE")')
                c.exec('rename!(pyCySchema, "x", "y")')
                c.exec('reorderColumns!(pyCySchema, ["y", "a", "b"])')
                c.exec('dropColumns!(pyCySchema, "y")')
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))
        changing.clear()

    with Watchdog() as watchdog:
        t = threading.Thread(target=changer)
        t.start()
        seen = set()
        while changing.is_set() or not seen:
            types = table.types
            assert set(types) in ({"a", "b"}, {"a", "b", "x"}, {"a", "b", "y"}), types
            seen.add(tuple(types))
            assert len(table) == 100
            frame = table.to_pandas()
            assert len(frame) == 100 and set(frame.columns) == set(frame.columns) & {"a", "b", "x", "y"}
            watchdog.step()
        t.join()
    assert errors == []


# Stream engines whose output is a shared table that another session updates.
# Each makes the engine `eng` (named {e}) and its output {o}, one row in it
# already; `feed(who, i)` is a statement that feeds it (closing a window of
# the time-series engine at each append, one key per feeder). The output's
# column u only the updates change.
ENGINE_SHAPES = {
    "reactive": ("share(table(symbol(['Z']) as sym, [long(0)] as c, [long(0)] as u), `{o}); "
                 "eng = createReactiveStateEngine('{e}', [<cumsum(qty)>, <qty * 0>], "
                 "table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), {o}, `sym)",
                 "tableInsert(eng, table(symbol(['{who}', 'K']) as sym, [1, 2] as qty))"),
    "cross-sectional": ("share(table([timestamp(0)] as time, [long(0)] as c, [long(0)] as u), `{o}); "
                        "eng = createCrossSectionalEngine('{e}', [<sum(qty)>, <sum(qty) * 0>], "
                        "table(take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), {o}, `sym)",
                        "tableInsert(eng, table(symbol(['{who}', 'K']) as sym, [1, 2] as qty))"),
    "time-series": ("share(table([long(0)] as t, symbol(['Z']) as sym, [long(0)] as c, [long(0)] as u), `{o}); "
                    "eng = createTimeSeriesEngine('{e}', 1, 1, [<sum(qty)>, <sum(qty) * 0>], "
                    "table(take(long(0), 0) as t, take(symbol(['Z']), 0) as sym, take(long(0), 0) as qty), {o}, `t, , `sym)",
                    "tableInsert(eng, table([{i}, {i}] as t, symbol(['{who}', '{who}']) as sym, [1, 2] as qty))"),
}
ENGINE_ROUNDS = 20


def python_feed(kind, engine, who, i):
    if kind == "time-series":
        tv._tableInsert(engine, [i, i], [who, who], [1, 2])
    else:
        tv._tableInsert(engine, [who, "K"], [1, 2])


@pytest.mark.parametrize("inside", ["stat", "feed"])
@pytest.mark.parametrize("kind", list(ENGINE_SHAPES))
def test_a_stream_engine_and_its_output_table_never_wait_in_a_circle(kind, inside):
    """Session X feeds the engine, from a script and from Python, while
    session Y runs `update o set u = g(eng, i) + u + 1`, where g reads the
    engines' statistics or feeds the engine too. Only a true circle (Y holds
    o and waits for its output's turn while an earlier output waits for o)
    may be refused, and a refused update changes nothing. (Before, both
    sessions blocked for good.)"""
    make, feed = ENGINE_SHAPES[kind]
    name, out = "pyCyEng_" + kind.replace("-", "_"), "pyCyEngOut_" + kind.replace("-", "_")
    s = tv.Session()
    s.exec(make.format(e=name, o=out))
    engine = s.exec("eng")
    body = "s = getStreamEngineStat(); return 0" if inside == "stat" else feed.format(who="Y", i="i") + "; return 0"
    refused, errors, done = [0], [], [0]
    try:
        with Watchdog() as watchdog:
            def feeder():
                x = tv.Session()
                for i in range(1, ENGINE_ROUNDS * 2 + 1):
                    try:
                        if i % 2:
                            x.exec(feed.format(who="X", i=i), {"eng": engine})
                        else:
                            python_feed(kind, engine, "X", i)
                    except Exception as e:  # noqa: BLE001 - a true circle may refuse a feed
                        if "Deadlock:" not in str(e):
                            errors.append(repr(e))
                    watchdog.step()

            def updater():
                y = tv.Session()
                y.exec("def g(eng, i){ %s }" % body)
                for i in range(1, ENGINE_ROUNDS + 1):
                    try:
                        y.exec("update %s set u = g(eng, %d) + u + 1" % (out, i), {"eng": engine})
                        done[0] += 1
                    except Exception as e:  # noqa: BLE001
                        # An update whose own feed added rows to the table
                        # it updates is refused too (its values no longer fit).
                        if "Deadlock:" in str(e) or (inside == "feed" and "one value per row" in str(e)):
                            refused[0] += 1
                        else:
                            errors.append(repr(e))
                    watchdog.step()

            threads = [threading.Thread(target=f) for f in (feeder, updater)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        assert errors[:5] == []
        if inside == "stat":
            assert refused[0] == 0    # no circle: nothing refused
        # Each update applied whole: u counts the updates after the row came.
        u = s.exec("exec u from %s" % out).to_list()
        assert u[0] == done[0] and all(a >= b for a, b in zip(u, u[1:])), (done, u[:10])
    finally:
        tv._global_call("dropStreamEngine", name)
        tv._undef(out, tv.SHARED)


CLEAN_TEXT = ("Deadlock: the statement waited for a shared table held by another statement that waits in turn for "
              "a table this one holds; it was stopped before it changed the table, and the other goes on")
WROTE_TEXT = ("Deadlock: the statement waited for a shared table held by another statement that waits in turn for "
              "a table this one holds; it was stopped, and the other goes on; its earlier writes were applied")
# The errors as a script reports them: the position of the refused call follows.
CYCLE_RUNS = 20


@pytest.fixture
def three_tables():
    s = tv.Session()
    for name in ("pyCyW1", "pyCyW2", "pyCyW3"):
        s.exec("share(table(til(10) as id, take(0.0, 10) as v), `%s)" % name)
    yield s
    for name in ("pyCyW1", "pyCyW2", "pyCyW3"):
        tv._undef(name, tv.SHARED)


@pytest.mark.parametrize("closer", ["writer", "other"])
@pytest.mark.parametrize("other_writes", [False, True], ids=["other clean", "other wrote"])
def test_a_statement_that_wrote_is_not_refused_while_one_that_did_not_may_be(three_tables, closer, other_writes):
    """Session W runs `select g(v, sync) from W1`: g appends to W2, then to
    W3. Session C runs `update W3 set v = v + h(v, sync)`: h (perhaps after
    an append to W2) appends to W1. Their waits close a circle: W holds W1
    and waits for W3, C holds W3 and waits for W1. Either may close it (the
    other is made to come a little later; the verdict holds either way).
    When C wrote nothing it is the one refused, leaving every table as it
    was, and W's statement completes with all its writes; when both wrote,
    the one refused says that its earlier writes were applied."""
    s = three_tables
    # The two meet inside their statements, holding their first tables, and
    # again after both statements ended, before the next run.
    meet, ended = threading.Barrier(2), threading.Barrier(2)

    def sync_for(party):
        def sync(_):
            meet.wait(timeout=STALL_SECONDS)
            if party == closer:
                # Lets the other wait first: only which of the two closes
                # the circle depends on it.
                threading.Event().wait(0.1)
            return 0
        return tv.FunctionDef(sync)

    results = {}
    with Watchdog() as watchdog:
        def writer():
            w = tv.Session()
            w.exec("def g(x, sync){ tableInsert(pyCyW2, 100, 1.0); sync(0); tableInsert(pyCyW3, 100, 1.0); return x }")
            for run in range(CYCLE_RUNS):
                try:
                    results["W", run] = w.exec("exec g(v, sync) as r from pyCyW1 where id = 0",
                                               {"sync": sync_for("writer")}).to_list()
                except Exception as e:  # noqa: BLE001 - judged below
                    results["W", run] = str(e)
                ended.wait(timeout=STALL_SECONDS)
                watchdog.step()

        def other():
            c = tv.Session()
            before = "tableInsert(pyCyW2, 200, 2.0); " if other_writes else ""
            c.exec("def h(x, sync){ %ssync(0); tableInsert(pyCyW1, 200, 2.0); return 1.0 }" % before)
            for run in range(CYCLE_RUNS):
                try:
                    c.exec("update pyCyW3 set v = v + h(v, sync)", {"sync": sync_for("other")})
                    results["C", run] = "done"
                except Exception as e:  # noqa: BLE001 - judged below
                    results["C", run] = str(e)
                ended.wait(timeout=STALL_SECONDS)
                watchdog.step()

        threads = [threading.Thread(target=f) for f in (writer, other)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    w_done = sum(results["W", run] == [0.0] for run in range(CYCLE_RUNS))
    c_done = sum(results["C", run] == "done" for run in range(CYCLE_RUNS))
    for run in range(CYCLE_RUNS):
        w, c = results["W", run], results["C", run]
        if not other_writes:
            # The statement that wrote is never the one refused.
            assert w == [0.0], (run, w, c)
            assert CLEAN_TEXT in c, (run, w, c)
        else:
            # One of the two is refused, and says its writes were applied.
            assert (w == [0.0]) != (c == "done"), (run, w, c)
            assert WROTE_TEXT in (c if w == [0.0] else w), (run, w, c)
    # What each applied, and nothing of what a refused statement did after
    # its refused wait.
    c_wrote = CYCLE_RUNS if other_writes else 0
    assert s.exec("exec count(*) from pyCyW2 where id = 100") == CYCLE_RUNS
    assert s.exec("exec count(*) from pyCyW2 where id = 200") == c_wrote
    assert s.exec("exec count(*) from pyCyW3 where id = 100") == w_done
    assert s.exec("exec count(*) from pyCyW1 where id = 200") == c_done
    assert s.exec("exec v from pyCyW3 where id < 10").to_list() == [float(c_done)] * 10
    assert s.exec("size(pyCyW1)") == 10 + c_done
