"""A multi-asset backtest from Python: a futures and an option account under one
strategy, fed one unified table of minute bars over two days."""
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from multi_frames import append_assets, ev, fn, futures_asset_table, multi_bar_engine, reference, stock_asset_table


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def bars():
    rows = []
    for day, date in enumerate(["2024-01-02", "2024-01-03"]):
        for minute in range(2):
            for symbol, asset, price in [("F1", 1, 100.0 + minute), ("O1", 2, 2.0 + minute)]:
                rows.append((symbol, "X", pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=minute),
                             pd.Timestamp(date), price, price, price, price, 100, 0.0, 0.0, asset, 100.0))
    rows.append(("END", "X", pd.Timestamp("2024-01-03 15:00"), pd.Timestamp("2024-01-03"),
                 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0.0, 1, 0.0))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice", "assetType",
                                        "underlyingPrice"])
    frame["assetType"] = frame["assetType"].astype("int32")
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE",
                                              "symbol": "SYMBOL", "symbolSource": "SYMBOL"})


def test_multi_asset_backtest_over_unified_minute_bars(runtime):
    calls = []

    def on_bar(context, msg, indicator):
        calls.append("onBar")
        if len(calls) == 1:
            # A 12-field tuple: routed to the futures account by its symbol.
            order = ev('["F1", "X", 2024.01.02T09:30:00.000, 5, 102.0, 0.0, 0.0, 1, 1, 0.0, 0, '
                       '2024.01.02T09:30:00.000]')
            fn("submitOrder")(context["engine"], order, "buy")

    def after_trading(context):
        calls.append("afterTrading")

    config = ev('dict(["startDate","endDate","strategyGroup","dataType"], [2024.01.02, 2024.01.03, "multiAsset", 3])')
    config["cash"] = ev('dict(["futures","option"], [1000000.0, 1000000.0])')
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("onBar", on_bar), ("afterTrading", after_trading)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("multi", config, callbacks, False, reference())
    try:
        msg = ev('dict("STRING", "ANY")')
        msg["multiAsset"] = bars()
        fn("appendQuotationMsg")(engine, msg)
        assert calls.count("onBar") == 4
        assert calls.count("afterTrading") == 2
        # The strategy's rows, then each account's, one per day.
        daily = fn("getDailyTotalPortfolios")(engine).to_pandas()
        assert list(daily["assetType"]) == ["strategy"] * 2 + ["futures"] * 2 + ["options"] * 2
        # One F1 bought at 102 and valued at the close of 101 (multiplier 10):
        # the futures account and the strategy lose 10 and hold a margin of 101.
        assert list(daily["totalEquity"]) == [2e6 - 10] * 2 + [1e6 - 10] * 2 + [1e6] * 2
        assert list(daily["margin"]) == [101.0] * 4 + [0.0] * 2
    finally:
        fn("dropBacktestEngine")(engine)


def stock_futures_bars():
    """Two days of minute bars of one stock (assetType 0) and one future (1)."""
    rows = []
    for date in ["2024-01-02", "2024-01-03"]:
        for minute in range(2):
            for symbol, source, asset, price in [("600000.XSHG", "XSHG", 0, 10.0 + minute),
                                                 ("F1", "X", 1, 100.0 + minute)]:
                rows.append((symbol, source, pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=minute),
                             pd.Timestamp(date), price, price, price, price, 1000, 0.0, 0.0, asset))
    rows.append(("END", "X", pd.Timestamp("2024-01-03 15:00"), pd.Timestamp("2024-01-03"),
                 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0.0, 1))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice", "assetType"])
    frame["assetType"] = frame["assetType"].astype("int32")
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE",
                                              "symbol": "SYMBOL", "symbolSource": "SYMBOL"})


@pytest.mark.parametrize("cash", ['dict(["stock","futures"], [1000000.0, 1000000.0])',
                                  'dict(["stock,futures"], [2000000.0])'])


