"""The linear-algebra and matrix-statistics built-ins against numpy.linalg and
scipy.linalg computed here on the same random, well-conditioned matrices
(1x1 to 50x50, non-square where the function allows it), then the engine's
own rows: singular and non-positive-definite inputs, non-square inputs,
integer matrices, null elements, scripts and queries."""
import numpy as np
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def well_conditioned(n, m=None, seed=0):
    """A random matrix whose singular values lie in [1, 3]."""
    m = n if m is None else m
    rng = np.random.default_rng(seed + 7 * n + m)
    u, _ = np.linalg.qr(rng.standard_normal((n, n)))
    v, _ = np.linalg.qr(rng.standard_normal((m, m)))
    s = np.linspace(1.0, 3.0, min(n, m))
    a = np.zeros((n, m))
    a[: len(s), : len(s)] = np.diag(s)
    return u @ a @ v.T


def spd(n):
    a = well_conditioned(n)
    return a @ a.T


def close(result, expected, tol=1e-10):
    got = np.asarray(result.to_numpy() if hasattr(result, "to_numpy") else result.to_python(), dtype=float)
    np.testing.assert_allclose(got, expected, rtol=tol, atol=tol * max(1.0, np.abs(expected).max(initial=0.0)))


SQUARE_SIZES = [1, 2, 5, 17, 50]


@pytest.mark.parametrize("n", SQUARE_SIZES)
def test_inverse_det_and_solve_agree_with_numpy(n):
    a = well_conditioned(n)
    close(engine("inverse", a), np.linalg.inv(a))
    assert engine("det", a).to_python() == pytest.approx(np.linalg.det(a), rel=1e-10)
    b = np.arange(1.0, n + 1)
    x = engine("solve", a, b)
    assert str(engine("typestr", x)) == "DOUBLE VECTOR"
    close(x, np.linalg.solve(a, b))
    bm = np.column_stack([b, -b, b * b])
    close(engine("solve", a, bm), np.linalg.solve(a, bm))


@pytest.mark.parametrize("n", SQUARE_SIZES)
def test_cholesky_lower_and_upper(n):
    s = spd(n)
    lower = np.linalg.cholesky(s)
    close(engine("cholesky", s), lower)
    close(engine("cholesky", s, True), lower.T)


@pytest.mark.parametrize("shape", [(1, 1), (5, 5), (7, 4), (4, 7), (50, 50), (50, 3)])
def test_qr_modes_agree_with_numpy(shape):
    a = well_conditioned(*shape)
    for mode in ("reduced", "complete"):
        q, r = np.linalg.qr(a, mode=mode)
        got = engine("qr", a, mode) if mode != "reduced" else engine("qr", a)
        close(got[0], q)
        close(got[1], r)
    close(engine("qr", a, "r"), np.linalg.qr(a, mode="r"))
    h, tau = np.linalg.qr(a, mode="raw")
    raw = engine("qr", a, "raw")
    close(raw[0], h)
    close(raw[1], tau)


@pytest.mark.parametrize("shape", [(1, 1), (6, 6), (9, 4), (4, 9), (50, 50)])
def test_svd_agrees_with_numpy(shape):
    a = well_conditioned(*shape)
    k = min(shape)
    s_ref = np.linalg.svd(a, compute_uv=False)
    close(engine("svd", a, True, False), s_ref)
    for full in (True, False):
        u, s, vh = (x.to_numpy() for x in (engine("svd", a, full)[i] for i in range(3)))
        u_ref, _, vh_ref = np.linalg.svd(a, full_matrices=full)
        assert u.shape == u_ref.shape and vh.shape == vh_ref.shape
        np.testing.assert_allclose(s, s_ref, rtol=1e-12)
        np.testing.assert_allclose(u[:, :k] * s @ vh[:k], a, atol=1e-12)
        np.testing.assert_allclose(u.T @ u, np.eye(u.shape[1]), atol=1e-12)
        np.testing.assert_allclose(vh @ vh.T, np.eye(vh.shape[0]), atol=1e-12)


