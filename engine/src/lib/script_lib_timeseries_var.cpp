// vectorAR(X, p, [trend="c"]): the vector autoregression of order p fitted by
// least squares equation by equation, as statsmodels `VAR(X).fit(p, trend)`.
// X is a matrix or table whose columns are the k series. The result is a
// dictionary: "intercept" (k values; absent for trend "n"), "coefficients"
// (the k x kp matrix [A1 A2 ... Ap], row i the equation of series i),
// "sigma" (the residuals' covariance over nobs - kp - (trend "c") degrees of
// freedom) and "nobs".
//
// varma(X, p, q, [trend="c"]): the vector ARMA(p, q) model fitted by the
// Hannan-Rissanen regressions (Hannan and Rissanen 1982; statsmodels'
// `hannan_rissanen` for one series): a long autoregression of order m by
// least squares gives the innovations, then each series is regressed on
// its p lags of X and q lags of those innovations (and a constant). m is
// max(floor(ln(n)^2), 2 max(p, q)), lowered while its regressors number
// half its observations or more. The result: "intercept" (absent for trend
// "n"), "arCoefficients" (k x kp: [A1 ... Ap]), "maCoefficients" (k x kq:
// [M1 ... Mq]), "sigma" (the second regression's residual covariance over
// its degrees of freedom), "nobs" (the rows of the second regression) and
// "initialOrder" (m). With q = 0 it is vectorAR's fit.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace linalg;

// The least-squares coefficients of Y on Z (regressors x k) and the
// residuals' cross products (k x k), or an error naming `what` when Z's
// columns are collinear (as a pivoted QR would rank them). Made from the
// triangular factor of [Z | Y], a block of rows at a time, the run's
// interrupt checked between blocks: a fit of many lags over many rows takes
// seconds.
MatrixXd leastSquares(const MatrixXd& Z, const MatrixXd& Y, const char* fn, const char* what,
                      MatrixXd& residSquares) {
    const Eigen::Index rows = Z.rows(), p = Z.cols(), k = Y.cols();
    if (rows < p + k) {
        Eigen::ColPivHouseholderQR<MatrixXd> qr(Z);
        if (qr.rank() < p) fail(fn, std::string(what) + " are collinear.");
        MatrixXd B = qr.solve(Y);
        const MatrixXd e = Y - Z * B;
        residSquares = e.transpose() * e;
        return B;
    }
    const MatrixXd R = tallFactor(rows, p + k, [&](Eigen::Index from, Eigen::Index count, Eigen::Ref<MatrixXd> out) {
        out.leftCols(p) = Z.middleRows(from, count);
        out.rightCols(k) = Y.middleRows(from, count);
    });
    double largest = 0;
    for (Eigen::Index j = 0; j < p; ++j) largest = std::max(largest, R.col(j).head(j + 1).norm());
    const double tol = std::numeric_limits<double>::epsilon() * static_cast<double>(std::min(rows, p)) * largest;
    for (Eigen::Index j = 0; j < p; ++j)
        if (!(std::fabs(R(j, j)) > tol)) fail(fn, std::string(what) + " are collinear.");
    MatrixXd B = R.topLeftCorner(p, p).triangularView<Eigen::Upper>().solve(R.topRightCorner(p, k));
    const MatrixXd e = R.bottomRightCorner(k, k).triangularView<Eigen::Upper>();
    residSquares = e.transpose() * e;
    return B;
}

ConstantSP vectorARBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "vectorAR";
    DenseMatrix data(args[0], fn, false, true, "X");
    if (!args[1] || !args[1]->isScalar() || args[1]->getCategory() != INTEGRAL || args[1]->isNull() ||
        args[1]->getLong() < 1) {
        fail(fn, "p must be a positive integer.");
    }
    const Eigen::Index p = static_cast<Eigen::Index>(args[1]->getLong());
    std::string trend = "c";
    if (isGiven(args, 2)) {
        if (!args[2]->isScalar() || args[2]->getCategory() != LITERAL) fail(fn, "trend must be \"c\" or \"n\".");
        trend = args[2]->getString();
    }
    if (trend != "c" && trend != "n") fail(fn, "trend must be \"c\" or \"n\".");
    const Eigen::Index ct = trend == "c" ? 1 : 0;
    const Eigen::Index n = data.rows(), k = data.cols();
    const Eigen::Index nobs = n - p, regressors = ct + k * p;
    if (k < 1 || nobs <= regressors) fail(fn, "X has too few rows for " + std::to_string(p) + " lag(s).");
    ConstMap y = data.map();
    MatrixXd Z(nobs, regressors);
    if (ct) Z.col(0).setOnes();
    for (Eigen::Index lag = 1; lag <= p; ++lag) Z.block(0, ct + (lag - 1) * k, nobs, k) = y.block(p - lag, 0, nobs, k);
    const MatrixXd Y = y.bottomRows(nobs);
    MatrixXd squares;
    const MatrixXd B = leastSquares(Z, Y, fn, "the lagged series", squares);  // regressors x k
    const MatrixXd sigma = squares / static_cast<double>(nobs - regressors);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    if (ct) out->set(new String("intercept"), toVector(B.row(0).transpose()));
    out->set(new String("coefficients"), toMatrix(B.bottomRows(k * p).transpose(), fn));
    out->set(new String("sigma"), toMatrix(sigma, fn));
    out->set(new String("nobs"), new Long(nobs));
    return out;
}