def test_stock_and_futures_accounts_over_unified_bars(runtime, cash):
    fills = []

    def on_bar(context, msg, indicator):
        if not fills:
            fills.append("sent")
            # Routed by symbol: the stock to the stock account, F1 to futures.
            for text in ['["600000.XSHG", "XSHG", 2024.01.02T09:30:00.000, 5, 12.0, 0.0, 0.0, 1000, 1, 0.0, 0, '
                         '2024.01.02T09:30:00.000]',
                         '["F1", "X", 2024.01.02T09:30:00.000, 5, 102.0, 0.0, 0.0, 1, 1, 0.0, 0, '
                         '2024.01.02T09:30:00.000]']:
                fn("submitOrder")(context["engine"], ev(text), "buy")

    engine = multi_bar_engine(on_bar, cash=cash, unified=True)
    try:
        append_assets(engine, multiAsset=stock_futures_bars())
        trades = fn("getTradeDetails")(engine).to_pandas()
        filled = trades[trades["orderStatus"].isin([0, 1])]
        # The stock bar of 09:31 (1,000 shares traded) fills 200 at the limit 12;
        # the future fills its one lot at 102.
        assert list(zip(filled["assetType"], filled["tradePrice"], filled["tradeQty"])) == [
            ("stock", 12.0, 200), ("futures", 102.0, 1)]
        daily = fn("getDailyTotalPortfolios")(engine).to_pandas()
        assert list(daily["assetType"]) == ["strategy"] * 2 + ["stocks"] * 2 + ["futures"] * 2
        strategy = daily[daily["assetType"] == "strategy"]
        # 200 shares bought at 12 and valued at 11 (-200); one lot of F1
        # bought at 102 and valued at 101 with multiplier 10 (-10).
        assert list(strategy["totalEquity"]) == [2e6 - 210] * 2
        assert list(strategy["totalMarketValue"]) == [2200.0] * 2
        assert list(strategy["floatingPnl"]) == [-210.0] * 2
        stocks = daily[daily["assetType"] == "stocks"]
        assert list(stocks["floatingPnl"]) == [-200.0] * 2
        assert list(stocks["totalMarketValue"]) == [2200.0] * 2
    finally:
        fn("dropBacktestEngine")(engine)


def run_both_forms(engine_form, on_bar, initialize=None, indicator_tables=None, created=None):
    """Runs the two days of stock and futures bars through one input form;
    returns the engine (the caller drops it; `created` also receives it)."""
    unified = engine_form == "unified"
    config = ev('dict(["startDate","endDate","strategyGroup","dataType","multiAssetQuoteUnifiedInput"], '
                '[2024.01.02, 2024.01.03, "multiAsset", 3, %s])' % ("true" if unified else "false"))
    config["cash"] = ev('dict(["stock","futures"], [1000000.0, 1000000.0])')
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onBar"] = tv.FunctionDef(on_bar, name="onBar")
    if initialize is not None:
        callbacks["initialize"] = tv.FunctionDef(initialize, name="initialize")
    engine = fn("createBacktester")("multi", config, callbacks, False, reference())
    if created is not None:
        created.append(engine)
    extra = indicator_tables or {}
    if unified:
        tables = {"multiAsset": stock_futures_bars()}
        if "2024-01-02" in extra:
            tables["indicator"] = extra["2024-01-02"]
        append_assets(engine, **tables)
    else:
        for date, end in [("2024-01-02", False), ("2024-01-03", True)]:
            tables = {"stock": stock_asset_table(date, [0, 1], end=end),
                      "futures": futures_asset_table(date, [0, 1], end=end)}
            if date in extra:
                tables["indicator"] = extra[date]
            append_assets(engine, **tables)
    return engine


def signal_table(date):
    rows = [(symbol, pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=m), 10.0 * m + i)
            for m in range(2) for i, symbol in enumerate(["600000.XSHG", "F1"])]
    frame = pd.DataFrame(rows, columns=["symbol", "timestamp", "signal"])
    return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP"})


def indicator_view(msg, indicator):
    if not isinstance(indicator, tv.Dictionary):
        return str(indicator)
    return sorted((str(k), str(msg[k]["close"]), str(v)) for k, v in indicator.items())


