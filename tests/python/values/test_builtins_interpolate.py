"""The interpolation and polynomial built-ins against scipy and numpy: each
row a function, its arguments and the reference's answer on the same data,
then the engine's own rows (nulls, unsorted samples, out-of-range points,
bad arguments) and calls from scripts."""
import numpy as np
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


def run(script):
    return tv._global_exec(script)


RNG = np.random.default_rng(7)
X = np.sort(RNG.uniform(0.0, 10.0, 12))
Y = np.sin(X) + 0.1 * X
NEW = np.concatenate([np.linspace(X[0], X[-1], 57), X[[0, 3, 11]], [X[-1] + 1.0, X[0] - 1.0]])
KINDS = ["linear", "nearest", "zero", "slinear", "quadratic", "cubic", "previous", "next"]


@pytest.mark.parametrize("kind", KINDS)
def test_interpolate_agrees_with_scipy_interp1d(kind):
    interp = pytest.importorskip("scipy.interpolate")
    expected = interp.interp1d(X, Y, kind=kind, bounds_error=False)(NEW)
    got = engine("interpolate", vec(X), vec(Y), vec(NEW), tv.String(kind)).to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_interpolate_engine_rows():
    # linear is the default; unsorted samples are sorted; pairs with a null are left out
    perm = RNG.permutation(len(X))
    xs, ys = X[perm].copy(), Y[perm].copy()
    xs[0] = np.nan
    keep = ~np.isnan(xs)
    expected = np.interp(NEW[:57], np.sort(xs[keep]), ys[keep][np.argsort(xs[keep])])
    inside = (NEW[:57] >= np.nanmin(xs)) & (NEW[:57] <= np.nanmax(xs))
    got = engine("interpolate", vec(xs), vec(ys), vec(NEW[:57])).to_numpy()
    np.testing.assert_allclose(got[inside], expected[inside], rtol=1e-12)
    assert np.isnan(got[~inside]).all()
    # null new points give null; a scalar new point gives a scalar
    got = engine("interpolate", vec([0.0, 1.0]), vec([0.0, 2.0]), vec([np.nan, 0.25])).to_numpy()
    assert np.isnan(got[0]) and got[1] == pytest.approx(0.5)
    assert engine("interpolate", vec([0.0, 1.0]), vec([0.0, 2.0]), tv.Double(0.75)).to_python() == pytest.approx(1.5)
    # across a 1024-element block
    big = np.linspace(0.0, 1.0, 3000)
    np.testing.assert_allclose(engine("interpolate", vec([0.0, 1.0]), vec([1.0, 3.0]), vec(big)).to_numpy(),
                               1.0 + 2.0 * big, rtol=1e-14)


@pytest.mark.parametrize("args,message", [
    (lambda: (vec([1.0, 2.0]), vec([1.0]), vec([1.5])), "same length"),
    (lambda: (vec([1.0, 1.0]), vec([1.0, 2.0]), vec([1.5])), "repeat"),
    (lambda: (vec([1.0, 2.0]), vec([1.0, 2.0]), vec([1.5]), tv.String("spline7")), "method"),
    (lambda: (vec([1.0, 2.0]), vec([1.0, 2.0]), vec([1.5]), tv.String("cubic")), "at least 4"),
    (lambda: (vec([np.nan]), vec([1.0]), vec([1.5])), "at least one"),
    (lambda: (tv.String("a"), vec([1.0]), vec([1.5])), "numeric"),
])
def test_interpolate_rejects_bad_arguments(args, message):
    with pytest.raises(Exception, match=message):
        engine("interpolate", *args())


