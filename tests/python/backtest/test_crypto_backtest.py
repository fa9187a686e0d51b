"""The cryptocurrency backtester through the plugin_backtest_* functions with
Python callbacks: creation, snapshot and bar runs, orders, results."""
import decimal

import pytest

import _tervanecpp as tv

from crypto_frames import (DAY1, DAY2, PERP, SPOT, Run, at, bars, config, ev, fn, funding, order, security_info,
                           snaps)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def error_of(f, *args):
    with pytest.raises(RuntimeError) as info:
        f(*args)
    return str(info.value)


def two_days():
    """BTC and BTC-PERP at 100 (bid 99, ask 101): two timestamps on day 1, one on day 2."""
    return [snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0),
                   (PERP, "BTC-PERP", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]),
            snaps([(SPOT, "BTC", at(DAY1, 11), DAY1, 100.0, 99.0, 101.0),
                   (PERP, "BTC-PERP", at(DAY1, 11), DAY1, 100.0, 99.0, 101.0)]),
            snaps([(SPOT, "BTC", at(DAY2, 10), DAY2, 100.0, 99.0, 101.0)])]


def end_table(bar=False):
    return bars([(SPOT, "END", at(DAY2, 12), DAY2, 0.0)]) if bar else snaps([(SPOT, "END", at(DAY2, 12), DAY2, 0.0,
                                                                              0.0, 0.0)])


def test_creation_refusals():
    no_funding = config()
    del no_funding["fundingRate"]
    no_option_cash = config(cash={"spot": 1.0, "futures": 1.0})
    cases = [
        ("no fundingRate", no_funding, None, False, "[PLUGIN::BACKTEST] Invalid config: fundingRate must be a table."),
        ("deliveryCommissionMode 3", config(), [("BTC", 0, 1.0, 0.0, 1.0, 0.1, 0.1, 3)], False,
         "[PLUGIN::BACKTEST] Invalid security info: deliveryCommissionMode must be 1 or 2."),
        ("spot tradeUnit 2", config(), [("BTC", 0, 1.0, 0.0, 2.0, 0.1, 0.1, 1)], False,
         "For spot account type, both contractSize and tradeUnit must be set to 1."),
        ("bad contractType", config(), [("BTC", 7, 1.0, 0.0, 1.0, 0.1, 0.1, 1)], False,
         "[PLUGIN::BACKTEST] Invalid security info: contractType must be 0, 1, 2 or 3."),
        ("no option cash", no_option_cash, None, False, "[PLUGIN::BACKTEST] please set cash for option"),
        ("dataType 3 without onBar", config(3), None, False, "[PLUGIN::BACKTEST] onBar is needed when dataType is 3"),
        ("dataType 5", config(5), None, False,
         "[PLUGIN::BACKTEST] Cryptocurrency backtest only supports dataType 1, 2, 3 and 4."),
        ("matching mode 3", config(matchingMode=tv.Int(3)), None, False,
         "[PLUGIN::BACKTEST] Crypto backtest does not support matching mode 3."),
    ]
    for what, cfg, info, bar, message in cases:
        cbs = {"initialize": tv.FunctionDef(lambda c: None), "onSnapshot": tv.FunctionDef(lambda c, m, i: None)}
        assert error_of(fn("createBacktester"), "refused", cfg, cbs, False,
                        security_info(info) if info else security_info()) == message, what
    # Nothing was registered: the name is free.
    Run(name="refused").drop()


