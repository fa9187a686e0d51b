"""Interpolation models and point simplification: linearInterpolateFit and
kroghInterpolateFit with `predict` against scipy.interpolate (numpy where it
has the same answer), poly1d against numpy.poly1d, and rdp against the
Ramer-Douglas-Peucker algorithm written out here."""
import numpy as np
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


def run(script):
    return tv._global_exec(script)


def num(r):
    return np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r.to_python(), dtype=float)


RNG = np.random.default_rng(5)
X = RNG.permutation(np.linspace(0.0, 10.0, 21))
Y = np.sin(X) + 0.1 * X
NEW = np.concatenate([RNG.uniform(-2.0, 12.0, 3000), [0.0, 10.0, 5.0]])


@pytest.mark.parametrize("fill", [None, 0.5, "extrapolate"])
def test_linear_interpolate_fit_predicts_as_interp1d(fill):
    args = [vec(X), vec(Y)] + ([] if fill is None else [tv.String(fill) if isinstance(fill, str) else tv.Double(fill)])
    model = engine("linearInterpolateFit", *args)
    got = num(engine("predict", model, vec(NEW)))
    order = np.argsort(X)
    want = np.interp(NEW, X[order], Y[order])
    inside = (NEW >= 0) & (NEW <= 10)
    np.testing.assert_allclose(got[inside], want[inside], rtol=1e-14, atol=1e-14)
    if fill is None:
        assert np.isnan(got[~inside]).all()
    elif fill == 0.5:
        assert (got[~inside] == 0.5).all()
    else:
        si = pytest.importorskip("scipy.interpolate")
        ref = si.interp1d(X, Y, fill_value="extrapolate")(NEW)
        np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-12)


def test_krogh_interpolate_fit_predicts_as_krogh_interpolator():
    si = pytest.importorskip("scipy.interpolate")
    x = np.array([0.0, 0.7, 1.3, 2.0, 2.2, 3.5])
    y = np.cos(x) * 3
    model = engine("kroghInterpolateFit", vec(x), vec(y))
    new = np.linspace(-0.5, 4.0, 77)
    np.testing.assert_allclose(num(engine("predict", model, vec(new))), si.KroghInterpolator(x, y)(new), rtol=1e-10,
                               atol=1e-10)
    # the same values as kroghInterpolate at once
    np.testing.assert_allclose(num(engine("predict", model, vec(new))),
                               num(engine("kroghInterpolate", vec(x), vec(y), vec(new))), rtol=1e-15)


def test_interpolation_models_engine_rows():
    s = tv.Session()
    m = s.exec("m = linearInterpolateFit([3.0, 1.0, 2.0], [30.0, 10.0, 20.0]); m")
    d = m.to_dict()
    assert d["modelName"].to_python() == "linearInterpolate"
    np.testing.assert_array_equal(d["X"].to_numpy(), [1.0, 2.0, 3.0])
    # nulls stay null, a scalar gives a scalar
    np.testing.assert_allclose(num(s.exec("predict(m, [1.5, NULL, 2.5])")), [15.0, np.nan, 25.0])
    assert s.exec("predict(m, 2.25)").to_python() == pytest.approx(22.5)
    assert s.exec("k = kroghInterpolateFit([0.0, 1.0, 2.0], [1.0, 2.0, 5.0]); predict(k, 3.0)").to_python() == \
        pytest.approx(10.0)
    # one point: its value inside, the fill outside
    assert s.exec("predict(linearInterpolateFit([1.0], [4.0]), 1.0)").to_python() == 4.0
    for script, message in [
        ("linearInterpolateFit([1.0, 1.0], [1.0, 2.0])", "linearInterpolateFit: X must not repeat a value"),
        ("linearInterpolateFit([1.0, 2.0], [1.0])", "linearInterpolateFit: X and Y must have the same length"),
        ("linearInterpolateFit([1.0, NULL], [1.0, 2.0])", "linearInterpolateFit: X and Y must not hold nulls"),
        ('linearInterpolateFit([1.0, 2.0], [1.0, 2.0], "far")', "linearInterpolateFit: fillValue must be"),
        ('linearInterpolateFit([1.0], [1.0], "extrapolate")', "extrapolation needs at least two points"),
        ("kroghInterpolateFit([1.0, 1.0], [1.0, 2.0])", "kroghInterpolateFit: X must not repeat a value"),
        ("kroghInterpolateFit(take(1.0, 0), take(1.0, 0))", "kroghInterpolateFit: X and Y must not be empty"),
    ]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


