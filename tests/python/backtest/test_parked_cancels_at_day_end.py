"""A cancel sent at the day's last snapshot waits out its latency; the day
ends first. The day end answers it: the resting order's remainder is
cancelled (status 2) instead of staying open to the day end's row (-3)."""
import pandas as pd
import pytest

import _tervanecpp as tv

import parity_cases as pc


@pytest.mark.parametrize("kind", ["stock", "futures", "option"])
def test_a_cancel_waiting_at_the_day_end_is_answered(kind):
    quotations = pc.quotations(kind, 1)
    frame = quotations.to_pandas()
    times = pd.to_datetime(frame[frame.symbol == pc.SYM]["timestamp"])
    first_day = int((times.dt.date == times.dt.date.iloc[0]).sum())
    state = {"n": 0, "ids": None}

    def on_snapshot(context, msg, indicator):
        if str(msg["symbol"]) != pc.SYM:
            return
        state["n"] += 1
        if state["n"] == 1:
            # A buy below the market, which rests.
            price = round(msg["lastPrice"].to_python() * 0.98, 2)
            order = ((pc.SYM, msg["timestamp"], 5, price, 100, 1) if kind == "stock" else
                     (pc.SYM, "XSHG", msg["timestamp"], 5, price, 0.0, 1, 1, 0))
            state["ids"] = pc.fn("submitOrder")(context["engine"], order, "buy")
        elif state["n"] == first_day:
            pc.fn("cancelOrder")(context["engine"], pc.SYM, state["ids"])

    config = pc.config(pc.Case(kind, 1, 1), "python")
    config["latency"] = tv.Int(100)
    reference = pc.REFERENCES.get(kind)
    engine = pc.fn("createBacktester")("parked_day_end_" + kind, config,
                                       {"onSnapshot": tv.FunctionDef(on_snapshot, name="onSnapshot")}, False,
                                       *((reference(),) if reference else ()))
    try:
        pc.fn("appendQuotationMsg")(engine, quotations)
        details = pc.fn("getTradeDetails")(engine).to_pandas()
    finally:
        pc.fn("dropBacktestEngine")(engine)
    qty = 100 if kind == "stock" else 1
    assert [(int(s), int(q)) for s, q in zip(details.orderStatus, details.tradeQty)] == [(4, 0), (2, qty)]
