"""A quotation table with a bad row is refused whole, naming the row's
symbol and index, before any of its rows reaches the strategy: stock day
bars with a null or unusable time, an empty symbol, a negative or infinite
price (also an infinity the conversion from numpy made a null) or volume,
crossed limits; the same checks in the futures and cryptocurrency
intakes, and the futures and option bars of a trading day after the end
date."""
import numpy as np
import pandas as pd
import pytest

try:
    import pyarrow as pa
except ImportError:  # the Arrow sources are skipped
    pa = None

import _tervanecpp as tv

import crypto_frames

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
DAYS = pd.bdate_range("2024-01-02", periods=2)
REFUSED = "; the quote table is refused."


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def stock_bars():
    """Day bars of two symbols over two days."""
    rows = [dict(symbol=s, tradeTime=d + pd.Timedelta(hours=15), open=10.0, low=10.0, high=10.0, close=10.0,
                 volume=1000, upLimitPrice=11.0, downLimitPrice=9.0) for d in DAYS for s in ["A.XSHG", "B.XSHG"]]
    frame = pd.DataFrame(rows)[list(BAR_TYPES)]
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    return frame


def spoil_time(value):
    def spoil(frame):
        times = frame["tradeTime"].to_numpy().astype("int64")
        times[3] = value
        frame["tradeTime"] = times.astype("datetime64[ms]")
    return spoil


def spoil(column, value):
    def spoil(frame):
        frame.loc[3, column] = value
    return spoil


def spoil_arrow(column, value):
    def spoil(frame):
        frame[column] = frame[column].astype("double[pyarrow]")
        frame.loc[3, column] = value
    return spoil


def spoil_float32(column, value):
    def spoil(frame):
        frame[column] = frame[column].astype("float32")
        frame.loc[3, column] = value
    return spoil


@pytest.mark.parametrize("change, message", [
    (spoil_time(np.iinfo(np.int64).min), "The quote of B.XSHG in row 3 has a null tradeTime"),
    (spoil_time(np.iinfo(np.int64).max), "The quote of B.XSHG in row 3 has a tradeTime out of range"),
    (spoil_time(np.iinfo(np.int64).min + 1), "The quote of B.XSHG in row 3 has a tradeTime out of range"),
    (spoil("symbol", ""), "The quote in row 3 has an empty symbol"),
    # The run loops read a symbol up to its first NUL character.
    (spoil("symbol", "\x00"), "The quote in row 3 has an empty symbol"),
    (spoil("symbol", "B\x00X"), "The quote in row 3 has a symbol holding a NUL character"),
    # The conversion makes infinities nulls, which are still refused as the
    # infinities they were.
    (spoil_arrow("close", np.inf), "The quote of B.XSHG in row 3 has an infinite close"),
    (spoil("high", np.inf), "The quote of B.XSHG in row 3 has an infinite high"),
    (spoil("low", -np.inf), "The quote of B.XSHG in row 3 has an infinite low"),
    (spoil_float32("open", np.inf), "The quote of B.XSHG in row 3 has an infinite open"),
    (spoil("low", -9.5), "The quote of B.XSHG in row 3 has a negative low"),
    (spoil("volume", -1), "The quote of B.XSHG in row 3 has a negative volume"),
    (spoil("upLimitPrice", 8.0), "The quote of B.XSHG in row 3 has an upLimitPrice below its downLimitPrice"),
], ids=["null time", "LONG max time", "LONG min + 1 time", "empty symbol", "NUL symbol", "NUL inside a symbol",
        "infinite arrow close", "infinite numpy high", "negative infinite low", "infinite float32 open",
        "negative price", "negative volume", "crossed limits"])
def test_a_stock_table_with_a_bad_row_is_refused_before_any_bar(change, message):
    frame = stock_bars()
    change(frame)
    expect_refused_before_any_bar(frame, BAR_TYPES, message)


