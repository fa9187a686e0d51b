"""The securities credit account from Python: an engine over pandas reference
data and day bars of a week with a holiday, a strategy in Python callbacks,
and the portfolio, position and summary answers."""
import datetime

import pandas as pd
import pytest

import _tervanecpp as tv

# Monday 2023.05.15 to Friday 2023.05.19; Wednesday is a holiday.
DAYS = [datetime.date(2023, 5, d) for d in (15, 16, 18, 19)]
HOLIDAY = "2023.05.17"


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    ev('addMarketHoliday("XSHG", [' + HOLIDAY + '])')
    yield
    tv.tv_uninit()


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def value(table, column, row=0):
    """The Python value of one cell of an answer table."""
    cell = table[column][row]
    return cell.to_python() if hasattr(cell, "to_python") else cell


def config():
    return ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash","commission","tax",'
              '"lineOfCredit","marginTradingInterestRate","secuLendingInterestRate","maintenanceMargin"], '
              '[2023.05.15, 2023.05.19, "securityCreditAccount", 4, 3, 1000000.0, 0.0003, 0.001, 1000000.0, '
              '0.08, 0.1, [1.5, 1.3, 1.1]])')


def reference(symbols):
    rows = [(s, d) for s in symbols for d in [datetime.date(2023, 5, 15 + k) for k in range(5)]]
    n = len(rows)
    return pd.DataFrame({"symbol": [r[0] for r in rows], "tradeDate": [r[1] for r in rows],
                         "symbolSource": ["XSHG"] * n, "securityRating": ["A"] * n, "marginable": [True] * n,
                         "conversionRatio": [0.5] * n, "tradingMargin": [1.0] * n, "lendingMargin": [1.0] * n,
                         "eligibleForMarginTrading": [True] * n, "eligibleForLending": [True] * n})


def bars(prices):
    times = pd.to_datetime([str(d) + " 15:00:00" for d in DAYS]).astype("datetime64[ms]")
    return pd.DataFrame({"symbol": ["A"] * 4, "tradeTime": times, "open": prices, "low": prices, "high": prices,
                         "close": prices, "volume": [100000] * 4, "upLimitPrice": [p * 1.1 for p in prices],
                         "downLimitPrice": [p * 0.9 for p in prices]})


def test_margin_strategy_over_a_week_with_a_holiday(runtime):
    log = []
    # Each trading day's orders: (orderType, price, qty, direction).
    plan = {"2023.05.15": [(5, 10.0, 1000, 3)], "2023.05.16": [(5, 10.0, 500, 1)],
            "2023.05.18": [(5, 10.0, 400, 6)]}

    def initialize(ctx):
        log.append("initialize")

    def before_trading(ctx):
        log.append("beforeTrading " + str(ctx["tradeDate"]))

    def on_bar(ctx, msg, indicators):
        for order_type, price, qty, direction in plan.get(str(ctx["tradeDate"]), []):
            fn("submitOrder")(ctx["engine"], ("A", ctx["tradeTime"], tv.Int(order_type), price, tv.Long(qty),
                                              tv.Int(direction)), "py")

    def on_order(ctx, order):
        log.append("order")

    def on_trade(ctx, trade):
        log.append("trade")

    def after_trading(ctx):
        log.append("afterTrading " + str(ctx["tradeDate"]))

    def finalize(ctx):
        log.append("finalize")

    engine = fn("createBacktestEngine")("pymargin", config(), reference(["A"]), tv.FunctionDef(initialize),
                                        tv.FunctionDef(before_trading), tv.FunctionDef(on_bar), None,
                                        tv.FunctionDef(on_order), tv.FunctionDef(on_trade),
                                        tv.FunctionDef(after_trading), tv.FunctionDef(finalize))
    try:
        fn("appendQuotationMsg")(engine, bars([10.0, 10.0, 10.0, 10.0]))
        # The holiday is neither opened nor settled.
        assert [x for x in log if x.startswith("afterTrading")] == [
            "afterTrading 2023.05.15", "afterTrading 2023.05.16", "afterTrading 2023.05.18"]
        assert log.count("trade") == 3

        debt = 1000 * 10.0 - 400 * 10.0
        trading = fn("getMarginTradingPosition")(engine)
        assert value(trading, "symbol") == "A" and len(trading) == 1
        assert value(trading, "longPosition") == 600
        assert value(trading, "buyValue") == pytest.approx(debt)
        secu = fn("getMarginSecuPosition")(engine)
        assert value(secu, "longPosition") == 500
        assert len(fn("getSecuLendingPosition")(engine)) == 0

        row = fn("getTotalPortfolios")(engine)
        assert value(row, "marginDebt") == pytest.approx(debt)
        assert value(row, "marginBalance") == pytest.approx(1000000.0 - debt)
        # Thursday's sale paid the interest of Monday, Tuesday and the holiday;
        # Thursday's settlement accrued one day on the 6,000 left.
        assert value(row, "financialFee") == pytest.approx(6000 * 0.08 / 360)
        summary = fn("getReturnSummary")(engine)
        frame = summary.to_pandas()
        assert len(frame.columns) == 17 and "bottomRet" not in frame.columns
        assert value(summary, "totalFee") == pytest.approx(10000 * 0.0003 + 5000 * 0.0003 + 4000 * 0.0013)
    finally:
        fn("dropBacktestEngine")("pymargin")
