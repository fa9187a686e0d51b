"""The stock backtest engine from Python: createBacktester with Python
callbacks over pandas day bars, exact error texts, a moving-average strategy
checked against a numpy replay, and the example."""
import datetime
import logging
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
COMMISSION, TAX, CASH, LOT = 0.001, 0.002, 1_000_000.0, 100


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def bars(symbols, days, closes):
    """Day bars at 15:00, one per symbol and day, in time order."""
    times = np.repeat((days + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"), len(symbols))
    frame = pd.DataFrame({"symbol": np.tile(symbols, len(days)), "tradeTime": times, "close": closes.ravel()})
    for column in ("open", "low", "high"):
        frame[column] = frame["close"]
    frame["volume"] = 1000
    frame["upLimitPrice"] = 0.0
    frame["downLimitPrice"] = 0.0
    return frame[list(BAR_TYPES)]


def table(frame):
    return tv.Table.from_pandas(frame, types=BAR_TYPES)


def end_marker(frame):
    row = frame.iloc[-1:].copy()
    row["symbol"] = "END"
    return row


def config(days, matching_mode=3):
    return {"startDate": tv.convert_scalar(days[0].date(), "DATE"),
            "endDate": tv.convert_scalar(days[-1].date(), "DATE"),
            "strategyGroup": "stock", "cash": CASH, "commission": COMMISSION, "tax": TAX,
            "dataType": tv.Int(4), "matchingMode": tv.Int(matching_mode)}


def order(symbol, time, price, qty, direction):
    frame = pd.DataFrame({"symbol": [symbol], "timestamp": [time], "orderType": [5], "price": [price],
                          "orderQty": [qty], "direction": [direction]})
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                                              "price": "DOUBLE", "orderQty": "LONG", "direction": "INT"})


def crossover(fast, slow):
    """onBar of a moving-average crossover that buys LOT at the close and sells it again."""
    history, holding = {}, set()

    def on_bar(context, msg, indicator):
        for symbol, bar in sorted((str(k), v) for k, v in msg.items()):
            closes = history.setdefault(symbol, [])
            closes.append(bar["close"].to_python())
            if len(closes) < slow:
                continue
            gap = np.mean(closes[-fast:]) - np.mean(closes[-slow:])
            time = bar["tradeTime"].to_python()
            if gap > 1e-9 and symbol not in holding:
                holding.add(symbol)
                tv.plugin_backtest_submitOrder(context["engine"], order(symbol, time, closes[-1], LOT, 1))
            elif gap < -1e-9 and symbol in holding:
                holding.discard(symbol)
                tv.plugin_backtest_submitOrder(context["engine"], order(symbol, time, closes[-1], LOT, 3))

    return on_bar


def replay(closes, fast, slow):
    """The daily net values of the same strategy filled at the close."""
    cash, held, values = CASH, np.zeros(closes.shape[1]), []
    for d in range(closes.shape[0]):
        for s in range(closes.shape[1]):
            if d + 1 < slow:
                continue
            window = closes[: d + 1, s]
            gap = window[-fast:].mean() - window[-slow:].mean()
            amount = LOT * closes[d, s]
            if gap > 1e-9 and held[s] == 0:
                cash -= amount + amount * COMMISSION
                held[s] = LOT
            elif gap < -1e-9 and held[s] == LOT:
                cash += amount - amount * (COMMISSION + TAX)
                held[s] = 0
        values.append((cash + (held * closes[d]).sum()) / CASH)
    return np.array(values)


