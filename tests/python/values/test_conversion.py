"""Python values into engine scalars: convert_scalar, the decimal
constructors, Python operands of operators and function arguments."""
import datetime
import decimal
import math

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

# (data, type, class, repr or None)
CONVERT_SCALAR = [
    (1, None, "Long", "Long(1)"),
    (1.5, None, "Double", "Double(1.5)"),
    ("abc", None, "String", "String(abc)"),
    (b"abc", None, "Blob", None),
    (True, None, "Bool", "Bool(true)"),
    (None, None, "Void", ""),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), None, "Timestamp", "Timestamp(2024.01.02T03:04:05.000)"),
    (datetime.date(2024, 1, 2), None, "Date", "Date(2024.01.02)"),
    (decimal.Decimal("1.25"), None, "Decimal128", "Decimal128(1.25, scale=2)"),
    (5, "INT", "Int", "Int(5)"),
    (5, tv.SHORT, "Short", "Short(5)"),
    (5, "DOUBLE", "Double", "Double(5)"),
    ("2024.01.02", "DATE", "Date", "Date(2024.01.02)"),
    (1.5, ["DECIMAL32", 2], "Decimal32", "Decimal32(1.50, scale=2)"),
    (1.5, "DECIMAL64(3)", "Decimal64", "Decimal64(1.500, scale=3)"),
    (np.int32(7), None, "Int", "Int(7)"),
    (np.float32(1.5), None, "Float", "Float(1.5)"),
    (np.int8(5), "BOOL", "Bool", "Bool(true)"),
    (np.datetime64("2024-01-02"), None, "Date", "Date(2024.01.02)"),
    (pd.Timestamp("2024-01-02 03:04:05"), None, "Timestamp", "Timestamp(2024.01.02T03:04:05.000)"),
    (pd.NaT, "TIMESTAMP", "Timestamp", "Timestamp(null)"),
    (float("nan"), "DOUBLE", "Double", "Double(null)"),
    (tv.Int(5), "LONG", "Long", "Long(5)"),
    ("5d212a78-cc48-e3b1-4235-b4d91473ee87", "UUID", "Uuid", "Uuid(5d212a78-cc48-e3b1-4235-b4d91473ee87)"),
    ("abc", "SYMBOL", "Unknown", "Unknown(abc)"),
]


@pytest.mark.parametrize("data,type_spec,cls,text", CONVERT_SCALAR, ids=[repr(c[:2]) for c in CONVERT_SCALAR])
def test_convert_scalar(data, type_spec, cls, text):
    result = tv.convert_scalar(data, type_spec) if type_spec is not None else tv.convert_scalar(data)
    assert type(result) is getattr(tv, cls)
    if text is not None:
        assert repr(result) == text


def test_convert_scalar_refusals():
    cases = [
        (lambda: tv.convert_scalar("abc", "DECIMAL64"), r"^Cannot convert str to DECIMAL64\.$"),
        (lambda: tv.convert_scalar(10**18, "DECIMAL128(21)"), r"^Decimal math overflow\.$"),
        (lambda: tv.convert_scalar(np.datetime64("2040-01-01T00:00:00")),
         r"^datetime64\[s\] cannot be converted because it exceeds the range of DATETIME\.$"),
        (lambda: tv.convert_scalar(object()), r"unsupported python type"),
        (lambda: tv.convert_scalar(tv._seq(tv.Int(1), tv.Int(2))), r"^Cannot convert VECTOR to SCALAR\.$"),
        (lambda: tv.convert_scalar(tv.Scalar()), r"^unsupport to convert null object\.$"),
    ]
    for call, message in cases:
        with pytest.raises(tv.DataError, match=message):
            call()
    assert tv.convert_scalar.__doc__.splitlines()[0] == "convert_scalar(data: object, type: object = None) -> object"
    assert int(tv.convert_scalar(np.int8(5), "BOOL")) == 5  # BOOL keeps its byte
    assert tv.convert_scalar(data=3, type="INT").to_python() == 3


@pytest.mark.parametrize("make", [
    lambda: tv.Duration("1m"),
    lambda: tv.Duration(None, "ms"),
    lambda: tv.Point(1.5, -2.0),
    lambda: tv.Void(),
    lambda: tv.Int(5),
    lambda: tv.Decimal64("1.25", 2),
    lambda: tv.convert_scalar("abc", "SYMBOL"),
    lambda: tv.convert_scalar("192.168.1.1", "IPADDR"),
    lambda: tv.convert_scalar(b"a\x00b", "BLOB"),
])
def test_engine_scalars_convert_to_their_own_type(make):
    # A value already of the type asked for goes through as it is, also
    # where no other type converts to it (DURATION, POINT, VOID).
    value = make()
    for type_spec in (value.type, str(value.type)):
        back = tv.convert_scalar(value, type_spec)
        assert type(back) is type(value)
        assert str(back.type) == str(value.type) and repr(back) == repr(value)


