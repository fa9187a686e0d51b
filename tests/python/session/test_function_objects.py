"""Function objects over Python callables and script code: the signature
driving the call, names, engine parameters and defaults, results, arguments
that are the engine's own values, and introspection of engine functions."""
import inspect
import weakref

import pytest

import _tervanecpp as tv

DFLT = tv.Void.DFLT_VALUE


def test_callable_signature_drives_the_call():
    seen = []

    def f(a, b=5, c=DFLT):
        seen.append((a, b, c))
        return a

    g = tv.FunctionDef(f, name="g")
    assert int(g(1)) == 1 and int(seen[-1][1]) == 5
    g(1, c=3)
    assert int(seen[-1][2]) == 3
    g(b=2, a=7)
    assert int(seen[-1][0]) == 7 and int(seen[-1][1]) == 2
    with pytest.raises(tv.ProgrammingError, match=r"^g missing 1 required positional arguments: a$"):
        g(b=1)
    assert repr(g) == "FunctionDef(g)" and str(g) == "g"
    assert repr(tv.FunctionDef(lambda: 1)) == "FunctionDef(<lambda>)"
    assert int(g.type) == 20 and tv.check_builtin_function(g) is False


def test_name_and_flags_are_keyword_only():
    with pytest.raises(TypeError):
        tv.FunctionDef(lambda x: x, "g")
    assert tv.check_aggregate_function(tv.FunctionDef(lambda x: x, aggregation=True)) is True
    assert tv.check_aggregate_function(tv.FunctionDef(lambda x: x, aggregation=None)) is False


def test_engine_parameters_and_defaults():
    received = []

    def f(x, y=2):
        received.append(y)
        return x

    # Run by engine code, the engine fills the default: a LONG 2.
    assert int(tv._global_exec("h(1)", {"h": tv.FunctionDef(f)})) == 1
    assert type(received[-1]) is tv.Long and int(received[-1]) == 2
    # *args and keyword-only parameters become ordinary engine parameters.
    tv.FunctionDef(lambda *args: 1)
    tv.FunctionDef(lambda a, *, k=1: a)
    assert int(tv._global_exec("s(7)", {"s": tv.FunctionDef(lambda *args: args[0])})) == 7


def test_results_and_arguments():
    assert isinstance(tv.FunctionDef(lambda: None)(), tv.Void)
    assert int(tv.FunctionDef(lambda: 5)()) == 5
    assert str(tv.FunctionDef(lambda: "text")()) == "text"

    # The callable gets the engine's own vector: a change in place is seen by the caller.
    def grow(v):
        tv._append_(v, 4)
        return v

    result = tv._global_exec("v = [1, 2, 3]; g(v); v", {"g": tv.FunctionDef(grow)})
    assert str(result) == "[1,2,3,4]"



def _bump_first(x):
    """A Python callable that adds one to the first element in place."""
    x[0] = x[0].to_python() + 1
    return x[0]


def _bump_inner(x):
    inner = x[0]
    inner[0] = inner[0].to_python() + 1
    return inner[0]


@pytest.mark.parametrize("definition, expected", [
    ("def fd(x = [1.0]) { return g(x) }", [2, 2, 2]),
    ("def fd(x = [[1.0], [5.0]]) { return h(x) }", [2, 2, 2]),
    ("fd = def (x = [1.0]) { return g(x) }", [2, 2, 2]),
    ('def fd(t = table([1] as a)) { tableInsert(t, 2); return size(t) }', [2, 2, 2]),
    # A shared table is one object wherever it is named, a default too.
    ('st = streamTable(1:0, ["a"], ["INT"]); def fd(t = st) { tableInsert(t, 2); return size(t) }', [1, 2, 3]),
])
def test_a_default_holds_like_a_literal(definition, expected):
    """Each call gets the default as first written, whatever an earlier call
    (a Python callable included) did to the value it was given."""
    s = tv.Session()
    s.exec(definition, {"g": tv.FunctionDef(_bump_first, name="g"), "h": tv.FunctionDef(_bump_inner, name="h")})
    assert s.exec("[fd(), fd()]").to_list() + [s.exec("fd()").to_python()] == expected


