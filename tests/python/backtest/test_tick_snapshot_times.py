"""The snapshots of a level-2 tick backtest (data type 5) against the records
of a small Shanghai tape, at several frequencies: each frequency period
(p x frequency, (p + 1) x frequency] gives one snapshot, stamped with the
period's end and showing the book after every record up to that time and
none later; a record exactly at a multiple of the frequency is in the
snapshot of that time. An order sent from onSnapshot is sent at the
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
MS = pd.Timedelta(milliseconds=1)
# (ms after 09:30:00.000, side, price): limit orders that never cross. The
# record at 3000 ms lies on a boundary of every frequency below; the first
# one at 09:30:00.000 on one too.
TAPE = [(0, "bid", 10.00), (1200, "ask", 10.10), (2500, "ask", 10.05), (3000, "bid", 10.01), (4700, "ask", 10.04),
        (9000, "bid", 10.02)]


def ticks():
    rows = []
    for k, (ms, side, price) in enumerate(TAPE):
        buy = side == "bid"
        rows.append((SYM, 0, T0 + ms * MS, 0, 2, price, 100, k + 1 if buy else 0, 0 if buy else k + 1,
                     1 if buy else 2, 1, k + 1))
    rows.append(("END", 0, pd.Timestamp("2024-01-02 15:00"), 0, 2, 0.0, 0, 0, 0, 1, 1, len(rows) + 1))
    frame = pd.DataFrame(rows, columns=list(TICK_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=TICK_TYPES)


def book_at(ms):
    """The best bid and ask after every record up to `ms` (ms after 09:30)."""
    seen = [(side, price) for t, side, price in TAPE if t <= ms]
    bids = [p for s, p in seen if s == "bid"]
    asks = [p for s, p in seen if s == "ask"]
    return (max(bids) if bids else 0.0), (min(asks) if asks else 0.0)


def run(frequency, on_snapshot):
    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"), "strategyGroup": "stock",
              "cash": 1e6, "commission": 0.0, "tax": 0.0, "dataType": tv.Int(5), "matchingMode": tv.Int(1),
              "frequency": tv.Int(frequency), "latency": tv.Int(0)}
    callbacks = {"onSnapshot": tv.FunctionDef(on_snapshot, name="onSnapshot")}
    engine = tv.plugin_backtest_createBacktester("tick_times_%d_%d" % (frequency, id(on_snapshot)), config,
                                                 callbacks, False)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, ticks())
        return tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


def ms_of(timestamp):
    return int((pd.Timestamp(timestamp) - T0) / MS)


@pytest.mark.parametrize("frequency", [1000, 3000, 5000])
def test_each_snapshot_is_stamped_with_its_period_end_and_shows_the_book_of_that_time(frequency):
    seen = []

    def on_snapshot(context, msg, indicator):
        m = msg.to_dict()
        seen.append((ms_of(m["timestamp"].to_python()), m["bidPrice"].to_list()[0], m["offerPrice"].to_list()[0]))

    run(frequency, on_snapshot)
    expected_times = sorted({math.ceil(t / frequency) * frequency for t, _, _ in TAPE})
    assert [t for t, _, _ in seen] == expected_times
    for stamp, bid, ask in seen:
        assert (bid, ask) == pytest.approx(book_at(stamp)), stamp
    # The first snapshot is not stamped before the market's first record, and
    # the record exactly on the 3000 ms boundary is in the snapshot of 3000 ms.
    assert seen[0][0] >= 0
    if frequency in (1000, 3000):
        at_3000 = [s for s in seen if s[0] == 3000]
        assert at_3000 and at_3000[0][1] == 10.01


@pytest.mark.parametrize("frequency", [1000, 3000])
def test_an_order_sent_on_a_snapshot_is_sent_at_its_time_and_fills_no_earlier(frequency):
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

    details = run(frequency, on_snapshot)
    orders = details[details["orderStatus"] == 4]
    fills = details[details["orderStatus"].isin([0, 1])]
    assert len(orders) == len(sent_on) > 0 and len(fills) > 0
    sent = dict(zip(orders["orderId"], orders["sendTime"]))
    # Each order is sent at the time of the snapshot it was decided on.
    assert {k: pd.Timestamp(v) for k, v in sent.items()} == sent_on
    assert all(t > T0 for t in sent_on.values())
    for _, fill in fills.iterrows():
        # A fill never comes before the order was sent, nor before the record
        # it fills against had come (the asks came at 1200 ms and later).
        assert pd.Timestamp(fill["tradeTime"]) >= pd.Timestamp(sent[fill["orderId"]])
        assert ms_of(fill["tradeTime"]) >= 1200
