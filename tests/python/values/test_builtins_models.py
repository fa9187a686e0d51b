"""Model built-ins against references computed here: logistic regression and
glm against the optimum of their objectives (scipy) and the Fisher
information, pca against numpy's SVD, kmeans on separated clusters; then
predict, saveModel / loadModel round trips and errors."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(11)
N = 300
X = RNG.normal(size=(N, 2))
ETA = 0.3 + X @ np.array([1.2, -0.8])
YB = (RNG.uniform(size=N) < 1 / (1 + np.exp(-ETA))).astype(float)
YP = RNG.poisson(np.exp(0.2 + X @ np.array([0.4, -0.3]))).astype(float)
YG = 1.0 + X @ np.array([0.5, 2.0]) + RNG.normal(size=N)
DF = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "yb": YB, "yp": YP, "yg": YG})


def session(**values):
    s = tv.Session()
    s.variable({k: (tv.Vector.from_numpy(v) if isinstance(v, np.ndarray) and v.ndim == 1 else v)
                for k, v in values.items()})
    return s


def num(r):
    return np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r.to_python(), dtype=float)


def fit(s, script):
    """A dictionary result with its scalars as Python values."""
    return {k: (v.to_python() if hasattr(v, "to_python") else v) for k, v in s.exec(script).to_dict().items()}


A = np.column_stack([np.ones(N), X])


def minimise(f, p):
    opt = pytest.importorskip("scipy.optimize")
    return opt.minimize(f, np.zeros(p), method="BFGS", options={"gtol": 1e-10}).x


@pytest.mark.parametrize("penalty,c", [("l2", 1.0), ("l2", 0.01), ("none", 1.0)])
def test_logistic_regression_reaches_the_optimum(penalty, c):
    def objective(th):
        z = A @ th
        reg = 0.5 * th[1:] @ th[1:] if penalty == "l2" else 0.0
        return c * np.sum(np.logaddexp(0, z) - YB * z) + reg

    want = minimise(objective, 3)
    s = session(t=DF)
    m = fit(s, f'logisticRegression(t, "yb", ["a", "b"], true, "{penalty}", {c})')
    assert m["modelName"] == "logisticRegression"
    got = np.r_[m["intercept"], num(m["coefficients"])]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    pred = num(s.exec(f'predict(logisticRegression(t, "yb", ["a", "b"], true, "{penalty}", {c}), t)'))
    np.testing.assert_array_equal(pred, (A @ got > 0).astype(float))


def glm_reference(family, y):
    if family == "gaussian":
        beta = np.linalg.lstsq(A, y, rcond=None)[0]
        mu = A @ beta
        scale = np.sum((y - mu) ** 2) / (N - 3)
        return beta, np.sqrt(np.diag(np.linalg.inv(A.T @ A)) * scale), np.sum((y - mu) ** 2)
    if family == "poisson":
        beta = minimise(lambda b: np.sum(np.exp(A @ b) - y * (A @ b)), 3)
        mu = np.exp(A @ beta)
        dev = 2 * np.sum(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu))
        return beta, np.sqrt(np.diag(np.linalg.inv(A.T @ (mu[:, None] * A)))), dev
    beta = minimise(lambda b: np.sum(np.logaddexp(0, A @ b) - y * (A @ b)), 3)
    mu = 1 / (1 + np.exp(-(A @ beta)))
    dev = -2 * np.sum(y * np.log(mu) + (1 - y) * np.log(1 - mu))
    return beta, np.sqrt(np.diag(np.linalg.inv(A.T @ ((mu * (1 - mu))[:, None] * A)))), dev


@pytest.mark.parametrize("family,col,y", [("gaussian", "yg", YG), ("poisson", "yp", YP), ("binomial", "yb", YB)])
def test_glm_matches_the_maximum_likelihood_fit(family, col, y):
    beta, se, dev = glm_reference(family, y)
    s = session(t=DF)
    m = fit(s, f'glm(t, "{col}", ["a", "b"], "{family}")')
    assert m["modelName"] == "glm" and m["family"] == family and m["converged"]
    np.testing.assert_allclose(np.r_[m["intercept"], num(m["coefficients"])], beta, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(num(m["stdError"]), se, rtol=1e-5)
    assert m["deviance"] == pytest.approx(dev, rel=1e-8)
    mean = num(s.exec(f'predict(glm(t, "{col}", ["a", "b"], "{family}"), t)'))
    link_inv = {"gaussian": lambda e: e, "poisson": np.exp, "binomial": lambda e: 1 / (1 + np.exp(-e))}[family]
    np.testing.assert_allclose(mean, link_inv(A @ beta), rtol=1e-6)


def pca_reference(x, k):
    xc = x - x.mean(0)
    _, s, vt = np.linalg.svd(xc, full_matrices=False)
    at = np.argmax(np.abs(vt), axis=1)
    vt = vt * np.sign(vt[np.arange(len(vt)), at])[:, None]
    var = s ** 2 / (len(x) - 1)
    return vt[:k], var[:k], var[:k] / var.sum(), s[:k]


@pytest.mark.parametrize("shape,k", [((50, 4), 4), ((50, 4), 2), ((3, 6), 2)])
def test_pca_matches_the_svd(shape, k):
    x = RNG.normal(size=shape) @ np.diag(np.arange(1.0, shape[1] + 1))
    comps, var, ratio, sv = pca_reference(x, k)
    s = session(x=x)
    m = fit(s, f"pca(x, {k})")
    np.testing.assert_allclose(num(m["components"]), comps, atol=1e-10)
    np.testing.assert_allclose(num(m["explainedVariance"]), var, rtol=1e-10)
    np.testing.assert_allclose(num(m["explainedVarianceRatio"]), ratio, rtol=1e-10)
    np.testing.assert_allclose(num(m["singularValues"]), sv, rtol=1e-10)
    np.testing.assert_allclose(num(s.exec(f"predict(pca(x, {k}), x)")), (x - x.mean(0)) @ comps.T, atol=1e-10)


def blobs(seed=3):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0]])
    truth = np.repeat(np.arange(4), 50)
    return centres[truth] + rng.normal(scale=0.5, size=(200, 2)), truth


def test_kmeans_finds_separated_clusters_and_predicts_them():
    x, truth = blobs()
    s = session(x=x)
    m = fit(s, "kmeans(x, 4)")
    labels = num(m["labels"]).astype(int)
    # the same partition as the truth, up to a renaming of clusters
    pairs = set(zip(labels, truth))
    assert len(pairs) == 4 and len({a for a, _ in pairs}) == 4
    centres = num(m["centers"])
    np.testing.assert_allclose(centres, np.array([x[labels == j].mean(0) for j in range(4)]), atol=1e-12)
    assert m["inertia"] == pytest.approx(sum(((x[labels == j] - centres[j]) ** 2).sum() for j in range(4)))
    np.testing.assert_array_equal(num(s.exec("predict(kmeans(x, 4), x)")) >= 0, True)
    again = num(s.exec('m = kmeans(x, 4); predict(m, x) == m["labels"]'))
    assert again.all()


def test_kmeans_of_one_cluster_and_of_every_point():
    x, _ = blobs()
    s = session(x=x, five=x[:5])
    one = fit(s, "kmeans(x, 1)")
    np.testing.assert_allclose(num(one["centers"])[0], x.mean(0), atol=1e-12)
    each = fit(s, "kmeans(five, 5)")
    assert each["inertia"] == 0 and sorted(num(each["labels"])) == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("values, k, iterations", [
    ([1e155, 0.0, 5.0, 6.0], 3, 300),
    ([2.0, 1e308, -1e308, 1e308, 0.0, 2.0, 1e-308, 1e308, 1e-300], 3, 1),
    ([2.0, 1e308, -1e308, 1e308, 0.0, 2.0, 1e-308, 1e308, 1e-300], 4, 300),
    ([-1e308, 1e308], 2, 300),
])
def test_kmeans_of_values_whose_distances_leave_the_double_range(values, k, iterations):
    # Squared distances past 1e308: the clustering of the same values scaled
    # down, its centres scaled back; seeding is random, so several runs.
    s = session(x=np.array(values))
    for seed in range(12):
        m = fit(s, f"setRandomSeed({seed}); kmeans(x, {k}, {iterations})")
        labels = num(m["labels"]).astype(int)
        centres = num(m["centers"])[:, 0]
        assert np.isfinite(centres).all() and len(centres) == k
        assert sorted(set(labels)) == list(range(k)) or iterations == 1
        if iterations > 1:
            # Each point lies with its nearest centre, each centre the mean of its points.
            x, c = np.array(values) / 2 ** 600, centres / 2 ** 600
            for i, v in enumerate(x):
                assert abs(v - c[labels[i]]) <= abs(v - c).min() * (1 + 1e-12)
            for j in range(k):
                assert c[j] == pytest.approx(x[labels == j].mean(), rel=1e-12)
        inertia = m["inertia"]
        assert inertia is None or np.isfinite(inertia)


def test_models_survive_save_and_load(tmp_path):
    s = session(t=DF, x=X)
    for make in ['ridge(t, "yg", ["a", "b"], 0.5)', 'glm(t, "yp", ["a", "b"], "poisson")',
                 'logisticRegression(t, "yb", ["a", "b"])', "pca(x)", "kmeans(x, 3)"]:
        path = str(tmp_path / "model.bin")
        s.exec(f'm = {make}; saveModel(m, "{path}")')
        got = s.exec(f'n = loadModel("{path}"); predict(n, {"x" if "x" in make else "t"})')
        want = s.exec(f'predict(m, {"x" if "x" in make else "t"})')
        np.testing.assert_array_equal(num(got), num(want))


@pytest.mark.parametrize("call,message", [
    ('logisticRegression(t, "yg", "a")', "logisticRegression: the y column must hold only 0 and 1"),
    ('logisticRegression(t, "yb", "a", true, "l1")', "logisticRegression: penalty must be"),
    ('glm(t, "yg", "a", "poisson")', "glm: a poisson y must not be negative"),
    ('glm(t, "yg", "a", "gamma")', "glm: family must be"),
    ("pca(x, 3)", "pca: k must lie between"),
    ("kmeans(x, 0)", "kmeans: k must lie between"),
    ("predict(1, x)", "predict: the model must be a dictionary"),
    ("predict(other, x)", 'predict: cannot predict with a model "other"'),
    ('predict(ridge(t, "yg", ["a", "b"]), [1.0, 2.0])', "predict: X must have one column per coefficient"),
    ('loadModel("/nonexistent/model.bin")', "loadModel: cannot open"),
])
def test_errors_name_the_function(call, message):
    s = session(t=DF, x=X, other={"modelName": "other"})
    with pytest.raises(Exception, match=message):
        s.exec(call)


def test_load_model_refuses_a_file_that_is_not_a_model(tmp_path):
    path = tmp_path / "junk.bin"
    path.write_bytes(b"not a model at all")
    with pytest.raises(Exception, match="loadModel: .* does not hold a saved model"):
        tv.Session().exec(f'loadModel("{path}")')


CLS_X = np.vstack([RNG.normal([0, 0], 1.0, (40, 2)), RNG.normal([2, 1], 0.7, (30, 2)), RNG.normal([-1, 3], 1.2, (30, 2))])
CLS_Y = np.repeat(np.array([3, 7, 9]), [40, 30, 30])
TEST_X = RNG.normal([0.5, 1.0], 2.0, (50, 2))


def gaussian_nb_reference(x, y, test, smoothing=1e-9):
    classes = np.unique(y)
    eps = smoothing * x.var(0).max()
    joint = []
    for c in classes:
        xc = x[y == c]
        mu, var = xc.mean(0), xc.var(0) + eps
        joint.append(np.log(len(xc) / len(x)) - 0.5 * np.sum(np.log(2 * np.pi * var))
                     - 0.5 * np.sum((test - mu) ** 2 / var, axis=1))
    return classes[np.argmax(np.array(joint), axis=0)], eps


def test_gaussian_nb_matches_the_closed_form():
    s = session(x=CLS_X, y=CLS_Y.astype(np.int64), test=TEST_X)
    m = fit(s, "gaussianNB(y, x)")
    np.testing.assert_array_equal(num(m["classes"]), [3, 7, 9])
    np.testing.assert_allclose(num(m["classPrior"]), [0.4, 0.3, 0.3])
    np.testing.assert_allclose(num(m["theta"]), [CLS_X[CLS_Y == c].mean(0) for c in (3, 7, 9)], rtol=1e-12)
    want, _ = gaussian_nb_reference(CLS_X, CLS_Y, TEST_X)
    np.testing.assert_array_equal(num(s.exec("predict(gaussianNB(y, x), test)")), want)


def test_multinomial_nb_matches_the_closed_form():
    counts = RNG.poisson([[3, 1, 0.5]] * 30 + [[0.5, 2, 4]] * 30).astype(float)
    y = np.repeat(np.array([0, 1], dtype=np.int64), 30)
    s = session(x=counts, y=y)
    for alpha in (1.0, 0.3):
        m = fit(s, f"multinomialNB(y, x, {alpha})")
        fc = np.array([counts[y == c].sum(0) + alpha for c in (0, 1)])
        logp = np.log(fc / fc.sum(1, keepdims=True))
        np.testing.assert_allclose(num(m["featureLogProb"]), logp, rtol=1e-12)
        want = np.argmax(counts @ logp.T + np.log([0.5, 0.5]), axis=1)
        np.testing.assert_array_equal(num(s.exec(f"predict(multinomialNB(y, x, {alpha}), x)")), want)


@pytest.mark.parametrize("k", [1, 5, 12])
def test_knn_votes_among_the_nearest_rows(k):
    s = session(x=CLS_X, y=CLS_Y.astype(np.int64), test=TEST_X)
    d = ((TEST_X[:, None, :] - CLS_X[None, :, :]) ** 2).sum(2)
    near = np.argsort(d, axis=1, kind="stable")[:, :k]
    want = []
    for row in CLS_Y[near]:
        labels, votes = np.unique(row, return_counts=True)
        want.append(labels[np.argmax(votes)])  # the smallest label among the most voted
    np.testing.assert_array_equal(num(s.exec(f"predict(knn(y, x, {k}), test)")), want)
    # every training row is its own nearest neighbour
    np.testing.assert_array_equal(num(s.exec("predict(knn(y, x, 1), x)")), CLS_Y)


@pytest.mark.parametrize("call,message", [
    ("gaussianNB([1.0, 2.0], [1.0, 2.0])", "gaussianNB: Y must be a vector of integer labels"),
    ("multinomialNB([1, 2], [-1.0, 2.0])", "multinomialNB: X must not hold negative values"),
    ("knn([1, 2], [1.0, 2.0], 3)", "knn: k must lie between"),
    ("knn([1, 2, 3], [1.0, 2.0])", "knn: X must have as many rows as Y"),
    ("predict(knn([1, 2], [1.0, 2.0], 1), matrix([1.0], [2.0]))", "predict: X must have as many columns"),
])
def test_classifier_errors(call, message):
    with pytest.raises(Exception, match=message):
        tv.Session().exec(call)


def test_gmm_recovers_separated_components():
    rng = np.random.default_rng(8)
    covs = [np.array([[1.0, 0.6], [0.6, 0.8]]), np.array([[0.3, -0.1], [-0.1, 0.5]])]
    parts = [rng.multivariate_normal([0, 0], covs[0], 300), rng.multivariate_normal([12, 8], covs[1], 200)]
    x, truth = np.vstack(parts), np.repeat([0, 1], [300, 200])
    s = session(x=x)
    m = fit(s, "gmm(x, 2, 200, 1e-10)")
    assert m["converged"]
    order = np.argsort(num(m["means"])[:, 0])
    np.testing.assert_allclose(num(m["weights"])[order], [0.6, 0.4], atol=1e-9)
    for c, part in enumerate(parts):
        got = order[c]
        np.testing.assert_allclose(num(m["means"])[got], part.mean(0), atol=1e-8)
        np.testing.assert_allclose(num(m["covariances"][got]), np.cov(part.T, ddof=0) + 1e-6 * np.eye(2), atol=1e-8)
    labels = num(s.exec("predict(gmm(x, 2, 200, 1e-10), x)"))
    assert len(set(zip(labels, truth))) == 2
    one = fit(s, "gmm(x, 1)")
    np.testing.assert_allclose(num(one["covariances"][0]), np.cov(x.T, ddof=0) + 1e-6 * np.eye(2), rtol=1e-10)
    with pytest.raises(Exception, match="gmm: k must lie between"):
        s.exec("gmm(x, 0)")
