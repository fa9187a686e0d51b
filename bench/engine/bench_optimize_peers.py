"""Interpolation and optimisation built-ins timed against scipy on the same
data in the same run.

Engine side: `tv._interpolate(X, Y, newX, kind)` and
`tv._cubicSplinePredict(model, newX)` on 10M new points (engine DOUBLE
vectors made once from the numpy arrays; the model fitted once), and the
optimisers `_brentq`, `_fmin`, `_fminBFGS` calling an engine script function
(the objective runs in the engine's interpreter), `_linprog` on a small dense
problem.
Peer side: scipy `interp1d(X, Y, kind, bounds_error=False)(newX)`,
`CubicSpline(...)(newX)`, `optimize.brentq`, `optimize.fmin`,
`optimize.fmin_bfgs` with a numpy objective, `optimize.linprog` (HiGHS).

Best of RUNS on both sides; ratio = engine / scipy (at or below 1.00: the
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
    print(f"{name:<22} {e * 1e3:9.2f} ms {p * 1e3:9.2f} ms   {e / p:6.2f}", flush=True)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    x = np.sort(rng.uniform(0.0, 100.0, 1000))
    y = np.sin(x / 7.0)
    new = rng.uniform(x[0], x[-1], N)
    ex, ey, enew = (tv.Vector.from_numpy(a) for a in (x, y, new))
    print(f"{N:,} new points over 1,000 samples, best of {RUNS}")
    print(f"{'function':<22} {'engine':>12} {'scipy':>12}   ratio")
    for kind in ("linear", "nearest", "cubic"):
        f = si.interp1d(x, y, kind=kind, bounds_error=False)
        row(f"interpolate {kind}", lambda: tv._interpolate(ex, ey, enew, tv.String(kind)), lambda: f(new))
    model = tv._cubicSpline(ex, ey)
    cs = si.CubicSpline(x, y)
    row("cubicSplinePredict", lambda: tv._cubicSplinePredict(model, enew), lambda: cs(new))

    cubic = tv._global_exec("def benchCubic(x){ return x * x * x - 2.0 * x - 5.0 }; benchCubic")
    row("brentq", lambda: tv._brentq(cubic, tv.Double(0.0), tv.Double(4.0)),
        lambda: so.brentq(lambda v: v**3 - 2.0 * v - 5.0, 0.0, 4.0))
    rosen = tv._global_exec("def benchRosen(x){ n = size(x); a = x[0:(n - 1)]; "
                            "return sum(100.0 * square(x[1:n] - square(a)) + square(1.0 - a)) }; benchRosen")
    x0 = tv.Vector.from_numpy(np.array([-1.2, 1.0]))
    row("fmin rosenbrock", lambda: tv._fmin(rosen, x0), lambda: so.fmin(so.rosen, [-1.2, 1.0], disp=False))
    row("fminBFGS rosenbrock", lambda: tv._fminBFGS(rosen, x0), lambda: so.fmin_bfgs(so.rosen, [-1.2, 1.0], disp=False))
    m, n = 20, 10
    A, b, c = rng.uniform(0.0, 1.0, (m, n)), rng.uniform(1.0, 2.0, m), -rng.uniform(0.0, 1.0, n)
    eA, eb, ec = tv.Matrix.from_numpy(A), tv.Vector.from_numpy(b), tv.Vector.from_numpy(c)
    row("linprog 20x10", lambda: tv._linprog(ec, eA, eb), lambda: so.linprog(c, A_ub=A, b_ub=b))
    tv.tv_uninit()


if __name__ == "__main__":
    main()
