"""piecewiseLinFit / pwlfPredict: exact breakpoints of noiseless piecewise
lines, the least squared error against a fine search computed here, the
basis, slopes and intercepts pwlf defines, predict and errors."""
import numpy as np
import pytest

import _tervanecpp as tv


def num(r):
    return np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r.to_python(), dtype=float)


def session(**values):
    s = tv.Session()
    s.variable({k: tv.Vector.from_numpy(v) if isinstance(v, np.ndarray) else v for k, v in values.items()})
    return s


def fit(s, script):
    return {k: v for k, v in s.exec(script).to_dict().items()}


def basis(x, breaks):
    cols = [np.ones_like(x), x - breaks[0]] + [np.where(x > b, x - b, 0.0) for b in breaks[1:-1]]
    return np.column_stack(cols)


def ssr_at(x, y, breaks):
    a = basis(x, breaks)
    beta = np.linalg.lstsq(a, y, rcond=None)[0]
    return np.sum((y - a @ beta) ** 2)


@pytest.mark.parametrize("breaks", [[0.0, 4.0, 10.0], [0.0, 2.5, 6.0, 10.0], [0.0, 1.0, 4.0, 7.5, 10.0]])
def test_noiseless_pieces_give_their_breakpoints(breaks):
    rng = np.random.default_rng(len(breaks))
    x = np.sort(rng.uniform(0, 10, 300))
    x[0], x[-1] = 0.0, 10.0
    slopes = rng.choice([-2.0, -1.0, 1.5, 3.0], len(breaks) - 1, replace=False)
    y = np.interp(x, breaks, np.r_[1.0, 1.0 + np.cumsum(slopes * np.diff(breaks))])
    s = session(x=x, y=y)
    m = fit(s, f"setRandomSeed(1); piecewiseLinFit(x, y, {len(breaks) - 1})")
    assert m["modelName"].to_python() == "piecewiseLinFit"
    np.testing.assert_allclose(num(m["breaks"]), breaks, atol=1e-5)
    np.testing.assert_allclose(num(m["slopes"]), slopes, atol=1e-4)
    assert m["ssr"].to_python() < 1e-8
    grid = np.linspace(-1, 11, 50)
    s.variable({"g": tv.Vector.from_numpy(grid)})
    got = num(s.exec(f"pwlfPredict(piecewiseLinFit(x, y, {len(breaks) - 1}), g)"))
    want = basis(grid, breaks) @ np.linalg.lstsq(basis(x, breaks), y, rcond=None)[0]
    np.testing.assert_allclose(got, want, atol=1e-4)


def test_noisy_two_segments_reach_the_least_squared_error():
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, 200)
    y = np.where(x < 0.37, 2 * x, 0.74 - 0.5 * (x - 0.37)) + rng.normal(scale=0.05, size=200)
    s = session(x=x, y=y)
    m = fit(s, "piecewiseLinFit(x, y, 2)")
    grid = np.linspace(x.min(), x.max(), 4001)
    best = min(ssr_at(x, y, [x.min(), b, x.max()]) for b in grid)
    assert m["ssr"].to_python() <= best + 1e-12
    b = num(m["breaks"])
    assert m["ssr"].to_python() == pytest.approx(ssr_at(x, y, b), rel=1e-10)
    beta = num(m["beta"])
    np.testing.assert_allclose(beta, np.linalg.lstsq(basis(x, b), y, rcond=None)[0], rtol=1e-8)
    # slopes and intercepts: the line of each segment through its ends
    ends = basis(b, b) @ beta
    slopes = np.diff(ends) / np.diff(b)
    np.testing.assert_allclose(num(m["slopes"]), slopes, rtol=1e-9)
    np.testing.assert_allclose(num(m["intercepts"]), ends[:-1] - slopes * b[:-1], rtol=1e-9, atol=1e-12)
    # pwlfPredict and predict agree; a scalar gives a scalar; a null gives null
    s.exec("m = piecewiseLinFit(x, y, 2)")
    np.testing.assert_array_equal(num(s.exec("pwlfPredict(m, x)")), num(s.exec("predict(m, x)")))
    assert s.exec("pwlfPredict(m, 0.5)").to_python() == pytest.approx((basis(np.array([0.5]), b) @ beta)[0])
    assert np.isnan(num(s.exec("pwlfPredict(m, [0.5, NULL])"))[1])


def test_one_segment_is_the_least_squares_line_and_nulls_are_left_out():
    x = np.array([0.0, 1.0, 2.0, 3.0, np.nan, 5.0])
    y = np.array([1.0, 2.9, 5.2, 7.1, 100.0, 10.8])
    s = session(x=x, y=y)
    m = fit(s, "piecewiseLinFit(x, y, 1)")
    keep = ~np.isnan(x)
    slope, icpt = np.polyfit(x[keep], y[keep], 1)
    np.testing.assert_allclose(num(m["slopes"]), [slope], rtol=1e-12)
    np.testing.assert_allclose(num(m["intercepts"]), [icpt], rtol=1e-12)
    np.testing.assert_array_equal(num(m["breaks"]), [0.0, 5.0])


def test_seed_reproduces_and_models_survive_save_and_load(tmp_path):
    rng = np.random.default_rng(8)
    x = rng.uniform(0, 10, 150)
    y = np.abs(x - 3) + np.abs(x - 7) + rng.normal(scale=0.3, size=150)
    s = session(x=x, y=y)
    one = num(s.exec('setRandomSeed(5); piecewiseLinFit(x, y, 3)["breaks"]'))
    two = num(s.exec('setRandomSeed(5); piecewiseLinFit(x, y, 3)["breaks"]'))
    np.testing.assert_array_equal(one, two)
    path = str(tmp_path / "pwlf.bin")
    s.exec(f'm = piecewiseLinFit(x, y, 3); saveModel(m, "{path}")')
    np.testing.assert_array_equal(num(s.exec(f'pwlfPredict(loadModel("{path}"), x)')), num(s.exec("pwlfPredict(m, x)")))


@pytest.mark.parametrize("script,message", [
    ("piecewiseLinFit([1.0, 2.0], [1.0], 1)", "piecewiseLinFit: the arguments have different sizes"),
    ("piecewiseLinFit([1.0, 2.0], [1.0, 2.0], 0)", "piecewiseLinFit: numSegments must lie between 1 and 100"),
    ("piecewiseLinFit([1.0, 1.0], [1.0, 2.0], 2)", "piecewiseLinFit: X must hold at least two distinct values"),
    ("pwlfPredict(1, [1.0])", "pwlfPredict: the model must be a dictionary"),
    ("pwlfPredict(bare, [1.0])", "pwlfPredict: the breaks must be"),
])
def test_errors(script, message):
    s = tv.Session()
    s.variable({"bare": {"modelName": "piecewiseLinFit"}})
    with pytest.raises(Exception, match=message):
        s.exec(script)