def test_unconvertible_result_and_default():
    f = tv.FunctionDef(lambda: object())
    with pytest.raises(tv.DataError):
        f()
    with pytest.raises(tv.DataError):
        tv.FunctionDef(lambda x=object(): x)


def test_python_errors_reach_the_caller_unchanged():
    def boom(x):
        raise ValueError("boom %d" % int(x))

    f = tv.FunctionDef(boom)
    with pytest.raises(ValueError, match="^boom 1$") as info:
        f(1)
    assert info.traceback[-1].name == "boom"
    with pytest.raises(ValueError, match="^boom 2$"):
        tv._global_exec("b(2)", {"b": f})
    with pytest.raises(ValueError, match="^boom 3$"):
        tv._each(f, tv._global_exec("[3, 4]"))
    with pytest.raises(tv.DatabaseError, match="^ValueError: boom 4"):
        tv._global_call("call", f, 4)
    # The stack is as before: the next call runs normally.
    assert int(tv._global_exec("1 + 1")) == 2


def test_function_from_script_code():
    f = tv.FunctionDef("def (a, b = 3) { return a + b }")
    params = list(f.signature.parameters.values()) if hasattr(f, "signature") else None
    assert int(f(1)) == 4 and int(f(1, 1)) == 2 and int(f(a=2)) == 5
    g = tv.FunctionDef("x -> x * 2")
    assert int(g(21)) == 42
    for text in ["1 + 2", "[1, 2]", "`a"]:
        with pytest.raises(tv.ProgrammingError, match=r"^Invalid user defined function code\.$"):
            tv.FunctionDef(text)
    with pytest.raises(Exception):
        tv.FunctionDef("def (")
    assert params is None  # no Python attribute is added


def test_script_code_signature_through_partial_application():
    f = tv.FunctionDef("def (a, b = 3) { return a + b }")
    # create_partial reads the signature: b is open with the default marker.
    p = tv.create_partial(f, 10)
    assert int(p()) == 13 and int(p(1)) == 11
    assert int(tv.create_partial(tv.FunctionDef("def () { return 7 }"))()) == 7


def test_state_flag_goes_on_a_copy():
    assert tv.get_function_info("cumsum")["is_seq"] is False
    seq = tv.FunctionDef("cumsum", state=True)
    assert str(seq(tv._global_exec("[1, 2, 3]"))) == "[1,3,6]"
    assert tv.get_function_info("cumsum")["is_seq"] is False
    assert str(tv._cumsum(tv._global_exec("[1, 2]"))) == "[1,3]"
    # A native built-in has no parameter list: positional arguments only.
    with pytest.raises(TypeError):
        tv.FunctionDef("cumsum", True)


def test_get_function_info_and_checks():
    info = tv.get_function_info("abs")
    assert list(info) == ["is_agg", "is_seq", "min_param", "max_param", "agg_count"]
    assert info["min_param"] == 1 and info["max_param"] == 1 and info["is_agg"] is False
    assert tv.get_function_info("noSuchFunctionAtAll") is None
    assert tv.check_aggregate_function(tv._sum) is True
    assert tv.check_aggregate_function(tv._sum, 3) is True  # count 0: any number
    assert tv.check_aggregate_function(tv._abs, 1) is False
    assert tv.check_aggregate_function(tv._abs, -1) is False
    assert tv.check_builtin_function(tv._abs) is True
    with pytest.raises(tv.ProgrammingError, match=r"^Except FunctionDef\.$"):
        tv.check_aggregate_function(42)
    with pytest.raises(tv.ProgrammingError, match=r"^Except FunctionDef\.$"):
        tv.check_builtin_function("abs")
    with pytest.raises(tv.ProgrammingError, match=r"^Except Constant\.$"):
        tv.check_is_nothing(42)
    assert tv.check_is_nothing(tv.Int(1)) is False
    assert tv.check_is_nothing(tv._global_exec("[1, 2]")) is False
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.check_is_nothing(tv.Constant())


