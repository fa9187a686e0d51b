"""NaN and the infinities are the null, whatever they come from: numpy
arrays, Python lists, pandas Float64/Float32 columns, Arrow-backed columns and
Arrow tables, .npy and CSV files, and the engine's own FLOAT results and
writes. Every function then sees them exactly as the null they are, never as
a number."""
import os
import tempfile

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

pa = pytest.importorskip("pyarrow")
PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2
needs_pandas_2 = pytest.mark.skipif(not PANDAS_2, reason="Arrow-backed columns need pandas 2.0")

inf, nan = float("inf"), float("nan")
VALUES = [1.0, inf, nan, -inf, 2.0]
EXPECTED = [1.0, None, None, None, 2.0]  # the same values with NaN and the infinities as nulls
NUMPY = {"DOUBLE": np.float64, "FLOAT": np.float32}
EXTENSION = {"DOUBLE": "Float64", "FLOAT": "Float32"}
ARROW = {"DOUBLE": pa.float64(), "FLOAT": pa.float32()}


def column(series, type_name):
    return tv.Table.from_pandas(pd.DataFrame({"x": series}), types={"x": type_name}).x


def arrow_values(type_name):
    # from_pandas=False keeps NaN a value of the Arrow array (pandas' own
    # constructors would make it an Arrow null).
    return pa.array(VALUES, type=ARROW[type_name], from_pandas=False)


def arrow_table(type_name):
    table = pa.table({"x": arrow_values(type_name)})
    return column(table.to_pandas(types_mapper=pd.ArrowDtype)["x"], type_name)


def extension(type_name):
    # NaN as a value of the masked array, apart from its missing values.
    values = np.array(VALUES, dtype=NUMPY[type_name])
    array = pd.arrays.FloatingArray(values, mask=np.zeros(len(values), dtype=bool))
    return column(pd.Series(array), type_name)


def engine(script):
    def make(type_name):
        s = tv.Session()
        s.variable({"inf": tv.Float(inf), "ninf": tv.Float(-inf), "nan": tv.Float(nan)})
        return s.exec(script)
    return make


def npy_file(type_name):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "x.npy")
        np.save(path, np.array(VALUES, dtype=NUMPY[type_name]))
        return tv.Session().exec(f'loadNpy("{path}")')


def csv_file(type_name):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "x.csv")
        with open(path, "w") as f:
            f.write("x\n1\ninf\nnan\n-inf\n2\n")
        s = tv.Session()
        return s.exec(f'exec x from loadText("{path}", ",", table(["x"] as name, ["{type_name}"] as type))')


SOURCES = {
    "numpy": lambda t: tv.convert_vector(np.array(VALUES, dtype=NUMPY[t]), 0, t),
    "list": lambda t: tv.convert_vector(list(VALUES), 0, t),
    "object array": lambda t: tv.convert_vector(np.array(VALUES, dtype=object), 0, t),
    "pandas extension": extension,
    "pandas extension NA": lambda t: column(pd.Series(VALUES, dtype=EXTENSION[t]), t),
    "pyarrow column": lambda t: column(pd.Series(arrow_values(t), dtype=pd.ArrowDtype(ARROW[t])), t),
    "pyarrow table": arrow_table,
    # Files the engine reads.
    "npy file": npy_file,
    "csv file": csv_file,
}
# FLOAT results and writes of the engine itself.
ENGINE = {
    "exp overflow": engine("exp(float([0, 1000, 1000, 1000, log(2.0)]))"),
    "sqrt of negatives": engine("sqrt(float([1, -1, -4, -9, 4]))"),
    "element writes": engine("x = float([1, 1, 1, 1, 2]); x[1] = inf; x[2] = nan; x[3] = ninf; x"),
    "appends": engine("x = float([1]); x.append!(inf); x.append!(nan); x.append!(ninf); x.append!(float(2)); x"),
}
CASES = [pytest.param(make, t, id=f"{name}-{t}", marks=[needs_pandas_2] if name.startswith("pyarrow") else [])
         for name, make in SOURCES.items() for t in ("DOUBLE", "FLOAT")]
CASES += [pytest.param(make, "FLOAT", id=name) for name, make in ENGINE.items()]

FUNCTIONS = [
    "isNull(x)", "count(x)", "max(x)", "min(x)", "sum(x)", "avg(x)", "cummax(x)", "cumsum(x)", "mavg(x, 2)",
    "nunique(x)", "sort(distinct(x))", "sort(x)", "sort(x, false)", "x > 0", "x < 3", "x == 2",
    "select count(*) as n from table(x as k) group by k",
]


@pytest.mark.parametrize("make, type_name", CASES)
def test_nan_and_infinities_are_the_null_to_every_function(make, type_name):
    vector = make(type_name)
    assert str(vector.type) == type_name
    got = vector.to_list()
    assert [None if v is None else round(v, 5) for v in got] == EXPECTED
    # Back to numpy the nulls are NaN.
    assert np.isnan(vector.to_numpy()).tolist() == [v is None for v in EXPECTED]
    s, reference = tv.Session(), tv.Session()
    s.variable({"x": vector})
    reference.variable({"x": tv.convert_vector([v if v is None else float(g) for v, g in zip(EXPECTED, got)], 0,
                                                type_name)})
    seen = {f: str(s.exec(f)) for f in FUNCTIONS}
    assert seen == {f: str(reference.exec(f)) for f in FUNCTIONS}


@needs_pandas_2
def test_a_double_past_the_float_range_in_an_arrow_column_is_refused_as_float():
    series = pd.Series([1.0, 1e300], dtype="double[pyarrow]")
    with pytest.raises(tv.DataError, match=r"^1e\+300 cannot be converted because it exceeds the range of FLOAT\.$"):
        column(series, "FLOAT")
    # Under an Arrow null the buffer's value is no value.
    masked = pa.array([1.0, 1e300], mask=np.array([False, True]))
    assert column(pd.Series(masked, dtype="double[pyarrow]"), "FLOAT").to_list() == [1.0, None]
