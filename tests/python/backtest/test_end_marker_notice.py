"""Results read before the end marker: the add-on's log says, once per engine
and query, that the last trading day is missing; the results themselves are
unchanged, and after the end marker (or from inside a run) nothing is said."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import logging
    import sys
    import numpy as np
    import pandas as pd
    import _tervanecpp as tv

    logging.basicConfig(stream=sys.stderr)  # wherever the engine's log lines go, they reach stderr
    TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
    days = pd.bdate_range("2024-01-02", periods=5)
    frame = pd.DataFrame({"symbol": "600000.XSHG", "tradeTime": (days + pd.Timedelta(hours=15)).astype("datetime64[ms]"),
                          "open": 10.0, "low": 10.0, "high": 10.0, "close": 10.0, "volume": 1000,
                          "upLimitPrice": 11.0, "downLimitPrice": 9.0})

    def on_bar(context, msg, indicator):
        # Reading results inside the run says nothing.
        tv.plugin_backtest_getTradeDetails(context["engine"])
        tv.plugin_backtest_getDailyTotalPortfolios(context["engine"])

    def mark(text):
        sys.stderr.write("== " + text + "\\n")
        sys.stderr.flush()

    tv.tv_init([])
    config = {"startDate": tv.convert_scalar(days[0].date(), "DATE"), "endDate": tv.convert_scalar(days[-1].date(), "DATE"),
              "strategyGroup": "stock", "cash": 1e6, "commission": 0.0, "tax": 0.0,
              "dataType": tv.Int(4), "matchingMode": tv.Int(3)}
    engine = tv.plugin_backtest_createBacktester("notice", config, {"onBar": tv.FunctionDef(on_bar, name="onBar")})
    tv.plugin_backtest_appendQuotationMsg(engine, tv.Table.from_pandas(frame, types=TYPES))
    mark("before")
    for _ in range(2):
        print("daily", len(tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()))
        print("positions", len(tv.plugin_backtest_getDailyPosition(engine).to_pandas()))
        print("trades", len(tv.plugin_backtest_getTradeDetails(engine).to_pandas()))
        print("summary", len(tv.plugin_backtest_getReturnSummary(engine).to_pandas()))
    mark("end marker")
    tv.plugin_backtest_appendEndMarker(engine)
    print("daily", len(tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()))
    print("positions", len(tv.plugin_backtest_getDailyPosition(engine).to_pandas()))
    print("trades", len(tv.plugin_backtest_getTradeDetails(engine).to_pandas()))
    print("summary", len(tv.plugin_backtest_getReturnSummary(engine).to_pandas()))
    mark("after")
    tv.plugin_backtest_dropBacktestEngine(engine)
    tv.tv_uninit()
""")


def notice(query):
    return (query + " of backtest engine notice before its end: the results lack the last trading day, which the end "
            "marker closes. Call appendEndMarker(engine) after the last quotation (the engine's status reads OK until "
            "then and END after).")


def test_results_read_before_the_end_marker_say_the_last_day_is_missing():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n") == [
        "daily 4", "positions 0", "trades 0", "summary 1",
        "daily 4", "positions 0", "trades 0", "summary 1",
        "daily 5", "positions 0", "trades 0", "summary 1", ""]
    before, rest = out.stderr.split("== before\n")[1].split("== end marker\n")
    during_run = out.stderr.split("== before\n")[0]
    for query in ("getDailyTotalPortfolios", "getDailyPosition", "getTradeDetails", "getReturnSummary"):
        assert before.count(notice(query)) == 1, (query, before)
        assert "WARNING" in before.split(notice(query))[0].rsplit("\n", 1)[-1]
    assert "before its end" not in during_run
    assert "before its end" not in rest
