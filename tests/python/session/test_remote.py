"""Remote connections: a node (tervane-node) on loopback serves scripts, SQL
and values to RemoteConnectionImpl; the refusals of the remote classes; a
node that goes away mid-call; many clients at once."""
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

PASSWORD = "node-test-password"


def node_binary():
    built = os.path.join(os.path.dirname(tv.__file__), os.pardir, "bin", "tervane-node")
    if os.path.exists(built):
        return os.path.abspath(built)
    installed = shutil.which("tervane-node")
    if installed is None:
        pytest.skip("tervane-node is not built")
    return installed


class NodeProcess:
    """A node started on 127.0.0.1 with an ephemeral port in a home of its own."""

    def __init__(self, home, *flags, password_in_env=True, stdin_text=None, preexec_fn=None):
        env = {k: v for k, v in os.environ.items() if k != "TERVANE_ADMIN_PASSWORD"}
        if password_in_env:
            env["TERVANE_ADMIN_PASSWORD"] = PASSWORD
        self.proc = subprocess.Popen(
            [node_binary(), "--port", "0", "--home", str(home), *flags],
            stdin=subprocess.PIPE if stdin_text is not None else None,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, preexec_fn=preexec_fn)
        if stdin_text is not None:
            self.proc.stdin.write(stdin_text)
            self.proc.stdin.close()
        line = self.proc.stdout.readline()
        if not line.startswith("listening on 127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("the node did not start: " + line + self.proc.stderr.read())
        self.port = int(line.rsplit(":", 1)[1])

    def connect(self, user="admin", password=PASSWORD):
        return tv.RemoteConnectionImpl.connect("127.0.0.1", self.port, user, password)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    n = NodeProcess(tmp_path_factory.mktemp("node-home"))
    yield n
    assert n.stop() == 0


@pytest.fixture
def own_node(tmp_path):
    n = NodeProcess(tmp_path / "home")
    yield n
    n.stop(signal.SIGKILL)


# ---- refusals of the remote classes -------------------------------------------------------

def test_connect_to_a_port_nobody_listens_on_fails_at_once():
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^remote node 127\.0\.0\.1:1: can't connect: Connection refused$"):
        tv.RemoteConnectionImpl.connect("127.0.0.1", 1, "admin", "123456")
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("port", [8848.0, "8848", 2**31, -(2**31) - 1])
def test_connect_checks_the_port(port):
    with pytest.raises(TypeError):
        tv.RemoteConnectionImpl.connect("localhost", port, "admin", "123456")


def test_remote_classes_cannot_be_constructed():
    with pytest.raises(TypeError, match=r"^_tervanecpp\.RemoteSession: No constructor defined!$"):
        tv.RemoteSession()
    sub = type("Sub", (tv.RemoteSession,), {})
    with pytest.raises(TypeError, match=r"Sub: No constructor defined!$"):
        sub()
    with pytest.raises(TypeError, match="No constructor defined!$"):
        tv.RemoteConnectionImpl()
    assert issubclass(tv.RemoteSession, tv.Session)
    assert issubclass(tv.RemoteConnectionImpl, tv.ConnectionImpl)


def test_remote_connection_refuses_what_it_cannot_lend(node):
    conn = node.connect()
    with pytest.raises(tv.ProgrammingError, match=r"^Unsupported __enter__ method\.$"):
        with conn:
            pass
    session = conn.session()
    assert isinstance(session, tv.RemoteSession)
    with pytest.raises(tv.ProgrammingError, match=r"^RemoteSession\.exec does not support the vars parameter\.$"):
        session.exec("1", {})
    with pytest.raises(tv.ProgrammingError, match=r"^Unsupported call method\.$"):
        session.call("add", 1, 2)
    with pytest.raises(tv.ProgrammingError, match=r"^Unsupported undef method\.$"):
        session.undef("x")
    with pytest.raises(tv.ProgrammingError, match=r"^Unsupported getHeap method\.$"):
        tv._global_exec("<1 + 1>").eval(type("C", (), {"__tn_connection__": conn})())


# ---- scripts, SQL and values ----------------------------------------------------------------

def test_exec_and_sql_run_on_the_node_with_variables(node):
    conn = node.connect()
    session = conn.session()
    assert int(session.exec("x = 40; x + 2")) == 42
    # Variables stay in the connection's session on the node, for both sessions of it.
    assert int(conn.session().exec("x")) == 40
    assert int(conn.sql("x + a * 2", vars={"a": 1})) == 42
    assert str(conn.sql("v + 1", vars={"v": [1, 2]})) == "[2,3]"
    # sql's variables hold for that run only.
    with pytest.raises(RuntimeError, match=r"^remote node 127\.0\.0\.1:\d+: "):
        conn.sql("a")
    # The node's own process, not this one: nothing leaks into the local session.
    with pytest.raises(RuntimeError):
        tv.Session().exec("x")
    # The connection stands for its node's handle in engine code.
    assert str(conn.__tn_constant__) == "remote node 127.0.0.1:%d" % node.port
    assert int(tv._remoteRun(conn, "x + 1")) == 41
    assert int(tv._remoteRun(conn, "add", 1, 2)) == 3


@pytest.mark.parametrize("script", [
    "7", "1.5", "true", "\"text\"", "`sym", "2024.01.02", "12:30:00.000", "NULL",
    "[1, 2, NULL]", "[1.5, NULL]", "[\"a\", \"b\"]", "[`a, `b, `a]", "1:3",
    "set([1, 2])", "dict([\"a\", \"b\"], [1, 2])", "table([1, 2] as a, [\"x\", \"y\"] as b)",
])
def test_values_come_back_like_local_results(node, script):
    local = tv.Session().exec(script)
    remote = node.connect().session().exec(script)
    assert type(remote) is type(local)
    assert str(remote) == str(local)


@pytest.mark.parametrize("value", [
    np.array([[1, 2], [3, 4]], dtype=np.int32),
    (1, "a", 2.5),
    np.array(["2024-01-02T03:04:05.123456789"], dtype="datetime64[ns]"),
    pd.DataFrame({"a": [1.5, None], "s": ["x", "y"]}),
    {"k": [1, 2], "j": "text"},
], ids=["matrix", "tuple", "nanotimestamps", "frame", "dict"])
def test_values_go_there_and_back_like_local_ones(node, value):
    local = tv.Session().exec("v", {"v": value})
    remote = node.connect().sql("v", vars={"v": value})
    assert type(remote) is type(local)
    assert str(remote) == str(local)


def test_a_million_row_table_comes_back_and_converts_to_pandas(node):
    conn = node.connect()
    rows = 1_000_000
    table = conn.sql("table(til(n) as id, til(n) * 0.5 as price, take([`a, `b, `c], n) as sym)", vars={"n": rows})
    assert isinstance(table, tv.Table)
    frame = table.to_pandas()
    assert len(frame) == rows
    np.testing.assert_array_equal(frame["id"].to_numpy(), np.arange(rows))
    assert frame["price"].iloc[-1] == (rows - 1) * 0.5
    assert list(frame["sym"].iloc[:4]) == ["a", "b", "c", "a"]
    pd.testing.assert_frame_equal(frame, tv.Session().exec(
        "table(til(1000000) as id, til(1000000) * 0.5 as price, take([`a, `b, `c], 1000000) as sym)").to_pandas())


@pytest.mark.parametrize("script", ["1 +", "undefinedName + 1", "add(1)", "[1, 2] + [1, 2, 3]"])
def test_remote_errors_carry_the_nodes_text(node, script):
    with pytest.raises(RuntimeError) as local:
        tv.Session().exec(script)
    with pytest.raises(RuntimeError) as remote:
        node.connect().session().exec(script)
    assert str(remote.value) == "remote node 127.0.0.1:%d: %s" % (node.port, local.value)


def test_a_result_without_a_serialised_form_is_refused(node):
    session = node.connect().session()
    with pytest.raises(RuntimeError, match="The result cannot be sent"):
        session.exec("def f(a) { return a }; f")
    assert int(session.exec("1 + 1")) == 2


def test_wrong_passwords_and_users_are_refused_alike(node):
    for user, password in [("admin", "wrong"), ("nobody", PASSWORD), ("admin", "")]:
        with pytest.raises(RuntimeError, match=r"^remote node 127\.0\.0\.1:\d+: The user name or password is incorrect\.$"):
            node.connect(user, password)
    assert int(node.connect().session().exec("1")) == 1


def test_two_clients_keep_their_variables_apart(node):
    a, b = node.connect().session(), node.connect().session()
    a.exec("mine = 1")
    b.exec("mine = 2")
    assert int(a.exec("mine")) == 1
    assert int(b.exec("mine")) == 2
    a.exec("onlyA = 5")
    with pytest.raises(RuntimeError):
        b.exec("onlyA")


def test_ten_clients_at_once(node):
    results, errors = {}, []

    def client(i):
        try:
            session = node.connect().session()
            session.exec("me = %d" % i)
            total = 0
            for _ in range(20):
                total += int(session.exec("me + sum(til(1000))"))
            results[i] = total
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert results == {i: 20 * (i + 499500) for i in range(10)}


def wait_for_file(path, seconds=60):
    """Waits for `path` to exist, up to `seconds` (a bound on a hang)."""
    end = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < end, "%s never came" % path
        time.sleep(0.005)


def test_one_long_script_does_not_hold_up_other_clients(node, tmp_path):
    # The long script counts until a row comes into a shared table (or a
    # minute passed); the quick one, run once the long one has started, puts
    # that row in. Held up by the long script, the quick one would run only
    # after the minute, and the long one would say it was not released.
    started = tmp_path / "started"
    node.connect().session().exec('share(streamTable(10:0, ["v"], ["INT"]), "long_script_gate")')
    slow = node.connect().session()
    result = []
    worker = threading.Thread(target=lambda: result.append(slow.exec(
        'saveTextFile("1", "%s"); gate = objByName("long_script_gate"); end = now() + 60000; released = false; '
        's = long(0); for (i in 0:2000000000) { s = s + i; if (i %% 1000 == 0) { '
        'if (size(gate) > 0) { released = true; break }; if (now() > end) break } }; released' % started)))
    worker.start()
    wait_for_file(started)
    assert int(node.connect().session().exec('tableInsert(objByName("long_script_gate"), 1); 2 + 2')) == 4
    worker.join(timeout=120)
    assert result and bool(result[0]), "the quick script ran only after the long one"


# ---- a node that goes away --------------------------------------------------------------------

@pytest.mark.parametrize("sig, text", [(signal.SIGKILL, "the node closed the connection"),
                                       (signal.SIGTERM, "The node is stopping.")])
def test_a_node_stopped_mid_call_raises_without_hanging(own_node, sig, text, tmp_path):
    # The signal comes once the script has started; it then sleeps half a minute.
    started = tmp_path / "started"
    session = own_node.connect().session()
    sender = threading.Thread(target=lambda: (wait_for_file(started), own_node.proc.send_signal(sig)))
    start = time.monotonic()
    sender.start()
    with pytest.raises(RuntimeError, match=r"^remote node 127\.0\.0\.1:\d+: %s$" % re.escape(text)):
        session.exec('saveTextFile("1", "%s"); sleep(30000); 1' % started)
    assert time.monotonic() - start < 15
    sender.join()
    with pytest.raises(RuntimeError, match="the connection is closed|the node closed the connection"):
        session.exec("1")
    own_node.stop(signal.SIGKILL)


def test_sigterm_stops_the_node_cleanly(own_node):
    own_node.connect().session().exec("x = 1")
    assert own_node.stop() == 0
    assert own_node.proc.stdout.read().strip() == "stopped"


def test_a_first_start_needs_the_admin_password(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TERVANE_ADMIN_PASSWORD"}
    proc = subprocess.run([node_binary(), "--port", "0", "--home", str(tmp_path / "empty")],
                          env=env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert "TERVANE_ADMIN_PASSWORD" in proc.stderr
    assert not (tmp_path / "empty" / "users").exists()


# The most a password may hold: what a login request carries beside the longest user name.
MAX_PASSWORD_BYTES = 65459


@pytest.mark.parametrize("password, text", [
    ("sec\0ret", "The password must not hold a NUL byte or a line break."),
    ("p" * (MAX_PASSWORD_BYTES + 1),
     "The password must not be longer than %d bytes, the most a login request carries." % MAX_PASSWORD_BYTES),
], ids=["NUL byte", "too long"])
def test_passwords_no_client_can_send_are_refused(tmp_path, password, text):
    secret = tmp_path / "admin-password"
    secret.write_text(password + "\n")
    env = {k: v for k, v in os.environ.items() if k != "TERVANE_ADMIN_PASSWORD"}
    first = subprocess.run([node_binary(), "--port", "0", "--home", str(tmp_path / "home"), "--password-file",
                            str(secret)], env=env, capture_output=True, text=True, timeout=60)
    assert first.returncode == 1
    assert first.stderr.strip() == "tervane-node: " + text
    assert not (tmp_path / "home" / "users").exists()
    NodeProcess(tmp_path / "home").stop()
    added = run_user_command(tmp_path / "home", "add", "bob", "--password-file", str(secret))
    assert added.returncode == 1
    assert added.stderr.strip() == "tervane-node user: " + text
    longest = run_user_command(tmp_path / "home", "add", "bob", password="p" * MAX_PASSWORD_BYTES + "\n")
    assert longest.returncode == 0, longest.stderr


def test_an_operator_unlocks_a_user_on_a_running_node(tmp_path):
    home = tmp_path / "home"
    n = NodeProcess(home, "--login-lock-failures", "3", "--login-lock-seconds", "600")
    try:
        for attempt in range(3):
            with pytest.raises(RuntimeError, match="The user name or password is incorrect"):
                n.connect(password="wrong%d" % attempt)
        # Locked for this address, the right password included; no seconds told.
        with pytest.raises(RuntimeError, match=r": Logins as admin from this address are locked after too many "
                                               r"failed attempts\.$"):
            n.connect()
        assert run_user_command(home, "unlock", "nobody").stderr.strip() == "tervane-node user: There is no user nobody."
        unlocked = run_user_command(home, "unlock", "admin")
        assert unlocked.returncode == 0, unlocked.stderr
        assert int(n.connect().sql("1 + 1")) == 2
    finally:
        assert n.stop() == 0


def test_password_changes_and_removals_reach_a_running_node(tmp_path):
    home = tmp_path / "home"
    NodeProcess(home).stop()
    assert run_user_command(home, "add", "bob", password="old-password\n").returncode == 0
    n = NodeProcess(home)
    try:
        kept = n.connect("bob", "old-password")
        assert run_user_command(home, "passwd", "bob", password="new-password\n").returncode == 0
        with pytest.raises(RuntimeError, match="The user name or password is incorrect"):
            n.connect("bob", "old-password")
        assert int(n.connect("bob", "new-password").sql("1 + 1")) == 2
        # A new password leaves the connections opened with the old one.
        assert int(kept.sql("2 + 2")) == 4
        assert run_user_command(home, "remove", "bob").returncode == 0
        with pytest.raises(RuntimeError, match="The user name or password is incorrect"):
            n.connect("bob", "new-password")
        # His open connection ends: its next call hears why (within the node's
        # next look at the users file, a fraction of what is waited here).
        error = None
        for _ in range(100):
            try:
                kept.sql("1")
            except RuntimeError as e:
                error = str(e)
                break
            time.sleep(0.1)
        assert error == "remote node 127.0.0.1:%d: The user bob was removed from this node; the connection is " \
                        "closed." % n.port
        assert int(n.connect().sql("1 + 1")) == 2
    finally:
        assert n.stop() == 0


def test_requests_above_the_limit_are_refused_with_the_sizes(tmp_path):
    n = NodeProcess(tmp_path / "home", "--max-request-bytes", "4096")
    try:
        conn = n.connect()
        with pytest.raises(RuntimeError, match="the request of \\d+ bytes exceeds the node's limit of 4096 bytes"):
            conn.sql("size(v)", vars={"v": list(range(10000))})
        assert int(conn.sql("size(v)", vars={"v": [1, 2, 3]})) == 3
    finally:
        assert n.stop() == 0


# ---- deadlines, cancels and limits ----------------------------------------------------------

def counting_script(path):
    """A script that writes a growing count to `path` ten times a second for 30 s."""
    return 'for (i in 0:300) { saveTextFile(string(i), "%s"); sleep(100) }' % path


def assert_stopped(path):
    """The count at `path` stops growing long before the script's 300 rounds:
    the script stopped on the node. (A count the same for a second, ten of
    its rounds, has stopped; a minute bounds the wait.)"""
    end = time.monotonic() + 60
    last = path.read_text()
    while True:
        time.sleep(1.0)
        now = path.read_text()
        if now == last:
            break
        assert time.monotonic() < end, "the script still runs on the node"
        last = now
    assert int(now or 0) < 299


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt in this process for the test. (Python
    leaves SIGINT ignored when it started ignored, as in a job a shell put in
    the background, and then no KeyboardInterrupt would ever come.)"""
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, saved)


def test_a_keyboard_interrupt_ends_the_wait_and_cancels_the_script(own_node, tmp_path, ctrl_c):
    count = tmp_path / "count.txt"
    session = own_node.connect().session()
    # The interrupt comes once the script has written its first count.
    sender = threading.Thread(target=lambda: (wait_for_file(count), os.kill(os.getpid(), signal.SIGINT)))
    start = time.monotonic()
    sender.start()
    with pytest.raises(KeyboardInterrupt):
        session.exec(counting_script(count))
    assert time.monotonic() - start < 15
    sender.join()
    assert_stopped(count)
    with pytest.raises(RuntimeError, match=r"the connection is closed \(the call was interrupted"):
        session.exec("1")
    assert int(own_node.connect().session().exec("1 + 1")) == 2


def test_the_timeout_from_the_environment_ends_a_call_and_cancels_it(own_node, tmp_path, monkeypatch):
    count = tmp_path / "count.txt"
    monkeypatch.setenv("TERVANE_REMOTE_TIMEOUT", "1")
    conn = own_node.connect()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^remote node 127\.0\.0\.1:\d+: the call did not end within 1 second; "
                                           r"it was cancelled on the node and the connection closed$"):
        conn.session().exec(counting_script(count))
    assert time.monotonic() - start < 15
    assert_stopped(count)
    assert int(own_node.connect().sql("3")) == 3  # a call well within the second
    monkeypatch.setenv("TERVANE_REMOTE_TIMEOUT", "soon")
    with pytest.raises(RuntimeError, match="TERVANE_REMOTE_TIMEOUT must be a positive number of seconds, not 'soon'"):
        own_node.connect()


# Built-ins that run for a minute or more, started once the file `started`
# is written: the moving median of windows of 150000 of 300000 values, and
# the nearest of 1e6 points to each of 1e5 others (a pass over the model's
# points for each).
LONG_BUILTINS = {
    "svd": 'a = reshape(rand(1.0, 9000000), 3000:3000); saveTextFile("1", "%s"); size(svd(a, false, false))',
    "predict": 'm = knn(rand(2, 1000000), rand(1.0, 1000000), 1); x = rand(1.0, 100000); saveTextFile("1", "%s"); '
               'sum(predict(m, x))',
}


def long_builtin_script(started, builtin="svd"):
    return LONG_BUILTINS[builtin] % started


def cpu_seconds(pid):
    """The CPU time the process `pid` has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def assert_falls_idle(pid):
    """Within 15 s the process `pid` has a second in which it uses less than
    a quarter of a CPU: whatever it computed has stopped (the built-in would
    keep a CPU busy for minutes)."""
    end = time.monotonic() + 15
    while True:
        before = cpu_seconds(pid)
        time.sleep(1.0)
        if cpu_seconds(pid) - before < 0.25:
            return
        assert time.monotonic() < end, "the node still computes"


@pytest.mark.parametrize("builtin", sorted(LONG_BUILTINS))
def test_a_keyboard_interrupt_stops_a_long_builtin_on_the_node(own_node, tmp_path, ctrl_c, builtin):
    started = tmp_path / "started"
    session = own_node.connect().session()
    sender = threading.Thread(target=lambda: (wait_for_file(started), os.kill(os.getpid(), signal.SIGINT)))
    sender.start()
    with pytest.raises(KeyboardInterrupt):
        session.exec(long_builtin_script(started, builtin))
    sender.join()
    assert_falls_idle(own_node.proc.pid)
    assert int(own_node.connect().session().exec("1 + 1")) == 2


@pytest.mark.parametrize("builtin", sorted(LONG_BUILTINS))
def test_sigterm_stops_a_long_builtin_and_the_node_cleanly(own_node, tmp_path, builtin):
    started = tmp_path / "started"
    session = own_node.connect().session()
    sender = threading.Thread(target=lambda: (wait_for_file(started), own_node.proc.send_signal(signal.SIGTERM)))
    sender.start()
    with pytest.raises(RuntimeError, match=r"^remote node 127\.0\.0\.1:\d+: The node is stopping\.$"):
        session.exec(long_builtin_script(started, builtin))
    sender.join()
    # Within the node's wait for its requests, not after leaving one behind.
    assert own_node.proc.wait(timeout=60) == 0
    assert own_node.proc.stdout.read().strip() == "stopped"


def test_the_statement_timeout_stops_long_requests(tmp_path):
    n = NodeProcess(tmp_path / "home", "--statement-timeout", "1")
    try:
        session = n.connect().session()
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"The request was stopped: it ran longer than the node's limit of 1 second\.$"):
            session.exec("s = long(0); for (i in 0:2000000000) { s = s + i }; s")
        assert time.monotonic() - start < 15
        # A built-in stops too, and frees the node's CPU.
        with pytest.raises(RuntimeError, match=r"The request was stopped: it ran longer than the node's limit of 1 second\.$"):
            session.exec("size(svd(reshape(rand(1.0, 9000000), 3000:3000), false, false))")
        assert_falls_idle(n.proc.pid)
        assert int(session.exec("sleep(10); 5")) == 5  # a request well within the second
    finally:
        assert n.stop() == 0


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_the_admin_password_from_a_file_or_standard_input(tmp_path, source):
    secret = tmp_path / "admin-password"
    secret.write_text(PASSWORD + "\n")
    if source == "file":
        n = NodeProcess(tmp_path / "home", "--password-file", str(secret), password_in_env=False)
    else:
        n = NodeProcess(tmp_path / "home", "--password-file", "-", password_in_env=False, stdin_text=PASSWORD + "\n")
    try:
        assert int(n.connect().sql("1 + 1")) == 2
    finally:
        assert n.stop() == 0


def test_the_admin_password_is_wiped_from_the_environment(own_node):
    with open("/proc/%d/environ" % own_node.proc.pid, "rb") as f:
        environ = f.read()
    assert PASSWORD.encode() not in environ


def run_user_command(home, *words, password=None):
    return subprocess.run([node_binary(), "user", *words, "--home", str(home)],
                          input=password, capture_output=True, text=True, timeout=60)


def test_users_are_added_changed_and_removed_and_keep_to_their_folders(tmp_path):
    home = tmp_path / "home"
    NodeProcess(home).stop()
    added = run_user_command(home, "add", "bob", password="bob-password\n")
    assert added.returncode == 0, added.stderr
    assert "bob-password" not in (home / "users").read_text()
    assert run_user_command(home, "add", "bob", password="x\n").stderr.strip() == \
        "tervane-node user: The user bob exists already."
    outside = tmp_path / "outside.txt"
    n = NodeProcess(home)
    try:
        admin = n.connect().session()
        admin.exec('db = database("dfs://adm", "VALUE", [1, 2]); '
                   't = createPartitionedTable(db, table([1] as k, [0.5] as v), "t", "k"); '
                   'tableInsert(t, table([1, 2] as k, [1.5, 2.5] as v))')
        stored = sorted(p for p in (home / "storage").rglob("*") if p.is_file())
        assert stored
        before = [p.read_bytes() for p in stored]
        bob = n.connect("bob", "bob-password").session()
        bob.exec('saveTextFile("mine", "notes.txt")')
        assert (home / "files" / "bob" / "notes.txt").read_text() == "mine"
        for script in ['loadText("/etc/passwd")', 'saveTextFile("x", "%s")' % outside, 'saveTextFile("x", "../x.txt")'] + \
                ['saveTextFile("junk", "%s")' % p for p in stored[:3]] + \
                ['saveTextFile("junk", "../../%s")' % p.relative_to(home) for p in stored[:3]]:
            with pytest.raises(RuntimeError, match="is outside the folder of the user bob"):
                bob.exec(script)
        with pytest.raises(RuntimeError, match=r"dropDatabase: only admin may drop databases, tables, partitions, "
                                               r"catalogs and shared tables on this node"):
            bob.exec('dropDatabase("dfs://adm")')
        assert [p.read_bytes() for p in stored] == before
        assert int(bob.exec('exec count(*) from loadTable("dfs://adm", "t")')) == 2
        for conn in (bob, n.connect().session()):
            with pytest.raises(RuntimeError, match="the node's users file cannot be read or written by a script"):
                conn.exec('loadText("%s")' % (home / "users"))
        n.connect().session().exec('saveTextFile("by admin", "%s")' % outside)
        assert outside.read_text() == "by admin"
    finally:
        assert n.stop() == 0
    assert run_user_command(home, "passwd", "bob", password="new-password\n").returncode == 0
    n = NodeProcess(home)
    try:
        with pytest.raises(RuntimeError, match="The user name or password is incorrect"):
            n.connect("bob", "bob-password")
        assert int(n.connect("bob", "new-password").sql("1")) == 1
    finally:
        assert n.stop() == 0
    assert run_user_command(home, "remove", "bob").returncode == 0
    n = NodeProcess(home)
    try:
        with pytest.raises(RuntimeError, match="The user name or password is incorrect"):
            n.connect("bob", "new-password")
    finally:
        assert n.stop() == 0
