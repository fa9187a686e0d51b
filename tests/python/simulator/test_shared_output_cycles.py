"""A simulator whose order-detail output is a shared table, fed by one
session while another holds that table and calls into the engine from the
function of its statement. The feed writes the table while it holds the
engine; the statement holds the table while it asks for the engine: neither
may wait for the other for ever, and nothing is refused, since the feed
takes the table before the engine. (Before, both sessions blocked for good.)

The loops are bounded in rounds. A watchdog (faulthandler's own thread,
which needs no GIL) prints every thread's stack and ends the process when no
step ended for a minute."""
import itertools
import threading

import pytest

import _tervanecpp as tv

from stall_watchdog import Watchdog

from simulator_frames import (DETAIL_TYPES, ORDER_MAP, ORDER_TYPES, QUOTE_MAP, QUOTE_TYPES, SNAPSHOT_TYPES, ask, at, orders,
                              quotes, table)

ROUNDS = 20
QTY = 100
_names = itertools.count()


@pytest.fixture
def shared_output():
    """A simulator over XSHE ticks whose order details go to the shared table pySimOut."""
    s = tv.Session()
    s.exec("share(table(1000:0, %s, %s), `pySimOut)" % (list(DETAIL_TYPES), list(DETAIL_TYPES.values())))
    out = s.exec("pySimOut")
    engine = tv.createMatchingEngineSimulator(
        "pySimCycle_%d" % next(_names), "XSHE",
        {"dataType": 0.0, "latency": -1.0, "outputOrderBook": 1.0, "outputInterval": 60000.0},
        table(quotes([]), QUOTE_TYPES), QUOTE_MAP, table(orders([]), ORDER_TYPES), ORDER_MAP, out, None,
        tv.create_stream_table(SNAPSHOT_TYPES, 0, 100))
    yield s, engine
    try:
        engine.drop()
    finally:
        tv._undef("pySimOut", tv.SHARED)


def buy(i, symbol="000001"):
    """A resting buy of QTY at 9.00: one acknowledgement row."""
    return orders([(symbol, at(10, 0, i), 5, 9.0, QTY, 1, i)])


# What the updating session's function does with the engine.
CALLS = {
    "open orders": lambda engine, i: engine.get_open_orders(),
    "symbol list": lambda engine, i: engine.symbol_list,
    "snapshot": lambda engine, i: engine.get_snapshot(),
    # A quote of a symbol with no orders: the feed holds the output table
    # (the statement's own) and writes no row.
    "feed": lambda engine, i: engine.insert_market(quotes([ask("000009", at(10, 0, i), 20.0, 10, 1000 + i)])),
}


@pytest.mark.parametrize("call", list(CALLS))
def test_a_feed_and_a_statement_holding_the_output_never_wait_in_a_circle(shared_output, call):
    """Session X feeds orders (from Python) and sells that fill them (a
    script's tableInsert into the engine), each writing rows to pySimOut;
    session Y runs `update pySimOut set orderQty = orderQty + g(i)`, where g
    calls into the engine. Every statement completes, none refused, and
    each update applied whole: every row's quantity grew by the updates that
    came after it."""
    s, engine = shared_output
    engine.insert_market(quotes([ask("000001", at(9, 59), 10.0, 1000, 1)]))
    engine.insert_order(buy(0))
    assert s.exec("exec orderStatus from pySimOut").to_list() == [4]
    done, errors = [0, 0], []

    def g(i):
        CALLS[call](engine, int(i))
        return 1

    with Watchdog() as watchdog:
        def feeder():
            x = tv.Session()
            for i in range(1, ROUNDS * 2 + 1):
                try:
                    if i % 2:
                        engine.insert_order(buy(i))
                    else:
                        x.exec("tableInsert(eng, q)", {"eng": engine, "q": table(quotes(
                            [("000001", at(10, 0, i), 0, 2, 9.0, QTY, 0, i, 2, i)]), QUOTE_TYPES)})
                    done[0] += 1
                except Exception as e:  # noqa: BLE001 - nothing may fail
                    errors.append(repr(e))
                watchdog.step()

        def updater():
            y = tv.Session()
            function = tv.FunctionDef(g)
            for i in range(1, ROUNDS + 1):
                try:
                    y.exec("update pySimOut set orderQty = orderQty + g(%d)" % i, {"g": function})
                    done[1] += 1
                except Exception as e:  # noqa: BLE001 - nothing may fail
                    errors.append(repr(e))
                watchdog.step()

        threads = [threading.Thread(target=f) for f in (feeder, updater)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors[:5] == []
    assert done == [ROUNDS * 2, ROUNDS]
    rows = s.exec("select * from pySimOut").to_pandas()
    # An acknowledgement of every order, and fills.
    assert (rows.orderStatus == 4).sum() == ROUNDS + 1
    assert (rows.orderStatus == 1).sum() > 0
    grown = list(rows.orderQty - QTY)
    assert grown[0] == ROUNDS and all(a >= b >= 0 for a, b in zip(grown, grown[1:])), grown
