"""A node gives the pages of large objects back to the system when they are
dropped: after a reactive state engine with a million 40-character keys,
or a dictionary or keyed table that large kept in a session, is dropped, the
node's resident memory comes back near what it was before, as the counted
memory does (read from /proc/PID/statm)."""
import os

import pytest

from test_remote import NodeProcess

KEYS = 1_000_000
MAKE_KEYS = 'keys = concat("abcdefghijklmnopqrstuvwxyz0123", string(1000000000 + til(%d))); 1' % KEYS

# What each case makes in one request, and drops in the next.
CASES = {
    "reactive state engine": (
        'share(table(1:0, ["sym", "v"], ["STRING", "DOUBLE"]), "rse_mem_out"); '
        'e = createReactiveStateEngine("rse_mem", <cumsum(x)>, table(1:0, ["sym", "x"], ["STRING", "DOUBLE"]), '
        'rse_mem_out, "sym"); '
        'for (i in 0:4) { tableInsert(e, table(keys[(i * %d / 4):((i + 1) * %d / 4)] as sym, '
        'take(1.0, %d / 4) as x)) }; 1' % (KEYS, KEYS, KEYS),
        'dropStreamEngine("rse_mem"); e = 0; undef("rse_mem_out", 14); 1'),
    "dictionary": ('d = dict(keys, til(%d)); 1' % KEYS, 'd = 0; 1'),
    "keyed table": ('k = keyedTable("sym", table(keys as sym, til(%d) as v)); 1' % KEYS, 'k = 0; 1'),
}


def resident_mib(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    n = NodeProcess(tmp_path_factory.mktemp("memory") / "home")
    try:
        yield n
    finally:
        n.stop()


@pytest.mark.parametrize("case", list(CASES))
def test_dropped_objects_give_their_pages_back(node, case):
    make, drop = CASES[case]
    session = node.connect().session()
    session.exec("1 + 1")
    before = resident_mib(node.proc.pid)
    session.exec(MAKE_KEYS)
    session.exec(make)
    session.exec("keys = 0; 1")
    made = resident_mib(node.proc.pid)
    assert made - before > 100, (case, before, made)
    session.exec(drop)
    after = resident_mib(node.proc.pid)
    counted = session.exec('mem()["allocatedBytes"]') / 2**20
    # Without giving pages back, 40% of the growth and more stays resident;
    # with them given back, under a fifth (a quarter with one query worker,
    # whose own cache of freed blocks the request's thread does not hold).
    assert after - before < 0.33 * (made - before), (case, before, made, after, counted)
