"""Backtest engines and shared tables used from sessions on Python threads at
once. A run of an engine holds the engine while its strategy reads or writes
shared tables; a statement that holds such a table may call the engine's
functions (getters, creating and dropping engines). None of them hangs: a
getter of an engine another thread runs is refused at once as busy, and the
creation of engines never waits for a table while it holds the other
creations up. A refused statement changes nothing.

The loops are bounded in rounds. A watchdog (faulthandler's own thread,
which needs no GIL) prints every thread's stack and ends the process when no
step ended for a minute."""
import threading

import pandas as pd
import pytest

import _tervanecpp as tv

from stall_watchdog import Watchdog

ROUNDS = 20
BUSY = "[PLUGIN::BACKTEST] Other threads is using this backtest engine"  # then "." or where in the script
DAYS = pd.bdate_range("2024-01-02", periods=40)
BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
SYMBOL = "600000.XSHG"


def config(data_type=4):
    return {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
            "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"),
            "strategyGroup": "stock", "cash": 1e6, "commission": 0.0, "tax": 0.0,
            "dataType": tv.Int(data_type), "matchingMode": tv.Int(3)}


def day_bar(d):
    time = (DAYS[d] + pd.Timedelta(hours=15)).to_datetime64().astype("datetime64[ms]")
    frame = pd.DataFrame({"symbol": [SYMBOL], "tradeTime": [time], "open": [10.0], "low": [10.0], "high": [10.0],
                          "close": [10.0], "volume": [1000], "upLimitPrice": [0.0], "downLimitPrice": [0.0]})
    return tv.Table.from_pandas(frame, types=BAR_TYPES)


def run_threads(*bodies):
    """Runs each body on its own thread under the watchdog; returns what each raised first (None: nothing)."""
    raised = [None] * len(bodies)
    with Watchdog() as watchdog:
        def run(i):
            try:
                bodies[i](watchdog)
            except Exception as e:  # noqa: BLE001 - reported by the test
                raised[i] = repr(e)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return raised


@pytest.fixture
def shared():
    s = tv.Session()
    s.exec("share(table(til(10) as id, take(0.0, 10) as v), `btWaitS)")
    s.exec("share(table(['%s'] as symbol, [%s] as tradeDate, [10.0] as prevClose), `btWaitP)"
           % (SYMBOL, DAYS[0].strftime("%Y.%m.%d")))
    yield s
    for name in ("btWaitS", "btWaitP", "btWaitO"):
        try:
            tv._undef(name, tv.SHARED)
        except Exception:  # noqa: BLE001 - not every test shares each
            pass
    for name in list(tv.plugin_backtest_getBacktestEngineList().keys()):
        if str(name).startswith("btWait"):
            tv.plugin_backtest_dropBacktestEngine(str(name))


# What the strategy does with the shared table on each bar (in a form both
# the interpreter and the compiler take), and the rows the table has after n
# calls of the strategy.
STRATEGIES = [
    ("reads", "x = size(btWaitS)", lambda n: 10),
    ("appends", "tableInsert(btWaitS, 100, 0.0)", lambda n: 10 + n),
]
GETTERS = """def g(e) {
    a = Backtest::getAvailableCash(e)
    p = Backtest::getPosition(e, "%s")
    t = Backtest::getTradeDetails(e)
    n = Backtest::getTodayPnl(e, "%s")
    return 0
}""" % (SYMBOL, SYMBOL)


