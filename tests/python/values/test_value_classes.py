"""The tree of value classes: order, bases, construction refusals, the
members of Constant and their signature lines."""
import copy

import pytest

import _tervanecpp as tv

# (class, base) in the order the module registers them.
CLASS_TREE = [
    ("Constant", "object"), ("Iterator", "Constant"), ("Scalar", "Constant"), ("EnumInt", "Scalar"),
    ("DataType", "EnumInt"), ("DataForm", "EnumInt"), ("ObjectType", "EnumInt"), ("LogLevel", "EnumInt"),
    ("PartitionType", "EnumInt"), ("FunctionDef", "Scalar"), ("Vector", "Constant"), ("AnyVector", "Vector"),
    ("ArrayVector", "Vector"), ("Pair", "Constant"), ("Matrix", "Vector"), ("Set", "Constant"),
    ("Dictionary", "Constant"), ("DictionaryItems", "object"), ("DictionaryItemsIterator", "object"),
    ("Table", "Constant"), ("Void", "Scalar"), ("Bool", "Scalar"), ("Char", "Scalar"), ("Short", "Scalar"),
    ("Int", "Scalar"), ("Long", "Scalar"), ("Float", "Scalar"), ("Double", "Scalar"), ("String", "Scalar"),
    ("Blob", "Scalar"), ("Date", "Scalar"), ("Month", "Scalar"), ("Time", "Scalar"), ("Minute", "Scalar"),
    ("Second", "Scalar"), ("DateTime", "Scalar"), ("Timestamp", "Scalar"), ("NanoTime", "Scalar"),
    ("NanoTimestamp", "Scalar"), ("DateHour", "Scalar"), ("Uuid", "Scalar"), ("Int128", "Scalar"),
    ("Ipaddr", "Scalar"), ("Duration", "Scalar"), ("MetaCode", "Scalar"), ("Handle", "Scalar"),
    ("Resource", "Scalar"), ("Decimal32", "Scalar"), ("Decimal64", "Scalar"), ("Decimal128", "Scalar"),
    ("Point", "Scalar"), ("Unknown", "Constant"),
]  # fmt: skip


def test_class_tree_order_and_bases():
    registered = [name for name, value in vars(tv).items() if isinstance(value, type) and name in dict(CLASS_TREE)]
    assert registered == [name for name, _ in CLASS_TREE]
    assert len(registered) == 52
    for name, base in CLASS_TREE:
        (actual,) = getattr(tv, name).__bases__
        if base == "object":
            assert not issubclass(actual, tv.Constant) and actual.__name__ == "pybind11_object", name
        else:
            assert actual is getattr(tv, base), name


def test_only_the_enum_family_and_function_objects_take_attributes(ev):
    tv.INT.note = "kept"
    assert tv.INT.note == "kept"
    tv.EnumInt("X", 3, 0).note = 1
    tv._add.note = 2
    for value in [tv.Constant(), tv.Scalar(), tv.Int(1), ev("<1+2>"), ev("[1,2]")]:
        with pytest.raises(AttributeError):
            value.note = 1


NO_CONSTRUCTOR = [
    "Iterator", "DataType", "DataForm", "ObjectType", "LogLevel", "PartitionType", "Uuid", "Ipaddr", "Unknown",
    "MetaCode", "Handle", "Resource", "DictionaryItems", "DictionaryItemsIterator",
]  # fmt: skip


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_also_in_subclasses(name):
    cls = getattr(tv, name)
    with pytest.raises(TypeError, match=r"^_tervanecpp\." + name + ": No constructor defined!$"):
        cls()
    with pytest.raises(TypeError, match=r"^_tervanecpp\." + name + ": No constructor defined!$"):
        cls("x", 1, 1)
    sub = type("Sub", (cls,), {})
    with pytest.raises(TypeError, match=r"Sub: No constructor defined!$"):
        sub()


def test_default_constructors():
    assert type(tv.Vector()) is tv.Vector
    for name in ["AnyVector", "ArrayVector", "Matrix", "Pair", "Set", "Dictionary", "Table"]:
        value = getattr(tv, name)()
        assert type(value) is getattr(tv, name)
        with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
            str(value)
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.Vector().is_null()
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.Int(1) in tv.Vector()
    assert tv.Bool().is_null()


CONSTANT_MEMBERS = [
    "__init__", "__str__", "__repr__", "__bool__", "__int__", "__len__", "__hash__", "__contains__", "__neg__",
    "__abs__", "__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__",
    "__floordiv__", "__rfloordiv__", "__mod__", "__rmod__", "__pow__", "__rpow__", "__lt__", "__le__", "__eq__",
    "__ne__", "__gt__", "__ge__", "__and__", "__rand__", "__or__", "__ror__", "__xor__", "__rxor__", "type",
    "form", "is_null", "__copy__", "__deepcopy__",
]  # fmt: skip


def test_constant_members_in_order_and_hash_kept():
    own = [name for name in vars(tv.Constant) if name in CONSTANT_MEMBERS]
    assert own == CONSTANT_MEMBERS
    assert tv.Constant.__hash__ is not None
    assert hash(tv.INT) == hash(tv.create_type_enum(4, 0))