def test_decimal_constructor_forms():
    assert tv.Decimal32(5, 2).to_python() == decimal.Decimal("0.05")  # int: unscaled
    assert tv.Decimal32(data=5, scale=2).to_python() == decimal.Decimal("5.00")  # object: converted
    assert tv.Decimal32("5", 2).to_python() == decimal.Decimal("5.00")
    assert tv.Decimal64(123.45, 2).to_python() == decimal.Decimal("123.45")
    assert tv.Decimal64("123.45", 2).to_python() == decimal.Decimal("123.45")
    assert tv.Decimal64(data=1.5, scale=2).to_python() == decimal.Decimal("1.50")
    assert type(tv.Decimal32(1.5)) is tv.Decimal32  # one argument: the object form
    assert tv.Decimal128(5, 2).to_python() == decimal.Decimal("0.05")
    assert tv.Decimal128(data=5, scale=2).to_python() == decimal.Decimal("0.05")
    assert tv.Decimal128("1.255").to_python() == decimal.Decimal("1.255")
    assert tv.Decimal128(1.5, 2).to_python() == decimal.Decimal("1.50")
    assert tv.Decimal128(decimal.Decimal("1E+2")).to_python() == decimal.Decimal("100")
    assert str(tv.Decimal128(decimal.Decimal("1E+2")).type) == "DECIMAL128(0)"
    assert tv.Decimal64(tv.Int(3), 1).to_python() == decimal.Decimal("3.0")  # engine values are cast
    assert tv.Decimal32().is_null() and tv.Decimal64(None, 2).is_null()


def test_decimal_text_the_engine_cannot_read_is_refused():
    for make, name in [(lambda: tv.Decimal32("abc", 2), "DECIMAL32"), (lambda: tv.Decimal64("abc", 2), "DECIMAL64"),
                       (lambda: tv.Decimal128("abc", 2), "DECIMAL128")]:
        with pytest.raises(tv.DataError, match=r"^Cannot convert str to " + name + r"\.$"):
            make()
    with pytest.raises(tv.DataError, match=r"^Invalid decimal scale 40 for DECIMAL128\.$"):
        tv.Decimal128("1.5", 40)


def test_float_keeps_nan_and_infinities_double_does_not():
    nan = tv.Float(float("nan"))
    assert not nan.is_null() and math.isnan(nan.to_python())
    assert tv.Float(float("inf")).to_python() == math.inf
    assert tv.Double(float("nan")).is_null()


def test_python_operands():
    total = tv.Int(5) + 1
    assert type(total) is tv.Long and int(total) == 6  # 1 converts to a LONG
    assert int(1 - tv.Int(5)) == -4  # sub(1, v)
    assert int(tv.Int(7) // 2) == 3 and int(20 // tv.Int(7)) == 2
    assert (2 ** tv.Int(3)).to_python() == 8.0
    assert bool(tv.Int(5) == 5) and bool(tv.Int(5) < 6.5)
    assert bool(tv.String("a") == "a")
    assert 3 in tv._seq(tv.Int(1), tv.Int(3))
    with pytest.raises(NotImplementedError, match="incompatible operand types"):
        tv.String("a") + 1


def test_function_calls_with_python_arguments():
    total = tv._add(1, 2)
    assert type(total) is tv.Long and int(total) == 3
    assert str(tv._typestr(None)) == "VOID"
    assert int(tv._size([1, 2, 3])) == 3  # a list converts to a vector

    class Holder:
        typestr = tv._funcByName("typestr")

    assert str(Holder.typestr()) == "VOID"  # read on the class: None comes first
    with pytest.raises(tv.DataError):
        Holder().typestr()  # a Holder instance does not convert


def test_set_dynamic_config_converts_values():
    assert tv.set_dynamic_config("someSetting", 1.5) is None
    assert tv.set_dynamic_config("someSetting", "text") is None


def test_objects_carrying_engine_values():
    class Carrier:
        __tn_constant__ = tv.Int(3)

    class Loop:
        @property
        def __tn_constant__(self):
            return self

    assert repr(tv.convert_scalar(Carrier())) == "Int(3)"
    assert int(tv.Int(1) + Carrier()) == 4
    with pytest.raises(tv.DataError, match=r"^__tn_constant__ chain is longer than 32 links\.$"):
        tv.convert_scalar(Loop())
    # As an operand, the refusal makes the comparison fall back to identity.
    assert (tv.Int(1) == Loop()) is False
