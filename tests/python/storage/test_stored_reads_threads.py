"""Reads of a stored (partitioned) table while sessions of the same process
append to it and drop its partitions: every query sees one state of the
table. Each row holds v = 1.5 * id, so a read that mixes two states shows as
sum(v) != 1.5 * sum(id), a count that differs from the column lengths, or a
failed query. The loops are bounded in rounds; a join timeout only catches
a hang."""
import threading

import pytest

import _tervanecpp as tv

BATCHES = 300
BATCH = 50
MAX_READS = 20000
HANG = 600  # seconds: far above what the loops take on a loaded machine


@pytest.mark.parametrize("drop", [False, True], ids=["append", "append_and_drop"])
def test_queries_see_one_state_while_others_write(request, drop):
    path = "dfs://reads_%s" % request.node.callspec.id
    setup = tv.Session()
    setup.exec('db = database("%s", "RANGE", 1000 * til(%d))' % (path, BATCHES * BATCH // 1000 + 2))
    setup.exec('createPartitionedTable(db, table(take(0, 0) as id, take(0.0, 0) as v), "pt", "id")')
    table = 'loadTable("%s", "pt")' % path
    failures = []
    done = threading.Event()
    start = threading.Barrier(3, timeout=HANG)  # the writer starts with both readers running

    def writer():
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

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert failures == []
    assert reads[0] > 0 and reads[1] > 0
    n, ids = setup.exec("exec [count(*), sum(id)] from %s" % table).to_list()
    if not drop:
        assert n == BATCHES * BATCH and ids == sum(range(BATCHES * BATCH))