def test_snapshot_run_orders_and_results():
    run = Run()
    day1a, day1b, day2 = two_days()
    assert error_of(run.submit, ev("table(1 as a)")) == "[PLUGIN::BACKTEST] order must be a tuple of 12 fields."
    row = fn("getTotalPortfolios")(run.engine, "spot").to_pandas().iloc[0]
    assert row["tradeDate"] is None or str(row["tradeDate"]) in ("NaT", "None"), "no trading day yet: null date"
    run.append(day1a)
    assert error_of(run.submit, order("BTC", 101.0, 1.0, 2)) == \
        "[PLUGIN::BACKTEST] spot does not support sell_open/buy_close"
    assert error_of(run.submit, order("BTC", 0.0, 1.0, 1)) == \
        "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."
    unaffordable = run.submit(order("BTC", 101.0, 1000.0, 1))
    cancelled = run.submit(order("BTC", 98.0, 1.0, 1), label="rest")
    left_open = run.submit(order("BTC", 97.0, 2.0, 1))
    perp = run.submit(order("BTC-PERP", 101.0, 2.0, 1), account="futures")
    # The counter is shared by the accounts.
    assert unaffordable + cancelled + left_open + perp == [3, 4, 5, 6]
    assert (unaffordable[0], -1) in run.orders
    assert any(line.startswith("trade 6 2") for line in run.log)
    run.append(day1b)
    fn("cancelOrder")(run.engine, "", [], "rest", "spot")
    run.append(day2)
    run.append(end_table())
    assert run.log[-1] == "finalize"
    assert run.log.count("before 2024.01.02") == 1 and run.log.count("before 2024.01.03") == 1

    spot = run.details("spot")
    final = spot.groupby("orderId")["orderStatus"].last().to_dict()
    assert final == {unaffordable[0]: -1, cancelled[0]: 2, left_open[0]: -3}
    closed = spot[spot["orderStatus"] == -3].iloc[0]
    assert float(closed["tradeQty"]) == 2.0, "the unfilled rest at the close-out"
    # Everything a closed or cancelled order held comes back; no fee was paid on spot.
    assert str(run.cash("spot")) == "10000.00000000"
    futures = run.equity("futures")
    # Long 2 at 101 (taker 0.0005): fee 0.101, margin 20 at the last price 100, floating -2.
    assert float(futures["totalFee"]) == pytest.approx(0.101)
    assert float(futures["margin"]) == pytest.approx(20.0)
    assert float(futures["floatingPnl"]) == pytest.approx(-2.0)
    daily = fn("getDailyTotalPortfolios")(run.engine, "").to_pandas()
    assert list(daily["accountType"]) == ["spot", "spot", "futures", "futures", "option", "option"]
    positions = fn("getDailyPosition")(run.engine, "futures").to_pandas()
    assert list(positions["symbol"]) == ["BTC-PERP", "BTC-PERP"]
    assert float(positions["longPositionAvgPrice"].iloc[0]) == 101.0
    summary = fn("getReturnSummary")(run.engine, "").to_pandas()
    assert list(summary["accountType"]) == ["spot", "futures", "option"]
    run.drop()
    # The matching engines went with the backtester: the name can be used again.
    again = Run(name=run.name)
    again.append(day1a)
    again.drop()


def test_pieces_reach_the_strategy_before_the_day_closes_and_at_the_end():
    run = Run(config(msgAsPiecesOnSnapshot=True))
    day1a, day1b, day2 = two_days()
    for table in (day1a, day1b, day2, end_table()):
        run.append(table)
    assert run.log == ["initialize", "before 2024.01.02", "snapshot BTC,BTC-PERP", "snapshot BTC,BTC-PERP",
                       "before 2024.01.03", "snapshot BTC", "finalize"]
    run.drop()


def test_fills_with_queue_positions_and_trade_lists():
    for what, cfg, trades in [("outputQueuePosition", config(outputQueuePosition=tv.Int(1)), False),
                              ("dataType 2", config(2), True)]:
        run = Run(cfg)
        run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)], trades))
        run.submit(order("BTC", 101.0, 1.0, 1))
        position = fn("getPosition")(run.engine, "", "spot").to_pandas()
        assert list(position["longPosition"].astype(float)) == [1.0], what
        # The trade message carries the fill's fee: 101 x 1 x 0.002 taker.
        assert "trade 1 1.00000000 0.20200000" in run.log, what
        run.drop()


def test_cash_amounts_keep_their_value():
    cases = [(1000.75, "1000.75000000"), (tv.convert_scalar(decimal.Decimal("1000.00"), tv.create_type_enum(39, 2)),
                                        "1000.00000000")]
    for amount, expected in cases:
        run = Run(config(cash={"spot": amount, "futures": 1.0, "option": 1.0}))
        assert str(run.cash("spot")) == expected
        run.drop()


