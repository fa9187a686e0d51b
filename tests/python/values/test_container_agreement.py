"""The same values requested as the same type through every container: list,
tuple, numpy array of the values' own dtype, numpy object array, pandas Series,
Arrow-backed Series and DataFrame column. Each outcome is pinned: the values
of the vector, or the class of the error.

Where the containers differ the difference is deliberate: numpy and pandas
columns read their numbers through numpy's casts (which truncate floats and
parse texts), and a Python value in a list follows the scalar rule (no bool or
float is an integer). NaN and the infinities are the null from every one."""
import datetime
import decimal
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import _tervanecpp as tv

# Arrow-backed columns come with pandas 2.0.
PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2

D = decimal.Decimal
f32 = np.float32
inf, nan = float("inf"), float("nan")
day = datetime.date
stamp = datetime.datetime
Err = tv.DataError
ArrowErr = pa.ArrowInvalid

CONTAINERS = ("list", "tuple", "ndarray", "objects", "series", "arrow", "frame")
NUMPY_SIDE = ("ndarray", "series", "frame")  # numpy's casts decide
SCALAR_RULE = ("list", "tuple")


def convert(container, values, type_name, arrow_type):
    if container == "list":
        return tv.convert_vector(list(values), 0, type_name)
    if container == "tuple":
        return tv.convert_vector(tuple(values), 0, type_name)
    if container == "ndarray":
        return tv.convert_vector(np.array(values), 0, type_name)
    if container == "objects":
        return tv.convert_vector(np.array(values, dtype=object), 0, type_name)
    if container == "series":
        return tv.convert_vector(pd.Series(values), 0, type_name)
    if container == "arrow":
        # from_pandas=False: NaN stays a value of the Arrow column (the
        # conversion makes it the null).
        array = pa.array(values, type=arrow_type, from_pandas=False)
        return tv.convert_vector(pd.Series(array, dtype=pd.ArrowDtype(arrow_type)), 0, type_name)
    return tv.Table.from_pandas(pd.DataFrame({"c": values}), types={"c": type_name}).c


def same(got, expected):
    return len(got) == len(expected) and all(
        (isinstance(g, float) and isinstance(e, float) and math.isnan(g) and math.isnan(e)) or g == e
        for g, e in zip(got, expected))


def outcomes(default, **by_container):
    """The outcome of every container: `default`, with the named ones apart."""
    table = {c: default for c in CONTAINERS}
    for names, outcome in by_container.items():
        for name in names.split("__"):
            table[name] = outcome
    return table


# (label, values, requested type, Arrow type or None (no Arrow column), outcomes)
CASES = [
    # A finite double beyond FLOAT's range is refused.
    ("1e300 as FLOAT", [1e300, 1.0], "FLOAT", pa.float64(), outcomes(Err)),
    ("3e38 as FLOAT", [3e38, 1.0], "FLOAT", pa.float64(), outcomes([float(f32(3e38)), 1.0])),
    # NaN and the infinities: the null everywhere.
    ("float32 inf as FLOAT", [f32(inf), f32(1)], "FLOAT", pa.float32(), outcomes([None, 1.0])),
    ("float32 inf as DOUBLE", [f32(-inf), f32(1)], "DOUBLE", pa.float32(), outcomes([None, 1.0])),
    ("float32 NaN as FLOAT", [f32(nan), f32(1)], "FLOAT", pa.float32(), outcomes([None, 1.0])),
    ("float32 NaN as DOUBLE", [f32(nan), f32(1)], "DOUBLE", pa.float32(), outcomes([None, 1.0])),
    ("inf as DOUBLE", [inf, 1.0], "DOUBLE", pa.float64(), outcomes([None, 1.0])),
    ("inf as FLOAT", [-inf, 1.0], "FLOAT", pa.float64(), outcomes([None, 1.0])),
    ("NaN as DOUBLE", [nan, 1.0], "DOUBLE", pa.float64(), outcomes([None, 1.0])),
    ("NaN as FLOAT", [nan, 1.0], "FLOAT", pa.float64(), outcomes([None, 1.0])),
    ("NaN as INT", [nan, nan], "INT", pa.float64(), outcomes([None, None], arrow=ArrowErr)),
    # Values of other kinds in a text vector: the text of str().
    ("int as STRING", [1, 2], "STRING", pa.int64(), outcomes(["1", "2"])),
    ("int as SYMBOL", [1, 2], "SYMBOL", pa.int64(), outcomes(["1", "2"])),
    ("float as STRING", [1.5, nan], "STRING", pa.float64(), outcomes(["1.5", ""])),
    ("bool as STRING", [True, False], "STRING", pa.bool_(), outcomes(["True", "False"])),
    ("Decimal as STRING", [D("1.5"), D("2.25")], "STRING", pa.decimal128(10, 2),
     outcomes(["1.5", "2.25"], arrow=["1.50", "2.25"])),
    ("date as STRING", [day(2024, 1, 2)], "STRING", pa.date32(), outcomes(["2024-01-02"])),
    ("None and int as STRING", [None, 1], "STRING", pa.int64(), outcomes(["", "1"], series__frame=["", "1.0"])),
    # A bool is no integer under the scalar rule; numpy and pandas cast it.
    ("bool as INT", [True, False], "INT", pa.bool_(), outcomes([1, 0], list__tuple=Err)),
    # Integers beyond the requested width.
    ("2**40 as INT", [2 ** 40, 1], "INT", pa.int64(), outcomes(Err)),
    ("2**63 as LONG", [2 ** 63, 1], "LONG", None, outcomes(Err)),
    # pandas holds 2**63 as uint64, which it refuses.
    ("2**63 as DOUBLE", [2 ** 63, 1], "DOUBLE", None, outcomes([2.0 ** 63, 1.0], series__frame=Err)),
    # Floats as integers: numpy truncates, Python floats are refused.
    ("float as INT", [1.5, 2.0], "INT", pa.float64(), outcomes(Err, ndarray__series__frame=[1, 2], arrow=ArrowErr)),
    # Texts of digits: numpy and Arrow parse them, Python texts are refused.
    ("digits as INT", ["12", "3"], "INT", pa.utf8(), outcomes(Err, ndarray__arrow=[12, 3])),
    # None beside a value.
    ("None and int as INT", [None, 1], "INT", pa.int64(), outcomes([None, 1])),
    ("None and float as DOUBLE", [None, 1.5], "DOUBLE", pa.float64(), outcomes([None, 1.5])),
    ("None and str as STRING", [None, "a"], "STRING", pa.utf8(), outcomes(["", "a"])),
    ("None and datetime as DATE", [None, stamp(2024, 1, 2, 3)], "DATE", None, outcomes([None, day(2024, 1, 2)])),
    ("datetime as DATE", [stamp(2024, 1, 2, 3), stamp(2024, 1, 3)], "DATE", pa.timestamp("ns"),
     outcomes([day(2024, 1, 2), day(2024, 1, 3)])),
]


