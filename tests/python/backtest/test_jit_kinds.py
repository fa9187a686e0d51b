"""JIT mode for the account kinds beyond stock and futures day bars: one
strategy written once in script runs interpreted and compiled over the same
data, and both runs give the same trade details, daily positions, daily
portfolios and return summary."""
import datetime

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

OUTPUTS = ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios", "getReturnSummary")


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def run_both(name, make_config, strategy, append, reference=None, outputs=OUTPUTS):
    """Runs `strategy` (callback name -> script text) interpreted and in JIT
    mode; returns the two runs' outputs, each name -> DataFrame."""
    runs = []
    for jit in (False, True):
        callbacks = {k: tv.FunctionDef(text) for k, text in strategy.items()}
        extra = (reference(),) if reference else ()
        engine = fn("createBacktester")("%s_%d" % (name, jit), make_config(), callbacks, jit, *extra)
        try:
            append(engine)
            runs.append({n: fn(n)(engine).to_pandas() for n in outputs})
        finally:
            fn("dropBacktestEngine")(engine)
    return runs


def assert_same(interpreted, compiled):
    for name, expected in interpreted.items():
        pd.testing.assert_frame_equal(compiled[name], expected, check_exact=False, rtol=1e-9, obj=name)


# ---- securities credit over day bars ------------------------------------------------------------

CREDIT_DAYS = [datetime.date(2023, 5, d) for d in (15, 16, 17, 18, 19)]

# Margin buy (1), collateral sell (3) and a direct repayment (6) on the days
# the counter written in each onBar reaches; nulls of the bar read as null.
CREDIT_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    for (sym in msg.keys()) {
        bar = msg[sym]
        if (isNull(bar.close) or bar.close <= 0) continue
        if (context.n == 1) Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 1000, 3], "sell")
        if (context.n == 2) Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 500, 1], "buy")
        if (context.n == 4) Backtest::submitOrder(context.engine, [sym, bar.tradeTime, 5, bar.close, 400, 6], "repay")
    }
}"""


def credit_config():
    config = ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission","tax",'
                '"lineOfCredit","marginTradingInterestRate","secuLendingInterestRate","maintenanceMargin"], '
                '[2023.05.15, 2023.05.19, "securityCreditAccount", 4, 3, 1000000.0, 0.0003, 0.001, 1000000.0, '
                '0.08, 0.1, [1.5, 1.3, 1.1]])')
    config["context"] = tv.convert_dictionary({"n": tv.Int(0)}, "STRING", "ANY", False)
    return config


def credit_reference():
    rows = [(s, d) for s in ("A", "B") for d in CREDIT_DAYS]
    n = len(rows)
    return pd.DataFrame({"symbol": [r[0] for r in rows], "tradeDate": [r[1] for r in rows],
                         "symbolSource": ["XSHG"] * n, "securityRating": ["A"] * n, "marginable": [True] * n,
                         "conversionRatio": [0.5] * n, "tradingMargin": [1.0] * n, "lendingMargin": [1.0] * n,
                         "eligibleForMarginTrading": [True] * n, "eligibleForLending": [True] * n})


def credit_bars():
    rows = []
    for k, d in enumerate(CREDIT_DAYS + [CREDIT_DAYS[-1]]):
        t = pd.Timestamp(d) + pd.Timedelta(hours=15)
        for s, base in (("A", 10.0), ("B", 20.0)) if k < len(CREDIT_DAYS) else (("END", 0.0),):
            p = base * (1 + 0.01 * k)
            rows.append(dict(symbol=s, tradeTime=t, open=p, low=p, high=p, close=p, volume=100000,
                             upLimitPrice=p * 1.1, downLimitPrice=p * 0.9))
    types = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
    frame = pd.DataFrame(rows)
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame[list(types)], types=types)


def test_securities_credit_day_bars_same_results_interpreted_and_compiled():
    interpreted, compiled = run_both("jit_credit", credit_config, {"onBar": CREDIT_STRATEGY},
                                     lambda e: fn("appendQuotationMsg")(e, credit_bars()), credit_reference)
    assert sorted(set(interpreted["getTradeDetails"]["direction"])) == [1, 3, 6]
    assert_same(interpreted, compiled)


# ---- interbank bonds over day bars ---------------------------------------------------------------

BOND_BAR_TYPES = {"symbol": "STRING", "symbolName": "STRING", "tradeDate": "TIMESTAMP", "tradeClean": "DOUBLE",
                  "tradeDirty": "DOUBLE", "tradeAccruedInterest": "DOUBLE", "yield": "DOUBLE",
                  "tradeVolume": "DOUBLE"}
BOND_REF_TYPES = {"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT", "valueDate": "DATE",
                  "maturityDate": "DATE"}

# A limit buy on day 1 and a sale of what is held on day 3, through the
# position query; the bar's text and number attributes are read.
BOND_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    for (sym in msg.keys()) {
        bar = msg[sym]
        if (bar.symbolName != sym) continue
        if (context.n == 1) Backtest::submitOrder(context.engine, [sym, bar.tradeDate, 1, 0, bar.tradeClean, 10, 0.0, 0, 1, 0, ""], "buy")
        if (context.n == 3) {
            held = BacktestPlugin::getPosition(context.engine, sym).longPosition
            if (!isNull(held) and held > 0) Backtest::submitOrder(context.engine, [sym, bar.tradeDate, 1, 0, 0.0, 0, bar.tradeClean, held, 2, 0, ""], "sell")
        }
    }
}"""


