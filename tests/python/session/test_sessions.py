"""Sessions and the module's script functions: exec with and without
variables, variable key rules, calls by name, undef, Python subclasses of
Session, and the script functions on the current connection."""
import threading

import pytest

import _tervanecpp as tv


def test_exec_with_and_without_vars():
    s = tv.Session()
    assert int(s.exec("1 + 2")) == 3
    assert int(s.exec("1 + 2", None)) == 3
    assert int(s.exec(scripts="3", vars={})) == 3
    assert int(s.exec("a * 2", {"a": 21})) == 42
    # The first of two keys with the same text wins; bytes keys count.
    assert int(s.exec("a", {"a": 1, b"a": 2})) == 1
    assert int(s.exec("b", {b"b": 5})) == 5
    # Variables of a run are not left in the session.
    with pytest.raises(Exception):
        s.exec("a")


@pytest.mark.parametrize("vars", [[("a", 1)], {1: 2}, "a"])
def test_exec_refuses_vars_that_are_no_dict_of_text(vars):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        tv.Session().exec("1", vars)


def test_exec_refuses_an_unconvertible_value():
    with pytest.raises(tv.DataError):
        tv.Session().exec("1", {"a": object()})


def test_variable_key_rules():
    s = tv.Session()
    assert s.variable({"x": 1, b"y": 2}) is True
    assert int(s.exec("x + y")) == 3
    assert s.variable({}) is True
    for key in [3, 1.5, (b"z",)]:
        with pytest.raises(tv.ProgrammingError, match=r"^non-string key in upload dictionary is not allowed\.$"):
            s.variable({key: 1})
    with pytest.raises(TypeError):
        s.variable([("x", 1)])


def test_call_by_name():
    s = tv.Session()
    assert int(s.call("add", 1, 2)) == 3
    # print writes 1 to the session's output, the call's result 2 comes second.
    s.exec("def two() { print(1); return 2 }; def nothing() { x = 1 }")
    assert int(s.call("two")) == 2
    assert isinstance(s.call("nothing"), tv.Void)
    with pytest.raises(TypeError):
        s.call(name="add")  # the name is positional only


def test_failing_call_raises_database_error_and_restores_the_output():
    s = tv.Session()
    with pytest.raises(tv.DatabaseError, match=r"^Function nosuch is not defined\.$"):
        s.call("nosuch")
    with pytest.raises(tv.DatabaseError, match="Function add takes"):
        s.call("add", 1)
    assert int(s.call("add", 2, 3)) == 5
    assert int(s.exec("7")) == 7


def test_undef():
    s = tv.Session()
    assert s.undef("absent") is None
    s.exec("q = 1")
    s.undef("q")
    with pytest.raises(Exception):
        s.exec("q")


def test_session_subclasses_forward_to_their_methods():
    class OnlyExec(tv.Session):
        def exec(self, script, vars=None):
            return "ran " + script

    class WithVars(tv.Session):
        def vars(self, d):
            self.seen = d
            return 1

    o = OnlyExec()
    assert o.exec("x") == "ran x"
    for call, name in [
        (lambda: o.call("add", 1), "call"),
        (lambda: o.variable({}), "vars"),
        (lambda: o.undef("x"), "undef"),
        (lambda: tv.Session.exec(WithVars(), "1"), "exec"),
    ]:
        with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "TervaneSession::' + name + '"$'):
            call()
    w = WithVars()
    assert w.variable({"a": 1}) is True and w.seen == {"a": 1}


def test_global_functions_run_on_the_current_connection():
    tv._global_exec("rootOnly = 1")
    c = tv.DefaultSessionConnectionImpl.create()
    with c as entered:
        assert entered is c
        assert tv._global_vars({"inner": 5})
        assert int(tv._global_exec("inner + 1")) == 6
        assert int(tv._global_call("add", 1, 2)) == 3
        assert int(tv._global_sql("inner", None)) == 5
        with pytest.raises(Exception):
            tv._global_exec("rootOnly")
        tv._global_undef("inner")
        with pytest.raises(Exception):
            tv._global_exec("inner")
    assert int(tv._global_exec("rootOnly")) == 1
    assert int(tv._global_exec("x", {"x": 4})) == 4
    tv._global_undef("rootOnly")


def test_global_functions_on_two_threads_use_their_own_sessions():
    results = {}

    def work(k):
        tv._global_exec("mine = %d" % k)
        for _ in range(50):
            assert int(tv._global_exec("mine")) == k
        results[k] = int(tv._global_call("add", k, 1))

    threads = [threading.Thread(target=work, args=(k,)) for k in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {1: 2, 2: 3}


def test_session_of_a_connection_shares_its_engine_session():
    c = tv.DefaultSessionConnectionImpl.create()
    c.sql("shared = 9")
    s = c.session()
    assert type(s) is tv.Session
    assert int(s.exec("shared")) == 9
