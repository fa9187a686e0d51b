"""The README's backtest section: its example runs and prints what it says,
the types it names are the ones an engine takes from pandas, and a refused
append ends the engine until it is made again."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
DAYS = pd.bdate_range("2024-01-02", periods=5)


def test_the_readme_backtest_example_runs(readme_code):
    [example] = readme_code("Backtests")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "before its end" not in out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].split() == ["tradeDate", "cash", "totalEquity"]
    assert [line.split()[1] for line in lines[1:6]] == [str(d.date()) for d in DAYS]
    assert lines[6].split() == ["symbol", "tradeTime", "tradePrice", "tradeQty"]
    assert [line.split()[1] for line in lines[7:]] == ["600000.XSHG", "000001.XSHE"]


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def bars():
    return pd.DataFrame({"symbol": np.tile(["600000.XSHG", "000001.XSHE"], len(DAYS)),
                         "tradeTime": np.repeat(DAYS + pd.Timedelta(hours=15), 2),
                         "open": 10.0, "low": 10.0, "high": 10.0, "close": 10.0, "volume": 1000,
                         "upLimitPrice": 11.0, "downLimitPrice": 9.0})


def create():
    config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
              "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "stock", "cash": 1e6,
              "commission": 0.0, "tax": 0.0, "dataType": tv.Int(4), "matchingMode": tv.Int(3)}
    return tv.plugin_backtest_createBacktester("readme_types", config,
                                               {"onBar": tv.FunctionDef(lambda c, m, i: None, name="onBar")})


def daily_rows(engine):
    return len(tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas())


def test_a_refused_append_ends_the_engine_and_the_documented_types_are_taken(runtime):
    frame = bars()
    # pandas' default datetime column (datetime64[ns], datetime64[us] from pandas 3) is NANOTIMESTAMP.
    default_unit = "us" if int(pd.__version__.split(".")[0]) >= 3 else "ns"
    assert str(frame["tradeTime"].dtype) == f"datetime64[{default_unit}]"
    assert str(tv.Table.from_pandas(frame).types["tradeTime"]) == "NANOTIMESTAMP"
    engine = create()
    try:
        with pytest.raises(RuntimeError) as error:
            tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(frame))
        assert str(error.value).splitlines()[0] == (
            "[PLUGIN::BACKTEST] Invalid data type of column tradeTime, should be TIMESTAMP.")
        with pytest.raises(RuntimeError) as error:
            tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(frame, types=BAR_TYPES))
        assert str(error.value).splitlines()[0] == (
            "[PLUGIN::BACKTEST] The engine was terminated due to receiving an error.(Error msg: [PLUGIN::BACKTEST] "
            "Invalid data type of column tradeTime, should be TIMESTAMP.)")
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    # Made again, the engine takes either form the README gives: types= or datetime64[ms] columns.
    for table in (tv.Table.from_pandas(frame, types=BAR_TYPES),
                  tv.Table.from_pandas(frame.astype({"tradeTime": "datetime64[ms]"}))):
        engine = create()
        try:
            tv.plugin_backtest_appendQuotationMsg(engine, table)
            tv.plugin_backtest_appendEndMarker(engine)
            assert daily_rows(engine) == len(DAYS)
        finally:
            tv.plugin_backtest_dropBacktestEngine(engine)
