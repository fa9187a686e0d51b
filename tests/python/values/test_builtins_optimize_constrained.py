"""The constrained optimisation built-ins (quadprog, osqp, qclp, socp, scs,
fminSLSQP) against closed forms worked out here with numpy and against
scipy.optimize on the same problems, then the engine's own rows: infeasible
and unbounded problems reported in the result's status (2 and 3), bad
arguments, and calls from scripts."""
import numpy as np
import pytest

import _tervanecpp as tv


def engine(name, *args):
    null = run("NULL")
    return getattr(tv, "_" + name)(*(null if a is None else a for a in args))


def run(script):
    return tv._global_exec(script)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


def mat(a):
    return tv.Matrix.from_numpy(np.atleast_2d(np.asarray(a, dtype=np.float64)))


def ints(a):
    return tv.Vector.from_numpy(np.asarray(a, dtype=np.int64))


def result(d):
    out = {}
    for k, v in d.to_dict().items():
        out[k] = v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()
    return out


def spd(n, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n))
    return a @ a.T + n * np.eye(n)


# --- quadprog -------------------------------------------------------------

# MATLAB's quadprog example: the optimum (2/3, 4/3) with value -74/9.
H2 = [[1.0, -1.0], [-1.0, 2.0]]
F2 = [-2.0, -6.0]
A2 = [[1.0, 1.0], [-1.0, 2.0], [2.0, 1.0]]
B2 = [2.0, 2.0, 3.0]


def test_quadprog_inequalities_match_the_closed_form_and_scipy():
    r = result(engine("quadprog", mat(H2), vec(F2), mat(A2), vec(B2), None, None, vec([0.0, 0.0])))
    assert r["status"] == 0 and r["success"]
    np.testing.assert_allclose(r["x"], [2 / 3, 4 / 3], atol=1e-9)
    assert r["fun"] == pytest.approx(-74 / 9, abs=1e-9)
    opt = pytest.importorskip("scipy.optimize")
    h, f, a, b = map(np.asarray, (H2, F2, A2, B2))
    ref = opt.minimize(lambda x: 0.5 * x @ h @ x + f @ x, np.zeros(2), jac=lambda x: h @ x + f, method="SLSQP",
                       constraints=[{"type": "ineq", "fun": lambda x: b - a @ x, "jac": lambda x: -a}],
                       bounds=[(0, None)] * 2, options={"ftol": 1e-14})
    np.testing.assert_allclose(r["x"], ref.x, atol=1e-6)


@pytest.mark.parametrize("n,k", [(1, 1), (5, 2), (12, 4)])
def test_quadprog_equalities_solve_the_kkt_system(n, k):
    h = spd(n, n)
    rng = np.random.default_rng(k)
    f, aeq, beq = rng.standard_normal(n), rng.standard_normal((k, n)), rng.standard_normal(k)
    kkt = np.block([[h, aeq.T], [aeq, np.zeros((k, k))]])
    x = np.linalg.solve(kkt, np.concatenate([-f, beq]))[:n]
    r = result(engine("quadprog", mat(h), vec(f), None, None, mat(aeq), vec(beq)))
    assert r["status"] == 0
    np.testing.assert_allclose(r["x"], x, atol=1e-8)
    assert r["fun"] == pytest.approx(0.5 * x @ h @ x + f @ x, abs=1e-8)


def test_quadprog_bounds_clip_a_separable_problem():
    d = np.array([1.0, 2.0, 4.0, 0.5])
    f = np.array([-3.0, 1.0, -1.0, 2.0])
    lb, ub = np.array([0.0, 0.0, -1.0, -1.0]), np.array([2.0, 1.0, 1.0, 1.0])
    r = result(engine("quadprog", mat(np.diag(d)), vec(f), None, None, None, None, vec(lb), vec(ub)))
    np.testing.assert_allclose(r["x"], np.clip(-f / d, lb, ub), atol=1e-9)
    # a null bound is no bound
    r = result(engine("quadprog", mat(np.diag(d)), vec(f), None, None, None, None, vec([0.0, np.nan, np.nan, 0.0])))
    np.testing.assert_allclose(r["x"], [3.0, -0.5, 0.25, 0.0], atol=1e-9)


