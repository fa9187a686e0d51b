// Linear regression: ols, olsEx, wls and residual as statsmodels OLS / WLS
// give them; ridge, lasso and elastic net as scikit-learn fits them
// (closed form for ridge, cyclic coordinate descent with the duality-gap
// stop for the l1 penalties).
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "krv/interrupt.h"
#include "lib/script_lib_models.h"
#include "lib/script_lib_regression.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace models {
namespace {

namespace bm = boost::math;
using Policy = bm::policies::policy<bm::policies::promote_double<false>, bm::policies::domain_error<bm::policies::ignore_error>,
                                    bm::policies::overflow_error<bm::policies::ignore_error>>;
using StudentT = bm::students_t_distribution<double, Policy>;
using FisherF = bm::fisher_f_distribution<double, Policy>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Y and X of the vector form: Y a numeric vector, X a vector, matrix or
// table of numeric columns with as many rows.
struct Data {
    VectorXd y;
    MatrixXd x;
    std::vector<std::string> names;  // the x column names of a table, else empty
};

Data readData(const ConstantSP& yArg, const ConstantSP& xArg, const char* function) {
    Data d;
    DenseMatrix y(yArg, function, true, false, "Y");
    if (y.cols() != 1 || yArg->isMatrix()) fail(function, "Y must be a numeric vector.");
    DenseMatrix x(xArg, function, true, true, "X");
    if (x.rows() != y.rows()) fail(function, "X must have as many rows as Y has elements.");
    d.y = y.map().col(0);
    d.x = x.map();
    d.names = x.columnNames();
    return d;
}

// Y and X of ols and wls, read in place: a DOUBLE vector or matrix is used
// where it is, a table's columns are copied once (many rows are a large copy).
struct LinearData {
    LinearData(const ConstantSP& yArg, const ConstantSP& xArg, const char* function) {
        const DenseMatrix& y = yRead.emplace(yArg, function, true, false, "Y");
        if (y.cols() != 1 || yArg->isMatrix()) fail(function, "Y must be a numeric vector.");
        checkInterrupt();
        if (xRead.emplace(xArg, function, true, true, "X").rows() != y.rows())
            fail(function, "X must have as many rows as Y has elements.");
    }
    Eigen::Ref<const VectorXd> y() const { return yRead->map().col(0); }
    linalg::ConstMap x() const { return xRead->map(); }
    const std::vector<std::string>& names() { return xRead->columnNames(); }
    // Made in place: a DenseMatrix may point into its own copy.
    std::optional<DenseMatrix> yRead, xRead;
};

MatrixXd withIntercept(const MatrixXd& x, bool intercept) {
    if (!intercept) return x;
    MatrixXd a(x.rows(), x.cols() + 1);
    a.col(0).setOnes();
    a.rightCols(x.cols()) = x;
    return a;
}

std::vector<std::string> factorNames(const std::vector<std::string>& names, Eigen::Index k, bool intercept) {
    std::vector<std::string> out;
    if (intercept) out.push_back("intercept");
    for (Eigen::Index j = 0; j < k; ++j)
        out.push_back(static_cast<size_t>(j) < names.size() ? names[j] : "beta" + std::to_string(j + 1));
    return out;
}

long long modeArgument(const std::vector<ConstantSP>& args, size_t at, const char* function) {
    if (!linalg::isGiven(args, at)) return 0;
    long long mode = stat::integerArgument(args[at], function, "mode");
    if (mode != 0 && mode != 1) fail(function, "mode must be 0 (coefficients) or 1 (a dictionary of the fit).");
    return mode;
}

// The weighted least-squares fit through a complete orthogonal decomposition
// (rank-deficient X gets the minimum-norm solution, as numpy's pinv), and
// with `mode` 1 its summary as statsmodels `OLS(...).fit()` reports it.
ConstantSP linearFit(const Eigen::Ref<const VectorXd>& y, const Eigen::Ref<const MatrixXd>& x, const VectorXd* w,
                     bool intercept, const std::vector<std::string>& names, long long mode, const char* function) {
    const Eigen::Index n = y.size();
    const Eigen::Index k = x.cols(), p = k + (intercept ? 1 : 0);
    if (n == 0) fail(function, "Y must not be empty.");
    if (p == 0) fail(function, "X must hold at least one column or an intercept.");
    if (w && ((w->array() < 0).any() || !w->allFinite())) fail(function, "the weights must be finite and not negative.");
    Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod;
    VectorXd beta;
    double ssr = 0, squares = 0;  // squares: sum(w y^2), the total sum of squares without an intercept
    if (linalg::isTall(n, p)) {
        // Many rows: the rows of sqrt(W) [1 | X | y], made a block at a time,
        // reduced to their triangular factor (the same least-squares
        // problem over p rows), the residuals summed a block at a time.
        auto rowsOf = [&](Eigen::Index from, Eigen::Index count, Eigen::Ref<MatrixXd> out) {
            if (intercept) out.col(0).setOnes();
            out.middleCols(p - k, k) = x.middleRows(from, count);
            out.col(p) = y.segment(from, count);
            if (w) out.array().colwise() *= w->segment(from, count).array().sqrt();
        };
        const MatrixXd factor = linalg::tallFactor(n, p + 1, rowsOf);
        cod.compute(factor.topLeftCorner(p, p));
        beta = cod.solve(factor.col(p).head(p));
        if (mode == 0) return linalg::toVector(beta);
        const BlockChecks checks;
        for (Eigen::Index from = 0; from < n; from += linalg::TALL_ROWS) {
            checks.check();
            const Eigen::Index count = std::min(linalg::TALL_ROWS, n - from);
            VectorXd resid = y.segment(from, count) - x.middleRows(from, count) * beta.tail(k);
            if (intercept) resid.array() -= beta(0);
            ssr += w ? w->segment(from, count).dot(resid.cwiseAbs2()) : resid.squaredNorm();
        }
        squares = w ? w->dot(y.cwiseAbs2()) : y.squaredNorm();
    } else {
        const MatrixXd a = withIntercept(x, intercept);
        const VectorXd sw = w ? VectorXd(w->cwiseSqrt()) : VectorXd(VectorXd::Ones(n));
        const MatrixXd aw = sw.asDiagonal() * a;
        const VectorXd yw = sw.cwiseProduct(y);
        cod.compute(aw);
        beta = cod.solve(yw);
        if (mode == 0) return linalg::toVector(beta);
        ssr = (yw - aw * beta).squaredNorm();
        squares = yw.squaredNorm();
    }

    const Eigen::Index rank = cod.rank();
    double tss;
    if (intercept) {
        const double sumW = w ? w->sum() : static_cast<double>(n);
        const double mean = w ? w->dot(y) / sumW : y.mean();
        tss = w ? w->dot((y.array() - mean).square().matrix()) : (y.array() - mean).square().sum();
    } else {
        tss = squares;
    }
    const double dfResid = static_cast<double>(n - rank);
    const double dfModel = static_cast<double>(rank - (intercept ? 1 : 0));
    const double sigma2 = dfResid > 0 ? ssr / dfResid : NaN;
    MatrixXd pinv = cod.pseudoInverse();
    MatrixXd cov = pinv * pinv.transpose() * sigma2;
    VectorXd se = cov.diagonal().cwiseSqrt();
    VectorXd t = beta.cwiseQuotient(se);
    VectorXd pv(p);
    for (Eigen::Index j = 0; j < p; ++j)
        pv(j) = dfResid > 0 && std::isfinite(t(j)) ? 2 * bm::cdf(bm::complement(StudentT(dfResid), std::fabs(t(j)))) : NaN;
    const double r2 = tss > 0 ? 1 - ssr / tss : NaN;
    const double adj = dfResid > 0 ? 1 - (static_cast<double>(n) - (intercept ? 1 : 0)) / dfResid * (1 - r2) : NaN;
    const double ess = tss - ssr;
    const double f = dfModel > 0 && dfResid > 0 ? (ess / dfModel) / sigma2 : NaN;
    const double fp = std::isfinite(f) ? bm::cdf(bm::complement(FisherF(dfModel, dfResid), f)) : NaN;

    std::vector<std::string> factors = factorNames(names, x.cols(), intercept);
    std::vector<ConstantSP> cols = {stringVector(factors), linalg::toVector(beta), linalg::toVector(se),
                                    linalg::toVector(t), linalg::toVector(pv)};
    TableSP coef = Util::createTable({"factor", "beta", "stdError", "tstat", "pvalue"}, cols);
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto put = [&](const char* key, const ConstantSP& v) { d->set(new String(key), v); };
    put("coefficient", coef);
    put("r2", linalg::doubleOrNull(r2));
    put("adjustedR2", linalg::doubleOrNull(adj));
    put("residualStdError", linalg::doubleOrNull(std::sqrt(sigma2)));
    put("fStat", linalg::doubleOrNull(f));
    put("fPValue", linalg::doubleOrNull(fp));
    put("dfModel", linalg::doubleOrNull(dfModel));
    put("dfResidual", linalg::doubleOrNull(dfResid));
    put("observations", ConstantSP(new Long(n)));
    return d;
}

// ols(Y, X, [intercept=true], [mode=0]): as statsmodels `OLS(Y, add_constant(X)).fit()`.
ConstantSP olsBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "ols";
    LinearData d(args[0], args[1], fn);
    const bool intercept = stat::boolArgument(args, 2, true, fn, "intercept");
    return linearFit(d.y(), d.x(), nullptr, intercept, d.names(), modeArgument(args, 3, fn), fn);
}