@pytest.mark.parametrize("form", ["unified", "per-asset"])
def test_account_kline_indicators_reach_on_bar_by_symbol(runtime, form):
    seen = []

    def initialize(context):
        fn("subscribeIndicator")(context["engine"], "kline", ev('dict(["c2"], [<close * 2>])'), "stocks")
        fn("subscribeIndicator")(context["engine"], "kline", ev('dict(["c3"], [<close * 3>])'), "futures")

    def on_bar(context, msg, indicator):
        seen.append(indicator_view(msg, indicator))

    engine = run_both_forms(form, on_bar, initialize)
    try:
        # Each account's engine computes its own metrics over its own rows.
        bar = lambda m: [("600000.XSHG", str(10 + m), f"symbol->600000.XSHG\nc2->{2 * (10 + m)}\n"),
                         ("F1", str(100 + m), f"symbol->F1\nc3->{3 * (100 + m)}\n")]
        assert seen[:2] == [bar(0), bar(1)]
        assert seen[-1] == bar(1)
        columns = fn("genIndicatorColumns")(engine, "kline", "stock").to_pandas()
        assert list(columns.columns) == ["symbol", "c2"]
        assert list(fn("genIndicatorColumns")(engine, "snapshot", "futures").to_pandas().columns) == ["symbol"]
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("form", ["unified", "per-asset"])
def test_appended_indicator_rows_reach_on_bar_by_bar_time(runtime, form):
    seen = []

    def on_bar(context, msg, indicator):
        if isinstance(indicator, tv.Dictionary):
            seen.append(sorted((str(k), str(msg[k]["tradeTime"]), str(v["signal"])) for k, v in indicator.items()))
        else:
            seen.append(str(indicator))

    engine = run_both_forms(form, on_bar, indicator_tables={"2024-01-02": signal_table("2024-01-02")})
    try:
        # Rows of the indicator table go with the bars of their own time; the
        # second day's appends carry no indicator table, so its bars get none.
        assert seen[:2] == [[("600000.XSHG", "2024.01.02T09:30:00.000", "0"), ("F1", "2024.01.02T09:30:00.000", "1")],
                            [("600000.XSHG", "2024.01.02T09:31:00.000", "10"),
                             ("F1", "2024.01.02T09:31:00.000", "11")]]
        assert seen[-1] == "NULL"
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("form", ["unified", "per-asset"])
@pytest.mark.parametrize("initialize, tables, message", [
    (lambda c: fn("subscribeIndicator")(c["engine"], "kline", ev('dict(["c"], [<close>])'), "option"), {},
     "SubscribeIndicator: account option is not exist."),
    (lambda c: fn("subscribeIndicator")(c["engine"], "kline", ev('dict(["c"], [<close>])'), "bonds"), {},
     "Invalid account string bonds."),
    (lambda c: fn("subscribeIndicator")(c["engine"], "kline", ev('dict(["c"], [<close>])'), "stock"),
     {"2024-01-02": signal_table("2024-01-02")}, "Cannot append a message with the key indicator once subscribe"),
])


def test_indicator_refusals(runtime, form, initialize, tables, message):
    created = []
    with pytest.raises(RuntimeError, match=re.escape("[PLUGIN::BACKTEST] " + message)):
        run_both_forms(form, lambda c, m, i: None, initialize, tables, created)
    for engine in created:
        fn("dropBacktestEngine")(engine)


SNAPSHOT_COLUMNS = ["symbol", "symbolSource", "timestamp", "tradingDay", "lastPrice", "upLimitPrice",
                    "downLimitPrice", "totalBidQty", "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty",
                    "highPrice", "lowPrice", "assetType"]
SNAPSHOT_TYPES = {"timestamp": "TIMESTAMP", "tradingDay": "DATE", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
                  "offerPrice": "DOUBLE[]", "offerQty": "LONG[]", "totalBidQty": "LONG", "totalOfferQty": "LONG"}


def snapshot_rows():
    """Three seconds of books of one stock (asks 10.2, 10.2, 10) and one
    future (asks 101, 101, 100), then the end marker."""
    rows = []
    for second, asks in enumerate([(10.2, 101.0), (10.2, 101.0), (10.0, 100.0)]):
        for symbol, asset, ask in [("600000.XSHG", 0, asks[0]), ("F1", 1, asks[1])]:
            rows.append((symbol, "X", pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(seconds=second),
                         pd.Timestamp("2024-01-02"), ask, np.nan, np.nan, 10, 10, [ask - 1, ask - 2], [5, 5],
                         [ask, ask + 1], [5, 5], np.nan, np.nan, asset))
    end = ("END", "X", pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-02"), 0.0, np.nan, np.nan, 0, 0,
           [], [], [], [], np.nan, np.nan, 0)
    return rows, end


