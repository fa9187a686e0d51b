// Continuous piecewise linear fits, as the pwlf package fits them.
//
// piecewiseLinFit(X, Y, numSegments): the continuous piecewise linear
// function of numSegments segments from min(X) to max(X) of least squared
// error, as pwlf `PiecewiseLinFit(X, Y).fit(numSegments)`: the inner
// breakpoints by differential evolution (scipy's defaults: best1bin,
// 15 members per breakpoint, mutation dithered in [0.5, 1), crossover 0.7,
// Latin hypercube start, at most 1000 generations, relative tolerance 0.01)
// from the session's random source, polished by Nelder-Mead; for given
// breakpoints b the coefficients beta solve least squares on the basis
// [1, x - b0, max(x - b1, 0), ..., max(x - b(n-1), 0)]. Pairs with a null
// are left out. The model: "breaks", "beta", "slopes", "intercepts", "ssr".
//
// pwlfPredict(model, X): the fitted function at X (a scalar for a scalar),
// as pwlf `predict(X)`; predict(model, X) gives the same.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "krv/interrupt.h"
#include "lib/script_lib_models.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"

namespace krv {
namespace lib {
namespace models {
namespace {

// The basis of the fit at the points x for sorted breaks (first: min(X)).
MatrixXd basis(const double* x, Eigen::Index n, const std::vector<double>& breaks) {
    const Eigen::Index s = static_cast<Eigen::Index>(breaks.size()) - 1;  // segments
    MatrixXd a(n, s + 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        a(i, 0) = 1;
        a(i, 1) = x[i] - breaks[0];
        for (Eigen::Index j = 1; j < s; ++j) a(i, j + 1) = x[i] > breaks[j] ? x[i] - breaks[j] : 0.0;
    }
    return a;
}

class Fit {
public:
    Fit(std::vector<double> x, std::vector<double> y, int segments)
        : x_(std::move(x)), y_(std::move(y)), s_(segments), lo_(*std::min_element(x_.begin(), x_.end())),
          hi_(*std::max_element(x_.begin(), x_.end())) {
        unit_.resize(x_.size());
        for (size_t i = 0; i < x_.size(); ++i) unit_[i] = (x_[i] - lo_) / (hi_ - lo_);
    }

    double lo() const { return lo_; }
    double hi() const { return hi_; }

    std::vector<double> breaks(const std::vector<double>& inner) const {
        std::vector<double> b(inner);
        for (double& v : b) v = std::min(std::max(v, lo_), hi_);
        std::sort(b.begin(), b.end());
        b.insert(b.begin(), lo_);
        b.push_back(hi_);
        return b;
    }

    // The squared error of the least-squares fit for the inner breakpoints:
    // the small Gram system, accumulated in one pass, solved by a complete
    // orthogonal decomposition (the minimum-norm solution when two breaks
    // coincide or a segment holds no point). x and the breaks are mapped
    // onto [0, 1] first: the basis spans the same space, and the Gram matrix
    // stays well scaled whatever the units of X.
    double ssr(const std::vector<double>& inner) const {
        std::vector<double> b = breaks(inner);
        for (double& v : b) v = (v - lo_) / (hi_ - lo_);
        const int p = s_ + 1;
        MatrixXd g = MatrixXd::Zero(p, p);
        VectorXd r = VectorXd::Zero(p);
        double yy = 0;
        VectorXd row(p);
        for (size_t i = 0; i < x_.size(); ++i) {
            row(0) = 1;
            row(1) = unit_[i] - b[0];
            for (int j = 1; j < s_; ++j) row(j + 1) = unit_[i] > b[j] ? unit_[i] - b[j] : 0.0;
            g.selfadjointView<Eigen::Lower>().rankUpdate(row);
            r += y_[i] * row;
            yy += y_[i] * y_[i];
        }
        g.triangularView<Eigen::StrictlyUpper>() = g.transpose();
        VectorXd beta = g.completeOrthogonalDecomposition().solve(r);
        return std::max(0.0, yy - 2 * beta.dot(r) + beta.dot(g * beta));
    }

