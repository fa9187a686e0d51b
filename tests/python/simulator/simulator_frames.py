"""Level-2 rows, user orders and the tick engine's tables as pandas DataFrames."""
import numpy as np
import pandas as pd

import _tervanecpp as tv

DAY = np.datetime64("2024-01-02T00:00:00.000")

QUOTE_TYPES = {"sym": "STRING", "time": "TIMESTAMP", "src": "INT", "type": "INT", "price": "DOUBLE", "qty": "LONG",
               "buyNo": "LONG", "sellNo": "LONG", "dir": "INT", "seq": "LONG"}
ORDER_TYPES = {"sym": "STRING", "time": "TIMESTAMP", "type": "INT", "price": "DOUBLE", "qty": "LONG", "dir": "INT",
               "id": "LONG"}
QUOTE_MAP = {"symbol": "sym", "timestamp": "time", "sourceType": "src", "orderType": "type", "price": "price",
             "qty": "qty", "buyNo": "buyNo", "sellNo": "sellNo", "direction": "dir", "seqNum": "seq"}
ORDER_MAP = {"symbol": "sym", "timestamp": "time", "orderType": "type", "price": "price", "qty": "qty",
             "direction": "dir", "orderId": "id"}
SNAPSHOT_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "avgBidPrice": "DOUBLE", "avgOfferPrice": "DOUBLE",
                  "totalBidQty": "LONG", "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
                  "offerPrice": "DOUBLE[]", "offerQty": "LONG[]", "lastPrice": "DOUBLE", "highPrice": "DOUBLE",
                  "lowPrice": "DOUBLE"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}

def at(h, m, s=0):
    return DAY + np.timedelta64(((h * 60 + m) * 60 + s) * 1000, "ms")


def frame(rows, types):
    """A DataFrame of the rows; times in milliseconds, as the engine's TIMESTAMP columns."""
    out = pd.DataFrame(rows or None, columns=list(types))
    out["time"] = out["time"].astype("datetime64[ms]")
    return out


def quotes(rows):
    """Level-2 rows (sym, time, src, type, price, qty, buyNo, sellNo, dir, seq) as a DataFrame."""
    return frame(rows, QUOTE_TYPES)


def orders(rows):
    """User orders (sym, time, type, price, qty, dir, id) as a DataFrame."""
    return frame(rows, ORDER_TYPES)


def table(frame, types):
    return tv.Table.from_pandas(frame, types=types)


def ask(sym, time, price, qty, no):
    """A resting sell limit order of the market."""
    return (sym, time, 0, 2, price, qty, 0, no, 2, no)
