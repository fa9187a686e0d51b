"""A Shenzhen tick matching engine fed from pandas DataFrames: level-2
orders build the market's book, user orders trade against it, and the fills
arrive in a stream table that a Python subscriber also receives."""
import threading

import numpy as np
import pandas as pd

import _tervanecpp as tv

DAY = np.datetime64("2024-01-02T00:00:00.000")


def at(h, m, s=0):
    return DAY + np.timedelta64(((h * 60 + m) * 60 + s) * 1000, "ms")


QUOTE_TYPES = {"sym": "STRING", "time": "TIMESTAMP", "src": "INT", "type": "INT", "price": "DOUBLE", "qty": "LONG",
               "buyNo": "LONG", "sellNo": "LONG", "dir": "INT", "seq": "LONG"}
ORDER_TYPES = {"sym": "STRING", "time": "TIMESTAMP", "type": "INT", "price": "DOUBLE", "qty": "LONG", "dir": "INT",
               "id": "LONG"}


def frame(rows, types):
    # Times in milliseconds, as the engine's TIMESTAMP columns.
    out = pd.DataFrame(rows or None, columns=list(types))
    out["time"] = out["time"].astype("datetime64[ms]")
    return out


def quotes(rows):
    return frame(rows, QUOTE_TYPES)


def orders(rows):
    return frame(rows, ORDER_TYPES)


tv.tv_init([])
try:
    # Every fill, cancel and rejection lands here; it is shared so that a
    # subscriber can follow it.
    fills = tv.create_stream_table(
        {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP", "orderPrice": "DOUBLE",
         "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE", "tradeQty": "LONG",
         "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}, 0, 1000)
    tv._share(fills, "simulator_fills")
    seen = []
    got_fill = threading.Event()

    def on_fill(msg):
        seen.append(tv._rows(msg))
        got_fill.set()

    topic = fills.subscribe("fill_printer", on_fill, msg_as_table=True, throttle=0).submit()

    engine = tv.createMatchingEngineSimulator(
        "demo_tick", "XSHE", {"dataType": 0.0, "latency": -1.0},
        tv.Table.from_pandas(quotes([]), types=QUOTE_TYPES),
        {"symbol": "sym", "timestamp": "time", "sourceType": "src", "orderType": "type", "price": "price",
         "qty": "qty", "buyNo": "buyNo", "sellNo": "sellNo", "direction": "dir", "seqNum": "seq"},
        tv.Table.from_pandas(orders([]), types=ORDER_TYPES),
        {"symbol": "sym", "timestamp": "time", "orderType": "type", "price": "price", "qty": "qty",
         "direction": "dir", "orderId": "id"},
        fills)
    print(engine, engine.engine_type)

    # Two resting sell orders of the market: 1000 at 10.00 and 500 at 10.01.
    engine.insert_market(quotes([("000001", at(9, 31), 0, 2, 10.00, 1000, 0, 1, 2, 1),
                                 ("000001", at(9, 31), 0, 2, 10.01, 500, 0, 2, 2, 2)]))
    # A buy that takes 1200 across both levels, and a bid that rests.
    ids = engine.insert_order(orders([("000001", at(9, 32), 5, 10.01, 1200, 1, 0),
                                      ("000001", at(9, 32), 5, 9.50, 300, 1, 0)]))
    print("order ids:", [int(i) for i in ids.to_numpy()])
    print(fills.to_pandas()[["orderId", "tradePrice", "tradeQty", "orderStatus"]])
    print("open orders:")
    print(engine.get_open_orders().to_pandas())
    print("symbols:", list(engine.symbol_list.to_numpy()), "engines:", tv.MatchingEngineSimulator.list())

    got_fill.wait(5)
    print("rows the subscriber received:", sum(seen))
    topic.unsubscribe()
    engine.drop()
finally:
    tv.tv_uninit()
