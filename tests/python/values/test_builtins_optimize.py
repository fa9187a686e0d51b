"""The optimisation built-ins against scipy.optimize: each row an objective
given three ways (a script function, a partial application, a Python
callable), the engine's answer and scipy's on the same problem, then the
engine's own rows (no sign change, no convergence, bad arguments)."""
import numpy as np
import pytest

import _tervanecpp as tv

KINDS = ["engine", "partial", "python"]


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


def run(script):
    return tv._global_exec(script)


def result(d):
    return {k: v.to_numpy() if hasattr(v, "to_numpy") else v.to_python() for k, v in d.to_dict().items()}


# Objectives as script text with a leading parameter fixed by the partial
# form, and as Python callables.
SCRIPTS = {
    "cubic": ("def optCubic(k, x){ return x * x * x - k * x - 5.0 }", 2.0,
              lambda x: x**3 - 2.0 * x - 5.0),
    "rosen": ("def optRosen(k, x){ n = size(x); a = x[0:(n - 1)]; "
              "return sum(k * square(x[1:n] - square(a)) + square(1.0 - a)) }", 100.0,
              lambda x: float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))),
    "bowl": ("def optBowl(k, x){ return sum(square(x - k)) + x[0] * x[1] }", 1.5,
             lambda x: float(np.sum((x - 1.5) ** 2) + x[0] * x[1])),
}


def objective(name, kind):
    script, k, py = SCRIPTS[name]
    if kind == "python":
        def call(v):
            return py(v.to_numpy() if hasattr(v, "to_numpy") else v.to_python())
        return tv.FunctionDef(call)
    f = run(script + "; " + script.split("(")[0].split()[1])
    if kind == "partial":
        return engine("partial", f, tv.Double(k))
    fixed = "fix" + name
    return run(f"def {fixed}(x){{ return {script.split('(')[0].split()[1]}({k}, x) }}; " + script + "; " + fixed)


@pytest.mark.parametrize("kind", KINDS)
def test_brentq_agrees_with_scipy(kind):
    opt = pytest.importorskip("scipy.optimize")
    f = objective("cubic", kind)
    expected = opt.brentq(SCRIPTS["cubic"][2], 0.0, 4.0)
    assert engine("brentq", f, tv.Double(0.0), tv.Double(4.0)).to_python() == expected
    loose = opt.brentq(SCRIPTS["cubic"][2], 0.0, 4.0, xtol=1e-3, rtol=1e-6)
    assert engine("brentq", f, tv.Double(0.0), tv.Double(4.0), tv.Double(1e-3), tv.Double(1e-6)).to_python() == loose


def test_brentq_engine_rows():
    f = objective("cubic", "engine")
    assert engine("brentq", f, tv.Double(2.0945514815423265), tv.Double(5.0)).to_python() == pytest.approx(2.0945514815)
    with pytest.raises(Exception, match="different signs"):
        engine("brentq", f, tv.Double(3.0), tv.Double(4.0))
    with pytest.raises(Exception, match="converge"):
        engine("brentq", f, tv.Double(0.0), tv.Double(4.0), tv.Double(1e-12), tv.Double(1e-15), tv.Int(2))
    with pytest.raises(Exception, match="must be a function"):
        engine("brentq", tv.Double(1.0), tv.Double(0.0), tv.Double(4.0))
    with pytest.raises(Exception, match="return a number"):
        engine("brentq", tv.FunctionDef(lambda x: "no"), tv.Double(0.0), tv.Double(4.0))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,x0", [("rosen", [-1.2, 1.0]), ("rosen", [0.5, 0.5, 0.5]), ("bowl", [0.0, 0.0])])
def test_fmin_steps_as_scipy_nelder_mead(kind, name, x0):
    opt = pytest.importorskip("scipy.optimize")
    xopt, fopt, nit, nfev, warn = opt.fmin(SCRIPTS[name][2], x0, full_output=True, disp=False)
    got = result(engine("fmin", objective(name, kind), vec(x0)))
    np.testing.assert_allclose(got["x"], xopt, rtol=1e-10, atol=1e-12)
    assert got["fun"] == pytest.approx(fopt, rel=1e-9, abs=1e-15)
    assert (got["nit"], got["nfev"], got["status"], got["success"]) == (nit, nfev, warn, warn == 0)