def test_fill_figures_reach_the_ledger_exactly():
    """A quantity and a price of eight places, filled on a snapshot (at the
    ask) and on a minute bar (at the order's price), are booked to the last
    place: the trade row, the position, the cash and the fee (taker 0.002)."""
    qty, eight = decimal.Decimal("0.12345678"), decimal.Decimal("0.00000001")
    cases = [("snapshot", False, decimal.Decimal("100.87654321")),
             ("minute bar", True, decimal.Decimal("100.12345678"))]
    for what, bar, price in cases:
        run = Run(config(3) if bar else config(), bar=bar)
        if bar:
            run.append(bars([(SPOT, "BTC", at(DAY1, 10), DAY1, float(price))]))
            run.submit(order("BTC", float(price), float(qty), 1))
            run.append(bars([(SPOT, "BTC", at(DAY1, 10, 1), DAY1, float(price))]))
        else:
            run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, float(price), 99.0, float(price))]))
            run.submit(order("BTC", 101.0, float(qty), 1))
        value = (qty * price).quantize(eight, rounding=decimal.ROUND_DOWN)
        fee = (value * decimal.Decimal("0.002")).quantize(eight, rounding=decimal.ROUND_DOWN)
        fill = run.details("spot").iloc[-1]
        assert (fill["orderStatus"], fill["tradeQty"], fill["tradePrice"]) == (1, qty, price), what
        position = fn("getPosition")(run.engine, "", "spot").to_pandas().iloc[0]
        assert (position["longPosition"], position["todayBuyValue"]) == (qty, value), what
        assert run.log[-1] == "trade 1 %s %s" % (qty, fee), what
        assert str(run.cash("spot")) == str(decimal.Decimal(10000) - value - fee), what
        run.drop()


def test_fractional_fills_of_every_kind_reach_the_account_rows_and_on_trade():
    """Fractional quantities filled whole and in parts, as taker (at once) and
    as maker (a resting order), opening and closing on spot and futures, and
    the cancel of a part-filled order: the trade rows, onOrder, onTrade, the
    positions and the cash, to the last of eight places."""
    import pandas as pd

    from crypto_frames import SNAP_TYPES

    def quote(hour, ask, ask_qty, bid=99.0):
        rows = [{"symbol": symbol, "contractType": ct, "timestamp": at(DAY1, hour), "tradingDay": DAY1,
                 "lastPrice": 100.0, "upLimitPrice": 0.0, "downLimitPrice": 0.0, "totalBidQty": 5.0,
                 "totalOfferQty": qty, "bidPrice": [b], "bidQty": [5.0], "offerPrice": [a], "offerQty": [qty],
                 "highPrice": a, "lowPrice": b}
                for ct, symbol, b, a, qty in [(SPOT, "BTC", bid, ask, ask_qty), (PERP, "BTC-PERP", 99.0, 101.0, 5.0)]]
        types = {k: v for k, v in SNAP_TYPES.items() if not k.startswith("trade")}
        return tv.Table.from_pandas(pd.DataFrame(rows), types=types)

    run = Run()
    run.append(quote(10, 101.0, 5.0))
    run.submit(order("BTC", 101.0, 0.12345678, 1))
    run.submit(order("BTC", 99.0, 0.05, 3))
    part = run.submit(order("BTC", 101.0, 7.5, 1))  # 4.87654322 left at the ask: the rest rests
    run.submit(order("BTC-PERP", 99.0, 0.3, 2), account="futures")
    run.submit(order("BTC-PERP", 101.0, 0.1, 4), account="futures")
    run.append(quote(11, 100.5, 1.25))  # the resting rest fills twice at the maker rate
    fn("cancelOrder")(run.engine, "", part, "", "spot")
    run.append(quote(12, 101.0, 5.0))
    run.submit(order("BTC", 98.5, 0.4, 3))
    # orderId, tradeQty, totalFee of each onTrade (taker 0.002 / maker 0.001 spot, 0.0005 / 0.0002 futures).
    assert [line for line in run.log if line.startswith("trade")] == [
        "trade 1 0.12345678 0.02493826", "trade 2 0.05000000 0.00990000", "trade 3 4.87654322 0.98506173",
        "trade 4 0.30000000 0.01485000", "trade 5 0.10000000 0.00505000", "trade 3 1.25000000 1.11006173",
        "trade 3 1.25000000 1.23568673", "trade 6 0.40000000 0.07920000"]
    assert run.orders == [(1, 4), (1, 1), (2, 4), (2, 1), (3, 4), (3, 0), (4, 4), (4, 1), (5, 4), (5, 1), (3, 0),
                          (3, 0), (3, 2), (6, 4), (6, 1)]
    rows = {account: [(r.orderId, r.orderStatus, str(r.tradeQty), str(r.tradePrice))
                      for r in run.details(account).itertuples() if r.orderStatus != 4]
            for account in ("spot", "futures")}
    assert rows == {
        "spot": [(1, 1, "0.12345678", "101.00000000"), (2, 1, "0.05000000", "99.00000000"),
                 (3, 0, "4.87654322", "101.00000000"), (3, 0, "1.25000000", "100.00000000"),
                 (3, 0, "1.25000000", "100.50000000"), (3, 2, "1.25000000", "100.50000000"),
                 (6, 1, "0.40000000", "99.00000000")],
        "futures": [(4, 1, "0.30000000", "99.00000000"), (5, 1, "0.10000000", "101.00000000")]}
    spot = fn("getPosition")(run.engine, "", "spot").to_pandas().iloc[0]
    assert (str(spot["longPosition"]), str(spot["longPositionAvgPrice"]), str(spot["todayBuyValue"])) == \
        ("7.05000000", "100.75000000", "755.62500000")
    futures = fn("getPosition")(run.engine, "", "futures").to_pandas().iloc[0]
    assert (str(futures["shortPosition"]), str(futures["shortPositionAvgPrice"])) == ("0.20000000", "99.00000000")
    assert (str(run.cash("spot")), str(run.cash("futures"))) == ("9287.57527501", "9997.78010000")
    assert (str(run.equity("spot")["realizedPnl"]), str(run.equity("futures")["realizedPnl"])) == \
        ("-2.24972499", "-0.21990000")
    run.drop()


