"""The JSON built-ins: typed JSON round-trips every value form; plain JSON
agrees with Python's json module; JSON paths and record tables; invalid JSON
names its position."""
import json

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.fixture
def session():
    s = tv.Session()
    s.variable({"t": pd.DataFrame({"a": np.array([1, 2, 3], dtype="int32"), "x": [1.5, np.nan, -2.0],
                                   "s": ["p", "", "r"],
                                   "d": pd.to_datetime(["2024-01-02", "2024-03-04", "2024-05-06"])})})
    return s


ROUND_TRIPS = [
    "1",
    "NULL",
    "3.25",
    "[1.5, NULL, 2.0]",
    "[1, NULL, 3]",
    '["a", "", "c"]',
    "symbol([\"x\", \"y\"])",
    "[true, false, NULL]",
    "2024.01.02",
    "[2024.01.02T10:11:12.123, NULL]",
    "1:5",
    'dict(["a", "b"], [1.5, 2.5])',
    'dict([1, 2], ["x", "y"])',
    'uuid("5d8f7c2a-1b3e-4f5a-9c7d-2e1f0a9b8c7d")',
    "t",
]


@pytest.mark.parametrize("script", ROUND_TRIPS)
def test_typed_json_round_trips_every_form(session, script):
    value = session.exec(script)
    back = session.exec(f"fromJson(toJson({script}))")
    assert back.form == value.form and back.type == value.type
    assert str(back) == str(value)


def test_typed_json_of_a_table_names_columns_and_types(session):
    doc = json.loads(session.exec("toJson(t)").to_python())
    assert doc["form"] == "table"
    assert [(c["name"], c["type"]) for c in doc["columns"]] == [("a", "INT"), ("x", "DOUBLE"), ("s", "STRING"),
                                                                ("d", "NANOTIMESTAMP")]
    assert doc["columns"][1]["value"] == [1.5, None, -2.0]


def test_plain_json_agrees_with_python(session):
    records = json.loads(session.exec("toStdJson(select a, x, s from t)").to_python())
    assert records == [{"a": 1, "x": 1.5, "s": "p"}, {"a": 2, "x": None, "s": None}, {"a": 3, "x": -2.0, "s": "r"}]
    assert json.loads(session.exec('toStdJson(dict(["a", "b"], [1, 2]))').to_python()) == {"a": 1, "b": 2}
    text = '{"a": [1, 2.5, null], "b": {"c": "x", "d": [true, false]}, "e": [1, "mixed"], "f": null}'
    got = tv._fromStdJson(tv.String(text))
    assert got["a"].to_list() == [1.0, 2.5, None]
    assert got["b"]["c"].to_python() == "x" and got["b"]["d"].to_list() == [True, False]
    assert got["e"][0].to_python() == 1 and got["e"][1].to_python() == "mixed"
    assert got["f"].is_null()
    assert json.loads(tv._toStdJson(got).to_python()) == {"a": [1.0, 2.5, None], "b": {"c": "x", "d": [True, False]},
                                                          "e": [1, "mixed"], "f": None}


@pytest.mark.parametrize("text", [
    "[1, 2, null, -3]", " [ -0 , 0.0 , -1e5 , 1E+3, 0.1 ] ", "[9223372036854775807, null]",
    "[2.2250738585072014e-308, 5e-324, 0.30000000000000004]", "[123456789012345678901234567890, 1]",
    "[9223372036854775808, 1]",
])
def test_plain_number_arrays_read_as_python(text):
    # Integers alone make a LONG vector; a fraction, an exponent or an integer past LONG makes them DOUBLE.
    parsed = json.loads(text)
    as_double = any(isinstance(x, float) or (isinstance(x, int) and x > 2**63 - 1) for x in parsed)
    got = tv._fromStdJson(tv.String(text)).to_list()
    assert got == [float(x) if as_double and x is not None else x for x in parsed]
    assert all(isinstance(x, float) for x in got if x is not None) == as_double
    typed = tv._fromJson(tv._toJson(tv._fromStdJson(tv.String(text))))
    assert typed.to_list() == got


@pytest.mark.parametrize("path,expected", [
    ("$.a.b[1]", ["x", None, None]),
    ("$.a.b[0]", ["10", None, None]),
    ("$.a", ['{"b":[10,"x"]}', '[1]', None]),
    ("$['a']", ['{"b":[10,"x"]}', '[1]', None]),
    ("$", ['{"a":{"b":[10,"x"]}}', '{"a":[1]}', "{}"]),
])
def test_json_extract_by_path(path, expected):
    docs = tv.Vector.from_list(['{"a": {"b": [10, "x"]}}', '{"a": [1]}', "{}"])
    got = tv._jsonExtract(docs, tv.String(path)).to_list()
    assert got == [e if e is not None else "" for e in expected]


def test_parse_json_table_infers_types_or_takes_a_schema():
    text = '[{"a": 1, "b": "x", "n": {"k": 1}}, {"a": 2.5, "c": true}]'
    got = tv._parseJsonTable(tv.String(text)).to_pandas()
    assert list(got.columns) == ["a", "b", "n", "c"]
    assert got["a"].tolist() == [1.0, 2.5]
    assert got["n"].tolist() == ['{"k":1}', ""]
    assert got["c"].tolist()[1] is True or got["c"].tolist()[1] == 1
    schema = tv._global_exec('table(["t", "v"] as name, ["DATE", "INT"] as type)')
    typed = tv._parseJsonTable(tv.String('[{"t": "2024.01.02", "v": 7}]'), schema)
    assert typed.to_pandas()["v"].dtype == np.int32
    assert typed.to_pandas()["t"].tolist() == [pd.Timestamp("2024-01-02")]


@pytest.mark.parametrize("call,message", [
    (lambda: tv._fromStdJson(tv.String("[1, 2,")), r"^fromStdJson: invalid JSON: parse error at line 1, column 7"),
    (lambda: tv._fromStdJson(tv.String("[1, 1e400]")), r"^fromStdJson: invalid JSON: number overflow parsing '1e400'"),
    (lambda: tv._fromJson(tv.String('{"form": "cube"}')), r"^fromJson: unknown form cube"),
    (lambda: tv._fromJson(tv.String('{"type": "INT"}')), r'^fromJson: the JSON value has no "form"'),
    (lambda: tv._jsonExtract(tv.String("{}"), tv.String("a.b")), r"^jsonExtract: invalid path a\.b"),
    (lambda: tv._jsonExtract(tv.String("{bad"), tv.String("$")), r"^jsonExtract: invalid JSON: .*line 1, column 2"),
    (lambda: tv._parseJsonTable(tv.String("[1, 2]")), r"^parseJsonTable: the JSON must be an array of objects"),
    # A number past its declared integer type is refused, never wrapped.
    (lambda: tv._fromJson(tv.String('{"form":"vector","type":"SHORT","value":[70000,1]}')),
     r"^fromJson: cannot convert 70000 to SHORT"),
    (lambda: tv._fromJson(tv.String('{"form": "vector", "type": "CHAR", "value": [1, 300]}')),
     r"^fromJson: cannot convert 300 to CHAR"),
    (lambda: tv._fromJson(tv.String('{"form":"scalar","type":"INT","value":3000000000}')),
     r"^fromJson: cannot convert 3000000000 to INT"),
    (lambda: tv._fromJson(tv.String('{"form":"vector","type":"LONG","value":[18446744073709551615]}')),
     r"^fromJson: cannot convert 18446744073709551615 to LONG"),
])
def test_errors_name_the_function_and_position(call, message):
    with pytest.raises(Exception, match=message):
        call()
