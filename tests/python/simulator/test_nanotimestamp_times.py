"""A DataFrame with datetime64[ns] times drives MatchingEngineSimulator as its millisecond twin does."""
import itertools

import numpy as np

import _tervanecpp as tv

from simulator_frames import (DETAIL_TYPES, ORDER_MAP, ORDER_TYPES, QUOTE_MAP, QUOTE_TYPES, SNAPSHOT_TYPES, ask, at,
                              orders, quotes, table)

_names = itertools.count()


def _in_nanos(frame):
    """The frame with its times as datetime64[ns], 999999 ns past each millisecond."""
    out = frame.copy()
    out["time"] = out["time"].astype("datetime64[ns]") + np.timedelta64(999999, "ns")
    return out


def _run(convert):
    details = tv.create_stream_table(DETAIL_TYPES, 0, 1000)
    time_type = "NANOTIMESTAMP" if convert is _in_nanos else "TIMESTAMP"
    engine = tv.createMatchingEngineSimulator(
        "pysim_ns_%d" % next(_names), "XSHE", {"dataType": 0.0, "latency": -1.0},
        table(convert(quotes([])), dict(QUOTE_TYPES, time=time_type)), QUOTE_MAP,
        table(convert(orders([])), dict(ORDER_TYPES, time=time_type)), ORDER_MAP,
        details, None, tv.create_stream_table(SNAPSHOT_TYPES, 0, 100))
    try:
        engine.insert_market(convert(quotes([ask("000001", at(9, 31), 10.0, 1000, 1)])))
        ids = list(engine.insert_order(convert(orders([("000001", at(9, 32), 5, 10.0, 200, 1, 0),
                                                        ("000001", at(9, 33), 5, 9.0, 100, 1, 0)]))).to_numpy())
        open_orders = engine.get_open_orders().to_pandas()
    finally:
        engine.drop()
    rows = details.to_pandas().drop(columns=["sysReceiveTime"])
    return ids, rows, open_orders


def test_nanosecond_frames_match_at_their_millisecond():
    ids, rows, open_orders = _run(lambda frame: frame)
    ns_ids, ns_rows, ns_open_orders = _run(_in_nanos)

    fills = rows[rows.orderStatus.isin([0, 1])]
    assert list(zip(fills.orderId, fills.tradeTime, fills.tradeQty)) == [(ids[0], at(9, 32), 200)]
    assert ns_ids == ids
    assert ns_rows.equals(rows)
    assert ns_open_orders.equals(open_orders)
