// Models: logisticRegression (scikit-learn), glm (statsmodels), pca and
// kmeans (scikit-learn); predict applies any model dictionary to new data,
// saveModel and loadModel keep one in a file in the engine's serial form.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "krv/interrupt.h"
#include "lib/script_lib_interpolate_fit.h"
#include "lib/script_lib_models.h"
#include "lib/script_lib_models_trees.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "runtime/random_source.h"

namespace krv {
namespace lib {
namespace models {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

long long positiveInteger(const std::vector<ConstantSP>& args, size_t at, long long otherwise, const char* fn,
                          const char* what) {
    if (!linalg::isGiven(args, at)) return otherwise;
    long long v = stat::integerArgument(args[at], fn, what);
    if (v < 1) fail(fn, std::string(what) + " must be positive.");
    return v;
}

double positiveNumber(const std::vector<ConstantSP>& args, size_t at, double otherwise, const char* fn, const char* what) {
    if (!linalg::isGiven(args, at)) return otherwise;
    double v = stat::numberArgument(args[at], fn, what);
    if (!(v > 0) || !std::isfinite(v)) fail(fn, std::string(what) + " must be a positive number.");
    return v;
}

double logistic(double z) { return z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z)); }

double log1pExp(double z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

// logisticRegression(table, yColName, xColNames, [intercept=true],
// [penalty="l2"], [C=1.0], [maxIter=100], [tolerance=1e-8]): binary
// logistic regression of a 0/1 column as scikit-learn
// `LogisticRegression(penalty, C)` (the intercept is not penalised): it
// minimises C * sum(log loss) + |w|^2 / 2 (no second term for penalty
// "none") by Newton steps with step halving.
ConstantSP logisticRegressionBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "logisticRegression";
    const bool intercept = stat::boolArgument(args, 3, true, fn, "intercept");
    TableData d = readTable(args, fn, intercept);
    const std::string penalty = stat::stringArgument(args, 4, "l2", fn, "penalty");
    if (penalty != "l2" && penalty != "none") fail(fn, "penalty must be \"l2\" or \"none\".");
    const double c = positiveNumber(args, 5, 1.0, fn, "C");
    const long long maxIter = positiveInteger(args, 6, 100, fn, "maxIter");
    const double tol = positiveNumber(args, 7, 1e-8, fn, "tolerance");
    for (Eigen::Index i = 0; i < d.y.size(); ++i)
        if (d.y(i) != 0 && d.y(i) != 1) fail(fn, "the y column must hold only 0 and 1.");
    const bool l2 = penalty == "l2";
    const MatrixXd a = std::move(d.x);  // the design, led by the intercept's ones
    const Eigen::Index p = a.cols(), k = static_cast<Eigen::Index>(d.xNames.size());
    VectorXd reg = VectorXd::Constant(p, l2 ? 1.0 : 0.0);
    if (intercept) reg(0) = 0;
    const BlockChecks checks;  // a step goes over every row, a block at a time
    auto objective = [&](const VectorXd& th) {
        VectorXd z = a * th;
        double s = 0;
        for (Eigen::Index i = 0; i < z.size(); ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            s += log1pExp(z(i)) - d.y(i) * z(i);
        }
        return c * s + 0.5 * th.cwiseProduct(reg).dot(th);
    };
    VectorXd theta = VectorXd::Zero(p);
    double obj = objective(theta);
    long long iter = 0;
    for (; iter < maxIter; ++iter) {
        checks.check();
        VectorXd z = a * theta, pr(z.size()), w(z.size());
        for (Eigen::Index i = 0; i < z.size(); ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            pr(i) = logistic(z(i));
            w(i) = pr(i) * (1 - pr(i));
        }
        VectorXd grad = c * a.transpose() * (pr - d.y) + reg.cwiseProduct(theta);
        if (grad.lpNorm<Eigen::Infinity>() <= tol) break;
        MatrixXd h = c * a.transpose() * w.asDiagonal() * a;
        h.diagonal() += reg;
        h.diagonal().array() += 1e-12 * (1 + h.diagonal().cwiseAbs().maxCoeff());
        VectorXd step = h.ldlt().solve(grad);
        double t = 1;
        VectorXd next = theta - step;
        double nobj = objective(next);
        while (!(nobj <= obj) && t > 1e-10) {
            checks.check();
            t /= 2;
            next = theta - t * step;
            nobj = objective(next);
        }
        if (!(nobj <= obj)) break;
        const double moved = (next - theta).lpNorm<Eigen::Infinity>();
        theta = next;
        obj = nobj;
        if (moved <= tol * (1 + theta.lpNorm<Eigen::Infinity>())) {
            ++iter;
            break;
        }
    }
    Model m("logisticRegression");
    m.set("coefficients", linalg::toVector(theta.tail(k)));
    m.set("intercept", intercept ? theta(0) : 0.0);
    m.set("xColNames", stringVector(d.xNames)).set("yColName", ConstantSP(new String(d.yName)));
    m.set("iterations", ConstantSP(new Long(iter)));
    return m.done();
}

enum class Family { Gaussian, Binomial, Poisson };

// glm(table, yColName, xColNames, [family="gaussian"], [intercept=true],
// [maxIter=100], [tolerance=1e-8]): a generalised linear model with the
// family's canonical link (identity, logit, log) fitted by iteratively
// reweighted least squares until the deviance changes by at most
// tolerance, as statsmodels `GLM(y, X, family).fit()`.
ConstantSP glmBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "glm";
    const std::string name = stat::stringArgument(args, 3, "gaussian", fn, "family");
    Family family;
    if (name == "gaussian") family = Family::Gaussian;
    else if (name == "binomial") family = Family::Binomial;
    else if (name == "poisson") family = Family::Poisson;
    else fail(fn, "family must be \"gaussian\", \"binomial\" or \"poisson\".");
    const bool intercept = stat::boolArgument(args, 4, true, fn, "intercept");
    const long long maxIter = positiveInteger(args, 5, 100, fn, "maxIter");
    const double tol = positiveNumber(args, 6, 1e-8, fn, "tolerance");
    TableData d = readTable(args, fn, intercept);
    const VectorXd& y = d.y;
    const Eigen::Index n = y.size();
    for (Eigen::Index i = 0; i < n; ++i) {
        if (family == Family::Binomial && !(y(i) >= 0 && y(i) <= 1)) fail(fn, "a binomial y must lie in [0, 1].");
        if (family == Family::Poisson && !(y(i) >= 0)) fail(fn, "a poisson y must not be negative.");
    }
    const MatrixXd a = std::move(d.x);  // the design, led by the intercept's ones
    const Eigen::Index p = a.cols(), k = static_cast<Eigen::Index>(d.xNames.size());
    if (p == 0) fail(fn, "the model must have at least one column or an intercept.");
    const BlockChecks checks;  // a step goes over every row, a block at a time
    // Each loop over the rows goes a block at a time, the family chosen
    // outside the loop.
    auto deviance = [&](const VectorXd& mu) {
        double dev = 0;
        for (Eigen::Index from = 0; from < n;) {
            const Eigen::Index to = checks.blockEnd(from, n);
            switch (family) {
                case Family::Gaussian:
                    for (Eigen::Index i = from; i < to; ++i) dev += (y(i) - mu(i)) * (y(i) - mu(i));
                    break;
                case Family::Poisson:
                    for (Eigen::Index i = from; i < to; ++i) {
                        const double yi = y(i), m = mu(i);
                        dev += 2 * ((yi > 0 ? yi * std::log(yi / m) : 0.0) - (yi - m));
                    }
                    break;
                case Family::Binomial:
                    for (Eigen::Index i = from; i < to; ++i) {
                        const double yi = y(i), m = mu(i);
                        dev += 2 * ((yi > 0 ? yi * std::log(yi / m) : 0.0) +
                                    (yi < 1 ? (1 - yi) * std::log((1 - yi) / (1 - m)) : 0.0));
                    }
                    break;
            }
            from = to;
        }
        return dev;
    };
    // The working weight of the canonical link at mu: the family's variance (var(mu) = dmu/deta).
    auto variance = [&](double m) { return family == Family::Gaussian ? 1.0 : family == Family::Poisson ? m : m * (1 - m); };
    VectorXd mu(n), eta(n);
    const double yMean = y.mean();
    for (Eigen::Index i = 0; i < n; ++i) {
        switch (family) {
            case Family::Gaussian: mu(i) = y(i); eta(i) = mu(i); break;
            case Family::Binomial: mu(i) = (y(i) + 0.5) / 2; eta(i) = std::log(mu(i) / (1 - mu(i))); break;
            case Family::Poisson: mu(i) = (y(i) + yMean) / 2; eta(i) = std::log(mu(i)); break;
        }
    }
    double dev = deviance(mu);
    const bool gaussian = family == Family::Gaussian;
    // The square roots of the working weights and the working response
    // (the gaussian family's are 1 and y at every step: not held).
    VectorXd beta = VectorXd::Zero(p), sw, z;
    if (!gaussian) sw.resize(n), z.resize(n);
    long long iter = 0;
    bool converged = false;
    Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod;
    // Each weighted least-squares step works on the triangular factor R of
    // [sqrt(W) A | sqrt(W) z] (p + 1 rows, R'R the normal equations), built
    // a block of rows at a time: no n x n intermediate, the run's stop
    // checked between blocks. A problem with fewer rows than columns is
    // small and is solved directly.
    const bool reduce = n >= p;
    auto weightedFactor = [&](bool withResponse) {
        return linalg::tallFactor(n, p + (withResponse ? 1 : 0),
                                  [&](Eigen::Index from, Eigen::Index count, Eigen::Ref<MatrixXd> out) {
                                      if (gaussian) {
                                          out.leftCols(p) = a.middleRows(from, count);
                                          if (withResponse) out.col(p) = y.segment(from, count);
                                          return;
                                      }
                                      out.leftCols(p) = sw.segment(from, count).asDiagonal() * a.middleRows(from, count);
                                      if (withResponse)
                                          out.col(p) = sw.segment(from, count).cwiseProduct(z.segment(from, count));
                                  });
    };
    // The gaussian family's weights are 1 and its working response is y at
    // every step: its factor is built once, and every step after the first
    // gives the first one's coefficients and deviance again.
    MatrixXd gaussianFactor;
    for (; iter < maxIter; ++iter) {
        checks.check();
        double next = dev;
        if (!gaussian || iter == 0) {
            if (!gaussian) {
                for (Eigen::Index from = 0; from < n;) {
                    const Eigen::Index to = checks.blockEnd(from, n);
                    for (Eigen::Index i = from; i < to; ++i) {
                        const double v = variance(mu(i));
                        sw(i) = std::sqrt(v);
                        z(i) = eta(i) + (y(i) - mu(i)) / v;
                    }
                    from = to;
                }
            }
            if (reduce) {
                MatrixXd fresh = weightedFactor(true);
                if (gaussian) gaussianFactor = fresh;
                cod.compute(fresh.topLeftCorner(p, p));
                beta = cod.solve(fresh.col(p).head(p));
            } else if (gaussian) {
                cod.compute(a);
                beta = cod.solve(y);
            } else {
                cod.compute(sw.asDiagonal() * a);
                beta = cod.solve(sw.cwiseProduct(z));
            }
            for (Eigen::Index from = 0; from < n;) {
                const Eigen::Index to = checks.blockEnd(from, n);
                const Eigen::Index rows = to - from;
                eta.segment(from, rows).noalias() = a.middleRows(from, rows) * beta;
                switch (family) {
                    case Family::Gaussian: mu.segment(from, rows) = eta.segment(from, rows); break;
                    case Family::Poisson:
                        for (Eigen::Index i = from; i < to; ++i) mu(i) = std::exp(eta(i));
                        break;
                    case Family::Binomial:
                        for (Eigen::Index i = from; i < to; ++i) mu(i) = logistic(eta(i));
                        break;
                }
                from = to;
            }
            next = deviance(mu);
        }
        const double change = std::fabs(next - dev);
        dev = next;
        if (change <= tol) {
            ++iter;
            converged = true;
            break;
        }
    }
    // Standard errors from the last weights: scale 1 for binomial and
    // poisson, Pearson chi^2 / df for gaussian.
    if (!gaussian) {
        for (Eigen::Index from = 0; from < n;) {
            const Eigen::Index to = checks.blockEnd(from, n);
            for (Eigen::Index i = from; i < to; ++i) sw(i) = std::sqrt(variance(mu(i)));
            from = to;
        }
    }
    const double dfResid = static_cast<double>(n - p);
    const double scale = family == Family::Gaussian ? (dfResid > 0 ? dev / dfResid : NaN) : 1.0;
    // (A'WA)^+ = M^+ M^+' for M = sqrt(W) A or its factor R (R'R = A'WA):
    // M^+ is p x n, or p x p for R.
    MatrixXd weighted;
    if (!reduce) weighted = gaussian ? a : MatrixXd(sw.asDiagonal() * a);
    else if (gaussian) weighted = gaussianFactor.topLeftCorner(p, p);
    else weighted = weightedFactor(false);
    const Eigen::CompleteOrthogonalDecomposition<MatrixXd> wcod(weighted);
    const MatrixXd pinv = wcod.pseudoInverse();
    VectorXd se = ((pinv * pinv.transpose()).diagonal() * scale).cwiseSqrt();
    Model m("glm");
    m.set("coefficients", linalg::toVector(beta.tail(k)));
    m.set("intercept", intercept ? beta(0) : 0.0);
    m.set("stdError", linalg::toVector(se));
    m.set("deviance", dev);
    m.set("family", ConstantSP(new String(name)));
    m.set("xColNames", stringVector(d.xNames)).set("yColName", ConstantSP(new String(d.yName)));
    m.set("iterations", ConstantSP(new Long(iter)));
    m.set("converged", ConstantSP(new Bool(converged)));
    return m.done();
}

