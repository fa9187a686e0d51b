"""The backtest add-on's functions on the module: the 39 published objects,
their checks and the refusals that need no engine kind."""
import pytest

import _tervanecpp as tv

PUBLISHED = [
    "setUniverse", "createBacktestEngine", "dropBacktestEngine", "submitOrder", "cancelOrder", "getPosition",
    "getDailyPosition", "appendQuotationMsg", "getAvailableCash", "getTodayPnl", "getTradeDetails",
    "getContextDict", "getDailyTotalPortfolios", "getReturnSummary", "backtestGetOpenOrders",
    "getBacktestEngineList", "subscribeIndicator", "getLastestPrices", "getTotalPortfolios",
    "getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition", "setSecurityReferenceData",
    "endWaitAPI", "initialize", "setRealTimeOutputTable", "genIndicatorColumns", "createBacktester",
    "triggerDailySettlement", "getStockTotalPortfolios", "getFuturesTotalPortfolios", "getOptionTotalPortfolios",
    "setSimulatorTradingMode", "updatePosition", "getCryptocurrencyPosition", "getCryptocurrencyTotalPortfolios",
    "setPosition", "getConfig", "appendEndMarker",
]
UNPUBLISHED = ["getBacktestEngineStat", "stopBacktestEngine", "getTodayTradingStatistics",
               "getDailyTradingStatistics", "getEventCallbacks", "setStockDividend", "pluginInfo"]


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def test_objects_are_bound_before_the_runtime_starts(run_python):
    result = run_python("""
        import _tervanecpp as tv
        # Bound from load time: callable before the runtime starts.
        print(repr(tv.plugin_backtest_setUniverse), len(tv.plugin_backtest_getBacktestEngineList()))
        print(repr(tv.plugin_backtest_endWaitAPI(1, 2)) == "")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["FunctionDef(setUniverse)", "0", "True"]


def test_exactly_the_published_attributes_in_order():
    names = [n for n in vars(tv) if n.startswith("plugin_backtest_")]
    assert names == ["plugin_backtest_" + n for n in PUBLISHED]
    for name in UNPUBLISHED:
        assert not hasattr(tv, "plugin_backtest_" + name)
    assert all(isinstance(fn(n), tv.FunctionDef) for n in PUBLISHED)


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def reference():
    """An empty security reference table."""
    import pandas as pd
    return tv.Table.from_pandas(pd.DataFrame({"symbol": pd.Series([], dtype=object)}), types={"symbol": "STRING"})


def config(group):
    """A STRING to ANY configuration dictionary for `group`."""
    return ev('dict(["startDate","endDate","dataType","strategyGroup","cash"], '
              '[2020.01.01, 2020.01.02, 1, "' + group + '", 1000.0])')


def raises(message, f, *args):
    with pytest.raises(RuntimeError) as info:
        f(*args)
    assert str(info.value) == message


def test_no_engine_paths(runtime):
    assert repr(fn("endWaitAPI")(1, "x")) == ""
    assert len(fn("getBacktestEngineList")(1, 2)) == 0
    raises("[PLUGIN::BACKTEST] There is currently no engine named nobody.", fn("dropBacktestEngine"), "nobody")
    raises("[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.", fn("getPosition"), 12345)
    # Checks made before the engine is looked up.
    raises("[PLUGIN::BACKTEST] in updatePosition, qty cannot be 0.", fn("updatePosition"), 1, "A", 0)
    raises("[PLUGIN::BACKTEST] mode should be a bool scalar.", fn("setSimulatorTradingMode"), 1, 1)
    raises("[PLUGIN::BACKTEST] appendQuotationMsg expects at least 2 argument(s).", fn("appendQuotationMsg"))


def test_create_refusals(runtime):
    nulls = [None] * 8
    raises("[PLUGIN::BACKTEST] Invalid config: can't recognize strategyGroup Stock.",
           fn("createBacktestEngine"), "x", config("Stock"), None, *nulls)
    raises("[PLUGIN::BACKTEST] Config must be a dictionary.", fn("createBacktester"), "x", 1, ev('dict("STRING", "ANY")'))
    raises("[PLUGIN::BACKTEST] param jit should be a bool scalar.",
           fn("createBacktester"), "x", config("stock"), ev('dict("STRING", "ANY")'), 1)
    # An engine kind that is not available in this version.
    for create, args in [(fn("createBacktestEngine"), ["x", config("cfets_bond"), reference(),
                                                        *nulls]),
                         (fn("createBacktester"), ["x", config("cfets_bond"), ev('dict("STRING", "ANY")'),
                                                   False, reference()])]:
        raises("[PLUGIN::BACKTEST] The backtest engine of strategyGroup cfets_bond is not available in this version.",
               create, *args)
    raises("[PLUGIN::BACKTEST] createBacktestEngine expects at least 11 argument(s).",
           fn("createBacktestEngine"), "x", config("stock"), None)
    assert len(fn("getBacktestEngineList")()) == 0


def test_uninit_without_engines():
    tv.tv_init([])
    tv.tv_uninit()
    tv.tv_init([])
    assert len(fn("getBacktestEngineList")()) == 0
    tv.tv_uninit()
