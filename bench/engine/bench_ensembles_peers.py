"""Tree ensembles and piecewise linear fits against scikit-learn and pwlf on
the same data in the same run (peers from bench/requirements.txt; a row
whose peer is not installed prints the engine side only).

Data: 20,000 rows by 10 float64 columns; a 3-class label and a response
from a nonlinear function of them plus noise.
- randomForestClassifier / randomForestRegressor, 50 trees, no depth limit:
  engine fit (CART on bootstrap weights, features drawn per node, one
  thread) and predict on the training rows, against scikit-learn
  `RandomForest*(n_estimators=50, n_jobs=1)` fit and predict.
- adaBoostClassifier (SAMME, stumps) and adaBoostRegressor (R2, depth 3),
  50 rounds: fit and predict, against scikit-learn `AdaBoost*`.
- piecewiseLinFit with 3 segments on 2,000 points (differential evolution
  over the breakpoints, then a polish), against pwlf `fit(3)`; both sides
  print their squared error so the quality of the fits can be compared.
Training accuracy / R^2 of both sides is printed as the check of same work.

Best of RUNS on both sides; ratio = engine / peer. Prints a table and
asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 3
N, P = 20_000, 10

try:
    from sklearn.ensemble import (AdaBoostClassifier, AdaBoostRegressor, RandomForestClassifier,
                                  RandomForestRegressor)
    from sklearn.tree import DecisionTreeRegressor
except ImportError:
    RandomForestClassifier = None
try:
    import pwlf
except ImportError:
    pwlf = None


def row(name, engine, peer, who, note=""):
    if peer is None:
        print(f"{name:<26} {engine * 1e3:10.1f} ms {'-':>12}      -  (no peer installed) {note}", flush=True)
    else:
        print(f"{name:<26} {engine * 1e3:10.1f} ms {peer * 1e3:10.1f} ms  {engine / peer:5.2f}  {who} {note}",
              flush=True)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(5)
    x = rng.normal(size=(N, P))
    score = x[:, 0] + np.sin(2 * x[:, 1]) + x[:, 2] * x[:, 3]
    label = np.digitize(score + rng.normal(scale=0.5, size=N), [-0.7, 0.7])
    y = score + rng.normal(scale=0.3, size=N)
    cols = [f"x{j}" for j in range(P)]
    df = pd.DataFrame(x, columns=cols).assign(label=label, y=y)
    s = tv.Session()
    s.variable({"t": df})
    s.exec("setRandomSeed(1)")
    names = "[" + ", ".join(f'"{c}"' for c in cols) + "]"
    print(f"{N:,} rows x {P} columns, best of {RUNS}")
    print(f"{'function':<26} {'engine':>13} {'peer':>13}  ratio  peer / check")
    cases = [
        ("randomForestClassifier", f'predict(randomForestClassifier(t, "label", {names}, 50), t)',
         lambda: RandomForestClassifier(50, n_jobs=1).fit(x, label).predict(x), label),
        ("randomForestRegressor", f'predict(randomForestRegressor(t, "y", {names}, 50, "sqrt"), t)',
         lambda: RandomForestRegressor(50, max_features="sqrt", n_jobs=1).fit(x, y).predict(x), y),
        ("adaBoostClassifier", f'predict(adaBoostClassifier(t, "label", {names}, 50), t)',
         lambda: AdaBoostClassifier(n_estimators=50).fit(x, label).predict(x), label),
        ("adaBoostRegressor", f'predict(adaBoostRegressor(t, "y", {names}, 50), t)',
         lambda: AdaBoostRegressor(DecisionTreeRegressor(max_depth=3), n_estimators=50).fit(x, y).predict(x), y),
    ]
    for name, script, peer, truth in cases:
        engine = best_of(lambda: s.exec(script), RUNS)
        mine = np.asarray(s.exec(script).to_numpy(), dtype=float)

        def quality(pred):
            if truth is label:
                return f"acc {np.mean(pred == truth):.3f}"
            return f"R2 {1 - np.mean((pred - truth) ** 2) / np.var(truth):.3f}"

        if RandomForestClassifier is None:
            row(name, engine, None, "", quality(mine))
            continue
        row(name, engine, best_of(peer, RUNS), "sklearn", f"engine {quality(mine)}, sklearn {quality(peer())}")
    xs = np.sort(rng.uniform(0, 10, 2000))
    ys = np.abs(xs - 3) - np.abs(xs - 7) * 0.5 + rng.normal(scale=0.2, size=2000)
    s.variable({"px": tv.Vector.from_numpy(xs), "py": tv.Vector.from_numpy(ys)})
    engine = best_of(lambda: s.exec("piecewiseLinFit(px, py, 3)"), RUNS)
    ssr = s.exec("piecewiseLinFit(px, py, 3)")["ssr"].to_python()
    if pwlf is None:
        row("piecewiseLinFit 3 seg", engine, None, "", f"ssr {ssr:.4f}")
    else:
        peer = best_of(lambda: pwlf.PiecewiseLinFit(xs, ys).fit(3), RUNS)
        model = pwlf.PiecewiseLinFit(xs, ys)
        model.fit(3)
        row("piecewiseLinFit 3 seg", engine, peer, "pwlf", f"ssr engine {ssr:.4f}, pwlf {model.ssr:.4f}")
    tv.tv_uninit()


if __name__ == "__main__":
    main()