def test_an_order_the_simulator_rejects_gives_its_reservation_back():
    run = Run()
    run.append(two_days()[0])
    ids = run.submit(order("BTC", 100.0, 1.0, 1, order_type=3))
    assert (ids[0], -1) in run.orders
    assert str(run.cash("spot")) == "10000.00000000"
    assert len(fn("backtestGetOpenOrders")(run.engine, "", [], "", "spot").to_pandas()) == 0
    run.drop()


def test_funding_is_paid_and_received():
    cfg = config(fundingRate=funding([("BTC-PERP", at(DAY1, 11), 0.001)]))
    run = Run(cfg)
    day1a, day1b, _ = two_days()
    run.append(day1a)
    run.submit(order("BTC-PERP", 101.0, 2.0, 1), account="futures")
    run.submit(order("BTC-PERP", 99.0, 1.0, 2), account="futures")
    fee_before = float(run.equity("futures")["totalFee"])
    run.append(day1b)
    # Long 2 pays 0.2 at 100, short 1 receives 0.1.
    futures = run.equity("futures")
    assert float(futures["totalFundingFee"]) == pytest.approx(0.1)
    assert float(futures["totalFee"]) - fee_before == pytest.approx(0.1)
    run.drop()


def test_bars_deliver_once_per_time_and_at_the_end():
    run = Run(config(3), bar=True)
    fn("setUniverse")(run.engine, ["BTC", "BTC-PERP"])
    run.append(bars([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0), (PERP, "BTC-PERP", at(DAY1, 10), DAY1, 100.0),
                     (SPOT, "BTC", at(DAY1, 10, 1), DAY1, 100.0)]))
    # The universe is complete after the second row: no wait for the next minute.
    assert run.log == ["initialize", "before 2024.01.02", "bar BTC,BTC-PERP"]
    run.append(end_table(bar=True))
    assert run.log[-2:] == ["bar BTC", "finalize"]
    run.drop()


def test_realtime_tables_take_rows_of_every_bound_account():
    run = Run()
    daily = fn("getDailyPosition")(run.engine, "")
    details = fn("getTradeDetails")(run.engine, "")
    fn("setRealTimeOutputTable")(run.engine, {"spot": {"dailyPosition": daily, "tradeDetails": details},
                                              "futures": {"dailyPosition": daily}})
    day1a, day1b, day2 = two_days()
    run.append(day1a)
    run.submit(order("BTC", 101.0, 1.0, 1))
    run.submit(order("BTC-PERP", 101.0, 1.0, 1), account="futures")
    for table in (day1b, day2, end_table()):
        run.append(table)
    rows = daily.to_pandas()
    assert sorted(zip(rows["accountType"], rows["tradeDate"].astype(str))) == [
        ("futures", "2024-01-02"), ("futures", "2024-01-03"), ("spot", "2024-01-02"), ("spot", "2024-01-03")]
    assert list(details.to_pandas()["orderStatus"]) == [4, 1]
    run.drop()


