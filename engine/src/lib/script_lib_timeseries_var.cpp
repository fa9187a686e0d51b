// vectorAR(X, p, [trend="c"]): the vector autoregression of order p fitted by
// least squares equation by equation, as statsmodels `VAR(X).fit(p, trend)`.
// X is a matrix or table whose columns are the k series. The result is a
// dictionary: "intercept" (k values; absent for trend "n"), "coefficients"
// (the k x kp matrix [A1 A2 ... Ap], row i the equation of series i),
// "sigma" (the residuals' covariance over nobs - kp - (trend "c") degrees of
// freedom) and "nobs".
#include <Eigen/Dense>
#include <string>
#include <vector>

#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace linalg;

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
    Eigen::ColPivHouseholderQR<MatrixXd> qr(Z);
    if (qr.rank() < regressors) fail(fn, "the lagged series are collinear.");
    const MatrixXd B = qr.solve(Y);  // regressors x k
    const MatrixXd resid = Y - Z * B;
    const MatrixXd sigma = resid.transpose() * resid / static_cast<double>(nobs - regressors);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    if (ct) out->set(new String("intercept"), toVector(B.row(0).transpose()));
    out->set(new String("coefficients"), toMatrix(B.bottomRows(k * p).transpose(), fn));
    out->set(new String("sigma"), toMatrix(sigma, fn));
    out->set(new String("nobs"), new Long(nobs));
    return out;
}

const bool registered = [] {
    const BuiltinEntry entries[] = {
        {"vectorAR", &vectorARBody, 2, 3},  // as statsmodels `VAR(X).fit(p, trend=trend)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