@pytest.mark.parametrize("n", SQUARE_SIZES)
def test_eig_of_symmetric_matrices_agrees_with_eigh(n):
    s = spd(n)
    d = engine("eig", s)
    values, vectors = d["values"].to_numpy(), d["vectors"].to_numpy()
    w, v = np.linalg.eigh(s)
    np.testing.assert_allclose(values, w, rtol=1e-10)
    # Each vector up to its sign.
    np.testing.assert_allclose(np.abs(vectors.T @ v).diagonal(), np.ones(n), atol=1e-8)


def test_eig_of_a_general_matrix_with_real_eigenvalues():
    p = well_conditioned(6)
    a = p @ np.diag([1.0, 2.0, -3.0, 4.5, 5.0, 0.5]) @ np.linalg.inv(p)
    d = engine("eig", a)
    values, vectors = d["values"].to_numpy(), d["vectors"].to_numpy()
    np.testing.assert_allclose(np.sort(values), np.sort(np.linalg.eigvals(a).real), rtol=1e-9)
    np.testing.assert_allclose(a @ vectors, vectors * values, atol=1e-9)
    np.testing.assert_allclose(np.linalg.norm(vectors, axis=0), np.ones(6), rtol=1e-12)


@pytest.mark.parametrize("shape", [(1, 1), (5, 5), (60, 60), (7, 4), (4, 7), (40, 70), (70, 40)])
def test_lu_agrees_with_scipy(shape):
    sl = pytest.importorskip("scipy.linalg")
    a = np.random.default_rng(shape[0] * 100 + shape[1]).standard_normal(shape)
    p, l, u = sl.lu(a)
    got = engine("lu", a)
    close(got[0], p)
    close(got[1], l)
    close(got[2], u)
    pl, u2 = sl.lu(a, permute_l=True)
    got = engine("lu", a, True)
    close(got[0], pl)
    close(got[1], u2)


@pytest.mark.parametrize("n", [1, 2, 6, 30])
def test_schur_agrees_with_scipy(n):
    sl = pytest.importorskip("scipy.linalg")
    a = np.random.default_rng(n).standard_normal((n, n))
    got = engine("schur", a)
    t, z = got[0].to_numpy(), got[1].to_numpy()
    np.testing.assert_allclose(z @ t @ z.T, a, atol=1e-11)
    np.testing.assert_allclose(z.T @ z, np.eye(n), atol=1e-12)
    assert np.all(np.tril(t, -2) == 0)  # quasi upper triangular: 1x1 and 2x2 blocks
    t_ref, _ = sl.schur(a)
    np.testing.assert_allclose(np.sort_complex(np.linalg.eigvals(t)), np.sort_complex(np.linalg.eigvals(t_ref)),
                               atol=1e-9)


@pytest.mark.parametrize("n", [3, 64, 200])
def test_schur_and_eig_of_matrices_that_need_exceptional_shifts(n):
    """A cyclic permutation, on which the plain shifts of the QR iteration
    cycle, and matrices large enough that the iteration runs in many calls:
    the forms still hold."""
    rng = np.random.default_rng(n)
    cyclic = np.roll(np.eye(n), 1, axis=0)
    for a in (cyclic, rng.standard_normal((n, n))):
        got = engine("schur", a)
        t, z = got[0].to_numpy(), got[1].to_numpy()
        np.testing.assert_allclose(z @ t @ z.T, a, atol=1e-10 * n)
        np.testing.assert_allclose(z.T @ z, np.eye(n), atol=1e-10 * n)
        assert np.all(np.tril(t, -2) == 0)
        np.testing.assert_allclose(np.sort_complex(np.linalg.eigvals(t)), np.sort_complex(np.linalg.eigvals(a)),
                                   atol=1e-8 * n)
    p = well_conditioned(n, seed=n)
    w = np.linspace(-3.0, 5.0, n)
    a = p @ np.diag(w) @ np.linalg.inv(p)
    got = engine("eig", a)
    values, vectors = got["values"].to_numpy(), got["vectors"].to_numpy()
    np.testing.assert_allclose(np.sort(values), w, atol=1e-8 * n)
    np.testing.assert_allclose(a @ vectors, vectors * values, atol=1e-8 * n)
    s = a + a.T
    got = engine("eig", s)
    values, vectors = got["values"].to_numpy(), got["vectors"].to_numpy()
    np.testing.assert_allclose(values, np.linalg.eigvalsh(s), atol=1e-9 * n)
    np.testing.assert_allclose(vectors.T @ vectors, np.eye(n), atol=1e-10 * n)


