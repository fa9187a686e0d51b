"""Tree ensembles: adaBoostClassifier against a SAMME of weighted-Gini stumps
computed here, the forests and adaBoostRegressor through properties their
meaning fixes (exact fits of data a tree can separate, predict as the mean /
vote / weighted median of the stored trees walked here, reproducible draws
under setRandomSeed), then saveModel / loadModel and errors."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(5)
N = 240
X = RNG.normal(size=(N, 3))
LABELS = np.where(X[:, 0] + 0.5 * X[:, 1] > 0.3, 4, np.where(X[:, 2] > 0.5, 9, 1))
NOISY = np.where(RNG.uniform(size=N) < 0.15, RNG.choice([1, 4, 9], N), LABELS)
YR = np.sin(2 * X[:, 0]) + 0.5 * X[:, 1] ** 2 + RNG.normal(scale=0.1, size=N)
DF = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": X[:, 2], "lab": NOISY, "y": YR})
TEST = pd.DataFrame(RNG.normal(size=(60, 3)), columns=["a", "b", "c"])
COLS = '["a", "b", "c"]'


def session(**values):
    s = tv.Session()
    s.variable(values)
    return s


def num(r):
    return np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r.to_python())


def model(s, script):
    return {k: (v.to_python() if hasattr(v, "to_python") and not hasattr(v, "to_numpy") else v)
            for k, v in s.exec(script).to_dict().items()}


def walk(m, x):
    """The leaf each tree of a model dictionary gives each row of x."""
    feature, thr = num(m["feature"]), num(m["threshold"])
    left, right = num(m["left"]), num(m["right"])
    leaves = np.empty((len(x), len(num(m["roots"]))), dtype=int)
    for t, root in enumerate(num(m["roots"])):
        for i, row in enumerate(x):
            at = root
            while feature[at] >= 0:
                at = left[at] if row[feature[at]] <= thr[at] else right[at]
            leaves[i, t] = at
    return leaves


# ---- adaBoostClassifier: SAMME over weighted-Gini stumps ----------------

def best_stump(x, cls, w, k):
    best = (-np.inf, None, None)
    for f in range(x.shape[1]):
        order = np.argsort(x[:, f], kind="stable")
        xs, cs, ws = x[order, f], cls[order], w[order]
        onehot = np.zeros((len(xs), k))
        onehot[np.arange(len(xs)), cs] = ws
        left = np.cumsum(onehot, 0)[:-1]
        right = onehot.sum(0) - left
        score = (left ** 2).sum(1) / left.sum(1) + (right ** 2).sum(1) / right.sum(1)
        score[~(xs[1:] > xs[:-1])] = -np.inf
        i = int(np.argmax(score))
        if score[i] > best[0]:
            best = (score[i], f, xs[i] + (xs[i + 1] - xs[i]) / 2)
    _, f, t = best
    side = x[:, f] <= t
    vote = [np.argmax(np.bincount(cls[m], weights=w[m], minlength=k)) for m in (side, ~side)]
    return lambda z: np.where(z[:, f] <= t, vote[0], vote[1])


def samme(x, cls, k, rounds, rate):
    w = np.full(len(x), 1 / len(x))
    stumps, alphas = [], []
    for m in range(rounds):
        stump = best_stump(x, cls, w, k)
        wrong = stump(x) != cls
        err = np.sum(w * wrong) / np.sum(w)
        if err >= 1 - 1 / k:
            break
        alpha = rate * (np.log((1 - err) / err) + np.log(k - 1))
        stumps.append(stump)
        alphas.append(alpha)
        w = w * np.exp(alpha * wrong)
        w /= w.sum()
    return stumps, np.array(alphas)


@pytest.mark.parametrize("rounds,rate", [(1, 1.0), (10, 1.0), (25, 0.5)])
def test_ada_boost_classifier_is_samme_over_stumps(rounds, rate):
    classes, cls = np.unique(NOISY, return_inverse=True)
    stumps, alphas = samme(X, cls, len(classes), rounds, rate)
    s = session(t=DF, test=TEST)
    m = model(s, f'adaBoostClassifier(t, "lab", {COLS}, {rounds}, {rate})')
    assert m["modelName"] == "adaBoostClassifier"
    np.testing.assert_array_equal(num(m["classes"]), classes)
    np.testing.assert_allclose(num(m["estimatorWeights"]), alphas, rtol=1e-9)
    score = sum(a * (st(TEST.to_numpy())[:, None] == np.arange(len(classes))) for st, a in zip(stumps, alphas))
    got = num(s.exec(f'predict(adaBoostClassifier(t, "lab", {COLS}, {rounds}, {rate}), test)'))
    np.testing.assert_array_equal(got, classes[np.argmax(score, axis=1)])


def test_ada_boost_stops_at_a_perfect_tree():
    # two values of x: every draw of rows that holds both splits them exactly
    s = session(t=pd.DataFrame({"a": np.repeat([0.0, 1.0], 10), "lab": np.repeat([0, 1], 10)}))
    m = model(s, 'adaBoostClassifier(t, "lab", "a", 50)')
    np.testing.assert_array_equal(num(m["estimatorWeights"]), [1.0])
    np.testing.assert_array_equal(num(s.exec('predict(adaBoostClassifier(t, "lab", "a"), t)')), np.repeat([0, 1], 10))
    r = model(s, 'setRandomSeed(6); adaBoostRegressor(t, "lab", "a", 50)')
    np.testing.assert_array_equal(num(r["estimatorWeights"]), [1.0])
    np.testing.assert_array_equal(num(s.exec('predict(adaBoostRegressor(t, "lab", "a"), t)')), np.repeat([0, 1], 10))


# ---- forests and adaBoostRegressor: what their meaning fixes -------------

def blobs():
    rng = np.random.default_rng(2)
    centres = np.array([[0.0, 0.0], [6.0, 0.0], [0.0, 6.0]])
    truth = np.repeat([3, 5, 8], 60)
    x = centres[np.searchsorted([3, 5, 8], truth)] + rng.normal(scale=0.7, size=(180, 2))
    return pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "lab": truth})


@pytest.mark.parametrize("options", ["", ', 20, "all"', ', 30, 1, 0, 1, "entropy"', ", 15, 0.5, 4, 3"])
def test_random_forest_classifier_separates_clusters_and_votes_by_mean_fractions(options):
    t = blobs()
    x = TEST[["a", "b"]].to_numpy() * 4
    s = session(t=t, x=x)
    s.exec(f'setRandomSeed(7); m = randomForestClassifier(t, "lab", ["a", "b"]{options})')
    m = model(s, "m")
    np.testing.assert_array_equal(num(s.exec("predict(m, t)")), t["lab"])
    # predict: the class of the largest mean leaf fraction over the stored trees
    value = num(m["value"])
    np.testing.assert_allclose(value.sum(1), 1.0)
    mean = value[walk(m, x)].mean(1)
    np.testing.assert_array_equal(num(s.exec("predict(m, x)")), num(m["classes"])[np.argmax(mean, axis=1)])


def test_random_forest_classifier_splits_xor_with_every_feature():
    # no single cut lowers the impurity of XOR; the trees still split (as CART does)
    g = np.repeat(np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]]), 25, axis=0)
    t = pd.DataFrame({"a": g[:, 0], "b": g[:, 1], "lab": (g[:, 0] != g[:, 1]).astype(int)})
    s = session(t=t)
    got = num(s.exec('setRandomSeed(2); predict(randomForestClassifier(t, "lab", ["a", "b"], 25, "all"), t)'))
    np.testing.assert_array_equal(got, t["lab"])


def test_random_forest_regressor_fits_levels_and_predicts_the_mean_of_its_trees():
    level = np.tile(np.arange(5.0), 40)
    t = pd.DataFrame({"a": level, "noise": np.random.default_rng(1).normal(size=200), "y": level ** 2 - 3})
    x = RNG.normal(size=(30, 2)) * 3
    s = session(t=t, x=x)
    s.exec('setRandomSeed(4); m = randomForestRegressor(t, "y", ["a", "noise"], 40, "all")')
    np.testing.assert_allclose(num(s.exec("predict(m, t)")), t["y"], atol=1e-12)
    m = model(s, "m")
    np.testing.assert_allclose(num(s.exec("predict(m, x)")), num(m["value"])[walk(m, x)].mean(1), rtol=1e-12)
    # a noisy response: each leaf keeps at least minSamplesLeaf rows, depth bounded by maxDepth
    s.variable({"u": DF})
    s.exec(f'r = randomForestRegressor(u, "y", {COLS}, 10, 1.0, 4, 5)')
    r = model(s, "r")
    feature, left = num(r["feature"]), num(r["left"])
    depth = np.zeros(len(feature), dtype=int)
    for i in range(len(feature)):
        if feature[i] >= 0:
            depth[left[i]] = depth[num(r["right"])[i]] = depth[i] + 1
    assert depth.max() <= 4
    fit = num(s.exec("predict(r, u)"))
    assert np.mean((fit - YR) ** 2) < 0.5 * np.var(YR)


def test_ada_boost_regressor_predicts_the_weighted_median_of_its_trees():
    s = session(t=DF, test=TEST)
    s.exec(f'setRandomSeed(3); m = adaBoostRegressor(t, "y", {COLS}, 30, 0.8, "square")')
    m = model(s, "m")
    w = num(m["estimatorWeights"])
    assert 1 <= len(w) <= 30 and np.all(w > 0)
    x = TEST.to_numpy()
    pred = num(m["value"])[walk(m, x)]
    want = []
    for row in pred:
        order = np.argsort(row, kind="stable")
        cdf = np.cumsum(w[order])
        want.append(row[order][np.searchsorted(cdf, 0.5 * cdf[-1])])
    np.testing.assert_allclose(num(s.exec("predict(m, test)")), want, rtol=1e-12)
    fit = num(s.exec("predict(m, t)"))
    assert np.mean((fit - YR) ** 2) < 0.3 * np.var(YR)


@pytest.mark.parametrize("make", [
    f'randomForestClassifier(t, "lab", {COLS}, 5)',
    f'randomForestRegressor(t, "y", {COLS}, 5)',
    f'adaBoostRegressor(t, "y", {COLS}, 5)',
])
def test_draws_follow_the_session_seed(make):
    s = session(t=DF, test=TEST)
    first = num(s.exec(f"setRandomSeed(11); predict({make}, test)"))
    again = num(s.exec(f"setRandomSeed(11); predict({make}, test)"))
    np.testing.assert_array_equal(first, again)
    thresholds = [num(s.exec(f'setRandomSeed({seed}); {make}["threshold"]')) for seed in (11, 12)]
    assert len(thresholds[0]) != len(thresholds[1]) or not np.array_equal(*thresholds)


def test_ensembles_survive_save_and_load(tmp_path):
    s = session(t=DF, test=TEST)
    for make in [f'randomForestClassifier(t, "lab", {COLS}, 8)', f'randomForestRegressor(t, "y", {COLS}, 8)',
                 f'adaBoostClassifier(t, "lab", {COLS}, 8, 1.0, 2)', f'adaBoostRegressor(t, "y", {COLS}, 8)']:
        path = str(tmp_path / "model.bin")
        s.exec(f'm = {make}; saveModel(m, "{path}")')
        np.testing.assert_array_equal(num(s.exec(f'predict(loadModel("{path}"), test)')),
                                      num(s.exec("predict(m, test)")))
        # a matrix of the x columns in order predicts as the table does
        s.variable({"xm": TEST.to_numpy()})
        np.testing.assert_array_equal(num(s.exec("predict(m, xm)")), num(s.exec("predict(m, test)")))


@pytest.mark.parametrize("call,message", [
    (f'randomForestClassifier(t, "y", {COLS})', "randomForestClassifier: the y column must hold integer class labels"),
    (f'randomForestClassifier(t, "lab", {COLS}, 0)', "randomForestClassifier: numTrees must be at least 1"),
    (f'randomForestClassifier(t, "lab", {COLS}, 5, "half")', "randomForestClassifier: maxFeatures must be"),
    (f'randomForestClassifier(t, "lab", {COLS}, 5, 4)', "randomForestClassifier: maxFeatures must not exceed"),
    (f'randomForestClassifier(t, "lab", {COLS}, 5, 1.5)', "randomForestClassifier: maxFeatures must be"),
    (f'randomForestClassifier(t, "lab", {COLS}, 5, "sqrt", 0, 1, "mse")', "randomForestClassifier: criterion must be"),
    (f'randomForestRegressor(t, "y", {COLS}, 5, "all", -1)', "randomForestRegressor: maxDepth must be at least 0"),
    (f'randomForestRegressor(t, "y", {COLS}, 5, "all", 0, 0)', "randomForestRegressor: minSamplesLeaf must be at least 1"),
    (f'randomForestRegressor(t, "y", ["a", "zz"])', 'randomForestRegressor: the table has no column "zz"'),
    (f'adaBoostClassifier(t, "lab", {COLS}, 5, 0.0)', "adaBoostClassifier: learningRate must be a positive number"),
    (f'adaBoostRegressor(t, "y", {COLS}, 5, 1.0, "huber")', "adaBoostRegressor: loss must be"),
    (f'predict(randomForestRegressor(t, "y", {COLS}, 2), [1.0, 2.0])', "predict: X must have as many columns"),
    ('m = randomForestRegressor(t, "y", "a", 1); m["left"] = m["left"] * 0; predict(m, t)',
     "predict: the model's trees are damaged"),
])
def test_errors_name_the_function(call, message):
    s = session(t=DF)
    with pytest.raises(Exception, match=message):
        s.exec(call)


def test_one_row_and_constant_columns():
    s = session(one=pd.DataFrame({"a": [1.0], "lab": [2], "y": [3.5]}),
                flat=pd.DataFrame({"a": np.ones(10), "lab": np.arange(10) % 2, "y": np.arange(10.0)}))
    np.testing.assert_array_equal(num(s.exec('predict(randomForestClassifier(one, "lab", "a"), one)')), [2])
    np.testing.assert_array_equal(num(s.exec('predict(randomForestRegressor(one, "y", "a"), one)')), [3.5])
    # nothing to split on: every tree is one leaf holding its bootstrap's mean
    s.exec('m = randomForestRegressor(flat, "y", "a", 3)')
    assert np.all(num(s.exec('m["feature"]')) == -1)
    with pytest.raises(Exception, match="adaBoostClassifier: the first tree is no better than chance"):
        s.exec('adaBoostClassifier(flat, "lab", "a")')