def test_quadprog_without_h_agrees_with_linprog_on_random_problems():
    # linear programs (some with free variables, some infeasible or
    # unbounded): the splitting steps alone converge slowly on them
    opt = pytest.importorskip("scipy.optimize")
    for seed in range(120):
        rng = np.random.default_rng(seed)
        n, m = int(rng.integers(1, 8)), int(rng.integers(1, 8))
        c, a, b = rng.standard_normal(n), rng.standard_normal((m, n)), rng.standard_normal(m)
        lb = np.where(rng.uniform(size=n) < 0.7, -rng.uniform(0, 3, n), -np.inf)
        ub = np.where(rng.uniform(size=n) < 0.5, rng.uniform(0, 3, n), np.inf)
        ref = opt.linprog(c, A_ub=a, b_ub=b, bounds=[(None if np.isinf(lo) else lo, None if np.isinf(hi) else hi)
                                                    for lo, hi in zip(lb, ub)])
        got = result(engine("quadprog", mat(np.zeros((n, n))), vec(c), mat(a), vec(b), None, None,
                            vec(np.where(np.isinf(lb), np.nan, lb)), vec(np.where(np.isinf(ub), np.nan, ub))))
        assert got["status"] == ref.status, seed
        if ref.status == 0:
            assert got["fun"] == pytest.approx(ref.fun, rel=1e-9, abs=1e-9), seed


@pytest.mark.parametrize("args,status", [
    # x1 + x2 <= 1 and x1 + x2 >= 2
    ((mat([[1.0, 1.0], [-1.0, -1.0]]), vec([1.0, -2.0])), 2),
    # a lower bound above its upper bound
    ((None, None, None, None, vec([1.0, 0.0]), vec([0.0, 1.0])), 2),
    # equalities that contradict each other
    ((None, None, mat([[1.0, 0.0], [1.0, 0.0]]), vec([1.0, 2.0])), 2),
])
def test_quadprog_reports_infeasible_problems(args, status):
    r = result(engine("quadprog", mat(np.eye(2)), vec([1.0, 1.0]), *args))
    assert r["status"] == status and not r["success"]
    assert "infeasible" in r["message"]
    assert np.isnan(r["x"]).all()


def test_quadprog_reports_an_unbounded_problem():
    # the objective keeps falling along x2, on which H has no curvature
    r = result(engine("quadprog", mat([[1.0, 0.0], [0.0, 0.0]]), vec([0.0, -1.0]), mat([[1.0, 0.0]]), vec([5.0])))
    assert r["status"] == 3 and not r["success"] and "unbounded" in r["message"]


@pytest.mark.parametrize("args,message", [
    ((mat([[1.0, 0.0], [0.0, -1.0]]), vec([0.0, 0.0])), "quadprog: H must be positive semidefinite"),
    ((mat(np.eye(3)), vec([0.0, 0.0])), "quadprog: H must be a square matrix with one row per variable"),
    ((mat(np.eye(2)), vec([0.0, 0.0]), mat([[1.0, 1.0, 1.0]]), vec([1.0])), "quadprog: A must have one column per variable"),
    ((mat(np.eye(2)), vec([0.0, 0.0]), mat([[1.0, 1.0]])), "quadprog: A goes with b"),
    ((mat(np.eye(2)), vec([0.0, np.nan])), "quadprog: f must not hold nulls"),
])
def test_quadprog_refuses_bad_arguments(args, message):
    with pytest.raises(Exception, match=message):
        engine("quadprog", *args)


# --- osqp -----------------------------------------------------------------

def test_osqp_solves_the_two_sided_form_with_multipliers():
    # l <= A x <= u holding the same problem as quadprog's example, plus bounds as rows
    p, q = np.asarray(H2), np.asarray(F2)
    a = np.vstack([A2, np.eye(2)])
    l = np.array([-np.inf] * 3 + [0.0, 0.0])
    u = np.array(B2 + [np.inf, np.inf])
    r = result(engine("osqp", mat(p), vec(q), mat(a), vec(l), vec(u)))
    assert r["status"] == 0
    np.testing.assert_allclose(r["x"], [2 / 3, 4 / 3], atol=1e-9)
    # stationarity: P x + q + A'y = 0, with y >= 0 on upper-active rows
    np.testing.assert_allclose(p @ r["x"] + q + a.T @ r["y"], 0.0, atol=1e-8)
    assert (r["y"][:3] >= -1e-9).all()