def test_complex_schur_of_matrices_with_real_eigenvalues():
    """A matrix whose eigenvalues are real has its complex Schur form in real
    numbers: T upper triangular with the eigenvalues on its diagonal, Z
    orthogonal; scipy's complex T has the same diagonal."""
    sl = pytest.importorskip("scipy.linalg")
    p = well_conditioned(7)
    a = p @ np.diag([3.0, -1.0, 2.5, 0.5, 8.0, -4.0, 1.5]) @ np.linalg.inv(p)
    for matrix in (a, np.triu(np.arange(1.0, 17.0).reshape(4, 4)), np.array([[2.0]])):
        got = engine("schur", matrix, tv.String("complex"))
        t, z = got[0].to_numpy(), got[1].to_numpy()
        n = len(matrix)
        assert np.all(np.tril(t, -1) == 0)
        np.testing.assert_allclose(z @ t @ z.T, matrix, atol=1e-10 * max(1.0, np.abs(matrix).max()))
        np.testing.assert_allclose(z.T @ z, np.eye(n), atol=1e-12)
        t_ref, _ = sl.schur(matrix, output="complex")
        np.testing.assert_allclose(np.sort(t.diagonal()), np.sort(t_ref.diagonal().real), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(t_ref.diagonal().imag, 0.0, atol=1e-9)


# (X, Y) of numpy's dot over matrices: shapes of matrix by matrix, matrix by
# vector and vector by matrix, integers, one row or column, an empty inner side.
PRODUCTS = [
    (well_conditioned(5, 3), well_conditioned(3, 4)),
    (well_conditioned(40, 70), well_conditioned(70, 30)),
    (well_conditioned(1, 6), well_conditioned(6, 1)),
    (well_conditioned(6, 1), well_conditioned(1, 6)),
    (well_conditioned(4, 3), np.array([1.0, -2.0, 0.5])),
    (np.array([1.0, -2.0, 0.5, 3.0]), well_conditioned(4, 3)),
    (np.arange(12).reshape(3, 4), np.arange(8).reshape(4, 2)),
    (np.arange(6, dtype=np.int32).reshape(2, 3), np.arange(3, dtype=np.int32)),
]


@pytest.mark.parametrize("x,y", PRODUCTS, ids=[f"{np.shape(p[0])}x{np.shape(p[1])}" for p in PRODUCTS])
def test_dot_multiplies_matrices_as_numpy(x, y):
    got = engine("dot", x, y)
    expected = np.dot(x, y)
    form = "MATRIX" if expected.ndim == 2 else "VECTOR"
    assert str(engine("typestr", got)) == "DOUBLE " + form
    assert np.shape(got.to_numpy()) == expected.shape
    close(got, expected.astype(float), tol=1e-12)


def test_dot_skips_null_pairs_as_the_vector_form():
    """Each element sums the pairs where both values are present, as dot of
    two vectors does; an element with no such pair is null."""
    x = np.array([[1.0, np.nan, 2.0], [np.nan, np.nan, np.nan], [3.0, 4.0, 5.0]])
    y = np.array([[1.0, 2.0], [np.nan, 3.0], [np.nan, 1.0]])
    got = engine("dot", x, y).to_numpy()
    pairs = (~np.isnan(x)).astype(float) @ (~np.isnan(y)).astype(float)
    expected = np.where(pairs > 0, np.nan_to_num(x) @ np.nan_to_num(y), np.nan)
    np.testing.assert_array_equal(got, expected)
    # Each row against the vector form of dot.
    for i in range(3):
        for j in range(2):
            one = engine("dot", tv.Vector.from_numpy(x[i].copy()), tv.Vector.from_numpy(y[:, j].copy()))
            assert (one.is_null() and np.isnan(got[i, j])) or one.to_python() == got[i, j]
    v = np.array([1.0, np.nan, 2.0])
    np.testing.assert_array_equal(engine("dot", x, v).to_numpy(), [5.0, np.nan, 13.0])
    np.testing.assert_array_equal(engine("dot", np.array([np.nan, 1.0, 1.0]), y).to_numpy(), [np.nan, 4.0])
    # A script, and a matrix of no rows.
    s = tv.Session()
    close(s.exec("dot(matrix([1.0, 2.0], [3.0, 4.0]), [1.0, 1.0])"), np.array([4.0, 6.0]))
    assert engine("dot", np.zeros((0, 2)), np.ones((2, 3))).to_numpy().shape == (0, 3)


# (function, engine arguments, numpy reference)
SHAPES = [
    ("eye", (3,), np.eye(3)),
    ("eye", (3, 5, 1), np.eye(3, 5, 1)),
    ("eye", (4, 2, -1), np.eye(4, 2, -1)),
    ("eye", (2, 3, 7), np.eye(2, 3, 7)),
    ("tril", (np.arange(12.0).reshape(3, 4),), np.tril(np.arange(12.0).reshape(3, 4))),
    ("tril", (np.arange(12.0).reshape(3, 4), 1), np.tril(np.arange(12.0).reshape(3, 4), 1)),
    ("tril", (np.arange(12.0).reshape(4, 3), -2), np.tril(np.arange(12.0).reshape(4, 3), -2)),
    ("triu", (np.arange(12.0).reshape(3, 4),), np.triu(np.arange(12.0).reshape(3, 4))),
    ("triu", (np.arange(12.0).reshape(3, 4), -1), np.triu(np.arange(12.0).reshape(3, 4), -1)),
    ("triu", (np.arange(12.0).reshape(4, 3), 5), np.triu(np.arange(12.0).reshape(4, 3), 5)),
]


@pytest.mark.parametrize("name,args,expected", SHAPES, ids=[f"{r[0]}-{i}" for i, r in enumerate(SHAPES)])
def test_eye_tril_triu_agree_with_numpy(name, args, expected):
    close(engine(name, *args), expected, tol=0)


def test_tril_and_triu_keep_the_type():
    a = np.arange(1, 10, dtype=np.int32).reshape(3, 3)
    for name, ref in (("tril", np.tril), ("triu", np.triu)):
        r = engine(name, a)
        assert str(engine("typestr", r)) == "INT MATRIX"
        np.testing.assert_array_equal(r.to_numpy(), ref(a))


VEC = np.array([3.0, -4.0, 0.0, 1.5, -0.25])
MAT = well_conditioned(5, 3)
INF = {"inf": np.inf, "-inf": -np.inf}
NORMS = [(VEC, o) for o in (None, 2, 1, 0, 3, 0.5, -1, "inf", "-inf")] + [
    (MAT, o) for o in (None, "fro", "nuc", "inf", "-inf", 1, -1, 2, -2)
]


@pytest.mark.parametrize("x,order", NORMS, ids=[f"{'v' if x.ndim == 1 else 'm'}-{o}" for x, o in NORMS])
def test_norm_agrees_with_numpy(x, order):
    got = engine("norm", x) if order is None else engine("norm", x, order)
    with np.errstate(divide="ignore"):  # negative orders over a zero element
        expected = np.linalg.norm(x, INF.get(order, order))
    assert got.to_python() == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("order", [2, 1, 3, "inf"])
def test_vector_norm_over_all_elements_columns_and_rows(order):
    p = INF.get(order, order)
    assert engine("vectorNorm", MAT, order).to_python() == pytest.approx(np.linalg.norm(MAT.ravel(), p), rel=1e-12)
    close(engine("vectorNorm", MAT, order, 0), np.linalg.norm(MAT, p, axis=0), tol=1e-12)
    close(engine("vectorNorm", MAT, order, 1), np.linalg.norm(MAT, p, axis=1), tol=1e-12)
    assert engine("vectorNorm", VEC).to_python() == pytest.approx(np.linalg.norm(VEC), rel=1e-12)


@pytest.mark.parametrize("shape", [(2, 1), (10, 3), (200, 6), (50, 50)])
def test_covar_corr_and_gram_agree_with_numpy(shape):
    x = np.random.default_rng(shape[0]).standard_normal(shape) * np.arange(1, shape[1] + 1) + 10.0
    close(engine("covarMatrix", x), np.atleast_2d(np.cov(x, rowvar=False)))
    close(engine("corrMatrix", x), np.atleast_2d(np.corrcoef(x, rowvar=False)))
    close(engine("gram", x), x.T @ x)


def test_matrix_statistics_of_tables_and_degenerate_columns():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"a": [1.0, 2.0, 4.0, 8.0], "b": np.array([3, 1, 4, 1], dtype=np.int32),
                       "c": [0.1, 0.1, 0.1, 0.1]})
    t = tv.Table.from_pandas(df)
    x = df.to_numpy(dtype=float)
    close(engine("covarMatrix", t), np.cov(x, rowvar=False))
    close(engine("gram", t), x.T @ x)
    # A constant column (0.1 is not exact in binary) has no correlation: nulls, as numpy's NaN.
    r = engine("corrMatrix", t).to_numpy()
    np.testing.assert_allclose(r[:2, :2], np.corrcoef(x[:, :2], rowvar=False), rtol=1e-12)
    assert np.isnan(r[2]).all() and np.isnan(r[:, 2]).all()
    long = pd.DataFrame({"a": np.arange(3000.0) % 17, "b": np.arange(3000, dtype=np.int32) % 5})
    close(engine("covarMatrix", tv.Table.from_pandas(long)), np.cov(long.to_numpy(dtype=float), rowvar=False))
    # One row: no sample statistic.
    assert np.isnan(engine("covarMatrix", x[:1]).to_numpy()).all()


