"""A futures backtest from Python: createBacktester over pandas minute bars of
two days, Python callbacks that trade, the callback order and the daily rows."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def reference():
    frame = pd.DataFrame({
        "symbol": ["IF1", "IF2"],
        "multiplier": [10.0, 10.0],
        "marginRatio": [0.1, 0.1],
        "tradeUnit": [1.0, 1.0],
        "priceUnit": [1.0, 1.0],
        "priceTick": [0.2, 0.2],
        "commission": [0.5, 0.5],
        "deliveryCommissionMode": np.array([1, 1], dtype="int32"),
    })
    return tv.Table.from_pandas(frame)


def bars():
    rows = []
    for day, date in enumerate(["2024-01-02", "2024-01-03"]):
        for minute in range(3):
            for symbol, base in [("IF1", 100.0), ("IF2", 200.0)]:
                price = base + day * 2 + minute
                rows.append((symbol, "CFFEX", pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=minute),
                             pd.Timestamp(date), price, price - 0.5, price + 0.5, price, 100, np.nan, np.nan))
    rows.append(("END", "CFFEX", pd.Timestamp("2024-01-03 15:00"), pd.Timestamp("2024-01-03"),
                 0.0, 0.0, 0.0, 0.0, 0, np.nan, np.nan))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "tradingDay": "DATE"})


def buy_order():
    """A limit buy-open of 2 IF1 at 100."""
    frame = pd.DataFrame({
        "symbol": ["IF1"], "symbolSource": ["CFFEX"], "timestamp": [pd.Timestamp("2024-01-02 09:30")],
        "orderType": np.array([5], dtype="int32"), "price": [100.0], "stopPrice": [0.0],
        "orderQty": np.array([2], dtype="int64"), "direction": np.array([1], dtype="int32"),
        "timeInForce": np.array([0], dtype="int32"),
    })
    return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP"})


def test_futures_backtest_over_minute_bars(runtime):
    calls = []

    def on_bar(context, msg, indicator):
        calls.append("onBar")
        if len(calls) == 1:
            fn("submitOrder")(context["engine"], buy_order(), "buy")

    def on_order(context, order):
        calls.append("onOrder:" + str(int(order["status"])))

    def on_trade(context, trade):
        calls.append("onTrade")

    def after_trading(context):
        calls.append("afterTrading")

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                '[2024.01.02, 2024.01.03, "futures", 100000.0, 3, 3])')
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("onBar", on_bar), ("onOrder", on_order), ("onTrade", on_trade),
                          ("afterTrading", after_trading)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("fut", config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, bars())
        # The order fills at once: accepted, filled, then its trade.
        assert calls[:4] == ["onBar", "onOrder:4", "onOrder:1", "onTrade"]
        assert calls.count("onBar") == 6
        assert calls.count("afterTrading") == 2
        daily = fn("getDailyTotalPortfolios")(engine)
        assert len(daily) == 2
        position = fn("getPosition")(engine, "IF1")
        assert int(position["longPosition"]) == 2
    finally:
        fn("dropBacktestEngine")(engine)


def snapshots(spoil=None):
    """IF1 asks and trades at 101 for three snapshots, then at 100; the end
    marker closes the run. `spoil` changes the frame before its conversion."""
    rows = []
    for second, ask in enumerate([101.0, 101.0, 101.0, 100.0]):
        rows.append(("IF1", "CFFEX", pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(seconds=second),
                     pd.Timestamp("2024-01-02"), ask, np.nan, np.nan, 10, 10,
                     [99.0, 98.0], [5, 5], [ask, ask + 1], [5, 5], np.nan, np.nan))
    rows.append(("END", "CFFEX", pd.Timestamp("2024-01-02 15:00"), pd.Timestamp("2024-01-02"), 0.0, np.nan, np.nan,
                 0, 0, [], [], [], [], np.nan, np.nan))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "timestamp", "tradingDay", "lastPrice",
                                        "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty", "bidPrice",
                                        "bidQty", "offerPrice", "offerQty", "highPrice", "lowPrice"])
    if spoil:
        spoil(frame)
    return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP", "tradingDay": "DATE", "bidPrice": "DOUBLE[]",
                                              "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]",
                                              "totalBidQty": "LONG", "totalOfferQty": "LONG"})


def test_futures_backtest_over_snapshots(runtime):
    calls = []

    def on_snapshot(context, msg, indicator):
        calls.append("onSnapshot")
        if calls.count("onSnapshot") == 1:
            fn("submitOrder")(context["engine"], buy_order(), "buy")

    def on_trade(context, trade):
        calls.append("onTrade")

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                '[2024.01.02, 2024.01.02, "futures", 100000.0, 1, 1])')
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("onSnapshot", on_snapshot), ("onTrade", on_trade)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("futsnap", config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, snapshots())
        # The buy at 100 rests until the ask comes down to 100; the fill is
        # reported before that snapshot's onSnapshot.
        assert calls == ["onSnapshot"] * 3 + ["onTrade", "onSnapshot"]
        assert int(fn("getPosition")(engine, "IF1")["longPosition"]) == 2
    finally:
        fn("dropBacktestEngine")(engine)


def infinite_ask(frame):
    frame.at[2, "offerPrice"] = [101.0, np.inf]


def infinite_ask_in_arrow_lists(frame):
    pa = pytest.importorskip("pyarrow")
    if int(pd.__version__.split(".")[0]) < 2:
        pytest.skip("Arrow-backed columns need pandas 2.0")
    infinite_ask(frame)
    frame["offerPrice"] = pd.Series(list(frame["offerPrice"]), dtype=pd.ArrowDtype(pa.list_(pa.float64())))


@pytest.mark.parametrize("spoil", [infinite_ask, infinite_ask_in_arrow_lists], ids=["lists", "Arrow lists"])
def test_an_infinite_price_level_is_refused_as_infinite(runtime, spoil):
    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                '[2024.01.02, 2024.01.02, "futures", 100000.0, 1, 1])')
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onSnapshot"] = tv.FunctionDef(lambda c, m, i: None, name="onSnapshot")
    engine = fn("createBacktester")("futlevels", config, callbacks, False, reference())
    try:
        with pytest.raises(RuntimeError) as error:
            fn("appendQuotationMsg")(engine, snapshots(spoil))
        assert str(error.value).splitlines()[0] == (
            "[PLUGIN::BACKTEST] The quote of IF1 in row 2 has an infinite offerPrice; the quote table is refused.")
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("optimize", [False, True])
def test_futures_kline_indicators_with_and_without_batch_computation(runtime, optimize):
    """A kline indicator subscribed in initialize reaches onBar by symbol;
    with enableIndicatorOptimize it is computed over the appended table at
    once, with the same values."""
    seen = []

    def initialize(context):
        fn("subscribeIndicator")(context["engine"], "kline", ev('dict(["ma"], [<mavg(close, 2)>])'))

    def on_bar(context, msg, indicator):
        value = indicator["IF1"]["ma"]
        seen.append(None if value.is_null() else value.to_python())

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode",'
                '"enableIndicatorOptimize"], [2024.01.02, 2024.01.03, "futures", 100000.0, 3, 3, %s])'
                % ("true" if optimize else "false"))
    callbacks = ev('dict("STRING", "ANY")')
    for key, function in [("initialize", initialize), ("onBar", on_bar)]:
        callbacks[key] = tv.FunctionDef(function, name=key)
    engine = fn("createBacktester")("futind%d" % optimize, config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, bars())
        # IF1 closes 100, 101, 102 on the first day and 102, 103, 104 on the second.
        assert seen == [None, 100.5, 101.5, 102.0, 102.5, 103.5]
    finally:
        fn("dropBacktestEngine")(engine)


def test_order_refused_for_want_of_market_data_leaves_later_orders_alone(runtime):
    """An order on a contract without market data yet is refused with the
    market-data text; the flat side it leaves does not make later orders on
    other contracts, or the day end, fail for want of that price."""
    outcomes = []

    def order(symbol):
        frame = pd.DataFrame({
            "symbol": [symbol], "symbolSource": ["CFFEX"], "timestamp": [pd.Timestamp("2024-01-02 09:30")],
            "orderType": np.array([5], dtype="int32"), "price": [100.0], "stopPrice": [0.0],
            "orderQty": np.array([2], dtype="int64"), "direction": np.array([1], dtype="int32"),
            "timeInForce": np.array([0], dtype="int32"),
        })
        return tv.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP"})

    def on_bar(context, msg, indicator):
        if outcomes:
            return
        for symbol in ("IF3", "IF1"):
            try:
                fn("submitOrder")(context["engine"], order(symbol), "x")
                outcomes.append((symbol, "accepted"))
            except Exception as error:
                outcomes.append((symbol, str(error)))

    frame = pd.DataFrame({
        "symbol": ["IF1", "IF2", "IF3"], "multiplier": [10.0] * 3, "marginRatio": [0.1] * 3,
        "tradeUnit": [1.0] * 3, "priceUnit": [1.0] * 3, "priceTick": [0.2] * 3, "commission": [0.5] * 3,
        "deliveryCommissionMode": np.array([1, 1, 1], dtype="int32"),
    })
    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                '[2024.01.02, 2024.01.03, "futures", 100000.0, 3, 3])')
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onBar"] = tv.FunctionDef(on_bar, name="onBar")
    engine = fn("createBacktester")("futnodata", config, callbacks, False, tv.Table.from_pandas(frame))
    try:
        fn("appendQuotationMsg")(engine, bars())
        assert outcomes == [
            ("IF3", "[PLUGIN::BACKTEST] Market data for symbol IF3 has not been received yet, and its last price "
                    "is unavailable."),
            ("IF1", "accepted"),
        ]
        assert int(fn("getPosition")(engine, "IF1")["longPosition"]) == 2
        assert len(fn("getDailyTotalPortfolios")(engine)) == 2
    finally:
        fn("dropBacktestEngine")(engine)


def test_arrays_taken_from_snapshot_messages_keep_their_values(runtime):
    """An array a strategy takes out of a snapshot message, by key or by
    walking the message, keeps that snapshot's values after the later ones;
    the message itself shows the current snapshot at every call."""
    by_key, by_walk, current = [], [], []

    def on_snapshot(context, msg, indicator):
        # createBacktester engines hand over one symbol's message per call.
        message = msg
        current.append(message["offerPrice"].to_list())
        by_key.append(message["offerPrice"])
        if len(by_key) % 2 == 0:
            by_walk.append({k.to_python(): v for k, v in message.items()}["offerPrice"])

    config = ev('dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode"], '
                '[2024.01.02, 2024.01.02, "futures", 100000.0, 1, 1])')
    callbacks = ev('dict("STRING", "ANY")')
    callbacks["onSnapshot"] = tv.FunctionDef(on_snapshot, name="onSnapshot")
    engine = fn("createBacktester")("futsnap_kept", config, callbacks, False, reference())
    try:
        fn("appendQuotationMsg")(engine, snapshots())
    finally:
        fn("dropBacktestEngine")(engine)
    asks = [101.0, 101.0, 101.0, 100.0]
    assert current == [[a, a + 1] for a in asks]
    assert [v.to_list() for v in by_key] == [[a, a + 1] for a in asks]
    assert [v.to_list() for v in by_walk] == [[101.0, 102.0], [100.0, 101.0]]
    assert len({id(v) for v in by_key}) == len(by_key)