@pytest.mark.parametrize("seed", [7, 12, 55])
def test_osqp_meets_the_kkt_conditions_on_badly_scaled_problems(seed):
    # eigenvalues of P from about 1 to 1e5 and a large q: the answer must be
    # optimal exactly (stationary, feasible, complementary), not just close
    rng = np.random.default_rng(seed)
    n, m = rng.integers(2, 12), rng.integers(1, 10)
    scale = 10.0 ** rng.uniform(-3, 4)
    a = rng.standard_normal((n, n))
    p, q = a @ a.T * scale, rng.standard_normal(n) * scale
    rows = np.vstack([rng.standard_normal((m, n)), np.eye(n)])
    lo = np.concatenate([np.full(m, -np.inf), np.full(n, -5.0)])
    hi = np.concatenate([rng.uniform(0.1, 1.0, m), np.full(n, 5.0)])
    r = result(engine("osqp", mat(p), vec(q), mat(rows), vec(lo), vec(hi)))
    assert r["status"] == 0
    x, y, ax = r["x"], r["y"], rows @ r["x"]
    size = np.abs(q).max()
    np.testing.assert_allclose(p @ x + q + rows.T @ y, 0.0, atol=1e-9 * size)
    assert (ax <= hi + 1e-12).all() and (ax >= lo - 1e-12).all()
    gap = np.where(y > 0, hi - ax, np.where(y < 0, ax - lo, 0.0))
    assert (np.abs(y) * gap).max() <= 1e-9 * size


def test_osqp_without_p_is_a_linear_program():
    opt = pytest.importorskip("scipy.optimize")
    c = np.array([-1.0, -2.0, 0.5])
    a = np.array([[1.0, 1.0, 1.0], [1.0, -1.0, 0.0], [0.0, 1.0, 2.0]])
    u = np.array([4.0, 1.0, 5.0])
    ref = opt.linprog(c, A_ub=a, b_ub=u, bounds=[(0, 3)] * 3)
    rows = np.vstack([a, np.eye(3)])
    lo = np.concatenate([np.full(3, -np.inf), np.zeros(3)])
    hi = np.concatenate([u, np.full(3, 3.0)])
    r = result(engine("osqp", None, vec(c), mat(rows), vec(lo), vec(hi)))
    assert r["status"] == 0
    np.testing.assert_allclose(r["x"], ref.x, atol=1e-7)
    assert r["fun"] == pytest.approx(ref.fun, abs=1e-7)


@pytest.mark.parametrize("a,l,u,status", [
    (mat([[1.0, 1.0], [1.0, 1.0]]), [2.0, -np.inf], [np.inf, 1.0], 2),
    (mat([[1.0, 0.0]]), [3.0], [1.0], 2),
])
def test_osqp_reports_infeasible_problems(a, l, u, status):
    r = result(engine("osqp", mat(np.eye(2)), vec([0.0, 0.0]), a, vec(l), vec(u)))
    assert r["status"] == status and not r["success"]


def test_osqp_reports_an_unbounded_linear_program():
    r = result(engine("osqp", None, vec([-1.0, 0.0]), mat([[0.0, 1.0]]), vec([0.0]), vec([1.0])))
    assert r["status"] == 3


def test_osqp_stops_at_the_iteration_limit():
    r = result(engine("osqp", mat(spd(6, 3)), vec(np.ones(6)), mat(np.ones((1, 6))), vec([1.0]), vec([1.0]),
                      tv.Int(2)))
    assert r["status"] == 1 and not r["success"] and r["nit"] == 2


# Numbers the solver's steps cannot hold: a row of 1e155 or more squares past
# the range of DOUBLE, a cost of 1e308 overflows the first step. The run ends
# at once with nulls of the problem's shape and says why, rather than
# stepping on to the iteration limit.
@pytest.mark.parametrize("script,nit,why", [
    ("socp([1e308], [1e308], [1e308])", 0, "could not be factored"),
    ("socp([3.0], matrix([1e155]), [1e155])", 0, "could not be factored"),
    ("quadprog(matrix([1.0]), [1.0], matrix([1e200]), [1e200])", 0, "could not be factored"),
    ("osqp(matrix([1.0]), [1.0], matrix([1e160]), [-1.0], [1.0])", 0, "could not be factored"),
    ("socp([1e308], matrix([1.0]), [1.0])", 5, "iterates overflowed"),
    ("quadprog(matrix([1e-300]), [1e308])", 5, "iterates overflowed"),
])
def test_numbers_past_the_solvers_range_end_the_run_at_once(script, nit, why):
    r = result(run(script))
    assert r["status"] == 1 and not r["success"] and why in r["message"]
    assert r["nit"] == nit
    assert len(r["x"]) == 1 and np.isnan(r["x"]).all() and r["fun"] is None


