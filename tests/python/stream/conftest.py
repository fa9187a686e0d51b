"""Fixtures of the streaming tests: a running runtime and unique share names."""
import itertools

import pytest

import _tervanecpp as tv

_names = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


@pytest.fixture
def shared_table():
    """Makes a shared stream table of LONG id and DOUBLE v under a new name."""

    def make(columns=None):
        st = tv.create_stream_table(columns or {"id": "LONG", "v": "DOUBLE"}, 0, 1000)
        name = "pyst_%d" % next(_names)
        tv._share(st, name)
        return st, name

    return make
