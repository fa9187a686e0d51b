"""Weighted averages with weights or values near the ends of the doubles
against exact means (`fractions`), rowWavg with one weight per column against
numpy's average, `split` of vectors and without a delimiter as documented,
and one rule for the keys `sliceByKey` and `in` take."""
from fractions import Fraction

import numpy as np
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def exact_mean(xs, ws):
    pairs = [(x, w) for x, w in zip(xs, ws) if x is not None and w is not None]
    total = sum(Fraction(w) for _, w in pairs)
    return None if not pairs or total == 0 else float(sum(Fraction(x) * Fraction(w) for x, w in pairs) / total)


def close(got, want):
    if want is None:
        return got is None
    return got is not None and abs(got - want) <= 4e-16 * abs(want)


def vec(xs):
    return "[" + ", ".join("NULL" if v is None else repr(float(v)) for v in xs) + "]"


WEIGHTED = [
    ([1e200, 2e200], [1e200, 1e200]),
    ([1e308, 1e308], [1.0, 1.0]),
    ([1.0, 2.0, 4.0], [1e-320, 3e-320, 2e-320]),
    ([3.0, -1e300, 2.0], [1e300, 1e-300, 3e300]),
    ([1.5, None, 2.5, 1e250], [2e250, 1.0, 1e250, 1e-250]),
    ([1.0, 2.0], [1.0, 3.0]),  # ordinary values: the plain means
]


@pytest.mark.parametrize("xs, ws", WEIGHTED)
def test_weighted_averages_scale_their_weights(session, xs, ws):
    X, W = vec(xs), vec(ws)
    assert close(session.exec(f"wavg({X}, {W})").to_python(), exact_mean(xs, ws))
    running = session.exec(f"cumwavg({X}, {W})").to_list()
    moving = session.exec(f"mwavg({X}, {W}, 2)").to_list()
    timed = session.exec(f"tmwavg(til({len(xs)}) + 1, {X}, {W}, 2)").to_list()
    for i in range(len(xs)):
        assert close(running[i], exact_mean(xs[:i + 1], ws[:i + 1])), ("cumwavg", i, running)
        window = slice(max(0, i - 1), i + 1)
        if i >= 1:
            assert close(moving[i], exact_mean(xs[window], ws[window])), ("mwavg", i, moving)
        assert close(timed[i], exact_mean(xs[window], ws[window])), ("tmwavg", i, timed)
    # Row-wise: the pairs as the columns of one row.
    row = session.exec(f"rowWavg(transpose(matrix({X})), transpose(matrix({W})))").to_list()
    assert close(row[0], exact_mean(xs, ws)), ("rowWavg", row)


def test_row_wavg_takes_one_weight_per_column_as_numpy(session):
    rng = np.random.default_rng(5)
    m = rng.normal(size=(4, 3))
    w = np.array([1.0, 3.0, 0.5])
    cols = ", ".join(vec(m[:, c]) for c in range(3))
    got = session.exec(f"rowWavg(matrix({cols}), {vec(w)})").to_list()
    np.testing.assert_allclose(got, np.average(m, axis=1, weights=w), rtol=1e-15)
    assert session.exec("rowWavg(matrix([1.0, 2.0], [3.0, 4.0]), [1.0, 3.0])").to_list() == [2.5, 3.5]
    table = session.exec(f"rowWavg(table({vec(m[:, 0])} as a, {vec(m[:, 1])} as b, {vec(m[:, 2])} as c), {vec(w)})")
    np.testing.assert_allclose(table.to_list(), np.average(m, axis=1, weights=w), rtol=1e-15)
    with pytest.raises(RuntimeError, match="one per column"):
        session.exec("rowWavg(matrix([1.0, 2.0], [3.0, 4.0]), [1.0, 3.0, 2.0])")


@pytest.mark.parametrize("script, want", [
    ('split("a,b")', ["a,b"]),  # without a delimiter: the whole text
    ('split("a b", " ")', ["a", "b"]),
    ('split("a,,b", ",")', ["a", "", "b"]),  # an empty part is the null text
    ('split("", ",")', [""]),  # as Python's "".split(","): one empty part
    ('split("")', [""]),  # without a delimiter: the whole text, here empty
    ('split(",", ",")', ["", ""]),
])
def test_split_of_a_text(session, script, want):
    assert session.exec(script).to_list() == want


def test_split_of_a_vector_gives_a_tuple(session):
    got = session.exec('split(["a b", "c d e", ""], " ")')
    # The empty text is one empty part, as Python's "".split(" ").
    assert [part.to_list() for part in got.to_list()] == [["a", "b"], ["c", "d", "e"], [""]]
    assert [p.to_list() for p in session.exec('split(["a,b", "c"])').to_list()] == [["a,b"], ["c"]]


KEYS = [
    # (key column, probe): sliceByKey finds a key exactly when `in` says it is there, and refuses what `in` refuses.
    ("[2024.01.01, 2024.01.02]", "[19723]"),
    ("long([19723, 5])", "[2024.01.01]"),
    ("[2024.01.01, 2024.01.02]", "[2024.01.01T00:00:00]"),
    ("[2024.01.01, 2024.01.02]", "[2024.01.01T00:00:01]"),
    ("[2024.01.01, 2024.01.02]", '["2024.01.01"]'),
    ("long([19723, 5])", "[19723.0]"),
    ("long([19723, 5])", "[19723.5]"),
    ("[`a, `b]", '["a"]'),
]


@pytest.mark.parametrize("column, probe", KEYS)
def test_slice_by_key_and_in_share_one_rule(session, column, probe):
    session.exec(f"K = keyedTable(`k, table({column} as k, [1, 2] as v))")
    try:
        member = session.exec(f"{probe} in K").to_list()
    except RuntimeError:
        with pytest.raises(RuntimeError, match="sliceByKey: keys of type .* as `in` refuses them"):
            session.exec(f"sliceByKey(K, {probe})")
        return
    rows = session.exec(f"sliceByKey(K, {probe})").to_pandas()
    assert len(rows) == sum(bool(m) for m in member), (member, rows)
