"""A multi-asset engine's histories that join its accounts' rows
(getDailyTotalPortfolios of the whole engine and of an account,
getDailyPosition, getTradeDetails) are copies made at the call: taken on the
first day they keep that day's rows while a fresh query at the end has them
all, and like every result they take no write into the engine."""
import pytest

import _tervanecpp as tv
from multi_frames import append_assets, fn, futures_asset_table, multi_bar_engine, stock_asset_table

QUERIES = [("getDailyTotalPortfolios", ()), ("getDailyTotalPortfolios", ("stock",)),
           ("getDailyTotalPortfolios", ("futures",)), ("getDailyPosition", ()), ("getTradeDetails", ())]


def test_joined_histories_are_copies_taken_at_the_call():
    held = {}

    def on_bar(context, msg, indicator):
        engine = context["engine"]
        if not held and str(context["tradeDate"]) == "2024.01.03":
            for name, args in QUERIES:
                held[(name, args)] = fn(name)(engine, *args)

    engine = multi_bar_engine(on_bar)
    try:
        append_assets(engine, stock=stock_asset_table("2024-01-02", [1, 2]),
                      futures=futures_asset_table("2024-01-02", [1, 2]))
        append_assets(engine, stock=stock_asset_table("2024-01-03", [1, 2], end=True),
                      futures=futures_asset_table("2024-01-03", [1, 2], end=True))
        assert len(held) == len(QUERIES)
        grew = 0
        for (name, args), table in held.items():
            now = fn(name)(engine, *args)
            assert tv._rows(table) <= tv._rows(now)
            grew += tv._rows(table) < tv._rows(now)
            if tv._rows(table) > 0:
                frame = table.to_pandas()
                column = next(c for c in frame.columns if frame[c].dtype.kind == "f")
                with pytest.raises(Exception, match="read-only"):
                    table[column][0] = -1.0
        # The daily tables gained the second day's rows after they were taken.
        assert grew >= 3
    finally:
        fn("dropBacktestEngine")(engine)