@pytest.mark.parametrize("label, values, type_name, arrow_type, expected", CASES, ids=[c[0] for c in CASES])
def test_containers_give_the_pinned_outcome(label, values, type_name, arrow_type, expected):
    seen = {}
    for container in CONTAINERS:
        if container == "arrow" and (arrow_type is None or not PANDAS_2):
            continue
        want = expected[container]
        try:
            vector = convert(container, values, type_name, arrow_type)
        except Exception as error:  # noqa: BLE001 - the class is what is pinned
            seen[container] = error
            ok = isinstance(want, type) and isinstance(error, want)
        else:
            seen[container] = vector.to_list()
            ok = not isinstance(want, type) and str(vector.type) == type_name and same(seen[container], want)
        assert ok, f"{container}: {seen[container]!r}, expected {want!r}"


def test_float_beyond_range_messages():
    range_error = r"^float cannot be converted because it exceeds the range of FLOAT\.$"
    for container in SCALAR_RULE:
        with pytest.raises(Err, match=range_error):
            convert(container, [1.0, 1e39], "FLOAT", None)
    with pytest.raises(Err, match=range_error):
        tv.convert_scalar(-1e300, "FLOAT")
    with pytest.raises(Err, match=r"^int cannot be converted because it exceeds the range of FLOAT\.$"):
        tv.convert_scalar(2 ** 200, "FLOAT")
    with pytest.raises(Err, match=r"^The value 1e\+39 \(at index 1\) must be of FLOAT type\.$"):
        convert("objects", [1.0, 1e39], "FLOAT", None)
    with pytest.raises(Err, match=r"^1e\+39 cannot be converted because it exceeds the range of FLOAT\.$"):
        convert("ndarray", [1.0, 1e39], "FLOAT", None)
    # The largest float and values that round to it still convert.
    edge = [3.4028234663852886e38, 3.4028235e38, -3.4028235e38 / 2]
    for container in ("list", "objects", "ndarray"):
        assert convert(container, edge, "FLOAT", None).to_list() == [float(f32(x)) for x in edge]


class Text:
    def __str__(self):
        return "text of an object"


def test_text_vectors_take_str_of_other_values_from_lists():
    # Long runs of non-text values, mixed with texts, nulls and engine values.
    values = [1, "a", None, 2.5, Text(), tv.Int(7), b"raw", nan, D("1.20"), True] * 300
    expected = ["1", "a", "", "2.5", "text of an object", "7", "raw", "", "1.20", "True"] * 300
    for type_name in ("STRING", "SYMBOL"):
        for container in ("list", "tuple", "objects"):
            assert convert(container, values, type_name, None).to_list() == expected
    # A single value keeps the scalar rule.
    with pytest.raises(Err, match=r"^Cannot convert int to STRING\.$"):
        tv.convert_scalar(1, "STRING")
