"""hftbacktest side of the cryptocurrency backtest benchmark. Replays the
perpetual's snapshots (build-bench/data/crypto_perp_<n>.npy, written by
bench_crypto_backtest) as depth events, a clear and then one snapshot event
per level, through HashMapMarketDepthBacktest with latency 0,
no_partial_fill_exchange and the engine's fee rates (maker 0.0002, taker
0.0005). The quoting strategy runs in a numba loop stepping 100 ms: a bid of
0.01 at the best bid and an ask of 0.01 at the best ask, cancelled and placed
again when its side's best price moves, a side left unquoted once the
position reaches +-1. Prints one line "<seconds> <snapshots> <events> <fills>".
Run with the hftbacktest environment's interpreter: peer_hftbacktest.py <npy>."""
import sys
import time

import numpy as np
from numba import njit

from hftbacktest import (BUY_EVENT, DEPTH_CLEAR_EVENT, DEPTH_SNAPSHOT_EVENT, EXCH_EVENT, GTC, LIMIT, LOCAL_EVENT,
                         SELL_EVENT, BacktestAsset, HashMapMarketDepthBacktest, event_dtype)

TICK, LOT, QTY, LIMIT_POSITION = 0.1, 0.001, 0.01, 1.0
MAKER_FEE, TAKER_FEE = 0.0002, 0.0005
STEP_NS = 100_000_000


def events(snapshots):
    """The depth events of the snapshots: per snapshot a clear, then the bid
    levels and the offer levels, all stamped with the snapshot's time."""
    n = len(snapshots)
    levels = snapshots["bidPrice"].shape[1]
    per = 1 + 2 * levels
    out = np.zeros(n * per, dtype=event_dtype)
    ts = snapshots["timestamp"].astype(np.int64) * 1_000_000
    out["exch_ts"] = np.repeat(ts, per)
    out["local_ts"] = out["exch_ts"]
    ev = np.empty((n, per), dtype=np.uint64)
    ev[:, 0] = DEPTH_CLEAR_EVENT | EXCH_EVENT | LOCAL_EVENT
    ev[:, 1:1 + levels] = DEPTH_SNAPSHOT_EVENT | EXCH_EVENT | LOCAL_EVENT | BUY_EVENT
    ev[:, 1 + levels:] = DEPTH_SNAPSHOT_EVENT | EXCH_EVENT | LOCAL_EVENT | SELL_EVENT
    out["ev"] = ev.ravel()
    px = np.zeros((n, per))
    qty = np.zeros((n, per))
    px[:, 1:1 + levels], px[:, 1 + levels:] = snapshots["bidPrice"], snapshots["offerPrice"]
    qty[:, 1:1 + levels], qty[:, 1 + levels:] = snapshots["bidQty"], snapshots["offerQty"]
    out["px"], out["qty"] = px.ravel(), qty.ravel()
    return out


def backtest(data):
    asset = (BacktestAsset()
             .data([data])
             .linear_asset(1.0)
             .constant_order_latency(0, 0)
             .risk_adverse_queue_model()
             .no_partial_fill_exchange()
             .trading_value_fee_model(MAKER_FEE, TAKER_FEE)
             .tick_size(TICK)
             .lot_size(LOT)
             .last_trades_capacity(0))
    return HashMapMarketDepthBacktest([asset])


@njit
def quote(hbt):
    bid_id, ask_id, next_id = 0, 0, 1
    bid_px, ask_px = 0.0, 0.0
    steps = 0
    while hbt.elapse(STEP_NS) == 0:
        steps += 1
        hbt.clear_inactive_orders(0)
        orders = hbt.orders(0)
        if bid_id != 0 and bid_id not in orders:
            bid_id = 0
        if ask_id != 0 and ask_id not in orders:
            ask_id = 0
        depth = hbt.depth(0)
        best_bid, best_ask = depth.best_bid, depth.best_ask
        if best_bid != best_bid or best_ask != best_ask:  # an empty side
            continue
        if bid_id != 0 and bid_px != best_bid:
            hbt.cancel(0, bid_id, False)
            bid_id = 0
        if ask_id != 0 and ask_px != best_ask:
            hbt.cancel(0, ask_id, False)
            ask_id = 0
        position = hbt.position(0)
        if bid_id == 0 and position < LIMIT_POSITION:
            bid_id, next_id, bid_px = next_id, next_id + 1, best_bid
            hbt.submit_buy_order(0, bid_id, best_bid, QTY, GTC, LIMIT, False)
        if ask_id == 0 and position > -LIMIT_POSITION:
            ask_id, next_id, ask_px = next_id, next_id + 1, best_ask
            hbt.submit_sell_order(0, ask_id, best_ask, QTY, GTC, LIMIT, False)
    return steps


def main():
    snapshots = np.load(sys.argv[1])
    data = events(snapshots)
    warm = backtest(data[:100 * (1 + 2 * snapshots["bidPrice"].shape[1])])
    quote(warm)  # compiles the loop outside the clock
    warm.close()
    hbt = backtest(data)
    start = time.perf_counter()
    steps = quote(hbt)
    seconds = time.perf_counter() - start
    fills = hbt.state_values(0).num_trades
    hbt.close()
    print(seconds, steps, len(data), fills)


if __name__ == "__main__":
    main()
