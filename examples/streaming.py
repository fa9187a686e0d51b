"""A shared stream table, a Python handler subscribed to it, rows appended
from Python, and the subscription's statistics."""
import threading

import numpy as np

import _tervanecpp as tv

tv.tv_init([])
try:
    trades = tv.create_stream_table({"sym": "SYMBOL", "price": "DOUBLE", "qty": "LONG"}, 0, 1000)
    tv._share(trades, "trades")

    received = []
    all_in = threading.Event()

    def on_trades(msg):
        # Runs on an engine worker thread: msg is a table of the new rows.
        print(msg)
        received.append(tv._rows(msg))
        if sum(received) >= 5:
            all_in.set()

    topic = trades.subscribe("printer", on_trades, msg_as_table=True, throttle=0).submit()
    print("subscribed:", topic)

    tv._tableInsert(trades, np.array(["AAPL", "MSFT"], dtype=object), [187.5, 411.2], [100, 50])
    tv._tableInsert(trades, np.array(["AAPL", "IBM", "MSFT"], dtype=object), [187.6, 171.0, 411.0], [20, 10, 5])
    all_in.wait(5)

    stat = topic.stat
    print("processed offset:", topic.processed_offset)
    print("worker:", stat.worker_id, "processed rows:", stat.processed_msg_count, "failed:", stat.failed_msg_count)
    print("rows in the table:", trades.info.total_rows)
    topic.unsubscribe()
finally:
    tv.tv_uninit()
