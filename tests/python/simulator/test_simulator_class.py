"""MatchingEngineSimulator over a tick engine fed from DataFrames."""
import logging

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

from simulator_frames import ORDER_TYPES, QUOTE_TYPES, ask, at, orders, quotes, table


def test_orders_fill_rest_and_show_in_open_orders_and_snapshot(make_engine, details):
    engine = make_engine()
    assert engine.insert_market(quotes([ask("000001", at(9, 31), 10.0, 1000, 1)])) is None
    ids = engine.insert_order(orders([("000001", at(9, 32), 5, 10.0, 200, 1, 0),
                                      ("000001", at(9, 32), 5, 9.0, 100, 1, 0)]))
    assert type(ids).__name__ == "Vector"
    ids = list(ids.to_numpy())
    assert len(ids) == 2 and ids[0] < ids[1]

    rows = details.to_pandas()
    fills = rows[rows.orderStatus.isin([0, 1])]
    assert list(zip(fills.orderId, fills.tradePrice, fills.tradeQty)) == [(ids[0], 10.0, 200)]

    open_orders = engine.get_open_orders().to_pandas()
    assert list(open_orders.iloc[:, 0]) == [ids[1]]
    assert len(engine.get_open_orders("000001").to_pandas()) == 1
    assert list(engine.symbol_list.to_numpy()) == ["000001"]
    assert type(engine.get_snapshot()).__name__ == "Table"
    assert type(engine.get_snapshot("000001")).__name__ == "Table"

    engine.reset(cancel_order=True)
    assert len(engine.get_open_orders().to_pandas()) == 0


@pytest.mark.parametrize("price, direction", [(np.nan, 1), (np.inf, 2), (0.0, 1), (-10.0, 2), (10.0, 7), (10.0, 0)])
def test_orders_without_a_usable_price_or_direction_are_refused(make_engine, details, price, direction):
    engine = make_engine()
    engine.insert_market(quotes([ask("000001", at(9, 31), 10.0, 1000, 1)]))
    engine.insert_order(orders([("000001", at(9, 32), 5, price, 200, direction, 0)]))
    rows = details.to_pandas()
    assert list(rows.orderStatus) == [4, -1]
    # Both rows report the direction the order gave.
    assert list(rows.direction) == [direction, direction]
    assert len(engine.get_open_orders().to_pandas()) == 0
    # A market order takes no price of its own.
    engine.insert_order(orders([("000001", at(9, 33), 0, np.nan, 200, 1, 0)]))
    assert list(details.to_pandas().orderStatus)[2:] == [4, 1]


@pytest.mark.parametrize("record, message", [
    (("000001", at(9, 32), 0, 2, -10.0, 100, 2, 0, 1, 2), "has a negative price"),
    (("000001", at(9, 32), 1, 0, -10.0, 100, 2, 1, 1, 2), "has a negative price"),
    (("000001", at(9, 32), 0, 2, 10.0, 100, 2, 0, 7, 2), "has the direction 7, which is not 1 (buy) or 2 (sell)"),
    (("000001", at(9, 32), 0, 1, 0.0, 100, 2, 0, 0, 2), "has the direction 0, which is not 1 (buy) or 2 (sell)"),
    # The Shenzhen tape shows every order before it trades.
    (("000001", at(9, 32), 1, 0, 10.0, 100, 77, 1, 1, 2), "has a trade of the order 77, which its book does not hold"),
], ids=["limit order", "deal", "direction 7", "direction 0", "deal of an order never shown"])
def test_a_tick_record_with_a_negative_price_or_no_side_refuses_the_table(make_engine, details, record, message):
    engine = make_engine()
    engine.insert_market(quotes([ask("000001", at(9, 31), 10.0, 1000, 1)]))
    with pytest.raises(RuntimeError) as error:
        engine.insert_market(quotes([ask("000001", at(9, 32), 10.5, 100, 9), record]))
    assert str(error.value).splitlines()[0] == (
        "[PLUGIN::MatchingEngineSimulator]: The tick record of 000001 in row 1 " + message +
        "; the quote table is refused.")
    # Nothing of the table reached the book, and no order row stands for a record.
    assert tv._rows(details) == 0
    book = engine.get_snapshot("000001").to_pandas()
    assert [p for p in book.offerPrice[0] if p > 0] == [10.0]