def snapshot_table(rows, drop=()):
    frame = pd.DataFrame(rows, columns=SNAPSHOT_COLUMNS)
    frame["assetType"] = frame["assetType"].astype("int32")
    types = {k: v for k, v in SNAPSHOT_TYPES.items() if k not in drop}
    return tv.Table.from_pandas(frame.drop(columns=list(drop)), types=types)


def run_snapshots(form, pieces, on_snapshot, initialize=None):
    config = ev('dict(["startDate","endDate","strategyGroup","dataType","multiAssetQuoteUnifiedInput",'
                '"msgAsPiecesOnSnapshot"], [2024.01.02, 2024.01.02, "multiAsset", 1, %s, %s])'
                % ("true" if form == "unified" else "false", "true" if pieces else "false"))
    config["cash"] = ev('dict(["stock","futures"], [1000000.0, 1000000.0])')
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onSnapshot"] = tv.FunctionDef(on_snapshot, name="onSnapshot")
    if initialize is not None:
        callbacks["initialize"] = tv.FunctionDef(initialize, name="initialize")
    engine = fn("createBacktester")("multi", config, callbacks, False, reference())
    rows, end = snapshot_rows()
    if form == "unified":
        append_assets(engine, multiAsset=snapshot_table(rows + [end]))
    else:
        append_assets(engine,
                      stock=snapshot_table([r for r in rows if r[-1] == 0] + [end],
                                           drop=("tradingDay", "highPrice", "lowPrice", "assetType")),
                      futures=snapshot_table([r for r in rows if r[-1] == 1] + [end], drop=("assetType",)))
    return engine


FUTURES_BUY = ('["F1", "X", 2024.01.02T09:30:00.000, 5, 100.0, 0.0, 0.0, 1, 1, 0.0, 0, '
               '2024.01.02T09:30:00.000]')


@pytest.mark.parametrize("form, expected", [
    # Unified: one call per message in table order; a second is delivered
    # when the next second arrives, the last one at the end marker.
    ("unified", [("600000.XSHG", "10.2", "0"), ("F1", "101", "1"), ("600000.XSHG", "10.2", "0"),
                 ("F1", "101", "1"), ("600000.XSHG", "10", "0"), ("F1", "100", "1")]),
    # Per asset: each asset's rows when its own next time arrives; the scan
    # of the last second reaches each table's end marker and delivers it too.
    ("per-asset", [("600000.XSHG", "10.2", "0"), ("F1", "101", "1"), ("600000.XSHG", "10.2", "0"),
                   ("600000.XSHG", "10", "0"), ("F1", "101", "1"), ("F1", "100", "1")]),
])


def test_snapshots_reach_on_snapshot_and_the_futures_account(runtime, form, expected):
    calls = []

    def on_snapshot(context, msg, indicator):
        calls.append((str(msg["symbol"]), str(msg["lastPrice"]), str(msg["assetType"])))
        if len(calls) == 2:
            fn("submitOrder")(context["engine"], ev(FUTURES_BUY), "buy")

    engine = run_snapshots(form, False, on_snapshot)
    try:
        assert calls == expected
        # The buy at 100 rests in the futures account's book until the ask is 100.
        trades = fn("getTradeDetails")(engine).to_pandas()
        filled = trades[trades["orderStatus"] == 1]
        assert list(zip(filled["assetType"], filled["symbol"], filled["tradePrice"])) == [("futures", "F1", 100.0)]
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("form", ["unified", "per-asset"])
def test_snapshot_pieces_make_one_call_per_step(runtime, form):
    calls = []

    def on_snapshot(context, msg, indicator):
        calls.append(sorted((str(k), str(v["lastPrice"])) for k, v in msg.items()))

    engine = run_snapshots(form, True, on_snapshot)
    try:
        first = [("600000.XSHG", "10.2"), ("F1", "101")]
        last = [("600000.XSHG", "10"), ("F1", "100")]
        if form == "unified":
            assert calls == [first, first, last]
        else:
            # The last second's scan reaches the end markers: one call with
            # the later rows replacing the earlier ones of each symbol.
            assert calls == [first, last]
    finally:
        fn("dropBacktestEngine")(engine)


