"""Quotations come in time order: a row stamped before the last one of its
day is refused like a day before the last one, with the row's effects not
done, in every kind over bars and snapshots, within one table and across
two appends."""
import pandas as pd
import pytest

import _tervanecpp as tv
import parity_cases as pc

DAY = pd.Timestamp("2024-01-02")
DATES = "[PLUGIN::BACKTEST] The dates of quotation must be increasive."
TIMES = "[PLUGIN::BACKTEST] The timestamp of quotation must be incremental."
BAR_TYPES = {"stock": pc.STOCK_BAR, "futures": pc.FUTURES_BAR, "option": pc.OPTION_BAR}
SNAPSHOT_TYPES = {"stock": pc.STOCK_SNAPSHOT, "futures": pc.FUTURES_SNAPSHOT, "option": pc.OPTION_SNAPSHOT}


def rows(kind, data_type, times):
    make = pc.bar_row if data_type == 3 else pc.snapshot_row
    return [make(kind, t, 10.0) for t in times]


def table(kind, data_type, times):
    return pc.table(rows(kind, data_type, times), (BAR_TYPES if data_type == 3 else SNAPSHOT_TYPES)[kind])


def engine_for(kind, data_type, seen):
    cfg = {"startDate": pc.date(pc.DAYS[0]), "endDate": pc.date(pc.DAYS[-1]), "strategyGroup": kind, "cash": 1e7,
           "dataType": tv.Int(data_type), "matchingMode": tv.Int(1)}
    quote = "onBar" if data_type == 3 else "onSnapshot"

    def on_quote(context, msg, indicator):
        seen.append(pd.Timestamp(str(context["tradeTime"]).replace(".", "-", 2)))

    reference = pc.REFERENCES.get(kind)
    return tv.plugin_backtest_createBacktester("time_order", cfg, {quote: tv.FunctionDef(on_quote)}, False,
                                               *((reference(),) if reference else (None,)))


def at(minute, day=0):
    return DAY + pd.Timedelta(days=day, hours=9, minutes=31 + minute)


CASES = [(kind, 3) for kind in BAR_TYPES] + [(kind, 1) for kind in SNAPSHOT_TYPES]


@pytest.mark.parametrize("kind,data_type", CASES)
@pytest.mark.parametrize("times,message", [([at(0), at(2), at(1)], TIMES), ([at(0, 1), at(0)], DATES)],
                         ids=["earlier_time", "earlier_day"])
@pytest.mark.parametrize("split", [False, True], ids=["one_table", "two_appends"])
def test_an_earlier_row_is_refused(kind, data_type, times, message, split):
    seen = []
    engine = engine_for(kind, data_type, seen)
    try:
        with pytest.raises(Exception, match=message.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
            if split:
                tv.plugin_backtest_appendQuotationMsg(engine, table(kind, data_type, times[:-1]))
            tv.plugin_backtest_appendQuotationMsg(engine, table(kind, data_type, times))
        # No callback ever saw time go back.
        assert seen == sorted(seen)
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)


@pytest.mark.parametrize("kind,data_type", CASES)
def test_rows_of_one_time_and_later_times_are_taken(kind, data_type):
    seen = []
    engine = engine_for(kind, data_type, seen)
    try:
        tv.plugin_backtest_appendQuotationMsg(engine, table(kind, data_type, [at(0), at(1), at(1)]))
        tv.plugin_backtest_appendQuotationMsg(engine, table(kind, data_type, [at(1), at(2), at(0, 1)]))
    finally:
        tv.plugin_backtest_dropBacktestEngine(engine)
    assert seen == sorted(seen) and at(1) in seen
