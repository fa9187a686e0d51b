"""The matrix builders that fill a column (or a run of cells) at a time
against numpy: diag both ways, concatMatrix side by side and stacked, tril
and triu at several diagonals, drop of columns, with nulls written and
overwritten (a fill keeps the vector's null answers true)."""
import numpy as np
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module")
def s():
    rng = np.random.default_rng(3)
    sess = tv.Session()
    sess.variable({"a": rng.normal(size=(5, 4)), "b": rng.normal(size=(5, 2)), "c": rng.normal(size=(3, 4)),
                   "v": rng.normal(size=6), "iv": np.arange(1, 5)})
    return sess, rng


def arr(m):
    return np.asarray(m, dtype=float)


@pytest.mark.parametrize("script,ref", [
    ("diag(v)", lambda a, b, c, v: np.diag(v)),
    ("diag(a)", lambda a, b, c, v: np.diag(a)),
    ("diag(iv)", lambda a, b, c, v: np.diag(np.arange(1, 5))),
    ("concatMatrix([a, b])", lambda a, b, c, v: np.hstack([a, b])),
    ("concatMatrix([a, c], false)", lambda a, b, c, v: np.vstack([a, c])),
    ("concatMatrix([a, c, a], false)", lambda a, b, c, v: np.vstack([a, c, a])),
    ("tril(a)", lambda a, b, c, v: np.tril(a)),
    ("tril(a, -2)", lambda a, b, c, v: np.tril(a, -2)),
    ("tril(a, 1)", lambda a, b, c, v: np.tril(a, 1)),
    ("triu(a)", lambda a, b, c, v: np.triu(a)),
    ("triu(a, 2)", lambda a, b, c, v: np.triu(a, 2)),
    ("triu(a, -1)", lambda a, b, c, v: np.triu(a, -1)),
    # Builders that set a column at a time too.
    ("drop(a, 1)", lambda a, b, c, v: a[:, 1:]),
    ("drop(a, -2)", lambda a, b, c, v: a[:, :-2]),
])
def test_builders_agree_with_numpy(s, script, ref):
    sess, _ = s
    got = arr(sess.exec(script))
    want = ref(*(arr(sess.exec(n)) for n in ["a", "b", "c", "v"]))
    np.testing.assert_array_equal(got.reshape(want.shape), want)


M = "matrix([1.0, NULL, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0])"  # a null in row 1 of column 0


@pytest.mark.parametrize("script,nulls", [
    (f"triu({M})", 0),  # the null is set to 0: none is left
    (f"tril({M}, -2)", 0),
    (f"tril({M})", 1),  # kept where tril keeps it
    (f"triu({M}, -1)", 1),
    ("concatMatrix([matrix([1.0, NULL]), matrix([2.0, 3.0])], false)", 1),
    ("diag([1.0, NULL, 3.0])", 1),
])
def test_null_answers_stay_true_after_fills(s, script, nulls):
    sess, _ = s
    assert sess.exec(f"sum(isNull(reshape({script})))") == nulls
    assert sess.exec(f"hasNull(reshape({script}))") == (nulls > 0)
