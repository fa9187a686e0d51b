"""hftbacktest side of the level-2 tick benchmark. Replays one symbol's day
(build-bench/data/level2_day_mbo.npy, the market-by-order events
bench_stock_tick writes) through HashMapMarketDepthBacktest with the L3 FIFO
queue model, latency 0 and no_partial_fill_exchange. The market maker runs in
a numba loop stepping one second: when the best bid or ask moved since its
last quotes, it cancels its open orders and bids 100 at the best bid and
offers 100 at the best ask. Prints one line
"<seconds> <steps> <events> <fills> <quotes>".
Run with the hftbacktest environment's interpreter: peer_hftbacktest_l3.py <npy>."""
import sys
import time

import numpy as np
from numba import njit

from hftbacktest import GTC, LIMIT, BacktestAsset, HashMapMarketDepthBacktest, event_dtype

TICK, LOT, QTY = 0.01, 1.0, 100.0
STEP_NS = 1_000_000_000


def backtest(data):
    asset = (BacktestAsset()
             .data([data])
             .linear_asset(1.0)
             .constant_order_latency(0, 0)
             .l3_fifo_queue_model()
             .no_partial_fill_exchange()
             .trading_value_fee_model(0.0001, 0.0001)
             .tick_size(TICK)
             .lot_size(LOT)
             .last_trades_capacity(0))
    return HashMapMarketDepthBacktest([asset])


@njit
def make_market(hbt):
    bid_px, ask_px = 0.0, 0.0
    next_id = 1
    steps = 0
    quotes = 0
    while hbt.elapse(STEP_NS) == 0:
        steps += 1
        depth = hbt.depth(0)
        best_bid, best_ask = depth.best_bid, depth.best_ask
        if best_bid != best_bid or best_ask != best_ask or best_bid <= 0 or best_ask <= 0:
            continue
        if best_bid == bid_px and best_ask == ask_px:
            continue
        hbt.clear_inactive_orders(0)
        values = hbt.orders(0).values()
        while values.has_next():
            order = values.get()
            if order.cancellable:
                hbt.cancel(0, order.order_id, False)
        bid_px, ask_px = best_bid, best_ask
        hbt.submit_buy_order(0, next_id, best_bid, QTY, GTC, LIMIT, False)
        hbt.submit_sell_order(0, next_id + 1, best_ask, QTY, GTC, LIMIT, False)
        next_id += 2
        quotes += 2
    return steps, quotes


def main():
    data = np.load(sys.argv[1])
    assert data.dtype.itemsize == event_dtype.itemsize
    data = data.view(event_dtype)
    warm = backtest(data[:20000])
    make_market(warm)  # compiles the loop outside the clock
    warm.close()
    hbt = backtest(data)
    start = time.perf_counter()
    steps, quotes = make_market(hbt)
    seconds = time.perf_counter() - start
    fills = hbt.state_values(0).num_trades
    hbt.close()
    print(seconds, steps, len(data), fills, quotes)


if __name__ == "__main__":
    main()
