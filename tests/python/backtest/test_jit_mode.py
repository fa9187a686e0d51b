"""JIT mode of the backtest add-on: a strategy written once in script runs
interpreted and compiled (createBacktester(..., True)) with the same results,
and callbacks the compiler cannot take are refused at creation."""
import datetime
import time

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

SYMBOLS = ["600000.XSHG", "600001.XSHG", "000001.XSHE"]
DAYS = pd.bdate_range("2024-01-02", periods=15)
BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}

# A context counter written in one callback and read in the next, attribute
# reads of the bars, the position query and orders in both directions.
STRATEGY = """def (context, msg, indicator) {
    context.day = context.day + 1
    for (sym in msg.keys()) {
        bar = msg[sym]
        pos = BacktestPlugin::getPosition(context.engine, sym)
        held = 0
        if (!isNull(pos.longPosition)) held = pos.longPosition
        if (context.day % 4 == 2 and held == 0 and bar.close > bar.downLimitPrice) {
            Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 100 * context.day, 1], "buy")
        } else if (context.day % 4 == 0 and held > 0) {
            Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, held, 3], "sell")
            context.sold = context.sold + held
        }
    }
}"""


def day_bars():
    rng = np.random.default_rng(3)
    closes = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, size=(len(DAYS), len(SYMBOLS))), axis=0))
    frame = pd.DataFrame({
        "symbol": np.tile(SYMBOLS, len(DAYS)),
        "tradeTime": np.repeat((DAYS + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"), len(SYMBOLS)),
        "close": closes.ravel().round(2),
    })
    frame["open"] = frame["low"] = frame["high"] = frame["close"]
    frame["volume"] = 1_000_000
    frame["upLimitPrice"] = (frame["close"] * 1.1).round(2)
    frame["downLimitPrice"] = (frame["close"] * 0.9).round(2)
    return frame[list(BAR_TYPES)]


def config():
    return {
        "startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
        "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"),
        "strategyGroup": "stock", "cash": 10_000_000.0, "commission": 0.0003, "tax": 0.001,
        "dataType": tv.Int(4), "matchingMode": tv.Int(3),
        "context": tv.convert_dictionary({"day": tv.Int(0), "sold": tv.Long(0)}, "STRING", "ANY", False),
    }


def run(name, jit, callbacks, batches=1):
    frame = day_bars()
    engine = tv.plugin_backtest_createBacktester(name, config(), callbacks, jit)
    try:
        # Several appends: the message pools are reused batch after batch.
        for part in np.array_split(np.arange(len(frame)), batches):
            tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(frame.iloc[part], types=BAR_TYPES))
        end = pd.DataFrame({"symbol": ["END"], "tradeTime": frame["tradeTime"].iloc[-1:].values,
                            **{c: [0] for c in list(BAR_TYPES)[2:]}})
        tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(end, types=BAR_TYPES))
        return {n: getattr(tv, "plugin_backtest_" + n)(engine).to_pandas()
                for n in ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios", "getReturnSummary")}
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


@pytest.mark.parametrize("initialized", [False, True])
@pytest.mark.parametrize("batches", [1, 4])
def test_stock_day_bars_same_results_interpreted_and_compiled(initialized, batches):
    if initialized:
        tv.plugin_backtest_initialize()  # compiled calls then go to the native query entries
    interpreted = run("jit_eq_i", False, {"onBar": tv.FunctionDef(STRATEGY)}, batches)
    compiled = run("jit_eq_c", True, {"onBar": tv.FunctionDef(STRATEGY)}, batches)
    assert len(interpreted["getTradeDetails"]) > 0
    assert (interpreted["getTradeDetails"]["direction"] == 3).any()
    for name, expected in interpreted.items():
        actual = compiled[name]
        pd.testing.assert_frame_equal(actual, expected, check_exact=False, rtol=1e-9, obj=name)


@pytest.mark.parametrize("callback, reason", [
    ("def (context, msg, indicator) { t = select * from msg }",
     "an SQL query is not supported in JIT mode at line 1, column 37."),
    ("def (context, msg, indicator) { f = x -> x + 1 }",
     "a lambda is not supported in JIT mode at line 1, column 37."),
    ("def (context, msg, indicator) { return someGlobal }",
     "the global variable 'someGlobal' is not supported in JIT mode at line 1, column 40."),
])
def test_compile_refusals_name_the_construct(callback, reason):
    with pytest.raises(Exception) as info:
        tv.plugin_backtest_createBacktester("jit_refused", config(), {"onBar": tv.FunctionDef(callback)}, True)
    assert str(info.value) == "compile function onBar fail, reason: " + reason
    assert "jit_refused" not in str(tv.plugin_backtest_getBacktestEngineList())


def test_wrong_parameter_count_is_refused_at_creation():
    with pytest.raises(Exception) as info:
        tv.plugin_backtest_createBacktester("jit_count", config(), {"onBar": tv.FunctionDef("def (context, msg) { }")}, True)
    assert str(info.value) == "[PLUGIN::BACKTEST] The onBar param must be a function scalar with 3 parameter."


def test_python_callable_is_refused_in_jit_mode():
    def on_bar(context, msg, indicator):
        pass
    with pytest.raises(Exception) as info:
        tv.plugin_backtest_createBacktester("jit_python", config(), {"onBar": tv.FunctionDef(on_bar, name="onBar")}, True)
    assert str(info.value) == ("compile function onBar fail, reason: onBar is not a function that have a "
                               "JIT-compatible implementation or can be JIT-compiled.")


FUTURES_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    for (sym in msg.keys()) {
        bar = msg[sym]
        if (context.n == 1 and sym == "IF1") Backtest::submitOrder(context.engine, [sym, bar.symbolSource, bar.tradeTime, 5, bar.close, 0.0, 2, 1, 0], "buy")
        if (context.n == 5 and sym == "IF1") Backtest::submitOrder(context.engine, [sym, bar.symbolSource, bar.tradeTime, 5, bar.close, 0.0, 2, 3, 0], "sell")
    }
}"""


def test_futures_minute_bars_same_results_interpreted_and_compiled():
    from test_futures_backtest import bars, ev, reference

    def run_futures(jit):
        config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                    '[2024.01.02, 2024.01.03, "futures", 100000.0, 3, 3])')
        context = ev('dict("STRING", "ANY")')
        context["n"] = tv.Int(0)
        config["context"] = context
        callbacks = ev('dict("STRING", "ANY")')
        callbacks["onBar"] = tv.FunctionDef(FUTURES_STRATEGY)
        engine = tv.plugin_backtest_createBacktester("jit_fut%d" % jit, config, callbacks, jit, reference())
        try:
            tv.plugin_backtest_appendQuotationMsg(engine, bars())
            return {n: getattr(tv, "plugin_backtest_" + n)(engine).to_pandas()
                    for n in ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios", "getReturnSummary")}
        finally:
            tv.plugin_backtest_dropBacktestEngine(engine)

    interpreted, compiled = run_futures(False), run_futures(True)
    assert list(interpreted["getTradeDetails"]["direction"]) == [1, 3]
    for name, expected in interpreted.items():
        pd.testing.assert_frame_equal(compiled[name], expected, check_exact=False, rtol=1e-9, obj=name)


ORDER_CALL = """def (context, msg, indicator) {
    for (sym in msg.keys()) {
        bar = msg[sym]
        CALL
    }
}"""


@pytest.mark.parametrize("call", [
    'Backtest::submitOrder(context.engine)',
    'Backtest::submitOrder(1, [sym, bar.tradeTime, 5, bar.close, 100, 1], "buy")',
    'Backtest::submitOrder(context.engine, 5, "buy")',
    'Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 100, 1], 7)',
    'Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 100, 1], "buy", 1.5)',
    'Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 100], "buy")',
    'Backtest::submitOrder(context.engine, [sym, bar.tradeTime, "5", bar.close, 100, 1], "buy")',
    'Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 100, 9], "buy")',
    'Backtest::cancelOrder(context.engine)',
    'Backtest::cancelOrder(context.engine, 1)',
    'Backtest::cancelOrder("x", sym)',
])
def test_order_call_refusals_read_the_same_interpreted_and_compiled(call):
    """The order calls of a compiled strategy refuse what the interpreted ones
    refuse, with the same text after the name of the callback that failed."""
    texts = []
    for jit in (False, True):
        with pytest.raises(Exception) as info:
            run("jit_refuse%d" % jit, jit, {"onBar": tv.FunctionDef(ORDER_CALL.replace("CALL", call))})
        texts.append(str(info.value))
    assert "onBar: " + texts[0] == texts[1]
    assert "jit_refuse1" not in str(tv.plugin_backtest_getBacktestEngineList())


def test_cancel_and_submit_results_same_interpreted_and_compiled():
    """Orders submitted and cancelled by compiled code: the ids handed back
    read as a vector there too, and every output equals the interpreted run's."""
    strategy = ORDER_CALL.replace("CALL", """ids = Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 100, 1], "buy")
        context.sold = context.sold + size(ids) + ids[0]
        Backtest::cancelOrder(context.engine, sym)""")
    runs = []
    for jit in (False, True):
        results = run("jit_cancel%d" % jit, jit, {"onBar": tv.FunctionDef(strategy)})
        assert len(results["getTradeDetails"]) == len(SYMBOLS) * len(DAYS)
        runs.append(results)
    for name, expected in runs[0].items():
        pd.testing.assert_frame_equal(runs[1][name], expected, check_exact=False, rtol=1e-9, obj=name)


