"""A query's result is a table (or for exec a vector) of its own: changing it
in place leaves the table queried, the arrays handed in from Python and the
session's variables as they were, and no column of it changes another."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

COLUMNS = "k, a, a as a2, b * 2 as c, mavg(b, 2) as m, iif(true, b, a) as i, same(b) as s"


@pytest.mark.parametrize(
    "query",
    [
        f"select {COLUMNS}, v as vv from t",
        f"select {COLUMNS} from t where a > 1",
        f"select {COLUMNS}, v as vv from t order by b desc",
        "select k, a, a as a2, b from t context by k",
        "select k, a, a as a2, b, cumsum(a) as ca from t where a > 1 context by k",
        "select * from t",
        "select * from t where a > 1",
    ],
)
def test_results_changed_in_place_leave_their_sources_alone(query):
    s = tv.Session()
    df = pd.DataFrame({"k": ["x", "y", "x", "y"], "a": [1, 2, 3, 4], "b": [0.5, 1.5, 2.5, 3.5]})
    v = np.array([10.0, 20.0, 30.0, 40.0])
    s.variable({"t": tv.Table.from_pandas(df), "v": v})
    s.exec("def same(x) { return x }")
    before = s.exec(query).to_pandas()
    s.exec(f"r = {query}; tableInsert(r, select * from r limit 1)")
    after = s.exec("r").to_pandas()
    # Every column grew by the one row, once.
    assert len(after) == len(before) + 1
    pd.testing.assert_frame_equal(after.iloc[: len(before)], before)
    pd.testing.assert_frame_equal(s.exec("t").to_pandas(), df)
    np.testing.assert_array_equal(s.exec("v").to_numpy(), [10.0, 20.0, 30.0, 40.0])
    np.testing.assert_array_equal(v, [10.0, 20.0, 30.0, 40.0])


def test_exec_of_one_column_is_its_own_vector():
    s = tv.Session()
    s.variable({"t": tv.Table.from_pandas(pd.DataFrame({"a": [1.0, 2.0, 3.0]})), "v": np.array([4.0, 5.0, 6.0])})
    for script in ["exec a from t", "exec a from t where a > 0", "exec v from t", "exec mavg(a, 1) from t"]:
        s.exec(f"x = {script}; x[0] = -1")
        assert s.exec("x").to_numpy()[0] == -1
        np.testing.assert_array_equal(s.exec("exec a from t").to_numpy(), [1.0, 2.0, 3.0])
        np.testing.assert_array_equal(s.exec("v").to_numpy(), [4.0, 5.0, 6.0])