def test_polyfit_and_evaluation_agree_with_numpy():
    x = np.linspace(-2.0, 3.0, 40)
    y = 0.5 * x**3 - x + 2.0 + RNG.normal(0.0, 0.05, x.size)
    for deg in (0, 1, 3, 5):
        expected = np.polyfit(x, y, deg)
        coeffs = engine("polyFit", vec(x), vec(y), tv.Int(deg)).to_numpy()
        np.testing.assert_allclose(coeffs, expected, rtol=1e-8, atol=1e-10)
        at = np.linspace(-3.0, 4.0, 2050)
        np.testing.assert_allclose(engine("polyPredict", vec(coeffs), vec(at)).to_numpy(), np.polyval(coeffs, at),
                                   rtol=1e-12)
    c = np.array([2.0, -1.0, 0.5])
    np.testing.assert_allclose(engine("polynomial", vec([1.0, np.nan, -2.0]), vec(c)).to_numpy(),
                               [np.polyval(c, 1.0), np.nan, np.polyval(c, -2.0)])
    assert engine("polynomial", tv.Double(2.0), vec(c)).to_python() == pytest.approx(np.polyval(c, 2.0))
    # pairs with a null are left out of the fit
    xs, ys = x.copy(), y.copy()
    ys[5] = np.nan
    np.testing.assert_allclose(engine("polyFit", vec(xs), vec(ys), tv.Int(2)).to_numpy(),
                               np.polyfit(np.delete(x, 5), np.delete(y, 5), 2), rtol=1e-9)


@pytest.mark.parametrize("name,args,message", [
    ("polyFit", lambda: (vec([1.0, 2.0]), vec([1.0, 2.0]), tv.Int(2)), "fewer"),
    ("polyFit", lambda: (vec([1.0, 2.0]), vec([1.0, 2.0]), tv.Int(-1)), "degree"),
    ("polyFit", lambda: (vec([1.0, 2.0]), vec([1.0]), tv.Int(0)), "same length"),
    ("polynomial", lambda: (vec([1.0]), vec([])), "empty"),
    ("polyPredict", lambda: (vec([1.0, np.nan]), vec([1.0])), "null"),
])
def test_polynomial_functions_reject_bad_arguments(name, args, message):
    with pytest.raises(Exception, match=message):
        engine(name, *args())


def test_interpolation_from_scripts_and_queries():
    assert list(run("interpolate([0.0, 1.0, 2.0], [0.0, 10.0, 0.0], [0.5, 1.5])").to_numpy()) == [5.0, 5.0]
    np.testing.assert_allclose(run("polyFit([0.0, 1.0, 2.0, 3.0], [1.0, 3.0, 5.0, 7.0], 1)").to_numpy(), [2.0, 1.0],
                               atol=1e-12)
    pd = pytest.importorskip("pandas")
    s = tv.Session()
    s.variable({"t": pd.DataFrame({"x": [1.0, 2.0, 3.0]})})
    got = s.exec("select polynomial(x, [1.0, 0.0, 1.0]) as p, interpolate([1.0, 3.0], [0.0, 4.0], x) as i from t")
    assert list(got.to_pandas()["p"]) == [2.0, 5.0, 10.0]
    assert list(got.to_pandas()["i"]) == [0.0, 2.0, 4.0]


@pytest.mark.parametrize("bc", ["not-a-knot", "natural", "clamped", "periodic"])
@pytest.mark.parametrize("n", [2, 3, 5, 12])
def test_cubic_spline_agrees_with_scipy(bc, n):
    interp = pytest.importorskip("scipy.interpolate")
    x = np.sort(RNG.uniform(0.0, 10.0, n))
    y = np.sin(x)
    if bc == "periodic":
        y[-1] = y[0]
    ref = interp.CubicSpline(x, y, bc_type=bc)
    model = engine("cubicSpline", vec(x), vec(y), tv.String(bc))
    parts = model.to_dict()
    np.testing.assert_allclose(parts["c"].to_numpy(), ref.c, rtol=1e-9, atol=1e-11)
    at = np.linspace(x[0] - 1.0, x[-1] + 1.0, 2100)  # extrapolated (wrapped when periodic) past the ends
    np.testing.assert_allclose(engine("cubicSplinePredict", model, vec(at)).to_numpy(), ref(at), rtol=1e-9, atol=1e-10)


