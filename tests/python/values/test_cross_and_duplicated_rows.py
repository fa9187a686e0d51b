"""cross of a built-in operator (a column at a time) against numpy's outer
forms and the same operator wrapped in a script function (one call a pair);
isDuplicated of several columns (numbers and symbols by one word a row)
against pandas' duplicated."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module")
def s():
    sess = tv.Session()
    sess.exec("def f_add(a, b){ return add(a, b) }; def f_sub(a, b){ return sub(a, b) };"
              "def f_lt(a, b){ return lt(a, b) }; def f_div(a, b){ return div(a, b) };"
              "def f_pow(a, b){ return pow(a, b) }; def f_mod(a, b){ return mod(a, b) }")
    return sess


@pytest.mark.parametrize("op", ["add", "sub", "lt", "div", "pow", "mod"])
@pytest.mark.parametrize("x,y", [("[1, 2, NULL, 4]", "[10, 0, 3]"), ("[1.5, -2.0]", "[0.5, 2.0, NULL, 3.0, 7.0]"),
                                 ("3", "[1, 2, 3]"), ("[1, 2, 3]", "2"), ("decimal64([1.25, 2.5], 2)", "[1, 2]")])
def test_cross_of_an_operator_matches_one_call_a_pair(s, op, x, y):
    got = s.exec(f"cross({op}, {x}, {y})")
    want = s.exec(f"cross(f_{op}, {x}, {y})")
    assert s.exec(f"typestr(cross({op}, {x}, {y}))") == s.exec(f"typestr(cross(f_{op}, {x}, {y}))")
    a, b = np.asarray(got.to_numpy(), dtype=float), np.asarray(want.to_numpy(), dtype=float)
    np.testing.assert_array_equal(a, b)


def test_cross_of_add_is_numpy_add_outer(s):
    rng = np.random.default_rng(4)
    v, w = rng.random(300), rng.random(200)
    s.variable({"v": v, "w": w})
    got = np.asarray(s.exec("cross(add, v, w)").to_numpy())
    assert got.shape == (300, 200)
    np.testing.assert_array_equal(got, np.add.outer(v, w))
    np.testing.assert_array_equal(np.asarray(s.exec("cross(mul, w, v)").to_numpy()), np.multiply.outer(w, v))


@pytest.mark.parametrize("keep", ["first", "last", "none"])
def test_duplicated_rows_match_pandas(s, keep):
    rng = np.random.default_rng(6)
    n = 5000
    frame = pd.DataFrame({"k": rng.integers(0, 30, n), "sy": rng.choice(["a", "b", "", "é", "c"], n),
                          "d": rng.choice([0.0, -0.0, 1.5, np.nan], n), "t": rng.choice(["x", "yy"], n)})
    s.variable({"tb": tv.Table.from_pandas(frame)})
    s.exec("k = exec k from tb; sy = symbol(exec sy from tb); d = exec d from tb; t = exec t from tb")
    pk = False if keep == "none" else keep
    for cols, names in [("[k, sy]", ["k", "sy"]), ("[sy, k]", ["sy", "k"]), ("[sy, d, k]", ["sy", "d", "k"]),
                        ("[k, t, sy]", ["k", "t", "sy"]), ("[t, sy]", ["t", "sy"]), ("table(k, sy, d)", ["k", "sy", "d"])]:
        got = np.asarray(s.exec(f'isDuplicated({cols}, "{keep}")').to_numpy())
        want = frame.assign(d=frame["d"].fillna(-1.0).replace(-0.0, 0.0))[names].duplicated(keep=pk).to_numpy()
        np.testing.assert_array_equal(got, want, err_msg=f"{cols} {keep}")
    got = np.asarray(s.exec(f'isDuplicated(sy, "{keep}")').to_numpy())
    np.testing.assert_array_equal(got, frame["sy"].duplicated(keep=pk).to_numpy())
