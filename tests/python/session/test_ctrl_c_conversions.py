"""A Ctrl-C ends a long conversion between Python values and the engine's
(a DataFrame into _tableInsert, a list into Session.variable or a script's
arguments, a table out of to_pandas) at its next check: KeyboardInterrupt,
with nothing of it kept or written. A KeyboardInterrupt that Python code a
conversion runs raises (an element's __str__, a Decimal's as_tuple, a
dict's keys) comes out as itself, never as a conversion's error.

The converting thread holds the GIL throughout, so no thread of this
process could send the signal meanwhile: a child process sends it, told to
by a profile hook as the conversion's call starts. Each conversion runs no
Python code of its own (a date's fields, a decimal's digits are read by C),
where Python would see the signal itself; one column, so that no pandas
code between columns does either."""
import datetime
import decimal
import os
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
from cpu_timing import FLOOR_SECONDS, thread_cpu

# The whole conversion costs at least this many times the floor of CPU.
FULL_TIMES_FLOOR = 4
# The cap, set by memory: this many references (and dates or decimals in
# the engine, or Decimal objects made of them).
MAX_ROWS = 1 << 22
CHILD = "import os, signal, sys\nif sys.stdin.buffer.read(1): os.kill(int(sys.argv[1]), signal.SIGINT)"


@pytest.fixture(autouse=True)
def default_sigint():
    """Ctrl-C raises KeyboardInterrupt (also where the tests started with SIGINT ignored)."""
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, saved)


class SigintAtFirstPythonCall:
    """A child process that sends this process a SIGINT once told; arm()
    tells it at this thread's next call of a Python function."""

    def __enter__(self):
        self.child = subprocess.Popen([sys.executable, "-c", CHILD, str(os.getpid())], stdin=subprocess.PIPE)
        return self

    def arm(self):
        def hook(frame, event, arg):
            if event in ("call", "c_call"):
                sys.setprofile(None)
                self.child.stdin.write(b"x")
                self.child.stdin.flush()

        sys.setprofile(hook)

    def __exit__(self, *exc):
        sys.setprofile(None)
        self.child.stdin.close()
        self.child.wait(60)


DAY = datetime.date(2024, 1, 2)


def day_column(rows):
    column = np.empty(rows, dtype=object)
    column[:] = DAY
    return column


def setup_insert(s, rows):
    s.exec("share(table(take(2024.01.02, 0) as day), `kConv)")
    data = pd.DataFrame({"day": day_column(rows)})
    table = s.exec("kConv")
    return (lambda: tv._tableInsert(table, data)), (lambda: int(s.exec("size(kConv)")) == 0), \
        (lambda: s.exec("undef(`kConv, SHARED)"))


def setup_variable(s, rows):
    s.variable({"x": 0})
    data = [DAY] * rows
    return (lambda: s.variable({"x": data})), (lambda: int(s.exec("x")) == 0), (lambda: None)


def setup_argument(s, rows):
    data = [DAY] * rows
    return (lambda: s.exec("size(x)", {"x": data})), (lambda: True), (lambda: None)


def setup_to_pandas(s, rows):
    s.exec("t = table(decimal64(take(1.25, %d), 2) as d)" % rows)
    table = s.exec("t")
    return (lambda: table.to_pandas()), (lambda: True), (lambda: None)


CONVERSIONS = {
    "DataFrame into _tableInsert": setup_insert,
    "list into Session.variable": setup_variable,
    "list as a script's argument": setup_argument,
    "table out of to_pandas": setup_to_pandas,
}


@pytest.mark.parametrize("case", list(CONVERSIONS))
def test_ctrl_c_ends_a_long_conversion_with_nothing_kept(case):
    s = tv.Session()
    rows = 1 << 10
    while True:
        convert, untouched, cleanup = CONVERSIONS[case](s, rows)
        try:
            full = thread_cpu(convert)
        finally:
            cleanup()
        if full >= FLOOR_SECONDS * FULL_TIMES_FLOOR:
            break
        assert rows < MAX_ROWS, "the conversion of %d rows costs only %.3f s of CPU" % (rows, full)
        rows *= 2
    convert, untouched, cleanup = CONVERSIONS[case](s, rows)
    caught = []

    def run():
        try:
            with SigintAtFirstPythonCall() as sigint:
                sigint.arm()
                convert()
        except KeyboardInterrupt as e:
            caught.append(e)

    try:
        spent = thread_cpu(run)
        assert caught, "the conversion ran to its end"
        assert spent < full / 2, (spent, full)
        assert untouched()
        assert int(s.exec("1 + 1")) == 2
    finally:
        cleanup()


class RaisingDecimal(decimal.Decimal):
    def as_tuple(self):
        raise KeyboardInterrupt("as_tuple")


class RaisingText:
    """An object read as text through its __str__."""

    def __str__(self):
        raise KeyboardInterrupt("__str__")


class RaisingKeys(dict):
    def keys(self):
        raise KeyboardInterrupt("keys")


def raising_objects(value):
    column = np.empty(2, dtype=object)
    column[:] = [value, value]
    return column


RAISING = {
    "object array into DECIMAL64": lambda: tv.convert_vector(raising_objects(RaisingDecimal("1.5")), 0, ["DECIMAL64", 2]),
    "object column into DECIMAL64": lambda: tv.convert_table(
        pd.DataFrame({"a": raising_objects(RaisingDecimal("1.5"))}), {"a": ["DECIMAL64", 2]}),
    "list into DECIMAL64": lambda: tv.convert_vector([RaisingDecimal("1.5")], 0, ["DECIMAL64", 2]),
    "rows of an array vector": lambda: tv.convert_vector([[RaisingDecimal("1.5")]], 2, ["DECIMAL64[]", 2]),
    "list into STRING": lambda: tv.convert_vector(["a", RaisingText()], 0, "STRING"),
    "object column into STRING": lambda: tv.convert_table(
        pd.DataFrame({"a": raising_objects(RaisingText())}), {"a": "STRING"}),
    "a dict's keys": lambda: tv.Session().variable({"d": RaisingKeys(a=1)}),
}


@pytest.mark.parametrize("case", list(RAISING))
def test_a_keyboard_interrupt_inside_a_conversion_is_keyboard_interrupt(case):
    with pytest.raises(KeyboardInterrupt):
        RAISING[case]()


def test_an_interrupted_insert_of_a_frame_writes_nothing():
    s = tv.Session()
    s.exec("share(table(take(0, 0) as id, decimal64(take(0.0, 0), 2) as d), `kRaise)")
    try:
        frame = pd.DataFrame({"id": [1, 2], "d": raising_objects(RaisingDecimal("1.5"))})
        with pytest.raises(KeyboardInterrupt):
            tv._tableInsert(s.exec("kRaise"), frame)
        assert int(s.exec("size(kRaise)")) == 0
    finally:
        s.exec("undef(`kRaise, SHARED)")
