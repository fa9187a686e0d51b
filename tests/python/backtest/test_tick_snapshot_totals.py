"""The snapshots of a level-2 tick backtest give the book's totals: their
totalBidQty and totalOfferQty are the quantities resting on the bid and on
the offer levels they show, in every message form, period after period."""
import datetime

import pandas as pd
import pytest

import test_tick_snapshot_times as t

# (ms after 09:30:00.000, side, price, qty): bids of 3,000 over two levels and
# 10,000 offered over three; then one more bid in the second period.
TAPE = [(0, "bid", 10.00, 1000), (500, "bid", 9.99, 2000), (800, "ask", 10.10, 4000), (1200, "ask", 10.05, 5000),
        (1500, "ask", 10.20, 1000), (4000, "bid", 10.01, 700)]


def ticks(tape):
    rows = []
    for k, (ms, side, price, qty) in enumerate(tape):
        buy = side == "bid"
        rows.append((t.SYM, 0, t.T0 + ms * t.MS, 0, 2, price, qty, k + 1 if buy else 0, 0 if buy else k + 1,
                     1 if buy else 2, 1, k + 1))
    rows.append(("END", 0, pd.Timestamp("2024-01-02 15:00"), 0, 2, 0.0, 0, 0, 0, 1, 1, len(rows) + 1))
    frame = pd.DataFrame(rows, columns=list(t.TICK_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return t.tv.Table.from_pandas(frame, types=t.TICK_TYPES)


@pytest.mark.parametrize("as_table", [False, True])
def test_tick_snapshot_totals_are_the_book_quantities(as_table):
    seen = []

    def on_snapshot(context, msg, indicator):
        rows = msg.to_pandas().to_dict("records") if isinstance(msg, t.tv.Table) else [
            {k: (v.to_python() if hasattr(v, "to_python") else v) for k, v in msg.to_dict().items()}]
        for row in rows:
            seen.append((t.ms_of(row["timestamp"]), int(row["totalBidQty"]), int(row["totalOfferQty"]),
                         int(sum(row["bidQty"])), int(sum(row["offerQty"]))))

    tv = t.tv
    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"), "strategyGroup": "stock",
              "cash": 1e6, "dataType": tv.Int(5), "matchingMode": tv.Int(1), "frequency": tv.Int(3000),
              "msgAsTable": as_table}
    engine = tv.plugin_backtest_createBacktester("tick_totals", config, {"onSnapshot": tv.FunctionDef(on_snapshot)},
                                                 False)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, ticks(TAPE))
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    assert [s[:3] for s in seen] == [(3000, 3000, 10000), (6000, 3700, 10000)]
    assert all(s[1:3] == s[3:] for s in seen)
