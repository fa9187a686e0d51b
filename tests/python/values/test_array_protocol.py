"""numpy's array protocol on Vector, Matrix and Table: numpy and pandas take
the values (not engine scalars, not column names as rows), and a large table prints
its first and last rows with its shape."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.mark.parametrize(
    "script,expected",
    [
        ("[1, 2, 3]", np.array([1, 2, 3], dtype=np.int32)),
        ("[1.5, NULL, 2.5]", np.array([1.5, np.nan, 2.5])),
        ('["a", "b"]', np.array(["a", "b"], dtype=object)),
        ("matrix([1, 2], [3, 4], [5, 6])", np.array([[1, 3, 5], [2, 4, 6]], dtype=np.int32)),
    ],
)
def test_numpy_takes_the_values(script, expected):
    value = tv._global_exec(script)
    got = np.asarray(value)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    if expected.dtype != object:
        assert np.asarray(value, dtype=np.float64).dtype == np.float64
    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":  # numpy 1 passes no copy request
        with pytest.raises(ValueError, match="without a copy"):
            np.array(value, copy=False)


def test_pandas_takes_a_tables_columns():
    t = tv._global_exec('table([1, 2, 3] as id, [1.5, 2.5, 3.5] as px, ["a", "b", "c"] as sym)')
    # The values, row by row; to_pandas() keeps the column names as well.
    rows = [[1, 1.5, "a"], [2, 2.5, "b"], [3, 3.5, "c"]]
    assert np.asarray(t).tolist() == rows
    assert pd.DataFrame(t).values.tolist() == rows
    assert np.asarray(tv._global_exec("table([1, 2] as a, [3.5, 4.5] as b)")).dtype == np.float64


@pytest.mark.parametrize("script", ["table(seq(0, 999999) as id, seq(0, 999999) * 2 as v)",
                                    "select * from table(seq(0, 999999) as id, seq(0, 999999) * 2 as v) where id >= 0"])
def test_a_large_table_prints_head_tail_and_shape(script):
    text = str(tv._global_exec(script))
    lines = text.splitlines()
    assert lines[2].split() == ["0", "0"] and lines[-2].split() == ["999999", "1999998"]
    assert "..." in text and lines[-1] == "[1000000 rows x 2 columns]"
    assert len(lines) < 30
    small = str(tv._global_exec("table(seq(0, 99) as id)")).splitlines()
    assert len(small) == 102 and "rows x" not in small[-1]