@pytest.mark.parametrize("shape", [(1, 1), (6, 4), (50, 50)])
def test_gram_schmidt_is_q_with_a_positive_diagonal(shape):
    a = well_conditioned(*shape)
    q, r = np.linalg.qr(a)
    q = q * np.sign(np.diag(r))
    close(engine("gramSchmidt", a), q)
    close(engine("gramSchmidt", a, False), q * np.abs(np.diag(r)))


XS = np.random.default_rng(11).standard_normal(3000)
YS = np.random.default_rng(12).standard_normal(3000) * 2 + 1
# (engine extra arguments, numpy keyword arguments)
HISTOGRAMS = [
    ((), {}),
    ((7,), {"bins": 7}),
    ((np.array([4, 9]),), {"bins": [4, 9]}),
    ((np.array([-3.0, -1.0, 0.0, 0.5, 3.0]),), {"bins": [-3.0, -1.0, 0.0, 0.5, 3.0]}),
    (([3, np.array([-5.0, 0.0, 5.0])],), {"bins": [3, [-5.0, 0.0, 5.0]]}),
    ((5, [np.array([-1.0, 1.0]), np.array([0.0, 2.0])]), {"bins": 5, "range": [[-1.0, 1.0], [0.0, 2.0]]}),
    ((6, None, True), {"bins": 6, "density": True}),
    ((6, None, False, np.abs(XS)), {"bins": 6, "weights": np.abs(XS)}),
]