def bond_config():
    config = ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission","tax",'
                '"isBacktestMode"], [2020.01.01, 2020.12.31, "CFETSBond", 4, 3, 1000000.0, 0.001, 0.0005, false])')
    config["context"] = tv.convert_dictionary({"n": tv.Int(0)}, "STRING", "ANY", False)
    return config


def bond_table(rows, types):
    frame = pd.DataFrame(rows, columns=list(types))
    for name, t in types.items():
        if t == "TIMESTAMP":
            frame[name] = frame[name].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types)


def bond_reference():
    return bond_table([("B1", 3.65, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01")),
                       ("B2", 2.8, 2, np.datetime64("2019-06-01"), np.datetime64("2029-01-01"))], BOND_REF_TYPES)


def bond_bars():
    rows = []
    for d in range(2, 7):
        t = np.datetime64("2020-01-%02dT15:00:00.000" % d)
        for s, clean in (("B1", 100.0), ("B2", 99.0)):
            c = clean + 0.1 * d
            rows.append((s, s, t, c, c + 1.0, 1.0, 0.03, 100.0))
    rows.append(("END", "END", np.datetime64("2020-01-07T15:00:00.000"), 0.0, 0.0, 0.0, 0.0, 0.0))
    return bond_table(rows, BOND_BAR_TYPES)


def test_interbank_bond_day_bars_same_results_interpreted_and_compiled():
    tv.plugin_backtest_initialize()
    interpreted, compiled = run_both("jit_bond", bond_config, {"onBar": BOND_STRATEGY},
                                     lambda e: fn("appendQuotationMsg")(e, bond_bars()), bond_reference)
    assert sorted(set(interpreted["getTradeDetails"]["direction"])) == [1, 2]
    assert_same(interpreted, compiled)


# ---- stock snapshots -----------------------------------------------------------------------------

SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}