def test_unified_snapshot_indicators_of_one_account(runtime):
    """Only the futures account subscribes: its messages get their rows in
    order, the stock messages a void indicator."""
    seen = []

    def initialize(context):
        fn("subscribeIndicator")(context["engine"], "snapshot", ev('dict(["p2"], [<lastPrice * 2>])'), "futures")

    def on_snapshot(context, msg, indicator):
        value = str(indicator["p2"]) if isinstance(indicator, tv.Dictionary) else str(indicator)
        seen.append((str(msg["symbol"]), value))

    engine = run_snapshots("unified", False, on_snapshot, initialize)
    try:
        assert seen == [("600000.XSHG", "NULL"), ("F1", "202"), ("600000.XSHG", "NULL"), ("F1", "202"),
                        ("600000.XSHG", "NULL"), ("F1", "200")]
    finally:
        fn("dropBacktestEngine")(engine)


def all_asset_bars():
    """One day of unified minute bars of a stock, a future and an option."""
    rows = []
    for minute in range(2):
        for symbol, source, asset, price in [("600000.XSHG", "XSHG", 0, 10.0), ("F1", "X", 1, 100.0),
                                             ("O1", "X", 2, 2.0)]:
            rows.append((symbol, source, pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(minutes=minute),
                         pd.Timestamp("2024-01-02"), price, price, price, price, 1000, 0.0, 0.0, asset, 100.0))
    rows.append(("END", "X", pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-02"),
                 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0.0, 1, 0.0))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice", "assetType",
                                        "underlyingPrice"])
    frame["assetType"] = frame["assetType"].astype("int32")
    return frame


@pytest.mark.parametrize("accounts", [["stock"], ["stock", "futures"], ["stock", "option"], ["futures", "option"],
                                      ["stock", "futures", "option"]])


@pytest.mark.parametrize("shared", [False, True])
def test_every_combination_of_accounts_runs(runtime, accounts, shared):
    """Each set of accounts, with one shared cash account or one each, runs
    its own assets' bars and writes the strategy's and each account's rows."""
    calls = []
    config = ev('dict(["startDate","endDate","strategyGroup","dataType"], [2024.01.02, 2024.01.02, "multiAsset", 3])')
    if shared and len(accounts) > 1:
        config["cash"] = ev('dict(["%s"], [3000000.0])' % ",".join(accounts))
    else:
        config["cash"] = ev('dict([%s], [%s])' % (",".join('"%s"' % a for a in accounts),
                                                  ",".join(["1000000.0"] * len(accounts))))
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onBar"] = tv.FunctionDef(lambda context, msg, indicator: calls.append(sorted(str(k) for k, _ in msg.items())),
                                        name="onBar")
    engine = fn("createBacktester")("multi", config, callbacks, False,
                                    reference() if accounts != ["stock"] else None)
    try:
        asset_of = {"stock": 0, "futures": 1, "option": 2}
        frame = all_asset_bars()
        wanted = [asset_of[a] for a in accounts]
        frame = frame[frame["assetType"].isin(wanted) | (frame["symbol"] == "END")]
        table = tv.Table.from_pandas(frame.reset_index(drop=True),
                                     types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE", "symbol": "SYMBOL",
                                            "symbolSource": "SYMBOL"})
        msg = ev('dict("STRING", "ANY")')
        msg["multiAsset"] = table
        fn("appendQuotationMsg")(engine, msg)
        symbols = sorted({"stock": "600000.XSHG", "futures": "F1", "option": "O1"}[a] for a in accounts)
        assert calls == [symbols, symbols]
        daily = fn("getDailyTotalPortfolios")(engine).to_pandas()
        plural = {"stock": "stocks", "futures": "futures", "option": "options"}
        assert list(daily["assetType"]) == ["strategy"] + [plural[a] for a in accounts]
        strategy = daily[daily["assetType"] == "strategy"]
        assert list(strategy["totalEquity"]) == [3e6 if shared and len(accounts) > 1 else 1e6 * len(accounts)]
    finally:
        fn("dropBacktestEngine")(engine)


