"""Connections and contexts: sql with and without a with block, nested
blocks, meta-code contexts and the connection they capture, MetaCode.eval
and its connection argument, and module calls inside a Python callable the
engine runs."""
import gc

import pytest

import _tervanecpp as tv


def test_sql_outside_a_block_runs_in_the_connection_and_leaves_the_stack():
    c = tv.DefaultSessionConnectionImpl.create()
    assert int(c.sql("v = 3; v")) == 3
    with pytest.raises(Exception):
        tv._global_exec("v")  # still the root connection
    with pytest.raises(Exception):
        c.sql("nosuchfunction(1)")
    with pytest.raises(Exception):
        tv._global_exec("v")
    assert int(c.sql("v + z", vars={"z": 1})) == 4
    with pytest.raises(TypeError):
        c.sql("v", {"z": 1})  # vars is keyword-only


def test_nested_blocks_leave_in_reverse_order():
    a = tv.DefaultSessionConnectionImpl.create()
    b = tv.DefaultSessionConnectionImpl.create()
    a.sql("name = `a")
    b.sql("name = `b")
    with a:
        assert str(tv._global_exec("name")) == "a"
        with b:
            assert str(tv._global_exec("name")) == "b"
            assert str(a.sql("name")) == "a"
        assert str(tv._global_exec("name")) == "a"
    with pytest.raises(Exception):
        tv._global_exec("name")


def test_connection_classes_have_no_constructor():
    for cls in [tv.ConnectionImpl, tv.BaseConnectionImpl, tv.DefaultSessionConnectionImpl, tv.RemoteConnectionImpl]:
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()
    assert type(tv.DefaultSessionConnectionImpl.create()) is tv.DefaultSessionConnectionImpl
    assert issubclass(tv.DefaultSessionConnectionImpl, tv.BaseConnectionImpl)
    assert issubclass(tv.MetaCodeContextImpl, tv.ContextImpl) and issubclass(tv.EmptyContextImpl, tv.ContextImpl)


def test_meta_code_context_captures_its_connection():
    c = tv.DefaultSessionConnectionImpl.create()
    c.sql("inner = 7")
    with c:
        m = tv.MetaCodeContextImpl.create()
    # Built outside the block, the code still runs on c.
    code = m.var("inner")
    assert int(code.eval(type("H", (), {"__tn_connection__": c})())) == 7
    with m as entered:
        assert entered is m
        call = tv._add(1, 2)
        assert type(call) is tv.MetaCode
    assert int(call.eval()) == 3
    assert int(tv._add(1, 2)) == 3


def test_contexts_keep_their_connection_alive():
    c = tv.DefaultSessionConnectionImpl.create()
    c.sql("kept = 11")
    with c:
        m = tv.MetaCodeContextImpl.create()
    del c
    gc.collect()
    code = m.var("kept")
    assert "kept" in str(code)
    # The root connection, cleared by tv_uninit, stays alive for its contexts.
    root = tv.MetaCodeContextImpl.create()
    e = tv.EmptyContextImpl.create()
    tv.tv_uninit()
    try:
        assert "x" in str(root.var("x"))
        with e:
            pass
    finally:
        tv.tv_init([])


def test_eval_connection_argument():
    tv._global_exec("evalVar = 5")
    m = tv.MetaCodeContextImpl.create()
    code = m.parse("evalVar + 1")
    assert int(code.eval()) == 6
    assert int(code.eval(None)) == 6
    for bad in [None, 1, "text"]:
        holder = type("H", (), {"__tn_connection__": bad})()
        with pytest.raises(tv.ProgrammingError, match=r"^Invalid Connection\.$"):
            code.eval(holder)
    with pytest.raises(AttributeError):
        code.eval(object())
    tv._global_undef("evalVar")


def test_callable_run_by_the_engine_works_on_the_calling_heap():
    c = tv.DefaultSessionConnectionImpl.create()
    c.sql("callerOnly = 40")
    seen = []

    def f(x):
        seen.append(int(tv._global_exec("callerOnly + 2")))
        seen.append(int(tv._add(x, 1)))  # built-ins run there too
        with pytest.raises(Exception):
            tv.EmptyContextImpl.create().__exit__(None, None, None)
        return x

    assert int(c.sql("g(5)", vars={"g": tv.FunctionDef(f)})) == 5
    assert seen == [42, 6]


def test_context_exit_without_enter_is_refused():
    e = tv.EmptyContextImpl.create()
    with pytest.raises(tv.ProgrammingError):
        e.__exit__(None, None, None)
    with e:
        with pytest.raises(tv.ProgrammingError):
            e.__enter__()  # already on the stack
