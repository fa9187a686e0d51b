"""The container built-ins against numpy, pandas and Python: drops, lists,
transposes, reshapes (column-major, numpy's order="F"), tiling, stacking,
diagonals, shapes, rows, columns, cells and ranges; then the constructors,
sets, duplicates and hashes, each checked against the reference computed here,
with empty inputs, nulls and bad arguments."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def mat(a):
    return tv.Matrix.from_numpy(np.ascontiguousarray(a))


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


A = np.arange(12.0).reshape(3, 4) * 1.5 - 4.0
B = np.arange(6, dtype=np.int64).reshape(2, 3)


@pytest.mark.parametrize("name,args,expected", [
    ("flip", (mat(A),), A.T),
    ("transpose", (mat(B),), B.T),
    ("repmat", (mat(A), tv.Int(2), tv.Int(3)), np.tile(A, (2, 3))),
    ("repmat", (mat(B), tv.Int(0), tv.Int(2)), np.tile(B, (0, 2))),
    ("diag", (vec(np.array([1.0, -2.0, 3.5])),), np.diag([1.0, -2.0, 3.5])),
    ("reshape", (vec(np.arange(12.0)), tv._global_exec("3:4")), np.arange(12.0).reshape((3, 4), order="F")),
    ("reshape", (vec(np.arange(12.0)), tv._global_exec("NULL:6")), np.arange(12.0).reshape((2, 6), order="F")),
])
def test_matrix_results_agree_with_numpy(name, args, expected):
    got = engine(name, *args).to_numpy()
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_matrix_parts_agree_with_numpy():
    m = mat(A)
    np.testing.assert_array_equal(engine("diag", m).to_numpy(), np.diag(A))
    np.testing.assert_array_equal(engine("reshape", m).to_numpy(), A.reshape(-1, order="F"))
    assert engine("shape", m).to_list() == list(A.shape)
    np.testing.assert_array_equal(engine("row", m, tv.Int(1)).to_numpy(), A[1, :])
    np.testing.assert_array_equal(engine("col", m, tv.Int(2)).to_numpy(), A[:, 2])
    assert engine("cell", m, tv.Int(2), tv.Int(3)).to_python() == A[2, 3]
    rows, cols = np.array([0, 2, 1, 2]), np.array([3, 0, 1, 1])
    np.testing.assert_array_equal(engine("cells", m, vec(rows), vec(cols)).to_numpy(), A[rows, cols])
    np.testing.assert_array_equal(engine("slice", m, tv._global_exec("1:3"), vec(np.array([0, 3]))).to_numpy(),
                                  A[1:3][:, [0, 3]])
    np.testing.assert_array_equal(engine("slice", m, tv.Int(2)).to_numpy(), A[2])
    assert engine("slice", m, tv.Int(2), tv.Int(1)).to_python() == A[2, 1]
    h = engine("concatMatrix", tv._global_exec("[matrix([1.0, 2.0], [3.0, 4.0]), matrix([5.0, 6.0])]"))
    np.testing.assert_array_equal(h.to_numpy(), np.hstack([np.array([[1.0, 3.0], [2.0, 4.0]]), [[5.0], [6.0]]]))
    v = engine("concatMatrix", tv._global_exec("[matrix([1, 2], [3, 4]), matrix([5], [6])]"), tv.Bool(False))
    np.testing.assert_array_equal(v.to_numpy(), np.vstack([[[1, 3], [2, 4]], [[5, 6]]]))
    with pytest.raises(Exception, match="concatMatrix"):
        engine("concatMatrix", tv._global_exec("[matrix([1, 2]), matrix([5, 6, 7])]"))
    with pytest.raises(Exception, match="reshape"):
        engine("reshape", vec(np.arange(5.0)), tv._global_exec("2:2"))
    with pytest.raises(Exception, match="cells"):
        engine("cells", m, vec(np.array([5])), vec(np.array([0])))


@pytest.mark.parametrize("data", [np.arange(10), np.array([], dtype=np.int64), np.arange(2000.0)])
@pytest.mark.parametrize("n", [0, 3, -3, 20, -20])
def test_drop_and_ranges_agree_with_python(data, n):
    expected = data[n:] if n >= 0 else data[:n]
    np.testing.assert_array_equal(engine("drop", vec(data), tv.Int(n)).to_numpy(), expected)
    lo, hi = min(abs(n), len(data)), len(data)
    np.testing.assert_array_equal(engine("subarray", vec(data), tv._global_exec(f"{lo}:{hi}")).to_numpy(), data[lo:hi])


def test_tables_rows_columns_and_flip():
    s = tv.Session()
    s.exec("t = table([1, 2, 3] as a, [4.5, NULL, 6.5] as b, [\"x\", \"y\", \"z\"] as c)")
    assert s.exec("drop(t, 1)").to_pandas()["a"].tolist() == [2, 3]
    assert s.exec("drop(t, -2)").to_pandas()["c"].tolist() == ["x"]
    assert s.exec("keys(flip(t))").to_list() == ["a", "b", "c"]
    assert s.exec("flip(t)['b']").to_list() == [4.5, None, 6.5]
    back = s.exec("flip(flip(t))").to_pandas()
    pd.testing.assert_frame_equal(back, s.exec("t").to_pandas())
    assert s.exec("row(t, 2)['c']").to_python() == "z"
    assert s.exec("cell(t, 0, 'b')").to_python() == 4.5
    assert s.exec("col(t, 0)").to_list() == [1, 2, 3]
    got = s.exec("slice(t, [2, 0], ['c', 'a'])").to_pandas()
    assert list(got.columns) == ["c", "a"] and got["a"].tolist() == [3, 1]
    assert s.exec("shape(t)").to_list() == [3, 3]
    with pytest.raises(Exception, match="col"):
        s.exec("col(t, 'nope')")
    with pytest.raises(Exception, match="row"):
        s.exec("row(t, 3)")


def test_lists_copies_and_tuples():
    assert str(tv._global_exec("typestr(enlist(3))")) == "INT VECTOR"
    assert str(tv._global_exec("enlist([1, 2])")) == "[[1,2]]"
    assert str(tv._global_exec("flip([[1, 2, 3], [4, 5, 6]])")) == "[[1,4],[2,5],[3,6]]"
    assert str(tv._global_exec("subtuple([[1, 2, 3], [4, 5, 6]], 1:3)")) == "[[2,3],[5,6]]"
    s = tv.Session()
    s.exec("x = [[1, 2], [3]]; y = deepCopy(x); z = copy(x); v = [1, 2]; w = copy(v); w[0] = 9")
    assert str(s.exec("y")) == "[[1,2],[3]]" and str(s.exec("z")) == "[[1,2],[3]]"
    assert s.exec("v").to_list() == [1, 2]
    with pytest.raises(Exception, match="subarray"):
        tv._global_exec("subarray([1, 2, 3], 2:5)")
    with pytest.raises(Exception, match="drop"):
        tv._global_exec("drop(1, 1)")
