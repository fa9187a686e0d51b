"""create_partial: fixed and open parameters, refusals (values that bind no
parameter included), aliases, and the call filling the open places in order."""
import inspect

import pytest

import _tervanecpp as tv


def recorder():
    calls = []

    def f(*args):
        calls.append([None if isinstance(a, tv.Void) else int(a) for a in args])
        return 0

    return calls, f


def over(signature_of, meta=None):
    """A function object over a recording callable, with the signature of
    `signature_of` (positional engine parameters a, b, c)."""
    calls, body = recorder()
    f = tv.FunctionDef(lambda a=None, b=None, c=None: body(a, b, c))
    f.set_meta(inspect.signature(signature_of), meta)
    return calls, f


@pytest.mark.parametrize(
    "args,kwargs,call_args,expected",
    [
        ((1,), {}, (2, 3), [1, 2, 3]),
        ((), {"c": 3}, (1, 2), [1, 2, 3]),
        ((), {"b": 2}, (1, 3), [1, 2, 3]),
    ],
)
def test_fixed_and_open_parameters(args, kwargs, call_args, expected):
    calls, f = over(lambda a, b, c: None)
    p = tv.create_partial(f, *args, **kwargs)
    assert isinstance(p, tv.FunctionDef) and tv.check_builtin_function(p) is False
    p(*call_args)
    assert calls[-1] == expected


def test_open_signature_allows_keywords():
    calls, f = over(lambda a, b, c: None)
    p = tv.create_partial(f, b=2)
    p(c=3, a=1)
    assert calls[-1] == [1, 2, 3]


def test_refusals():
    _, kw_only = over(lambda a, *, k: None)
    with pytest.raises(tv.NotSupportedError, match=r"^unsupport keyword_only param\.$"):
        tv.create_partial(kw_only, 1)
    # A positional value reaches a keyword-only place without an error.
    tv.create_partial(kw_only, 1, 2)
    _, var_kw = over(lambda a, **kw: None)
    with pytest.raises(tv.NotSupportedError, match=r"^unsupport create PartialFunctionDef with \*\*kwargs\.$"):
        tv.create_partial(var_kw, 1)
    with pytest.raises(TypeError):
        tv.create_partial(lambda x: x, 1)  # not a FunctionDef


@pytest.mark.parametrize(
    "args,kwargs,match",
    [
        ((1, 2, 3, 4), {}, r"takes at most 3 arguments, 4 given"),
        ((), {"zz": 1}, r"has no parameter 'zz'"),
        ((1,), {"b": 2, "zz": 1}, r"has no parameter 'zz'"),
    ],
)
def test_values_that_bind_nothing_are_refused(args, kwargs, match):
    _, f = over(lambda a, b, c: None)
    with pytest.raises(tv.ProgrammingError, match=r"^create_partial: .*" + match):
        tv.create_partial(f, *args, **kwargs)


def test_positional_only_and_var_positional():
    calls, f = over(lambda a, /, b: None)
    with pytest.raises(tv.ProgrammingError, match=r"has no parameter 'a'"):
        tv.create_partial(f, a=5)  # a positional-only parameter takes no keyword
    p = tv.create_partial(f, 5)
    p(2)
    assert calls[-1] == [5, 2, None]
    calls, g = over(lambda a, *rest: None)
    q = tv.create_partial(g)
    q(1, 2)
    assert calls[-1] == [1, 2, None]
    # Values past the leading parameters go to the variadic place.
    r = tv.create_partial(g, 1, 2, 3)
    r()
    assert calls[-1] == [1, 2, 3]


def test_partial_of_a_builtin_without_a_signature():
    inc = tv.create_partial(tv._add, 10)
    assert int(inc(5)) == 15
    assert str(tv._each(inc, tv._global_exec("[1, 2]"))) == "[11,12]"
    with pytest.raises(tv.ProgrammingError, match=r"^create_partial: 'add' takes at most 2 arguments, 3 given"):
        tv.create_partial(tv._add, 1, 2, 3)
    with pytest.raises(tv.ProgrammingError, match=r"^create_partial: 'add' has no named parameters"):
        tv.create_partial(tv._add, y=1)


def test_aliases_fix_the_parameter_they_name():
    calls, f = over(lambda a, b, c: None, {"second": "b"})
    p = tv.create_partial(f, second=2)
    p(1, 3)
    assert calls[-1] == [1, 2, 3]


def test_partial_of_a_builtin_with_a_signature():
    add = tv._funcByName(tv.String("add"))
    add.set_meta(inspect.signature(lambda x, y: None), None)
    inc = tv.create_partial(add, y=1)
    assert int(inc(41)) == 42
    assert str(tv._each(inc, tv._global_exec("[1, 2]"))) == "[2,3]"
