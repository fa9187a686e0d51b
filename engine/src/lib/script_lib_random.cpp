// Random numbers, drawn from the calling session's own source (each session
// has its own stream; setRandomSeed makes a session's draws reproducible):
// draws from the distributions (as numpy.random.Generator's methods),
// sampling, shuffling and multivariate normal vectors (Cholesky through
// Eigen).
#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {
namespace {

double number(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || !isNumeric(*v) || v->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a number.");
    }
    return v->getDouble();
}

INDEX countArgument(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 0 ||
        v->getLong() > MAX_VECTOR_SIZE) {
        throw RuntimeException(std::string(function) + ": count must be a non-negative integer.");
    }
    return static_cast<INDEX>(v->getLong());
}

void positive(double v, const char* function, const char* what) {
    if (!(v > 0) || !std::isfinite(v)) throw RuntimeException(std::string(function) + ": " + what + " must be positive.");
}

// A vector of `type` (units T) of `count` values of draw(), none null, in
// turn: written once, block by block, so that a run that was interrupted
// stops between blocks (krv/interrupt.h).
template <class T, class Draw>
VectorSP drawn(DATA_TYPE type, INDEX count, Draw&& draw) {
    void* units = nullptr;
    VectorSP v = vecimpl::unfilledVector(type, count, units);
    T* out = static_cast<T*>(units);
    const BlockChecks checks;
    for (INDEX s = 0, e = 0; s < count; s = e) {
        e = checks.blockEnd(s, count);
        for (INDEX i = s; i < e; ++i) out[i] = draw();
    }
    v->setNullFlag(false);
    return v;
}

// `count` DOUBLE draws of `dist`.
template <class Dist>
ConstantSP drawDoubles(Heap* heap, Dist dist, INDEX count) {
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    return drawn<double>(DT_DOUBLE, count, [&] { return dist(engine); });
}

// `count` INT draws of an integer distribution.
template <class Dist>
ConstantSP drawInts(Heap* heap, Dist dist, INDEX count) {
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    return drawn<int>(DT_INT, count, [&] { return static_cast<int>(dist(engine)); });
}

ConstantSP randNormalBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double mean = number(args[0], "randNormal", "mean"), stdev = number(args[1], "randNormal", "stdev");
    positive(stdev, "randNormal", "stdev");
    return drawDoubles(heap, std::normal_distribution<double>(mean, stdev), countArgument(args[2], "randNormal"));
}
ConstantSP normalBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double mean = number(args[0], "normal", "mean"), stdev = number(args[1], "normal", "stdev");
    positive(stdev, "normal", "stdev");
    return drawDoubles(heap, std::normal_distribution<double>(mean, stdev), countArgument(args[2], "normal"));
}
// Uniform doubles in [lower, upper) from the top 53 bits of each draw (what
// numpy does; std::uniform_real_distribution costs about three times more).
struct Uniform53 {
    double lower, width;
    double operator()(std::mt19937_64& engine) const {
        return lower + width * static_cast<double>(engine() >> 11) * 0x1.0p-53;
    }
};

ConstantSP randUniformBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double lower = number(args[0], "randUniform", "lower"), upper = number(args[1], "randUniform", "upper");
    if (!(upper > lower)) throw RuntimeException("randUniform: upper must be greater than lower.");
    return drawDoubles(heap, Uniform53{lower, upper - lower}, countArgument(args[2], "randUniform"));
}
ConstantSP randExpBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double mean = number(args[0], "randExp", "mean");
    positive(mean, "randExp", "mean");
    return drawDoubles(heap, std::exponential_distribution<double>(1 / mean), countArgument(args[1], "randExp"));
}
ConstantSP randGammaBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double shape = number(args[0], "randGamma", "shape"), scale = number(args[1], "randGamma", "scale");
    positive(shape, "randGamma", "shape");
    positive(scale, "randGamma", "scale");
    return drawDoubles(heap, std::gamma_distribution<double>(shape, scale), countArgument(args[2], "randGamma"));
}
ConstantSP randChiSquareBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double df = number(args[0], "randChiSquare", "df");
    positive(df, "randChiSquare", "df");
    return drawDoubles(heap, std::chi_squared_distribution<double>(df), countArgument(args[1], "randChiSquare"));
}
ConstantSP randStudentBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double df = number(args[0], "randStudent", "df");
    positive(df, "randStudent", "df");
    return drawDoubles(heap, std::student_t_distribution<double>(df), countArgument(args[1], "randStudent"));
}
ConstantSP randFBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double d1 = number(args[0], "randF", "numeratorDF"), d2 = number(args[1], "randF", "denominatorDF");
    positive(d1, "randF", "numeratorDF");
    positive(d2, "randF", "denominatorDF");
    return drawDoubles(heap, std::fisher_f_distribution<double>(d1, d2), countArgument(args[2], "randF"));
}
ConstantSP randWeibullBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double alpha = number(args[0], "randWeibull", "alpha"), beta = number(args[1], "randWeibull", "beta");
    positive(alpha, "randWeibull", "alpha");
    positive(beta, "randWeibull", "beta");
    return drawDoubles(heap, std::weibull_distribution<double>(alpha, beta), countArgument(args[2], "randWeibull"));
}