def test_a_quadratic_term_near_the_top_of_the_range_is_solved():
    # P + P' would overflow; the symmetric part is halved first.
    r = result(engine("quadprog", mat([[1e308]]), vec([-1e308])))
    assert r["status"] == 0 and r["x"] == pytest.approx([1.0], rel=1e-6)
    r = result(engine("quadprog", mat([[1e308]]), vec([1.0])))
    assert r["status"] == 0 and r["x"] == pytest.approx([-1e-308], rel=1e-6)


# --- socp and scs ---------------------------------------------------------

def ball(n, center, radius):
    """G and h of |x - center| <= radius as h - G x in SOC(n + 1)."""
    g = np.vstack([np.zeros((1, n)), -np.eye(n)])
    h = np.concatenate([[radius], -np.asarray(center)])
    return g, h


@pytest.mark.parametrize("n", [1, 2, 5])
def test_socp_minimises_a_linear_function_over_a_ball(n):
    rng = np.random.default_rng(n)
    c, center, radius = rng.standard_normal(n), rng.standard_normal(n), 1.5
    g, h = ball(n, center, radius)
    r = result(engine("socp", vec(c), mat(g), vec(h), tv.Int(0), ints([n + 1])))
    assert r["status"] == 0
    x = center - radius * c / np.linalg.norm(c)
    np.testing.assert_allclose(r["x"], x, atol=1e-6)
    assert r["fun"] == pytest.approx(c @ x, abs=1e-6)


def test_socp_with_linear_rows_and_equalities_matches_scipy():
    opt = pytest.importorskip("scipy.optimize")
    c = np.array([1.0, -2.0, 0.5])
    gq, hq = ball(3, [0.0, 0.0, 0.0], 2.0)
    gl, hl = np.array([[1.0, 1.0, 0.0]]), np.array([1.0])   # x1 + x2 <= 1
    aeq, beq = np.array([[0.0, 1.0, 1.0]]), np.array([0.5])  # x2 + x3 = 0.5
    g, h = np.vstack([gl, gq]), np.concatenate([hl, hq])
    r = result(engine("socp", vec(c), mat(g), vec(h), tv.Int(1), ints([4]), mat(aeq),
                      vec(beq)))
    ref = opt.minimize(lambda x: c @ x, np.zeros(3), jac=lambda x: c, method="SLSQP", options={"ftol": 1e-12},
                       constraints=[{"type": "ineq", "fun": lambda x: 4.0 - x @ x},
                                    {"type": "ineq", "fun": lambda x: 1.0 - x[0] - x[1]},
                                    {"type": "eq", "fun": lambda x: x[1] + x[2] - 0.5}])
    assert r["status"] == 0
    np.testing.assert_allclose(r["x"], ref.x, atol=1e-5)
    # without l and q every row is linear: a linear program
    lp = opt.linprog(c, A_ub=np.vstack([gl, np.eye(3), -np.eye(3)]), b_ub=np.concatenate([hl, np.ones(6)]),
                     bounds=[(None, None)] * 3)
    r = result(engine("socp", vec(c), mat(np.vstack([gl, np.eye(3), -np.eye(3)])), vec(np.concatenate([hl, np.ones(6)]))))
    np.testing.assert_allclose(r["x"], lp.x, atol=1e-7)


def test_socp_reports_infeasible_and_unbounded_problems():
    g, h = ball(2, [0.0, 0.0], 1.0)
    # |x| <= 1 and x1 >= 2
    g2, h2 = np.vstack([[[-1.0, 0.0]], g]), np.concatenate([[-2.0], h])
    r = result(engine("socp", vec([1.0, 1.0]), mat(g2), vec(h2), tv.Int(1), ints([3])))
    assert r["status"] == 2 and "infeasible" in r["message"]
    # minimise x1 with only x2 <= 1
    r = result(engine("socp", vec([1.0, 0.0]), mat([[0.0, 1.0]]), vec([1.0])))
    assert r["status"] == 3 and "unbounded" in r["message"]