// wls(Y, X, W, [intercept=true], [mode=0]): as statsmodels `WLS(Y, X, weights=W).fit()`.
ConstantSP wlsBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "wls";
    LinearData d(args[0], args[1], fn);
    DenseMatrix w(args[2], fn, true, false, "W");
    if (args[2]->isMatrix() || w.rows() != d.y().size()) fail(fn, "W must be a numeric vector as long as Y.");
    VectorXd weights = w.map().col(0);
    const bool intercept = stat::boolArgument(args, 3, true, fn, "intercept");
    return linearFit(d.y(), d.x(), &weights, intercept, d.names(), modeArgument(args, 4, fn), fn);
}

// olsEx(table, yColName, xColNames, [intercept=true], [mode=0]): ols over a table's named columns.
ConstantSP olsExBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "olsEx";
    std::vector<std::string> yName = columnNamesArgument(args[1], fn, "yColName");
    if (yName.size() != 1) fail(fn, "yColName must be one column name.");
    std::vector<std::string> xNames = columnNamesArgument(args[2], fn, "xColNames");
    MatrixXd y = tableColumns(args[0], yName, fn);
    MatrixXd x = tableColumns(args[0], xNames, fn);
    const bool intercept = stat::boolArgument(args, 3, true, fn, "intercept");
    return linearFit(y.col(0), x, nullptr, intercept, xNames, modeArgument(args, 4, fn), fn);
}