def test_fmin_reports_a_search_cut_short():
    opt = pytest.importorskip("scipy.optimize")
    f = SCRIPTS["rosen"][2]
    for args, kw in [((tv.Double(1e-4), tv.Double(1e-4), tv.Int(10)), {"maxiter": 10}),
                     ((tv.Double(1e-4), tv.Double(1e-4), tv.Int(1000), tv.Int(15)), {"maxfun": 15})]:
        xopt, fopt, nit, nfev, warn = opt.fmin(f, [-1.2, 1.0], full_output=True, disp=False, **kw)
        got = result(engine("fmin", objective("rosen", "python"), vec([-1.2, 1.0]), *args))
        assert got["status"] == warn and got["success"] is False and "Maximum" in got["message"]
        np.testing.assert_allclose(got["x"], xopt, rtol=1e-12)


@pytest.mark.parametrize("kind", KINDS)
def test_brute_agrees_with_scipy(kind):
    opt = pytest.importorskip("scipy.optimize")
    ranges = ((-2.0, 2.0), (-1.0, 3.0))
    x0, fval, _, _ = opt.brute(SCRIPTS["bowl"][2], ranges, Ns=9, full_output=True, finish=None)
    got = result(engine("brute", objective("bowl", kind), run("[[-2.0, 2.0], [-1.0, 3.0]]"), tv.Int(9)))
    np.testing.assert_allclose(got["x"], x0, rtol=1e-14)
    assert got["fun"] == pytest.approx(fval, rel=1e-14)
    assert got["nfev"] == 81


@pytest.mark.parametrize("name,args,message", [
    ("fmin", lambda f: (f, vec([])), "empty"),
    ("fmin", lambda f: (f, vec([1.0, np.nan])), "null"),
    ("fmin", lambda f: (f, vec([1.0, 2.0]), tv.Double(-1.0)), "positive"),
    ("brute", lambda f: (f, run("[[1.0, 2.0, 3.0]]")), "pair"),
    ("brute", lambda f: (f, run("[[1.0, 2.0]]"), tv.Int(0)), "positive"),
])
def test_optimisers_reject_bad_arguments(name, args, message):
    with pytest.raises(Exception, match=message):
        engine(name, *args(objective("bowl", "engine")))


def test_optimisers_from_scripts():
    assert run("def sq2(x){ return x * x - 2.0 }; brentq(sq2, 0.0, 2.0)").to_python() == pytest.approx(2 ** 0.5)
    got = run("def dist3(x){ return sum(square(x - 3.0)) }; r = fmin(dist3, [0.0, 0.0]); r['x']").to_numpy()
    np.testing.assert_allclose(got, [3.0, 3.0], atol=1e-3)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,x0", [("rosen", [-1.2, 1.0]), ("rosen", [0.5, 0.5, 0.5, 0.5]), ("bowl", [4.0, -3.0])])
def test_fmin_bfgs_reaches_scipys_minimum(kind, name, x0):
    opt = pytest.importorskip("scipy.optimize")
    ref = opt.minimize(SCRIPTS[name][2], x0, method="BFGS")
    got = result(engine("fminBFGS", objective(name, kind), vec(x0)))
    assert got["status"] == 0 and got["success"] is True
    np.testing.assert_allclose(got["x"], ref.x, atol=2e-5)
    assert got["fun"] == pytest.approx(ref.fun, abs=1e-9)
    assert np.max(np.abs(got["jac"])) <= 1e-5


def test_fmin_bfgs_with_a_gradient_and_limits():
    opt = pytest.importorskip("scipy.optimize")
    f = objective("rosen", "python")
    grad = tv.FunctionDef(lambda v: vec(opt.rosen_der(v.to_numpy())))
    got = result(engine("fminBFGS", f, vec([-1.2, 1.0]), grad))
    np.testing.assert_allclose(got["x"], [1.0, 1.0], atol=1e-6)
    assert got["njev"] < got["nfev"] + 2  # no differencing: one gradient per point
    cut = result(engine("fminBFGS", f, vec([-1.2, 1.0]), grad, tv.Double(1e-5), tv.Double(2.0), tv.Double(1e-8),
                        tv.Int(3)))
    assert (cut["status"], cut["success"], cut["nit"]) == (1, False, 3)
    with pytest.raises(Exception, match="one element per variable"):
        engine("fminBFGS", f, vec([-1.2, 1.0]), tv.FunctionDef(lambda v: vec([1.0])))
    with pytest.raises(Exception, match="gtol"):
        engine("fminBFGS", f, vec([-1.2, 1.0]), grad, tv.Double(-1.0))
    got = run("def bowl2(x){ return sum(square(x - 2.0)) }; r = fminBFGS(bowl2, [0.0, 5.0]); r['x']").to_numpy()
    np.testing.assert_allclose(got, [2.0, 2.0], atol=1e-6)


