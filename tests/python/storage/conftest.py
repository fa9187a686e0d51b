"""Fixtures of the storage tests: a running engine runtime."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module", autouse=True)
def runtime(request, tmp_path_factory):
    """The runtime runs for every test of a module, with its home in a fresh
    directory (the value: stored databases and catalogs live there); the
    built-ins are bound. A module's RUNTIME_ARGUMENTS are added to the
    start-up arguments."""
    home = tmp_path_factory.mktemp("home")
    tv.tv_init(["-home", str(home)] + list(getattr(request.module, "RUNTIME_ARGUMENTS", [])))
    yield home
    tv.tv_uninit()
