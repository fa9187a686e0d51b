"""Reads of a stored (partitioned) table while sessions of the same process
append to it and drop its partitions: every read sees one state of the
table, whether a query, a built-in given the table, an index into it or a
conversion of the table Python holds. Each row holds v = 1.5 * id, so a
read that mixes two states shows as sum(v) != 1.5 * sum(id), a count that
differs from the column lengths, or a failed read. The loops are bounded in
rounds; a join timeout only catches a hang."""
import threading

import pytest

import _tervanecpp as tv

BATCHES = 300
BATCH = 50
MAX_READS = 20000
HANG = 600  # seconds: far above what the loops take on a loaded machine
LIMIT = BATCHES * BATCH  # more rows than the table ever holds


def make_table(path):
    setup = tv.Session()
    setup.exec('db = database("%s", "RANGE", 1000 * til(%d))' % (path, BATCHES * BATCH // 1000 + 2))
    setup.exec('createPartitionedTable(db, table(take(0, 0) as id, take(0.0, 0) as v), "pt", "id")')
    return setup, 'loadTable("%s", "pt")' % path


def writer(path, table, drop, start, done, failures):
    """Appends BATCHES batches of BATCH rows (v = 1.5 * id); with `drop`, drops
    an older partition now and then."""
    s = tv.Session()
    try:
        start.wait()
        for b in range(BATCHES):
            s.exec("ids = %d + til(%d); tableInsert(%s, ids, 1.5 * ids)" % (b * BATCH, BATCH, table))
            if drop and b % 40 == 39:
                s.exec('dropPartition("%s", %d, "pt")' % (path, b * BATCH // 1000 - 1))
    except Exception as e:  # noqa: BLE001 - reported below
        failures.append("writer: %r" % e)
    finally:
        done.set()


@pytest.mark.parametrize("drop", [False, True], ids=["append", "append_and_drop"])
def test_queries_see_one_state_while_others_write(request, drop):
    path = "dfs://reads_%s" % request.node.callspec.id
    setup, table = make_table(path)
    failures = []
    done = threading.Event()
    start = threading.Barrier(3, timeout=HANG)  # the writer starts with both readers running

    reads = [0, 0]

    def reader(which):
        s = tv.Session()
        try:
            start.wait()
            # At least one read, however the threads are scheduled.
            while reads[which] == 0 or (not done.is_set() and reads[which] < MAX_READS and len(failures) < 5):
                reads[which] += 1
                if which == 0:
                    n, ids, vs = s.exec("exec [count(*), sum(id), sum(v)] from %s" % table).to_list()
                    ids = ids or 0
                    vs = vs or 0.0
                    if vs != 1.5 * ids or (n == 0) != (ids == 0 and vs == 0):
                        failures.append("count %s, sum(id) %s, sum(v) %s" % (n, ids, vs))
                else:
                    got = s.exec("select id, v from %s" % table).to_pandas()
                    if not (got.v == 1.5 * got.id).all():
                        failures.append("select: rows whose v is not 1.5 * id")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append("reader: %r" % e)

    threads = [threading.Thread(target=writer, args=(path, table, drop, start, done, failures))]
    threads += [threading.Thread(target=reader, args=(k,)) for k in (0, 1)]
    run_all(threads, failures)
    assert reads[0] > 0 and reads[1] > 0
    n, ids = setup.exec("exec [count(*), sum(id)] from %s" % table).to_list()
    if not drop:
        assert n == BATCHES * BATCH and ids == sum(range(BATCHES * BATCH))


def run_all(threads, failures):
    """Starts the threads, waits for them under the hang guard, and checks
    that none hangs and nothing failed."""
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert failures == []


def whole(ids, vs):
    """Why the columns `ids` and `vs` (sequences of one read) are not of one
    state of the table, or None."""
    if len(ids) != len(vs):
        return "%d ids, %d values" % (len(ids), len(vs))
    if sum(vs) != 1.5 * sum(ids):
        return "sum(id) %s, sum(v) %s" % (sum(ids), sum(vs))
    return None


def read_pandas(s, handle, table):
    """to_pandas of the table Python holds."""
    df = handle.to_pandas()
    if df.isna().any().any():
        return "nulls in the frame: columns of different lengths"
    return whole(list(df.id), list(df.v))


def read_python_index(s, handle, table):
    """The rows of the table Python holds, by a slice."""
    got = handle[0:LIMIT].to_pandas()
    return whole(list(got.id), list(got.v))


def read_join(s, handle, table):
    """An equi-join of the stored table with an in-memory one."""
    got = s.exec("ej(%s, keys, `id)" % table).to_pandas()
    return whole(list(got.id), list(got.v))


def read_call(s, handle, table):
    """The join called by name from Python with the table Python holds."""
    got = s.call("ej", handle, s.exec("keys"), "id").to_pandas()
    return whole(list(got.id), list(got.v))


def read_builtin_object(s, handle, table):
    """The join's built-in object called from Python with the table Python holds."""
    got = tv._ej(handle, s.exec("keys"), "id").to_pandas()
    return whole(list(got.id), list(got.v))


def read_each(s, handle, table):
    """A built-in over the columns of the stored table."""
    ids, vs = (c.to_python() for c in s.exec("each(sum, values(%s))" % table).to_list())
    return None if (vs or 0.0) == 1.5 * (ids or 0) else "sum(id) %s, sum(v) %s" % (ids, vs)


def read_script_index(s, handle, table):
    """The rows of the stored table by an index in script."""
    got = s.exec("t = %s; t[0:%d]" % (table, LIMIT)).to_pandas()
    return whole(list(got.id), list(got.v))


READERS = [read_pandas, read_python_index, read_join, read_call, read_builtin_object, read_each, read_script_index]


@pytest.mark.parametrize("drop", [False, True], ids=["append", "append_and_drop"])
@pytest.mark.parametrize("read", READERS, ids=[r.__name__[5:] for r in READERS])
def test_every_read_of_the_table_sees_one_state(request, read, drop):
    path = "dfs://paths_%s" % "_".join(request.node.callspec.id.split("-"))
    setup, table = make_table(path)
    failures = []
    done = threading.Event()
    start = threading.Barrier(2, timeout=HANG)
    reads = [0]

    def reader():
        s = tv.Session()
        try:
            s.exec("keys = table(til(%d) as k, til(%d) as id)" % (LIMIT, LIMIT))
            handle = s.exec(table)
            start.wait()
            while reads[0] == 0 or (not done.is_set() and reads[0] < MAX_READS and len(failures) < 5):
                reads[0] += 1
                why = read(s, handle, table)
                if why:
                    failures.append(why)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append("reader: %r" % e)

    run_all([threading.Thread(target=writer, args=(path, table, drop, start, done, failures)),
             threading.Thread(target=reader)], failures)
    assert reads[0] > 0