// pca(X, [k], [center=true]): principal components of a matrix or of a
// table's numeric columns through the SVD of the centred data, as
// scikit-learn `PCA(n_components=k, svd_solver="full")`: components (rows),
// explainedVariance, explainedVarianceRatio, singularValues, mean; each
// component's largest-magnitude loading is made positive.
ConstantSP pcaBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "pca";
    DenseMatrix x(args[0], fn, false, true, "X");
    const Eigen::Index n = x.rows(), p = x.cols();
    const Eigen::Index most = std::min(n, p);
    const long long k = linalg::isGiven(args, 1) ? stat::integerArgument(args[1], fn, "k") : most;
    if (k < 1 || k > most) fail(fn, "k must lie between 1 and the smaller of the numbers of rows and columns.");
    const bool center = stat::boolArgument(args, 2, true, fn, "center");
    if (n < 2) fail(fn, "X must have at least two rows.");
    VectorXd mean = center ? VectorXd(x.map().colwise().mean().transpose()) : VectorXd::Zero(p);
    // Many rows: the SVD of the centred rows' triangular factor (of the same
    // singular values and right singular vectors), the rows centred a block at a time.
    const MatrixXd xc =
        linalg::isTall(n, p)
            ? linalg::tallFactor(n, p,
                                 [&](Eigen::Index from, Eigen::Index count, Eigen::Ref<MatrixXd> out) {
                                     out = x.map().middleRows(from, count).rowwise() - mean.transpose();
                                 })
            : MatrixXd(x.map().rowwise() - mean.transpose());
    Eigen::BDCSVD<MatrixXd> svd(xc, Eigen::ComputeThinV);
    VectorXd s = svd.singularValues();
    MatrixXd comps = svd.matrixV().leftCols(k).transpose();
    for (Eigen::Index r = 0; r < k; ++r) {
        Eigen::Index at;
        comps.row(r).cwiseAbs().maxCoeff(&at);
        if (comps(r, at) < 0) comps.row(r) *= -1;
    }
    VectorXd var = s.array().square() / static_cast<double>(n - 1);
    const double total = var.sum();
    Model m("pca");
    m.set("components", linalg::toMatrix(comps, fn));
    m.set("explainedVariance", linalg::toVector(var.head(k)));
    m.set("explainedVarianceRatio", linalg::toVector(total > 0 ? VectorXd(var.head(k) / total) : VectorXd(VectorXd::Constant(k, NaN))));
    m.set("singularValues", linalg::toVector(s.head(k)));
    m.set("mean", linalg::toVector(mean));
    if (!x.columnNames().empty()) m.set("xColNames", stringVector(x.columnNames()));
    return m.done();
}