def feed_while_updating(engine, table, column):
    """Feeds every bar and the end marker to `engine` on one thread while
    another runs ROUNDS statements adding 1 to `column` of every row of the
    shared `table`, calling the engine's getters as they go. Returns how many
    statements ended well."""
    done = [0]
    refused = []

    def feed(watchdog):
        # A feed finding the engine held by a getter is refused as busy too,
        # having fed nothing: the bar is fed again.
        for d in range(len(DAYS) + 1):
            while True:
                try:
                    if d < len(DAYS):
                        tv.plugin_backtest_appendQuotationMsg(engine, day_bar(d))
                    else:
                        tv.plugin_backtest_appendEndMarker(engine)
                    break
                except RuntimeError as e:
                    if not str(e).startswith(BUSY):
                        raise
            watchdog.step()

    def update(watchdog):
        s = tv.Session()
        s.exec(GETTERS)
        for _ in range(ROUNDS):
            try:
                s.exec("update %s set %s = %s + 1 + g(e)" % (table, column, column), {"e": engine})
                done[0] += 1
            except RuntimeError as e:
                refused.append(str(e))
            watchdog.step()

    assert run_threads(feed, update) == [None, None]
    assert all(e.startswith(BUSY) for e in refused), refused
    assert done[0] + len(refused) == ROUNDS
    return done[0]


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("name,statement,rows", STRATEGIES, ids=[s[0] for s in STRATEGIES])
def test_getters_in_a_statement_holding_the_table_a_run_waits_for_never_hang(shared, name, statement, rows, jit):
    callbacks = {"onBar": tv.FunctionDef("def (context, msg, indicator) { context.n = context.n + 1\n %s }"
                                         % statement)}
    settings = config()
    settings["context"] = tv.convert_dictionary({"n": tv.Int(0)}, "STRING", "ANY", False)
    engine = tv.plugin_backtest_createBacktester("btWaitRun", settings, callbacks, jit)
    done = feed_while_updating(engine, "btWaitS", "v")
    # Each statement that ended added 1 to every row it saw; a refused one nothing.
    table = shared.exec("select * from btWaitS").to_pandas()
    calls = shared.exec("Backtest::getContextDict(e).n", {"e": engine})
    assert calls > 0 and len(table) == rows(calls)
    assert (table["v"][:10] == done).all()
    assert (table["v"][10:] <= done).all()


def test_getters_in_a_statement_holding_the_engines_output_table_never_hang(shared):
    # The engine writes its daily portfolios into a shared table while it
    # runs; the statement updates that table.
    engine = tv.plugin_backtest_createBacktester(
        "btWaitOut", config(), {"onBar": tv.FunctionDef("def (context, msg, indicator) { }")})
    shared.exec("share(select * from t, `btWaitO)", {"t": tv.plugin_backtest_getDailyTotalPortfolios(engine)})
    tv.plugin_backtest_setRealTimeOutputTable(engine, {"dailyTotalPortfolios": shared.exec("btWaitO")})
    done = feed_while_updating(engine, "btWaitO", "cash")
    written = shared.exec("select * from btWaitO").to_pandas()
    kept = tv.plugin_backtest_getDailyTotalPortfolios(engine).to_pandas()
    assert list(written["tradeDate"]) == list(kept["tradeDate"]) and len(kept) == len(DAYS)
    added = written["cash"] - kept["cash"]
    assert ((added >= 0) & (added <= done) & (added == added.round())).all()


def test_creations_while_a_creation_reads_a_shared_table_never_hang(shared):
    # One thread creates engines whose previous closes are the shared table;
    # the other updates that table with a function that creates an engine.
    tick = config(0)
    tick["prevClosePrice"] = shared.exec("btWaitP")
    nop = tv.FunctionDef("def (context, msg, indicator) { }")

    def create(watchdog):
        for _ in range(ROUNDS):
            engine = tv.plugin_backtest_createBacktester("btWaitTick", tick, {"onSnapshot": nop})
            tv.plugin_backtest_dropBacktestEngine(engine)
            watchdog.step()

    def update(watchdog):
        s = tv.Session()
        s.exec("def nop(context, msg, indicator) { }")
        # Between its creation and its drop the function holds the table
        # for a while: the other thread's creation reads it meanwhile.
        s.exec("def g(c) { e = Backtest::createBacktester('btWaitDay', c, dict(['onBar'], [nop])); "
               "x = sum(rand(1.0, 200000)); Backtest::dropBacktestEngine(e); return 0.0 }")
        for _ in range(ROUNDS):
            s.exec("update btWaitP set prevClose = prevClose + 1 + g(c)", {"c": config()})
            watchdog.step()

    assert run_threads(create, update) == [None, None]
    assert shared.exec("exec prevClose from btWaitP").to_list() == [10.0 + ROUNDS]
    assert not [k for k in tv.plugin_backtest_getBacktestEngineList().keys() if str(k).startswith("btWait")]
