"""The result tables a caller gets (daily portfolios, trade details, daily
positions and their siblings) are the caller's: an edit of one, made after
the run or from a callback during it, never changes what the engine reports
next, in any account kind."""
import pandas as pd
import pytest

import _tervanecpp as tv

import parity_cases as pc

QUERIES = ("getDailyTotalPortfolios", "getTradeDetails", "getDailyPosition", "getReturnSummary")


def edit(table):
    """Writes a wild value into row 0 of every numeric column of a table;
    a query whose result is not a table of rows is left alone."""
    if not isinstance(table, tv.Table) or tv._rows(table) == 0:
        return
    frame = table.to_pandas()
    for name in frame.columns:
        if pd.api.types.is_float_dtype(frame[name]) and not isinstance(frame[name].iloc[0], str):
            table[name][0] = -123456.0
        elif pd.api.types.is_integer_dtype(frame[name]):
            table[name][0] = 999999


def results(engine):
    return {name: pc.fn(name)(engine).to_pandas() for name in QUERIES}


@pytest.mark.parametrize("case", [pc.Case("stock", 4, 3), pc.Case("futures", 4, 3), pc.Case("option", 4, 3),
                                  pc.Case("securityCreditAccount", 4, 3), pc.Case("CFETSBond", 4, 3),
                                  pc.Case("cryptocurrency", 3, 1)], ids=lambda c: c.kind)
@pytest.mark.parametrize("during", [False, True], ids=["after", "during"])
def test_an_edit_of_a_result_table_stays_with_the_caller(case, during):
    strategy = pc.PythonStrategy(case)
    callbacks = strategy.callbacks()
    if during:
        quote = "onBar" if case.bars else "onSnapshot"

        inner = strategy.on_quote

        def on_quote(context, msg, indicator):
            inner(context, msg, indicator)
            for name in QUERIES:
                edit(pc.fn(name)(context["engine"]))
        callbacks[quote] = tv.FunctionDef(on_quote, name=quote)
    reference = pc.REFERENCES.get(case.kind)
    extra = (reference(),) if reference else ()
    engine = pc.fn("createBacktester")("kept_%s_%d" % (case.kind, during), pc.config(case, "python"), callbacks,
                                       False, *extra)
    try:
        pc.fn("appendQuotationMsg")(engine, pc.quotations(case.kind, case.data_type))
        before = results(engine)
        assert len(before["getTradeDetails"]) > 0 and len(before["getDailyTotalPortfolios"]) > 0
        for name in QUERIES:
            edit(pc.fn(name)(engine))
        after = results(engine)
    finally:
        pc.fn("dropBacktestEngine")(engine)
    for name in QUERIES:
        pd.testing.assert_frame_equal(after[name], before[name], obj=name)
    if during:
        # The edits made during the run left the figures consistent: the
        # last day's equity is no wild value.
        equity = before["getDailyTotalPortfolios"]["totalEquity"]
        assert all(float(v) > 0 for v in equity)