@pytest.mark.parametrize("extra,kw", HISTOGRAMS, ids=[str(i) for i in range(len(HISTOGRAMS))])
def test_histogram2d_agrees_with_numpy(extra, kw):
    h, xe, ye = np.histogram2d(XS, YS, **kw)
    extra = tuple(tv.AnyVector.from_list(e) if isinstance(e, list) else e for e in extra)
    got = engine("histogram2d", XS, YS, *extra)
    close(got[0], h, tol=1e-12)
    close(got[1], xe, tol=0)
    close(got[2], ye, tol=0)


def test_histogram2d_edges_nulls_and_constant_data():
    # Values on inner edges go to the upper bin, the top edge closes the last bin.
    x = np.array([0.0, 1.0, 2.0, 3.0, 4.0, np.nan, 1.0])
    y = np.array([0.0, 0.0, 0.0, 0.0, 4.0, 1.0, np.nan])
    got = engine("histogram2d", x, y, 4)
    h, xe, ye = np.histogram2d(x[:5], y[:5], bins=4)  # pairs with a null are skipped
    close(got[0], h, tol=0)
    close(got[1], xe, tol=0)
    h, xe, ye = np.histogram2d(np.full(4, 2.0), np.full(4, -1.0), bins=3)
    got = engine("histogram2d", np.full(4, 2.0), np.full(4, -1.0), 3)
    close(got[0], h, tol=0)
    close(got[1], xe, tol=0)
    close(got[2], ye, tol=0)


