"""An edit of a result table a caller got (daily portfolios, trade details,
daily positions and their siblings), made after the run or from a callback
during it, never changes what the engine reports next, in any account kind:
a table the engine keeps comes as a read-only table over it, which refuses
the write; a table made for the call is the caller's own."""
import pandas as pd
import pytest

import _tervanecpp as tv

import parity_cases as pc

QUERIES = ("getDailyTotalPortfolios", "getTradeDetails", "getDailyPosition", "getReturnSummary")


def edit(table, refusals):
    """Writes a wild value into row 0 of every numeric column of a table; a
    refused write adds its message to `refusals`. A query whose result is
    not a table of rows is left alone."""
    if not isinstance(table, tv.Table) or tv._rows(table) == 0:
        return
    frame = table.to_pandas()
    for name in frame.columns:
        value = -123456.0 if pd.api.types.is_float_dtype(frame[name]) else 999999
        if not (pd.api.types.is_float_dtype(frame[name]) or pd.api.types.is_integer_dtype(frame[name])):
            continue
        try:
            table[name][0] = value
        except Exception as error:
            refusals.append(str(error))


def results(engine):
    return {name: pc.fn(name)(engine).to_pandas() for name in QUERIES}


@pytest.mark.parametrize("case", [pc.Case("stock", 4, 3), pc.Case("futures", 4, 3), pc.Case("option", 4, 3),
                                  pc.Case("securityCreditAccount", 4, 3), pc.Case("CFETSBond", 4, 3),
                                  pc.Case("cryptocurrency", 3, 1)], ids=lambda c: c.kind)
@pytest.mark.parametrize("during", [False, True], ids=["after", "during"])
def test_an_edit_of_a_result_table_stays_with_the_caller(case, during):
    refusals = []
    strategy = pc.PythonStrategy(case)
    callbacks = strategy.callbacks()
    if during:
        quote = "onBar" if case.bars else "onSnapshot"

        inner = strategy.on_quote

        def on_quote(context, msg, indicator):
            inner(context, msg, indicator)
            for name in QUERIES:
                edit(pc.fn(name)(context["engine"]), refusals)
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
            edit(pc.fn(name)(engine), refusals)
        after = results(engine)
    finally:
        pc.fn("dropBacktestEngine")(engine)
    for name in QUERIES:
        pd.testing.assert_frame_equal(after[name], before[name], obj=name)
    assert all(message.endswith("the table is read-only") for message in refusals), refusals
    if during:
        # The edits made during the run left the figures consistent: the
        # last day's equity is no wild value.
        equity = before["getDailyTotalPortfolios"]["totalEquity"]
        assert all(float(v) > 0 for v in equity)


def test_a_table_taken_before_the_run_shows_its_rows_and_refuses_writes():
    case = pc.Case("stock", 4, 3)
    engine = pc.fn("createBacktester")("kept_held", pc.config(case, "python"), pc.PythonStrategy(case).callbacks(),
                                       False)
    try:
        held = pc.fn("getTradeDetails")(engine)
        assert tv._rows(held) == 0
        pc.fn("appendQuotationMsg")(engine, pc.quotations(case.kind, case.data_type))
        assert tv._rows(held) == len(pc.fn("getTradeDetails")(engine).to_pandas()) > 0
        with pytest.raises(Exception, match="the table is read-only"):
            held["tradeQty"][0] = 999999
    finally:
        pc.fn("dropBacktestEngine")(engine)