def test_checks_before_the_runtime_and_attribute_identity(run_python):
    result = run_python(
        """
        import _tervanecpp as tv
        before = tv._abs
        print(tv.check_builtin_function(tv._abs))
        try:
            tv.check_aggregate_function(tv._abs)
        except tv.InterfaceError as e:
            print(e)
        try:
            tv.get_function_info("abs")
        except tv.InterfaceError as e:
            print(e)
        tv.tv_init([])
        c = tv.DefaultSessionConnectionImpl.create()
        with c:
            tv.tv_init([])
        print(tv._abs is before, tv.check_builtin_function(tv._abs), int(tv._abs(-2)))
        tv.tv_uninit()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "False",
        "Invalid Reference of Object.",
        "Please initialize Kalvero runtime first",
        "True True 2",
    ]


def test_subclass_instances_call_like_the_base():
    class Named(tv.FunctionDef):
        pass

    f = Named(lambda x: int(x) + 1, name="inc")
    assert int(f(1)) == 2 and repr(f) == "FunctionDef(inc)"
    f.note = "attributes are allowed"
    assert int(f.__call__(2)) == 3
    with pytest.raises(tv.ProgrammingError, match="^inc missing 1 required positional arguments: x$"):
        f()


def test_registration_order_of_the_session_classes_and_functions():
    names = list(vars(tv))
    order = [
        "fast_convert", "Session", "RemoteSession", "ConnectionImpl", "BaseConnectionImpl", "RemoteConnectionImpl",
        "ContextImpl", "DefaultSessionConnectionImpl", "MetaCodeContextImpl", "EmptyContextImpl", "Constant",
        "FunctionDef", "MetaCode", "create_partial", "NotSupportedError", "check_aggregate_function",
        "check_builtin_function", "check_is_nothing", "get_function_info",
    ]  # fmt: skip
    assert [n for n in names if n in order] == order


def test_builtin_attributes_of_names_the_engine_lacks_and_bang_names():
    lacking = tv._convertExcelFormula
    assert tv.check_builtin_function(lacking) is True
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        lacking(1)
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.check_aggregate_function(lacking)
    assert repr(tv._append_) == "FunctionDef(append!)"
    assert tv._sort is not tv._sort_


def test_arguments_a_callable_keeps_or_lets_go():
    # Dictionaries, ANY vectors and tables the engine passes: the ones the
    # callable keeps (or returns) stay as they were; the ones it lets go, even
    # when it holds a weak reference, are gone once the call ends.
    kept, weak, returned = [], [], []

    def f(d, v, t):
        n = int(d["n"])
        if n == 5:
            raise ValueError("five")
        if n % 2 == 0:
            kept.append((d, v, t))
        else:
            weak.append((weakref.ref(d), weakref.ref(v), weakref.ref(t)))
        return t if n == 3 else n

    h = tv.FunctionDef(f)
    for n in range(7):
        script = 'h(dict(["n"], [%d]), [%d, "a"], table([%d] as c))' % (n, n, n)
        if n == 5:
            with pytest.raises(ValueError, match="^five$"):
                tv._global_exec(script, {"h": h})
            continue
        returned.append(tv._global_exec(script, {"h": h}))
    assert [(type(d), type(v), type(t)) for d, v, t in kept] == [(tv.Dictionary, tv.AnyVector, tv.Table)] * 4
    assert [(int(d["n"]), int(v[0]), str(v[1]), t["c"].to_list()) for d, v, t in kept] == [
        (n, n, "a", [n]) for n in (0, 2, 4, 6)]
    assert len({id(d) for d, _, _ in kept}) == 4
    assert [[ref() for ref in refs] for refs in weak] == [[None] * 3] * 2
    assert [r["c"].to_list() if isinstance(r, tv.Table) else int(r) for r in returned] == [0, 1, 2, [3], 4, 6]
