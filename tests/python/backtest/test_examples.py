"""Every script under examples/ runs as a user runs it; the backtest examples
end with the end marker and the JIT example's three runs agree."""
import os
import re
import subprocess
import sys

import pandas as pd
import pytest

import _tervanecpp as tv

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
EXAMPLES = sorted(f for f in os.listdir(os.path.join(ROOT, "examples")) if f.endswith(".py"))


def run(name, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *args], capture_output=True,
                         text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    return out


@pytest.mark.parametrize("name", EXAMPLES)
def test_every_example_runs(name):
    out = run(name, *(["--symbols", "5", "--days", "40"] if name == "jit_backtest.py" else []))
    assert out.stdout.strip()
    assert "before its end" not in out.stderr
    with open(os.path.join(ROOT, "examples", name), encoding="utf-8") as f:
        source = f.read()
    assert '"END"' not in source
    if "plugin_backtest_appendQuotationMsg" in source:
        assert "plugin_backtest_appendEndMarker" in source


def test_the_jit_example_gives_one_result_three_ways():
    out = run("jit_backtest.py", "--symbols", "20", "--days", "80").stdout
    orders = re.findall(r"^\s*(python|script|jit): [0-9.]+ s, (\d+) orders$", out, re.M)
    assert [mode for mode, _ in orders] == ["python", "script", "jit"]
    assert len({count for _, count in orders}) == 1 and int(orders[0][1]) > 0, out
    summaries = [block.strip() for block in re.split(r"^\s*(?:python|script|jit): .*$", out, flags=re.M)[1:]]
    assert summaries[0] == summaries[1] == summaries[2]


def test_the_jit_example_places_the_same_orders_three_ways():
    """The example's strategy run in process: the compiled callback's orders
    (ids, symbols, times, prices, quantities, fills, labels) are row for row
    those of the Python callback and of the interpreted script, buys of the
    lot and sales of the quantity held, all filled."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import jit_backtest as demo
    finally:
        sys.path.pop(0)
    tv.plugin_backtest_initialize()
    frame, dates = demo.day_bars(40, 120)
    trades = {mode: demo.run(mode, frame, dates)[2] for mode in ("python", "script", "jit")}
    python = trades["python"]
    assert set(python["direction"]) == {demo.BUY, demo.SELL} and (python["tradeQty"] > 0).all()
    for mode in ("script", "jit"):
        pd.testing.assert_frame_equal(trades[mode], python, check_exact=True, obj=mode)