// The index of the nearest centre of each row and its squared distance:
// the candidates ranked by |c|^2 - 2 x.c from one matrix product, the
// distance to the chosen centre then computed exactly.
void assign(const MatrixXd& x, const MatrixXd& centres, std::vector<int>& labels, VectorXd& dist) {
    const Eigen::Index n = x.rows(), k = centres.rows();
    const VectorXd cn = centres.rowwise().squaredNorm();
    labels.assign(static_cast<size_t>(n), 0);
    dist.resize(n);
    constexpr Eigen::Index BLOCK = 4096;
    MatrixXd g;
    const BlockChecks checks;
    for (Eigen::Index from = 0; from < n; from += BLOCK) {
        checks.check();
        const Eigen::Index len = std::min(BLOCK, n - from);
        g.noalias() = x.middleRows(from, len) * centres.transpose();
        for (Eigen::Index i = 0; i < len; ++i) {
            double best = std::numeric_limits<double>::infinity();
            int at = 0;
            for (Eigen::Index c = 0; c < k; ++c) {
                const double score = cn(c) - 2 * g(i, c);
                if (score < best) {
                    best = score;
                    at = static_cast<int>(c);
                }
            }
            labels[from + i] = at;
            dist(from + i) = (x.row(from + i) - centres.row(at)).squaredNorm();
        }
    }
}

