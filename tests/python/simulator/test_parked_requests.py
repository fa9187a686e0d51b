"""Every request a tick engine parks behind a crossed book is answered: a
cancel whose order fills completely meanwhile is refused at once, and what
is still parked when the engine resets gets its row: a cancel takes effect
(status 2 for the remainder) or is refused (-2), an order is refused (-1)."""
import pytest

import _tervanecpp as tv

from simulator_frames import (DETAIL_TYPES, ORDER_MAP, ORDER_TYPES, QUOTE_MAP, QUOTE_TYPES, SNAPSHOT_TYPES, ask, at,
                              orders, quotes, table)

SYM = {"XSHG": "600000", "XSHE": "000001"}


def bid(sym, time, price, qty, no):
    """A resting buy limit order of the market."""
    return (sym, time, 0, 2, price, qty, no, 0, 1, no)


@pytest.fixture
def crossed():
    """An engine of either exchange with latency 0 whose user buy of 100 at
    9.00 rests, then a market bid of 10.20 above the ask of 10.10 with no
    trade record for it: the replayed book stays crossed."""
    made = []

    def make(exchange):
        details = tv.create_stream_table(DETAIL_TYPES, 0, 1000)
        engine = tv.createMatchingEngineSimulator(
            "parked_%s_%d" % (exchange, len(made)), exchange,
            {"dataType": 0.0, "latency": 0.0, "outputOrderBook": 0.0, "outputInterval": 60000.0},
            table(quotes([]), QUOTE_TYPES), QUOTE_MAP, table(orders([]), ORDER_TYPES), ORDER_MAP, details, None,
            tv.create_stream_table(SNAPSHOT_TYPES, 0, 100))
        made.append(engine)
        sym = SYM[exchange]
        engine.insert_market(quotes([ask(sym, at(9, 31), 10.10, 1000, 1)]))
        order_id = int(engine.insert_order(orders([(sym, at(9, 31), 5, 9.0, 100, 1, 0)])).to_numpy()[0])
        engine.insert_market(quotes([bid(sym, at(9, 33), 10.20, 500, 2)]))
        return engine, details, sym, order_id

    yield make
    for engine in made:
        engine.drop()


def rows(details):
    frame = details.to_pandas()
    return list(zip(frame.orderId, frame.orderStatus, frame.tradeQty))


@pytest.mark.parametrize("exchange", ["XSHG", "XSHE"])
@pytest.mark.parametrize("cancel_open", [False, True])
def test_parked_requests_are_answered_at_the_reset(crossed, exchange, cancel_open):
    engine, details, sym, order_id = crossed(exchange)
    # Parked behind the crossed book: a cancel of the resting order, a new
    # order, and a cancel of an order that does not exist.
    engine.insert_order(orders([(sym, at(9, 33), 6, 0.0, 0, 1, order_id)]))
    new_id = int(engine.insert_order(orders([(sym, at(9, 33), 5, 9.5, 100, 1, 0)])).to_numpy()[0])
    engine.insert_order(orders([(sym, at(9, 33), 6, 0.0, 0, 1, 12345)]))
    assert rows(details) == [(order_id, 4, 0)]
    engine.reset(cancel_order=cancel_open)
    new_order_end = (new_id, 2, 100) if cancel_open else (new_id, -1, 0)
    assert rows(details) == [(order_id, 4, 0), (order_id, 2, 100), (12345, -2, 0), (new_id, 4, 0), new_order_end]
    assert len(engine.get_open_orders().to_pandas()) == 0


@pytest.mark.parametrize("exchange", ["XSHG", "XSHE"])
def test_a_parked_cancel_of_an_order_filled_meanwhile_is_refused_at_once(crossed, exchange):
    engine, details, sym, order_id = crossed(exchange)
    engine.insert_order(orders([(sym, at(9, 33), 6, 0.0, 0, 1, order_id)]))
    # A sell sweeps the bids down to 9.00: the order fills as a maker while its cancel waits.
    engine.insert_market(quotes([ask(sym, at(9, 34), 9.0, 700, 3)]))
    assert rows(details) == [(order_id, 4, 0), (order_id, 1, 100), (order_id, -2, 0)]
    # Nothing is left to answer at the reset.
    engine.reset(cancel_order=False)
    assert rows(details) == [(order_id, 4, 0), (order_id, 1, 100), (order_id, -2, 0)]