    // beta and the squared error through a QR of the basis (the accurate form).
    VectorXd beta(const std::vector<double>& b, double& ssr) const {
        const Eigen::Index n = static_cast<Eigen::Index>(x_.size());
        MatrixXd a = basis(x_.data(), n, b);
        Eigen::Map<const VectorXd> y(y_.data(), n);
        VectorXd beta = a.completeOrthogonalDecomposition().solve(y);
        ssr = (y - a * beta).squaredNorm();
        return beta;
    }

private:
    std::vector<double> x_, y_, unit_;
    int s_;
    double lo_, hi_;
};

// scipy's differential_evolution(strategy="best1bin", popsize=15,
// mutation=(0.5, 1), recombination=0.7, tol=0.01, init="latinhypercube")
// over the box [lo, hi]^d.
std::vector<double> evolve(const Fit& f, int d, std::mt19937_64& rng) {
    const double lo = f.lo(), hi = f.hi(), width = hi - lo;
    const int size = 15 * d;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<double>> pop(static_cast<size_t>(size), std::vector<double>(static_cast<size_t>(d)));
    for (int j = 0; j < d; ++j) {  // one member in each of `size` strata per coordinate
        std::vector<int> strata(static_cast<size_t>(size));
        std::iota(strata.begin(), strata.end(), 0);
        std::shuffle(strata.begin(), strata.end(), rng);
        for (int i = 0; i < size; ++i) pop[i][j] = lo + width * (strata[i] + unit(rng)) / size;
    }
    const BlockChecks checks;  // a member's fit goes over every row
    std::vector<double> energy(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
        checks.check();
        energy[i] = f.ssr(pop[i]);
    }
    int best = static_cast<int>(std::min_element(energy.begin(), energy.end()) - energy.begin());
    std::vector<double> trial(static_cast<size_t>(d));
    for (int gen = 0; gen < 1000; ++gen) {
        const double scale = 0.5 + 0.5 * unit(rng);
        for (int i = 0; i < size; ++i) {
            checks.check();
            int r1, r2;
            do r1 = static_cast<int>(unit(rng) * size); while (r1 == i || r1 >= size);
            do r2 = static_cast<int>(unit(rng) * size); while (r2 == i || r2 == r1 || r2 >= size);
            const int fill = static_cast<int>(unit(rng) * d) % d;
            for (int j = 0; j < d; ++j) {
                if (j == fill || unit(rng) < 0.7) {
                    double v = pop[best][j] + scale * (pop[r1][j] - pop[r2][j]);
                    if (v < lo || v > hi) v = lo + unit(rng) * width;  // out of bounds: a random point of the box
                    trial[j] = v;
                } else {
                    trial[j] = pop[i][j];
                }
            }
            const double e = f.ssr(trial);
            if (e <= energy[i]) {
                pop[i] = trial;
                energy[i] = e;
                if (e <= energy[best]) best = i;
            }
        }
        double mean = 0, var = 0;
        for (double e : energy) mean += e;
        mean /= size;
        for (double e : energy) var += (e - mean) * (e - mean);
        if (std::sqrt(var / size) <= 0.01 * std::fabs(mean)) break;
    }
    return pop[best];
}

// Nelder-Mead from x0 inside the box, until the simplex shrinks to 1e-12 of
// the box's width or its values agree to 1e-14 relative.
std::vector<double> polish(const Fit& f, std::vector<double> x0) {
    const int d = static_cast<int>(x0.size());
    const double lo = f.lo(), hi = f.hi(), width = hi - lo;
    auto clamp = [&](std::vector<double>& v) {
        for (double& e : v) e = std::min(std::max(e, lo), hi);
    };
    std::vector<std::vector<double>> s(static_cast<size_t>(d + 1), x0);
    for (int j = 0; j < d; ++j) {
        const double step = 0.05 * width;
        s[j + 1][j] = x0[j] + step <= hi ? x0[j] + step : x0[j] - step;
    }
    const BlockChecks checks;  // each step fits over every row, and a shrink d + 1 times
    std::vector<double> v(static_cast<size_t>(d + 1));
    for (int i = 0; i <= d; ++i) v[i] = f.ssr(s[i]);
    std::vector<int> order(static_cast<size_t>(d + 1));
    for (int iter = 0; iter < 200 * (d + 1); ++iter) {
        checks.check();
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return v[a] < v[b]; });
        const int b = order[0], w = order[d], sw = order[d - 1 >= 0 ? d - 1 : 0];
        double spread = 0;
        for (int i = 1; i <= d; ++i)
            for (int j = 0; j < d; ++j) spread = std::max(spread, std::fabs(s[order[i]][j] - s[b][j]));
        if (spread <= 1e-12 * width || v[w] - v[b] <= 1e-14 * std::max(std::fabs(v[b]), 1e-300)) break;
        std::vector<double> c(static_cast<size_t>(d), 0.0);
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) c[j] += s[order[i]][j] / d;
        auto along = [&](double t) {
            std::vector<double> p(static_cast<size_t>(d));
            for (int j = 0; j < d; ++j) p[j] = c[j] + t * (s[w][j] - c[j]);
            clamp(p);
            return p;
        };
        std::vector<double> r = along(-1.0);
        const double fr = f.ssr(r);
        if (fr < v[b]) {
            std::vector<double> e = along(-2.0);
            const double fe = f.ssr(e);
            if (fe < fr) s[w] = e, v[w] = fe;
            else s[w] = r, v[w] = fr;
        } else if (fr < v[sw]) {
            s[w] = r, v[w] = fr;
        } else {
            std::vector<double> k = along(fr < v[w] ? -0.5 : 0.5);
            const double fk = f.ssr(k);
            if (fk < std::min(fr, v[w])) {
                s[w] = k, v[w] = fk;
            } else {  // shrink toward the best
                for (int i = 0; i <= d; ++i) {
                    if (i == b) continue;
                    for (int j = 0; j < d; ++j) s[i][j] = s[b][j] + 0.5 * (s[i][j] - s[b][j]);
                    v[i] = f.ssr(s[i]);
                }
            }
        }
    }
    return s[std::min_element(v.begin(), v.end()) - v.begin()];
}

ConstantSP piecewiseLinFitBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "piecewiseLinFit";
    Doubles xs(args[0], fn, "X"), ys(args[1], fn, "Y");
    stat::checkSameSize(xs.size(), ys.size(), fn);
    const long long segments = stat::integerArgument(args[2], fn, "numSegments");
    if (segments < 1 || segments > 100) fail(fn, "numSegments must lie between 1 and 100.");
    std::vector<double> x, y;
    for (INDEX i = 0; i < xs.size(); ++i)
        if (xs[i] != NULL_DOUBLE && ys[i] != NULL_DOUBLE && std::isfinite(xs[i]) && std::isfinite(ys[i]))
            x.push_back(xs[i]), y.push_back(ys[i]);
    if (x.size() < 2 || *std::min_element(x.begin(), x.end()) == *std::max_element(x.begin(), x.end()))
        fail(fn, "X must hold at least two distinct values.");
    const int s = static_cast<int>(segments);
    Fit f(x, y, s);
    std::vector<double> inner;
    if (s > 1) inner = polish(f, evolve(f, s - 1, RandomSource::of(heap).engine));
    const std::vector<double> b = f.breaks(inner);
    double ssr;
    const VectorXd beta = f.beta(b, ssr);
    // slopes: the running sums of beta[1..]; intercepts through each segment's start
    VectorXd slopes(s), intercepts(s);
    const MatrixXd at = basis(b.data(), s, b);
    const VectorXd start = at * beta;
    double slope = 0;
    for (int i = 0; i < s; ++i) {
        slope += beta(i + 1);
        slopes(i) = slope;
        intercepts(i) = start(i) - slope * b[i];
    }
    Model m(fn);
    m.set("breaks", linalg::toVector(Eigen::Map<const VectorXd>(b.data(), static_cast<Eigen::Index>(b.size()))));
    m.set("beta", linalg::toVector(beta)).set("slopes", linalg::toVector(slopes));
    m.set("intercepts", linalg::toVector(intercepts)).set("ssr", ssr);
    return m.done();
}

