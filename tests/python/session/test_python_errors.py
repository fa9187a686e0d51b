"""Python errors that cross the engine: an exception whose str() raises, met
at every entry point that turns a Python error into an engine error, and
engine and Python code calling each other without end. Each case runs in a
child interpreter, so a crash is reported as a failure of its case."""
import pytest

PRELUDE = """
import sys, threading, time
sys.path.insert(0, {backtest!r})
import _tervanecpp as tv
tv.tv_init([])

class E(Exception):
    __str__ = lambda self: (_ for _ in ()).throw(E())

err = E()

def bad(*args):
    raise err

class BadItems(dict):
    def items(self):
        raise err
    def keys(self):
        raise err
    def __iter__(self):
        raise err

f = tv.FunctionDef(bad)
"""

# Text the engine keeps for the error: the fixed text naming the type.
ENGINE_TEXT = "E: <message unavailable: str() raised E>"

# Each body raises `err` to the caller, or prints what the engine reports.
ENTRY_POINTS = {
    "FunctionDef": "tv.FunctionDef(bad)(1)",
    "_global_exec": "tv._global_exec('b(1)', {'b': f})",
    "Session.exec": "tv.Session().exec('b(1)', {'b': f})",
    "_each": "tv._each(f, tv._global_exec('[1, 2]'))",
    "each in a script": "tv._global_exec('each(b, [1, 2, 3])', {'b': f})",
    "_loop": "tv._loop(f, tv._global_exec('[1, 2]'))",
    "_accumulate": "tv._accumulate(tv.FunctionDef(lambda a, b: bad()), tv._global_exec('[1, 2, 3]'))",
    "_reduce": "tv._reduce(tv.FunctionDef(lambda a, b: bad()), tv._global_exec('[1, 2, 3]'))",
    "_pcall": "tv._pcall(f, tv._global_exec('[1, 2]'))",
    "result conversion": "tv._global_exec('r()', {'r': tv.FunctionDef(lambda: BadItems(a=1))})",
    "_global_call": """
try:
    tv._global_call('call', f, 4)
except tv.DatabaseError as e:
    print('engine text:', str(e).splitlines()[0])
""",
    "stream handler": """
st = tv.create_stream_table({'id': 'LONG', 'v': 'DOUBLE'}, 0, 100)
tv._share(st, 'bad_str_handler')
topic = st.subscribe('bad', bad, throttle=0, msg_as_table=True).submit()
tv._tableInsert(st, [1, 2], [1.0, 2.0])
end = time.time() + 60
while topic.stat.failed_msg_count == 0 and time.time() < end:
    time.sleep(0.01)
print('engine text:', topic.stat.last_err_msg.splitlines()[0])
topic.unsubscribe()
""",
    "backtest onBar": """
import numpy as np, pandas as pd
from test_stock_backtest import bars, config, end_marker, table
days = pd.bdate_range('2024-01-02', periods=2)
frame = bars(['600000.XSHG'], days, np.array([[10.0], [10.5]]))
engine = tv.plugin_backtest_createBacktester(
    'bad_str', config(days, 1), {'onBar': tv.FunctionDef(lambda context, msg, indicator: bad(), name='onBar')})
try:
    tv.plugin_backtest_appendQuotationMsg(engine, table(frame))
    tv.plugin_backtest_appendQuotationMsg(engine, table(end_marker(frame)))
finally:
    tv.plugin_backtest_dropBacktestEngine(engine)
""",
}

REPORT = """
try:
{body}
except BaseException as e:
    print('raised', type(e).__name__, e is err)
"""


def script_of(body, backtest_dir):
    indented = "\n".join("    " + line for line in body.strip().splitlines())
    return PRELUDE.format(backtest=backtest_dir) + REPORT.format(body=indented)


@pytest.fixture
def backtest_dir(request):
    return str(request.path.parent.parent / "backtest")


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_an_exception_whose_str_raises_reaches_the_caller(entry, run_python, backtest_dir):
    done = run_python(script_of(ENTRY_POINTS[entry], backtest_dir))
    assert done.returncode == 0, done.stderr[-2000:]
    lines = [line for line in done.stdout.splitlines() if line]
    if entry in ("_global_call", "stream handler"):
        assert lines == ["engine text: " + ENGINE_TEXT], done.stdout
    else:
        # The caller gets the exception object the callable raised.
        assert lines == ["raised E True"], done.stdout + done.stderr[-2000:]


RECURSION = """
import sys, threading, time
import _tervanecpp as tv
tv.tv_init([])
s = tv.Session()
# Nesting the engine allows still works.
down = tv.FunctionDef(lambda x: 0 if x == 0 else s.exec('d(x)', {{'d': down, 'x': x - 1}}))
assert int(s.exec('d(100)', {{'d': down}})) == 0
sys.setrecursionlimit({limit})
g = tv.FunctionDef(lambda x: s.exec('g(x)', {{'g': g, 'x': x}}))
out = []
def run():
    try:
        s.exec('g(1)', {{'g': g}})
        out.append('no error')
    except BaseException as e:
        out.append(type(e).__name__ + ': ' + str(e).splitlines()[0])
if {runner!r} == 'handler':
    # On an engine worker thread: the handler of a subscription.
    st = tv.create_stream_table({{'id': 'LONG'}}, 0, 10)
    tv._share(st, 'nesting')
    topic = st.subscribe('nest', lambda msg: run(), msg_as_table=True).submit()
    tv._tableInsert(st, [1])
    end = time.time() + 60
    while not out and time.time() < end:
        time.sleep(0.01)
    topic.unsubscribe()
elif {runner!r} == 'small thread':
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
print(out[0])
"""

CALL_DEPTH = "RuntimeError: Function calls are nested too deeply (more than 256 levels) at line 1, column 1."
# The stack runs out in the call or in its argument, as the build's frame sizes fall.
STACK_DEPTH = "RuntimeError: The nesting of expressions and calls is too deep for the thread's stack at line 1, column"


@pytest.mark.parametrize("runner, limit, expected", [
    ("main", 1000, {CALL_DEPTH}),
    ("main", 120, {"RecursionError"}),  # Python's limit comes first
    ("small thread", 1000, {CALL_DEPTH, STACK_DEPTH}),  # a Python thread of 256 KiB
    ("handler", 1000, {CALL_DEPTH, STACK_DEPTH}),  # an engine worker thread
])
def test_engine_and_python_calling_each_other_end_in_an_error(runner, limit, expected, run_python):
    done = run_python(RECURSION.format(limit=limit, runner=runner))
    assert done.returncode == 0, done.stderr[-2000:]
    line = done.stdout.strip()
    assert (line in expected or line.split(":")[0] in expected
            or any(line.startswith(e) for e in expected if e.endswith("column"))), line