// Beta draws from two gamma draws; logistic draws by the inverse cdf.
ConstantSP randBetaBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double a = number(args[0], "randBeta", "alpha"), b = number(args[1], "randBeta", "beta");
    positive(a, "randBeta", "alpha");
    positive(b, "randBeta", "beta");
    const INDEX count = countArgument(args[2], "randBeta");
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    std::gamma_distribution<double> ga(a, 1.0), gb(b, 1.0);
    return drawn<double>(DT_DOUBLE, count, [&] {
        const double x = ga(engine), y = gb(engine);
        return x / (x + y);
    });
}
ConstantSP randLogisticBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double mean = number(args[0], "randLogistic", "mean"), s = number(args[1], "randLogistic", "scale");
    positive(s, "randLogistic", "scale");
    const INDEX count = countArgument(args[2], "randLogistic");
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return drawn<double>(DT_DOUBLE, count, [&] {
        double p;
        do p = u(engine);
        while (p == 0.0);
        return mean + s * std::log(p / (1 - p));
    });
}

// Binomial draws for many trials in time that does not grow with them:
// inversion from 0 while trials * p is small (at most 30), else the
// acceptance-rejection of Kachitvichyanukul and Schmeiser (BTPE), as numpy
// draws them; both exact.
class LargeBinomial {
public:
    LargeBinomial(long long n, double p) : n_(n), p_(p), r_(std::min(p, 1 - p)), q_(1 - r_) {
        const double nr = static_cast<double>(n_) * r_;
        inversion_ = nr <= 30;
        if (inversion_) {
            qn_ = std::exp(static_cast<double>(n_) * std::log(q_));
            bound_ = std::min(static_cast<double>(n_), nr + 10.0 * std::sqrt(nr * q_ + 1));
            return;
        }
        const double fm = nr + r_;
        m_ = std::floor(fm);
        p1_ = std::floor(2.195 * std::sqrt(nr * q_) - 4.6 * q_) + 0.5;
        xm_ = m_ + 0.5;
        xl_ = xm_ - p1_;
        xr_ = xm_ + p1_;
        c_ = 0.134 + 20.5 / (15.3 + m_);
        double a = (fm - xl_) / (fm - xl_ * r_);
        laml_ = a * (1.0 + a / 2.0);
        a = (xr_ - fm) / (xr_ * q_);
        lamr_ = a * (1.0 + a / 2.0);
        p2_ = p1_ * (1.0 + 2.0 * c_);
        p3_ = p2_ + c_ / laml_;
        p4_ = p3_ + c_ / lamr_;
        nrq_ = nr * q_;
    }
    long long operator()(std::mt19937_64& engine) const {
        const long long y = inversion_ ? byInversion(engine) : byRejection(engine);
        return p_ > 0.5 ? n_ - y : y;
    }

private:
    static double uniform(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

    long long byInversion(std::mt19937_64& engine) const {
        long long x = 0;
        double px = qn_, u = uniform(engine);
        while (u > px) {
            ++x;
            if (static_cast<double>(x) > bound_) {
                x = 0;
                px = qn_;
                u = uniform(engine);
            } else {
                u -= px;
                px = (static_cast<double>(n_ - x + 1) * r_ * px) / (static_cast<double>(x) * q_);
            }
        }
        return x;
    }

    long long byRejection(std::mt19937_64& engine) const {
        const double n = static_cast<double>(n_);
        for (;;) {
            const double u = uniform(engine) * p4_;
            double v = uniform(engine);
            double y;
            if (u <= p1_) return static_cast<long long>(std::floor(xm_ - p1_ * v + u));  // the triangle
            if (u <= p2_) {  // the parallelograms
                const double x = xl_ + (u - p1_) / c_;
                v = v * c_ + 1.0 - std::fabs(m_ - x + 0.5) / p1_;
                if (v > 1.0) continue;
                y = std::floor(x);
            } else if (u <= p3_) {  // the left tail
                y = std::floor(xl_ + std::log(v) / laml_);
                if (y < 0) continue;
                v = v * (u - p2_) * laml_;
            } else {  // the right tail
                y = std::floor(xr_ - std::log(v) / lamr_);
                if (y > n) continue;
                v = v * (u - p3_) * lamr_;
            }
            const double k = std::fabs(y - m_);
            if (k <= 20 || k >= nrq_ / 2.0 - 1) {
                // The ratio of the probabilities of y and the mode, term by term.
                const double s = r_ / q_, a = s * (n + 1);
                double f = 1.0;
                if (m_ < y) {
                    for (double i = m_ + 1; i <= y; ++i) f *= (a / i - s);
                } else if (m_ > y) {
                    for (double i = y + 1; i <= m_; ++i) f /= (a / i - s);
                }
                if (v <= f) return static_cast<long long>(y);
                continue;
            }
            // Squeezes, then the bound of Stirling's formula.
            const double rho = (k / nrq_) * ((k * (k / 3.0 + 0.625) + 0.16666666666666666) / nrq_ + 0.5);
            const double t = -k * k / (2 * nrq_);
            const double logv = std::log(v);
            if (logv < t - rho) return static_cast<long long>(y);
            if (logv > t + rho) continue;
            const double x1 = y + 1, f1 = m_ + 1, z = n + 1 - m_, w = n - y + 1;
            const double x2 = x1 * x1, f2 = f1 * f1, z2 = z * z, w2 = w * w;
            auto stirling = [](double sq, double v1) {
                return (13680. - (462. - (132. - (99. - 140. / sq) / sq) / sq) / sq) / v1 / 166320.;
            };
            const double bound = xm_ * std::log(f1 / x1) + (n - m_ + 0.5) * std::log(z / w) +
                                 (y - m_) * std::log(w * r_ / (x1 * q_)) + stirling(f2, f1) + stirling(z2, z) +
                                 stirling(x2, x1) + stirling(w2, w);
            if (logv <= bound) return static_cast<long long>(y);
        }
    }

    long long n_;
    double p_, r_, q_;
    bool inversion_ = false;
    double qn_ = 0, bound_ = 0;
    double m_ = 0, p1_ = 0, xm_ = 0, xl_ = 0, xr_ = 0, c_ = 0, laml_ = 0, lamr_ = 0, p2_ = 0, p3_ = 0, p4_ = 0, nrq_ = 0;
};

// Trials up to this many draw as they always did (a seed gives the same
// draws); beyond, LargeBinomial.
constexpr double SMALL_BINOMIAL = 1 << 20;

ConstantSP randBinomialBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double n = number(args[0], "randBinomial", "trials"), p = number(args[1], "randBinomial", "p");
    if (n < 0 || n != std::floor(n) || n > 2147483647.0) throw RuntimeException("randBinomial: trials must be a non-negative integer.");
    if (!(p >= 0 && p <= 1)) throw RuntimeException("randBinomial: p must be between 0 and 1.");
    const INDEX count = countArgument(args[2], "randBinomial");
    if (n <= SMALL_BINOMIAL || p == 0 || p == 1)
        return drawInts(heap, std::binomial_distribution<int>(static_cast<int>(n), p), count);
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    const LargeBinomial draw(static_cast<long long>(n), p);
    return drawn<int>(DT_INT, count, [&] { return static_cast<int>(draw(engine)); });
}
ConstantSP randPoissonBody(Heap* heap, std::vector<ConstantSP>& args) {
    const double mean = number(args[0], "randPoisson", "mean");
    positive(mean, "randPoisson", "mean");
    // Draws are INTs: past this mean they no longer fit, and the standard
    // library's sampler rejects every candidate, for ever.
    if (mean > 2e9) throw RuntimeException("randPoisson: mean must be at most 2000000000, as the draws are INTs.");
    return drawInts(heap, std::poisson_distribution<int>(mean), countArgument(args[1], "randPoisson"));
}

