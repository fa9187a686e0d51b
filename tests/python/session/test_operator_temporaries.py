"""Operators of an expression write into the intermediate results of that
expression only: arrays and tables handed in from Python, and the session's
variables, keep their values; an expression over long vectors needs memory
for its result alone, its intermediate results being written into."""
import sys

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.mark.parametrize(
    "script, expected",
    [
        ("x + x * 2", [3.0, 6.0, np.nan, 12.0]),
        ("(x * 2) / 2 + x", [2.0, 4.0, np.nan, 8.0]),
        ("-(x + 1) * (x - 1) + x", [1.0, -1.0, np.nan, -11.0]),
        ("y = x * 2; y * 2 + y", [6.0, 12.0, np.nan, 24.0]),
    ],
)
def test_arrays_from_python_keep_their_values(script, expected):
    s = tv.Session()
    x = np.array([1.0, 2.0, np.nan, 4.0])
    s.variable({"v": x.copy()})
    np.testing.assert_array_equal(s.exec(script, {"x": x}).to_numpy(), expected)
    np.testing.assert_array_equal(x, [1.0, 2.0, np.nan, 4.0])
    np.testing.assert_array_equal(s.exec(script.replace("x", "v")).to_numpy(), expected)
    np.testing.assert_array_equal(s.exec("v").to_numpy(), [1.0, 2.0, np.nan, 4.0])


def test_tables_keep_their_columns():
    s = tv.Session()
    df = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5]})
    t = tv.Table.from_pandas(df)
    s.variable({"t": t})
    out = s.exec("select a + b * 2 as c, (b * 2) * a + b as d from t").to_pandas()
    assert out["c"].tolist() == [2.0, 5.0, 8.0]
    assert out["d"].tolist() == [1.5, 7.5, 17.5]
    pd.testing.assert_frame_equal(t.to_pandas(), df)
    pd.testing.assert_frame_equal(s.exec("t").to_pandas(), df)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="peak memory as Linux reports it")
def test_intermediate_results_take_the_result(run_python):
    # 5M doubles (40 MB, mapped apart by the allocator): a first result sets
    # the process's peak with a, b and one more vector; `(a + b) / 2` then
    # needs no more when `/` writes into the sum, one vector more otherwise.
    done = run_python(
        """
        import resource
        import _tervanecpp as tv
        s = tv.Session()
        s.exec("a = double(til(5000000)) * 0.5; b = a + 1.0; c = a + b; c = 0")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        r = s.exec("(a + b) / 2")
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        assert r.to_numpy()[3] == 2.0
        print(grown)
        """
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) < 20_000_000