def mat(a):
    return tv.Matrix.from_numpy(np.asarray(a, dtype=np.float64))


def linprog_args(c, A=None, b=None, Aeq=None, beq=None, lb=None, ub=None):
    null = run("NULL")
    return [vec(c), mat(A) if A is not None else null, vec(b) if b is not None else null,
            mat(Aeq) if Aeq is not None else null, vec(beq) if beq is not None else null,
            vec(lb) if lb is not None else null, vec(ub) if ub is not None else null]


# (c, A, b, Aeq, beq, lb, ub, status, fun): nan in lb/ub is unbounded
LINPROG = [
    ([-1.0, 4.0], [[-3.0, 1.0], [1.0, 2.0]], [6.0, 4.0], None, None, [np.nan, -3.0], [np.nan, np.nan], 0, -22.0),
    ([1.0, 1.0], [[1.0, 1.0]], [-1.0], None, None, None, None, 2, None),             # x >= 0 and x1 + x2 <= -1
    ([-1.0, 0.0], [[0.0, 1.0]], [1.0], None, None, None, None, 3, None),             # x1 grows without end
    ([1.0, 2.0, 3.0], None, None, [[1.0, 1.0, 1.0]], [6.0], None, None, 0, 6.0),     # equality only
    ([1.0, -1.0], None, None, None, None, [-2.0, -5.0], [3.0, 4.0], 0, -6.0),        # bounds only
    ([0.0, 0.0], [[1.0, 0.0]], [1.0], [[1.0, 1.0], [2.0, 2.0]], [1.0, 3.0], None, None, 2, None),  # clashing equalities
    ([1.0, 1.0], None, None, [[1.0, 1.0], [2.0, 2.0]], [1.0, 2.0], None, None, 0, 1.0),  # redundant equalities
]


@pytest.mark.parametrize("c,A,b,Aeq,beq,lb,ub,status,fun", LINPROG)
def test_linprog_cases(c, A, b, Aeq, beq, lb, ub, status, fun):
    got = result(engine("linprog", *linprog_args(c, A, b, Aeq, beq, lb, ub)))
    assert got["status"] == status and got["success"] is (status == 0)
    if status == 0:
        assert got["fun"] == pytest.approx(fun, abs=1e-9)
        x = got["x"]
        if A is not None:
            assert (np.asarray(A) @ x <= np.asarray(b) + 1e-9).all()
        if Aeq is not None:
            np.testing.assert_allclose(np.asarray(Aeq) @ x, beq, atol=1e-9)
    else:
        assert np.isnan(got["x"]).all() and got["fun"] is None
        assert ("infeasible" if status == 2 else "unbounded") in got["message"]


def test_linprog_agrees_with_scipy_on_random_problems():
    opt = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(3)
    seen = set()
    for _ in range(60):
        n, m, me = rng.integers(2, 6), rng.integers(1, 6), rng.integers(0, 3)
        c, A, b = rng.normal(size=n), rng.normal(size=(m, n)), rng.normal(size=m) + 1
        Aeq, beq = rng.normal(size=(me, n)), rng.normal(size=me)
        lb = np.where(rng.random(n) < 0.3, -np.inf, rng.normal(size=n) - 1)
        ub = np.where(rng.random(n) < 0.5, np.inf, np.where(np.isinf(lb), 2.0, lb + 3 * rng.random(n)))
        ref = opt.linprog(c, A_ub=A, b_ub=b, A_eq=Aeq if me else None, b_eq=beq if me else None,
                          bounds=list(zip(lb, ub)))
        got = result(engine("linprog", *linprog_args(c, A, b, Aeq if me else None, beq if me else None,
                                                     np.where(np.isinf(lb), np.nan, lb),
                                                     np.where(np.isinf(ub), np.nan, ub))))
        status = ref.status
        if status == 2 and opt.linprog(np.zeros(n), A_ub=A, b_ub=b, A_eq=Aeq if me else None,
                                       b_eq=beq if me else None, bounds=list(zip(lb, ub))).status == 0:
            status = 3  # HiGHS' presolve may call an unbounded problem infeasible; it has a feasible point
        assert got["status"] == status
        seen.add(status)
        if ref.status == 0:
            assert got["fun"] == pytest.approx(ref.fun, rel=1e-7, abs=1e-9)
    assert {0, 2, 3}.issubset(seen)


