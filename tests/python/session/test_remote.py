"""Remote connections: connect reaches the engine's refusal; the argument
rules and the refusing constructors."""
import pytest

import _tervanecpp as tv


def test_connect_is_refused_by_the_engine():
    with pytest.raises(RuntimeError, match="remote nodes are not supported by this engine"):
        tv.RemoteConnectionImpl.connect("localhost", 8848, "admin", "123456")


@pytest.mark.parametrize("port", [8848.0, "8848", 2**31, -(2**31) - 1])
def test_connect_checks_the_port(port):
    with pytest.raises(TypeError):
        tv.RemoteConnectionImpl.connect("localhost", port, "admin", "123456")


def test_remote_classes_cannot_be_constructed():
    with pytest.raises(TypeError, match=r"^_tervanecpp\.RemoteSession: No constructor defined!$"):
        tv.RemoteSession()
    sub = type("Sub", (tv.RemoteSession,), {})
    with pytest.raises(TypeError, match=r"Sub: No constructor defined!$"):
        sub()
    with pytest.raises(TypeError, match="No constructor defined!$"):
        tv.RemoteConnectionImpl()
    assert issubclass(tv.RemoteSession, tv.Session)
    assert issubclass(tv.RemoteConnectionImpl, tv.ConnectionImpl)