def test_compiled_bar_dictionaries_follow_the_symbols_of_each_batch():
    """Each day's dictionary holds that day's symbols in their order, also
    when the set or the order changes from one day to the next, and one kept
    from the first day keeps its keys."""
    days = pd.bdate_range("2024-01-02", periods=5)
    batches = [["A.XSHG", "B.XSHG"], ["A.XSHG", "B.XSHG"], ["B.XSHG", "A.XSHG"], ["A.XSHG"], ["A.XSHG"]]
    rows = [dict(symbol=s, tradeTime=d + pd.Timedelta(hours=15), open=10.0, low=10.0, high=10.0, close=10.0,
                 volume=1_000_000, upLimitPrice=11.0, downLimitPrice=9.0)
            for d, symbols in zip(days, batches) for s in symbols]
    rows.append(dict(rows[-1], symbol="END"))
    strategy = """def (context, msg, indicator) {
        context.day = context.day + 1
        if (context.day == 1) context.first = msg
        context.kept = context.kept * 10 + size(context.first)
        for (sym in msg.keys()) {
            Backtest::submitOrder(context.engine, [sym, msg[sym].tradeTime, 5, 1.0, 100 * context.day, 1], "day")
        }
        if (context.day == 5) Backtest::submitOrder(context.engine, ["A.XSHG", msg["A.XSHG"].tradeTime, 5, 1.0, context.kept, 1], "kept")
    }"""
    cfg = dict(config(), endDate=tv.convert_scalar(days[-1].date(), "DATE"))
    cfg["context"] = tv.convert_dictionary({"day": tv.Int(0), "kept": tv.Long(0),
                                            "first": tv.convert_dictionary({}, "STRING", "ANY", False)},
                                           "STRING", "ANY", False)
    engine = tv.plugin_backtest_createBacktester("jit_batches", cfg, {"onBar": tv.FunctionDef(strategy)}, True)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(pd.DataFrame(rows)[list(BAR_TYPES)],
                                                                           types=BAR_TYPES))
        orders = tv.plugin_backtest_getTradeDetails(engine).to_pandas().drop_duplicates("orderId")
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    day_orders = orders[orders["label"] == "day"]
    assert list(zip(day_orders["symbol"], day_orders["orderQty"])) == [
        (s, 100 * (k + 1)) for k, symbols in enumerate(batches) for s in symbols]
    assert orders[orders["label"] == "kept"]["orderQty"].tolist() == [22222]


