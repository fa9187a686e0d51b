"""Limit prices at every tick size, through the backtest's Python face: an
order never fills beyond its own limit, its orderPrice is the price it was
sent with, and the cash it moves is its fill price times its quantity. The
futures and option kinds hold a tick of 0.0001 or 0.00001 when their
reference data names one; the stock kind, whose prices the simulator holds to
0.001, refuses a finer limit with its reason."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from parity_cases import DAYS, FUTURES_BAR, OPTION_BAR, OPTION_REF, STOCK_BAR, date, fn, table

TICKS = [0.01, 0.001, 0.0001, 0.00001]
SYM = "S1"


def reference(kind, tick):
    if kind == "stock":
        return ()
    if kind == "futures":
        frame = pd.DataFrame({"symbol": [SYM], "multiplier": [10.0], "marginRatio": [1.0], "tradeUnit": [1.0],
                              "priceUnit": [1.0], "priceTick": [tick], "commission": [0.0],
                              "deliveryCommissionMode": np.array([1], dtype="int32")})
        return (tv.Table.from_pandas(frame),)
    last = pd.Timestamp("2024-03-01")
    rows = [(SYM, 1, 10.0, 1, 10.0, 0.1, 1.0, 1.0, tick, 0.0, 1, last, last, last, "U")]
    return (tv.Table.from_pandas(pd.DataFrame(rows, columns=list(OPTION_REF)), types=OPTION_REF),)


def bars(kind, data_type, base):
    """Two days of bars around `base`: low base, high base + 0.01."""
    if data_type == 4:
        times = [d + pd.Timedelta(hours=15) for d in DAYS]
    else:
        times = [d + pd.Timedelta(hours=9, minutes=31 + m) for d in DAYS[:2] for m in range(3)]
    low, high, close = base, round(base + 0.01, 5), round(base + 0.005, 5)
    up, down = round(base * 2, 5), round(base / 2, 5)
    rows = []
    for t in times:
        if kind == "stock":
            rows.append((SYM + ".XSHG", t, close, low, high, close, 1_000_000, up, down))
        elif kind == "futures":
            rows.append((SYM, "CFFEX", t, t.normalize(), close, low, high, close, 1_000_000, up, down))
        else:
            rows.append((SYM, "XSHG", t, t.normalize(), close, low, high, close, 1_000_000, close * 1e6, up, down,
                         [0.0], close, close, close, 10.0, 0.1, 0.2, 0.3, 0.4, 0.5))
    return table(rows, {"stock": STOCK_BAR, "futures": FUTURES_BAR, "option": OPTION_BAR}[kind])


def run(kind, data_type, mode, tick, limit, base):
    cfg = {"startDate": date(DAYS[0]), "endDate": date(DAYS[-1]), "strategyGroup": kind, "cash": 1e6,
           "commission": 0.0, "tax": 0.0, "dataType": tv.Int(data_type), "matchingMode": tv.Int(mode),
           "outputOrderInfo": True}
    sent = []

    def on_bar(context, msg, indicator):
        if sent:
            return
        for s, q in msg.to_dict().items():
            time = q["tradeTime"]
            if kind == "stock":
                order = (s, time, tv.Int(5), limit, tv.Long(100), tv.Int(1))
            else:
                order = (s, q["symbolSource"], time, tv.Int(5), limit, 0.0, tv.Long(2), tv.Int(1), tv.Int(0))
            sent.append(fn("submitOrder")(context["engine"], order, "buy"))

    callbacks = {"onBar": tv.FunctionDef(on_bar, name="onBar")}
    engine = fn("createBacktester")("ticks_%s_%d_%d_%s" % (kind, data_type, mode, str(tick).replace(".", "_")),
                                    cfg, callbacks, False, *reference(kind, tick))
    try:
        fn("appendQuotationMsg")(engine, bars(kind, data_type, base))
        fn("appendEndMarker")(engine)
        trades = fn("getTradeDetails")(engine).to_pandas()
        cash = fn("getAvailableCash")(engine).to_python()
    finally:
        fn("dropBacktestEngine")(engine)
    return trades, cash


def held(kind, tick):
    return tick >= 0.001 or kind != "stock"


@pytest.mark.parametrize("kind, base", [("stock", 10.5), ("futures", 4000.0), ("option", 0.1)])
@pytest.mark.parametrize("data_type, mode", [(3, 1), (3, 2), (4, 1)])
@pytest.mark.parametrize("tick", TICKS)
def test_a_limit_at_any_tick_never_fills_beyond_itself(kind, base, data_type, mode, tick):
    limit = round(base + 8 * tick, 6)
    trades, cash = run(kind, data_type, mode, tick, limit, base)
    fills = trades[trades.orderStatus.isin([0, 1])]
    # Every row reports the price the order was sent with.
    assert not trades.empty
    assert (trades.orderPrice == limit).all(), trades[["orderPrice", "orderStatus"]]
    if not held(kind, tick):
        assert list(trades.orderStatus) == [4, -1]
        assert trades.orderInfo.iloc[-1] == ("The user order price has more decimal places than the engine's price "
                                             "unit of 0.001 holds.")
        assert cash == 1e6
        return
    # Minute bars trade down to `base`, under the limit; day bars (mode 1)
    # fill at the close, base + 0.005. An order that reaches its price fills,
    # never above its limit.
    if data_type == 3 or limit >= base + 0.005:
        assert not fills.empty
    assert (fills.tradePrice <= limit).all(), fills[["tradePrice", "orderPrice"]]
    if kind == "option":
        # Buying an option pays its premium: the fills' prices times their quantity and multiplier.
        paid = float((fills.tradePrice * fills.tradeQty).sum()) * 10.0
        assert cash == pytest.approx(1e6 - paid, abs=1e-6)
