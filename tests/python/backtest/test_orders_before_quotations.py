"""An order from initialize, before any quotation, in every account kind:
it is taken, or refused with the market's text that no quotation of the
symbol has been received; no message names an internal type."""
import datetime

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

import crypto_frames
import multi_frames

T0 = pd.Timestamp("2024-01-02 09:30")
NO_MARKET_DATA = ("[PLUGIN::BACKTEST] Market data for symbol %s has not been received yet, and its last price is "
                  "unavailable.")


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def config(group, **extra):
    out = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
           "endDate": tv.convert_scalar(datetime.date(2024, 1, 31), "DATE"), "strategyGroup": group,
           "dataType": tv.Int(3), "matchingMode": tv.Int(1), "cash": 1e6}
    out.update(extra)
    return out


def stock_order():
    frame = pd.DataFrame({"symbol": ["600000.XSHG"], "timestamp": [T0], "orderType": [5], "price": [10.0],
                          "orderQty": [100], "direction": [1]})
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                                              "price": "DOUBLE", "orderQty": "LONG", "direction": "INT"}),


def derivative_order(symbol):
    frame = pd.DataFrame({"symbol": [symbol], "symbolSource": ["X"], "timestamp": [T0],
                          "orderType": np.array([5], dtype="int32"), "price": [100.0], "stopPrice": [0.0],
                          "orderQty": np.array([1], dtype="int64"), "direction": np.array([1], dtype="int32"),
                          "timeInForce": np.array([0], dtype="int32")})
    return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP"}),


def bond_order():
    types = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "settlType": "INT",
             "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE", "askQty": "LONG", "direction": "INT",
             "orderId": "LONG", "channel": "STRING"}
    frame = pd.DataFrame([("B1", T0, 5, 0, 100.0, 1000, 0.0, 0, 1, 0, "")], columns=list(types))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types),


def futures_reference():
    return tv.Table.from_pandas(pd.DataFrame({
        "symbol": ["IF1"], "multiplier": [10.0], "marginRatio": [0.1], "tradeUnit": [1.0], "priceUnit": [1.0],
        "priceTick": [0.2], "commission": [0.5], "deliveryCommissionMode": np.array([1], dtype="int32")}))


def option_reference():
    last = pd.Timestamp("2024-01-31")
    frame = pd.DataFrame({
        "symbol": ["O1"], "underlyingAssetType": np.array([2], dtype="int32"), "multiplier": [10.0],
        "type": np.array([1], dtype="int32"), "strikePrice": [100.0], "marginRatio": [0.1], "tradeUnit": [1.0],
        "priceUnit": [1.0], "priceTick": [0.01], "commission": [0.0],
        "deliveryCommissionMode": np.array([1], dtype="int32"), "lastTradingDay": [last], "exerciseDate": [last],
        "exerciseSettlementDate": [last]})
    return tv.Table.from_pandas(frame, types={"lastTradingDay": "DATE", "exerciseDate": "DATE",
                                              "exerciseSettlementDate": "DATE"})


def credit_reference():
    return tv.Table.from_pandas(pd.DataFrame({
        "symbol": ["600000.XSHG"], "tradeDate": [datetime.date(2024, 1, 2)], "symbolSource": ["XSHG"],
        "securityRating": ["A"], "marginable": [True], "conversionRatio": [0.5], "tradingMargin": [1.0],
        "lendingMargin": [1.0], "eligibleForMarginTrading": [True], "eligibleForLending": [True]}))


def bond_reference():
    frame = pd.DataFrame([("B1", 3.65, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01"))],
                         columns=["symbol", "couponRate", "frequency", "valueDate", "maturityDate"])
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT",
                                              "valueDate": "DATE", "maturityDate": "DATE"})


CREDIT = dict(dataType=tv.Int(4), lineOfCredit=1e6, marginTradingInterestRate=0.08, secuLendingInterestRate=0.1,
              maintenanceMargin=[1.5, 1.3, 1.1])
MULTI_ORDER = '["F1", "X", 2024.01.02T09:30:00.000, 5, 102.0, 0.0, 0.0, 1, 1, 0.0, 0, 2024.01.02T09:30:00.000]'
# kind: (configuration, security reference, submitOrder arguments after the engine, the order's symbol)
KINDS = {
    "stock": (lambda: config("stock"), None, stock_order, "600000.XSHG"),
    "stock, matching mode 3": (lambda: config("stock", matchingMode=tv.Int(3)), None, stock_order, "600000.XSHG"),
    "securityCreditAccount": (lambda: config("securityCreditAccount", **CREDIT), credit_reference,
                              lambda: (("600000.XSHG", T0, tv.Int(5), 10.0, tv.Long(100), tv.Int(1)),),
                              "600000.XSHG"),
    "futures": (lambda: config("futures"), futures_reference, lambda: derivative_order("IF1"), "IF1"),
    "option, matching mode 3": (lambda: config("option", matchingMode=tv.Int(3)), option_reference,
                                lambda: derivative_order("O1"), "O1"),
    "CFETSBond": (lambda: config("CFETSBond", dataType=tv.Int(4), matchingMode=tv.Int(3)), bond_reference, bond_order,
                  "B1"),
    "XSHGBond": (lambda: config("XSHGBond", dataType=tv.Int(2)), bond_reference, bond_order, "B1"),
    "multiAsset": (lambda: config("multiAsset", cash={"futures": 1e6, "option": 1e6}), multi_frames.reference,
                   lambda: (tv._eval(tv._parseExpr(tv.String(MULTI_ORDER))), "buy"), "F1"),
    "cryptocurrency snapshots": (crypto_frames.config, crypto_frames.security_info,
                                 lambda: (crypto_frames.order("BTC", 101.0, 1.0, 1), "", 0, "spot"), "BTC"),
    "cryptocurrency bars": (lambda: crypto_frames.config(3), crypto_frames.security_info,
                            lambda: (crypto_frames.order("BTC-PERP", 101.0, 1.0, 1), "", 0, "futures"), "BTC-PERP"),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_order_from_initialize_is_taken_or_refused_in_the_market_s_words(kind):
    make_config, reference, order, symbol = KINDS[kind]
    outcomes = []

    def initialize(context):
        try:
            fn("submitOrder")(context["engine"], *order())
            outcomes.append("taken")
        except RuntimeError as error:
            outcomes.append(str(error).splitlines()[0])

    callbacks = {"initialize": tv.FunctionDef(initialize), "onBar": tv.FunctionDef(lambda c, m, i: None),
                 "onSnapshot": tv.FunctionDef(lambda c, m, i: None)}
    extra = (False, reference()) if reference is not None else ()
    engine = fn("createBacktester")("before_quotes", make_config(), callbacks, *extra)
    fn("dropBacktestEngine")(engine)
    assert len(outcomes) == 1
    assert outcomes[0] in ("taken", NO_MARKET_DATA % symbol)
    if kind.startswith("cryptocurrency"):
        assert outcomes[0] == NO_MARKET_DATA % symbol
