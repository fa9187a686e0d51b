"""Calling function objects: argument binding through a signature, the
missing-arguments message, trailing default placeholders, keyword aliases and
method binding."""
import gc
import inspect
import subprocess
import sys

import pytest

import _tervanecpp as tv

DFLT = tv.Void.DFLT_VALUE


def fresh(name):
    """A new function object over the built-in `name`, so signatures set by a
    test stay with it."""
    return tv._funcByName(tv.String(name))


def test_calls_run_the_engine_function(ev):
    total = tv._add(tv.Int(1), tv.Int(2))
    assert type(total) is tv.Int and int(total) == 3
    assert str(tv._typestr(ev("[1,2]"))) == "INT VECTOR"


def test_keywords_are_ignored_without_a_signature():
    assert int(tv._add(tv.Int(1), tv.Int(2), x=tv.Int(5))) == 3


def test_missing_arguments_with_a_signature():
    f = fresh("add")
    f.set_meta(inspect.signature(lambda b, a, c: None), None)
    with pytest.raises(tv.ProgrammingError, match=r"^add missing 2 required positional arguments: a, b$"):
        f(c=tv.Int(1))
    assert int(f(tv.Int(1), tv.Int(2))) == 3
    assert int(f(a=tv.Int(1), b=tv.Int(2))) == 3
    with pytest.raises(TypeError):
        f(tv.Int(1), tv.Int(2), tv.Int(3), tv.Int(4))  # bind_partial refuses
    g = fresh("add")
    g.set_meta(inspect.signature(lambda *, a, b: None), None)
    with pytest.raises(tv.ProgrammingError, match=r"^add missing 0 required positional arguments: $"):
        g(a=tv.Int(1), b=tv.Int(2))


def test_trailing_default_placeholders_are_trimmed():
    split = fresh("split")  # one to two parameters
    split.set_meta(inspect.signature(lambda text, delimiter=DFLT: None), None)
    assert list(split(tv.String("a,b"))) == ["a,b"]  # no delimiter: the whole text
    assert len(split(tv.String("a;b"), tv.String(";"))) == 2
    assert list(split(tv.String("a;b"), DFLT)) == ["a;b"]  # the engine's default
    # Placeholders beyond the optional parameters stay and reach the engine.
    with pytest.raises(Exception):
        split(tv.String("a"), DFLT, DFLT)


def test_keyword_aliases():
    f = fresh("add")
    f.set_meta(inspect.signature(lambda a, b: None), {"left": "a"})
    assert int(f(left=tv.Int(1), b=tv.Int(2))) == 3
    # The alias's value wins over the target given directly.
    assert int(f(left=tv.Int(1), a=tv.Int(100), b=tv.Int(2))) == 3


def test_function_objects_without_an_engine_function():
    # Before the runtime's start a built-in says so, not that it is empty.
    done = subprocess.run(
        [sys.executable, "-c", "import _tervanecpp as tv\ntry:\n    tv._add(1, 2)\nexcept tv.InterfaceError as e:\n    print(e)\n"],
        capture_output=True, text=True, timeout=120,
    )
    assert done.stdout == "Please initialize Kalvero runtime first\n", done.stderr
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv._tensor(tv.Int(1))  # a name the engine does not know (no tensor type)


def test_method_binding_keeps_the_function_alive():
    class Holder:
        add = fresh("add")

    h = Holder()
    bound = h.add
    assert int(Holder.__dict__["add"].__get__(tv.Int(1), None)(tv.Int(2))) == 3
    # The instance comes first; on the class the instance is None.
    with pytest.raises(tv.DataError):
        bound(tv.Int(1))  # add(<Holder>, 1): a Holder does not convert
    assert str(fresh("typestr").__get__(tv.Int(1), None)()) == "INT"
    method = fresh("add").__get__(tv.Int(40), None)
    gc.collect()
    assert int(method(tv.Int(2))) == 42
    assert method.__doc__.splitlines()[0] == "(*args, **kwargs) -> object"


FIVE = tv.Int(5)


# Positional calls bind as the signature's bind_partial would: the arguments,
# then the defaults of the parameters left out; a missing argument or one too
# many fails the same way through either path.
@pytest.mark.parametrize("signature, args, kwargs, expected", [
    (lambda a, b: None, (tv.Int(1), tv.Int(2)), {}, 3),
    (lambda a, b=FIVE: None, (tv.Int(1),), {}, 6),
    (lambda a=FIVE, b=FIVE: None, (), {}, 10),
    (lambda a, /, b=FIVE: None, (tv.Int(2),), {}, 7),
    (lambda a, b=FIVE: None, (tv.Int(1),), {"b": tv.Int(1)}, 2),
    (lambda a, *rest: None, (tv.Int(1), tv.Int(2)), {}, 3),
    (lambda a, b: None, (tv.Int(1),), {}, r"^add missing 1 required positional arguments: b$"),
    (lambda a, b=FIVE: None, (tv.Int(1), tv.Int(2), tv.Int(3)), {}, TypeError),
])  # fmt: skip
def test_positional_binding(signature, args, kwargs, expected):
    f = fresh("add")
    f.set_meta(inspect.signature(signature), None)
    if expected is TypeError:
        with pytest.raises(TypeError):
            f(*args, **kwargs)
    elif isinstance(expected, str):
        with pytest.raises(tv.ProgrammingError, match=expected):
            f(*args, **kwargs)
    else:
        assert int(f(*args, **kwargs)) == expected


def test_script_functions_take_their_defaults():
    f = tv.FunctionDef("def(a, b=10) { return a + b }", state=False)
    assert int(f(1)) == 11 and int(f(1, 2)) == 3 and int(f(b=1, a=2)) == 3
