// The convex solver behind quadprog, osqp, qclp, socp and scs: the
// operator-splitting (ADMM) method of OSQP extended to second-order cones,
// on dense Eigen matrices for small and medium problems.
//
//   minimise 0.5 x'Px + q'x  subject to  l <= A_box x <= u  and
//   h - A_cone x in K = SOC(c1) x SOC(c2) x ...
//
// An infeasible or unbounded problem is recognised from the iterates
// (OSQP's certificates) and reported in the status, never raised. Solutions
// of problems without cones are polished: the active constraints are
// guessed from the iterates and the KKT system solved directly, which gives
// the exact optimum when the guess is right.
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace lib {
namespace optimize {

struct ConicProblem {
    Eigen::MatrixXd P;        // n x n symmetric positive semidefinite, or empty for a zero quadratic term
    Eigen::VectorXd q;        // n
    Eigen::MatrixXd A;        // rows: box rows first, then cone rows
    Eigen::VectorXd l, u;     // bounds of the box rows (-inf / +inf where absent)
    Eigen::VectorXd h;        // offsets of the cone rows
    std::vector<int> cones;   // sizes of the second-order cones, in row order
};

enum ConicStatus { SOLVED = 0, ITERATION_LIMIT = 1, INFEASIBLE = 2, UNBOUNDED = 3 };

struct ConicSolution {
    Eigen::VectorXd x, y;  // primal solution, multipliers of the rows
    int status = SOLVED;
    long long iterations = 0;
    bool polished = false;
    double fun = 0;
    std::string message;
};

ConicSolution solveConic(const ConicProblem& p, long long maxIter, double eps, bool polish);

// Throws "<function>: <what> must be positive semidefinite." unless the
// symmetric part of m is, relative to its largest entry.
void requirePsd(const Eigen::MatrixXd& m, const char* function, const char* what);

// Argument readers shared by the constrained solvers. A matrix argument
// (or one row given as a vector) with `cols` columns; absent gives 0 rows.
Eigen::MatrixXd rowsArgument(const std::vector<ConstantSP>& args, size_t i, Eigen::Index cols, const char* function,
                             const char* what);
// A vector argument of length n (a scalar is repeated); a null element reads
// as `nullAs`; absent gives `fallback` everywhere.
Eigen::VectorXd valuesArgument(const std::vector<ConstantSP>& args, size_t i, Eigen::Index n, double fallback,
                               double nullAs, const char* function, const char* what);
// The dictionary of a solution: x, fun, nit, status, success, message, and
// the row multipliers under `y` when `withDuals`.
ConstantSP conicResult(const ConicSolution& s, bool withDuals);

}  // namespace optimize
}  // namespace lib
}  // namespace krv