@pytest.mark.parametrize("coeffs", [[3.0], [1.0, -2.0, 0.5], [0.0, 0.0, 2.0, 1.0], [0.0, 0.0], [1e-3, 0, 0, 0, -4.0]])
def test_poly1d_as_numpy(coeffs):
    p = np.poly1d(coeffs)
    np.testing.assert_array_equal(num(engine("poly1d", vec(coeffs))), p.coeffs)
    x = np.linspace(-3.0, 3.0, 2050)
    np.testing.assert_allclose(num(engine("poly1d", vec(coeffs), vec(x))), p(x), rtol=1e-13, atol=1e-12)
    assert engine("poly1d", vec(coeffs), tv.Double(2.0)).to_python() == pytest.approx(p(2.0))


def test_poly1d_engine_rows():
    np.testing.assert_allclose(num(run("poly1d([1.0, 2.0], [1.0, NULL])")), [3.0, np.nan])
    with pytest.raises(Exception, match="poly1d: the coefficients must not be empty"):
        run("poly1d(take(1.0, 0))")
    with pytest.raises(Exception, match="poly1d: the coefficients must not be null"):
        run("poly1d([1.0, NULL], 2.0)")


def rdp_reference(points, eps):
    def rec(lo, hi):
        a, b, inner = points[lo], points[hi], points[lo + 1:hi]
        if len(inner) == 0:
            return [lo, hi]
        rel = inner - a
        if np.all(a == b):
            dist = np.linalg.norm(rel, axis=1)
        else:
            u = (b - a) / np.linalg.norm(b - a)
            dist = np.linalg.norm(rel - np.outer(rel @ u, u), axis=1)
        at = int(np.argmax(dist))
        if dist[at] > eps:
            return rec(lo, lo + 1 + at)[:-1] + rec(lo + 1 + at, hi)
        return [lo, hi]

    return points[rec(0, len(points) - 1)] if len(points) > 2 else points


@pytest.mark.parametrize("dim,n,eps", [(2, 200, 0.1), (2, 5000, 0.5), (3, 300, 0.2), (2, 50, 0.0), (2, 2, 1.0)])
def test_rdp_matches_the_algorithm(dim, n, eps):
    rng = np.random.default_rng(n + dim)
    pts = np.cumsum(rng.standard_normal((n, dim)), axis=0)
    got = num(engine("rdp", tv.Matrix.from_numpy(pts), tv.Double(eps)))
    np.testing.assert_array_equal(got.reshape(-1, dim), rdp_reference(pts, eps))


def test_rdp_engine_rows():
    # a straight line keeps its ends only; a closed path (equal ends) measures distances from the end point
    got = num(run("rdp(matrix([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]), 0.01)"))
    np.testing.assert_array_equal(got, [[0.0, 0.0], [3.0, 3.0]])
    got = num(run("rdp(matrix([0.0, 2.0, 0.0], [0.0, 0.0, 0.0]), 1.0)"))
    np.testing.assert_array_equal(got, [[0.0, 0.0], [2.0, 0.0], [0.0, 0.0]])
    with pytest.raises(Exception, match="rdp: epsilon must be a non-negative number"):
        run("rdp(matrix([0.0, 1.0], [0.0, 1.0]), -1.0)")
    with pytest.raises(Exception, match="rdp: the points must be a numeric matrix"):
        run("rdp([0.0, 1.0], 1.0)")