// k-means++ seeding with scikit-learn's greedy trials (2 + log k candidates
// per centre, the one lowering the potential most kept).
MatrixXd seed(const MatrixXd& x, Eigen::Index k, std::mt19937_64& rng) {
    const Eigen::Index n = x.rows();
    MatrixXd c(k, x.cols());
    std::uniform_int_distribution<Eigen::Index> first(0, n - 1);
    c.row(0) = x.row(first(rng));
    VectorXd closest(n);
    for (Eigen::Index i = 0; i < n; ++i) closest(i) = (x.row(i) - c.row(0)).squaredNorm();
    const int trials = 2 + static_cast<int>(std::log(static_cast<double>(k)));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Eigen::Index j = 1; j < k; ++j) {
        double pot = closest.sum();
        Eigen::Index bestIdx = 0;
        double bestPot = std::numeric_limits<double>::infinity();
        VectorXd bestClosest;
        for (int t = 0; t < trials; ++t) {
            checkInterrupt();  // a trial goes over every row
            double r = unit(rng) * pot, acc = 0;
            Eigen::Index idx = n - 1;
            for (Eigen::Index i = 0; i < n; ++i) {
                acc += closest(i);
                if (acc > r) {
                    idx = i;
                    break;
                }
            }
            VectorXd cand(n);
            for (Eigen::Index i = 0; i < n; ++i) cand(i) = std::min(closest(i), (x.row(i) - x.row(idx)).squaredNorm());
            const double cp = cand.sum();
            // The first trial is kept whatever its potential, so a centre
            // is always chosen (kmeansBody keeps the sums finite).
            if (t == 0 || cp < bestPot) {
                bestPot = cp;
                bestIdx = idx;
                bestClosest = cand;
            }
        }
        c.row(j) = x.row(bestIdx);
        closest = bestClosest;
    }
    return c;
}