def test_integer_matrices_are_read_as_double():
    a = np.array([[4, 1], [2, 3]], dtype=np.int32)
    r = engine("inverse", a)
    assert str(engine("typestr", r)) == "DOUBLE MATRIX"
    close(r, np.linalg.inv(a.astype(float)))
    assert engine("det", a.astype(np.int64)).to_python() == pytest.approx(10.0)
    close(engine("cholesky", np.array([[4, 2], [2, 5]], dtype=np.int16)), np.linalg.cholesky([[4.0, 2.0], [2.0, 5.0]]))
    # Past one 1024-element block: the conversion runs block by block.
    big = (np.arange(2500, dtype=np.int64).reshape(50, 50) % 7) + 50 * np.eye(50, dtype=np.int64)
    close(engine("inverse", big), np.linalg.inv(big.astype(float)))
    close(engine("gram", big.astype(np.float32)), big.T.astype(float) @ big.astype(float), tol=1e-6)


SINGULAR = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]])  # rank 2, no exact zero pivot
RECT = np.ones((2, 3))
WITH_NULL = np.array([[1.0, np.nan], [2.0, 3.0]])
# (function, arguments, error message)
ERRORS = [
    ("inverse", (SINGULAR,), "inverse: the matrix is singular."),
    ("inverse", (np.zeros((3, 3)),), "inverse: the matrix is singular."),
    ("solve", (SINGULAR, np.ones(3)), "solve: the matrix is singular."),
    ("solve", (np.eye(3), np.ones(4)), "solve: the right-hand side must have as many rows as the matrix (3)."),
    ("cholesky", (np.array([[1.0, 2.0], [2.0, 1.0]]),), "cholesky: the matrix is not positive definite."),
    ("cholesky", (-np.eye(2),), "cholesky: the matrix is not positive definite."),
    ("inverse", (RECT,), "inverse: the matrix must be square."),
    ("solve", (RECT, np.ones(2)), "solve: the matrix must be square."),
    ("det", (RECT,), "det: the matrix must be square."),
    ("cholesky", (RECT,), "cholesky: the matrix must be square."),
    ("eig", (RECT,), "eig: the matrix must be square."),
    ("schur", (RECT,), "schur: the matrix must be square."),
    ("inverse", (WITH_NULL,), "inverse: the matrix must not contain null elements."),
    ("svd", (WITH_NULL,), "svd: the matrix must not contain null elements."),
    ("corrMatrix", (WITH_NULL,), "corrMatrix: the argument must not contain null elements."),
    ("norm", (np.array([1.0, np.nan]),), "norm: the argument must not contain null elements."),
    ("inverse", (np.array([1.0, 2.0]),), "inverse: the matrix must be a numeric matrix."),
    ("eig", (np.array([[0.0, -1.0], [1.0, 0.0]]),),
     "eig: the matrix has complex eigenvalues, which a real matrix cannot hold."),
    ("schur", (np.array([[0.0, -1.0], [1.0, 0.0]]), tv.String("complex")),
     "schur: the matrix has complex eigenvalues, whose complex Schur form a real matrix cannot hold."),
    ("schur", (np.eye(2), tv.String("imaginary")), 'schur: the output must be "real" or "complex".'),
    ("dot", (np.ones((2, 3)), np.ones((2, 3))), "dot: the shapes do not align: X has 3 columns and Y has 2 rows."),
    ("dot", (np.ones((2, 3)), np.ones(2)), "dot: the shapes do not align: X has 3 columns and Y has 2 rows."),
    ("qr", (np.eye(2), "full"), 'qr: the mode must be "reduced", "complete", "r" or "raw".'),
    ("norm", (np.eye(2), 3), 'norm: the order of a matrix norm must be "fro", "nuc", inf, -inf, 1, -1, 2 or -2.'),
    ("norm", (np.ones(2), "fro"), 'norm: the order "fro" is for matrices; a vector takes a number.'),
    ("gramSchmidt", (np.array([[1.0, 2.0], [2.0, 4.0]]),), "gramSchmidt: the columns are linearly dependent."),
    ("histogram2d", (np.ones(3), np.ones(2)), "histogram2d: the arguments have different sizes (3 and 2)."),
    ("histogram2d", (np.ones(3), np.ones(3), np.array([1.0, 0.0, 2.0])),
     "histogram2d: the bin edges must increase monotonically."),
    ("eye", (-1,), "eye: the number of rows must not be negative."),
]