// rand(X, count): uniform draws in [0, X) (integers for an integral X,
// doubles for a floating one), or, for a vector X, elements drawn with
// replacement (numpy's Generator.integers / random / choice).
ConstantSP randBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const INDEX count = countArgument(args[1], "rand");
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    if (x && x->isVector()) {
        if (x->size() == 0) throw RuntimeException("rand: the vector to draw from is empty.");
        std::uniform_int_distribution<INDEX> pick(0, x->size() - 1);
        VectorSP indexes = drawn<int>(DT_INT, count, [&] { return pick(engine); });
        return static_cast<Vector*>(x.get())->get(indexes);
    }
    if (!x || !x->isScalar() || !isNumeric(*x) || x->isNull()) {
        throw RuntimeException("rand: X must be a positive number or a vector.");
    }
    if (x->getCategory() == FLOATING || x->getCategory() == DENARY) {
        const double upper = x->getDouble();
        positive(upper, "rand", "X");
        return drawDoubles(heap, Uniform53{0.0, upper}, count);
    }
    const long long upper = x->getLong();
    if (upper <= 0) throw RuntimeException("rand: X must be positive.");
    const DATA_TYPE type = x->getType() == DT_BOOL || x->getType() == DT_CHAR || x->getType() == DT_SHORT ? DT_INT
                                                                                                         : x->getType();
    std::uniform_int_distribution<long long> pick(0, upper - 1);
    if (type == DT_LONG) return drawn<long long>(DT_LONG, count, [&] { return pick(engine); });
    return drawn<int>(DT_INT, count, [&] { return static_cast<int>(pick(engine)); });
}

