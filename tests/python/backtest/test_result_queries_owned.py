"""What every result query of every account kind hands out is the caller's:
a write into a dictionary, a vector, a scalar or a table it returned
(position, portfolios, cash, prices, open orders, summaries, settings and the
histories) changes nothing the engine answers later, after the run or during
it, from Python and from script. A history the engine keeps comes as a
read-only table, which refuses the write; everything else is a copy made for
the call, which takes it."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

import multi_frames as mf
import parity_cases as pc

WILD = -123456.0


def fingerprint(value):
    """A text of everything a result shows."""
    if isinstance(value, tv.Table):
        return value.to_pandas().to_string()
    if isinstance(value, tv.Dictionary):
        return {str(k): fingerprint(v) for k, v in value.items()}
    return str(value)


def numeric(value):
    return isinstance(value, tv.Scalar) and isinstance(value.to_python(), (int, float)) and \
        not isinstance(value.to_python(), bool)


def scribble(value, refusals):
    """Writes wild values into everything writable in a result: every numeric
    value of a dictionary (and what its containers hold), element 0 of a
    numeric vector, row 0 of every numeric column of a table. A refused write
    adds its message to `refusals`."""
    def attempt(write):
        try:
            write()
        except Exception as error:  # a read-only result refuses
            refusals.append(str(error))

    if isinstance(value, tv.Dictionary):
        for key, element in list(value.items()):
            scribble(element, refusals)
            if numeric(element):
                attempt(lambda: value.__setitem__(key, WILD))
    elif isinstance(value, tv.Table):
        if tv._rows(value) == 0:
            return
        frame = value.to_pandas()
        for name in frame.columns:
            if pd.api.types.is_float_dtype(frame[name]) or pd.api.types.is_integer_dtype(frame[name]):
                attempt(lambda: value[name].__setitem__(0, 999999))
    elif isinstance(value, tv.Vector) and len(value) > 0 and numeric(value[0]):
        attempt(lambda: value.__setitem__(0, WILD))


def queries(kind, symbol, account=()):
    """(query, arguments after the engine) of every result query the kind answers."""
    calls = [("getTotalPortfolios", account), ("getPosition", (symbol,) + account), ("getPosition", ("NONE",) + account),
             ("getAvailableCash", account), ("getLastestPrices", ()), ("getReturnSummary", account),
             ("getConfig", ()), ("backtestGetOpenOrders", ()), ("getTradeDetails", account),
             ("getDailyTotalPortfolios", account)]
    if kind != "cryptocurrency":
        calls += [("getPosition", ()), ("getTodayPnl", (symbol,)), ("getDailyPosition", ())]
    if kind == "securityCreditAccount":
        calls += [(name, ([symbol],)) for name in ("getMarginSecuPosition", "getMarginTradingPosition",
                                                   "getSecuLendingPosition")]
    if kind == "cryptocurrency":
        calls += [("getCryptocurrencyPosition", (symbol,) + account), ("getCryptocurrencyTotalPortfolios", account)]
    if kind == "multiAsset":
        calls += [("getStockTotalPortfolios", ()), ("getFuturesTotalPortfolios", ())]
    return calls


def answers(engine, calls):
    out = {}
    for name, args in calls:
        try:
            out[(name,) + tuple(map(str, args))] = pc.fn(name)(engine, *args)
        except Exception as error:  # a query this kind does not answer
            out[(name,) + tuple(map(str, args))] = "refused: " + str(error).split("\n")[0]
    return out


def assert_writes_stay_with_the_caller(engine, calls, minimum):
    before = {key: fingerprint(v) for key, v in answers(engine, calls).items()}
    answered = [key for key, text in before.items() if not str(text).startswith("refused")]
    names = {key[0] for key in answered}
    assert "getTotalPortfolios" in names and any(n.startswith("get") and n.endswith("Position") and
                                                 n != "getDailyPosition" for n in names), before
    assert len(answered) >= minimum, before
    refusals = []
    for value in answers(engine, calls).values():
        scribble(value, refusals)
    after = {key: fingerprint(v) for key, v in answers(engine, calls).items()}
    assert after == before
    assert all("read-only" in message for message in refusals), refusals


# ---- the kinds the shared strategy runs -------------------------------------------------------

CASES = [pc.Case("stock", 4, 3), pc.Case("stock", 3, 1), pc.Case("futures", 4, 3), pc.Case("option", 4, 3),
         pc.Case("securityCreditAccount", 4, 3), pc.Case("CFETSBond", 4, 3), pc.Case("cryptocurrency", 3, 1)]


def create(case, name, callbacks):
    reference = pc.REFERENCES.get(case.kind)
    extra = (reference(),) if reference else ()
    return pc.fn("createBacktester")(name, pc.config(case, "python"), callbacks, False, *extra)


def account_of(case):
    return ("spot",) if case.kind == "cryptocurrency" else ()


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_a_write_after_the_run_changes_no_later_answer(case):
    engine = create(case, "owned_after_" + case.id, pc.PythonStrategy(case).callbacks())
    try:
        pc.fn("appendQuotationMsg")(engine, pc.quotations(case.kind, case.data_type))
        assert_writes_stay_with_the_caller(engine, queries(case.kind, case.symbol, account_of(case)), 9)
    finally:
        pc.fn("dropBacktestEngine")(engine)


class ScribblingStrategy(pc.PythonStrategy):
    """The shared strategy, which sells what the position query says it holds,
    after writing wild values into every query's result on each quotation."""

    def __init__(self, case):
        super().__init__(case)
        self.refusals = []

    def on_one_quote(self, context, q, indicator):
        engine = context["engine"]
        for value in answers(engine, queries(self.case.kind, self.case.symbol, self.account)).values():
            scribble(value, self.refusals)
        super().on_one_quote(context, q, indicator)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_writes_during_the_run_change_no_decision_and_no_result(case):
    runs = []
    for strategy in (pc.PythonStrategy(case), ScribblingStrategy(case)):
        engine = create(case, "owned_during_%s_%d" % (case.id, len(runs)), strategy.callbacks())
        try:
            pc.fn("appendQuotationMsg")(engine, pc.quotations(case.kind, case.data_type))
            runs.append((strategy.log, {name: pc.fn(name)(engine, *account_of(case)).to_pandas()
                                        for name in ("getTradeDetails", "getDailyTotalPortfolios")}))
        finally:
            pc.fn("dropBacktestEngine")(engine)
    (log, outputs), (scribbled_log, scribbled_outputs) = runs
    # The position reads (and so the sale) are the untouched run's.
    assert any(line.startswith("position") for line in log)
    assert scribbled_log == log
    for name, frame in outputs.items():
        pd.testing.assert_frame_equal(scribbled_outputs[name], frame, obj=name)
    assert all("read-only" in message for message in strategy.refusals), strategy.refusals