@pytest.mark.parametrize("name,args,message", ERRORS, ids=[f"{r[0]}-{i}" for i, r in enumerate(ERRORS)])
def test_errors_name_the_condition(name, args, message):
    with pytest.raises(RuntimeError) as info:
        engine(name, *args)
    assert str(info.value) == message


def test_empty_matrices():
    s = tv.Session()
    assert s.exec("det(eye(0))").to_python() == 1.0
    assert s.exec("inverse(eye(0))").to_numpy().shape == (0, 0)
    assert s.exec("norm(eye(0))").to_python() == 0.0
    assert s.exec("svd(eye(0), false, false)").to_numpy().shape == (0,)


def test_calls_from_scripts_and_queries():
    s = tv.Session()
    r = s.exec("m = matrix([2.0, 1.0], [1.0, 3.0]); inverse(m)")
    close(r, np.linalg.inv([[2.0, 1.0], [1.0, 3.0]]))
    r = s.exec('eig(matrix([2.0, 1.0], [1.0, 3.0]))["values"]')
    close(r, np.linalg.eigvalsh([[2.0, 1.0], [1.0, 3.0]]))
    r = s.exec("q = qr(matrix([3.0, 4.0], [1.0, 2.0])); q[1]")
    close(r, np.linalg.qr(np.array([[3.0, 1.0], [4.0, 2.0]]))[1])
    t = "t = table([1.0, 2.0, 4.0, 3.0] as a, [2.0, 1.0, 7.0, 5.0] as b); "
    x = np.array([[1.0, 2.0], [2.0, 1.0], [4.0, 7.0], [3.0, 5.0]])
    close(s.exec(t + "exec corrMatrix(matrix(a, b)) from t"), np.corrcoef(x, rowvar=False))
    r = s.exec(t + 'select norm(a) as na, vectorNorm(b, "inf") as nb from t').to_pandas()
    assert r["na"][0] == pytest.approx(np.linalg.norm(x[:, 0])) and r["nb"][0] == 7.0


def test_divided_difference_gives_the_interpolating_newton_polynomial():
    x = np.array([0.5, 1.0, 2.5, 3.0, 4.25, 6.0])
    y = np.sin(x) * 3 + x
    c = engine("dividedDifference", x, y).to_numpy()
    t = np.linspace(0.0, 6.5, 27)
    newton = np.zeros_like(t)
    for k in range(len(x) - 1, -1, -1):  # Horner form of sum c[k] prod (t - x[j]), j < k
        newton = newton * (t - x[k]) + c[k]
    np.testing.assert_allclose(newton, np.polyval(np.polyfit(x, y, len(x) - 1), t), rtol=1e-9, atol=1e-9)
    assert engine("dividedDifference", np.array([1.0, 2.0, 4.0]), np.array([1.0, 4.0, 16.0])).to_list() == [1.0, 3.0, 1.0]
    with pytest.raises(RuntimeError, match="^dividedDifference: the values of X must be distinct.$"):
        engine("dividedDifference", np.array([1.0, 1.0]), np.array([2.0, 3.0]))


# (script function, point(s), engine extra arguments, expected)
DERIVATIVES = [
    ("x -> sin(x)", 1.0, "", np.cos(1.0)),
    ("x -> exp(x)", [0.0, 1.0, 2.5], "", np.exp([0.0, 1.0, 2.5])),
    ("x -> x * x * x", 2.0, ", 0.5, 2, 5", 12.0),  # a 5-point rule is exact on a cubic
    ("x -> log(x)", [1.0, 2.0, 4.0], ", 0.001, 1, 5", [1.0, 0.5, 0.25]),
    ("x -> sin(x)", 0.3, ", 1.0", (np.sin(1.3) - np.sin(-0.7)) / 2.0),  # scipy's 3-point rule with dx = 1
    ("x -> exp(x)", 1.0, ", NULL, 2", np.e),  # the default step for the second derivative
]


