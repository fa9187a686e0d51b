"""The multi-asset backtest fed one table per asset: steps merged by time,
the delivery of each asset's rows, and the refusals of the message dictionary."""
import re

import pandas as pd
import pytest

import _tervanecpp as tv

from multi_frames import append_assets, ev, fn, futures_asset_table, multi_bar_engine, stock_asset_table


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def test_per_asset_input_gives_the_unified_results(runtime):
    """The same bars as one table per asset and day: the same fills and daily rows."""
    calls = []

    def on_bar(context, msg, indicator):
        calls.append(sorted((str(k), str(v["tradeTime"]), str(v["assetType"])) for k, v in msg.items()))
        if len(calls) == 1:
            for text in ['["600000.XSHG", "XSHG", 2024.01.02T09:30:00.000, 5, 12.0, 0.0, 0.0, 1000, 1, 0.0, 0, '
                         '2024.01.02T09:30:00.000]',
                         '["F1", "X", 2024.01.02T09:30:00.000, 5, 102.0, 0.0, 0.0, 1, 1, 0.0, 0, '
                         '2024.01.02T09:30:00.000]']:
                fn("submitOrder")(context["engine"], ev(text), "buy")

    engine = multi_bar_engine(on_bar)
    try:
        append_assets(engine, stock=stock_asset_table("2024-01-02", [0, 1]),
                      futures=futures_asset_table("2024-01-02", [0, 1]))
        append_assets(engine, stock=stock_asset_table("2024-01-03", [0, 1], end=True),
                      futures=futures_asset_table("2024-01-03", [0, 1], end=True))
        # One onBar per step over both assets, each message with its assetType;
        # the last rows of the first append arrive with the second. The scan
        # of the 09:31 step reaches the END rows, so that step delivers both
        # of the last times and a symbol's later row replaces its earlier one.
        assert calls == [
            [("600000.XSHG", f"{day}T09:3{m}:00.000", "0"), ("F1", f"{day}T09:3{m}:00.000", "1")]
            for day, m in [("2024.01.02", 0), ("2024.01.02", 1), ("2024.01.03", 1)]]
        trades = fn("getTradeDetails")(engine).to_pandas()
        filled = trades[trades["orderStatus"].isin([0, 1])]
        assert list(zip(filled["assetType"], filled["tradePrice"], filled["tradeQty"])) == [
            ("stock", 12.0, 200), ("futures", 102.0, 1)]
        daily = fn("getDailyTotalPortfolios")(engine).to_pandas()
        strategy = daily[daily["assetType"] == "strategy"]
        assert list(strategy["totalEquity"]) == [2e6 - 210] * 2
        assert list(strategy["totalMarketValue"]) == [2200.0] * 2
    finally:
        fn("dropBacktestEngine")(engine)


def test_per_asset_steps_follow_each_assets_own_times(runtime):
    """A stock bar at 09:30:00 and a future at 09:30:03 are two steps; each
    asset's rows reach the strategy when that asset's next time arrives."""
    calls = []

    def on_bar(context, msg, indicator):
        calls.append((str(context["tradeTime"]), sorted((str(k), str(v["tradeTime"])) for k, v in msg.items())))

    engine = multi_bar_engine(on_bar)
    try:
        append_assets(engine, stock=stock_asset_table("2024-01-02", [0, 1]),
                      futures=futures_asset_table("2024-01-02", [0, 1], seconds=3))
        assert calls == [
            ("2024.01.02T09:30:03.000", [("600000.XSHG", "2024.01.02T09:30:00.000")]),
            ("2024.01.02T09:31:00.000", [("F1", "2024.01.02T09:30:03.000")]),
        ]
    finally:
        fn("dropBacktestEngine")(engine)


def test_per_asset_steps_delivered_together_keep_each_symbols_last_row(runtime):
    """The END scan delivers the last two steps at once, more messages than the
    store held before: each symbol gets its latest row, a symbol missing from
    the last step its earlier one, a symbol new in it is added, in the order
    the symbols first came."""
    def table(date, steps, end=False):
        rows = [(name, pd.Timestamp(date + " 09:30") + pd.Timedelta(minutes=m), close, close, close, close, 1000,
                 0.0, 0.0) for m, names in enumerate(steps) for name, close in names]
        if end:
            rows.append(("END", pd.Timestamp(date + " 15:00"), 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0.0))
        frame = pd.DataFrame(rows, columns=["symbol", "tradeTime", "open", "low", "high", "close", "volume",
                                            "upLimitPrice", "downLimitPrice"])
        return tv.Table.from_pandas(frame, types={"tradeTime": "TIMESTAMP", "symbol": "STRING"})

    calls = []

    def on_bar(context, msg, indicator):
        calls.append([(str(k), str(v["tradeTime"])[-12:-7], float(str(v["close"]))) for k, v in msg.items()])

    a, b, c, d = "600000.XSHG", "600001.XSHG", "600002.XSHG", "600003.XSHG"
    engine = multi_bar_engine(on_bar)
    try:
        append_assets(engine, stock=table("2024-01-02", [[(a, 1.0), (b, 2.0), (c, 3.0)]] * 2))
        append_assets(engine, stock=table("2024-01-03", [[(a, 11.0), (b, 12.0), (c, 13.0)],
                                                         [(c, 23.0), (a, 21.0), (d, 24.0)]], end=True))
        assert calls[-1] == [(a, "09:31", 21.0), (b, "09:30", 12.0), (c, "09:31", 23.0), (d, "09:31", 24.0)]
        assert calls[:-1] == [[(a, "09:30", 1.0), (b, "09:30", 2.0), (c, "09:30", 3.0)],
                              [(a, "09:31", 1.0), (b, "09:31", 2.0), (c, "09:31", 3.0)]]
    finally:
        fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("build, message", [
    (lambda: {"stock": ev("1")}, "The value form of msg should be table."),
    (lambda: {"stocks": stock_asset_table("2024-01-02", [0]), "option": stock_asset_table("2024-01-02", [0])},
     "Doesn't support asset type option."),
    (lambda: {"indicator": stock_asset_table("2024-01-02", [0])},
     "Failed to get quotation table from stock, option or futures."),
    (lambda: {"bonds": stock_asset_table("2024-01-02", [0])}, "Invalid account string bonds."),
])


def test_per_asset_dictionary_refusals(runtime, build, message):
    engine = multi_bar_engine(lambda context, msg, indicator: None)
    try:
        with pytest.raises(RuntimeError, match="^" + re.escape("[PLUGIN::BACKTEST] " + message) + "$"):
            append_assets(engine, **build())
    finally:
        fn("dropBacktestEngine")(engine)


def test_per_asset_dates_must_not_go_back(runtime):
    engine = multi_bar_engine(lambda context, msg, indicator: None)
    try:
        append_assets(engine, stock=stock_asset_table("2024-01-03", [0, 1]))
        with pytest.raises(RuntimeError, match="The order of market trading date should be increasive."):
            append_assets(engine, stock=stock_asset_table("2024-01-02", [0, 1]))
    finally:
        fn("dropBacktestEngine")(engine)
