"""The backtest tests run with the engine runtime started for each module;
a module that needs more set-up defines its own `runtime` fixture."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()