// The power of two kmeans divides X by so that no sum of squared distances
// between its rows (n rows of d columns, each square at most (2 max|x|)^2)
// can overflow: 1 where none can.
double clusteringScale(const MatrixXd& x) {
    const double most = x.size() == 0 ? 0 : x.cwiseAbs().maxCoeff();
    const double terms = static_cast<double>(x.rows()) * static_cast<double>(x.cols());
    // Every sum of squares stays below DBL_MAX / 16 when max|x| does below this.
    const double limit = std::sqrt(DBL_MAX / 64 / std::max(terms, 1.0));
    if (!(most > limit)) return 1;
    int exponent;
    std::frexp(most / limit, &exponent);
    return std::ldexp(1.0, exponent);
}

// kmeans(X, k, [maxIter=300], [tolerance=1e-4]): k-means++ seeding from the
// session's random source, then Lloyd iterations until the centres move by
// at most tolerance times the mean feature variance (squared), as
// scikit-learn `KMeans(k, n_init=1, algorithm="lloyd")`; a cluster left
// empty takes the point farthest from its centre.
ConstantSP kmeansBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "kmeans";
    DenseMatrix xd(args[0], fn, true, true, "X");
    const long long k = stat::integerArgument(args[1], fn, "k");
    const long long maxIter = positiveInteger(args, 2, 300, fn, "maxIter");
    const double tol = linalg::isGiven(args, 3) ? stat::numberArgument(args[3], fn, "tolerance") : 1e-4;
    if (!(tol >= 0)) fail(fn, "tolerance must not be negative.");
    MatrixXd x = xd.map();
    const Eigen::Index n = x.rows();
    if (k < 1 || k > n) fail(fn, "k must lie between 1 and the number of rows.");
    // Squared distances and their sums leave the DOUBLE range once elements
    // reach about 1e153: such data is clustered divided by a power of two
    // (exact, and the clusters of scaled data are the same), its centres and
    // inertia scaled back.
    const double scale = clusteringScale(x);
    if (scale != 1) x /= scale;
    VectorXd mean = x.colwise().mean().transpose();
    const double meanVar = ((x.rowwise() - mean.transpose()).colwise().squaredNorm() / static_cast<double>(n)).mean();
    const double shiftTol = tol * meanVar;
    MatrixXd c = seed(x, k, RandomSource::of(heap).engine);
    std::vector<int> labels, previous;
    VectorXd dist;
    long long iter = 0;
    for (; iter < maxIter; ++iter) {
        assign(x, c, labels, dist);
        if (!previous.empty() && labels == previous) break;
        MatrixXd next = MatrixXd::Zero(k, x.cols());
        VectorXd count = VectorXd::Zero(k);
        for (Eigen::Index i = 0; i < n; ++i) {
            next.row(labels[i]) += x.row(i);
            count(labels[i]) += 1;
        }
        for (Eigen::Index j = 0; j < k; ++j) {
            if (count(j) > 0) {
                next.row(j) /= count(j);
            } else {
                Eigen::Index far;
                dist.maxCoeff(&far);
                next.row(j) = x.row(far);
                dist(far) = 0;
            }
        }
        const double shift = (next - c).squaredNorm();
        c = next;
        previous = labels;
        if (shift <= shiftTol) {
            ++iter;
            break;
        }
    }
    assign(x, c, labels, dist);
    VectorSP lab = Util::createVector(DT_INT, n);
    for (Eigen::Index i = 0; i < n; ++i) lab->setInt(i, labels[i]);
    Model m("kmeans");
    if (scale != 1) c *= scale;
    // An inertia past the DOUBLE range is the null, as any overflow.
    m.set("centers", linalg::toMatrix(c, fn)).set("labels", lab).set("inertia", dist.sum() * scale * scale);
    m.set("iterations", ConstantSP(new Long(iter)));
    if (!xd.columnNames().empty()) m.set("xColNames", stringVector(xd.columnNames()));
    return m.done();
}

