// Linear programming: linprog minimises c'x under A x <= b, Aeq x = beq and
// lb <= x <= ub by the two-phase simplex method on a dense tableau with
// Bland's rule (no cycling), for small and medium dense problems. An
// infeasible or unbounded problem is reported in the result (status 2 or 3),
// as scipy's `linprog`.
#include <algorithm>
#include <cmath>
#include <limits>

#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "lib/script_lib_optimize.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace optimize {
namespace {

using Vec = std::vector<double>;
constexpr double INF = std::numeric_limits<double>::infinity();

// A matrix argument (or one row as a vector) with `cols` columns, row by row.
std::vector<Vec> rowsOf(const std::vector<ConstantSP>& args, size_t i, size_t cols, const char* what) {
    std::vector<Vec> rows;
    if (!given(args, i)) return rows;
    const ConstantSP& v = args[i];
    if (!isNumeric(*v)) throw RuntimeException(std::string("linprog: ") + what + " must be a numeric matrix.");
    if (v->isMatrix()) {
        const INDEX r = v->rows(), c = v->columns();
        if (static_cast<size_t>(c) != cols)
            throw RuntimeException(std::string("linprog: ") + what + " must have one column per variable.");
        Vec all(static_cast<size_t>(r * c));
        if (r * c > 0 && !static_cast<Vector*>(v.get())->getDouble(0, r * c, all.data()))
            throw RuntimeException(std::string("linprog: ") + what + " cannot be read as numbers.");
        rows.assign(static_cast<size_t>(r), Vec(cols));
        for (INDEX j = 0; j < c; ++j)
            for (INDEX k = 0; k < r; ++k) rows[k][j] = all[static_cast<size_t>(j * r + k)];
    } else {
        Doubles d(v, "linprog", what);
        if (static_cast<size_t>(d.size()) != cols)
            throw RuntimeException(std::string("linprog: ") + what + " must have one column per variable.");
        rows.emplace_back(d.data(), d.data() + d.size());
    }
    for (const Vec& r : rows)
        for (double e : r)
            if (e == NULL_DOUBLE) throw RuntimeException(std::string("linprog: ") + what + " must not hold nulls.");
    return rows;
}

Vec valuesOf(const std::vector<ConstantSP>& args, size_t i, size_t n, double fallback, double nullAs, const char* what) {
    if (!given(args, i)) return Vec(n, fallback);
    Doubles d(args[i], "linprog", what);
    Vec out(n);
    if (d.size() == 1) std::fill(out.begin(), out.end(), d[0] == NULL_DOUBLE ? nullAs : d[0]);
    else if (static_cast<size_t>(d.size()) == n)
        for (size_t k = 0; k < n; ++k) out[k] = d[k] == NULL_DOUBLE ? nullAs : d[k];
    else
        throw RuntimeException(std::string("linprog: ") + what + " has the wrong length.");
    return out;
}

struct Tableau {
    size_t m, cols;  // constraint rows, variable columns (the right side is column `cols`)
    std::vector<Vec> t;
    std::vector<size_t> basis;
    long long iterations = 0;

