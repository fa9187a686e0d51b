"""A shared stream table, a Python handler subscribed to it, rows appended
from Python, and the subscription's statistics; then a reactive state engine
that computes running indicators from the same stream table."""
import threading
import time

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

    # A reactive state engine subscribed to the stream table: per symbol, the
    # running volume and a two-row moving average of the price.
    code = lambda text: tv._parseExpr(tv.String(text))
    indicators = tv.create_stream_table({"sym": "SYMBOL", "volume": "LONG", "avg2": "DOUBLE"}, 0, 1000)
    engine = tv._create_engine(tv.EngineType.ReactiveStateEngine, "indicators",
                               [code("cumsum(qty)"), code("mavg(price, 2)")],
                               tv.create_stream_table({"sym": "SYMBOL", "price": "DOUBLE", "qty": "LONG"}, 0, 1),
                               indicators, "sym")
    print(engine)
    topic = trades.subscribe("indicators", engine, msg_as_table=True, offset=0, throttle=0).submit()
    deadline = time.time() + 5
    while tv._rows(indicators) < 5 and time.time() < deadline:
        time.sleep(0.01)
    print(indicators.to_pandas())
    print("engine statistics:", engine.stat)
    topic.unsubscribe()
    tv._global_call("dropStreamEngine", "indicators")
finally:
    tv.tv_uninit()
