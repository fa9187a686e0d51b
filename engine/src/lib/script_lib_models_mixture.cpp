// gmm: a Gaussian mixture with full covariances fitted by EM, as
// scikit-learn `GaussianMixture(k, covariance_type="full")` (k-means++ centres
// from the session's random source seed the responsibilities).
#include <cmath>
#include <limits>
#include <random>

#include "krv/interrupt.h"
#include "lib/script_lib_models.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"

namespace krv {
namespace lib {
namespace models {
namespace {

// The log density of every row under every component (n x k), weights included.
MatrixXd weightedLogDensity(const MatrixXd& x, const VectorXd& weights, const std::vector<VectorXd>& means,
                            const std::vector<MatrixXd>& covs, const char* fn) {
    const Eigen::Index n = x.rows(), p = x.cols(), k = weights.size();
    MatrixXd out(n, k);
    for (Eigen::Index c = 0; c < k; ++c) {
        checkInterrupt();  // a component goes over every row
        // The Cholesky factor L gives both the determinant and the distances below without
        // inverting the covariance, and its failure is how a singular or indefinite covariance is
        // detected.
        Eigen::LLT<MatrixXd> llt(covs[c]);
        if (llt.info() != Eigen::Success) fail(fn, "a component's covariance is not positive definite; raise regCovar.");
        const MatrixXd& l = llt.matrixL();
        // The determinant is the squared product of L's diagonal, summed in logs so that many
        // columns cannot overflow it. For a covariance diag(4, 9), L has diagonal (2, 3) and this
        // gives 2 * (ln 2 + ln 3) = ln 36.
        const double logDet = 2 * l.diagonal().array().log().sum();
        // Transposed so that each row of x becomes a column, which lets one triangular solve
        // handle all rows.
        MatrixXd d = (x.rowwise() - means[c].transpose()).transpose();
        MatrixXd z = llt.matrixL().solve(d);
        // With z = L^-1 d, the squared length of a column of z is that row's squared Mahalanobis
        // distance.
        VectorXd maha = z.colwise().squaredNorm().transpose();
        out.col(c) = (-0.5 * (static_cast<double>(p) * std::log(2 * M_PI) + logDet) - 0.5 * maha.array()).matrix();
        out.col(c).array() += std::log(weights(c));
    }
    return out;
}

// Row-wise log-sum-exp, and the rows turned into responsibilities.
VectorXd normalise(MatrixXd& logp) {
    VectorXd lse(logp.rows());
    for (Eigen::Index i = 0; i < logp.rows(); ++i) {
        // Taking out the row's maximum keeps the largest exponential at 1, so very negative log
        // densities do not all underflow to 0. For (-1000, -1001) the sum is 1 + 0.368, and lse is
        // -1000 + ln 1.368, about -999.69.
        const double m = logp.row(i).maxCoeff();
        lse(i) = m + std::log((logp.row(i).array() - m).exp().sum());
        logp.row(i) = (logp.row(i).array() - lse(i)).exp().matrix();
    }
    return lse;
}

// Re-estimates every component from the responsibilities. means and covs must already hold k
// entries, since they are assigned by index; weights takes its size here.
void mStep(const MatrixXd& x, const MatrixXd& resp, double reg, VectorXd& weights, std::vector<VectorXd>& means,
           std::vector<MatrixXd>& covs) {
    const Eigen::Index n = x.rows(), p = x.cols(), k = resp.cols();
    // The tiny addend keeps nk above zero. A component that no row belongs to then gets a zero
    // mean and reg alone on its diagonal instead of a division by zero, and the log of its weight
    // stays finite.
    VectorXd nk = resp.colwise().sum().transpose().array() + 10 * std::numeric_limits<double>::epsilon();
    weights = nk / static_cast<double>(n);
    for (Eigen::Index c = 0; c < k; ++c) {
        checkInterrupt();  // a component goes over every row
        means[c] = x.transpose() * resp.col(c) / nk(c);
        MatrixXd d = x.rowwise() - means[c].transpose();
        covs[c] = d.transpose() * resp.col(c).asDiagonal() * d / nk(c);
        // Added after the scaling, so reg is an absolute variance floor: a column that is constant
        // within a component still has variance reg.
        covs[c].diagonal().array() += reg;
        (void)p;
    }
}

// gmm(X, k, [maxIter=100], [tolerance=1e-3], [regCovar=1e-6]): EM until the
// mean log-likelihood per row changes by less than tolerance: "weights",
// "means" (k rows), "covariances" (a tuple of k matrices), "logLikelihood"
// (mean per row), "converged"; predict gives the most likely component.
ConstantSP gmmBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "gmm";
    DenseMatrix xd(args[0], fn, true, true, "X");
    const long long k = stat::integerArgument(args[1], fn, "k");
    const long long maxIter = linalg::isGiven(args, 2) ? stat::integerArgument(args[2], fn, "maxIter") : 100;
    const double tol = linalg::isGiven(args, 3) ? stat::numberArgument(args[3], fn, "tolerance") : 1e-3;
    const double reg = linalg::isGiven(args, 4) ? stat::numberArgument(args[4], fn, "regCovar") : 1e-6;
    MatrixXd x = xd.map();
    const Eigen::Index n = x.rows(), p = x.cols();
    if (k < 1 || k > n) fail(fn, "k must lie between 1 and the number of rows.");
    if (maxIter < 1) fail(fn, "maxIter must be positive.");
    // Written as negated comparisons so that NaN is rejected too.
    if (!(tol >= 0) || !(reg >= 0)) fail(fn, "tolerance and regCovar must not be negative.");
    // k-means++ centres, each row given to its nearest one, seed the first M step.
    std::mt19937_64& rng = RandomSource::of(heap).engine;
    MatrixXd centres(k, p);
    std::uniform_int_distribution<Eigen::Index> first(0, n - 1);
    centres.row(0) = x.row(first(rng));
    // Holds each row's squared distance to its nearest centre chosen so far.
    VectorXd closest = (x.rowwise() - centres.row(0)).rowwise().squaredNorm();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const BlockChecks checks;  // a centre, a step: work over every row
    for (Eigen::Index c = 1; c < k; ++c) {
        checks.check();
        // Draws a row with probability proportional to its squared distance. With closest = (0, 1,
        // 3) and a draw of 0.5, r is 2, the running sums are 0, 1, 4, and row 2 is taken.
        double r = unit(rng) * closest.sum(), acc = 0;
        // The last row is the fallback when the running sum never exceeds r, as when every row
        // coincides with a centre and all distances are 0.
        Eigen::Index idx = n - 1;
        for (Eigen::Index i = 0; i < n; ++i) {
            acc += closest(i);
            if (acc > r) {
                idx = i;
                break;
            }
        }
        centres.row(c) = x.row(idx);
        closest = closest.cwiseMin((x.rowwise() - centres.row(c)).rowwise().squaredNorm());
    }
    MatrixXd resp = MatrixXd::Zero(n, k);
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Index at;
        (centres.rowwise() - x.row(i)).rowwise().squaredNorm().minCoeff(&at);
        resp(i, at) = 1;
    }
    VectorXd weights;
    std::vector<VectorXd> means(static_cast<size_t>(k));
    std::vector<MatrixXd> covs(static_cast<size_t>(k));
    mStep(x, resp, reg, weights, means, covs);
    // Starting at minus infinity makes the first change infinite, so convergence needs at least
    // two steps.
    double ll = -std::numeric_limits<double>::infinity();
    bool converged = false;
    long long iter = 0;
    for (; iter < maxIter; ++iter) {
        checks.check();
        // resp holds log densities only until normalise overwrites them with responsibilities,
        // which the M step needs.
        resp = weightedLogDensity(x, weights, means, covs, fn);
        const double next = normalise(resp).mean();
        // Runs before the convergence test, so the returned parameters are one M step newer than
        // the reported logLikelihood.
        mStep(x, resp, reg, weights, means, covs);
        const double change = next - ll;
        ll = next;
        // The comparison is strict: a tolerance of 0 runs all maxIter steps.
        if (std::fabs(change) < tol) {
            converged = true;
            // The break skips the loop's own increment, so the finished step is counted here.
            ++iter;
            break;
        }
    }
    MatrixXd meanRows(k, p);
    VectorSP covList = Util::createVector(DT_ANY, 0, k);
    for (Eigen::Index c = 0; c < k; ++c) {
        meanRows.row(c) = means[c].transpose();
        covList->append(linalg::toMatrix(covs[c], fn));
    }
    Model m("gmm");
    m.set("weights", linalg::toVector(weights)).set("means", linalg::toMatrix(meanRows, fn)).set("covariances", covList);
    m.set("logLikelihood", ll).set("converged", ConstantSP(new Bool(converged))).set("iterations", ConstantSP(new Long(iter)));
    if (!xd.columnNames().empty()) m.set("xColNames", stringVector(xd.columnNames()));
    return m.done();
}

const bool registeredModelsMixture = [] {
    const BuiltinEntry entries[] = {
        {"gmm", &gmmBody, 2, 5},  // as scikit-learn `GaussianMixture(k, covariance_type="full")`
    };
    return registerBuiltins(entries);
}();

}  // namespace

// Rebuilds the parameters from the model dictionary and scores rows with the density used in
// fitting. Row c of means, entry c of covariances and weight c must describe the same component;
// the result is that zero-based index.
ConstantSP predictMixture(const ConstantSP& model, const MatrixXd& x, const char* fn) {
    VectorXd weights = vectorMember(model, "weights", fn);
    MatrixXd meanRows = matrixMember(model, "means", fn);
    if (x.cols() != meanRows.cols()) fail(fn, "X must have as many columns as the model's means.");
    ConstantSP covList = member(model, "covariances", fn);
    std::vector<VectorXd> means;
    std::vector<MatrixXd> covs;
    for (Eigen::Index c = 0; c < weights.size(); ++c) {
        means.push_back(meanRows.row(c).transpose());
        covs.push_back(DenseMatrix(covList->get(static_cast<INDEX>(c)), fn, false, false, "covariance").map());
    }
    MatrixXd logp = weightedLogDensity(x, weights, means, covs, fn);
    VectorSP out = Util::createVector(DT_INT, x.rows());
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        Eigen::Index at;
        // The log densities are compared without normalise, because subtracting one constant per
        // row does not change which component is largest.
        logp.row(i).maxCoeff(&at);
        out->setInt(i, static_cast<int>(at));
    }
    return out;
}

}  // namespace models
}  // namespace lib
}  // namespace krv