// randDiscrete(v, p, count): elements of v drawn with the probabilities p
// (numpy's Generator.choice(v, count, p=p)).
ConstantSP randDiscreteBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[0];
    if (!v || !v->isVector() || v->size() == 0) throw RuntimeException("randDiscrete: v must be a non-empty vector.");
    Doubles p(args[1], "randDiscrete", "p");
    if (p.size() != v->size()) throw RuntimeException("randDiscrete: p must have one probability per element of v.");
    for (INDEX i = 0; i < p.size(); ++i) {
        if (p[i] == NULL_DOUBLE || p[i] < 0) throw RuntimeException("randDiscrete: the probabilities must not be negative.");
    }
    const INDEX count = countArgument(args[2], "randDiscrete");
    std::discrete_distribution<INDEX> pick(p.data(), p.data() + p.size());
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    VectorSP indexes = drawn<int>(DT_INT, count, [&] { return static_cast<int>(pick(engine)); });
    return static_cast<Vector*>(v.get())->get(indexes);
}

// The positions 0..n-1 shuffled in the heap's stream (Fisher-Yates).
std::vector<int> shuffledPositions(Heap* heap, INDEX n) {
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), RandomSource::of(heap).engine);
    return order;
}

VectorSP positionsVector(const std::vector<int>& positions, INDEX count) {
    VectorSP v = Util::createVector(DT_INT, count);
    if (count > 0) std::copy(positions.begin(), positions.begin() + count, static_cast<int*>(v->getDataArray()));
    return v;
}

// sample(X, size): `size` elements of X drawn without replacement, as
// numpy's Generator.choice(X, size, replace=False).
ConstantSP sampleBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isVector()) throw RuntimeException("sample: X must be a vector.");
    const INDEX size = countArgument(args[1], "sample");
    if (size > x->size()) throw RuntimeException("sample: size must not exceed the number of elements.");
    return static_cast<Vector*>(x.get())->get(positionsVector(shuffledPositions(heap, x->size()), size));
}

// shuffle(X): a shuffled copy; shuffle!(X): X shuffled in place.
ConstantSP shuffleBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isVector()) throw RuntimeException("shuffle: X must be a vector.");
    return static_cast<Vector*>(x.get())->get(positionsVector(shuffledPositions(heap, x->size()), x->size()));
}
ConstantSP shuffleInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isVector() || x->getForm() != DF_VECTOR) throw RuntimeException("shuffle!: X must be a vector.");
    if (x->isReadOnly()) throw RuntimeException("shuffle!: X is read-only.");
    ConstantSP shuffled = static_cast<Vector*>(x.get())->get(positionsVector(shuffledPositions(heap, x->size()), x->size()));
    // One bulk write of every position.
    if (x->size() > 0 && !x->set(Util::createIndexVector(0, x->size()), shuffled)) {
        throw RuntimeException("shuffle!: X cannot be written.");
    }
    return x;
}