    void pivot(size_t r, size_t c) {
        const double p = t[r][c];
        for (double& e : t[r]) e /= p;
        for (size_t i = 0; i < t.size(); ++i) {
            if (i == r || t[i][c] == 0) continue;
            const double f = t[i][c];
            for (size_t j = 0; j <= cols; ++j) t[i][j] -= f * t[r][j];
        }
        basis[r] = c;
        ++iterations;
    }
    // Minimises the objective row `obj` over columns < `usable`: 0 optimal,
    // 3 unbounded, 1 iteration limit.
    int run(size_t obj, size_t usable, long long maxIter, double tol) {
        // A pivot goes over the whole tableau: checked before each.
        const BlockChecks checks;
        while (true) {
            checks.check();
            size_t enter = usable;
            for (size_t j = 0; j < usable; ++j)
                if (t[obj][j] < -tol) {
                    enter = j;
                    break;
                }
            if (enter == usable) return 0;
            if (iterations >= maxIter) return 1;
            size_t leave = m;
            double best = INF;
            for (size_t i = 0; i < m; ++i) {
                if (t[i][enter] > tol) {
                    const double ratio = t[i][cols] / t[i][enter];
                    if (ratio < best - tol || (std::fabs(ratio - best) <= tol && leave < m && basis[i] < basis[leave]))
                        best = ratio, leave = i;
                }
            }
            if (leave == m) return 3;
            pivot(leave, enter);
        }
    }
};

// linprog(c, [A], [b], [Aeq], [beq], [lb=0], [ub], [maxIter]): as scipy
// `linprog(c, A_ub, b_ub, A_eq, b_eq, bounds)`; lb and ub are scalars or one
// per variable, a null lb is unbounded below, a null ub unbounded above.
ConstantSP linprogBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "linprog";
    Vec c = startingPoint(args[0], fn, "c");
    const size_t n = c.size();
    std::vector<Vec> a = rowsOf(args, 1, n, "A"), aeq = rowsOf(args, 3, n, "Aeq");
    Vec b = valuesOf(args, 2, a.size(), 0, NULL_DOUBLE, "b"), beq = valuesOf(args, 4, aeq.size(), 0, NULL_DOUBLE, "beq");
    if ((!a.empty() && !given(args, 2)) || (!aeq.empty() && !given(args, 4)) || (a.empty() && given(args, 2)) ||
        (aeq.empty() && given(args, 4)))
        throw RuntimeException("linprog: A goes with b and Aeq with beq.");
    for (double e : b)
        if (e == NULL_DOUBLE) throw RuntimeException("linprog: b must not hold nulls.");
    for (double e : beq)
        if (e == NULL_DOUBLE) throw RuntimeException("linprog: beq must not hold nulls.");
    Vec lb = valuesOf(args, 5, n, 0, -INF, "lb"), ub = valuesOf(args, 6, n, INF, INF, "ub");
    const long long maxIter = optionalCount(args, 7, 100000, fn, "maxIter");
    for (size_t j = 0; j < n; ++j)
        if (lb[j] > ub[j]) {
            return Result().vector("x", Vec(n, NAN)).number("fun", NAN).integer("nit", 0).integer("status", 2)
                .flag("success", false).text("message", "The problem is infeasible: a lower bound is above its upper bound.")
                .done();
        }
    // Variables: x_j = lb_j + u_j (u >= 0), or u_j - w_j when lb is -inf
    // (then x_j = ub_j - u_j when only ub is finite is covered by the split).
    std::vector<int> split(n, 0);
    size_t nv = 0;
    for (size_t j = 0; j < n; ++j) split[j] = std::isinf(lb[j]) ? 1 : 0, nv += 1 + split[j];
    auto shift = [&](size_t j) { return std::isinf(lb[j]) ? 0.0 : lb[j]; };
    // Rows: A (<=), finite ub (<=), Aeq (=); each with the right side moved by the shifts.
    struct Row {
        Vec coef;
        double rhs;
        int kind;  // 0: <=, 1: =
    };
    std::vector<Row> rows;
    auto expand = [&](const Vec& r, double rhs, int kind) {
        Row row{Vec(nv, 0.0), rhs, kind};
        size_t k = 0;
        for (size_t j = 0; j < n; ++j) {
            row.coef[k] = r[j];
            if (split[j]) row.coef[k + 1] = -r[j];
            row.rhs -= r[j] * shift(j);
            k += 1 + split[j];
        }
        rows.push_back(std::move(row));
    };
    for (size_t i = 0; i < a.size(); ++i) expand(a[i], b[i], 0);
    for (size_t j = 0; j < n; ++j)
        if (!std::isinf(ub[j])) {
            Vec unit(n, 0.0);
            unit[j] = 1.0;
            expand(unit, ub[j], 0);
        }
    for (size_t i = 0; i < aeq.size(); ++i) expand(aeq[i], beq[i], 1);
    const size_t m = rows.size();
    size_t slacks = 0;
    for (const Row& r : rows) slacks += r.kind == 0;
    Tableau tab;
    tab.m = m;
    tab.cols = nv + slacks + m;  // structural, slack, artificial
    tab.t.assign(m + 2, Vec(tab.cols + 1, 0.0));
    tab.basis.assign(m, 0);
    double scale = 1;
    for (const Row& r : rows) {
        for (double e : r.coef) scale = std::max(scale, std::fabs(e));
        scale = std::max(scale, std::fabs(r.rhs));
    }
    const double tol = 1e-9 * scale;
    size_t s = nv;
    for (size_t i = 0; i < m; ++i) {
        const double sign = rows[i].rhs < 0 ? -1.0 : 1.0;
        for (size_t j = 0; j < nv; ++j) tab.t[i][j] = sign * rows[i].coef[j];
        if (rows[i].kind == 0) tab.t[i][s++] = sign;
        tab.t[i][nv + slacks + i] = 1.0;
        tab.t[i][tab.cols] = sign * rows[i].rhs;
        tab.basis[i] = nv + slacks + i;
    }
    // objective row (m) and phase-one row (m + 1: the sum of artificials)
    {
        size_t k = 0;
        for (size_t j = 0; j < n; ++j) {
            tab.t[m][k] = c[j];
            if (split[j]) tab.t[m][k + 1] = -c[j];
            k += 1 + split[j];
        }
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j <= tab.cols; ++j)
                if (j < nv + slacks || j == tab.cols) tab.t[m + 1][j] -= tab.t[i][j];
    }
    auto finish = [&](int status, const std::string& message, const Vec& x, double fun) {
        return Result()
            .vector("x", x)
            .number("fun", fun)
            .integer("nit", tab.iterations)
            .integer("status", status)
            .flag("success", status == 0)
            .text("message", message)
            .done();
    };
    int st = tab.run(m + 1, nv + slacks, maxIter, tol * 1e-3);
    if (st == 1) return finish(1, "The iteration limit was reached.", Vec(n, NAN), NAN);
    if (-tab.t[m + 1][tab.cols] > tol * 1e-3 * std::max<double>(1, m))
        return finish(2, "The problem is infeasible.", Vec(n, NAN), NAN);
    // drive artificials out of the basis where a structural or slack column can replace them
    for (size_t i = 0; i < m; ++i) {
        if (tab.basis[i] < nv + slacks) continue;
        for (size_t j = 0; j < nv + slacks; ++j)
            if (std::fabs(tab.t[i][j]) > tol * 1e-3) {
                tab.pivot(i, j);
                break;
            }
    }
    // artificial columns may no longer enter
    st = tab.run(m, nv + slacks, maxIter, tol * 1e-3);
    if (st == 1) return finish(1, "The iteration limit was reached.", Vec(n, NAN), NAN);
    if (st == 3) return finish(3, "The problem is unbounded.", Vec(n, NAN), NAN);
    Vec u(tab.cols, 0.0);
    for (size_t i = 0; i < m; ++i) u[tab.basis[i]] = tab.t[i][tab.cols];
    Vec x(n);
    double fun = 0;
    size_t k = 0;
    for (size_t j = 0; j < n; ++j) {
        x[j] = shift(j) + u[k] - (split[j] ? u[k + 1] : 0.0);
        fun += c[j] * x[j];
        k += 1 + split[j];
    }
    return finish(0, "Optimization terminated successfully.", x, fun);
}

const BuiltinEntry entries[] = {
    {"linprog", linprogBody, 1, 8},  // as scipy `optimize.linprog(c, A_ub, b_ub, A_eq, b_eq, bounds)`
};

const bool registeredOptimizeLinear = registerBuiltins(entries);

}  // namespace
}  // namespace optimize
}  // namespace lib
}  // namespace krv
