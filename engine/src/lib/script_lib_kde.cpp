// Gaussian kernel density estimation, as scipy.stats.gaussian_kde: the
// kernel's covariance is the data's weighted covariance times the squared
// bandwidth factor (Scott's n_eff^(-1/(d+4)), Silverman's
// (n_eff (d+2) / 4)^(-1/(d+4)), or a number given directly).
// gaussianKde(X, [weights], [bwMethod="scott"]) builds the model (X a vector,
// or a matrix or table whose columns are the dimensions and rows the
// samples); gaussianKdePredict(model, X) gives the density at each row of X.
#include <Eigen/Cholesky>
#include <cmath>
#include <string>
#include <vector>

#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace linalg;

ConstantSP gaussianKdeBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "gaussianKde";
    DenseMatrix x(args[0], fn, true, true, "X");
    const Eigen::Index n = x.rows(), d = x.cols();
    if (n < 2 || d < 1) fail(fn, "X needs at least two samples.");
    VectorXd w = VectorXd::Constant(n, 1.0 / static_cast<double>(n));
    if (isGiven(args, 1)) {
        DenseMatrix given(args[1], fn, true, false, "weights");
        if (given.rows() * given.cols() != n) fail(fn, "weights must have one element per sample of X.");
        w = Eigen::Map<const VectorXd>(given.data(), n);
        if ((w.array() < 0).any()) fail(fn, "weights must not be negative.");
        const double total = w.sum();
        if (!(total > 0)) fail(fn, "weights must have a positive sum.");
        w /= total;
    }
    const double neff = 1.0 / w.squaredNorm();
    const double dd = static_cast<double>(d);
    std::string method = "scott";
    double factor;
    if (isGiven(args, 2) && args[2]->isScalar() && isNumeric(*args[2])) {
        factor = args[2]->getDouble();
        if (!(factor > 0)) fail(fn, "bwMethod must be a positive number, \"scott\" or \"silverman\".");
        method = "number";
    } else {
        if (isGiven(args, 2)) {
            if (!args[2]->isScalar() || args[2]->getCategory() != LITERAL) {
                fail(fn, "bwMethod must be a positive number, \"scott\" or \"silverman\".");
            }
            method = args[2]->getString();
        }
        if (method == "scott") {
            factor = std::pow(neff, -1.0 / (dd + 4));
        } else if (method == "silverman") {
            factor = std::pow(neff * (dd + 2) / 4.0, -1.0 / (dd + 4));
        } else {
            fail(fn, "bwMethod must be a positive number, \"scott\" or \"silverman\".");
        }
    }
    // Weighted covariance with the unbiased correction of numpy.cov(aweights=w).
    ConstMap data = x.map();
    const Eigen::RowVectorXd mean = w.transpose() * data;
    const MatrixXd centered = data.rowwise() - mean;
    const MatrixXd cov = centered.transpose() * w.asDiagonal() * centered / (1.0 - w.squaredNorm());
    const MatrixXd kernel = cov * factor * factor;
    Eigen::LLT<MatrixXd> llt(kernel);
    if (llt.info() != Eigen::Success) fail(fn, "the data's covariance is singular (X has no spread in some direction).");

    DictionarySP model = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    model->set(new String("modelName"), new String("GaussianKDE"));
    model->set(new String("X"), toMatrix(data, fn));
    model->set(new String("weights"), toVector(w));
    model->set(new String("bwMethod"), new String(method));
    model->set(new String("factor"), new Double(factor));
    model->set(new String("covariance"), toMatrix(kernel, fn));
    return model;
}

ConstantSP gaussianKdePredictBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "gaussianKdePredict";
    const ConstantSP& model = args[0];
    if (!model || !model->isDictionary()) fail(fn, "the model must be a dictionary made by gaussianKde.");
    auto member = [&](const char* key) {
        ConstantSP v = model->getMember(new String(key));
        if (!v || v->isNull()) fail(fn, std::string("the model has no ") + key + ".");
        return v;
    };
    DenseMatrix data(member("X"), fn, true, false, "model's X");
    DenseMatrix weights(member("weights"), fn, true, false, "model's weights");
    DenseMatrix kernel(member("covariance"), fn, false, false, "model's covariance");
    const Eigen::Index n = data.rows(), d = data.cols();
    if (weights.rows() * weights.cols() != n || kernel.rows() != d || kernel.cols() != d) {
        fail(fn, "the model is not one made by gaussianKde.");
    }
    DenseMatrix points(args[1], fn, true, true, "X");
    if (points.cols() != d) fail(fn, "X must have " + std::to_string(d) + " column(s), as the model's data.");
    Eigen::LLT<MatrixXd> llt(kernel.map());
    if (llt.info() != Eigen::Success) fail(fn, "the model's covariance is not positive definite.");
    // Whiten both sides by the Cholesky factor: the kernel is then exp(-|u - v|^2 / 2).
    const MatrixXd L = llt.matrixL();
    const MatrixXd wd = L.triangularView<Eigen::Lower>().solve(data.map().transpose());    // d x n
    const MatrixXd wp = L.triangularView<Eigen::Lower>().solve(points.map().transpose());  // d x m
    const double logDet = 2 * L.diagonal().array().log().sum();
    const double norm = std::exp(-0.5 * (static_cast<double>(d) * std::log(2 * M_PI) + logDet));
    const double* w = weights.data();
    const Eigen::Index m = points.rows();
    double* out;
    VectorSP result = doubleVector(static_cast<INDEX>(m), out);
    // Each point visits every sample of the model: checked as that work adds up.
    InterruptBudget checks;
    for (Eigen::Index j = 0; j < m; ++j) {
        checks.spend(static_cast<long long>(n) * (d + 1));
        const auto p = wp.col(j);
        double s = 0;
        for (Eigen::Index i = 0; i < n; ++i) s += w[i] * std::exp(-0.5 * (wd.col(i) - p).squaredNorm());
        out[j] = s * norm;
    }
    finishDoubles(*result);
    return result;
}

const bool registeredKde = [] {
    const BuiltinEntry entries[] = {
        {"gaussianKde", &gaussianKdeBody, 1, 3},                // as scipy `gaussian_kde(X.T, bw_method, weights)`
        {"gaussianKdePredict", &gaussianKdePredictBody, 2, 2},  // as scipy `gaussian_kde(...)(X.T)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
