"""Fixtures of the conversion tests: a running engine runtime."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module", autouse=True)
def runtime():
    """The runtime runs for every test of a module; the built-ins are bound."""
    tv.tv_init([])
    yield
    tv.tv_uninit()