// residual(Y, X, params, [intercept=true]): Y - X params, params led by the
// intercept when there is one (as ols returns them). One pass over the rows
// a block at a time, X read where it is (a table's columns copied once).
ConstantSP residualBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "residual";
    LinearData d(args[0], args[1], fn);
    DenseMatrix params(args[2], fn, true, false, "params");
    const bool intercept = stat::boolArgument(args, 3, true, fn, "intercept");
    const linalg::ConstMap x = d.x();
    const Eigen::Index k = x.cols(), n = x.rows(), lead = intercept ? 1 : 0;
    if (params.rows() != k + lead || params.cols() != 1)
        fail(fn, "params must hold one coefficient per column of X" + std::string(intercept ? " plus the intercept." : "."));
    const double* b = params.data();
    const Eigen::Ref<const VectorXd> y = d.y();
    double* o;
    VectorSP out = doubleVector(static_cast<INDEX>(n), o);
    const BlockChecks checks;
    for (Eigen::Index from = 0; from < n;) {
        const Eigen::Index to = checks.blockEnd(from, n);
        const Eigen::Index rows = to - from;
        // The fitted values first, added column by column in the order of params, then Y less them.
        Eigen::Map<VectorXd> fitted(o + from, rows);
        if (intercept) fitted.setConstant(b[0]);
        else fitted.setZero();
        for (Eigen::Index j = 0; j < k; ++j) fitted += b[lead + j] * x.col(j).segment(from, rows);
        fitted = y.segment(from, rows) - fitted;
        from = to;
    }
    finishDoubles(*out);
    return out;
}

}  // namespace

