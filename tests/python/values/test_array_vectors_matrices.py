"""Array vectors from nested sequences and matrices from numpy arrays and
columns, both ways."""
import decimal

import numpy as np
import pytest

import _tervanecpp as tv

D = decimal.Decimal


@pytest.mark.parametrize("rows, type_name, expected_type, expected", [
    ([[1, 2], [3, 4], []], "INT[]", "INT[]", [[1, 2], [3, 4], []]),
    ([[None, None], [D("1.5"), D("2.5")], [None]], "DECIMAL32[]", "DECIMAL32(1)[]",
     [[None, None], [D("1.5"), D("2.5")], [None]]),
    ([[1, 2], [3]], None, "LONG[]", [[1, 2], [3]]),
    ([[1], [2.5]], None, "DOUBLE[]", [[1.0], [2.5]]),
    ([[float("nan")], [float("nan")]], None, "DOUBLE[]", [[None], [None]]),
    (([1, 2], np.array([3], dtype="int32")), None, "LONG[]", [[1, 2], [3]]),
])
def test_array_vectors(rows, type_name, expected_type, expected):
    make = tv.ArrayVector.from_tuple if isinstance(rows, tuple) else tv.ArrayVector.from_list
    v = make(rows, type=type_name)
    assert type(v) is tv.ArrayVector and str(v.type) == expected_type
    assert v.to_list() == expected


def test_array_vector_scale_from_an_engine_row(ev):
    row = tv.Vector.from_list([D("1.2345")], type=["DECIMAL64", 4])
    v = tv.ArrayVector.from_list([row, [D("2")]], type="DECIMAL64[]")
    assert str(v.type) == "DECIMAL64(4)[]" and v.to_list() == [[D("1.2345")], [D("2.0000")]]


@pytest.mark.parametrize("rows, type_name, message", [
    ([[1], 5], "INT[]", "The value 5 (at index 1) must be of INT[] type."),
    ([[1, 2]], "DECIMAL32[]", "Cannot convert object with ANY type to an ArrayVector."),
    ([[D("1.5"), D("1.25")]], "DECIMAL32[]", "Cannot convert object with ANY type to an ArrayVector."),
    ([[1], ["a"]], None, "Cannot create an ArrayVector with mixing incompatible types."),
    ([[None], [None]], None, "Cannot create an ArrayVector with VOID type."),
    ([[], []], None, "Cannot create an ArrayVector with VOID type."),
    ([5, [1]], None, "The value 5 (at index 0) must be of unknown type."),
])
def test_array_vector_refusals(rows, type_name, message):
    with pytest.raises(tv.DataError) as info:
        tv.ArrayVector.from_list(rows, type=type_name)
    assert str(info.value) == message


def test_array_vector_from_object_array():
    rows = np.empty(2, dtype=object)
    rows[0], rows[1] = [1, 2], [None]
    v = tv.ArrayVector.from_numpy(rows)
    assert str(v.type) == "LONG[]"
    out = v.to_numpy()
    assert out.dtype == object and [r.dtype for r in out] == [np.float64, np.float64]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # numpy.matrix itself
def test_matrix_from_a_2d_array_and_back():
    a = np.arange(6, dtype="int64").reshape(2, 3)
    m = tv.Matrix.from_numpy(a)
    assert type(m) is tv.Matrix and str(m.type) == "LONG" and str(m.form) == "MATRIX"
    assert len(m) == 6 and m[0, 1].to_python() == 1  # (row, column)
    back = m.to_numpy()
    assert back.shape == (2, 3) and back.dtype == np.int64
    np.testing.assert_array_equal(back, a)
    assert m.to_list() == [[0, 1, 2], [3, 4, 5]]
    # The entry gives a matrix for a 2-D array too.
    assert type(tv._eval(a)) is tv.Matrix
    nulls = tv.Matrix.from_numpy(np.array([[1.0, np.nan]]))
    assert np.isnan(nulls.to_numpy()[0, 1])
    assert tv.Matrix.from_numpy(np.matrix([[1, 2], [3, 4]])).to_list() == [[1, 2], [3, 4]]


@pytest.mark.parametrize("array, type_name, shape, type_out", [
    (np.array([1, 2, 3]), None, (3, 1), "LONG"),
    (np.array([1, 2, 3]), "INT", (1, 3), "INT"),
])
def test_matrix_from_a_flat_array(array, type_name, shape, type_out):
    m = tv.Matrix.from_numpy(array, type=type_name)
    assert m.to_numpy().shape == shape and str(m.type) == type_out


def test_matrix_from_an_array_of_columns():
    columns = np.empty(2, dtype=object)
    columns[0], columns[1] = [1, 2, 3], [4, 5, 6]
    m = tv.Matrix.from_numpy(columns)
    assert str(m.type) == "LONG" and m.to_list() == [[1, 4], [2, 5], [3, 6]]
    assert str(tv.Matrix.from_numpy(columns, type="INT").type) == "INT"
    columns[1] = [4, 5]
    with pytest.raises(tv.DataError, match=r"^Each column of the Matrix must have the same length\.$"):
        tv.Matrix.from_numpy(columns)
    columns[1] = ["a", "b", "c"]
    with pytest.raises(tv.DataError, match=r"^Cannot create a Matrix with mixing incompatible types\.$"):
        tv.Matrix.from_numpy(columns)
    columns[0], columns[1] = [None] * 3, [None] * 3
    with pytest.raises(tv.DataError, match=r"^Cannot create a Matrix with VOID type\.$"):
        tv.Matrix.from_numpy(columns)
    columns[0], columns[1] = [D("1")] * 3, [None, "x", D("3")]
    with pytest.raises(tv.DataError, match=r"^The value x \(column 1, row 1\) must be of DECIMAL32 type\.$"):
        tv.Matrix.from_numpy(columns, type="DECIMAL32")


@pytest.mark.parametrize("call, error, message", [
    (lambda: tv.Matrix.from_numpy(np.array(5)), tv.DataError, "invalid axis"),
    (lambda: tv.Vector.from_numpy(np.array(5)), tv.DataError, "invalid axis"),
    (lambda: tv.Vector.from_numpy(np.zeros((2, 2))), tv.DataError,
     "Cannot create a Vector from numpy.ndarray with dimension greater than 1."),
    (lambda: tv.Vector.from_numpy(np.zeros((2, 2, 2))), tv.DataError,
     "Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2."),
    (lambda: tv.Matrix.from_numpy(np.zeros((2, 2, 2))), tv.DataError,
     "Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2."),
    (lambda: tv._eval(np.zeros((2, 2, 2))), tv.DataError,
     "Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2."),
    (lambda: tv.Matrix.from_numpy(np.array([], dtype="int64")), tv.DataError,
     "Cannot create a Matrix with 0 rows or 0 columns."),
    (lambda: tv.Matrix.from_numpy(np.array([1, 2]), type="INT[]"), tv.DataError,
     "Cannot create a Matrix with INT[] type."),
])
def test_dimension_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_array_vector_row_of_one_null_prints_the_null():
    s = tv.Session()
    assert str(s.exec("arrayVector([2, 3, 3, 5], [1, int(), int(), 4, 5])")) == "[[1,],[NULL],[],[4,5]]"
    assert str(s.exec("arrayVector([1, 1], [double()])")) == "[[NULL],[]]"
