"""Python subclasses of Constant, Scalar and Vector supply operations by
methods named after them; missing ones are pure-virtual errors."""
import pytest

import _tervanecpp as tv


def pure(name):
    return r'^Tried to call pure virtual function "' + name + '"$'


def test_constant_subclass_with_only_a_text():
    class Text(tv.Constant):
        def OperatorStr(self):
            return "text"

    t = Text()
    assert str(t) == "text"
    cases = [
        (repr, "TervaneConstant::OperatorRepr"),
        (lambda x: x.is_null(), "TervaneConstant::isNull"),
        (lambda x: x.type, "TervaneConstant::getDataType"),
        (lambda x: x.form, "TervaneConstant::getDataForm"),
        (lambda x: x + 1, "TervaneConstant::OperatorAdd"),
        (lambda x: 1 + x, "TervaneConstant::OperatorAddR"),
        (lambda x: x == 1, "TervaneConstant::OperatorEQ"),
        (lambda x: -x, "TervaneConstant::OperatorNeg"),
        (bool, "TervaneConstant::OperatorBool"),
        (int, "TervaneConstant::OperatorInt"),
    ]
    for operation, name in cases:
        with pytest.raises(RuntimeError, match=pure(name)):
            operation(t)
    # Membership is not forwarded: the empty value is refused.
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.Int(1) in t


def test_constant_subclass_results_are_converted():
    class Full(tv.Constant):
        def __init__(self, truth):
            super().__init__()
            self.truth = truth

        def OperatorBool(self):
            return self.truth

        def OperatorInt(self):
            return 7.9

        def OperatorRepr(self):
            return b"bytes repr"

        def isNull(self):
            return self.truth

        def getDataType(self):
            return "any object"

        def OperatorAdd(self, other):
            return ("added", other)

        def OperatorLT(self, other):
            return other

    assert bool(Full(0)) is False
    assert bool(Full([1])) is True
    assert int(Full(0)) == 7
    assert repr(Full(0)) == "bytes repr"
    assert Full(None).is_null() is False and Full(1).is_null() is True
    assert Full(0).type == "any object"
    assert Full(0) + 5 == ("added", 5)
    assert (Full(0) < "x") == "x"
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        Full([1]).is_null()


def test_scalar_subclass_forwards_four_operations():
    class Bare(tv.Scalar):
        pass

    b = Bare()
    with pytest.raises(RuntimeError, match=pure("TervaneScalar::toPython")):
        b.to_python()
    with pytest.raises(RuntimeError, match=pure("TervaneScalar::getDataType")):
        b.type
    with pytest.raises(RuntimeError, match=pure("TervaneConstant::OperatorStr")):
        str(b)
    with pytest.raises(RuntimeError, match=pure("TervaneConstant::OperatorRepr")):
        repr(b)
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        b.is_null()
    assert int(b.form) == 0 and type(b.form) is tv.DataForm
    with pytest.raises(tv.NotSupportedError, match=r"^The truth value of a Constant is ambigous\.$"):
        bool(b)

    class Typed(tv.Scalar):
        def getDataType(self):
            return tv.INT

        def toPython(self):
            return 42

    assert Typed().type is tv.INT and Typed().to_python() == 42


def test_vector_subclass_forwards_three_operations(ev):
    class Listed(tv.Vector):
        def toList(self):
            return [1, 2]

        def OperatorRepr(self):
            return "Listed"

    v = Listed()
    assert v.to_list() == [1, 2] and repr(v) == "Listed"
    with pytest.raises(RuntimeError, match=pure("TervaneVector::toNumpy")):
        v.to_numpy()

    class Bare(tv.Vector):
        pass

    with pytest.raises(RuntimeError, match=pure("TervaneVector::toList")):
        Bare().to_list()
    # Vector itself never forwards.
    assert ev("[1,2]").to_list() == [1, 2]
    assert ev("[1,2]").to_numpy().tolist() == [1, 2]


def test_methods_added_later_are_used():
    class Late(tv.Constant):
        pass

    x = Late()
    with pytest.raises(RuntimeError):
        str(x)
    Late.OperatorStr = lambda self: "late"
    assert str(x) == "late"