// Ridge as scikit-learn `Ridge(alpha, fit_intercept)`: the intercept is not
// penalised (X and Y are centred first).
PenalisedFit ridgeFit(const VectorXd& y, const MatrixXd& x, double alpha, bool intercept) {
    PenalisedFit f;
    const Eigen::Index p = x.cols();
    VectorXd xm = intercept ? VectorXd(x.colwise().mean().transpose()) : VectorXd::Zero(p);
    const double ym = intercept && y.size() > 0 ? y.mean() : 0.0;
    MatrixXd xc = x.rowwise() - xm.transpose();
    VectorXd yc = y.array() - ym;
    MatrixXd g = xc.transpose() * xc;
    g.diagonal().array() += alpha;
    f.coef = g.ldlt().solve(xc.transpose() * yc);
    if (alpha == 0) {
        if (linalg::isTall(xc.rows(), p)) {
            const MatrixXd factor = linalg::tallFactor(xc, &yc);
            f.coef = Eigen::CompleteOrthogonalDecomposition<MatrixXd>(factor.topLeftCorner(p, p)).solve(factor.col(p).head(p));
        } else {
            f.coef = Eigen::CompleteOrthogonalDecomposition<MatrixXd>(xc).solve(yc);
        }
    }
    f.intercept = intercept ? ym - xm.dot(f.coef) : 0.0;
    return f;
}

// Elastic net as scikit-learn `ElasticNet(alpha, l1_ratio)`: minimises
// ||y - Xw||^2 / (2n) + alpha l1Ratio |w|_1 + alpha (1 - l1Ratio) |w|^2 / 2
// by cyclic coordinate descent, stopping when the largest step is below
// tol relative to the largest coefficient and the duality gap is below
// tol ||y||^2.
PenalisedFit elasticNetFit(const VectorXd& y, const MatrixXd& x, double alpha, double l1Ratio, bool intercept,
                           long long maxIter, double tol) {
    PenalisedFit f;
    const Eigen::Index n = x.rows(), p = x.cols();
    VectorXd xm = intercept && n > 0 ? VectorXd(x.colwise().mean().transpose()) : VectorXd::Zero(p);
    const double ym = intercept && n > 0 ? y.mean() : 0.0;
    MatrixXd xc = x.rowwise() - xm.transpose();
    VectorXd yc = y.array() - ym;
    const double l1 = alpha * l1Ratio * static_cast<double>(n), l2 = alpha * (1 - l1Ratio) * static_cast<double>(n);
    VectorXd w = VectorXd::Zero(p), norms = xc.colwise().squaredNorm().transpose();
    VectorXd r = yc;
    const double scaledTol = tol * yc.squaredNorm();
    long long iter = 0;
    const BlockChecks checks;  // a coordinate's step goes over every row
    for (; iter < maxIter; ++iter) {
        double wMax = 0, dMax = 0;
        for (Eigen::Index j = 0; j < p; ++j) {
            checks.check();
            if (norms(j) == 0) continue;
            const double old = w(j);
            const double tmp = xc.col(j).dot(r) + norms(j) * old;
            const double mag = std::max(std::fabs(tmp) - l1, 0.0);
            const double nw = mag == 0 ? 0.0 : std::copysign(mag, tmp) / (norms(j) + l2);
            if (nw != old) r.noalias() -= (nw - old) * xc.col(j);
            w(j) = nw;
            dMax = std::max(dMax, std::fabs(nw - old));
            wMax = std::max(wMax, std::fabs(nw));
        }
        if (wMax == 0 || dMax / wMax < tol || iter == maxIter - 1) {
            VectorXd xta = xc.transpose() * r - l2 * w;
            const double dual = p > 0 ? xta.cwiseAbs().maxCoeff() : 0.0;
            const double rn2 = r.squaredNorm();
            double gap, c = 1.0;
            if (dual > l1) {
                c = l1 / dual;
                gap = 0.5 * (rn2 + rn2 * c * c);
            } else {
                gap = rn2;
            }
            gap += l1 * w.lpNorm<1>() - c * r.dot(yc) + 0.5 * l2 * (1 + c * c) * w.squaredNorm();
            if (gap < scaledTol) {
                ++iter;
                break;
            }
        }
    }
    f.coef = w;
    f.intercept = intercept ? ym - xm.dot(w) : 0.0;
    f.iterations = iter;
    return f;
}

