"""Over snapshots an order is sent at the time of the snapshot the strategy
is handling at the earliest: an order stamped earlier takes the snapshot's
time as its sendTime (and in its onOrder messages), one stamped later keeps
its own, in every account kind over snapshots (data types 1 and 2)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv
import parity_cases as pc

DAY = "2024-01-02 "
# The snapshots: one before the session's first minute, the one the order is
# sent from, and two after it.
TIMES = [pd.Timestamp(DAY + t) for t in ("09:29:59", "09:30:00", "09:30:03", "09:30:06")]
SENT_FROM = TIMES[1]
KIND_TYPES = {"stock": pc.STOCK_SNAPSHOT, "securityCreditAccount": pc.STOCK_SNAPSHOT,
              "futures": pc.FUTURES_SNAPSHOT, "option": pc.OPTION_SNAPSHOT}


def quotations(kind, data_type):
    rows = [pc.snapshot_row(kind, t, 10.0) for t in TIMES]
    rows.append(pc.snapshot_row(kind, TIMES[-1] + pd.Timedelta(hours=6), 0.0, end=True))
    types = KIND_TYPES[kind]
    if data_type == 2:
        types = pc.STOCK_TRADE_SNAPSHOT
        rows = [row + (([row[3]], [10_000]) if row[0] == pc.SYM else ([], [])) for row in rows]
    return pc.table(rows, types)


def order(kind, stamp):
    """A limit buy at the best ask: it fills on the snapshot after it."""
    if kind in ("stock", "securityCreditAccount"):
        frame = pd.DataFrame({"symbol": [pc.SYM], "timestamp": [stamp], "orderType": [5], "price": [10.01],
                              "orderQty": [100], "direction": [1]})
        return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP", "orderType": "INT", "orderQty": "LONG",
                                                  "direction": "INT"})
    frame = pd.DataFrame({"symbol": [pc.SYM], "symbolSource": ["CFFEX" if kind == "futures" else "XSHG"],
                          "timestamp": [stamp], "orderType": np.array([5], dtype="int32"), "price": [10.01],
                          "stopPrice": [0.0], "orderQty": np.array([1], dtype="int64"),
                          "direction": np.array([1], dtype="int32"), "timeInForce": np.array([0], dtype="int32")})
    return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP"})


def run(kind, data_type, stamp):
    seen = {"orders": []}

    def on_snapshot(context, msg, indicator):
        if pd.Timestamp(str(context["tradeTime"]).replace(".", "-", 2)) == SENT_FROM and "sent" not in seen:
            seen["sent"] = True
            tv.plugin_backtest_submitOrder(context["engine"], order(kind, stamp), "x")

    def on_order(context, msg):
        for o in (msg if not isinstance(msg, tv.Dictionary) else [msg]):
            d = o.to_dict()
            seen["orders"].append((int(d["status"]), pd.Timestamp(str(d["timestamp"]).replace(".", "-", 2))))

    cfg = {"startDate": pc.date(pc.DAYS[0]), "endDate": pc.date(pc.DAYS[-1]), "strategyGroup": kind, "cash": 1e7,
           "commission": 0.0, "tax": 0.0, "dataType": tv.Int(data_type), "matchingMode": tv.Int(1),
           "outputOrderInfo": True}
    for key, value in pc.KINDS[kind].extra.items():
        if key not in ("tax", "cash"):
            cfg[key] = tv.convert_vector(value, 0, "DOUBLE") if isinstance(value, list) else value
    callbacks = {"onSnapshot": tv.FunctionDef(on_snapshot), "onOrder": tv.FunctionDef(on_order)}
    reference = pc.REFERENCES.get(kind)
    extra = (reference(),) if reference else (None,)
    engine = tv.plugin_backtest_createBacktester("order_times", cfg, callbacks, False, *extra)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, quotations(kind, data_type))
        details = tv.plugin_backtest_getTradeDetails(engine).to_pandas()
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    return seen["orders"], details


CASES = [(kind, 1) for kind in KIND_TYPES] + [("stock", 2)]


@pytest.mark.parametrize("kind,data_type", CASES)
@pytest.mark.parametrize("stamp,sent", [("09:00:00", SENT_FROM), ("09:29:59", SENT_FROM), ("09:30:00", SENT_FROM),
                                        ("09:30:01", pd.Timestamp(DAY + "09:30:01"))])
def test_an_order_is_sent_at_its_snapshot_time_at_the_earliest(kind, data_type, stamp, sent):
    orders, details = run(kind, data_type, pd.Timestamp(DAY + stamp))
    assert orders, "no onOrder"
    assert {t for _, t in orders} == {sent}
    assert set(details["sendTime"]) == {sent}
    # Taken and filled, never refused (the 09:00 stamp lies outside the session).
    assert -1 not in set(details["orderStatus"]), details.to_string()
    assert 1 in set(details["orderStatus"]), details.to_string()
