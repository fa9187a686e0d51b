"""distinct takes every type its siblings (nunique, set, isDuplicated) take:
decimals of the three widths, UUID, IPADDR and INT128, in a query too; and
the container forms the function reference lists: table(capacity:size,
names, types) and dict(keyType, valueType) with the type texts streamTable
takes ("DECIMAL64(2)")."""
from decimal import Decimal

import pytest

import _tervanecpp as tv

U1 = "5d212a78-cc48-e3b1-4235-b4d91473ee87"
U2 = "00000000-0000-0000-0000-000000000001"


@pytest.fixture(scope="module")
def session():
    return tv.Session()


@pytest.mark.parametrize("values,want", [
    ("decimal32([1.5, 1.5, NULL, 2.25], 2)", [Decimal("1.50"), None, Decimal("2.25")]),
    ("decimal64([1.5, 1.5, NULL, 2.25], 2)", [Decimal("1.50"), None, Decimal("2.25")]),
    ('decimal128(["1.5", "1.5", NULL, "2.25"], 20)', [Decimal("1.5").quantize(Decimal(1).scaleb(-20)), None,
                                                      Decimal("2.25").quantize(Decimal(1).scaleb(-20))]),
    (f'uuid(["{U1}", "{U2}", "{U1}"])', [U1, U2]),
    ('ipaddr(["192.168.1.1", "10.0.0.1", "192.168.1.1"])', ["192.168.1.1", "10.0.0.1"]),
    ('int128(["e1671797c52e15f763380b45e841ec32", "e1671797c52e15f763380b45e841ec32"])',
     ["e1671797c52e15f763380b45e841ec32"]),
])
def test_distinct_takes_what_its_siblings_take(session, values, want):
    assert session.exec(f"distinct({values})").to_list() == want
    session.exec(f"t = table({values} as p)")
    assert session.exec("exec distinct(p) from t").to_list() == want
    distinct = len(want)
    nulls = sum(v is None for v in want)
    assert int(session.exec(f"nunique({values})")) == distinct - nulls
    assert session.exec(f"size(set({values}))").to_python() == distinct


def test_distinct_still_refuses_what_has_no_values(session):
    with pytest.raises(Exception, match="distinct"):
        session.exec("distinct([[1, 2], [3]])")


@pytest.mark.parametrize("script,want", [
    ('t = table(100:0, ["a","b"], ["INT","DOUBLE"]); size(t)', 0),
    ('t = table(100:0, ["a","b"], ["INT","DOUBLE"]); columnNames(t)', ["a", "b"]),
    ('t = table(100:0, ["a","b"], ["INT","DOUBLE"]); exec typeString from schema(t).colDefs', ["INT", "DOUBLE"]),
    ('t = table(10:2, ["a","b"], ["INT","DECIMAL64(3)"]); exec b from t', [None, None]),
    ('t = table(10:0, ["a","b"], ["SYMBOL","DECIMAL64(2)"]); tableInsert(t, "x", decimal64(1.25, 2)); exec b from t',
     [Decimal("1.25")]),
    ('d = dict("DECIMAL64(2)", "LONG"); d[decimal64(1.5, 2)] = 3; d[decimal64(1.5, 2)]', 3),
    ('d = dict("STRING", "DECIMAL32(4)"); d["a"] = decimal32(1.5, 4); d["a"]', Decimal("1.5000")),
])
def test_documented_container_forms(session, script, want):
    got = session.exec(script)
    got = got.to_list() if hasattr(got, "to_list") and not isinstance(want, int) else got.to_python()
    assert got == want


@pytest.mark.parametrize("script,message", [
    ('table(100:0, ["a","b"], ["INT"])', "2 column names but 1 types"),
    ('table(100:0, ["a"], ["NOPE"])', "unknown type"),
    ('dict("INT", "NOPE")', "unknown type"),
])
def test_container_forms_refuse_bad_types(session, script, message):
    with pytest.raises(Exception, match=message):
        session.exec(script)
