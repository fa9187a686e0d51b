"""The cryptocurrency backtester's end marker, indicator subscriptions,
real-time table checks and callbacks that trade on their own engine."""
import pytest

import _tervanecpp as tv

from crypto_frames import DAY1, SPOT, Run, at, config, ev, fn, order, snaps


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def error_of(f, *args):
    with pytest.raises(RuntimeError) as info:
        f(*args)
    return str(info.value)


def quote(minute=0, last=100.0):
    return snaps([(SPOT, "BTC", at(DAY1, 10, minute), DAY1, last, last - 1, last + 1)])


def test_end_marker_before_any_quotation_ends_the_run():
    run = Run()
    fn("appendEndMarker")(run.engine)
    assert run.log == ["initialize", "finalize"]
    # Each account settled its (undated) day.
    daily = fn("getDailyTotalPortfolios")(run.engine, "").to_pandas()
    assert list(daily["accountType"]) == ["spot", "futures", "option"]
    assert daily["tradeDate"].isna().all()
    run.drop()


def test_a_callback_trades_on_its_own_engine():
    def buy_once(run, msg):
        if not run.orders:
            run.submit(order("BTC", 101.0, 1.0, 1))

    run = Run(hooks={"snapshot": buy_once})
    run.append(quote())
    # The fill came back inside the callback's own submission.
    assert run.orders == [(1, 4), (1, 1)]
    assert "trade 1 1.00000000 0.20200000" in run.log
    run.drop()


def test_an_order_placed_by_on_order_keeps_its_own_id():
    nested = []

    def place_on_first_ack(run, d):
        if d["status"].to_python() == 4 and not nested:
            nested.append(None)
            nested[0] = run.submit(order("BTC", 97.0, 1.0, 1))

    run = Run(hooks={"order": place_on_first_ack})
    run.append(quote())
    # A resting buy: its acknowledgement arrives inside the submission, which
    # returns its own id only, not the one placed from the callback.
    assert run.submit(order("BTC", 98.0, 1.0, 1)) == [1]
    assert nested == [[2]]
    assert run.orders == [(1, 4), (2, 4)]
    run.drop()


def test_indicator_subscriptions_and_columns():
    refused = []

    def subscribe(run, context):
        engine = context["engine"]
        fn("subscribeIndicator")(engine, "snapshot", ev('dict(["price"], [<lastPrice>])'), "perp")
        for kind, contract in [("ohlc", "spot"), ("snapshot", "swap")]:
            try:
                fn("subscribeIndicator")(engine, kind, ev('dict(["price"], [<lastPrice>])'), contract)
            except RuntimeError as e:
                refused.append(str(e))

    run = Run(hooks={"initialize": subscribe})
    assert refused == ["[PLUGIN::BACKTEST] Only support to subscribe snapshot and kline(ohlc) in crypto engine.",
                       "[PLUGIN::BACKTEST] unknown contractType: swap"]
    columns = lambda *args: list(fn("genIndicatorColumns")(run.engine, *args).to_pandas().columns)
    # "perp" subscribed on the futures account; the spot account ("stock" by default) has none.
    assert columns("", "futures")[0] == "symbol" and "price" in columns("", "futures")
    assert columns() == ["symbol"]
    assert error_of(fn("genIndicatorColumns"), run.engine, "snapshot", "Stock") == \
        "[PLUGIN::BACKTEST] Invalid accountType: Stock"
    # The first table starts the indicator computations and closes subscription;
    # every account's column query then answers from the shared strategy object.
    run.append(quote())
    assert run.log[-1] == "snapshot BTC"
    assert columns("snapshot", "spot") == ["symbol", "price"]
    assert error_of(fn("subscribeIndicator"), run.engine, "snapshot", ev('dict(["p"], [<lastPrice>])'), "spot") == \
        "[PLUGIN::BACKTEST] Invoke subscribeIndicator should in initialize function."
    run.drop()


def test_realtime_table_of_another_structure_is_refused():
    run = Run()
    wrong = fn("getTotalPortfolios")(run.engine, "spot")
    message = error_of(fn("setRealTimeOutputTable"), run.engine, {"futures": {"position": wrong}})
    assert message == "[PLUGIN::BACKTEST] wrong table structure for futures.position"
    # The same columns under other names are accepted; totalPortfolios and dailyTotalPortfolios share them.
    fn("setRealTimeOutputTable")(run.engine, {"spot": {"totalPortfolios": wrong, "dailyTotalPortfolios": wrong}})
    run.append(quote())
    run.submit(order("BTC", 101.0, 1.0, 1))
    rows = wrong.to_pandas()
    # The row the table held, then one per order event (acknowledgement, fill).
    assert len(rows) == 3 and set(rows["accountType"]) == {"spot"}
    run.drop()