# ---- the multi-asset and exchange bond kinds ---------------------------------------------------

def test_multi_asset_results_are_the_callers():
    sent = []

    def on_bar(context, msg, indicator):
        if not sent:
            sent.append(True)
            for text in ['["600000.XSHG", "XSHG", 2024.01.02T09:30:00.000, 5, 12.0, 0.0, 0.0, 1000, 1, 0.0, 0, '
                         '2024.01.02T09:30:00.000]',
                         '["F1", "X", 2024.01.02T09:30:00.000, 5, 102.0, 0.0, 0.0, 1, 1, 0.0, 0, '
                         '2024.01.02T09:30:00.000]']:
                pc.fn("submitOrder")(context["engine"], mf.ev(text), "buy")

    engine = mf.multi_bar_engine(on_bar)
    try:
        mf.append_assets(engine, stock=mf.stock_asset_table("2024-01-02", [0, 1]),
                         futures=mf.futures_asset_table("2024-01-02", [0, 1]))
        calls = [c for c in queries("multiAsset", "600000.XSHG", ("stock",))]
        calls += [("getTotalPortfolios", ("futures",)), ("getPosition", ("F1", "futures"))]
        assert_writes_stay_with_the_caller(engine, calls, 8)
        held = pc.fn("getPosition")(engine, "600000.XSHG", "stock")["longPosition"].to_python()
        assert held > 0
    finally:
        pc.fn("dropBacktestEngine")(engine)


def test_exchange_bond_results_are_the_callers():
    import test_bond_exchange as xb

    engine = xb.create("owned_xshg", xb.Recorder())
    try:
        pc.fn("appendQuotationMsg")(engine, xb.table(xb.rows()[:-1], xb.QUOTE_TYPES))
        assert_writes_stay_with_the_caller(engine, queries("XSHGBond", "B1"), 6)
    finally:
        pc.fn("dropBacktestEngine")(engine)


# ---- from script ------------------------------------------------------------------------------

SCRIPT = """def (e, symbol) {
    tp = Backtest::getTotalPortfolios(e)
    tp["cash"] = 0.0
    tp.totalEquity = 0.0
    p = Backtest::getPosition(e, symbol)
    p["longPosition"] = 0
    p.longPositionAvgPrice = 99.0
    c = Backtest::getConfig(e)
    c["cash"] = 1.0
    s = Backtest::getReturnSummary(e)
    s["totalReturn"] = [99.0]
    return [Backtest::getTotalPortfolios(e)["cash"], Backtest::getTotalPortfolios(e)["totalEquity"],
            Backtest::getPosition(e, symbol)["longPosition"], Backtest::getPosition(e, symbol)["longPositionAvgPrice"],
            Backtest::getConfig(e)["cash"], Backtest::getReturnSummary(e)["totalReturn"][0]]
}"""


def test_writes_from_script_change_no_later_answer():
    case = pc.Case("stock", 3, 1)
    engine = create(case, "owned_script", pc.PythonStrategy(case).callbacks())
    try:
        pc.fn("appendQuotationMsg")(engine, pc.quotations(case.kind, case.data_type))
        tp = pc.fn("getTotalPortfolios")(engine)
        p = pc.fn("getPosition")(engine, case.symbol)
        expected = [tp["cash"].to_python(), tp["totalEquity"].to_python(), p["longPosition"].to_python(),
                    p["longPositionAvgPrice"].to_python(), pc.fn("getConfig")(engine)["cash"].to_python(),
                    pc.fn("getReturnSummary")(engine)["totalReturn"].to_list()[0]]
        assert expected[0] > 0 and expected[4] == 1e7
        got = tv.FunctionDef(SCRIPT)(engine, case.symbol).to_list()
        assert list(got) == pytest.approx(expected, nan_ok=True)
    finally:
        pc.fn("dropBacktestEngine")(engine)