def test_cubic_spline_engine_rows():
    model = engine("cubicSpline", vec([0.0, 1.0, 2.0, 3.0]), vec([0.0, 1.0, 8.0, 27.0]))
    assert str(model.to_dict()["bcType"]) == "not-a-knot"
    got = engine("cubicSplinePredict", model, vec([1.5, np.nan])).to_numpy()
    assert got[0] == pytest.approx(1.5**3) and np.isnan(got[1])
    assert engine("cubicSplinePredict", model, tv.Double(2.5)).to_python() == pytest.approx(2.5**3)
    for args, message in [((vec([0.0, 1.0, 1.0]), vec([0.0, 1.0, 2.0])), "strictly increasing"),
                          ((vec([0.0]), vec([0.0])), "at least 2"),
                          ((vec([0.0, 1.0]), vec([0.0, np.nan])), "null"),
                          ((vec([0.0, 1.0]), vec([0.0, 1.0]), tv.String("periodic")), "periodic"),
                          ((vec([0.0, 1.0]), vec([0.0, 1.0]), tv.String("free")), "bcType")]:
        with pytest.raises(Exception, match=message):
            engine("cubicSpline", *args)
    with pytest.raises(Exception, match="model"):
        engine("cubicSplinePredict", vec([1.0]), vec([1.0]))
    got = run("m = cubicSpline([0.0, 1.0, 2.0], [1.0, 2.0, 1.0], 'natural'); cubicSplinePredict(m, [0.0, 2.0])")
    np.testing.assert_allclose(got.to_numpy(), [1.0, 1.0], atol=1e-14)


@pytest.mark.parametrize("name", ["kroghInterpolate", "neville"])
def test_interpolating_polynomials_agree_with_scipy(name):
    interp = pytest.importorskip("scipy.interpolate")
    x = np.array([0.3, -1.0, 2.0, 1.1, 0.0, 2.7])  # unsorted on purpose
    y = np.cos(x) + x
    at = np.concatenate([np.linspace(-1.5, 3.0, 40), [np.nan]])
    expected = interp.krogh_interpolate(x, y, at)
    np.testing.assert_allclose(engine(name, vec(x), vec(y), vec(at)).to_numpy(), expected, rtol=1e-10, atol=1e-10,
                               equal_nan=True)
    assert engine(name, vec([2.0]), vec([5.0]), tv.Double(7.0)).to_python() == 5.0  # one point: a constant
    for args, message in [((vec([1.0, 1.0]), vec([1.0, 2.0]), vec([0.5])), "repeat"),
                          ((vec([1.0, 2.0]), vec([1.0]), vec([0.5])), "same length"),
                          ((vec([]), vec([]), vec([0.5])), "empty"),
                          ((vec([1.0, np.nan]), vec([1.0, 2.0]), vec([0.5])), "null")]:
        with pytest.raises(Exception, match=message):
            engine(name, *args)


@pytest.mark.parametrize("bc", ["not-a-knot", "natural"])
def test_spline_agrees_with_scipy(bc):
    interp = pytest.importorskip("scipy.interpolate")
    at = np.linspace(X[0], X[-1], 1500)
    np.testing.assert_allclose(engine("spline", vec(X), vec(Y), vec(at), tv.String(bc)).to_numpy(),
                               interp.CubicSpline(X, Y, bc_type=bc)(at), rtol=1e-9, atol=1e-10)
    assert run("spline([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0], 1.5)").to_python() == pytest.approx(3.375)


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
def test_splrep_and_splev_agree_with_fitpack(k):
    interp = pytest.importorskip("scipy.interpolate")
    t, c, kk = interp.splrep(X, Y, k=k, s=0)
    tck = engine("splrep", vec(X), vec(Y), tv.Int(k))
    np.testing.assert_allclose(tck[0].to_numpy(), t, rtol=1e-14)
    np.testing.assert_allclose(tck[1].to_numpy(), c, rtol=1e-8, atol=1e-10)
    assert tck[2].to_python() == kk
    at = np.concatenate([np.linspace(X[0] - 0.5, X[-1] + 0.5, 1100), [np.nan]])
    for ext in (0, 1, 3):
        expected = interp.splev(np.nan_to_num(at), (t, c, k), ext=ext)
        expected[-1] = np.nan
        np.testing.assert_allclose(engine("splev", vec(at), tck, tv.Int(ext)).to_numpy(), expected, rtol=1e-8,
                                   atol=1e-10, equal_nan=True)