# One snapshot per call in both modes: a buy at the best ask on the third,
# a sale at the best bid on the twentieth (the next day); array attributes
# are read by element.
SNAPSHOT_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    sym = msg.symbol
    if (context.n == 3) Backtest::submitOrder(context.engine, [sym, msg.timestamp, 5, msg.offerPrice[0], 100, 1], "buy")
    if (context.n == 20) Backtest::submitOrder(context.engine, [sym, msg.timestamp, 5, msg.bidPrice[0], 100, 3], "sell")
}"""


def snapshot_config():
    return {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
            "endDate": tv.convert_scalar(datetime.date(2024, 1, 3), "DATE"), "strategyGroup": "stock", "cash": 1e6,
            "commission": 0.0003, "tax": 0.001, "dataType": tv.Int(1), "matchingMode": tv.Int(1),
            "context": tv.convert_dictionary({"n": tv.Int(0)}, "STRING", "ANY", False)}


def stock_snapshots():
    rows = []
    for day in ("2024-01-02", "2024-01-03"):
        for k in range(6):
            t = pd.Timestamp(day + " 09:30") + pd.Timedelta(seconds=3 * k)
            for s, base in (("600000.XSHG", 10.0), ("000001.XSHE", 20.0)):
                p = base + 0.01 * k
                rows.append((s, s[-4:], t, p, p * 1.1, p * 0.9, 1000, 1000, [p - 0.01, p - 0.02], [500, 500],
                             [p + 0.01, p + 0.02], [500, 500]))
    rows.append(("END", "XSHG", pd.Timestamp("2024-01-03 15:00"), 0.0, 0.0, 0.0, 0, 0, [], [], [], []))
    frame = pd.DataFrame(rows, columns=list(SNAP_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=SNAP_TYPES)


def test_stock_snapshots_same_results_interpreted_and_compiled():
    interpreted, compiled = run_both("jit_snap", snapshot_config, {"onSnapshot": SNAPSHOT_STRATEGY},
                                     lambda e: fn("appendQuotationMsg")(e, stock_snapshots()))
    assert list(interpreted["getTradeDetails"]["direction"].unique()) == [1, 3]
    assert_same(interpreted, compiled)


# ---- options over day bars -----------------------------------------------------------------------

OPTION_BAR_TYPES = {
    "symbol": "STRING", "symbolSource": "STRING", "tradeTime": "TIMESTAMP", "tradingDay": "DATE", "open": "DOUBLE",
    "low": "DOUBLE", "high": "DOUBLE", "close": "DOUBLE", "volume": "LONG", "amount": "DOUBLE",
    "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "signal": "DOUBLE[]", "prevClosePrice": "DOUBLE",
    "settlementPrice": "DOUBLE", "prevSettlementPrice": "DOUBLE", "underlyingPrice": "DOUBLE", "Theta": "DOUBLE",
    "Vega": "DOUBLE", "Gamma": "DOUBLE", "Delta": "DOUBLE", "IV": "DOUBLE"}
OPTION_REF_TYPES = {
    "symbol": "STRING", "underlyingAssetType": "INT", "multiplier": "DOUBLE", "type": "INT", "strikePrice": "DOUBLE",
    "marginRatio": "DOUBLE", "tradeUnit": "DOUBLE", "priceUnit": "DOUBLE", "priceTick": "DOUBLE",
    "commission": "DOUBLE", "deliveryCommissionMode": "INT", "lastTradingDay": "DATE", "exerciseDate": "DATE",
    "exerciseSettlementDate": "DATE", "underlyingCode": "STRING"}
OPTION_DAYS = pd.bdate_range("2024-01-02", periods=4)

# Opens a call and a put on the first day and closes part of the call on the third.
OPTION_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    for (sym in msg.keys()) {
        bar = msg[sym]
        if (context.n == 1) Backtest::submitOrder(context.engine, [sym, bar.symbolSource, bar.tradeTime, 5, bar.close, 0.0, 2, 1, 0], "open")
        if (context.n == 3 and sym == "O1") Backtest::submitOrder(context.engine, [sym, bar.symbolSource, bar.tradeTime, 5, bar.close, 0.0, 1, 3, 0], "close")
    }
}"""


def option_config():
    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                '[2024.01.02, 2024.01.05, "option", 100000.0, 4, 3])')
    config["context"] = tv.convert_dictionary({"n": tv.Int(0)}, "STRING", "ANY", False)
    return config


def option_reference():
    last = pd.Timestamp("2024-03-01")
    rows = [(s, 1, 10.0, kind, 50.0, 0.1, 1.0, 1.0, 0.01, 0.5, 1, last, last, last, "U")
            for s, kind in (("O1", 1), ("O2", 2))]
    return tv.Table.from_pandas(pd.DataFrame(rows, columns=list(OPTION_REF_TYPES)), types=OPTION_REF_TYPES)


def option_bars():
    rows = []
    for k, d in enumerate(OPTION_DAYS):
        for s, base in (("O1", 2.0), ("O2", 3.0)):
            p = base + 0.1 * k
            rows.append((s, "XSHG", d + pd.Timedelta(hours=15), d, p, p, p, p, 100, 7.0, p * 2, p / 2, [0.0], p, p, p,
                         50.0, 0.1, 0.2, 0.3, 0.4, 0.5))
    d = OPTION_DAYS[-1]
    rows.append(("END", "XSHG", d + pd.Timedelta(hours=15), d) + (0.0,) * 4 + (0,) + (0.0,) * 3 + ([0.0],) +
                (0.0,) * 9)
    frame = pd.DataFrame(rows, columns=list(OPTION_BAR_TYPES))
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=OPTION_BAR_TYPES)