def shared_cash_seen(on_bar, unified_input):
    """Runs stock and futures bars under one shared cash account: the stock
    quoted at 09:30, 09:31, 09:32, 09:34 and 09:35, the future at 09:30, 09:31,
    09:33 and 09:35 (unified input: without its 09:35 bar)."""
    cash = 'dict(["stock,futures"], [2000000.0])'
    if not unified_input:
        engine = multi_bar_engine(on_bar, cash=cash)
        try:
            append_assets(engine, stock=stock_asset_table("2024-01-02", [0, 1, 2, 4, 5], end=True),
                          futures=futures_asset_table("2024-01-02", [0, 1, 3, 5], end=True))
        finally:
            fn("dropBacktestEngine")(engine)
        return
    rows = [("600000.XSHG", 0, 10.0), ("F1", 0, 100.0), ("600000.XSHG", 1, 11.0), ("F1", 1, 101.0),
            ("600000.XSHG", 2, 12.0), ("F1", 3, 110.0), ("600000.XSHG", 4, 13.0), ("600000.XSHG", 5, 13.0)]
    table = [(symbol, "X" if symbol == "F1" else "XSHG", pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(minutes=m),
              pd.Timestamp("2024-01-02"), p, p, p, p, 1000, 0.0, 0.0, 1 if symbol == "F1" else 0)
             for symbol, m, p in rows]
    table.append(("END", "X", pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-02"), 0.0, 0.0, 0.0, 0.0, 0,
                  0.0, 0.0, 1))
    frame = pd.DataFrame(table, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                         "close", "volume", "upLimitPrice", "downLimitPrice", "assetType"])
    frame["assetType"] = frame["assetType"].astype("int32")
    engine = multi_bar_engine(on_bar, cash=cash, unified=True, end_date="2024.01.02")
    try:
        append_assets(engine, multiAsset=tv.Table.from_pandas(frame, types={
            "tradeTime": "TIMESTAMP", "tradingDay": "DATE", "symbol": "SYMBOL", "symbolSource": "SYMBOL"}))
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("unified_input, expected", [
    # One lot of F1 bought at 102 (multiplier 10, margin ratio 0.1): the shared
    # cash is 2e6 + 10 * (price - 102) - price once filled, 2e6 - 102 while the
    # order's margin is reserved. Steps quoting only the stock see the
    # future's figures of its last bar.
    (True, [(["600000.XSHG", "F1"], 2e6), (["600000.XSHG", "F1"], 2e6 - 10 - 101), (["600000.XSHG"], 2e6 - 111),
            (["F1"], 2e6 + 80 - 110), (["600000.XSHG"], 2e6 - 30), (["600000.XSHG"], 2e6 - 30)]),
    # Per asset, each asset's rows reach the strategy when its next time
    # comes: the future's 09:31 bar (the fill) arrives after the stock's.
    (False, [(["600000.XSHG", "F1"], 2e6), (["600000.XSHG"], 2e6 - 102), (["F1"], 2e6 - 10 - 101),
             (["600000.XSHG"], 2e6 - 111), (["600000.XSHG", "F1"], 2e6 + 30 - 105)]),
])


def test_shared_cash_follows_the_futures_account_between_its_bars(runtime, unified_input, expected):
    """The stock account's available cash in a shared account moves with the
    futures position's P&L and margin as the future is quoted, and holds
    still over steps that quote only the stock."""
    seen = []

    def on_bar(context, msg, indicator):
        cash = float(str(fn("getAvailableCash")(context["engine"], "stock")))
        seen.append((sorted(str(k) for k, v in msg.items()), cash))
        if len(seen) == 1:
            order = ev('["F1", "X", 2024.01.02T09:30:00.000, 5, 102.0, 0.0, 0.0, 1, 1, 0.0, 0, '
                       '2024.01.02T09:30:00.000]')
            fn("submitOrder")(context["engine"], order, "buy")

    shared_cash_seen(on_bar, unified_input)
    assert seen == expected