// randMultivariateNormal(mean, covar, count): a count x k matrix whose rows
// are draws of the k-variate normal (numpy's Generator.multivariate_normal).
ConstantSP randMultivariateNormalBody(Heap* heap, std::vector<ConstantSP>& args) {
    Doubles mean(args[0], "randMultivariateNormal", "mean");
    const INDEX k = mean.size();
    const ConstantSP& covar = args[1];
    if (!covar || covar->getForm() != DF_MATRIX || !isNumeric(*covar) || covar->columns() != k || covar->rows() != k) {
        throw RuntimeException("randMultivariateNormal: covar must be a k x k numeric matrix for a mean of k values.");
    }
    const INDEX count = countArgument(args[2], "randMultivariateNormal");
    Eigen::MatrixXd c(k, k);
    for (INDEX j = 0; j < k; ++j) {
        for (INDEX i = 0; i < k; ++i) {
            ConstantSP cell = covar->get(j * k + i);
            if (cell->isNull()) throw RuntimeException("randMultivariateNormal: covar holds a null.");
            c(i, j) = cell->getDouble();
        }
    }
    Eigen::LLT<Eigen::MatrixXd> llt(c);
    if (llt.info() != Eigen::Success) {
        throw RuntimeException("randMultivariateNormal: covar is not positive definite.");
    }
    const Eigen::MatrixXd l = llt.matrixL();
    std::mt19937_64& engine = RandomSource::of(heap).engine;
    std::normal_distribution<double> z(0.0, 1.0);
    VectorSP out = Util::createMatrix(DT_DOUBLE, static_cast<int>(k), static_cast<int>(count), static_cast<int>(k));
    double* data = static_cast<double*>(out->getDataArray());
    Eigen::VectorXd draw(k);
    // A row takes the square of k.
    const BlockChecks checks;
    for (INDEX r = 0; r < count; ++r) {
        checks.check();
        for (INDEX i = 0; i < k; ++i) draw(i) = z(engine);
        const Eigen::VectorXd x = l * draw;
        for (INDEX j = 0; j < k; ++j) data[j * count + r] = mean[j] + x(j);
    }
    return out;
}

// setRandomSeed(seed): restarts the session's stream from `seed`.
ConstantSP setRandomSeedBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isScalar() || args[0]->getCategory() != INTEGRAL || args[0]->isNull()) {
        throw RuntimeException("setRandomSeed: the seed must be an integer.");
    }
    RandomSource::of(heap).seed(static_cast<unsigned long long>(args[0]->getLong()));
    return Util::createConstant(DT_VOID);
}

const bool registeredRandom = [] {
    const BuiltinEntry entries[] = {
        {"rand", &randBody, 2, 2},                                        // as numpy `Generator.integers/random/choice`
        {"randNormal", &randNormalBody, 3, 3},                            // as numpy `Generator.normal`
        {"normal", &normalBody, 3, 3},                                    // as numpy `Generator.normal`
        {"randUniform", &randUniformBody, 3, 3},                          // as numpy `Generator.uniform`
        {"randExp", &randExpBody, 2, 2},                                  // as numpy `Generator.exponential(mean)`
        {"randGamma", &randGammaBody, 3, 3},                              // as numpy `Generator.gamma(shape, scale)`
        {"randChiSquare", &randChiSquareBody, 2, 2},                      // as numpy `Generator.chisquare`
        {"randStudent", &randStudentBody, 2, 2},                          // as numpy `Generator.standard_t`
        {"randF", &randFBody, 3, 3},                                      // as numpy `Generator.f`
        {"randWeibull", &randWeibullBody, 3, 3},                          // as scipy `weibull_min(alpha, scale=beta).rvs`
        {"randBeta", &randBetaBody, 3, 3},                                // as numpy `Generator.beta`
        {"randLogistic", &randLogisticBody, 3, 3},                        // as numpy `Generator.logistic`
        {"randBinomial", &randBinomialBody, 3, 3},                        // as numpy `Generator.binomial`
        {"randPoisson", &randPoissonBody, 2, 2},                          // as numpy `Generator.poisson`
        {"randDiscrete", &randDiscreteBody, 3, 3},                        // as numpy `Generator.choice(v, n, p=p)`
        {"randMultivariateNormal", &randMultivariateNormalBody, 3, 3},    // as numpy `Generator.multivariate_normal`
        {"sample", &sampleBody, 2, 2},                                    // as numpy `Generator.choice(x, n, replace=False)`
        {"shuffle", &shuffleBody, 1, 1},                                  // as numpy `Generator.permutation`
        {"shuffle!", &shuffleInPlaceBody, 1, 1},                          // as numpy `Generator.shuffle`
        {"setRandomSeed", &setRandomSeedBody, 1, 1},                      // as numpy `default_rng(seed)` for the session
    };
    // Each draws a new value (shuffle! changes its argument instead): a name
    // takes it without a copy, which a large draw would need twice its
    // memory for.
    for (const BuiltinEntry& e : entries)
        if (e.body != &shuffleInPlaceBody && e.body != &setRandomSeedBody) declareMadeResult(e.body);
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
