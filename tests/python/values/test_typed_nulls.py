"""The NULL_VALUE class attributes and the three shared Void values."""
import pytest

import _tervanecpp as tv

NULL_CLASSES = [
    "Bool", "Char", "Short", "Int", "Long", "Float", "Double", "String", "Blob", "Date", "Month", "Time",
    "Minute", "Second", "DateTime", "Timestamp", "NanoTime", "NanoTimestamp", "DateHour", "Uuid", "Int128",
    "Ipaddr", "Duration", "Decimal32", "Decimal64", "Decimal128",
]  # fmt: skip


@pytest.mark.parametrize("name", NULL_CLASSES)
def test_null_value_of_each_class(name):
    cls = getattr(tv, name)
    null = cls.NULL_VALUE
    assert type(null) is cls
    assert null.is_null()
    # The same object while one is alive, on the class and on instances.
    assert cls.NULL_VALUE is null and null.NULL_VALUE is null
    with pytest.raises(AttributeError):
        cls.NULL_VALUE = None


def test_special_nulls():
    assert repr(tv.Decimal64.NULL_VALUE) == "Decimal64(null, scale=0)"
    assert str(tv.Decimal128.NULL_VALUE.type) == "DECIMAL128(0)"
    assert str(tv.Duration.NULL_VALUE.type) == "DURATION"
    assert tv.String.NULL_VALUE.to_python() == ""
    assert tv.Blob.NULL_VALUE.to_python() == b""
    assert tv.Int.NULL_VALUE.to_python() is None
    with pytest.raises(tv.NotSupportedError, match=r"^Cannot convert a Uuid to python object\.$"):
        tv.Uuid.NULL_VALUE.to_python()
    for cls in [tv.Point, tv.Handle, tv.Resource, tv.MetaCode, tv.FunctionDef, tv.Vector, tv.EnumInt, tv.Unknown]:
        assert not hasattr(cls, "NULL_VALUE")


def test_void_values(ev):
    void, null, default = tv.Void.VOID_VALUE, tv.Void.NULL_VALUE, tv.Void.DFLT_VALUE
    assert [type(v) for v in (void, null, default)] == [tv.Void] * 3
    assert [v.is_nothing() for v in (void, null, default)] == [True, False, False]
    assert [v.is_default() for v in (void, null, default)] == [False, False, True]
    assert all(v.is_null() for v in (void, null, default))
    assert (str(null), repr(null), null.to_python()) == ("NULL", "", None)
    assert int(null.type) == 0 and int(null.form) == 0
    assert list(vars(tv.Void)).index("VOID_VALUE") < list(vars(tv.Void)).index("NULL_VALUE") < list(
        vars(tv.Void)
    ).index("DFLT_VALUE")
    # Void() is the engine's void; every VOID result is the shared null.
    assert tv.Void().is_nothing()
    result = ev("NULL")
    assert result is null
    assert not result.is_nothing() and not result.is_default()


def test_void_result_without_a_live_null_object(ev):
    result = ev("NULL")
    assert type(result) is tv.Void and result.is_null()
    assert not result.is_nothing() and not result.is_default()