def test_socp_refuses_cone_sizes_that_do_not_add_up():
    g, h = ball(2, [0.0, 0.0], 1.0)
    with pytest.raises(Exception, match="socp: the cone sizes must add up"):
        engine("socp", vec([1.0, 1.0]), mat(g), vec(h), tv.Int(0), ints([2]))


def test_scs_reads_its_cone_dictionary_and_quadratic_term():
    s = tv.Session()
    # minimise x + y over the unit disc, with x - y = 0 as a zero-cone row
    got = result(s.exec("scs([1.0, 1.0], matrix([1.0, 0.0, -1.0, 0.0], [-1.0, 0.0, 0.0, -1.0]), "
                        "[0.0, 1.0, 0.0, 0.0], dict([\"z\", \"l\", \"q\"], [1, 0, [3]]))"))
    assert got["status"] == 0
    np.testing.assert_allclose(got["x"], [-np.sqrt(0.5), -np.sqrt(0.5)], atol=1e-6)
    # a quadratic objective with non-negative rows: the same answer as quadprog
    qp = result(s.exec("scs([-2.0, -6.0], matrix([1.0, -1.0, 2.0, -1.0, 0.0], [1.0, 2.0, 1.0, 0.0, -1.0]), "
                       "[2.0, 2.0, 3.0, 0.0, 0.0], dict([\"l\"], [5]), matrix([1.0, -1.0], [-1.0, 2.0]))"))
    np.testing.assert_allclose(qp["x"], [2 / 3, 4 / 3], atol=1e-8)
    with pytest.raises(Exception, match="scs: cone must be a dictionary"):
        s.exec("scs([1.0], matrix([1.0]), [1.0], 5)")
    with pytest.raises(Exception, match="scs: the cone sizes must add up"):
        s.exec('scs([1.0], matrix([1.0]), [1.0], dict(["l"], [2]))')


# --- qclp -----------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 3, 8])
def test_qclp_quadratic_constraint_alone_has_a_closed_form(n):
    v = spd(n, 10 + n)
    r_ = np.random.default_rng(n).standard_normal(n)
    k = 0.25
    w = np.linalg.solve(v, r_)
    x = -np.sqrt(k) * w / np.sqrt(r_ @ w)
    r = result(engine("qclp", vec(r_), mat(v), tv.Double(k)))
    assert r["status"] == 0
    np.testing.assert_allclose(r["x"], x, atol=1e-6)
    assert r["x"] @ v @ r["x"] <= k * (1 + 1e-6)


def test_qclp_portfolio_with_budget_and_bounds_matches_scipy():
    opt = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(3)
    n = 5
    a = rng.standard_normal((n, n)) * 0.1
    v = a @ a.T + 0.01 * np.eye(n)
    mu = np.array([0.05, 0.08, 0.12, 0.07, 0.10])
    k = 0.02
    r = result(engine("qclp", vec(-mu), mat(v), tv.Double(k), None, None, mat(np.ones((1, n))), vec([1.0]),
                      vec(np.zeros(n)), vec(np.full(n, 0.6))))
    ref = opt.minimize(lambda x: -mu @ x, np.full(n, 0.2), jac=lambda x: -mu, method="SLSQP", bounds=[(0, 0.6)] * n,
                       constraints=[{"type": "ineq", "fun": lambda x: k - x @ v @ x},
                                    {"type": "eq", "fun": lambda x: x.sum() - 1}], options={"ftol": 1e-14})
    assert r["status"] == 0
    np.testing.assert_allclose(r["x"], ref.x, atol=1e-5)
    assert r["fun"] == pytest.approx(ref.fun, abs=1e-7)


def test_qclp_reports_infeasible_and_refuses_bad_v():
    r = result(engine("qclp", vec([1.0, 1.0]), mat(np.eye(2)), tv.Double(-1.0)))
    assert r["status"] == 2
    # x'x <= 1 while x1 >= 2
    r = result(engine("qclp", vec([1.0, 1.0]), mat(np.eye(2)), tv.Double(1.0), None, None, None, None, vec([2.0, np.nan])))
    assert r["status"] == 2
    with pytest.raises(Exception, match="qclp: V must be positive semidefinite"):
        engine("qclp", vec([1.0, 1.0]), mat([[0.0, 1.0], [1.0, 0.0]]), tv.Double(1.0))