def test_linprog_rejects_bad_arguments():
    for args, message in [(linprog_args([1.0, 2.0], [[1.0, 2.0, 3.0]], [1.0]), "one column per variable"),
                          (linprog_args([1.0, 2.0], [[1.0, 2.0]], None), "A goes with b"),
                          (linprog_args([1.0, 2.0], [[1.0, 2.0]], [1.0, 2.0]), "wrong length"),
                          (linprog_args([1.0, np.nan]), "null")]:
        with pytest.raises(Exception, match=message):
            engine("linprog", *args)
    got = result(engine("linprog", *linprog_args([1.0], lb=[2.0], ub=[1.0])))
    assert got["status"] == 2
    r = run("r = linprog([-1.0, -2.0], matrix([1.0, 1.0], [1.0, 3.0]), [4.0, 6.0]); r['fun']")
    assert r.to_python() == pytest.approx(-5.0)


@pytest.mark.parametrize("kind", KINDS)
def test_differential_evolution_finds_the_global_minimum(kind):
    opt = pytest.importorskip("scipy.optimize")
    bounds = [(-5.0, 5.0), (-5.0, 5.0)]
    ref = opt.differential_evolution(SCRIPTS["bowl"][2], bounds, seed=1, polish=False)
    run("setRandomSeed(42)")
    got = result(engine("differentialEvolution", objective("bowl", kind), run("[[-5.0, 5.0], [-5.0, 5.0]]")))
    assert got["success"] is True and got["status"] == 0
    np.testing.assert_allclose(got["x"], [1.0, 1.0], atol=0.05)  # the bowl's minimum
    assert got["fun"] == pytest.approx(ref.fun, abs=1e-3)


def test_differential_evolution_engine_rows():
    script = ("def rastrigin(x){ return 10.0 * size(x) + sum(square(x) - 10.0 * cos(6.283185307179586 * x)) }; "
              "setRandomSeed({seed}); differentialEvolution(rastrigin, [[-5.12, 5.12], [-5.12, 5.12]])")
    first = result(run(script.replace("{seed}", "7")))
    again = result(run(script.replace("{seed}", "7")))
    np.testing.assert_array_equal(first["x"], again["x"])  # the session's seed makes a run repeatable
    assert first["fun"] == pytest.approx(0.0, abs=1e-3)
    cut = result(engine("differentialEvolution", objective("rosen", "engine"), run("[[-2.0, 2.0], [-2.0, 2.0]]"),
                        tv.Int(2)))
    assert (cut["status"], cut["success"], cut["nit"]) == (1, False, 2)
    for bounds, message in [("[[1.0, 0.0]]", "low < high"), ("[[0.0, 1.0, 2.0]]", "pair")]:
        with pytest.raises(Exception, match=message):
            engine("differentialEvolution", objective("bowl", "engine"), run(bounds))