# A SYMBOL column is checked through its texts when it holds few of them.
@pytest.mark.parametrize("value, message", [
    ("", "The quote in row 3 has an empty symbol"),
    ("\x00", "The quote in row 3 has an empty symbol"),
    ("B\x00X", "The quote in row 3 has a symbol holding a NUL character"),
], ids=["empty", "NUL", "NUL inside"])
def test_a_symbol_column_with_an_unreadable_symbol_is_refused(value, message):
    frame = stock_bars()
    frame.loc[3, "symbol"] = value
    expect_refused_before_any_bar(frame, dict(BAR_TYPES, symbol="SYMBOL"), message)


@pytest.mark.parametrize("value, message", [
    (np.inf, "The quote of B.XSHG in row 3 has an infinite high; the quote table is refused."),
    # A NaN is a missing value: its null is refused as a null.
    (np.nan, "Null high in quotation row 3 of symbol B.XSHG; the table is refused."),
], ids=["infinity", "NaN"])
def test_a_data_frame_given_as_it_is_tells_an_infinity_from_a_missing_value(value, message):
    frame = stock_bars()
    frame.loc[3, "high"] = value
    engine = fn("createBacktester")("frame_rows", stock_config(), {"onBar": tv.FunctionDef(lambda c, m, i: None)})
    try:
        with pytest.raises(RuntimeError) as error:
            fn("appendQuotationMsg")(engine, frame)
        assert str(error.value).splitlines()[0] == "[PLUGIN::BACKTEST] " + message
    finally:
        fn("dropBacktestEngine")(engine)


def with_infinite_close(dtype=None, arrow_table=False):
    frame = stock_bars()
    if dtype:
        frame["close"] = frame["close"].astype(dtype)
    frame.loc[3, "close"] = np.inf
    if arrow_table:
        frame = pa.Table.from_pandas(frame, preserve_index=False).to_pandas(types_mapper=pd.ArrowDtype)
    return frame


INFINITE_CLOSES = {
    "float64": lambda: with_infinite_close(),
    "float32": lambda: with_infinite_close("float32"),
    "objects": lambda: with_infinite_close(object),
    "Float64": lambda: with_infinite_close("Float64"),
    "Float32": lambda: with_infinite_close("Float32"),
    "double[pyarrow]": lambda: with_infinite_close("double[pyarrow]"),
    "float[pyarrow]": lambda: with_infinite_close("float[pyarrow]"),
    "Arrow table": lambda: with_infinite_close(arrow_table=True),
}
# Scripts over `t` that copy, filter, reorder or append its rows; the
# infinity's row in their result.
COPIES_OF_ROWS = {
    "the table": ("t", 3),
    "select *": ("select * from t", 3),
    "select columns": ("select symbol, tradeTime, open, low, high, close, volume, upLimitPrice, downLimitPrice "
                       "from t", 3),
    "select where": ("select * from t where volume > 0", 3),
    "where by mask": ("t[(exec volume from t) > 0]", 3),
    "rows by index": ("t[[0, 1, 2, 3]]", 3),
    "order by": ("select * from t order by tradeTime", 3),
    "context by": ("select * from t context by symbol", 3),
    "context by with a variable": ("extra = 1; select symbol, tradeTime, open, low, high, close, volume, upLimitPrice, "
                                   "downLimitPrice, extra from t context by symbol", 3),
    "limit": ("select * from t limit 4", 3),
    "copy": ("copy(t)", 3),
    "append!": ("u = select * from t where volume < 0; u.append!(t); u", 3),
    "tableInsert": ("u = select * from t where volume < 0; tableInsert(u, t); u", 3),
    "sortBy!": ('u = copy(t); sortBy!(u, ["symbol", "tradeTime"]); u', 3),
    "delete": ('u = copy(t); delete from u where tradeTime == min(tradeTime) and symbol == "A.XSHG"; u', 2),
}


def skip_without_arrow(source):
    if ("pyarrow" in source or "Arrow" in source) and (pa is None or int(pd.__version__.split(".")[0]) < 2):
        pytest.skip("Arrow-backed columns need pyarrow and pandas 2.0")