# --- fminSLSQP ------------------------------------------------------------

def test_fmin_slsqp_matches_scipy_on_its_tutorial_problem():
    opt = pytest.importorskip("scipy.optimize")
    s = tv.Session()
    s.exec("def slsqpF(x){ return square(x[0] - 1.0) + square(x[1] - 2.5) }")
    s.exec("def slsqpG(x){ return [x[0] - 2.0 * x[1] + 2.0, -x[0] - 2.0 * x[1] + 6.0, -x[0] + 2.0 * x[1] + 2.0] }")
    got = result(s.exec("fminSLSQP(slsqpF, [2.0, 0.0], NULL, slsqpG, [[0.0, NULL], [0.0, NULL]])"))
    ref = opt.fmin_slsqp(lambda x: (x[0] - 1) ** 2 + (x[1] - 2.5) ** 2, np.array([2.0, 0.0]),
                         f_ieqcons=lambda x: np.array([x[0] - 2 * x[1] + 2, -x[0] - 2 * x[1] + 6, -x[0] + 2 * x[1] + 2]),
                         bounds=[(0, None), (0, None)], iprint=0)
    assert got["status"] == 0 and got["success"]
    np.testing.assert_allclose(got["x"], ref, atol=1e-6)
    np.testing.assert_allclose(got["x"], [1.4, 1.7], atol=1e-6)


def test_fmin_slsqp_takes_python_callables_and_a_tuple_of_constraints():
    opt = pytest.importorskip("scipy.optimize")

    def rosen(v):
        x = v.to_numpy()
        return float(100 * (x[1] - x[0] ** 2) ** 2 + (1 - x[0]) ** 2)

    def on_circle(v):
        x = v.to_numpy()
        return float(x[0] ** 2 + x[1] ** 2 - 1.0)

    got = result(engine("fminSLSQP", tv.FunctionDef(rosen), vec([0.5, 0.0]), [tv.FunctionDef(on_circle)]))
    ref = opt.fmin_slsqp(lambda x: 100 * (x[1] - x[0] ** 2) ** 2 + (1 - x[0]) ** 2, np.array([0.5, 0.0]),
                         eqcons=[lambda x: x[0] ** 2 + x[1] ** 2 - 1.0], iprint=0, acc=1e-10)
    assert got["status"] == 0
    np.testing.assert_allclose(got["x"], ref, atol=1e-5)
    assert got["x"] @ got["x"] == pytest.approx(1.0, abs=1e-6)


def test_fmin_slsqp_reports_constraints_it_cannot_meet():
    s = tv.Session()
    s.exec("def slsqpSq(x){ return sum(square(x)) }")
    got = result(s.exec("fminSLSQP(slsqpSq, [0.0], NULL, def(x){ return [x[0] - 2.0, 1.0 - x[0]] })"))
    assert got["status"] == 2 and not got["success"]
    got = result(s.exec("fminSLSQP(slsqpSq, [0.0, 0.0], NULL, NULL, [[1.0, 0.0], [NULL, NULL]])"))
    assert got["status"] == 2
    with pytest.raises(Exception, match="fminSLSQP: bounds must be a tuple"):
        s.exec("fminSLSQP(slsqpSq, [0.0, 0.0], NULL, NULL, [[1.0, 0.0]])")
    with pytest.raises(Exception, match="fminSLSQP: the first argument must be a function"):
        s.exec("fminSLSQP(1, [0.0])")
    # an error inside the objective reaches the caller
    with pytest.raises(Exception, match="fminSLSQP: the function must return a number"):
        s.exec('fminSLSQP(def(x){ return "no" }, [0.0])')


def test_quadprog_from_a_script():
    got = result(run("quadprog(matrix([1.0, -1.0], [-1.0, 2.0]), [-2.0, -6.0], "
                     "matrix([1.0, -1.0, 2.0], [1.0, 2.0, 1.0]), [2.0, 2.0, 3.0], NULL, NULL, [0.0, 0.0])"))
    np.testing.assert_allclose(got["x"], [2 / 3, 4 / 3], atol=1e-9)
