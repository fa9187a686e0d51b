"""Persisted stream tables after a crash, after damage and with a second
writer: the log is written by one table of one process, damage that whole
records follow refuses the open and changes no file, and a shared name
stays a folder under <home>/streaming/persistence."""
import os
import struct
import subprocess
import sys
import zlib

import pytest


WRITER = """
import os, sys
import _tervanecpp as tv
tv.tv_init(["-home", %r])
st = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 100)
tv._share(st, "orders")
try:
    st.enable_persistence(asyn_write=False, flush_mode="sync")
except Exception as e:
    print("refused:", e, flush=True)
    sys.exit(3)
for i in range(%d):
    tv._tableInsert(st, [i], [1.5 * i])
print("written", flush=True)
%s
"""


def reopen(run_python, home):
    return run_python("""
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        st = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 100)
        tv._share(st, "orders")
        try:
            st.enable_persistence(asyn_write=False)
        except Exception as e:
            print("refused:", e)
        else:
            print("rows", st.persistence_meta.total_size)
    """ % home)


def log_file(home):
    return os.path.join(home, "streaming", "persistence", "orders", "%020d.log" % 0)


def test_a_second_writer_process_is_refused(tmp_path):
    home = str(tmp_path)
    # The first writer holds the log until its input closes, then is killed.
    first = subprocess.Popen([sys.executable, "-c", WRITER % (home, 50, "sys.stdin.read(); os.kill(os.getpid(), 9)")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline() == "written\n"
        second = subprocess.run([sys.executable, "-c", WRITER % (home, 50, "")], capture_output=True, text=True,
                                timeout=120)
        assert second.returncode == 3, second.stderr
        assert "is in use by another table or process" in second.stdout
    finally:
        first.stdin.close()
        first.wait(timeout=120)
    assert first.returncode == -9
    third = subprocess.run([sys.executable, "-c", WRITER % (home, 50, "")], capture_output=True, text=True,
                           timeout=120)
    assert third.returncode == 0, third.stdout + third.stderr


@pytest.mark.parametrize("where, rows", [
    (lambda size: size // 8, None),       # whole records follow: refused
    (lambda size: 12, None),              # the first record's header
    (lambda size: size - 3, 199),         # the last record: a torn tail, cut
], ids=["at an eighth", "first header", "last record"])
def test_damage_inside_the_log_refuses_and_keeps_the_file(run_python, tmp_path, where, rows):
    home = str(tmp_path)
    killed = run_python(WRITER % (home, 200, "os.kill(os.getpid(), 9)"))
    assert killed.returncode == -9 and killed.stdout == "written\n", killed.stderr
    path = log_file(home)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = where(len(data))
    data[at] ^= 0x08
    with open(path, "wb") as f:
        f.write(data)
    got = reopen(run_python, home)
    assert got.returncode == 0, got.stderr
    if rows is None:
        assert got.stdout.startswith("refused: enableTablePersistence: the persistence log %s is damaged at byte "
                                     % path), got.stdout
        with open(path, "rb") as f:
            assert f.read() == bytes(data)
    else:
        assert got.stdout == "rows %d\n" % rows



@pytest.mark.parametrize("shift", [-1000, 2 ** 63 - 200], ids=["below zero", "past the largest offset"])
def test_records_with_right_checksums_and_offsets_no_log_holds_refuse_the_open(run_python, tmp_path, shift):
    # A record is length:u32 crc32:u32 payload, the payload's offset of its
    # first row at bytes 1-8. Each record's offset is moved by `shift` and its
    # checksum made right again: no torn write does that, so nothing is cut.
    home = str(tmp_path)
    written = run_python(WRITER % (home, 200, ""))
    assert written.returncode == 0 and written.stdout == "written\n", written.stderr
    path = log_file(home)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pos = 0
    while pos < len(data):
        length = struct.unpack_from("<I", data, pos)[0]
        payload = pos + 8
        first = struct.unpack_from("<q", data, payload + 1)[0]
        struct.pack_into("<q", data, payload + 1, first + shift)
        struct.pack_into("<I", data, pos + 4, zlib.crc32(bytes(data[payload:payload + length])))
        pos = payload + length
    with open(path, "wb") as f:
        f.write(data)
    got = reopen(run_python, home)
    assert got.returncode == 0, got.stderr
    assert got.stdout.startswith("refused: enableTablePersistence: the persistence log %s holds at byte " % path), \
        got.stdout
    assert "which no log holds" in got.stdout
    with open(path, "rb") as f:
        assert f.read() == bytes(data)

def test_a_shared_name_cannot_lead_outside_the_log_folder(tmp_path, run_python):
    home = tmp_path / "home"
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep").write_text("data")
    got = run_python("""
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        st = tv.create_stream_table({"id": "LONG"}, 0, 10)
        tv._share(st, "../../../victim")
        for call in (st.enable_persistence, st.clear_persistence):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, e)
            else:
                print("done")
    """ % str(home))
    assert got.returncode == 0, got.stderr
    lines = got.stdout.splitlines()
    assert len(lines) == 2 and "enableTablePersistence" in lines[0] and "clearTablePersistence" in lines[1], lines
    assert not lines[0].startswith("done")
    assert (victim / "keep").read_text() == "data"
    assert sorted(os.listdir(victim)) == ["keep"]


def test_a_stray_last_segment_of_whole_records_is_no_torn_tail(run_python, tmp_path):
    # A copy of the first segment put after it holds whole records with right
    # checksums whose rows do not continue the log: refused, naming the file
    # and the byte, and no file is cut.
    home = str(tmp_path)
    written = run_python(WRITER % (home, 30, ""))
    assert written.returncode == 0 and written.stdout == "written\n", written.stderr
    first = log_file(home)
    data = open(first, "rb").read()
    stray = os.path.join(os.path.dirname(first), "%020d.log" % 30)
    with open(stray, "wb") as f:
        f.write(data)
    got = reopen(run_python, home)
    assert got.returncode == 0, got.stderr
    assert got.stdout.startswith("refused: enableTablePersistence: the persistence log %s holds at byte 0 a whole "
                                 "record of rows from offset 0 where the log continues at offset 30" % stray), got.stdout
    assert open(stray, "rb").read() == data and open(first, "rb").read() == data
