"""onTimer in every data type that takes it: over snapshots (and the
snapshots of level-2 ticks) each function runs once a day, before the first
onSnapshot of a snapshot at or after its time, with that call's arguments,
never before a snapshot earlier than its time; over minute bars it runs with
the bar stamped exactly at its time (a time no bar carries never runs); over
day bars the dictionary of dateList and onTimeCallback runs the callback on
the listed dates."""
import datetime

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
import parity_cases as pc

DAYS = pc.DAYS[:2]
SYMBOLS = ("S1", "S2", "S3")
SNAPSHOT_SECONDS = (0, 9, 12, 15)  # after 09:30:00
KIND_TYPES = {"stock": pc.STOCK_SNAPSHOT, "futures": pc.FUTURES_SNAPSHOT, "option": pc.OPTION_SNAPSHOT}


def second(h, m, s):
    return tv.convert_scalar(datetime.time(h, m, s), "SECOND")


def timers(entries):
    out = tv._eval(tv._parseExpr(tv.String('dict("SECOND", "ANY")')))
    for key, function in entries:
        out[key] = tv.FunctionDef(function)
    return out


def text_time(value):
    return pd.Timestamp(str(value).replace(".", "-", 2))


def snapshots(kind):
    rows = []
    for day in DAYS:
        for s in SNAPSHOT_SECONDS:
            for symbol in SYMBOLS:
                row = list(pc.snapshot_row(kind, day + pd.Timedelta(hours=9, minutes=30, seconds=s), 10.0))
                row[0] = symbol
                rows.append(tuple(row))
    rows.append(pc.snapshot_row(kind, DAYS[-1] + pd.Timedelta(hours=15), 0.0, end=True))
    return pc.table(rows, KIND_TYPES[kind])


def config(kind, data_type, **extra):
    out = {"startDate": pc.date(DAYS[0]), "endDate": pc.date(DAYS[-1]), "strategyGroup": kind, "cash": 1e7,
           "commission": 0.0, "tax": 0.0, "dataType": tv.Int(data_type), "matchingMode": tv.Int(1)}
    out.update(extra)
    return out


def run(kind, data_type, quotations, callbacks, **extra):
    reference = pc.REFERENCES.get(kind)
    engine = tv.plugin_backtest_createBacktester("timers", config(kind, data_type, **extra), callbacks, False,
                                                 *((reference(),) if reference else (None,)))
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, quotations)
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def recorder(events, tag):
    def on_event(context, msg, indicator):
        symbol = str(msg["symbol"]) if isinstance(msg, tv.Dictionary) else None
        events.append((tag, text_time(context["tradeTime"]), symbol))
    return on_event


@pytest.mark.parametrize("kind", list(KIND_TYPES))
@pytest.mark.parametrize("at,fires_at", [((9, 30, 10), 12), ((9, 30, 9), 9), ((9, 30, 0), 0), ((9, 30, 16), None)])
def test_snapshot_timers_run_once_a_day_before_the_first_snapshot_at_or_after_their_time(kind, at, fires_at):
    events = []
    callbacks = {"onSnapshot": tv.FunctionDef(recorder(events, "snapshot")),
                 "onTimer": timers([(second(*at), recorder(events, "timer"))])}
    run(kind, 1, snapshots(kind), callbacks)
    fired = [(i, e) for i, e in enumerate(events) if e[0] == "timer"]
    if fires_at is None:
        assert fired == []
        return
    want = [day + pd.Timedelta(hours=9, minutes=30, seconds=fires_at) for day in DAYS]
    assert [e[1] for _, e in fired] == want
    for i, e in fired:
        # With the arguments of the onSnapshot call right after it: the first
        # symbol of that snapshot, and no snapshot of an earlier time before.
        assert events[i + 1] == ("snapshot", e[1], SYMBOLS[0]) and e[2] == SYMBOLS[0]
        earlier = [s for s in events[:i] if s[0] == "snapshot" and s[1].normalize() == e[1].normalize()]
        assert all(s[1] < e[1] for s in earlier)


def shape(msg):
    """What a message shows: the symbols of a table or of a dictionary of
    symbol -> message, or the one symbol of a message."""
    if isinstance(msg, tv.Table):
        return ("table", tuple(msg.to_pandas()["symbol"]))
    d = msg.to_dict()
    if "symbol" in d:
        return ("message", str(d["symbol"]))
    return ("dictionary", tuple(sorted(str(k) for k in d)))


@pytest.mark.parametrize("form", [{}, {"msgAsTable": True}, {"msgAsPiecesOnSnapshot": True}],
                         ids=["per_message", "table", "dictionary"])
def test_snapshot_timers_get_the_arguments_of_the_next_on_snapshot_in_every_message_form(form):
    events = []

    def on_snapshot(context, msg, indicator):
        events.append(("snapshot", text_time(context["tradeTime"]), shape(msg)))

    def timer(context, msg, indicator):
        events.append(("timer", text_time(context["tradeTime"]), shape(msg)))

    callbacks = {"onSnapshot": tv.FunctionDef(on_snapshot), "onTimer": timers([(second(9, 30, 10), timer)])}
    run("stock", 1, snapshots("stock"), callbacks, **form)
    fired = [i for i, e in enumerate(events) if e[0] == "timer"]
    assert [events[i][1] for i in fired] == [day + pd.Timedelta(hours=9, minutes=30, seconds=12) for day in DAYS]
    for i in fired:
        assert events[i + 1] == ("snapshot",) + events[i][1:]
    assert len({e[2][0] for e in events}) == 1


