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
import faulthandler
import threading

import pytest

import _tervanecpp as tv

ROUNDS = 30
STALL_SECONDS = 60


class Watchdog:
    """Ends the process with every thread's stack when `step` was not called
    for STALL_SECONDS."""

    def __enter__(self):
        self.step()
        return self

    @staticmethod
    def step():
        faulthandler.dump_traceback_later(STALL_SECONDS, exit=True)

    def __exit__(self, *exc):
        faulthandler.cancel_dump_traceback_later()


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


def test_parallel_work_writing_the_table_its_query_reads_never_hangs(two_tables):
    s = two_tables
    s.exec("def g(x){ ploop(def(i){ tableInsert(pyCyT1, i, 1.0) }, [1,2,3,4]); return x }")
    with Watchdog() as watchdog:
        for _ in range(ROUNDS):
            try:
                s.exec("select g(v) as w from pyCyT1 where id = 0")
            except Exception as e:  # noqa: BLE001
                assert "Deadlock:" in str(e)
            watchdog.step()
    # The rows the work appended are whole; the ten first are untouched.
    rows = s.exec("size(pyCyT1)")
    assert s.exec("exec count(*) from pyCyT1 where v = 1.0 and id >= 1 and id <= 4") == rows - 10
    assert s.exec("exec count(*) from pyCyT1 where v = 0.0") == 10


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