def test_class_identity_list_get_and_drop(make_engine):
    engine = make_engine("pysim_identity")
    assert isinstance(engine, tv.MatchingEngineSimulator) and isinstance(engine, tv.StreamEngine)
    assert engine.engine_type == tv.EngineType.ExtensionEngine == tv.MatchingEngineSimulator.engine_type
    assert engine.stat == {}
    assert repr(engine) == str(engine) == "ExtensionEngine(name=pysim_identity)"
    assert ("pysim_identity", tv.EngineType.ExtensionEngine, "admin") in tv.MatchingEngineSimulator.list()

    # An engine reaching Python as a value by another road is wrapped the same way.
    assert type(tv._eval(engine)) is tv.MatchingEngineSimulator
    again = tv.MatchingEngineSimulator.get("pysim_identity")
    assert type(again) is tv.MatchingEngineSimulator and repr(again) == repr(engine)
    missing = tv.MatchingEngineSimulator.get("no_such_engine")
    assert type(missing).__name__ == "Void"

    engine.drop()
    assert all(entry[0] != "pysim_identity" for entry in tv.MatchingEngineSimulator.list())
    with pytest.raises(Exception, match="must pass a engine to dropMatchEngine"):
        engine.drop()
    with pytest.raises(Exception, match="must pass a engine to setLimitPrice"):
        engine.set_limit_price(table(quotes([]), QUOTE_TYPES))
    # Once dropped, the engine is no simulator's any more: wrapping it fails.
    with pytest.raises(Exception, match="Unsupported StreamEngine: MATCHING_ENGINE_TICK"):
        tv._eval(engine)


def test_refusals_and_no_constructor(make_engine):
    with pytest.raises(TypeError, match="MatchingEngineSimulator: No constructor defined!"):
        tv.MatchingEngineSimulator()
    with pytest.raises(TypeError):
        tv.createMatchingEngineSimulator(name="x")
    engine = make_engine()
    with pytest.raises(Exception, match="name " + engine_name(engine) + " already exists"):
        make_engine(engine_name(engine))
    with pytest.raises(Exception, match="to Dictionary as it is an unsupported python type"):
        engine.set_prev_close([1, 2])
    assert engine.set_prev_close({"000001": 10.0}) is True


def engine_name(engine):
    return repr(engine)[len("ExtensionEngine(name="):-1]


def test_fills_reach_a_subscriber_of_a_shared_output(make_engine, details):
    import time

    tv._share(details, "pysim_shared_details")
    received = []
    topic = details.subscribe("fill_watch", lambda msg: received.append(tv._rows(msg)), msg_as_table=True,
                              throttle=0).submit()
    try:
        engine = make_engine()
        engine.insert_market(quotes([ask("000002", at(9, 31), 5.0, 500, 1)]))
        engine.insert_order(orders([("000002", at(9, 32), 5, 5.0, 300, 1, 0)]))
        end = time.time() + 60  # a bound on a hang
        while sum(received) < tv._rows(details) and time.time() < end:
            time.sleep(0.01)
        assert tv._rows(details) >= 1 and sum(received) == tv._rows(details)
    finally:
        topic.unsubscribe()


def test_creation_is_a_record_of_the_module_logger(make_engine, caplog, capfd):
    with caplog.at_level(logging.INFO, logger="_tervanecpp"):
        engine = make_engine()
        assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
            ("_tervanecpp", logging.INFO,
             "[PluginMatchingEngineSimulator] [PLUGIN::MatchingEngineSimulator]: created the stock tick engine %s."
             % engine_name(engine))]
        caplog.clear()
        logging.getLogger("_tervanecpp").setLevel(logging.WARNING)
        make_engine()
        assert caplog.records == []
    assert capfd.readouterr().err == ""
