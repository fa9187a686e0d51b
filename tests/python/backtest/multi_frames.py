"""Builders shared by the multi-asset backtest tests: the contract reference,
bar tables in each account's own schema, and a per-asset engine."""
import numpy as np
import pandas as pd

import _tervanecpp as tv


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def reference():
    last = pd.Timestamp("2024-01-31")
    frame = pd.DataFrame({
        "symbol": ["F1", "O1"],
        "assetType": np.array([1, 2], dtype="int32"),
        "optType": np.array([1, 1], dtype="int32"),
        "strikePrice": [100.0, 100.0],
        "multiplier": [10.0, 10.0],
        "marginRatio": [0.1, 0.1],
        "tradeUnit": [1.0, 1.0],
        "priceUnit": [1.0, 1.0],
        "priceTick": [1.0, 1.0],
        "commission": [0.0, 0.0],
        "deliveryCommissionMode": np.array([1, 1], dtype="int32"),
        "lastTradingDay": [last, last],
        "exerciseDate": [last, last],
        "exerciseSettlementDate": [last, last],
        "underlyingCode": ["", "F1"],
    })
    return tv.Table.from_pandas(frame, types={"lastTradingDay": "DATE", "exerciseDate": "DATE",
                                              "exerciseSettlementDate": "DATE"})


def stock_asset_table(date, minutes, end=False):
    """Stock bars in the stock account's own schema (one table per asset)."""
    rows = [("600000.XSHG", pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=m), 10.0 + m, 10.0 + m, 10.0 + m,
             10.0 + m, 1000, 0.0, 0.0) for m in minutes]
    if end:
        rows.append(("END", pd.Timestamp(date + " 15:00"), 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0.0))
    frame = pd.DataFrame(rows, columns=["symbol", "tradeTime", "open", "low", "high", "close", "volume",
                                        "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "symbol": "STRING"})


def futures_asset_table(date, minutes, end=False, seconds=0):
    """Futures bars in the futures account's own schema."""
    rows = [("F1", "X", pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=m, seconds=seconds), pd.Timestamp(date),
             100.0 + m, 100.0 + m, 100.0 + m, 100.0 + m, 1000, 0.0, 0.0) for m in minutes]
    if end:
        rows.append(("END", "X", pd.Timestamp(date + " 15:00"), pd.Timestamp(date), 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0.0))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE"})


def multi_bar_engine(on_bar, cash='dict(["stock","futures"], [1000000.0, 1000000.0])', unified=False,
                     end_date="2024.01.03"):
    """A multi-asset bar engine with onBar; per-asset input unless `unified`."""
    config = ev('dict(["startDate","endDate","strategyGroup","dataType","multiAssetQuoteUnifiedInput"], '
                '[2024.01.02, %s, "multiAsset", 3, %s])' % (end_date, "true" if unified else "false"))
    config["cash"] = ev(cash)
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onBar"] = tv.FunctionDef(on_bar, name="onBar")
    return fn("createBacktester")("multi", config, callbacks, False, reference())


def append_assets(engine, **tables):
    msg = ev('dict("STRING", "ANY")')
    for key, table in tables.items():
        msg[key] = table
    fn("appendQuotationMsg")(engine, msg)
