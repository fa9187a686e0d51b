"""Fixtures of the value-class tests: a running engine runtime and a way to
make engine values by engine code."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module", autouse=True)
def runtime():
    """The runtime runs for every test of a module; the built-ins are bound."""
    tv.tv_init([])
    yield
    tv.tv_uninit()


@pytest.fixture
def ev():
    """Evaluates script text in the engine and returns the wrapped value."""

    def evaluate(text):
        return tv._eval(tv._parseExpr(tv.String(text)))

    return evaluate


@pytest.fixture
def from_pandas_peak():
    """Table.from_pandas(frame) and the peak of Python allocations it made,
    measured after a first call has warmed the module's caches."""

    def convert(frame):
        import tracemalloc

        tv.Table.from_pandas(frame)
        tracemalloc.start()
        try:
            table = tv.Table.from_pandas(frame)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        return table, peak

    return convert