@pytest.mark.parametrize("func,x,extra,expected", DERIVATIVES, ids=[str(i) for i in range(len(DERIVATIVES))])
def test_derivative_by_central_differences(func, x, extra, expected):
    got = tv.Session().exec(f"derivative({func}, {x!r}{extra})")
    close(got, np.asarray(expected, dtype=float), tol=1e-7)


# (script function, lower bound, upper bound, points where scipy must split)
INTEGRALS = [
    ("x -> x * x", 0.0, 3.0, None),
    ("x -> sin(x)", 0.0, 3.0, None),
    ("x -> sin(x)", 3.0, 0.0, None),  # bounds in decreasing order: the negated integral
    ("x -> exp(-x * x)", "-inf", "inf", None),
    ("x -> exp(-x)", 0.0, "inf", None),
    ("x -> pow(x, -2)", 1.0, "inf", None),
    ("x -> log(x)", 0.0, 1.0, None),  # singular at an end
    ("x -> pow(x, -0.5)", 0.0, 1.0, None),
    ("x -> abs(x - 0.3)", 0.0, 1.0, [0.3]),  # a kink inside
    ("x -> iif(x < 0.5, 1.0, 0.0)", 0.0, 1.0, [0.5]),  # a jump inside
]
PY = {"x -> x * x": lambda x: x * x, "x -> sin(x)": np.sin, "x -> exp(-x * x)": lambda x: np.exp(-x * x),
      "x -> exp(-x)": lambda x: np.exp(-x), "x -> pow(x, -2)": lambda x: x ** -2.0, "x -> log(x)": np.log,
      "x -> pow(x, -0.5)": lambda x: x ** -0.5, "x -> abs(x - 0.3)": lambda x: abs(x - 0.3),
      "x -> iif(x < 0.5, 1.0, 0.0)": lambda x: 1.0 if x < 0.5 else 0.0}


@pytest.mark.parametrize("func,a,b,points", INTEGRALS, ids=[str(i) for i in range(len(INTEGRALS))])
def test_integral_agrees_with_scipy_quad(func, a, b, points):
    integrate = pytest.importorskip("scipy.integrate")
    bound = lambda v: {"-inf": -np.inf, "inf": np.inf}.get(v, v)
    arg = lambda v: f'"{v}"' if isinstance(v, str) else repr(v)
    expected = integrate.quad(PY[func], bound(a), bound(b), points=points)[0]
    got = tv.Session().exec(f"integral({func}, {arg(a)}, {arg(b)})").to_python()
    assert got == pytest.approx(expected, rel=1e-8, abs=1e-10)


def test_integral_and_derivative_refusals():
    s = tv.Session()
    with pytest.raises(RuntimeError, match="integral: the integral does not converge; it may be divergent."):
        s.exec("integral(x -> pow(x, -1), 0.0, 1.0)")
    with pytest.raises(RuntimeError, match="integral: the integral does not converge; it may be divergent."):
        s.exec('integral(x -> pow(x, -1), 1.0, "inf")')
    with pytest.raises(RuntimeError, match="integral: the first argument must be a function."):
        s.exec("integral(1.0, 0.0, 1.0)")
    # An oscillation far faster than the rule's first samples: the error
    # estimate passed on -89718767.29 for 1 - cos(1e9). A long one it can
    # follow is integrated as ever.
    with pytest.raises(RuntimeError, match="integral: the integral does not reach the tolerance: its estimates disagree"):
        s.exec("integral(x -> sin(x), 0.0, 1e9)")
    assert s.exec("integral(x -> sin(x), 0.0, 1e6)").to_python() == pytest.approx(1 - np.cos(1e6), rel=1e-7)
    with pytest.raises(RuntimeError, match="derivative: the number of points must be odd"):
        s.exec("derivative(x -> x, 1.0, 0.1, 1, 4)")
    # A Python function works as well as a script one.
    got = engine("integral", tv.FunctionDef(lambda x: np.cos(x.to_python())), tv.Double(0.0), tv.Double(1.0))
    assert got.to_python() == pytest.approx(np.sin(1.0), rel=1e-12)