ConstantSP pwlfPredictBody(Heap*, std::vector<ConstantSP>& args) { return predictPiecewise(args[0], args[1], "pwlfPredict"); }

const bool registeredModelsPwlf = [] {
    const BuiltinEntry entries[] = {
        {"piecewiseLinFit", &piecewiseLinFitBody, 3, 3},  // as pwlf `PiecewiseLinFit(X, Y).fit(numSegments)`
        {"pwlfPredict", &pwlfPredictBody, 2, 2},          // as pwlf `PiecewiseLinFit.predict(X)`
    };
    return registerBuiltins(entries);
}();

}  // namespace

ConstantSP predictPiecewise(const ConstantSP& model, const ConstantSP& xArg, const char* fn) {
    if (!model || !model->isDictionary()) fail(fn, "the model must be a dictionary made by piecewiseLinFit.");
    const VectorXd bv = vectorMember(model, "breaks", fn), beta = vectorMember(model, "beta", fn);
    if (bv.size() < 2 || beta.size() != bv.size()) fail(fn, "the model's breaks and beta do not match.");
    const std::vector<double> b(bv.data(), bv.data() + bv.size());
    Doubles xs(xArg, fn, "X");
    const INDEX n = xs.size();
    double* out;
    VectorSP result = doubleVector(n, out);
    std::vector<double> x(static_cast<size_t>(std::min<INDEX>(n, CHUNK)));
    for (INDEX from = 0; from < n; from += CHUNK) {  // blocks keep the basis small
        const INDEX len = std::min<INDEX>(CHUNK, n - from);
        for (INDEX i = 0; i < len; ++i) x[i] = xs[from + i] == NULL_DOUBLE ? 0.0 : xs[from + i];
        const VectorXd v = basis(x.data(), len, b) * beta;
        for (INDEX i = 0; i < len; ++i) out[from + i] = xs[from + i] == NULL_DOUBLE ? std::nan("") : v(i);
    }
    linalg::finishDoubles(*result);
    if (xArg->isScalar()) return linalg::doubleOrNull(out[0] == NULL_DOUBLE ? std::nan("") : out[0]);  // finished: null for NaN
    return result;
}

}  // namespace models
}  // namespace lib
}  // namespace krv