SIGNATURES = [
    (tv.Constant.__add__, "__add__(self: _tervanecpp.Constant, arg0: object) -> object"),
    (tv.Constant.__neg__, "__neg__(self: _tervanecpp.Constant) -> object"),
    (tv.Constant.__bool__, "__bool__(self: _tervanecpp.Constant) -> bool"),
    (tv.Constant.__repr__, "__repr__(self: _tervanecpp.Constant) -> str"),
    (tv.Constant.__contains__, "__contains__(self: _tervanecpp.Constant, arg0: object) -> object"),
    (tv.Constant.__copy__, "__copy__(self: _tervanecpp.Constant) -> object"),
    (tv.Constant.__deepcopy__, "__deepcopy__(self: _tervanecpp.Constant, memo: dict) -> object"),
    (tv.Constant.type.fget, "(arg0: _tervanecpp.Constant) -> object"),
    (tv.Scalar.__init__, "__init__(self: _tervanecpp.Scalar) -> None"),
    (tv.Iterator.__next__, "__next__(self: _tervanecpp.Iterator) -> object"),
    (tv.Iterator.__iter__, "__iter__(self: _tervanecpp.Iterator) -> _tervanecpp.Iterator"),
    (tv.EnumInt.__init__, "__init__(self: _tervanecpp.EnumInt, arg0: str, arg1: int, arg2: int) -> None"),
    (tv.EnumInt.__getitem__, "__getitem__(self: _tervanecpp.EnumInt, arg0: object) -> object"),
    (tv.EnumInt.set_function, "set_function(self: _tervanecpp.EnumInt, arg0: object) -> None"),
    (tv.create_type_enum, "create_type_enum(arg0: int, arg1: int) -> _tervanecpp.DataType"),
    (tv.create_array_type_enum, "create_array_type_enum(arg0: _tervanecpp.DataType) -> _tervanecpp.DataType"),
    (tv.create_form_enum, "create_form_enum(arg0: int) -> _tervanecpp.DataForm"),
    (tv.Vector.to_list, "to_list(self: _tervanecpp.Vector) -> object"),
    (tv.Void.is_nothing, "is_nothing(self: _tervanecpp.Void) -> bool"),
    (tv.Int.__int__, "__int__(self: _tervanecpp.Int) -> int"),
    (tv.Int.__init__, "__init__(self: _tervanecpp.Int, data: int = -2147483648) -> None"),
    (tv.Long.__init__, "__init__(self: _tervanecpp.Long, data: int = -9223372036854775808) -> None"),
    (tv.Float.__init__, "__init__(self: _tervanecpp.Float, data: float = -3.4028234663852886e+38) -> None"),
    (tv.Double.__init__, "__init__(self: _tervanecpp.Double, data: float = -1.7976931348623157e+308) -> None"),
    (tv.String.__init__, "__init__(self: _tervanecpp.String, data: str = '') -> None"),
    (tv.Blob.__init__, "__init__(self: _tervanecpp.Blob, data: bytes = b'') -> None"),
    (tv.Point.__init__, "__init__(self: _tervanecpp.Point, x: float, y: float) -> None"),
    (tv.FunctionDef.__call__, "__call__(self: _tervanecpp.FunctionDef, *args, **kwargs) -> object"),
    (tv.FunctionDef.__get__, "__get__(self: _tervanecpp.FunctionDef, arg0: object, arg1: object) -> object"),
]


@pytest.mark.parametrize("function,line", SIGNATURES, ids=[line.split("(")[0] or "getter" for _, line in SIGNATURES])
def test_signatures(function, line):
    assert function.__doc__.splitlines()[0] == line


OVERLOADED = [
    (tv.Char, ["(self: _tervanecpp.Char, data: str = '\\x80') -> None",
               "(self: _tervanecpp.Char, data: int = '\\x80') -> None"]),
    (tv.Bool, ["(self: _tervanecpp.Bool, arg0: bool) -> None", "(self: _tervanecpp.Bool) -> None"]),
    (tv.Date, ["(self: _tervanecpp.Date, data: int = -2147483648) -> None",
               "(self: _tervanecpp.Date, year: int, month: int, day: int) -> None"]),
    (tv.Duration, ["(self: _tervanecpp.Duration, data: str) -> None",
                   "(self: _tervanecpp.Duration, val: object, unit: str = 'ns') -> None"]),
    (tv.Decimal32, ["(self: _tervanecpp.Decimal32, arg0: int, arg1: int) -> None",
                    "(self: _tervanecpp.Decimal32, arg0: float, arg1: int) -> None",
                    "(self: _tervanecpp.Decimal32, arg0: str, arg1: int) -> None",
                    "(self: _tervanecpp.Decimal32, data: object = None, scale: int = -2147483648) -> None"]),
]  # fmt: skip


@pytest.mark.parametrize("cls,forms", OVERLOADED, ids=[c.__name__ for c, _ in OVERLOADED])
def test_constructor_overloads(cls, forms):
    doc = cls.__init__.__doc__
    for k, form in enumerate(forms, 1):
        assert "%d. __init__%s" % (k, form) in doc


def test_positional_only_parameters():
    with pytest.raises(TypeError):
        tv.Bool(data=True)
    with pytest.raises(TypeError):
        tv.EnumInt(name="X", value=1, kind=0)
    assert int(tv.Int(data=5)) == 5


def test_copies_and_unchecked_references(ev):
    v = ev("[1,2,3]")
    shallow, deep = copy.copy(v), copy.deepcopy(v)
    assert type(shallow) is tv.Vector and type(deep) is tv.Vector
    assert str(shallow) == str(deep) == str(v)
    assert shallow is not v
    # An object without a value is refused before the engine sees it.
    for empty in [tv.Scalar(), tv.Vector(), tv.Pair()]:
        for operation in [copy.copy, copy.deepcopy, lambda x: -x, abs, lambda x: x + 1, lambda x: 1 - x,
                          lambda x: x == x, lambda x: x < 1, lambda x: x & 1]:
            with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
                operation(empty)