namespace {

double alphaArgument(const std::vector<ConstantSP>& args, size_t at, const char* fn) {
    const double alpha = linalg::isGiven(args, at) ? stat::numberArgument(args[at], fn, "alpha") : 1.0;
    if (!(alpha >= 0) || !std::isfinite(alpha)) fail(fn, "alpha must be a finite number, not negative.");
    return alpha;
}

struct CdOptions {
    long long maxIter = 1000;
    double tol = 1e-4;
};

CdOptions cdOptions(const std::vector<ConstantSP>& args, size_t at, const char* fn) {
    CdOptions o;
    if (linalg::isGiven(args, at)) o.maxIter = stat::integerArgument(args[at], fn, "maxIter");
    if (linalg::isGiven(args, at + 1)) o.tol = stat::numberArgument(args[at + 1], fn, "tolerance");
    if (o.maxIter < 1) fail(fn, "maxIter must be positive.");
    if (!(o.tol > 0)) fail(fn, "tolerance must be positive.");
    return o;
}

double l1RatioArgument(const std::vector<ConstantSP>& args, size_t at, const char* fn) {
    const double r = linalg::isGiven(args, at) ? stat::numberArgument(args[at], fn, "l1Ratio") : 0.5;
    if (!(r >= 0 && r <= 1)) fail(fn, "l1Ratio must lie in [0, 1].");
    return r;
}

ConstantSP coefficientsOf(const PenalisedFit& f, bool intercept) {
    VectorXd out(f.coef.size() + (intercept ? 1 : 0));
    if (intercept) out(0) = f.intercept;
    out.tail(f.coef.size()) = f.coef;
    return linalg::toVector(out);
}

ConstantSP modelOf(const char* name, const PenalisedFit& f, const std::vector<std::string>& xNames,
                   const std::string& yName, double alpha) {
    Model m(name);
    m.set("coefficients", linalg::toVector(f.coef)).set("intercept", f.intercept).set("alpha", alpha);
    m.set("xColNames", stringVector(xNames)).set("yColName", ConstantSP(new String(yName)));
    if (f.iterations >= 0) m.set("iterations", ConstantSP(new Long(f.iterations)));
    return m.done();
}

// ridgeBasic(Y, X, [alpha=1.0], [intercept=true]): the coefficients of
// scikit-learn `Ridge(alpha)`, led by the intercept when there is one.
ConstantSP ridgeBasicBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "ridgeBasic";
    Data d = readData(args[0], args[1], fn);
    const double alpha = alphaArgument(args, 2, fn);
    const bool intercept = stat::boolArgument(args, 3, true, fn, "intercept");
    return coefficientsOf(ridgeFit(d.y, d.x, alpha, intercept), intercept);
}

