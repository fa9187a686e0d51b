"""The quick slots of wrapper classes (to_python, d[key], calling a
FunctionDef, iterator steps, conversion of wrappers) behave as the general
method calls do: on objects of subclasses, and on objects made without
running their constructor."""
import pytest

import _tervanecpp as tv


def test_slots_reach_the_object_of_subclasses():
    class Named(tv.FunctionDef):
        pass

    assert Named(lambda a: a + 1, name="inc")(2).to_python() == 3
    d = tv.Dictionary.from_dict({"a": 1.5, "b": 2})
    assert d["a"].to_python() == 1.5 and [k.to_python() for k in iter(d)] == ["a", "b"]
    pair = tv.AnyVector.from_list([d["b"], "x"])  # a wrapper inside a converted list
    assert [e.to_python() for e in pair] == [2, "x"]


@pytest.mark.parametrize("call", [
    lambda: tv.Double.__new__(tv.Double).to_python(),
    lambda: tv.Scalar.__new__(tv.Scalar).to_python(),
    lambda: tv.Dictionary.__new__(tv.Dictionary)["a"],
    lambda: tv.FunctionDef.__new__(tv.FunctionDef)(1),
])
def test_objects_made_without_their_constructor_are_refused(call):
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        call()


def bare(cls):
    """An object of a Python subclass of `cls` whose constructor never ran."""
    sub = type("Sub" + cls.__name__, (cls,), {})
    return sub.__new__(sub)


# Bound methods reached through pybind11's own dispatch, on subclasses and on
# the classes themselves: each must refuse the object, not read it.
@pytest.mark.parametrize("call", [
    lambda: bare(tv.Dictionary)["a"],
    lambda: bare(tv.Dictionary).to_dict(),
    lambda: bare(tv.Dictionary).items(),
    lambda: str(bare(tv.Dictionary)),
    lambda: tv.Dictionary.__new__(tv.Dictionary).to_dict(),
    lambda: repr(tv.Dictionary.__new__(tv.Dictionary)),
    lambda: bare(tv.Dictionary).type,
    lambda: abs(bare(tv.Constant)),
    lambda: bare(tv.Double).is_null(),
    lambda: bare(tv.Double) + 1,
    lambda: bare(tv.Vector).to_numpy(),
    lambda: len(bare(tv.Table)),
    lambda: bare(tv.Set).to_set(),
    lambda: iter(bare(tv.DictionaryItems)),
    lambda: bare(tv.Session).exec("1"),
    lambda: bare(tv.ContextImpl).__enter__(),
])
def test_bound_methods_refuse_objects_made_without_their_constructor(call):
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        call()


def test_to_python_of_another_class_is_a_type_error():
    with pytest.raises(TypeError):
        tv.Scalar.to_python(object())


def test_converting_an_object_made_without_its_constructor_says_so():
    with pytest.raises(tv.Error, match="unsupport to convert null object"):
        tv.AnyVector.from_list([tv.Double.__new__(tv.Double)])