@pytest.mark.parametrize("source", INFINITE_CLOSES)
def test_an_infinite_price_is_refused_as_infinite_from_any_source_and_after_any_copy(source):
    skip_without_arrow(source)
    table = tv.Table.from_pandas(INFINITE_CLOSES[source](), types=BAR_TYPES)
    seen, expected = {}, {}
    for name, (script, row) in COPIES_OF_ROWS.items():
        session = tv.Session()
        session.variable({"t": table})
        seen[name] = refusal(session.exec(script))
        expected[name] = f"[PLUGIN::BACKTEST] The quote of B.XSHG in row {row} has an infinite close" + REFUSED
    assert seen == expected


# Long columns are converted in parts on the worker pool.
@pytest.mark.parametrize("dtype", ["float64", "Float64", "double[pyarrow]", "float[pyarrow]"])
def test_an_infinity_far_into_a_long_column_is_refused_as_infinite(dtype):
    skip_without_arrow(dtype)
    frame = stock_bars()
    frame = frame.loc[np.tile(frame.index, 75_000)].reset_index(drop=True)
    frame["close"] = frame["close"].astype(dtype)
    frame.loc[7, "close"] = np.nan
    frame.loc[290_001, "close"] = np.inf
    assert refusal(tv.Table.from_pandas(frame, types=BAR_TYPES)) == (
        "[PLUGIN::BACKTEST] The quote of B.XSHG in row 290001 has an infinite close" + REFUSED)


def refusal(table):
    """The first line of the error appendQuotationMsg raises for `table`."""
    engine = fn("createBacktester")("refusal", stock_config(), {"onBar": tv.FunctionDef(lambda c, m, i: None)})
    try:
        fn("appendQuotationMsg")(engine, table)
        return "accepted"
    except RuntimeError as error:
        return str(error).splitlines()[0]
    finally:
        fn("dropBacktestEngine")(engine)


def stock_config():
    return {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
            "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "stock", "cash": 1e6,
            "dataType": tv.Int(4), "matchingMode": tv.Int(3)}


def expect_refused_before_any_bar(frame, types, message):
    bars = []
    engine = fn("createBacktester")("bad_rows", stock_config(),
                                    {"onBar": tv.FunctionDef(lambda c, m, i: bars.append(1), name="onBar")})
    try:
        with pytest.raises(RuntimeError) as error:
            fn("appendQuotationMsg")(engine, tv.Table.from_pandas(frame, types=types))
        assert str(error.value).splitlines()[0] == "[PLUGIN::BACKTEST] " + message + REFUSED
        assert bars == []
        assert len(fn("getDailyTotalPortfolios")(engine)) == 0
    finally:
        fn("dropBacktestEngine")(engine)


def futures_bars(days, volume=10):
    """Minute bars of IF1, one per trading day given (None: no trading day)."""
    n = len(days)
    return pd.DataFrame({"symbol": ["IF1"] * n, "symbolSource": ["X"] * n,
                         "tradeTime": (pd.Timestamp("2024-01-02 09:31") + pd.to_timedelta(range(n), "min")).astype(
                             "datetime64[ms]"),
                         "tradingDay": pd.to_datetime(days), "open": 100.0, "low": 100.0, "high": 100.0,
                         "close": 100.0, "volume": volume, "upLimitPrice": 0.0, "downLimitPrice": 0.0})


class FuturesRun:
    def __init__(self):
        reference = tv.Table.from_pandas(pd.DataFrame({
            "symbol": ["IF1"], "multiplier": [10.0], "marginRatio": [0.1], "tradeUnit": [1.0], "priceUnit": [1.0],
            "priceTick": [0.2], "commission": [0.5], "deliveryCommissionMode": np.array([1], dtype="int32")}))
        config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
                  "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "futures", "cash": 1e6,
                  "dataType": tv.Int(3), "matchingMode": tv.Int(1)}
        self.bars = []
        self.engine = fn("createBacktester")("bad_futures", config,
                                             {"onBar": tv.FunctionDef(lambda c, m, i: self.bars.append(1))}, False,
                                             reference)

    def append(self, frame):
        fn("appendQuotationMsg")(self.engine, tv.Table.from_pandas(frame, types={"tradingDay": "DATE"}))

    def drop(self):
        fn("dropBacktestEngine")(self.engine)


