"""An order for a bond outside its life (before its value date or after its
maturity date) is refused alone, with its reason, and the run goes on: day
bars under matching mode 3 and snapshots through the simulator."""
import numpy as np
import pytest

import _tervanecpp as tv
from test_bond_bars import REF_TYPES, Strategy, bars, config, create, fn, order, table
from test_bond_snapshots import OLD_TYPES, ORDER_TYPES, M, Recorder, at, snapshot
from test_bond_snapshots import config as snapshot_config

# B1 trades all year; B0 starts on 2020.01.03; B9 matured on 2020.01.02.
REFERENCE = [("B1", 3.65, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01")),
             ("B0", 3.0, 1, np.datetime64("2020-01-03"), np.datetime64("2030-01-01")),
             ("B9", 3.0, 1, np.datetime64("2015-01-01"), np.datetime64("2020-01-01"))]
REASON = "CurrentDate is not within the expiration date 2020.01.02 valueDate: "


def reasons(engine):
    details = fn("getTradeDetails")(engine).to_pandas()
    refused = details[details["orderStatus"] == -1]
    return dict(zip(refused["orderId"], refused["orderInfo"])) if "orderInfo" in details else {}


@pytest.mark.parametrize("symbol,value_date", [("B0", "2020.01.03"), ("B9", "2015.01.01")])
def test_day_bars_refuse_the_order_and_go_on(symbol, value_date):
    plan = {2: [order(symbol, 2, 1, 100.0, 10, 0.0, 0, 1),   # 1: outside the bond's life: refused
                order("B1", 2, 1, 100.0, 10, 0.0, 0, 1)],    # 2: fills
            3: [order("B0", 3, 1, 100.0, 5, 0.0, 0, 1)]}     # 3: B0's value date itself trades
    s = Strategy(plan)
    engine = create("bond_life_bars", s, config(extra='"outputOrderInfo"|true'), table(REFERENCE, {**REF_TYPES}))
    try:
        for d in (2, 3):
            fn("appendQuotationMsg")(engine, bars([(b, d, 100.0, 101.0, 1.0, 0.03) for b in ("B1", "B0", "B9")]))
        fn("appendQuotationMsg")(engine, bars([("END", 4, 0.0, 0.0, 0.0, 0.0)]))
        assert (1, -1) in s.orders
        assert s.trades == [(2, 100.0, 10), (3, 100.0, 5)]
        assert reasons(engine)[1].startswith(REASON + value_date)
        daily = fn("getDailyPosition")(engine).to_pandas()
        # B0 is held from its value date on only.
        assert len(daily[daily["symbol"] == symbol]) == (1 if symbol == "B0" else 0)
        assert tv._rows(fn("getDailyTotalPortfolios")(engine)) == 2
    finally:
        fn("dropBacktestEngine")(engine)


def test_snapshots_refuse_the_order_and_go_on():
    ref = table([("B1", 3.0, 1, np.datetime64("2019-01-01"), np.datetime64("2030-01-01")),
                 ("B0", 3.0, 1, np.datetime64("2020-06-01"), np.datetime64("2030-01-01"))], REF_TYPES)
    def buy(symbol):
        return table([(symbol, at(0), 1, 1, 100.1, M, 0.0, 0, 1, 0, "X_BOND")], ORDER_TYPES)

    r = Recorder({0: [buy("B0"), buy("B1")]})
    engine = fn("createBacktestEngine")("bond_life_snap", snapshot_config(), ref, *r.callbacks())
    try:
        rows = [snapshot(0), snapshot(0, symbol="B0"), snapshot(1), snapshot(1, symbol="B0")]
        fn("appendQuotationMsg")(engine, table(rows, OLD_TYPES))
        fn("appendQuotationMsg")(engine, table([snapshot(2, symbol="END")], OLD_TYPES))
        final = dict(r.orders)
        assert final[1] == -1 and final[2] == 1
        assert [t[0] for t in r.trades] == [2]
        assert tv._rows(fn("getDailyTotalPortfolios")(engine)) == 1
    finally:
        fn("dropBacktestEngine")(engine)
