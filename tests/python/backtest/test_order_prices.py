"""Order prices every account kind refuses at the message check, in every
matching mode: a limit order at 0 (it would fill at 0 in matching mode 3 and
take a position for nothing), a price that is not a number (named so, not as a
negative price), and the quotes whose null prices would reach the accounts."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from crypto_frames import DAY1, at, config as crypto_config, funding, security_info

LIMIT_AT_ZERO = "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."
NOT_A_NUMBER = "[PLUGIN::BACKTEST] Order price is not a number."


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def cash(engine):
    return fn("getAvailableCash")(engine).to_python()


def error_of(f, *args):
    with pytest.raises(Exception) as info:
        f(*args)
    return str(info.value).splitlines()[0]


def basic_order(price, order_type=5, direction=1, qty=100):
    frame = pd.DataFrame({"symbol": ["600000.XSHG"], "timestamp": [pd.Timestamp("2024-01-02 09:30")],
                          "orderType": [order_type], "price": [price], "orderQty": [qty], "direction": [direction]})
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                                              "price": "DOUBLE", "orderQty": "LONG", "direction": "INT"})


def futures_order(price, order_type=5):
    frame = pd.DataFrame({"symbol": ["IF1"], "symbolSource": ["CFFEX"], "timestamp": [pd.Timestamp("2024-01-02 09:30")],
                          "orderType": np.array([order_type], dtype="int32"), "price": [price], "stopPrice": [0.0],
                          "orderQty": np.array([2], dtype="int64"), "direction": np.array([1], dtype="int32"),
                          "timeInForce": np.array([0], dtype="int32")})
    return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP"})


def stock_engine(name, mode):
    cfg = ev('dict(["startDate","endDate","strategyGroup","cash","commission","tax","dataType","matchingMode"], '
             '[2024.01.02, 2024.01.05, "stock", 1000000.0, 0.0, 0.0, 4, %d])' % mode)
    return fn("createBacktester")(name, cfg, {"onBar": tv.FunctionDef(lambda c, m, i: None, name="onBar")})


def credit_engine(name, mode):
    cfg = ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission","tax",'
             '"lineOfCredit","marginTradingInterestRate","secuLendingInterestRate","maintenanceMargin"], '
             '[2024.01.02, 2024.01.05, "securityCreditAccount", 4, %d, 1000000.0, 0.0003, 0.001, 1000000.0, '
             '0.08, 0.1, [1.5, 1.3, 1.1]])' % mode)
    ref = pd.DataFrame({"symbol": ["600000.XSHG"], "tradeDate": [pd.Timestamp("2024-01-02").date()],
                        "symbolSource": ["XSHG"], "securityRating": ["A"], "marginable": [True],
                        "conversionRatio": [0.5], "tradingMargin": [1.0], "lendingMargin": [1.0],
                        "eligibleForMarginTrading": [True], "eligibleForLending": [True]})
    return fn("createBacktester")(name, cfg, {"onBar": tv.FunctionDef(lambda c, m, i: None, name="onBar")}, False,
                                  ref)


def futures_engine(name, mode):
    cfg = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
             '[2024.01.02, 2024.01.05, "futures", 100000.0, 3, %d])' % mode)
    ref = tv.Table.from_pandas(pd.DataFrame({
        "symbol": ["IF1"], "multiplier": [10.0], "marginRatio": [0.1], "tradeUnit": [1.0], "priceUnit": [1.0],
        "priceTick": [0.2], "commission": [0.5], "deliveryCommissionMode": np.array([1], dtype="int32")}))
    return fn("createBacktester")(name, cfg, {"onBar": tv.FunctionDef(lambda c, m, i: None, name="onBar")}, False,
                                  ref)


KINDS = [("stock", stock_engine, basic_order), ("credit", credit_engine, basic_order),
         ("futures", futures_engine, futures_order)]


@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("kind, make, order", KINDS, ids=[k[0] for k in KINDS])
def test_limit_orders_at_zero_and_prices_that_are_no_numbers_are_refused(kind, make, order, mode):
    engine = make("prices_%s_%d" % (kind, mode), mode)
    try:
        assert error_of(fn("submitOrder"), engine, order(0.0), "x") == LIMIT_AT_ZERO
        assert error_of(fn("submitOrder"), engine, order(float("nan")), "x") == NOT_A_NUMBER
        # A negative price keeps its own text.
        assert error_of(fn("submitOrder"), engine, order(-1.0), "x") == \
            "[PLUGIN::BACKTEST] Order price can't less than zero."
        # Nothing of the refused messages was taken: no order was recorded.
        assert tv._rows(fn("getTradeDetails")(engine)) == 0
    finally:
        fn("dropBacktestEngine")(engine)


def stock_bars(rows):
    frame = pd.DataFrame([(s, pd.Timestamp(d + " 15:00"), p, p, p, p, 1000, 0.0, 0.0) for s, d, p in rows],
                         columns=["symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice",
                                  "downLimitPrice"])
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "tradeTime": "TIMESTAMP", "volume": "LONG"})


def test_a_market_order_priced_at_zero_still_fills_at_the_last_price():
    fills = []

    def on_bar(context, msg, indicator):
        if not fills:
            fills.append(int(fn("submitOrder")(context["engine"], basic_order(0.0, order_type=0), "m")[0]))

    cfg = ev('dict(["startDate","endDate","strategyGroup","cash","commission","tax","dataType","matchingMode"], '
             '[2024.01.02, 2024.01.05, "stock", 1000000.0, 0.0, 0.0, 4, 3])')
    engine = fn("createBacktester")("prices_market", cfg, {"onBar": tv.FunctionDef(on_bar, name="onBar")})
    try:
        fn("appendQuotationMsg")(engine, stock_bars([("600000.XSHG", "2024-01-02", 10.0),
                                                     ("600000.XSHG", "2024-01-03", 11.0)]))
        assert fills and int(fn("getPosition")(engine, "600000.XSHG")["longPosition"]) == 100
        assert cash(engine) == pytest.approx(1000000.0 - 100 * 10.0)
    finally:
        fn("dropBacktestEngine")(engine)


# Interbank bonds: (symbol, day, clean, dirty, accrued, yield) day bars and
# the eleven-field order.
BOND_BAR_TYPES = {"symbol": "STRING", "symbolName": "STRING", "tradeDate": "TIMESTAMP", "tradeClean": "DOUBLE",
                  "tradeDirty": "DOUBLE", "tradeAccruedInterest": "DOUBLE", "yield": "DOUBLE",
                  "tradeVolume": "DOUBLE"}
BOND_ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "settlType": "INT",
                    "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE", "askQty": "LONG",
                    "direction": "INT", "orderId": "LONG", "channel": "STRING"}


def typed(rows, types):
    frame = pd.DataFrame(rows, columns=list(types))
    for name, t in types.items():
        if t == "TIMESTAMP":
            frame[name] = frame[name].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types)


def bond_engine(name):
    cfg = ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission","tax",'
             '"isBacktestMode"], [2020.01.01, 2020.12.31, "CFETSBond", 4, 3, 10000.0, 0.0, 0.0, false])')
    ref = typed([("B1", 3.65, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01"))],
                {"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT", "valueDate": "DATE",
                 "maturityDate": "DATE"})
    one, two, three = (tv.FunctionDef(lambda c: None), tv.FunctionDef(lambda c, m: None),
                       tv.FunctionDef(lambda c, m, i: None))
    # initialize, beforeTrading, onBar, onSnapshot (none), onOrder, onTrade, afterTrading, finalize
    return fn("createBacktestEngine")(name, cfg, ref, one, one, three, None, two, two, one, one)


def bond_bars(rows):
    return typed([(s, s, np.datetime64("2020-01-%02dT15:00:00" % d), c, dr, a, y, 100.0)
                  for s, d, c, dr, a, y in rows], BOND_BAR_TYPES)


def bond_order(order_type, bid_price, bid_qty, ask_price=0.0, ask_qty=0, direction=1):
    return typed([("B1", np.datetime64("2020-01-02T14:00:00"), order_type, 0, bid_price, bid_qty, ask_price, ask_qty,
                   direction, 0, "")], BOND_ORDER_TYPES)


def test_bond_limit_orders_at_zero_and_prices_that_are_no_numbers_are_refused():
    engine = bond_engine("prices_bond")
    try:
        zero = "[PLUGIN::BACKTEST] Bid or ask price of a limit order must be greater than zero."
        assert error_of(fn("submitOrder"), engine, bond_order(1, 0.0, 10), "x") == zero
        assert error_of(fn("submitOrder"), engine, bond_order(1, 0.0, 0, 0.0, 10, 2), "x") == zero
        assert error_of(fn("submitOrder"), engine, bond_order(1, float("nan"), 10), "x") == \
            "[PLUGIN::BACKTEST] Bid or ask price is not a number."
        assert error_of(fn("submitOrder"), engine, bond_order(1, -1.0, 10), "x") == \
            "[PLUGIN::BACKTEST] Bid or ask price can't less than 0."
        assert cash(engine) == 10000.0
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("column", ["tradeClean", "tradeDirty", "tradeAccruedInterest", "yield"])
def test_bond_bars_with_a_null_price_yield_or_accrued_interest_are_refused_by_row(column):
    engine = bond_engine("prices_bond_bars")
    try:
        good = ("B1", 2, 100.0, 101.0, 1.0, 0.03)
        bad = list(good)
        bad[2 + list(BOND_BAR_TYPES)[3:7].index(column)] = float("nan")
        assert error_of(fn("appendQuotationMsg"), engine, bond_bars([good, tuple(bad)])) == \
            "[PLUGIN::BACKTEST] Null %s in quotation row 1 of symbol B1; the table is refused." % column
        # As with the other kinds, the engine ends with that error, before any
        # row reached the account.
        assert "Null %s in quotation row 1" % column in error_of(fn("appendQuotationMsg"), engine,
                                                                 bond_bars([good]))
        assert tv._rows(fn("getDailyTotalPortfolios")(engine)) == 0
    finally:
        fn("dropBacktestEngine")(engine)


def test_a_null_crypto_funding_rate_is_refused_at_creation_by_row():
    cfg = crypto_config(fundingRate=funding([("BTC-PERP", at(DAY1, 11), 0.001),
                                             ("BTC-PERP", at(DAY1, 19), float("nan"))]))
    callbacks = {"initialize": tv.FunctionDef(lambda c: None), "onSnapshot": tv.FunctionDef(lambda c, m, i: None)}
    assert error_of(fn("createBacktester"), "prices_crypto", cfg, callbacks, False, security_info()) == \
        "[PLUGIN::BACKTEST] Invalid config: null lastFundingRate in fundingRate row 1 of symbol BTC-PERP."
