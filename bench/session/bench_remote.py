"""Remote nodes on loopback: a tervane-node started on 127.0.0.1 (ephemeral
port, temporary home) against a local session.

- round trip of `1 + 1`: remote exec vs local exec (calls per second)
- a 1M-row, 10-column table (5 INT, 5 DOUBLE columns) fetched from a
  variable: remote exec vs local exec, each also with to_pandas()
- the table's transfer vs a raw socket copy of the same number of bytes over
  loopback (one sender thread, recv_into a preallocated buffer)

Prints figures and ratios; asserts nothing."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import _tervanecpp as tv

ROUND_TRIPS = int(os.environ.get("KRV_BENCH_REMOTE_CALLS", 5000))
ROWS = int(os.environ.get("KRV_BENCH_REMOTE_ROWS", 1_000_000))
REPEAT = 5
PASSWORD = "bench-password"
TABLE = "t = table(%s)" % ", ".join(
    ("til(n) as c%d" if i % 2 == 0 else "til(n) * 0.5 as c%d") % i for i in range(10))


def node_binary():
    built = os.path.join(os.path.dirname(tv.__file__), os.pardir, "bin", "tervane-node")
    return os.path.abspath(built) if os.path.exists(built) else shutil.which("tervane-node")


def best(f, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def raw_copy_seconds(nbytes):
    """Best time to move nbytes from one thread to another over a loopback TCP socket."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = socket.create_connection(listener.getsockname())
    receiver, _ = listener.accept()
    payload = memoryview(bytearray(nbytes))
    target = bytearray(nbytes)

    def once():
        t = threading.Thread(target=sender.sendall, args=(payload,))
        t.start()
        view, got = memoryview(target), 0
        while got < nbytes:
            got += receiver.recv_into(view[got:], nbytes - got)
        t.join()

    try:
        return best(once)
    finally:
        for s in (sender, receiver, listener):
            s.close()


def main():
    binary = node_binary()
    if binary is None:
        print("tervane-node is not built; nothing to measure")
        return
    tv.tv_init([])
    home = tempfile.mkdtemp(prefix="bench_remote_")
    proc = subprocess.Popen([binary, "--port", "0", "--home", home], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, TERVANE_ADMIN_PASSWORD=PASSWORD))
    try:
        port = int(proc.stdout.readline().rsplit(":", 1)[1])
        remote = tv.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", PASSWORD).session()
        local = tv.Session()

        def calls(session):
            for _ in range(ROUND_TRIPS):
                session.exec("1 + 1")

        remote_call = best(lambda: calls(remote), 3) / ROUND_TRIPS
        local_call = best(lambda: calls(local), 3) / ROUND_TRIPS
        print("round trip of 1 + 1 (%d calls)" % ROUND_TRIPS)
        print("  remote %10.1f us  %10.0f calls/s" % (remote_call * 1e6, 1 / remote_call))
        print("  local  %10.1f us  %10.0f calls/s" % (local_call * 1e6, 1 / local_call))
        print("  remote / local: %.1fx" % (remote_call / local_call))

        remote.exec("n = %d" % ROWS)
        remote.exec(TABLE)
        local.exec("n = %d" % ROWS)
        local.exec(TABLE)
        nbytes = len(tv.dumps(local.exec("t")))
        remote_fetch = best(lambda: remote.exec("t"))
        local_fetch = best(lambda: local.exec("t"))
        remote_pandas = best(lambda: remote.exec("t").to_pandas())
        local_pandas = best(lambda: local.exec("t").to_pandas())
        raw = raw_copy_seconds(nbytes)
        print("table of %d rows x 10 columns (%.1f MB serialised)" % (ROWS, nbytes / 1e6))
        print("  remote fetch            %8.1f ms  %8.0f MB/s" % (remote_fetch * 1e3, nbytes / remote_fetch / 1e6))
        print("  local fetch             %8.3f ms" % (local_fetch * 1e3))
        print("  remote fetch+to_pandas  %8.1f ms" % (remote_pandas * 1e3))
        print("  local to_pandas         %8.1f ms" % (local_pandas * 1e3))
        print("  raw socket copy         %8.1f ms  %8.0f MB/s" % (raw * 1e3, nbytes / raw / 1e6))
        print("  remote fetch / raw copy: %.2fx" % (remote_fetch / raw))
        print("  remote / local with to_pandas: %.2fx" % (remote_pandas / local_pandas))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)
        tv.tv_uninit()


if __name__ == "__main__":
    main()