def test_moving_average_net_values_match_a_numpy_replay(runtime):
    symbols = ["600000.XSHG", "000001.XSHE", "600519.XSHG"]
    days = pd.bdate_range("2024-01-02", periods=30)
    rng = np.random.default_rng(3)
    closes = (10 * np.exp(np.cumsum(rng.normal(0, 0.03, size=(len(days), len(symbols))), axis=0))).round(2)
    frame = bars(symbols, days, closes)
    callbacks = {"onBar": tv.FunctionDef(crossover(3, 8), name="onBar")}
    engine = tv.plugin_backtest_createBacktester("py_ma", config(days), callbacks)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, table(frame))
        tv.plugin_backtest_appendQuotationMsg(engine, table(end_marker(frame)))
        daily = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()
        assert len(daily) == len(days)
        np.testing.assert_allclose(daily["netValue"].to_numpy(), replay(closes, 3, 8), rtol=1e-12)
        summary = tv.plugin_backtest_getReturnSummary(engine).to_pandas()
        assert summary["totalReturn"][0] == pytest.approx(daily["netValue"].iloc[-1] - 1)
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def test_errors_reach_python_with_their_texts(runtime):
    days = pd.bdate_range("2024-01-02", periods=2)
    frame = bars(["600000.XSHG", "000001.XSHE"], days, np.array([[10.0, 11.0], [10.5, np.nan]]))
    engine = tv.plugin_backtest_createBacktester("py_errors", config(days, 1),
                                                 {"onBar": tv.FunctionDef(lambda c, m, i: None, name="onBar")})
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, table(frame.iloc[:2]))
        with pytest.raises(RuntimeError) as error:
            tv.plugin_backtest_submitOrder(engine, order("600000.XSHG", days[0], 10.0, 100, 7))
        assert str(error.value).splitlines()[0] == "[PLUGIN::BACKTEST] Invalid order direction 7."
        with pytest.raises(RuntimeError) as error:
            tv.plugin_backtest_appendQuotationMsg(engine, table(frame.iloc[2:]))
        assert str(error.value).splitlines()[0] == (
            "[PLUGIN::BACKTEST] Null open in quotation row 1 of symbol 000001.XSHE; the table is refused.")
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def test_engine_lines_are_records_of_the_module_logger(runtime, caplog, capfd):
    # Creating a backtest logs its matching engine at INFO; a line logged in a
    # strategy callback during the run is there when the run returns; the
    # logger's level silences them.
    days = pd.bdate_range("2024-01-02", periods=3)
    frame = bars(["600000.XSHG"], days, np.array([[10.0], [10.5], [11.0]]))

    def on_bar(context, msg, indicator):
        tv._global_exec("writeLog('bar', %r)" % str(context["tradeTime"]))

    callbacks = {"onBar": tv.FunctionDef(on_bar, name="onBar")}
    logger = logging.getLogger("_tervanecpp")
    with caplog.at_level(logging.INFO, logger="_tervanecpp"):
        engine = tv.plugin_backtest_createBacktester("py_logged", config(days), callbacks)
        try:
            assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
                ("_tervanecpp", "INFO",
                 "[PluginMatchingEngineSimulator] [PLUGIN::MatchingEngineSimulator]: created the stock day bar engine "
                 "py_logged_backtest.")]
            caplog.clear()
            tv.plugin_backtest_appendQuotationMsg(engine, table(frame))
            tv.plugin_backtest_appendQuotationMsg(engine, table(end_marker(frame)))
            bars_seen = [r.getMessage() for r in caplog.records]
            assert len(bars_seen) == len(days) and all(m.startswith("bar ") for m in bars_seen), bars_seen
        finally:
            tv.plugin_backtest_dropBacktestEngine(engine)
        caplog.clear()
        logger.setLevel(logging.WARNING)
        quiet = tv.plugin_backtest_createBacktester("py_quiet", config(days), callbacks)
        tv.plugin_backtest_dropBacktestEngine(quiet)
        assert caplog.records == []
    assert capfd.readouterr().err == ""


def test_the_example_prints_one_row_per_trading_day():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "stock_backtest.py")], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    rows = [line for line in out.stdout.splitlines() if line.strip().startswith("2024")]
    assert len(rows) == 120
    assert "totalReturn" in out.stdout


DAILY_POSITION_TYPES = {"symbol": "STRING", "tradeDate": "DATE", "lastDayLongPosition": "LONG",
                        "lastDayShortPosition": "LONG", "longPosition": "LONG", "longPositionAvgPrice": "DOUBLE",
                        "shortPosition": "LONG", "shortPositionAvgPrice": "DOUBLE", "todayBuyVolume": "LONG",
                        "todayBuyValue": "DOUBLE", "todaySellVolume": "LONG", "todaySellValue": "DOUBLE"}


def ladder(symbols, hold):
    """onBar that buys LOT of symbol s on day s and sells it on day s + hold."""
    day = {"n": -1}

    def on_bar(context, msg, indicator):
        day["n"] += 1
        for symbol, bar in msg.items():
            s = symbols.index(str(symbol))
            time = bar["tradeTime"].to_python()
            if s == day["n"]:
                tv.plugin_backtest_submitOrder(context["engine"], order(str(symbol), time, 10.0, LOT, 1))
            elif s + hold == day["n"]:
                tv.plugin_backtest_submitOrder(context["engine"], order(str(symbol), time, 10.0, LOT, 3))

    return on_bar


