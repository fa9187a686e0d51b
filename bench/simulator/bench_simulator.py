"""The simulator class fed from pandas: a synthetic level-2 day of 100
Shenzhen symbols (KRV_BENCH_SIM_RECORDS records, 2M by default: limit orders
around each symbol's drifting mid price, and cancels of earlier orders of the
same symbol; the records carry no trades), with one user limit order per 100 records, in
10,000-row chunks through insert_market and insert_order. Each path runs on a
fresh engine: DataFrame chunks, and the same chunks converted to engine tables
before timing. Reports records/s of both and their time ratio. Target: the
DataFrame path takes <= 1.3x the time of the table path. Prints a table and
asserts nothing."""
import os
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

RECORDS = int(os.environ.get("KRV_BENCH_SIM_RECORDS", 2_000_000))
CHUNK = 10_000
SYMBOLS = 100
TICK = 0.01
DAY = np.datetime64("2024-01-02T09:30:00.000")

QUOTE_TYPES = {"sym": "STRING", "time": "TIMESTAMP", "src": "INT", "type": "INT", "price": "DOUBLE", "qty": "LONG",
               "buyNo": "LONG", "sellNo": "LONG", "dir": "INT", "seq": "LONG"}
ORDER_TYPES = {"sym": "STRING", "time": "TIMESTAMP", "type": "INT", "price": "DOUBLE", "qty": "LONG", "dir": "INT",
               "id": "LONG"}
QUOTE_MAP = {"symbol": "sym", "timestamp": "time", "sourceType": "src", "orderType": "type", "price": "price",
             "qty": "qty", "buyNo": "buyNo", "sellNo": "sellNo", "direction": "dir", "seqNum": "seq"}
ORDER_MAP = {"symbol": "sym", "timestamp": "time", "orderType": "type", "price": "price", "qty": "qty",
             "direction": "dir", "orderId": "id"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}


def make_day(seed=7):
    rng = np.random.default_rng(seed)
    n = RECORDS
    sym_index = rng.integers(0, SYMBOLS, n)
    names = np.array(["%06d" % (s + 1) for s in range(SYMBOLS)], dtype=object)
    # The mid price of each symbol walks by one tick at a time.
    steps = rng.integers(-1, 2, n)
    mid = np.empty(n)
    for s in range(SYMBOLS):
        mask = sym_index == s
        mid[mask] = 50.0 + s + np.cumsum(steps[mask]) * TICK
    is_buy = rng.integers(0, 2, n) == 0
    what = rng.integers(0, 100, n)
    offset = (1 + rng.integers(0, 10, n)) * TICK
    price = np.round(np.where(is_buy, mid - offset, mid + offset), 2)
    qty = 100 * (1 + rng.integers(0, 20, n))
    no = np.arange(1, n + 1)
    # A quarter of the records cancel an earlier order of the same symbol (a
    # trade record of type 1 naming it, with its quantity); each order is
    # cancelled at most once and a cancel is never itself cancelled.
    cancel = np.zeros(n, dtype=bool)
    target = np.zeros(n, dtype=np.int64)
    order = np.argsort(sym_index, kind="stable")
    starts = np.searchsorted(sym_index[order], np.arange(SYMBOLS))
    ends = np.append(starts[1:], n)
    for s in range(SYMBOLS):
        rows = order[starts[s]:ends[s]]
        want = (what[rows] < 25) & (np.arange(len(rows)) >= 50)
        back = rng.integers(1, 50, len(rows))
        taken = np.zeros(len(rows), dtype=bool)
        for i in np.nonzero(want)[0]:
            j = i - back[i]
            if not taken[j] and not cancel[rows[j]]:
                taken[j] = True
                cancel[rows[i]] = True
                target[rows[i]] = rows[j]
    src = np.where(cancel, 1, 0).astype(np.int32)
    typ = np.where(cancel, 1, 2).astype(np.int32)
    target_no = no[target]
    target_buy = is_buy[target]
    buy_no = np.where(cancel, np.where(target_buy, target_no, 0), np.where(is_buy, no, 0))
    sell_no = np.where(cancel, np.where(target_buy, 0, target_no), np.where(is_buy, 0, no))
    qty = np.where(cancel, qty[target], qty)
    is_buy = np.where(cancel, target_buy, is_buy)
    price = np.where(cancel, 0.0, price)
    times = DAY + (np.arange(n) * (4 * 3600 * 1000) // n).astype("timedelta64[ms]")
    quotes = pd.DataFrame({"sym": names[sym_index], "time": times, "src": src, "type": typ, "price": price,
                           "qty": qty, "buyNo": buy_no, "sellNo": sell_no,
                           "dir": np.where(is_buy, 1, 2).astype(np.int32), "seq": no})
    users = quotes.iloc[::100]
    orders = pd.DataFrame({"sym": users.sym.values, "time": users.time.values,
                           "type": np.full(len(users), 5, dtype=np.int32),
                           "price": np.round(mid[::100] + np.where(is_buy[::100], -TICK, TICK), 2),
                           "qty": np.full(len(users), 100, dtype=np.int64),
                           "dir": np.where(is_buy[::100], 1, 2).astype(np.int32),
                           "id": np.zeros(len(users), dtype=np.int64)})
    return quotes, orders


def chunks(frame, size):
    return [frame.iloc[i:i + size].reset_index(drop=True) for i in range(0, len(frame), size)]


def fresh_engine(name):
    empty_quotes = tv.Table.from_pandas(pd.DataFrame(columns=list(QUOTE_TYPES)), types=QUOTE_TYPES)
    empty_orders = tv.Table.from_pandas(pd.DataFrame(columns=list(ORDER_TYPES)), types=ORDER_TYPES)
    details = tv.create_stream_table(DETAIL_TYPES, 0, 1_000_000)
    return tv.createMatchingEngineSimulator(name, "XSHE", {"dataType": 0.0, "latency": -1.0}, empty_quotes,
                                            QUOTE_MAP, empty_orders, ORDER_MAP, details)


def run(name, quote_chunks, order_chunks):
    engine = fresh_engine(name)
    start = time.perf_counter()
    for q, o in zip(quote_chunks, order_chunks):
        engine.insert_market(q)
        engine.insert_order(o)
    elapsed = time.perf_counter() - start
    engine.drop()
    return elapsed


def main():
    tv.tv_init([])
    try:
        quotes, orders = make_day()
        q_frames = chunks(quotes, CHUNK)
        o_frames = chunks(orders, CHUNK // 100)
        q_tables = [tv.Table.from_pandas(f, types=QUOTE_TYPES) for f in q_frames]
        o_tables = [tv.Table.from_pandas(f, types=ORDER_TYPES) for f in o_frames]
        records = len(quotes) + len(orders)
        t_table = run("bench_sim_tables", q_tables, o_tables)
        t_frame = run("bench_sim_frames", q_frames, o_frames)
        print("cores: %d, records: %d (%d market, %d user), chunks of %d" %
              (os.cpu_count(), records, len(quotes), len(orders), CHUNK))
        print("%-28s %14s %10s" % ("path", "records/s", "seconds"))
        print("%-28s %14.0f %10.3f" % ("pre-converted tables", records / t_table, t_table))
        print("%-28s %14.0f %10.3f" % ("DataFrame chunks", records / t_frame, t_frame))
        print("DataFrame / table time: %.2fx (target <= 1.3x)" % (t_frame / t_table))
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    main()
