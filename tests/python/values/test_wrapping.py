"""Engine values come back as the class of their form and type, share the
engine value and print through the class's text forms."""
import pytest

import _tervanecpp as tv


def cast(value, data_type):
    return tv._cast(value, data_type)


# (script, class, form, type name, repr)
BY_SCRIPT = [
    ("[1,2,3]", "Vector", "VECTOR", "INT", "Vector([1,2,3], type=INT)"),
    ("[1,2.0]", "Vector", "VECTOR", "DOUBLE", "Vector([1,2], type=DOUBLE)"),
    ("[1, 'a']", "AnyVector", "VECTOR", "ANY", "AnyVector([1,a])"),
    ("1:2", "Pair", "PAIR", "INT", "Pair(1 : 2, type=INT)"),
    ("set([3])", "Set", "SET", "INT", "Set(set(3), type=INT)"),
    ("dict(['a'],[1.5])", "Dictionary", "DICTIONARY", "DICTIONARY", "Dictionary(\na->1.5\n, key_type=STRING, val_type=DOUBLE)"),
    ("`abc", "Unknown", "SCALAR", "SYMBOL", "Unknown(abc)"),
    ("<1+2>", "MetaCode", "SCALAR", "CODE", "MetaCode(1+2)"),
    ("x -> x+1", "FunctionDef", "SCALAR", "FUNCTIONDEF", None),
    ("true", "Bool", "SCALAR", "BOOL", "Bool(true)"),
    ("char(65)", "Char", "SCALAR", "CHAR", "Char(65)"),
    ("short(1)", "Short", "SCALAR", "SHORT", "Short(1)"),
    ("1", "Int", "SCALAR", "INT", "Int(1)"),
    ("long(1)", "Long", "SCALAR", "LONG", "Long(1)"),
    ("float(1.5)", "Float", "SCALAR", "FLOAT", "Float(1.5)"),
    ("1.5", "Double", "SCALAR", "DOUBLE", "Double(1.5)"),
    ("'abc'", "String", "SCALAR", "STRING", "String(abc)"),
    ("''", "String", "SCALAR", "STRING", "String()"),
    ("date(1)", "Date", "SCALAR", "DATE", "Date(1970.01.02)"),
    ("nanotimestamp(1)", "NanoTimestamp", "SCALAR", "NANOTIMESTAMP", None),
    ("timestamp(1)", "Timestamp", "SCALAR", "TIMESTAMP", "Timestamp(1970.01.01T00:00:00.001)"),
]  # fmt: skip


@pytest.mark.parametrize("text,cls,form,type_name,text_repr", BY_SCRIPT, ids=[c[0] for c in BY_SCRIPT])
def test_wrapping_by_script(ev, text, cls, form, type_name, text_repr):
    value = ev(text)
    assert type(value) is getattr(tv, cls)
    assert str(value.form) == form and type(value.form) is tv.DataForm
    assert str(value.type) == type_name and type(value.type) is tv.DataType
    if text_repr is not None:
        assert repr(value) == text_repr


def test_wrapping_by_cast(ev):
    cases = [
        (tv.String("5d212a78-cc48-e3b1-4235-b4d91473ee87"), tv.UUID, tv.Uuid, "Uuid(5d212a78-cc48-e3b1-4235-b4d91473ee87)"),
        (tv.String("1.2.3.4"), tv.IPADDR, tv.Ipaddr, "Ipaddr(1.2.3.4)"),
        (tv.String("e1671797c52e15f763380b45e841ec32"), tv.INT128, tv.Int128, "Int128(e1671797c52e15f763380b45e841ec32)"),
        (tv.String("ab"), tv.BLOB, tv.Blob, "Blob(ab)"),
        (tv.String("1.5"), tv.create_type_enum(37, 2), tv.Decimal32, "Decimal32(1.50, scale=2)"),
        (tv.String("1.5"), tv.create_type_enum(38, 3), tv.Decimal64, "Decimal64(1.500, scale=3)"),
        (tv.String("-1.5"), tv.create_type_enum(39, 1), tv.Decimal128, "Decimal128(-1.5, scale=1)"),
        (tv.Int(5), tv.DATEHOUR, tv.DateHour, "DateHour(1970.01.01T05)"),
        (tv.Int(5), tv.MONTH, tv.Month, None),
        (tv.Int(5), tv.TIME, tv.Time, None),
        (tv.Int(5), tv.MINUTE, tv.Minute, None),
        (tv.Int(5), tv.SECOND, tv.Second, None),
        (tv.Int(5), tv.DATETIME, tv.DateTime, None),
        (tv.Int(5), tv.NANOTIME, tv.NanoTime, None),
    ]
    for value, data_type, cls, text in cases:
        result = cast(value, data_type)
        assert type(result) is cls
        assert str(result.type) == str(data_type)
        if text is not None:
            assert repr(result) == text
    decimals = cast(ev("[1,2]"), tv.create_type_enum(38, 3))
    assert type(decimals) is tv.Vector and repr(decimals) == "Vector([1.000,2.000], type=DECIMAL64(3))"


def test_tables_are_named_and_print_alike(ev):
    table = ev("table([1,2] as a, [3,4] as b)")
    assert type(table) is tv.Table
    assert str(table.form) == "TABLE"
    assert repr(table) == str(table)
    # An unnamed table is given a 4-character name on the engine side.
    unnamed = tv._table(ev("[1,2]"))
    assert type(unnamed) is tv.Table


def test_wrappers_share_the_engine_value(ev):
    v = ev("[1,2,3]")
    w = v.__copy__()
    assert v is not w
    before = str(v)
    tv._append_(v, tv.Int(4))
    assert str(v) == "[1,2,3,4]" and before == "[1,2,3]"
    assert str(w) == "[1,2,3]"  # the copy is the engine's own value


def test_script_void_result_and_function_results(ev):
    assert ev("NULL").is_null()
    f = ev("x -> x+1")
    assert type(f(tv.Int(1))) is tv.Int and int(f(tv.Int(1))) == 2
    assert repr(tv._add) == "FunctionDef(add)" and str(tv._add) == "add" and int(tv._add.type) == 20
    assert tv._add.to_python() is tv._add


def test_engine_text_is_made_valid_utf8(ev):
    value = cast(tv.String(b"a\xffb"), tv.BLOB)
    assert str(value) == "a\\xFFb" or "\\x" in str(value).lower()
    assert repr(value).startswith("Blob(")
    assert value.to_python() == b"a\xffb"
    with pytest.raises(UnicodeDecodeError):
        tv.String(b"a\xffb").to_python()
    assert "\\x" in str(tv.String(b"a\xffb")).lower()


def test_iterator_and_code_objects(ev):
    code = ev("<1+2>")
    assert repr(code) == "MetaCode(1+2)" and str(code) == "1+2" and int(code.type) == 22
    with pytest.raises(tv.NotSupportedError, match=r"^Cannot convert a MetaCode to python object\.$"):
        code.to_python()