def test_splrep_engine_rows():
    with pytest.raises(Exception, match="outside"):
        engine("splev", vec([X[-1] + 1.0]), engine("splrep", vec(X), vec(Y)), tv.Int(2))
    for args, message in [((vec([0.0, 1.0]), vec([0.0, 1.0]), tv.Int(6)), "k must"),
                          ((vec([0.0, 1.0, 2.0]), vec([0.0, 1.0, 2.0])), "at least 4"),
                          ((vec([1.0, 0.0, 2.0, 3.0]), vec([0.0, 1.0, 2.0, 3.0])), "strictly increasing")]:
        with pytest.raises(Exception, match=message):
            engine("splrep", *args)
    with pytest.raises(Exception, match="tck"):
        engine("splev", vec([1.0]), vec([1.0, 2.0, 3.0]))
    got = run("tck = splrep([0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 8.0, 27.0, 64.0]); splev(2.5, tck)")
    assert got.to_python() == pytest.approx(2.5**3)


def _splev_one_by_one(at, tck, ext):
    # Calls of fewer points than the knots' bucket ordering takes: each point
    # is evaluated in its own turn.
    return np.concatenate([engine("splev", vec(at[i:i + 1000]), tck, tv.Int(ext)).to_numpy()
                           for i in range(0, len(at), 1000)])


@pytest.mark.parametrize("k,ext,n", [(1, 0, 60000), (3, 0, 60000), (3, 1, 60000), (5, 3, 60000),
                                     (3, 0, 4500000)])
def test_splev_answers_the_same_in_any_order_of_points(k, ext, n):
    # A fit with enough knots that splev orders unsorted points by knot first;
    # the points repeat, fall on knots and past both ends, hold nulls and NaN;
    # 4.5M points take more than one chunk.
    rng = np.random.default_rng(100 + k + ext)
    x = np.cumsum(rng.uniform(0.1, 1.0, 30000))
    tck = engine("splrep", vec(x), vec(np.sin(x) + 0.01 * x), tv.Int(k))
    special = [x[0], x[-1], x[0] - 3.0, x[-1] + 3.0, -1e300, 1e300, np.inf, -np.inf, np.nan,
               -np.finfo(np.float64).max]  # the last is the engine's null
    at = np.concatenate([rng.uniform(x[0] - 10.0, x[-1] + 10.0, n - 2000 - 30 * len(special)),
                         rng.choice(x, 1000), np.repeat(x[17], 1000), np.tile(special, 30)])
    rng.shuffle(at)
    unsorted = engine("splev", vec(at), tck, tv.Int(ext)).to_numpy()
    order = np.argsort(at, kind="stable")
    in_order = np.empty_like(unsorted)
    in_order[order] = engine("splev", vec(at[order]), tck, tv.Int(ext)).to_numpy()
    np.testing.assert_array_equal(unsorted, in_order)
    if n <= 100000:
        np.testing.assert_array_equal(unsorted, _splev_one_by_one(at, tck, ext))
    else:
        picks = rng.choice(n, 20000, replace=False)
        np.testing.assert_array_equal(unsorted[picks], _splev_one_by_one(at[picks], tck, ext))
    inside = (at >= x[0]) & (at <= x[-1])
    assert np.isfinite(unsorted[inside]).all()
    if ext == 1:
        assert (unsorted[np.isfinite(at) & ~inside & (at > -1e308)] == 0.0).all()


def test_splev_raises_for_an_outside_point_among_unsorted_ones():
    rng = np.random.default_rng(5)
    x = np.cumsum(rng.uniform(0.1, 1.0, 30000))
    tck = engine("splrep", vec(x), vec(np.cos(x)))
    at = rng.uniform(x[0], x[-1], 50000)
    at[31234] = x[-1] + 0.5
    with pytest.raises(Exception, match="outside the interval of the knots"):
        engine("splev", vec(at), tck, tv.Int(2))
