"""Constrained optimisation, interpolation models and polynomials timed
against scipy and numpy on the same data in the same run.

Engine side: `tv._quadprog(H, f, A, b, ...)` on a dense 40-variable QP with
30 inequalities and bounds, `tv._qclp` on a 20-asset portfolio (budget,
bounds, a variance cap), `tv._socp` minimising a linear function over a
ball intersected with half-spaces, `tv._fminSLSQP` on scipy's tutorial
problem with a script objective and constraints (run in the engine's
interpreter), `tv._predict` of linearInterpolateFit / kroghInterpolateFit
models and `tv._poly1d` on 10M points (engine vectors made once).
Peer side: scipy `optimize.minimize(method="SLSQP")` on the same QP,
portfolio and ball problems (numpy objectives, exact gradients),
`optimize.fmin_slsqp` with Python callables, `interp1d(...)(X)`,
`KroghInterpolator(...)(X)` and `numpy.poly1d(c)(X)`.

Best of RUNS on both sides; ratio = engine / peer (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np
import scipy.interpolate as si
import scipy.optimize as so

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N = 10_000_000


def row(name, engine, peer):
    e, p = best_of(engine, RUNS), best_of(peer, RUNS)
    print(f"{name:<28} {e * 1e3:9.2f} ms {p * 1e3:9.2f} ms   {e / p:6.2f}", flush=True)


def main():
    tv.tv_init([])
    null = tv._global_exec("NULL")
    M, V = tv.Matrix.from_numpy, tv.Vector.from_numpy
    rng = np.random.default_rng(11)
    print(f"{'function':<28} {'engine':>12} {'peer':>12}   ratio")

    n, m = 40, 30
    a = rng.standard_normal((n, n))
    h = a @ a.T + n * np.eye(n)
    f = rng.standard_normal(n) * 10
    A, b = rng.standard_normal((m, n)), rng.uniform(0.5, 1.0, m)
    lb, ub = -np.ones(n), np.ones(n)
    cons = [{"type": "ineq", "fun": lambda x: b - A @ x, "jac": lambda x: -A}]
    row("quadprog 40 vars, 30 rows", lambda: tv._quadprog(M(h), V(f), M(A), V(b), null, null, V(lb), V(ub)),
        lambda: so.minimize(lambda x: 0.5 * x @ h @ x + f @ x, np.zeros(n), jac=lambda x: h @ x + f, method="SLSQP",
                            constraints=cons, bounds=list(zip(lb, ub))))

    k = 20
    g = rng.standard_normal((k, k)) * 0.1
    cov = g @ g.T + 0.01 * np.eye(k)
    mu = rng.uniform(0.02, 0.12, k)
    cap = 0.02
    pcons = [{"type": "ineq", "fun": lambda x: cap - x @ cov @ x, "jac": lambda x: -2 * cov @ x},
             {"type": "eq", "fun": lambda x: x.sum() - 1, "jac": lambda x: np.ones(k)}]
    row("qclp 20 assets", lambda: tv._qclp(V(-mu), M(cov), tv.Double(cap), null, null, M(np.ones((1, k))), V(np.array([1.0])),
                                             V(np.zeros(k)), V(np.full(k, 0.3))),
        lambda: so.minimize(lambda x: -mu @ x, np.full(k, 1 / k), jac=lambda x: -mu, method="SLSQP",
                            constraints=pcons, bounds=[(0, 0.3)] * k))

    d = 10
    c = rng.standard_normal(d)
    gl = rng.standard_normal((5, d))
    hl = rng.uniform(0.1, 0.5, 5)
    G = np.vstack([gl, np.zeros((1, d)), -np.eye(d)])
    H = np.concatenate([hl, [1.0], np.zeros(d)])
    bcons = [{"type": "ineq", "fun": lambda x: 1.0 - x @ x, "jac": lambda x: -2 * x},
             {"type": "ineq", "fun": lambda x: hl - gl @ x, "jac": lambda x: -gl}]
    row("socp ball + 5 half-spaces", lambda: tv._socp(V(c), M(G), V(H), tv.Int(5), V(np.array([d + 1]))),
        lambda: so.minimize(lambda x: c @ x, np.zeros(d), jac=lambda x: c, method="SLSQP", constraints=bcons))

    fobj = tv._global_exec("def benchSlsqpF(x){ return square(x[0] - 1.0) + square(x[1] - 2.5) }; benchSlsqpF")
    gcon = tv._global_exec("def benchSlsqpG(x){ return [x[0] - 2.0 * x[1] + 2.0, -x[0] - 2.0 * x[1] + 6.0, "
                           "-x[0] + 2.0 * x[1] + 2.0] }; benchSlsqpG")
    bounds = tv._global_exec("[[0.0, NULL], [0.0, NULL]]")
    row("fminSLSQP tutorial", lambda: tv._fminSLSQP(fobj, V(np.array([2.0, 0.0])), null, gcon, bounds),
        lambda: so.fmin_slsqp(lambda x: (x[0] - 1) ** 2 + (x[1] - 2.5) ** 2, np.array([2.0, 0.0]),
                              f_ieqcons=lambda x: np.array([x[0] - 2 * x[1] + 2, -x[0] - 2 * x[1] + 6,
                                                            -x[0] + 2 * x[1] + 2]),
                              bounds=[(0, None), (0, None)], iprint=0))

    xs = np.sort(rng.uniform(0.0, 100.0, 1000))
    ys = np.sin(xs / 7.0)
    new = rng.uniform(xs[0], xs[-1], N)
    enew = V(new)
    lin = tv._linearInterpolateFit(V(xs), V(ys))
    f1 = si.interp1d(xs, ys, bounds_error=False)
    row("predict linearInterpolate", lambda: tv._predict(lin, enew), lambda: f1(new))
    kx = np.linspace(0.0, 1.0, 8)
    kmodel = tv._kroghInterpolateFit(V(kx), V(np.cos(kx)))
    kr = si.KroghInterpolator(kx, np.cos(kx))
    unit = rng.uniform(0.0, 1.0, N)
    eunit = V(unit)
    row("predict kroghInterpolate", lambda: tv._predict(kmodel, eunit), lambda: kr(unit))
    coeffs = np.array([0.5, -1.0, 2.0, 0.25, 3.0])
    p = np.poly1d(coeffs)
    row("poly1d degree 4", lambda: tv._poly1d(V(coeffs), eunit), lambda: p(unit))
    tv.tv_uninit()


if __name__ == "__main__":
    main()
