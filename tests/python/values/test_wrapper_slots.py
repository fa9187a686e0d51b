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


def test_to_python_of_another_class_is_a_type_error():
    with pytest.raises(TypeError):
        tv.Scalar.to_python(object())


def test_converting_an_object_made_without_its_constructor_says_so():
    with pytest.raises(tv.Error, match="unsupport to convert null object"):
        tv.AnyVector.from_list([tv.Double.__new__(tv.Double)])