def test_quotation_with_unknown_contract_type():
    run = Run()
    message = error_of(run.append, snaps([(9, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]))
    assert message == "[PLUGIN::BACKTEST] Invalid quotation: contractType must be 0, 1, 2 or 3."
    run.drop()


def blocking_engine(name):
    """A simulator engine that takes the name one of the backtester's matching engines wants."""
    import pandas as pd
    quote_types = {"sym": "STRING", "time": "TIMESTAMP", "src": "INT", "type": "INT", "price": "DOUBLE", "qty": "LONG",
                   "buyNo": "LONG", "sellNo": "LONG", "dir": "INT", "seq": "LONG"}
    order_types = {"sym": "STRING", "time": "TIMESTAMP", "type": "INT", "price": "DOUBLE", "qty": "LONG",
                   "dir": "INT", "id": "LONG"}
    detail_types = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                    "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                    "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}

    def empty(types):
        frame = pd.DataFrame(columns=list(types))
        frame["time"] = frame["time"].astype("datetime64[ms]")
        return tv.Table.from_pandas(frame, types=types)

    quote_map = {"symbol": "sym", "timestamp": "time", "sourceType": "src", "orderType": "type", "price": "price",
                 "qty": "qty", "buyNo": "buyNo", "sellNo": "sellNo", "direction": "dir", "seqNum": "seq"}
    order_map = {"symbol": "sym", "timestamp": "time", "orderType": "type", "price": "price", "qty": "qty",
                 "direction": "dir", "orderId": "id"}
    return tv.createMatchingEngineSimulator(name, "XSHE", {"dataType": 0.0}, empty(quote_types), quote_map,
                                            empty(order_types), order_map, tv.create_stream_table(detail_types, 0, 10))


def test_a_failed_preparation_leaves_no_matching_engine():
    run = Run(config(matchingMode=tv.Int(4)))
    blocker = blocking_engine(run.name + "_futures_backtest")
    message = error_of(run.append, two_days()[0])
    assert message.endswith("name %s_futures_backtest already exists" % run.name)
    # The spot engine that attempt made is gone again.
    assert run.name + "_spot_backtest" not in str(tv.MatchingEngineSimulator.list())
    blocker.drop()
    run.drop()


def test_reports_for_orders_no_longer_held_call_nothing():
    # With a latency the cancel waits; the order fills first, so the cancel's
    # rejection names an order the account no longer holds.
    run = Run(config(latency=tv.Int(5000)))
    run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]))
    ids = run.submit(order("BTC", 99.0, 1.0, 1))
    run.append(snaps([(SPOT, "BTC", at(DAY1, 10, 1), DAY1, 100.0, 99.0, 101.0)]))
    fn("cancelOrder")(run.engine, "", ids, "", "spot")
    for second in (2, 6, 8):
        run.append(snaps([(SPOT, "BTC", at(DAY1, 10, 1, second), DAY1, 98.0, 97.0, 98.5)]))
    statuses = [status for order_id, status in run.orders if order_id == ids[0]]
    assert statuses == [4, 1], "acknowledged, filled; the late cancel rejection calls nothing"
    run.drop()


def test_order_ids_kept_by_the_strategy_keep_their_values():
    # The id vector a submission returns is refilled for the next one only
    # once nobody holds it.
    run = Run()
    run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]))
    submit = fn("submitOrder")
    kept = [submit(run.engine, order("BTC", 90.0 + k, 1.0, 1), "", 0, "spot") for k in range(3)]
    assert [ids.to_list() for ids in kept] == [[1], [2], [3]]
    # Ids converted and let go: the next submissions still return their own.
    assert [submit(run.engine, order("BTC", 95.0, 1.0, 1), "", 0, "spot").to_list()[0] for _ in range(3)] == [4, 5, 6]
    assert [ids.to_list() for ids in kept] == [[1], [2], [3]]
    run.drop()