# Writes into dictionaries of the context: each bar writes 5,000 entries of a
# 10,000-key dictionary, after keeping a copy of it; "fast" and "slow" start
# as one and the same dictionary of the configuration.
CONTEXT_WRITES = """def (context, msg, indicator) {
    kept = context.fast
    context.bars = context.bars + 1
    for (i in 0:5000) context.fast[context.syms[i * 2]] = double(i + context.bars)
    context.slow["0"] = -1.0
    if (kept["0"] == context.fast["0"]) context.unchanged = context.unchanged + 1
}"""


@pytest.mark.parametrize("jit", [False, True])
def test_context_dictionary_writes_run_in_place_and_spare_every_copy(jit):
    """A nested write into a context dictionary costs the same at any size of
    it (a copy per write made this run take tens of seconds): the writes
    reach the context, a copy read before keeps its values, and neither the
    configured dictionary nor the other entry that started as it changes."""
    inner = tv.convert_dictionary({str(i): 0.0 for i in range(10000)}, "STRING", "DOUBLE", False)
    cfg = config()
    cfg["context"] = tv.convert_dictionary(
        {"fast": inner, "slow": inner, "syms": tv._global_exec("string(til(10000))"), "bars": tv.Long(0),
         "unchanged": tv.Long(0)}, "STRING", "ANY", False)
    engine = tv.plugin_backtest_createBacktester("ctx_writes%d" % jit, cfg, {"onBar": tv.FunctionDef(CONTEXT_WRITES)}, jit)
    try:
        start = time.perf_counter()
        tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(day_bars(), types=BAR_TYPES))
        seconds = time.perf_counter() - start
        read = tv.FunctionDef('def (c) { return [c.bars, c.fast["0"], c.fast["2"], c.fast["1"], c.slow["0"], '
                              'c.slow["2"], c.unchanged, size(c.fast)] }')
        bars, first, second, odd, slow, slow_second, unchanged, size = read(tv.plugin_backtest_getContextDict(engine)).to_list()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    assert bars >= 10
    assert (first, second, odd, size) == (bars, 1 + bars, 0, 10000)
    assert (slow, slow_second, unchanged) == (-1, 0, 0)
    assert inner["0"].to_python() == 0 and inner["2"].to_python() == 0
    assert seconds < 3.0


@pytest.mark.parametrize("jit", [False, True])
def test_a_default_of_a_function_the_strategy_calls_holds_like_a_literal(jit):
    """A compiled function called without its argument gets the default as
    written on every bar, though a Python callable changed the one it got."""
    def bump(x):
        x[0] = x[0].to_python() + 1
        return x[0]

    cfg = config()
    cfg["context"] = tv.convert_dictionary(
        {"h": tv.FunctionDef("def (g, x = [1.0]) { return g(x) }"), "g": tv.FunctionDef(bump, name="g"),
         "out": tv._global_exec('streamTable(1:0, ["line"], ["STRING"])')}, "STRING", "ANY", False)
    strategy = "def (context, msg, indicator) {\n    f = context.h\n    tableInsert(context.out, string(f(context.g)))\n}"
    engine = tv.plugin_backtest_createBacktester("jit_default%d" % jit, cfg, {"onBar": tv.FunctionDef(strategy)}, jit)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(day_bars().iloc[:12], types=BAR_TYPES))
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    assert list(cfg["context"]["out"].to_pandas()["line"]) == ["2"] * 3