std::string modelName(const ConstantSP& model, const char* fn) {
    if (!model || !model->isDictionary()) fail(fn, "the model must be a dictionary made by a model function.");
    ConstantSP v = model->get(ConstantSP(new String("modelName")));
    if (!v || !v->isScalar() || v->getCategory() != LITERAL) fail(fn, "the model must hold a \"modelName\".");
    return v->getString();
}

// predict(model, X): the model applied to new data, X a table holding the
// model's x columns or a matrix (vector) of them in order: linear models
// give the fitted values, glm its mean response, logisticRegression the
// class (0 or 1), kmeans the nearest centre, pca the projected data, the
// classifiers (gaussianNB, multinomialNB, knn) the label; the tree
// ensembles (randomForest*, adaBoost*) the label or the response; the interpolation
// models (linearInterpolateFit, kroghInterpolateFit) and piecewiseLinFit
// their values at X.
ConstantSP predictBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "predict";
    const std::string kind = modelName(args[0], fn);
    const ConstantSP& model = args[0];
    if (isInterpolationModel(kind)) return predictInterpolation(kind, model, args[1]);
    if (kind == "piecewiseLinFit") return predictPiecewise(model, args[1], fn);
    MatrixXd x;
    if (args[1]->isTable() && hasMember(model, "xColNames"))
        x = tableColumns(args[1], stringsOf(member(model, "xColNames", fn)), fn);
    else
        x = DenseMatrix(args[1], fn, true, true, "X").map();
    if (kind == "ridge" || kind == "lasso" || kind == "elasticNet" || kind == "glm" || kind == "logisticRegression") {
        VectorXd coef = vectorMember(model, "coefficients", fn);
        if (x.cols() != coef.size()) fail(fn, "X must have one column per coefficient of the model.");
        const double b = stat::numberArgument(member(model, "intercept", fn), fn, "intercept");
        VectorXd eta = (x * coef).array() + b;
        if (kind == "logisticRegression") {
            VectorSP out = Util::createVector(DT_INT, eta.size());
            for (Eigen::Index i = 0; i < eta.size(); ++i) out->setInt(i, eta(i) > 0 ? 1 : 0);
            return out;
        }
        if (kind == "glm") {
            const std::string family = member(model, "family", fn)->getString();
            for (Eigen::Index i = 0; i < eta.size(); ++i)
                eta(i) = family == "binomial" ? logistic(eta(i)) : family == "poisson" ? std::exp(eta(i)) : eta(i);
        }
        return linalg::toVector(eta);
    }
    if (kind == "kmeans") {
        MatrixXd c = matrixMember(model, "centers", fn);
        if (x.cols() != c.cols()) fail(fn, "X must have as many columns as the centres.");
        std::vector<int> labels;
        VectorXd dist;
        assign(x, c, labels, dist);
        VectorSP out = Util::createVector(DT_INT, x.rows());
        for (Eigen::Index i = 0; i < x.rows(); ++i) out->setInt(i, labels[i]);
        return out;
    }
    if (kind == "pca") {
        MatrixXd comps = matrixMember(model, "components", fn);
        VectorXd mean = vectorMember(model, "mean", fn);
        if (x.cols() != comps.cols()) fail(fn, "X must have as many columns as the components.");
        return linalg::toMatrix((x.rowwise() - mean.transpose()) * comps.transpose(), fn);
    }
    if (kind == "gmm") return predictMixture(model, x, fn);
    if (kind == "gaussianNB" || kind == "multinomialNB" || kind == "knn") return predictClassifier(kind, model, x, fn);
    if (isEnsembleModel(kind)) return predictEnsemble(kind, model, x, fn);
    fail(fn, "cannot predict with a model \"" + kind + "\".");
}

