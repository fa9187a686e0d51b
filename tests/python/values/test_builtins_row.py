"""The row-wise built-ins against numpy and pandas' `axis=1` reductions: each
row a function and the reference on the same 2-D data (nulls, a row of
nulls, more rows than the 1024-row block), then the other inputs (array
vectors, tables, tuples and several vectors), result types, errors and
queries."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(3)
A = RNG.normal(10.0, 2.0, (1500, 5))
A[RNG.random(A.shape) < 0.15] = np.nan
A[7] = np.nan  # a row of nulls
A[1024] = [1.0, 1.0, 1.0, 1.0, 1.0]  # a flat row at the block edge
B = RNG.normal(0.0, 1.0, (1500, 5))
B[RNG.random(B.shape) < 0.1] = np.nan
DF = pd.DataFrame(A)


def mat(a):
    return tv.Matrix.from_numpy(np.ascontiguousarray(a))


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def masked(a, b):
    m = np.isnan(a) | np.isnan(b)
    return np.where(m, np.nan, a), np.where(m, np.nan, b)


def null_if_empty(values, data):
    return np.where(np.isnan(data).all(axis=1), np.nan, values)


def pair_rows(f, least=2):
    """Applies f(x, y) to the non-null pairs of each row of A and B."""
    x, y = masked(A, B)
    out = []
    for xi, yi in zip(x, y):
        keep = ~np.isnan(xi)
        out.append(f(xi[keep], yi[keep]) if keep.sum() >= least else np.nan)
    return np.array(out)


def flat(s):
    """pandas gives 0 skew and kurtosis of a row without spread; the engine null."""
    return np.where(np.isclose(DF.std(axis=1), 0), np.nan, s)


with np.errstate(all="ignore"):
    ONE = [
        ("rowSum", lambda: null_if_empty(np.nansum(A, axis=1), A)),
        ("rowAvg", lambda: DF.mean(axis=1)),
        ("rowMax", lambda: DF.max(axis=1)),
        ("rowMin", lambda: DF.min(axis=1)),
        ("rowProd", lambda: null_if_empty(DF.prod(axis=1), A)),
        ("rowStd", lambda: DF.std(axis=1)),
        ("rowStdp", lambda: DF.std(axis=1, ddof=0)),
        ("rowVar", lambda: DF.var(axis=1)),
        ("rowVarp", lambda: DF.var(axis=1, ddof=0)),
        ("rowSkew", lambda: flat(DF.skew(axis=1))),
        ("rowKurtosis", lambda: flat(DF.kurt(axis=1))),
        ("rowSum2", lambda: null_if_empty((DF**2).sum(axis=1), A)),
        ("rowCount", lambda: DF.count(axis=1)),
        ("rowSize", lambda: np.full(len(A), A.shape[1])),
        ("rowImax", lambda: null_if_empty(np.nanargmax(np.where(np.isnan(A).all(1)[:, None], 0, A), axis=1), A)),
        ("rowImin", lambda: null_if_empty(np.nanargmin(np.where(np.isnan(A).all(1)[:, None], 0, A), axis=1), A)),
        ("rowImaxLast", lambda: null_if_empty(4 - np.nanargmax(np.where(np.isnan(A).all(1)[:, None], 0, A)[:, ::-1], 1), A)),
        ("rowIminLast", lambda: null_if_empty(4 - np.nanargmin(np.where(np.isnan(A).all(1)[:, None], 0, A)[:, ::-1], 1), A)),
    ]
    TWO = [
        ("rowWsum", lambda: null_if_empty(np.nansum(np.multiply(*masked(A, B)), axis=1), masked(A, B)[0])),
        ("rowDot", lambda: null_if_empty(np.nansum(np.multiply(*masked(A, B)), axis=1), masked(A, B)[0])),
        ("rowWavg", lambda: null_if_empty(np.nansum(np.multiply(*masked(A, B)), axis=1) / np.nansum(masked(A, B)[1], axis=1),
                                          masked(A, B)[0])),
        ("rowEuclidean", lambda: null_if_empty(np.sqrt(np.nansum(np.subtract(*masked(A, B)) ** 2, axis=1)), masked(A, B)[0])),
        ("rowCovar", lambda: pair_rows(lambda x, y: np.cov(x, y)[0, 1])),
        ("rowCorr", lambda: pair_rows(lambda x, y: np.corrcoef(x, y)[0, 1])),
        ("rowBeta", lambda: pair_rows(lambda y, x: np.cov(x, y)[0, 1] / np.var(x, ddof=1))),
        ("rowTanimoto", lambda: pair_rows(lambda x, y: 1 - x @ y / (x @ x + y @ y - x @ y), 1)),
    ]


@pytest.mark.parametrize("name,ref", ONE, ids=[r[0] for r in ONE])
def test_row_aggregates_agree_with_numpy_and_pandas(name, ref):
    got = engine(name, mat(A)).to_numpy().astype(float)
    with np.errstate(all="ignore"):
        expected = np.asarray(ref(), dtype=float)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("name,ref", TWO, ids=[r[0] for r in TWO])
def test_row_pair_statistics_agree_with_numpy(name, ref):
    got = engine(name, mat(A), mat(B)).to_numpy()
    with np.errstate(all="ignore"):
        expected = np.asarray(ref(), dtype=float)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12, equal_nan=True)


def test_other_inputs_give_the_same_rows():
    rows = [[1.0, 4.0, 2.0], [], [9.0, None], [None], [3.0, -3.0]]
    av = tv.ArrayVector.from_list(rows, type="DOUBLE[]")
    assert engine("rowSum", av).to_list() == [7.0, None, 9.0, None, 0.0]
    assert engine("rowCount", av).to_list() == [3, 0, 1, 0, 2]
    assert engine("rowSize", av).to_list() == [3, 0, 2, 1, 2]
    assert engine("rowImax", av).to_list() == [1, None, 0, None, 0]
    s = tv.Session()
    s.variable({"t": pd.DataFrame({"a": [1.0, 2.0, np.nan], "b": [3, 4, 5], "s": ["x", "y", "z"]})})
    assert s.exec("rowAvg(t)").to_list() == [2.0, 3.0, 5.0]  # numeric columns only
    assert s.exec("select rowMax(a, b) as m from t").to_pandas()["m"].tolist() == [3.0, 4.0, 5.0]
    assert tv._global_exec("rowSum([1, 2, NULL], [3, NULL, NULL], 10)").to_list() == [14, 12, 10]


def test_result_types():
    ints = tv._global_exec("[1, 2, NULL]")
    longs = tv.Vector.from_list([7, -2, None], type="LONG")
    assert str(tv._typestr(engine("rowSum", ints, longs))) == "LONG VECTOR"
    assert engine("rowMax", ints, longs).to_list() == [7, 2, None]
    assert str(tv._typestr(engine("rowAvg", ints, longs))) == "DOUBLE VECTOR"
    big = tv.Vector.from_list([9007199254740993], type="LONG")
    assert engine("rowSum", big, tv._global_exec("[0]")).to_list() == [9007199254740993]
    flags = tv.Matrix.from_numpy(np.array([[True, False], [True, True], [False, False]]))
    assert engine("rowAnd", flags).to_list() == [False, True, False]
    assert engine("rowOr", flags).to_list() == [True, True, False]
    assert engine("rowXor", flags).to_list() == [True, False, False]
    assert engine("rowAnd", tv.ArrayVector.from_list([[None], [1.0, None]], type="DOUBLE[]")).to_list() == [None, True]


def test_overflow_gives_null():
    big = mat(np.array([[1e308, 1e308], [1.0, 2.0]]))
    assert engine("rowSum", big).to_list() == [None, 3.0]
    assert engine("rowSum2", big).to_list() == [None, 5.0]
    assert engine("rowDot", big, big).to_list() == [None, 5.0]


def test_degenerate_inputs():
    empty = mat(np.zeros((0, 3)))
    for name, _ in ONE:
        assert engine(name, empty).to_list() == []
    one = mat(np.array([[4.0]]))
    assert engine("rowStd", one).to_list() == [None]
    assert engine("rowStdp", one).to_list() == [0.0]
    assert engine("rowSkew", mat(np.array([[1.0, 2.0]]))).to_list() == [None]
    assert engine("rowCorr", mat(np.array([[1.0, 1.0, 1.0]])), mat(np.array([[1.0, 2.0, 3.0]]))).to_list() == [None]


def test_ranks_keep_the_shape():
    data = np.array([[3.0, 1.0, 3.0, np.nan, 2.0], [5.0, 5.0, 5.0, 5.0, 5.0], [np.nan] * 5])
    df = pd.DataFrame(data)
    for method in ["average", "min", "max", "first"]:
        for asc in [True, False]:
            got = engine("rowRank", mat(data), tv.Bool(asc), tv.String(method), tv.Bool(True))
            assert str(tv._typestr(got)) == "DOUBLE MATRIX"
            np.testing.assert_allclose(got.to_numpy(), df.rank(axis=1, method=method, ascending=asc, pct=True),
                                       equal_nan=True)
    np.testing.assert_allclose(engine("rowDenseRank", mat(data)).to_numpy(), df.rank(axis=1, method="dense"),
                               equal_nan=True)
    av = tv.ArrayVector.from_list([[2.0, 1.0, 2.0], [], [None, 4.0]], type="DOUBLE[]")
    assert str(engine("rowRank", av)) == "[[2.5,1,2.5],[],[,1]]"


def test_shifts_and_at():
    data = np.arange(12, dtype=np.int64).reshape(3, 4)
    for steps in (1, -1, 2, 0, 7):
        got = engine("rowMove", mat(data), tv.Int(steps))
        assert str(tv._typestr(got)) == "LONG MATRIX"
        expected = pd.DataFrame(data).shift(steps, axis=1).to_numpy(dtype=float)
        np.testing.assert_array_equal(np.array(got.to_numpy(), dtype=float), expected)
    np.testing.assert_allclose(engine("rowPrev", mat(A)).to_numpy(), pd.DataFrame(A).shift(1, axis=1), equal_nan=True)
    np.testing.assert_allclose(engine("rowNext", mat(A)).to_numpy(), pd.DataFrame(A).shift(-1, axis=1), equal_nan=True)
    av = tv.ArrayVector.from_list([[1, 2, 3], [], [4, 5]], type="INT[]")
    assert str(engine("rowPrev", av)) == "[[,1,2],[],[,4]]"
    assert str(engine("rowNext", av)) == "[[2,3,],[],[5,]]"
    assert engine("rowAt", mat(data), tv._global_exec("[3, NULL, -1]")).to_list() == [3, None, None]
    assert engine("rowAt", av, tv._global_exec("[2, 0, 1]")).to_list() == [3, None, 5]
    picked = engine("rowAt", av, tv.ArrayVector.from_list([[0, 2], [0], [1, 1, 5]], type="INT[]"))
    assert str(picked) == "[[1,3],[NULL],[5,5,]]"


def test_row_no_counts_rows_within_groups():
    assert tv._global_exec("rowNo([5, 6, 7])").to_list() == [0, 1, 2]
    s = tv.Session()
    s.variable({"t": pd.DataFrame({"sym": list("abaab"), "x": [1.0, 2.0, 4.0, 8.0, 9.0]})})
    got = s.exec("select rowNo(x) as n from t context by sym").to_pandas()
    assert got["n"].tolist() == [0, 0, 1, 2, 1]


@pytest.mark.parametrize("script,message", [
    ("rowSum(['a', 'b'])", "rowSum: the argument must be a numeric matrix, table, tuple of vectors or array vector"),
    ("rowSum([1, 2], [1, 2, 3])", "rowSum: the columns must have the same length"),
    ("rowCorr([1.0, 2.0], [1.0, 2.0, 3.0])", "rowCorr: the two arguments must have the same shape"),
    ("rowRank([1.0, 2.0])", "rowRank: the argument must be a matrix or an array vector"),
    ("rowMove([1.0], 1)", "rowMove: the argument must be a matrix or an array vector"),
])
def test_errors_name_the_function(script, message):
    with pytest.raises(Exception, match=message):
        tv._global_exec(script)