@pytest.mark.parametrize("frame, message", [
    (futures_bars(["2024-01-02", "2024-01-02"], volume=[10, -10]), "The quote of IF1 in row 1 has a negative volume"),
    (futures_bars(["2024-01-02", None]), "The quote of IF1 in row 1 has a null tradingDay"),
    (futures_bars([None, None]), "The quote of IF1 in row 0 has a null tradingDay"),
    (futures_bars(["2024-01-02", "2024-01-02"]).assign(close=[100.0, np.inf]),
     "The quote of IF1 in row 1 has an infinite close"),
    # A row the window would skip: the table would run to no bar and no day.
    (futures_bars(["2024-01-03", "2024-01-04"]),
     "The quote of IF1 in row 1 has a tradingDay after the endDate 2024.01.03"),
    (futures_bars(["2024-02-01", "2024-02-01"]),
     "The quote of IF1 in row 0 has a tradingDay after the endDate 2024.01.03"),
], ids=["negative volume", "null trading day", "no trading day at all", "infinite close", "a day after the end date",
        "every day after the end date"])
def test_futures_bars_with_a_bad_row_are_refused(frame, message):
    run = FuturesRun()
    try:
        with pytest.raises(RuntimeError) as error:
            run.append(frame)
        assert str(error.value).splitlines()[0] == "[PLUGIN::BACKTEST] " + message + REFUSED
        assert run.bars == []
        assert len(fn("getDailyTotalPortfolios")(run.engine)) == 0
    finally:
        run.drop()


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


def test_option_bars_after_the_end_date_are_refused():
    last = pd.Timestamp("2024-03-01")
    reference = pd.DataFrame([("O1", 1, 10.0, 1, 50.0, 0.1, 1.0, 1.0, 0.01, 0.5, 1, last, last, last, "U")],
                             columns=list(OPTION_REF_TYPES))
    rows = [("O1", "XSHG", d + pd.Timedelta(hours=15), d, 2.0, 2.0, 2.0, 2.0, 100, 7.0, 4.0, 1.0, [0.0], 2.0, 2.0,
             2.0, 50.0, 0.1, 0.2, 0.3, 0.4, 0.5) for d in pd.bdate_range("2024-01-02", periods=3)]
    frame = pd.DataFrame(rows, columns=list(OPTION_BAR_TYPES))
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    config = {"startDate": tv.convert_scalar(DAYS[0].date(), "DATE"),
              "endDate": tv.convert_scalar(DAYS[-1].date(), "DATE"), "strategyGroup": "option", "cash": 1e6,
              "dataType": tv.Int(4), "matchingMode": tv.Int(3)}
    bars = []
    engine = fn("createBacktester")("late_options", config,
                                    {"onBar": tv.FunctionDef(lambda c, m, i: bars.append(1), name="onBar")}, False,
                                    tv.Table.from_pandas(reference, types=OPTION_REF_TYPES))
    try:
        with pytest.raises(RuntimeError) as error:
            fn("appendQuotationMsg")(engine, tv.Table.from_pandas(frame, types=OPTION_BAR_TYPES))
        assert str(error.value).splitlines()[0] == (
            "[PLUGIN::BACKTEST] The quote of O1 in row 2 has a tradingDay after the endDate 2024.01.03" + REFUSED)
        assert bars == []
    finally:
        fn("dropBacktestEngine")(engine)


def test_crypto_bars_with_a_null_time_are_refused_before_the_backtest_starts():
    day = crypto_frames.DAY1
    run = crypto_frames.Run(crypto_frames.config(3), bar=True)
    try:
        table = crypto_frames.bars([(crypto_frames.SPOT, "BTC", crypto_frames.at(day, 10), day, 100.0),
                                    (crypto_frames.SPOT, "BTC", pd.NaT, day, 100.0)])
        with pytest.raises(RuntimeError) as error:
            run.append(table)
        assert str(error.value).splitlines()[0] == (
            "[PLUGIN::BACKTEST] The quote of BTC in row 1 has a null tradeTime" + REFUSED)
        assert run.log == ["initialize"]
    finally:
        run.drop()