ConstantSP varmaBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "varma";
    DenseMatrix data(args[0], fn, true, true, "X");
    const long long p = stat::integerArgument(args[1], fn, "p"), q = stat::integerArgument(args[2], fn, "q");
    if (p < 0 || q < 0 || p + q == 0) fail(fn, "p and q must not be negative, and not both zero.");
    const std::string trend = stat::stringArgument(args, 3, "c", fn, "trend");
    if (trend != "c" && trend != "n") fail(fn, "trend must be \"c\" or \"n\".");
    const Eigen::Index ct = trend == "c" ? 1 : 0;
    const Eigen::Index n = data.rows(), k = data.cols();
    ConstMap y = data.map();
    // lagged copies of a series block: column block j holds its lag j + 1
    auto lags = [&](const MatrixXd& src, Eigen::Index from, Eigen::Index start, Eigen::Index rows, Eigen::Index count,
                    MatrixXd& Z, Eigen::Index col) {
        for (Eigen::Index lag = 1; lag <= count; ++lag)
            Z.block(0, col + (lag - 1) * k, rows, k) = src.block(start - lag - from, 0, rows, k);
    };
    const MatrixXd all = y;
    MatrixXd resid;  // innovations of rows m .. n - 1
    Eigen::Index m = 0;
    if (q > 0) {
        const double ln = std::log(static_cast<double>(n));
        m = std::max<Eigen::Index>(static_cast<Eigen::Index>(ln * ln), 2 * std::max(p, q));
        while (m > 1 && 2 * (ct + k * m) >= n - m) --m;
        if (2 * (ct + k * m) >= n - m) fail(fn, "X has too few rows for the long autoregression.");
        const Eigen::Index rows = n - m;
        MatrixXd Z(rows, ct + k * m);
        if (ct) Z.col(0).setOnes();
        lags(all, 0, m, rows, m, Z, ct);
        const MatrixXd Y = all.bottomRows(rows);
        MatrixXd squares;
        resid = Y - Z * leastSquares(Z, Y, fn, "the long autoregression's lags", squares);
    }
    const Eigen::Index start = std::max<Eigen::Index>(p, m + q), rows = n - start;
    const Eigen::Index regressors = ct + k * (p + q);
    if (rows <= regressors) fail(fn, "X has too few rows for the orders p and q.");
    MatrixXd Z(rows, regressors);
    if (ct) Z.col(0).setOnes();
    lags(all, 0, start, rows, p, Z, ct);
    if (q > 0) lags(resid, m, start, rows, q, Z, ct + k * p);
    const MatrixXd Y = all.bottomRows(rows);
    MatrixXd squares;
    const MatrixXd B = leastSquares(Z, Y, fn, "the lagged series and innovations", squares);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    if (ct) out->set(new String("intercept"), toVector(B.row(0).transpose()));
    out->set(new String("arCoefficients"), toMatrix(B.middleRows(ct, k * p).transpose(), fn));
    out->set(new String("maCoefficients"), toMatrix(B.bottomRows(k * q).transpose(), fn));
    out->set(new String("sigma"), toMatrix(squares / static_cast<double>(rows - regressors), fn));
    out->set(new String("nobs"), new Long(rows));
    out->set(new String("initialOrder"), new Long(m));
    return out;
}

const bool registeredTimeseriesVar = [] {
    const BuiltinEntry entries[] = {
        {"vectorAR", &vectorARBody, 2, 3},  // as statsmodels `VAR(X).fit(p, trend=trend)`
        {"varma", &varmaBody, 3, 4},        // Hannan-Rissanen, as statsmodels `hannan_rissanen` (per series: `VARMAX`'s model)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
