"""The snapshots of a level-2 tick backtest (data type 5) against the records
of a small Shanghai tape, at several frequencies: each frequency period
(p x frequency, (p + 1) x frequency] gives one snapshot, stamped with the
period's end and showing the book after every record up to that time and
none later; a record exactly at a multiple of the frequency is in the
snapshot of that time, except a day's first records: like the simulator's
own schedule, which starts afresh every day, they are in the snapshot of the
first multiple after them (records from 09:30:00.000 at 3000 ms are first
shown at 09:30:03.000). An order sent from onSnapshot is sent at the
snapshot's time at the earliest, so it never fills before a record the
strategy had already seen."""
import datetime
import math

import pandas as pd
import pytest

import _tervanecpp as tv

TICK_TYPES = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}
SYM = "600000.XSHG"
T0 = pd.Timestamp("2024-01-02 09:30")
DAY = pd.Timedelta(days=1)
MS = pd.Timedelta(milliseconds=1)
# (ms after 09:30:00.000, side, price): limit orders that never cross. The
# record at 3000 ms lies on a boundary of every frequency below; the first
# one at 09:30:00.000 on one too.
TAPE = [(0, "bid", 10.00), (1200, "ask", 10.10), (2500, "ask", 10.05), (3000, "bid", 10.01), (4700, "ask", 10.04),
        (9000, "bid", 10.02)]
# Several records at the day's first time, on a boundary; the next ones
# exactly on the following boundaries.
FIRST_TIME_TAPE = [(0, "bid", 10.00), (0, "ask", 10.10), (0, "bid", 10.01), (1000, "ask", 10.08),
                   (3000, "bid", 10.02), (3001, "ask", 10.06)]
# Two days, each starting exactly on 09:30:00.000 (the books and the
# simulator's schedule start afresh every day).
TWO_DAY_TAPE = [(day, ms, side, price) for day in (0, 1) for ms, side, price in
                [(0, "bid", 10.00 + day), (0, "ask", 10.10 + day), (2000, "ask", 10.05 + day),
                 (3000, "bid", 10.02 + day)]]


def on_days(tape):
    """The tape as (day, ms, side, price) records."""
    return [r if len(r) == 4 else (0,) + tuple(r) for r in tape]


def ticks(tape=TAPE):
    rows = []
    for k, (day, ms, side, price) in enumerate(on_days(tape)):
        buy = side == "bid"
        rows.append((SYM, 0, T0 + day * DAY + ms * MS, 0, 2, price, 100, k + 1 if buy else 0, 0 if buy else k + 1,
                     1 if buy else 2, 1, k + 1))
    last_day = max(day for day, _, _, _ in on_days(tape))
    rows.append(("END", 0, pd.Timestamp("2024-01-02 15:00") + last_day * DAY, 0, 2, 0.0, 0, 0, 0, 1, 1,
                 len(rows) + 1))
    frame = pd.DataFrame(rows, columns=list(TICK_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=TICK_TYPES)


def expected_snapshots(tape, frequency):
    """(day, stamp in ms after 09:30, best bid, best ask) of every snapshot
    the tape gives: a record's snapshot is stamped with the first multiple of
    the frequency at or after it, or strictly after it for the records at
    the day's first time; it shows the day's records up to its stamp."""
    records = on_days(tape)
    out = []
    for day in sorted({d for d, _, _, _ in records}):
        today = [(ms, side, price) for d, ms, side, price in records if d == day]
        first = min(ms for ms, _, _ in today)
        stamps = sorted({(ms // frequency + 1) * frequency if ms == first else math.ceil(ms / frequency) * frequency
                         for ms, _, _ in today})
        for stamp in stamps:
            seen = [(side, price) for ms, side, price in today if ms <= stamp]
            bids = [p for s, p in seen if s == "bid"]
            asks = [p for s, p in seen if s == "ask"]
            out.append((day, stamp, max(bids) if bids else 0.0, min(asks) if asks else 0.0))
    return out


def run(frequency, on_snapshot, tape=TAPE, on_tick=None):
    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 3), "DATE"), "strategyGroup": "stock",
              "cash": 1e6, "commission": 0.0, "tax": 0.0, "dataType": tv.Int(5), "matchingMode": tv.Int(1),
              "frequency": tv.Int(frequency), "latency": tv.Int(0)}
    callbacks = {"onSnapshot": tv.FunctionDef(on_snapshot, name="onSnapshot")}
    if on_tick is not None:
        config["enableSubscriptionToTickQuotes"] = True
        callbacks["onTick"] = tv.FunctionDef(on_tick, name="onTick")
    engine = tv.plugin_backtest_createBacktester("tick_times_%d_%d" % (frequency, id(on_snapshot)), config,
                                                 callbacks, False)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, ticks(tape))
        return tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def day_and_ms(timestamp):
    elapsed = pd.Timestamp(timestamp) - T0
    return elapsed.days, int((elapsed - elapsed.days * DAY) / MS)