// ridge(table, yColName, xColNames, [alpha=1.0], [intercept=true]): a ridge model.
ConstantSP ridgeBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "ridge";
    TableData d = readTable(args, fn);
    const double alpha = alphaArgument(args, 3, fn);
    const bool intercept = stat::boolArgument(args, 4, true, fn, "intercept");
    return modelOf("ridge", ridgeFit(d.y, d.x, alpha, intercept), d.xNames, d.yName, alpha);
}

// lassoBasic(Y, X, [alpha=1.0], [intercept=true], [maxIter=1000], [tolerance=1e-4]).
ConstantSP lassoBasicBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "lassoBasic";
    Data d = readData(args[0], args[1], fn);
    const double alpha = alphaArgument(args, 2, fn);
    const bool intercept = stat::boolArgument(args, 3, true, fn, "intercept");
    CdOptions o = cdOptions(args, 4, fn);
    return coefficientsOf(elasticNetFit(d.y, d.x, alpha, 1.0, intercept, o.maxIter, o.tol), intercept);
}

// lasso(table, yColName, xColNames, [alpha=1.0], [intercept=true], [maxIter=1000], [tolerance=1e-4]).
ConstantSP lassoBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "lasso";
    TableData d = readTable(args, fn);
    const double alpha = alphaArgument(args, 3, fn);
    const bool intercept = stat::boolArgument(args, 4, true, fn, "intercept");
    CdOptions o = cdOptions(args, 5, fn);
    return modelOf("lasso", elasticNetFit(d.y, d.x, alpha, 1.0, intercept, o.maxIter, o.tol), d.xNames, d.yName, alpha);
}

// elasticNet(table, yColName, xColNames, [alpha=1.0], [l1Ratio=0.5], [intercept=true], [maxIter=1000], [tolerance=1e-4]).
ConstantSP elasticNetBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "elasticNet";
    TableData d = readTable(args, fn);
    const double alpha = alphaArgument(args, 3, fn);
    const double l1Ratio = l1RatioArgument(args, 4, fn);
    const bool intercept = stat::boolArgument(args, 5, true, fn, "intercept");
    CdOptions o = cdOptions(args, 6, fn);
    ConstantSP m = modelOf("elasticNet", elasticNetFit(d.y, d.x, alpha, l1Ratio, intercept, o.maxIter, o.tol), d.xNames,
                           d.yName, alpha);
    m->set(new String("l1Ratio"), new Double(l1Ratio));
    return m;
}

const bool registeredRegression = [] {
    const BuiltinEntry entries[] = {
        {"ols", &olsBody, 2, 4},                // as statsmodels `OLS(Y, add_constant(X)).fit()`
        {"olsEx", &olsExBody, 3, 5},            // ols over a table's named columns
        {"wls", &wlsBody, 3, 5},                // as statsmodels `WLS(Y, X, weights=W).fit()`
        {"residual", &residualBody, 3, 4},      // Y - X params
        {"ridgeBasic", &ridgeBasicBody, 2, 4},  // as scikit-learn `Ridge(alpha).fit(X, Y)`
        {"ridge", &ridgeBody, 3, 5},            // as scikit-learn `Ridge(alpha)`, a model
        {"lassoBasic", &lassoBasicBody, 2, 6},  // as scikit-learn `Lasso(alpha).fit(X, Y)`
        {"lasso", &lassoBody, 3, 7},            // as scikit-learn `Lasso(alpha)`, a model
        {"elasticNet", &elasticNetBody, 3, 8},  // as scikit-learn `ElasticNet(alpha, l1_ratio)`, a model
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace models
}  // namespace lib
}  // namespace krv
