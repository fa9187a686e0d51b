// lassoCV and elasticNetCV: k-fold cross-validation over a descending path
// of alphas, as scikit-learn's LassoCV / ElasticNetCV choose alpha, then the
// fit of the whole data at the chosen alpha.
#include <cmath>
#include <limits>

#include "lib/script_lib_regression.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace models {
namespace {

struct CvArgs {
    double l1Ratio = 1.0;
    long long nAlphas = 100, folds = 5, maxIter = 1000;
    bool intercept = true;
    double tol = 1e-4;
};

// The model of the alpha with the least mean held-out squared error; folds
// are contiguous (scikit-learn `KFold(cv)` without shuffling), alphas run
// from the smallest alpha that zeroes every coefficient down to 1e-3 of it,
// evenly in log scale.
ConstantSP crossValidate(std::vector<ConstantSP>& args, const CvArgs& a, const char* fn, const char* kind) {
    std::vector<std::string> yName = columnNamesArgument(args[1], fn, "yColName");
    if (yName.size() != 1) fail(fn, "yColName must be one column name.");
    std::vector<std::string> xNames = columnNamesArgument(args[2], fn, "xColNames");
    VectorXd y = tableColumns(args[0], yName, fn).col(0);
    MatrixXd x = tableColumns(args[0], xNames, fn);
    const Eigen::Index n = y.size();
    if (a.folds < 2 || a.folds > n) fail(fn, "cv must lie between 2 and the number of rows.");
    if (a.nAlphas < 1) fail(fn, "nAlphas must be positive.");
    if (!(a.l1Ratio > 0 && a.l1Ratio <= 1)) fail(fn, "l1Ratio must lie in (0, 1].");
    VectorXd xm = a.intercept ? VectorXd(x.colwise().mean().transpose()) : VectorXd::Zero(x.cols());
    const double ym = a.intercept ? y.mean() : 0.0;
    MatrixXd xc = x.rowwise() - xm.transpose();
    const double top = (xc.transpose() * (y.array() - ym).matrix()).cwiseAbs().maxCoeff() / (static_cast<double>(n) * a.l1Ratio);
    std::vector<double> alphas(static_cast<size_t>(a.nAlphas));
    for (long long i = 0; i < a.nAlphas; ++i)
        alphas[i] = a.nAlphas == 1 ? top : top * std::pow(10.0, -3.0 * static_cast<double>(i) / static_cast<double>(a.nAlphas - 1));
    if (!(top > 0)) std::fill(alphas.begin(), alphas.end(), 0.0);
    VectorXd mse = VectorXd::Zero(a.nAlphas);
    Eigen::Index start = 0;
    for (long long f = 0; f < a.folds; ++f) {
        const Eigen::Index size = n / a.folds + (f < n % a.folds ? 1 : 0);
        MatrixXd xt(n - size, x.cols());
        VectorXd yt(n - size);
        xt << x.topRows(start), x.bottomRows(n - start - size);
        yt << y.head(start), y.tail(n - start - size);
        for (long long i = 0; i < a.nAlphas; ++i) {
            PenalisedFit fit = elasticNetFit(yt, xt, alphas[i], a.l1Ratio, a.intercept, a.maxIter, a.tol);
            VectorXd err = (y.segment(start, size) - x.middleRows(start, size) * fit.coef).array() - fit.intercept;
            mse(i) += err.squaredNorm() / static_cast<double>(size) / static_cast<double>(a.folds);
        }
        start += size;
    }
    Eigen::Index best;
    mse.minCoeff(&best);
    PenalisedFit fit = elasticNetFit(y, x, alphas[best], a.l1Ratio, a.intercept, a.maxIter, a.tol);
    Model m(kind);
    m.set("coefficients", linalg::toVector(fit.coef)).set("intercept", fit.intercept).set("alpha", alphas[best]);
    m.set("l1Ratio", a.l1Ratio);
    m.set("alphas", linalg::toVector(Eigen::Map<const VectorXd>(alphas.data(), a.nAlphas))).set("mseMean", linalg::toVector(mse));
    m.set("xColNames", stringVector(xNames)).set("yColName", ConstantSP(new String(yName[0])));
    return m.done();
}

void readOptions(std::vector<ConstantSP>& args, size_t at, CvArgs& a, const char* fn) {
    if (linalg::isGiven(args, at)) a.nAlphas = stat::integerArgument(args[at], fn, "nAlphas");
    if (linalg::isGiven(args, at + 1)) a.folds = stat::integerArgument(args[at + 1], fn, "cv");
    a.intercept = stat::boolArgument(args, at + 2, true, fn, "intercept");
    if (linalg::isGiven(args, at + 3)) a.maxIter = stat::integerArgument(args[at + 3], fn, "maxIter");
    if (linalg::isGiven(args, at + 4)) a.tol = stat::numberArgument(args[at + 4], fn, "tolerance");
    if (a.maxIter < 1) fail(fn, "maxIter must be positive.");
    if (!(a.tol > 0)) fail(fn, "tolerance must be positive.");
}

// lassoCV(table, yColName, xColNames, [nAlphas=100], [cv=5], [intercept=true], [maxIter=1000], [tolerance=1e-4]).
ConstantSP lassoCVBody(Heap*, std::vector<ConstantSP>& args) {
    CvArgs a;
    readOptions(args, 3, a, "lassoCV");
    return crossValidate(args, a, "lassoCV", "lasso");
}

// elasticNetCV(table, yColName, xColNames, [l1Ratio=0.5], [nAlphas=100], [cv=5], [intercept=true], [maxIter=1000], [tolerance=1e-4]).
ConstantSP elasticNetCVBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "elasticNetCV";
    CvArgs a;
    a.l1Ratio = linalg::isGiven(args, 3) ? stat::numberArgument(args[3], fn, "l1Ratio") : 0.5;
    readOptions(args, 4, a, fn);
    return crossValidate(args, a, fn, "elasticNet");
}

const bool registeredRegressionCv = [] {
    const BuiltinEntry entries[] = {
        {"lassoCV", &lassoCVBody, 3, 8},            // as scikit-learn `LassoCV(n_alphas, cv)`
        {"elasticNetCV", &elasticNetCVBody, 3, 9},  // as scikit-learn `ElasticNetCV(l1_ratio, n_alphas, cv)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace models
}  // namespace lib
}  // namespace krv
