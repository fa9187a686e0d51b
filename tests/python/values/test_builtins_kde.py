"""Gaussian kernel density estimation against scipy.stats.gaussian_kde on the
same samples (one and several dimensions, weights, Scott's, Silverman's and a
given bandwidth factor), then degenerate inputs, errors and scripts."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")

RNG = np.random.default_rng(5)
X1 = RNG.gamma(2.0, size=300)
X3 = RNG.normal(size=(200, 3)) @ np.array([[1.0, 0.3, 0.0], [0.0, 1.0, 0.5], [0.0, 0.0, 2.0]])
W = RNG.uniform(0.1, 2.0, 300)


@pytest.mark.parametrize("bw", ["scott", "silverman", 0.3])
@pytest.mark.parametrize("data,weights", [(X1, None), (X1, W), (X3, None), (X3, W[:200])],
                         ids=["1d", "1d weighted", "3d", "3d weighted"])
def test_as_scipy(bw, data, weights):
    ref = st.gaussian_kde(data.T, bw_method=bw, weights=weights)
    model = tv._gaussianKde(data, weights if weights is not None else tv._global_exec("NULL"), bw)
    assert model["factor"].to_python() == pytest.approx(ref.factor, rel=1e-12)
    np.testing.assert_allclose(np.atleast_2d(model["covariance"].to_numpy()), ref.covariance, rtol=1e-10)
    points = RNG.normal(data.mean(axis=0), data.std(axis=0), size=(64,) + data.shape[1:])
    got = tv._gaussianKdePredict(model, points).to_numpy()
    np.testing.assert_allclose(got, ref(points.T), rtol=1e-10)


def test_tables_and_far_points():
    frame = pd.DataFrame(X3, columns=["a", "b", "c"])
    model = tv._gaussianKde(tv.Table.from_pandas(frame))
    far = np.array([[1e3, 0.0, 0.0], [0.0, 0.0, 0.0]])
    got = tv._gaussianKdePredict(model, tv.Table.from_pandas(pd.DataFrame(far, columns=["a", "b", "c"]))).to_numpy()
    np.testing.assert_allclose(got, st.gaussian_kde(X3.T)(far.T), rtol=1e-10, atol=1e-300)
    assert got[0] == 0.0


@pytest.mark.parametrize("script,message", [
    ("gaussianKde([1.0])", "gaussianKde: X needs at least two samples."),
    ("gaussianKde([1.0, 1.0, 1.0])", "gaussianKde: the data's covariance is singular"),
    ("gaussianKde([1.0, 2.0, 4.0], [1.0, 2.0])", "gaussianKde: weights must have one element per sample of X."),
    ("gaussianKde([1.0, 2.0, 4.0], [1.0, -2.0, 1.0])", "gaussianKde: weights must not be negative."),
    ('gaussianKde([1.0, 2.0, 4.0], NULL, "wide")', "gaussianKde: bwMethod must be a positive number"),
    ("gaussianKde([1.0, NULL, 4.0])", "gaussianKde: the X must not contain null elements."),
    ("gaussianKdePredict(1, [1.0])", "gaussianKdePredict: the model must be a dictionary made by gaussianKde."),
    ("gaussianKdePredict(gaussianKde([1.0, 2.0, 4.0]), matrix([1.0], [2.0]))",
     "gaussianKdePredict: X must have 1 column(s), as the model's data."),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        tv._global_exec(script)


def test_from_scripts():
    s = tv.Session()
    got = s.exec('m = gaussianKde([1.0, 2.0, 4.0, 7.0], NULL, "silverman"); gaussianKdePredict(m, [0.0, 3.0])').to_numpy()
    np.testing.assert_allclose(got, st.gaussian_kde([1.0, 2.0, 4.0, 7.0], "silverman")([0.0, 3.0]), rtol=1e-10)
    assert s.exec('m["modelName"]').to_python() == "GaussianKDE"