def ms_of(timestamp):
    return int((pd.Timestamp(timestamp) - T0) / MS)


@pytest.mark.parametrize("tape", [TAPE, FIRST_TIME_TAPE, TWO_DAY_TAPE], ids=["tape", "first_time", "two_days"])
@pytest.mark.parametrize("frequency", [1000, 3000, 5000])
def test_each_snapshot_is_stamped_with_its_period_end_and_shows_the_book_of_that_time(frequency, tape):
    seen = []

    def on_snapshot(context, msg, indicator):
        m = msg.to_dict()
        seen.append(day_and_ms(m["timestamp"].to_python()) + (m["bidPrice"].to_list()[0],
                                                               m["offerPrice"].to_list()[0]))

    run(frequency, on_snapshot, tape)
    assert [s[:2] for s in seen] == [e[:2] for e in expected_snapshots(tape, frequency)]
    for got, want in zip(seen, expected_snapshots(tape, frequency)):
        assert got[2:] == pytest.approx(want[2:]), got
    # Every day's first snapshot comes after the day's first record (at
    # 09:30:00.000), and a later record exactly on the 3000 ms boundary is in
    # the snapshot of 3000 ms.
    for day in {s[0] for s in seen}:
        assert min(s[1] for s in seen if s[0] == day) == frequency
    if tape is TAPE and frequency in (1000, 3000):
        at_3000 = [s for s in seen if s[1] == 3000]
        assert at_3000 and at_3000[0][2] == 10.01


@pytest.mark.parametrize("frequency", [1000, 3000])
def test_the_ticks_of_a_period_reach_on_tick_before_its_snapshot(frequency):
    # The records at the day's first time and those up to the first multiple
    # after it go out together, ahead of the snapshot that shows them.
    events = []

    def on_tick(context, msg, indicator):
        events.append(("tick", ms_of(msg.to_dict()["timestamp"].to_python())))

    def on_snapshot(context, msg, indicator):
        events.append(("snapshot", ms_of(msg.to_dict()["timestamp"].to_python())))

    run(frequency, on_snapshot, FIRST_TIME_TAPE, on_tick)
    expected, done = [], -1
    for _, stamp, _, _ in expected_snapshots(FIRST_TIME_TAPE, frequency):
        expected += [("tick", ms) for ms, _, _ in FIRST_TIME_TAPE if done < ms <= stamp] + [("snapshot", stamp)]
        done = stamp
    assert events == expected


@pytest.mark.parametrize("tape", [TAPE, FIRST_TIME_TAPE], ids=["tape", "first_time"])
@pytest.mark.parametrize("frequency", [1000, 3000])
def test_an_order_sent_on_a_snapshot_is_sent_at_its_time_and_fills_no_earlier(frequency, tape):
    sent_on = {}

    def on_snapshot(context, msg, indicator):
        m = msg.to_dict()
        ask = m["offerPrice"].to_list()[0]
        if ask > 0 and len(sent_on) < 3:
            # The order names the tape's first time, before the book it was
            # decided on; it crosses the best ask shown.
            ids = tv.plugin_backtest_submitOrder(context["engine"], (SYM, tv.convert_scalar(T0.to_pydatetime(),
                                                                                            "TIMESTAMP"),
                                                                     tv.Int(5), ask, tv.Long(100), tv.Int(1)), "buy")
            sent_on[int(ids.to_list()[0])] = pd.Timestamp(str(m["timestamp"].to_python()))

    details = run(frequency, on_snapshot, tape)
    orders = details[details["orderStatus"] == 4]
    fills = details[details["orderStatus"].isin([0, 1])]
    assert len(orders) == len(sent_on) > 0 and len(fills) > 0
    sent = dict(zip(orders["orderId"], orders["sendTime"]))
    # Each order is sent at the time of the snapshot it was decided on, never
    # at the tape's first time: with an ask among the first records, the
    # first order is sent on the first snapshot, one frequency after them.
    assert {k: pd.Timestamp(v) for k, v in sent.items()} == sent_on
    assert all(t > T0 for t in sent_on.values())
    if tape is FIRST_TIME_TAPE:
        assert min(sent_on.values()) == T0 + frequency * MS
    first_ask = min(ms for ms, side, _ in tape if side == "ask")
    for _, fill in fills.iterrows():
        # A fill never comes before the order was sent, nor before the record
        # it fills against had come.
        assert pd.Timestamp(fill["tradeTime"]) >= pd.Timestamp(sent[fill["orderId"]])
        assert ms_of(fill["tradeTime"]) >= first_ask