def bars(kind):
    rows = []
    for day in DAYS:
        for m in range(3):
            rows.append(pc.bar_row(kind, day + pd.Timedelta(hours=9, minutes=31 + m), 10.0))
    rows.append(pc.bar_row(kind, DAYS[-1] + pd.Timedelta(hours=15), 0.0, end=True))
    return pc.table(rows, pc.STOCK_BAR if kind == "stock" else pc.FUTURES_BAR)


@pytest.mark.parametrize("kind", ["stock", "futures"])
def test_minute_bar_timers_run_with_the_bar_stamped_at_their_time(kind):
    events = []
    callbacks = {"onBar": tv.FunctionDef(recorder(events, "bar")),
                 "onTimer": timers([(second(9, 32, 0), recorder(events, "at")),
                                    (second(9, 32, 30), recorder(events, "between"))])}
    run(kind, 3, bars(kind), callbacks)
    fired = [e for e in events if e[0] != "bar"]
    assert [(e[0], e[1]) for e in fired] == [("at", day + pd.Timedelta(hours=9, minutes=32)) for day in DAYS]


def test_day_bar_timers_run_on_the_listed_dates():
    rows = [pc.bar_row("stock", d + pd.Timedelta(hours=15), 10.0) for d in pc.DAYS]
    rows.append(pc.bar_row("stock", pc.DAYS[-1] + pd.Timedelta(hours=15, minutes=1), 0.0, end=True))
    seen = []

    def on_time(context, msg, indicator):
        seen.append(pd.Timestamp(str(context["tradeDate"]).replace(".", "-")))

    setting = tv.convert_dictionary({"dateList": tv.convert_vector(
        np.array([pc.DAYS[1].date(), pc.DAYS[3].date()], dtype="datetime64[D]"), 0, "DATE"),
        "onTimeCallback": tv.FunctionDef(on_time)}, "STRING", "ANY", False)
    callbacks = {"onBar": tv.FunctionDef(lambda context, msg, indicator: None), "onTimer": setting}
    run("stock", 4, pc.table(rows, pc.STOCK_BAR), callbacks, endDate=pc.date(pc.DAYS[-1]))
    assert seen == [pc.DAYS[1], pc.DAYS[3]]


TICK_SYM = "600000.XSHG"


def ticks():
    """On each day a bid and an ask every second from 09:30:00.500 to 09:30:09.500."""
    rows, seq = [], 0
    for day in DAYS:
        for k in range(10):
            t = day + pd.Timedelta(hours=9, minutes=30, seconds=k, milliseconds=500)
            rows.append((TICK_SYM, 0, t, 0, 2, 10.0, 100, seq + 1, 0, 1, 1, seq + 1))
            rows.append((TICK_SYM, 0, t, 0, 2, 10.1, 100, 0, seq + 2, 2, 1, seq + 2))
            seq += 2
    rows.append(("END", 0, DAYS[-1] + pd.Timedelta(hours=15), 0, 2, 0.0, 0, 0, 0, 1, 1, seq + 1))
    return pc.table(rows, pc.STOCK_TICK)


def test_level2_tick_timers_run_by_the_snapshots():
    events = []

    def on_snapshot(context, msg, indicator):
        events.append(("snapshot", text_time(msg["timestamp"])))

    def timer(context, msg, indicator):
        events.append(("timer", text_time(msg["timestamp"])))

    callbacks = {"onSnapshot": tv.FunctionDef(on_snapshot),
                 "onTimer": timers([(second(9, 30, 4), timer)])}
    run("stock", 5, ticks(), callbacks, frequency=tv.Int(3000))
    fired = [i for i, e in enumerate(events) if e[0] == "timer"]
    # The 3-second snapshots of 09:30:03 and 09:30:06: the timer runs with the later.
    assert [events[i][1] for i in fired] == [day + pd.Timedelta(hours=9, minutes=30, seconds=6) for day in DAYS]
    assert all(events[i + 1] == ("snapshot", events[i][1]) for i in fired)


def test_tick_snapshot_rows_run_timers_by_the_snapshots():
    """Data type 6: snapshot rows among the tick rows, every three seconds
    from 09:30:00.500; a 09:30:04 timer runs with the 09:30:06.500 one."""
    events = []

    def on_snapshot(context, msg, indicator):
        events.append(("snapshot", text_time(context["tradeTime"])))

    def timer(context, msg, indicator):
        events.append(("timer", text_time(context["tradeTime"])))

    callbacks = {"onSnapshot": tv.FunctionDef(on_snapshot), "onTimer": timers([(second(9, 30, 4), timer)])}
    run("stock", 6, pc.tick_rows(pc.quote_times(6), True), callbacks)
    fired = [i for i, e in enumerate(events) if e[0] == "timer"]
    want = [day + pd.Timedelta(hours=9, minutes=30, seconds=6, milliseconds=500) for day in DAYS]
    assert [events[i][1] for i in fired] == want
    assert all(events[i + 1] == ("snapshot", events[i][1]) for i in fired)


@pytest.mark.parametrize("data_type", [1, 3])
def test_jit_mode_refuses_timers(data_type):
    quote = "onBar" if data_type == 3 else "onSnapshot"
    callbacks = {quote: tv.FunctionDef("def (context, msg, indicator) {}"),
                 "onTimer": timers([(second(9, 30, 10), "def (context, msg, indicator) {}")])}
    with pytest.raises(Exception, match=r"\[PLUGIN::BACKTEST\] onTimer is not supported in JIT mode\."):
        tv.plugin_backtest_createBacktester("timers_jit", config("stock", data_type), callbacks, True, None)
    # Nothing was registered: the name is free.
    engine = tv.plugin_backtest_createBacktester("timers_jit", config("stock", data_type),
                                                 {quote: callbacks[quote]}, True, None)
    tv.plugin_backtest_dropBacktestEngine(engine)