def test_option_day_bars_same_results_interpreted_and_compiled():
    interpreted, compiled = run_both("jit_option", option_config, {"onBar": OPTION_STRATEGY},
                                     lambda e: fn("appendQuotationMsg")(e, option_bars()), option_reference)
    assert list(interpreted["getTradeDetails"]["direction"]) == [1, 1, 3]
    assert_same(interpreted, compiled)


# ---- stock level-2 ticks with snapshots by frequency ---------------------------------------------

TICK_TYPES = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}

# onTick counts the ticks and trades on two of them; onSnapshot, called with
# the simulator's snapshots each second, buys on the second one.
TICK_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    if (context.n == 3) Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 5, 10.01, 100, 1], "buy")
    if (context.n == 12) Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 5, 9.99, 100, 3], "sell")
}"""
TICK_SNAPSHOT_STRATEGY = """def (context, msg, indicator) {
    context.snaps = context.snaps + 1
    if (context.snaps == 2) Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 5, 10.02, 200, 1], "snap")
}"""


def tick_config():
    return {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
            "endDate": tv.convert_scalar(datetime.date(2024, 1, 3), "DATE"), "strategyGroup": "stock", "cash": 1e6,
            "commission": 0.0003, "tax": 0.001, "dataType": tv.Int(5), "matchingMode": tv.Int(1),
            "frequency": tv.Int(1000), "enableSubscriptionToTickQuotes": True,
            "context": tv.convert_dictionary({"n": tv.Int(0), "snaps": tv.Int(0)}, "STRING", "ANY", False)}


def stock_ticks():
    """Entrusts alternating between a bid below 10 and an ask above it, one a second."""
    rows, seq = [], 0
    for day in ("2024-01-02", "2024-01-03"):
        for k in range(8):
            seq += 1
            side = 1 if k % 2 == 0 else 2
            rows.append(("600000.XSHG", 0, pd.Timestamp(day + " 09:30") + pd.Timedelta(seconds=k), 0, 2,
                         9.99 if side == 1 else 10.01, 1000, seq if side == 1 else 0, seq if side == 2 else 0, side,
                         1, seq))
    rows.append(("END", 0, pd.Timestamp("2024-01-03 15:00"), 0, 2, 0.0, 0, 0, 0, 1, 1, seq + 1))
    frame = pd.DataFrame(rows, columns=list(TICK_TYPES))
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=TICK_TYPES)


def test_stock_ticks_same_results_interpreted_and_compiled():
    interpreted, compiled = run_both("jit_tick", tick_config,
                                     {"onTick": TICK_STRATEGY, "onSnapshot": TICK_SNAPSHOT_STRATEGY},
                                     lambda e: fn("appendQuotationMsg")(e, stock_ticks()))
    assert set(interpreted["getTradeDetails"]["label"]) == {"buy", "sell", "snap"}
    assert_same(interpreted, compiled)


# ---- exchange bonds: books and transactions ------------------------------------------------------

# A buy at the best ask of the first book; onTransaction sums the volumes traded.
XSHG_SNAPSHOT_STRATEGY = """def (context, msg, indicator) {
    context.n = context.n + 1
    if (context.n == 1) Backtest::submitOrder(context.engine, [msg.symbol, msg.timestamp, 1, 0, msg.askClean[0], 10, 0.0, 0, 1, 0, "X_BOND"], "buy")
}"""
XSHG_TRANSACTION_STRATEGY = """def (context, msg, indicator) {
    context.traded = context.traded + msg.tradeVolume
}"""


def test_exchange_bond_books_same_results_interpreted_and_compiled():
    import test_bond_exchange as xshg

    def config():
        config = xshg.config()
        config["context"] = tv.convert_dictionary({"n": tv.Int(0), "traded": tv.Long(0)}, "STRING", "ANY", False)
        return config

    interpreted, compiled = run_both(
        "jit_xshg", config, {"onSnapshot": XSHG_SNAPSHOT_STRATEGY, "onTransaction": XSHG_TRANSACTION_STRATEGY},
        lambda e: fn("appendQuotationMsg")(e, xshg.table(xshg.rows(), xshg.QUOTE_TYPES)), xshg.reference)
    assert list(interpreted["getTradeDetails"]["label"]) == ["buy"]
    assert_same(interpreted, compiled)
