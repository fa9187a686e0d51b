"""Faults of a JIT strategy: what compiling can see (an attribute the
context does not have, a literal its attribute's type does not take, a
function of a module that does not exist) refuses the backtester at
creation; what only a run can see ends that backtester with an error that
names the callback and the line, and leaves the others running."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
from test_jit_mode import BAR_TYPES, STRATEGY, config, day_bars

PREFIX = "def (context, msg, indicator) { "
ORDER_PREFIX = "def (context, msg) { "


def bars(frame):
    return tv.Table.from_pandas(frame, types=BAR_TYPES)


def end_row(frame):
    end = frame.iloc[-1:].copy()
    end["symbol"] = "END"
    return bars(end)


@pytest.mark.parametrize("callback, body, reason", [
    ("onBar", PREFIX + "x = context.nosuch }", "Class 'stockContext' has no attribute 'nosuch' at line 1, column 37."),
    ("onBar", PREFIX + "context.nosuch = 1 }", "Class 'stockContext' has no attribute 'nosuch' at line 1, column 33."),
    ("onBar", PREFIX + "context.day = \"text\" }",
     "JIT: Data type does not match when assign value to attribute 'day' in class 'stockContext' "
     "at line 1, column 33."),
    ("onBar", PREFIX + "Backtest::nope(context.engine) }",
     "Function 'Backtest::nope' is not defined at line 1, column 33."),
    ("onBar", PREFIX + "\n  if (context.day > 0) {\n    context.sold = context.nosuch + 1\n  }\n}",
     "Class 'stockContext' has no attribute 'nosuch' at line 3, column 20."),
    ("onOrder", ORDER_PREFIX + "context.sold = context.missing }",
     "Class 'stockContext' has no attribute 'missing' at line 1, column 37."),
    ("initialize", "def (context) { context.day = \"1\" }",
     "JIT: Data type does not match when assign value to attribute 'day' in class 'stockContext' "
     "at line 1, column 17."),
])
def test_faults_compiling_can_see_refuse_the_backtester(callback, body, reason):
    callbacks = {"onBar": tv.FunctionDef(STRATEGY), callback: tv.FunctionDef(body)}
    with pytest.raises(Exception) as info:
        tv.plugin_backtest_createBacktester("jit_refused_at_creation", config(), callbacks, True)
    assert str(info.value) == "compile function %s fail, reason: %s" % (callback, reason)
    assert "jit_refused_at_creation" not in str(tv.plugin_backtest_getBacktestEngineList())
    # The name is free again: nothing of the refused backtester stays behind.
    engine = tv.plugin_backtest_createBacktester("jit_refused_at_creation", config(), {"onBar": tv.FunctionDef(STRATEGY)},
                                                 True)
    tv.plugin_backtest_dropBacktestEngine(engine)


@pytest.mark.parametrize("callbacks, error", [
    ({"onBar": PREFIX + "\n  context.day = string(context.day) }"},
     "onBar: JIT: Data type does not match when assign value to attribute 'day' in class 'stockContext' "
     "at line 2, column 3."),
    ({"onBar": PREFIX + "\n  nope(1) }"}, "onBar: Function 'nope' is not defined at line 2, column 3."),
    # A name other than the parameter may hold anything: left to the run.
    ({"onBar": PREFIX + "\n  c = context\n  x = c.nosuch }"},
     "onBar: Class 'stockContext' has no attribute 'nosuch' at line 3, column 7."),
    # An onOrder that fails inside the submission of onBar is named once, as onOrder.
    ({"onBar": STRATEGY, "onOrder": ORDER_PREFIX + "\n  c = context\n  c.sold = string(msg.orderId) }"},
     "onOrder: JIT: Data type does not match when assign value to attribute 'sold' in class 'stockContext' "
     "at line 3, column 3."),
])
def test_faults_only_a_run_can_see_name_the_callback_and_end_that_backtester_only(callbacks, error):
    frame = day_bars()
    failing = tv.plugin_backtest_createBacktester(
        "jit_fails_at_run", config(), {k: tv.FunctionDef(v) for k, v in callbacks.items()}, True)
    healthy = tv.plugin_backtest_createBacktester("jit_runs_on", config(), {"onBar": tv.FunctionDef(STRATEGY)}, True)
    try:
        with pytest.raises(Exception) as info:
            tv.plugin_backtest_appendQuotationMsg(failing, bars(frame))
        assert str(info.value) == error
        with pytest.raises(Exception) as again:
            tv.plugin_backtest_appendQuotationMsg(failing, bars(frame))
        assert str(again.value) == ("[PLUGIN::BACKTEST] The engine was terminated due to receiving an error."
                                    "(Error msg: %s)" % error)
        # The other backtester, in the same process, runs to its end as it would alone.
        tv.plugin_backtest_appendQuotationMsg(healthy, bars(frame))
        tv.plugin_backtest_appendQuotationMsg(healthy, end_row(frame))
        trades = tv.plugin_backtest_getTradeDetails(healthy).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(failing)
        tv.plugin_backtest_dropBacktestEngine(healthy)
    alone = tv.plugin_backtest_createBacktester("jit_alone", config(), {"onBar": tv.FunctionDef(STRATEGY)}, True)
    try:
        tv.plugin_backtest_appendQuotationMsg(alone, bars(frame))
        tv.plugin_backtest_appendQuotationMsg(alone, end_row(frame))
        expected = tv.plugin_backtest_getTradeDetails(alone).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(alone)
    assert len(expected) > 0
    pd.testing.assert_frame_equal(trades, expected)