// saveModel(model, path): the model dictionary in the engine's serial form.
ConstantSP saveModelBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "saveModel";
    modelName(args[0], fn);
    const std::string given = stat::stringArgument(args, 1, "", fn, "path");
    if (given.empty()) fail(fn, "path must be a non-empty string.");
    const std::string path = files::scriptPath(heap, fn, given);
    const std::string bytes = Util::marshall(args[0]);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail(fn, "cannot open \"" + path + "\" for writing.");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail(fn, "cannot write \"" + path + "\".");
    return new Bool(true);
}

// loadModel(path): a model saved by saveModel.
ConstantSP loadModelBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "loadModel";
    const std::string path = files::scriptPath(heap, fn, stat::stringArgument(args, 0, "", fn, "path"));
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fn, "cannot open \"" + path + "\".");
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string bytes = buf.str();
    ConstantSP v;
    try {
        v = Util::unmarshall(bytes);
    } catch (const std::exception&) {
        fail(fn, "\"" + path + "\" does not hold a saved model.");
    }
    if (!v || !v->isDictionary()) fail(fn, "\"" + path + "\" does not hold a saved model.");
    modelName(v, fn);
    return v;
}

const bool registeredModels = [] {
    const BuiltinEntry entries[] = {
        {"logisticRegression", &logisticRegressionBody, 3, 8},  // as scikit-learn `LogisticRegression(penalty, C)`
        {"glm", &glmBody, 3, 7},                                // as statsmodels `GLM(y, X, family).fit()` (IRLS)
        {"pca", &pcaBody, 1, 3},                                // as scikit-learn `PCA(n_components, svd_solver="full")`
        {"kmeans", &kmeansBody, 2, 4},                          // as scikit-learn `KMeans(k, n_init=1)` (Lloyd)
        {"predict", &predictBody, 2, 2},                        // as scikit-learn `model.predict(X)`
        {"saveModel", &saveModelBody, 2, 2},                    // the model in the engine's serial form
        {"loadModel", &loadModelBody, 1, 1},                    // a model saved by saveModel
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace models
}  // namespace lib
}  // namespace krv
