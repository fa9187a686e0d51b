"""A node (tervane-node on 127.0.0.1) under a logged-in client's attack:
scripts shaped to overflow a stack, while another client keeps working; the
errors of remoteRun; the memory a large request takes while it is read and
while it runs."""
import resource
import signal
import threading
import time

import pytest

import _tervanecpp as tv
from test_remote import PASSWORD, NodeProcess, node, own_node  # noqa: F401 - fixtures


@pytest.fixture
def small_stack_node(tmp_path):
    """A node whose process has a 256 KiB stack limit, which its threads would
    take as their default: its connections must not depend on it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, hard))
    try:
        n = NodeProcess(tmp_path / "home")
    finally:
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
    yield n
    assert n.stop() == 0


SHAPES = {
    "long chain": "1" + "+1" * 131072,
    "deep parentheses": "(" * 10**6,
    "deep parentheses closed": "(" * 10**6 + "1" + ")" * 10**6,
    "deep brackets": "[" * 10**6,
    "deep calls": "f(" * 200000 + "1" + ")" * 200000,
    "deep recursion": "def r(n) { return r(n + 1) }; r(0)",
}


def test_stack_shapes_are_refused_or_computed_while_another_client_works(small_stack_node):
    node = small_stack_node
    stop, answered, failures = threading.Event(), [], []

    def other():
        session = node.connect().session()
        while not stop.is_set() and len(answered) < 100000:
            try:
                answered.append(int(session.exec("2 + 2")))
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)
                return
    worker = threading.Thread(target=other)
    worker.start()
    try:
        for name, script in SHAPES.items():
            session = node.connect().session()
            try:
                local = ("value", str(tv.Session().exec(script)))
            except RuntimeError as e:
                local = ("error", str(e))
            try:
                remote = ("value", str(session.exec(script)))
            except RuntimeError as e:
                remote = ("error", str(e).split(": ", 1)[1])
            # The same answer as a local run on the main thread's 8 MiB
            # stack: the node's bounds do not depend on its stack limit.
            assert remote == local, name
            assert int(session.exec("1 + 1")) == 2
    finally:
        stop.set()
        worker.join(timeout=60)
    assert not failures
    assert answered and set(answered) == {4}
    assert node.proc.poll() is None


@pytest.mark.parametrize("script, text", [
    ('remoteRun(h, "1 +")', "Unexpected end of script at line 1, column 4."),
    ('remoteRun(h, "undefinedX + 1")', "Variable 'undefinedX' is not defined at line 1, column 1."),
])
def test_remote_run_errors_say_their_position_once(node, script, text):
    with pytest.raises(RuntimeError) as raised:
        tv.Session().exec('h = xdb("127.0.0.1", %d, "admin", "%s"); %s' % (node.port, PASSWORD, script))
    assert str(raised.value) == "remote node 127.0.0.1:%d: %s" % (node.port, text)


def test_a_call_error_without_a_position_gets_the_callers(node):
    with pytest.raises(RuntimeError) as raised:
        tv.Session().exec('h = xdb("127.0.0.1", %d, "admin", "%s")\nremoteRun(h, "add", 1)' % (node.port, PASSWORD))
    assert str(raised.value).endswith("takes 2 arguments but 1 was given at line 2, column 1.")


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))


def test_a_large_request_is_read_without_copies(own_node):
    session = own_node.connect().session()
    size = 30_000_000
    before = peak_rss_kb(own_node.proc.pid)
    assert int(session.exec("1 // " + "x" * size)) == 1
    grown = (peak_rss_kb(own_node.proc.pid) - before) * 1024
    # The body and the script text taken from it; a buffer grown by copying
    # took half as much again at its last step, and more before.
    assert grown < 2.4 * size, grown / size


BUDGET = 256 << 20


@pytest.fixture
def capped_node(tmp_path):
    """A node whose address space is capped at 3 GiB, each request with a
    budget of 256 MiB."""
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    n = NodeProcess(tmp_path / "home", "--max-request-memory", str(BUDGET), preexec_fn=cap)
    yield n
    n.stop(signal.SIGKILL)


def test_large_literal_requests_at_once_under_a_memory_cap(capped_node):
    # Four 30 MB literals at once: those of constants become one vector each;
    # those with a name in them (a syntax node per element) are stopped at
    # their budget. Every connection, and the node, goes on.
    constants = "size([" + "1," * (15 * 10**6 - 1) + "1])"
    names = "x = 1; size([" + "x," * (15 * 10**6 - 1) + "x])"
    scripts = [constants, names, constants, names]
    answers, after = [None] * 4, [None] * 4

    def client(i):
        session = capped_node.connect().session()
        try:
            answers[i] = ("value", int(session.exec(scripts[i])))
        except RuntimeError as e:
            answers[i] = ("error", str(e).split(": ", 1)[1])
        after[i] = int(session.exec("1 + 1"))
    threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    refused = ("error", "The request was stopped: it ran past its memory budget of 256 MiB.")
    assert answers == [("value", 15 * 10**6), refused, ("value", 15 * 10**6), refused]
    assert after == [2] * 4
    assert capped_node.proc.poll() is None



def test_idle_logins_up_to_the_limit_under_an_address_space_cap(tmp_path):
    # Under an address-space limit, every connection's thread reserves only
    # what a request needs (its stack, the allocator's arenas): logins up to
    # --max-connections all get in, and admin with the operator key as the
    # last of them, each served.
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, 4_000_000_000))
    n = NodeProcess(tmp_path / "home", "--max-connections", "64", preexec_fn=cap)
    try:
        connections = []
        for i in range(63):
            conn = n.connect()
            # A request on each: its thread allocates (an arena of its own).
            assert int(conn.session().exec("sum(til(1000))")) == 499500
            connections.append(conn)
        key = (tmp_path / "home" / "users.admin-key").read_text().strip()
        operator = tv.RemoteConnectionImpl.connect("127.0.0.1", n.port, "admin", key)
        assert int(operator.session().exec("1 + 1")) == 2
        # A deep script still stops with its own text, not the node.
        with pytest.raises(RuntimeError, match="nested too deeply|too deep"):
            operator.session().exec("def f(x) { return f(x + 1) }; f(0)")
        assert int(connections[0].session().exec("2 + 2")) == 4
        assert n.proc.poll() is None
    finally:
        n.stop(signal.SIGKILL)