# (objective, x0, bounds as script text, the same for scipy)
LBFGSB = [
    ("rosen", [-1.2, 1.0], "[[-2.0, 0.5], [NULL, 1.5]]", [(-2.0, 0.5), (None, 1.5)]),
    ("rosen", [0.5, 0.5, 0.5], "[[0.0, 2.0], [1.5, 3.0], [NULL, NULL]]", [(0.0, 2.0), (1.5, 3.0), (None, None)]),
    ("bowl", [4.0, -3.0], "[[2.0, 5.0], [NULL, 0.0]]", [(2.0, 5.0), (None, 0.0)]),
    ("rosen", [2.0, 2.0], "[[NULL, NULL], [NULL, NULL]]", [(None, None), (None, None)]),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,x0,bounds,ref_bounds", LBFGSB)
def test_fmin_lbfgsb_reaches_scipys_bounded_minimum(kind, name, x0, bounds, ref_bounds):
    opt = pytest.importorskip("scipy.optimize")
    ref = opt.minimize(SCRIPTS[name][2], x0, method="L-BFGS-B", bounds=ref_bounds)
    got = result(engine("fminLBFGSB", objective(name, kind), vec(x0), run("NULL"), run(bounds)))
    assert got["success"] is True
    np.testing.assert_allclose(got["x"], ref.x, atol=5e-4)
    assert got["fun"] == pytest.approx(ref.fun, abs=1e-6)
    lo = np.array([-np.inf if b[0] is None else b[0] for b in ref_bounds])
    hi = np.array([np.inf if b[1] is None else b[1] for b in ref_bounds])
    assert ((got["x"] >= lo) & (got["x"] <= hi)).all()


def test_fmin_lbfgsb_engine_rows():
    opt = pytest.importorskip("scipy.optimize")
    f = objective("rosen", "python")
    grad = tv.FunctionDef(lambda v: vec(opt.rosen_der(v.to_numpy())))
    got = result(engine("fminLBFGSB", f, vec([-1.2, 1.0]), grad, run("[[-2.0, 0.5], [NULL, 1.5]]")))
    np.testing.assert_allclose(got["x"], [0.5, 0.25], atol=1e-4)
    cut = result(engine("fminLBFGSB", f, vec([-1.2, 1.0]), grad, run("NULL"), tv.Double(1e7), tv.Double(1e-5),
                        tv.Double(1e-8), tv.Int(2)))
    assert (cut["status"], cut["success"], cut["nit"]) == (1, False, 2)
    for bounds, message in [("[[0.0, 1.0]]", "one \\(low, high\\) pair per variable"),
                            ("[[1.0, 0.0], [0.0, 1.0]]", "above its upper bound")]:
        with pytest.raises(Exception, match=message):
            engine("fminLBFGSB", f, vec([0.5, 0.5]), run("NULL"), run(bounds))
    # the start is moved into the box first
    got = result(run("def b2(x){ return sum(square(x + 1.0)) }; fminLBFGSB(b2, [5.0, 5.0], NULL, [[0.0, 1.0], [0.0, 1.0]])"))
    np.testing.assert_allclose(got["x"], [0.0, 0.0])


@pytest.mark.parametrize("with_hessian", [False, True])
@pytest.mark.parametrize("x0", [[-1.2, 1.0], [0.5, 0.5, 0.5, 0.5]])
def test_fmin_ncg_reaches_scipys_minimum(x0, with_hessian):
    opt = pytest.importorskip("scipy.optimize")
    ref = opt.fmin_ncg(opt.rosen, x0, opt.rosen_der, fhess=opt.rosen_hess if with_hessian else None, disp=False)
    f = objective("rosen", "python")
    grad = tv.FunctionDef(lambda v: vec(opt.rosen_der(v.to_numpy())))
    extra = [tv.FunctionDef(lambda v: tv.Matrix.from_numpy(opt.rosen_hess(v.to_numpy())))] if with_hessian else []
    got = result(engine("fminNCG", f, vec(x0), grad, *extra))
    assert got["success"] is True
    # both stop once a step moves less than n * avextol in all: near (1, ..., 1), not at it
    np.testing.assert_allclose(got["x"], np.ones(len(x0)), atol=2e-3)
    np.testing.assert_allclose(got["x"], ref, atol=2e-3)
    assert got["nhev"] == (got["nit"] if with_hessian else 0)


def test_fmin_ncg_engine_rows():
    got = result(run("def q2(x){ return sum(square(x - 1.0)) + x[0] * x[1] }; "
                     "def q2g(x){ return 2.0 * (x - 1.0) + [x[1], x[0]] }; fminNCG(q2, [3.0, -2.0], q2g)"))
    np.testing.assert_allclose(got["x"], [2.0 / 3.0, 2.0 / 3.0], atol=1e-6)
    f = objective("bowl", "engine")
    with pytest.raises(Exception, match="third argument must be a function"):
        engine("fminNCG", f, vec([0.0, 0.0]), tv.Double(1.0))
    with pytest.raises(Exception, match="n x n"):
        engine("fminNCG", f, vec([0.0, 0.0]), tv.FunctionDef(lambda v: vec([1.0, 1.0])),
               tv.FunctionDef(lambda v: vec([1.0])))
