"""EnumInt and its five kinds: the 59 module constants, data types with
scales, array types, attached functions and the shared scalar behaviour."""
import subprocess
import sys

import pytest

import _tervanecpp as tv

CONSTANTS = [
    ("ALL", "EnumInt", 0), ("FIRST", "EnumInt", 1), ("LAST", "EnumInt", 2), ("NONE", "EnumInt", 0),
    ("VOID", "DataType", 0), ("BOOL", "DataType", 1), ("CHAR", "DataType", 2), ("SHORT", "DataType", 3),
    ("INT", "DataType", 4), ("LONG", "DataType", 5), ("DATE", "DataType", 6), ("MONTH", "DataType", 7),
    ("TIME", "DataType", 8), ("MINUTE", "DataType", 9), ("SECOND", "DataType", 10), ("DATETIME", "DataType", 11),
    ("TIMESTAMP", "DataType", 12), ("NANOTIME", "DataType", 13), ("NANOTIMESTAMP", "DataType", 14),
    ("FLOAT", "DataType", 15), ("DOUBLE", "DataType", 16), ("SYMBOL", "DataType", 17), ("STRING", "DataType", 18),
    ("UUID", "DataType", 19), ("FUNCTIONDEF", "DataType", 20), ("HANDLE", "DataType", 21), ("CODE", "DataType", 22),
    ("DATASOURCE", "DataType", 23), ("RESOURCE", "DataType", 24), ("ANY", "DataType", 25),
    ("DICTIONARY", "DataType", 27), ("DATEHOUR", "DataType", 28), ("IPADDR", "DataType", 30),
    ("INT128", "DataType", 31), ("BLOB", "DataType", 32), ("COMPLEX", "DataType", 34), ("POINT", "DataType", 35),
    ("DURATION", "DataType", 36), ("OBJECT", "DataType", 40),
    ("SCALAR", "DataForm", 0), ("VECTOR", "DataForm", 1), ("PAIR", "DataForm", 2), ("MATRIX", "DataForm", 3),
    ("SET", "DataForm", 4), ("DICT", "DataForm", 5), ("TABLE", "DataForm", 6),
    ("VAR", "ObjectType", 1), ("SHARED", "ObjectType", 14), ("DEF", "ObjectType", 0),
    ("DEBUG", "LogLevel", 0), ("INFO", "LogLevel", 1), ("ERROR", "LogLevel", 3), ("WARNING", "LogLevel", 2),
    ("SEQ", "PartitionType", 0), ("RANGE", "PartitionType", 2), ("VALUE", "PartitionType", 1),
    ("LIST", "PartitionType", 3), ("COMPO", "PartitionType", 4), ("HASH", "PartitionType", 5),
]  # fmt: skip


def test_constants_in_order_with_class_and_value():
    names = [name for name, _, _ in CONSTANTS]
    published = [n for n, v in vars(tv).items() if isinstance(v, tv.EnumInt)]
    assert published == names
    assert len(names) == 59
    for name, cls, value in CONSTANTS:
        constant = getattr(tv, name)
        assert type(constant) is getattr(tv, cls), name
        assert int(constant) == value and constant.to_python() == value, name
    # The data-type and data-form constants are named by the engine.
    assert str(tv.INT) == "INT" and str(tv.VECTOR) == "VECTOR" and str(tv.DICT) == "DICTIONARY"
    assert str(tv.NONE) == "NONE" and str(tv.ALL) == "ALL"


def test_text_forms():
    assert repr(tv.INFO) == "LogLevel(INFO, val=1)"
    assert repr(tv.INT) == "DataType(INT, val=4)"
    assert repr(tv.VECTOR) == "DataForm(VECTOR, val=1)"
    assert repr(tv.SHARED) == "ObjectType(SHARED, val=14)"
    assert repr(tv.HASH) == "PartitionType(HASH, val=5)"
    assert repr(tv.ALL) == "EnumInt(ALL, val=0)"
    assert repr(tv.EnumInt("X", 3, 2)) == "EnumInt(X, val=3)"


@pytest.mark.parametrize(
    "code,scale,value,name",
    [
        (37, 2, -2147352539, "DECIMAL32(2)"),
        (37, -(2**31), (0x80000000 | 37) - 2**32, "DECIMAL32(0)"),
        (4, 3, 4, "INT"),
        (38, 4, (0x80000000 | (4 << 16) | 38) - 2**32, "DECIMAL64(4)"),
        (64 + 39, 5, (0x80000000 | (5 << 16) | 103) - 2**32, "DECIMAL128(5)[]"),
    ],
)
def test_create_type_enum(code, scale, value, name):
    t = tv.create_type_enum(code, scale)
    assert type(t) is tv.DataType
    assert int(t) == value
    assert str(t) == name


def test_create_array_type_enum_keeps_the_scale():
    assert int(tv.create_array_type_enum(tv.INT)) == 68
    assert str(tv.create_array_type_enum(tv.INT)) == "INT[]"
    array = tv.create_array_type_enum(tv.create_type_enum(37, 2))
    assert int(array) == 0x80020065 - 2**32
    assert str(array).endswith("(2)[]")
    with pytest.raises(TypeError):
        tv.create_array_type_enum(tv.VECTOR)  # only a DataType


def test_create_form_enum():
    form = tv.create_form_enum(5)
    assert type(form) is tv.DataForm and str(form) == "DICTIONARY" and int(form) == 5


def test_family_members_are_int_scalars():
    for constant in [tv.INT, tv.VECTOR, tv.ALL]:
        assert type(constant.type) is tv.DataType and int(constant.type) == 4
        assert type(constant.form) is tv.DataForm and int(constant.form) == 0
        with pytest.raises(tv.NotSupportedError, match=r"^The truth value of a Constant is ambigous\.$"):
            bool(constant)
    total = tv.INT + tv.Int(1)
    assert type(total) is tv.Int and int(total) == 5
    assert bool(tv.INT == tv.Int(4)) and bool(tv.NONE == tv.ALL)
    assert tv.INT.is_null() is False
    assert tv.EnumInt("N", -(2**31), 0).is_null() is True


def test_enum_int_construction_bounds():
    e = tv.EnumInt("X", 3, 0)
    assert int(e) == 3 and e.to_python() == 3 and e["any"] is None
    with pytest.raises(TypeError):
        tv.EnumInt("X", 2**31, 0)
    with pytest.raises(TypeError):
        tv.EnumInt("X", 1, 2**31)
    with pytest.raises(TypeError):
        tv.EnumInt("X", 1.0, 0)


def test_attached_function_of_data_forms():
    form = tv.create_form_enum(1)
    assert form[3] is None
    form.set_function(lambda name, item: (name, item))
    assert form[3] == ("VECTOR", 3)
    form.set_function(None)
    assert form[3] is None
    # Only data forms call it; constants are copies, so VECTOR is untouched.
    t = tv.create_type_enum(4, 0)
    t.set_function(lambda name, item: 1)
    assert t[0] is None
    assert tv.VECTOR[0] is None

    def fails(name, item):
        raise KeyError(item)

    form.set_function(fails)
    with pytest.raises(KeyError):
        form["k"]


def test_attached_functions_released_before_the_interpreter_goes():
    # Constants with attached functions and the load-time originals are
    # destroyed at exit; the process must end cleanly.
    script = (
        "import _tervanecpp as tv\n"
        "tv.VECTOR.set_function(lambda n, i: i)\n"
        "keep = tv.create_form_enum(2); keep.set_function(print)\n"
        "tv.tv_init([])\n"
        "print(tv.VECTOR[7])\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "7\n" and done.stderr == ""
