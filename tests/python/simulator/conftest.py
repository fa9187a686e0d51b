"""Fixtures of the simulator tests: a running runtime and tick engines made
from DataFrames."""
import itertools

import pytest

import _tervanecpp as tv

from simulator_frames import (DETAIL_TYPES, ORDER_MAP, ORDER_TYPES, QUOTE_MAP, QUOTE_TYPES, SNAPSHOT_TYPES, orders,
                              quotes, table)

_names = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


@pytest.fixture
def details():
    return tv.create_stream_table(DETAIL_TYPES, 0, 1000)


@pytest.fixture
def make_engine(details):
    """Creates a tick engine for XSHE whose fills go to `details`; dropped afterwards."""
    made = []

    def make(name=None, output=None):
        name = name or "pysim_%d" % next(_names)
        engine = tv.createMatchingEngineSimulator(
            name, "XSHE", {"dataType": 0.0, "latency": -1.0, "outputOrderBook": 1.0, "outputInterval": 60000.0},
            table(quotes([]), QUOTE_TYPES), QUOTE_MAP, table(orders([]), ORDER_TYPES), ORDER_MAP,
            details if output is None else output, None, tv.create_stream_table(SNAPSHOT_TYPES, 0, 100))
        made.append(engine)
        return engine

    yield make
    for engine in made:
        try:
            engine.drop()
        except Exception:
            pass