@pytest.mark.parametrize("end_after_data", [0, 400])
@pytest.mark.parametrize("realtime", [False, True])
def test_daily_positions_over_growing_holdings_match_a_model(runtime, end_after_data, realtime):
    # Holdings climb from one symbol to `hold` and fall again, so the rows of
    # a day outgrow any guess made from an earlier day; an endDate past the
    # data changes no row.
    symbols = [f"{600000 + i}.XSHG" for i in range(60)]
    days = pd.bdate_range("2024-01-02", periods=100)
    hold = 30
    frame = bars(symbols, days, np.full((len(days), len(symbols)), 10.0))
    settings = config(days)
    settings["endDate"] = tv.convert_scalar((days[-1] + pd.Timedelta(days=end_after_data)).date(), "DATE")
    engine = tv.plugin_backtest_createBacktester("py_ladder", settings,
                                                 {"onBar": tv.FunctionDef(ladder(symbols, hold), name="onBar")})
    try:
        target = None
        if realtime:
            target = tv.Table.from_pandas(pd.DataFrame({c: pd.Series(dtype="object" if t == "STRING" else
                                                                     "datetime64[s]" if t == "DATE" else
                                                                     "int64" if t == "LONG" else "float64")
                                                        for c, t in DAILY_POSITION_TYPES.items()}),
                                          types=DAILY_POSITION_TYPES)
            tv.plugin_backtest_setRealTimeOutputTable(engine, {"dailyPosition": target})
        # Two appends: day ends in both.
        half = len(symbols) * 37
        tv.plugin_backtest_appendQuotationMsg(engine, table(frame.iloc[:half]))
        tv.plugin_backtest_appendQuotationMsg(engine, table(frame.iloc[half:]))
        tv.plugin_backtest_appendQuotationMsg(engine, table(end_marker(frame)))
        rows = [(symbols[s], day.date(), 0 if d == s else LOT, LOT, LOT if d == s else 0)
                for d, day in enumerate(days) for s in range(len(symbols)) if s <= d < s + hold]
        expected = pd.DataFrame(rows, columns=["symbol", "tradeDate", "lastDayLongPosition", "longPosition",
                                               "todayBuyVolume"])
        results = [tv.plugin_backtest_getDailyPosition(engine).to_pandas()]
        if realtime:
            results.append(target.to_pandas())
        for daily in results:
            assert len(daily) == len(expected)
            daily = daily.sort_values(["tradeDate", "symbol"], kind="stable").reset_index(drop=True)
            assert list(daily["symbol"]) == list(expected["symbol"])
            assert [t.date() for t in daily["tradeDate"]] == list(expected["tradeDate"])
            for column in ("lastDayLongPosition", "longPosition", "todayBuyVolume"):
                assert daily[column].tolist() == expected[column].tolist(), column
            assert (daily["todaySellVolume"] == 0).all() and (daily["longPositionAvgPrice"] == 10.0).all()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def test_daily_positions_and_values_follow_positions_that_close_reopen_and_miss_bars(runtime):
    # A closes and reopens days later, B is held over two days without a bar
    # of its own, no symbol is held at the end of day 8, C reopens on day 9:
    # every day's rows, market value and B's profit of the day (from its
    # price at the day's start) follow the holdings.
    base = {"A.XSHG": 10.0, "B.XSHG": 20.0, "C.XSHG": 30.0}
    symbols = list(base)
    days = pd.bdate_range("2024-03-01", periods=10)
    trades = {("A.XSHG", 0): 1, ("A.XSHG", 2): 3, ("A.XSHG", 5): 1, ("A.XSHG", 7): 3,
              ("B.XSHG", 1): 1, ("B.XSHG", 8): 3, ("C.XSHG", 0): 1, ("C.XSHG", 1): 3, ("C.XSHG", 9): 1}
    closes = np.array([[base[s] + d for s in symbols] for d in range(len(days))])
    frame = bars(symbols, days, closes)
    no_bar = frame["symbol"].eq("B.XSHG") & frame["tradeTime"].dt.normalize().isin(days[3:5])
    frame = frame[~no_bar].reset_index(drop=True)
    day_of = {day.date(): d for d, day in enumerate(days)}
    b_pnl = {}

    def on_bar(context, msg, indicator):
        for symbol, bar in msg.items():
            time = bar["tradeTime"].to_python()
            d = day_of[time.date()]
            direction = trades.get((str(symbol), d))
            if direction is not None:
                tv.plugin_backtest_submitOrder(context["engine"],
                                               order(str(symbol), time, bar["close"].to_python(), LOT, direction))
            if str(symbol) == "A.XSHG" and 2 <= d <= 7:
                b_pnl[d] = tv.plugin_backtest_getTodayPnl(context["engine"], "B.XSHG")["pnl"].to_python()

    engine = tv.plugin_backtest_createBacktester("py_reopen", config(days), {"onBar": tv.FunctionDef(on_bar, name="onBar")})
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, table(frame))
        tv.plugin_backtest_appendQuotationMsg(engine, table(end_marker(frame)))
        last = {s: closes[d, k] for k, s in enumerate(symbols) for d in [0]}
        rows, values, held = [], [], {s: 0 for s in symbols}
        b_expected = {}
        for d, day in enumerate(days):
            before, start = dict(held), dict(last)
            for k, s in enumerate(symbols):
                if not (s == "B.XSHG" and d in (3, 4)):
                    last[s] = closes[d, k]
                held[s] += {1: LOT, 3: -LOT}.get(trades.get((s, d)), 0)
            rows += [(s, day.date(), before[s], held[s], LOT if trades.get((s, d)) == 1 else 0)
                     for s in symbols if held[s]]
            values.append(sum(held[s] * last[s] for s in symbols))
            if 2 <= d <= 7:
                b_expected[d] = LOT * (last["B.XSHG"] - start["B.XSHG"])
        daily = tv.plugin_backtest_getDailyPosition(engine).to_pandas()
        got = [(r.symbol, r.tradeDate.date(), r.lastDayLongPosition, r.longPosition, r.todayBuyVolume)
               for r in daily.itertuples()]
        assert got == rows
        portfolios = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()
        assert portfolios["totalMarketValue"].tolist() == pytest.approx(values)
        assert b_pnl == pytest.approx(b_expected)
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
