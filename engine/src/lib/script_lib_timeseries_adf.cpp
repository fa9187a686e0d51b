// The augmented Dickey-Fuller unit-root test, as statsmodels `adfuller`:
//   adfuller(X, [maxLag], [regression="c"], [autoLag="AIC"])
// regresses diff(X) on the lagged level, `lag` lagged differences and the
// deterministic terms ("c" a constant, "ct" a constant and a linear trend, "n"
// none); the lag count is chosen by AIC or BIC over 0..maxLag (autoLag NULL:
// maxLag itself). maxLag defaults to ceil(12 (n / 100)^(1/4)). The p-value is
// MacKinnon's (1994) approximation, the critical values MacKinnon's (2010)
// response surfaces at the regression's observation count.
#include <Eigen/Dense>
#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// MacKinnon (1994), one I(1) series: the cut-offs and the polynomial
// coefficients (ascending powers) of the left and right parts of the
// approximation p = Phi(poly(tau)).
struct Mackinnon {
    double tauMax, tauMin, tauStar;
    double small[3];
    double large[4];
    double crit[3][4];  // MacKinnon (2010): 1%, 5%, 10%: b0 + b1/T + b2/T^2 + b3/T^3
};

const Mackinnon NO_CONSTANT = {std::numeric_limits<double>::infinity(), -19.04, -1.04,
                               {0.6344, 1.2378, 3.2496e-2},
                               {0.4797, 9.3557e-1, -0.6999e-1, 3.3066e-2},
                               {{-2.56574, -2.2358, -3.627, 0}, {-1.94100, -0.2686, -3.365, 31.223},
                                {-1.61682, 0.2656, -2.714, 25.364}}};
const Mackinnon CONSTANT = {2.74, -18.83, -1.61,
                            {2.1659, 1.4412, 3.8269e-2},
                            {1.7339, 9.3202e-1, -1.2745e-1, -1.0368e-2},
                            {{-3.43035, -6.5393, -16.786, -79.433}, {-2.86154, -2.8903, -4.234, -40.040},
                             {-2.56677, -1.5384, -2.809, 0}}};
const Mackinnon TREND = {0.7, -16.18, -2.89,
                         {3.2512, 1.6047, 4.9588e-2},
                         {2.5261, 6.1654e-1, -3.7956e-1, -6.0285e-2},
                         {{-3.95877, -9.0531, -28.428, -134.155}, {-3.41049, -4.3904, -9.036, -45.374},
                          {-3.12705, -2.5856, -3.925, -22.380}}};

// Two series (Engle-Granger with one regressor), for coint.
const Mackinnon CONSTANT2 = {0.92, -18.86, -2.62,
                             {2.92, 1.5012, 3.9796e-2},
                             {2.1945, 6.4695e-1, -2.9198e-1, -4.2377e-2},
                             {{-3.89644, -10.9519, -33.527, 0}, {-3.33613, -6.1101, -6.823, 0},
                              {-3.04445, -4.2412, -2.720, 0}}};
const Mackinnon TREND2 = {0.63, -21.15, -3.19,
                          {3.6646, 1.5419, 3.6448e-2},
                          {2.85, 5.272e-1, -3.6622e-1, -5.1695e-2},
                          {{-4.32762, -15.4387, -35.679, 0}, {-3.78057, -9.5106, -12.074, 0},
                           {-3.49631, -7.0815, -7.538, 21.892}}};

double polynomial(const double* c, int n, double x) {
    double r = 0;
    for (int i = n - 1; i >= 0; --i) r = r * x + c[i];
    return r;
}

double mackinnonP(const Mackinnon& m, double tau) {
    if (tau > m.tauMax) return 1.0;
    if (tau < m.tauMin) return 0.0;
    const double z = tau <= m.tauStar ? polynomial(m.small, 3, tau) : polynomial(m.large, 4, tau);
    return boost::math::cdf(boost::math::normal_distribution<double>(0, 1), z);
}

// The regressors over the last `rows` differences: the deterministic terms
// (a constant, then a linear trend), the lagged level, the `lags` lagged
// differences; with `levelLast` the level comes after the lags. Filled a
// column at a time, checked between columns.
MatrixXd design(const std::vector<double>& x, const std::vector<double>& dx, int lags, Eigen::Index rows, int trend,
                bool levelLast) {
    const Eigen::Index nd = static_cast<Eigen::Index>(dx.size()), first = nd - rows;
    const BlockChecks checks;
    MatrixXd X(rows, trend + 1 + lags);
    if (trend >= 1) X.col(0).setOnes();
    if (trend >= 2) X.col(1) = VectorXd::LinSpaced(rows, 1.0, static_cast<double>(rows));
    const Eigen::Index level = levelLast ? trend + lags : trend;
    // The level before each difference explained.
    X.col(level) = Eigen::Map<const VectorXd>(x.data() + first, rows);
    for (int l = 1; l <= lags; ++l) {
        checks.check();
        X.col(level == trend ? trend + l : trend + l - 1) = Eigen::Map<const VectorXd>(dx.data() + first - l, rows);
    }
    return X;
}

// Least squares on X's leading columns at once: X's columns are made
// triangular in order by Householder reflections, applied to y as well (y
// ends as Q'y, X as R above the diagonal). A column within rounding of the
// span of the columns before it (as a pivoted QR would rank it) is left
// out; the fit on the first k columns then has rank(k) kept columns and
// leaves the squares of y's elements from rank(k) on. One factorization
// serves every lag count; each column is a block of work, checked.
struct NestedQr {
    std::vector<Eigen::Index> rank;  // kept columns among the first k, k = 0..p
    std::vector<double> diag;        // R's diagonal at each kept column
    std::vector<double> tail;        // tail[i]: the sum of y's squares from i on

    NestedQr(MatrixXd& X, VectorXd& y) {
        const Eigen::Index rows = X.rows(), p = X.cols();
        const BlockChecks checks;
        double largest = 0;
        for (Eigen::Index j = 0; j < p; ++j) largest = std::max(largest, X.col(j).norm());
        const double tol = std::numeric_limits<double>::epsilon() * static_cast<double>(std::min(rows, p)) * largest;
        rank.assign(static_cast<size_t>(p) + 1, 0);
        Eigen::Index r = 0;
        for (Eigen::Index j = 0; j < p; ++j) {
            checks.check();
            rank[static_cast<size_t>(j)] = r;
            if (r == rows) continue;
            auto v = X.col(j).segment(r, rows - r);
            const double norm = v.norm();
            if (!(norm > tol)) continue;
            const double alpha = v(0) > 0 ? -norm : norm;
            v(0) -= alpha;
            const double scale = 2 / v.squaredNorm();
            for (Eigen::Index k = j + 1; k < p; ++k) {
                auto c = X.col(k).segment(r, rows - r);
                c.noalias() -= (scale * v.dot(c)) * v;
            }
            auto yr = y.segment(r, rows - r);
            yr.noalias() -= (scale * v.dot(yr)) * v;
            diag.push_back(alpha);
            ++r;
        }
        rank[static_cast<size_t>(p)] = r;
        tail.assign(static_cast<size_t>(rows) + 1, 0.0);
        for (Eigen::Index i = rows - 1; i >= 0; --i) tail[static_cast<size_t>(i)] = tail[static_cast<size_t>(i) + 1] + y(i) * y(i);
    }
    // The squared residuals of the fit on the first k columns.
    double ssr(Eigen::Index k) const { return tail[static_cast<size_t>(rank[static_cast<size_t>(k)])]; }
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool given(const std::vector<ConstantSP>& args, size_t at) {
    return args.size() > at && args[at] && !args[at]->isNothing() && !(args[at]->isScalar() && args[at]->getType() == DT_VOID);
}

struct AdfResult {
    double stat, icBest;
    int usedLag;
    Eigen::Index nobs;
};

// The test's regression on x; maxLag < 0: the default.
AdfResult adfCore(const char* fn, const std::vector<double>& x, long long maxLag, int trend, const std::string& autolag) {
    const std::string name(fn);
    const long long n = static_cast<long long>(x.size());
    if (maxLag < 0) {
        maxLag = static_cast<long long>(std::ceil(12.0 * std::pow(static_cast<double>(n) / 100.0, 0.25)));
        maxLag = std::min(n / 2 - trend - 1, maxLag);
        if (maxLag < 0) throw RuntimeException(name + ": X is too short for the test.");
    }
    if (n < 4 || maxLag > n / 2 - trend - 1) {
        throw RuntimeException(name + ": maxLag must be less than " + std::to_string(std::max(0LL, n / 2 - trend)) +
                               " for X of " + std::to_string(n) + " elements.");
    }
    std::vector<double> dx(static_cast<size_t>(n - 1));
    for (long long i = 0; i + 1 < n; ++i) dx[static_cast<size_t>(i)] = x[static_cast<size_t>(i + 1)] - x[static_cast<size_t>(i)];
    const int ml = static_cast<int>(maxLag);
    int usedLag = ml;
    double icBest = NULL_DOUBLE;
    if (autolag != "none") {
        // Every candidate uses the same rows, those the longest lag leaves,
        // and the columns of the one before it and one more lag: a single
        // factorization gives them all.
        const Eigen::Index rows = static_cast<Eigen::Index>(dx.size()) - ml;
        MatrixXd X = design(x, dx, ml, rows, trend, false);
        VectorXd y = Eigen::Map<const VectorXd>(dx.data() + ml, rows);
        const NestedQr qr(X, y);
        double best = std::numeric_limits<double>::infinity();
        for (int lag = 0; lag <= ml; ++lag) {
            const Eigen::Index cols = trend + 1 + lag;
            const double ssr = qr.ssr(cols);
            const double nn = static_cast<double>(rows), k = static_cast<double>(qr.rank[static_cast<size_t>(cols)]);
            const double llf = -nn / 2 * (std::log(2 * M_PI) + std::log(ssr / nn) + 1);
            const double ic = autolag == "aic" ? -2 * llf + 2 * k : -2 * llf + std::log(nn) * k;
            if (ic < best) best = ic, usedLag = lag;
        }
        icBest = best;
    }
    // The test's regression, the level last: its coefficient and standard
    // error are those of R's last row.
    const Eigen::Index rows = static_cast<Eigen::Index>(dx.size()) - usedLag, k = trend + 1 + usedLag;
    MatrixXd X = design(x, dx, usedLag, rows, trend, true);
    VectorXd y = Eigen::Map<const VectorXd>(dx.data() + usedLag, rows);
    const NestedQr qr(X, y);
    if (rows <= k || qr.rank[static_cast<size_t>(k)] < k) {
        throw RuntimeException(name + ": the regression is singular (X is constant or too short).");
    }
    const double r = qr.diag.back(), beta = y(k - 1) / r;
    const double s2 = qr.ssr(k) / static_cast<double>(rows - k);
    const double t0 = beta * std::fabs(r) / std::sqrt(s2);
    if (!std::isfinite(t0)) throw RuntimeException(name + ": the regression is singular (X is constant or too short).");
    return {t0, icBest, usedLag, rows};
}

ConstantSP adfullerBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "adfuller";
    if (!args[0] || !args[0]->isVector() || !isNumeric(*args[0])) throw RuntimeException("adfuller: X must be a numeric vector.");
    Doubles values(args[0], fn, "X");
    std::vector<double> x(values.data(), values.data() + values.size());
    for (double v : x) {
        if (v == NULL_DOUBLE || !std::isfinite(v)) throw RuntimeException("adfuller: X must not contain null elements.");
    }
    std::string regression = "c";
    if (given(args, 2)) {
        if (!args[2]->isScalar() || args[2]->getCategory() != LITERAL) throw RuntimeException("adfuller: regression must be \"c\", \"ct\" or \"n\".");
        regression = lower(args[2]->getString());
    }
    const Mackinnon* table;
    int trend;
    if (regression == "c") table = &CONSTANT, trend = 1;
    else if (regression == "ct") table = &TREND, trend = 2;
    else if (regression == "n") table = &NO_CONSTANT, trend = 0;
    else throw RuntimeException("adfuller: regression must be \"c\", \"ct\" or \"n\".");
    std::string autolag = "aic";
    if (args.size() > 3 && args[3] && !args[3]->isNothing()) {
        if (args[3]->isScalar() && args[3]->getType() == DT_VOID) autolag = "none";
        else if (!args[3]->isScalar() || args[3]->getCategory() != LITERAL) throw RuntimeException("adfuller: autoLag must be \"AIC\", \"BIC\" or NULL.");
        else autolag = lower(args[3]->getString());
        if (autolag != "aic" && autolag != "bic" && autolag != "none") throw RuntimeException("adfuller: autoLag must be \"AIC\", \"BIC\" or NULL.");
    }
    long long maxLag = -1;
    if (given(args, 1)) {
        if (!args[1]->isScalar() || args[1]->getCategory() != INTEGRAL || args[1]->getLong() < 0) {
            throw RuntimeException("adfuller: maxLag must be a non-negative integer.");
        }
        maxLag = args[1]->getLong();
    }
    const AdfResult res = adfCore(fn, x, maxLag, trend, autolag);
    const Eigen::Index rows = res.nobs;
    const double T = static_cast<double>(rows);
    DictionarySP crit = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    const char* names[] = {"1%", "5%", "10%"};
    for (int i = 0; i < 3; ++i) crit->set(new String(names[i]), new Double(polynomial(table->crit[i], 4, 1.0 / T)));
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    out->set(new String("stat"), new Double(res.stat));
    out->set(new String("pValue"), new Double(mackinnonP(*table, res.stat)));
    out->set(new String("usedLag"), new Long(res.usedLag));
    out->set(new String("nobs"), new Long(rows));
    out->set(new String("criticalValues"), crit);
    out->set(new String("icBest"), new Double(res.icBest));
    return out;
}

ConstantSP criticalValues(const Mackinnon& table, double T) {
    DictionarySP crit = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    const char* names[] = {"1%", "5%", "10%"};
    for (int i = 0; i < 3; ++i) crit->set(new String(names[i]), new Double(polynomial(table.crit[i], 4, 1.0 / T)));
    return crit;
}

std::vector<double> seriesOf(const ConstantSP& v, const char* fn, const char* what) {
    if (!v || !v->isVector() || !isNumeric(*v)) throw RuntimeException(std::string(fn) + ": " + what + " must be a numeric vector.");
    Doubles values(v, fn, what);
    std::vector<double> x(values.data(), values.data() + values.size());
    for (double e : x) {
        if (e == NULL_DOUBLE || !std::isfinite(e)) throw RuntimeException(std::string(fn) + ": " + what + " must not contain null elements.");
    }
    return x;
}

// coint(Y0, Y1, [trend="c"], [maxLag], [autoLag="AIC"]): the Engle-Granger
// test of no cointegration: Y0 regressed on Y1 and the deterministic terms,
// then the ADF test without deterministic terms on the residuals, its
// p-value and critical values for two series.
ConstantSP cointBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "coint";
    const std::vector<double> y0 = seriesOf(args[0], fn, "Y0"), y1 = seriesOf(args[1], fn, "Y1");
    if (y0.size() != y1.size()) throw RuntimeException("coint: Y0 and Y1 must have the same length.");
    std::string trendName = "c";
    if (given(args, 2)) {
        if (!args[2]->isScalar() || args[2]->getCategory() != LITERAL) throw RuntimeException("coint: trend must be \"c\" or \"ct\".");
        trendName = lower(args[2]->getString());
    }
    if (trendName != "c" && trendName != "ct") throw RuntimeException("coint: trend must be \"c\" or \"ct\".");
    const Mackinnon& table = trendName == "c" ? CONSTANT2 : TREND2;
    const int trend = trendName == "c" ? 1 : 2;
    long long maxLag = -1;
    if (given(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getCategory() != INTEGRAL || args[3]->getLong() < 0) {
            throw RuntimeException("coint: maxLag must be a non-negative integer.");
        }
        maxLag = args[3]->getLong();
    }
    std::string autolag = "aic";
    if (args.size() > 4 && args[4] && !args[4]->isNothing()) {
        if (args[4]->isScalar() && args[4]->getType() == DT_VOID) autolag = "none";
        else if (!args[4]->isScalar() || args[4]->getCategory() != LITERAL) throw RuntimeException("coint: autoLag must be \"AIC\", \"BIC\" or NULL.");
        else autolag = lower(args[4]->getString());
        if (autolag != "aic" && autolag != "bic" && autolag != "none") throw RuntimeException("coint: autoLag must be \"AIC\", \"BIC\" or NULL.");
    }
    const Eigen::Index n = static_cast<Eigen::Index>(y0.size());
    if (n < 4) throw RuntimeException("coint: Y0 and Y1 need at least 4 elements.");
    MatrixXd X(n, 1 + trend);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 0) = y1[static_cast<size_t>(i)];
        X(i, 1) = 1.0;
        if (trend == 2) X(i, 2) = static_cast<double>(i + 1);
    }
    const VectorXd y = Eigen::Map<const VectorXd>(y0.data(), n);
    const VectorXd resid = y - X * X.colPivHouseholderQr().solve(y);
    const double tss = (y.array() - y.mean()).square().sum();
    double stat = -std::numeric_limits<double>::infinity();
    // A perfect fit leaves no residual to test: the series are cointegrated.
    if (resid.squaredNorm() > tss * 100 * std::sqrt(std::numeric_limits<double>::epsilon())) {
        std::vector<double> r(resid.data(), resid.data() + n);
        stat = adfCore(fn, r, maxLag, 0, autolag).stat;
    }
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    out->set(new String("stat"), new Double(std::isfinite(stat) ? stat : NULL_DOUBLE));
    out->set(new String("pValue"), new Double(mackinnonP(table, stat)));
    out->set(new String("criticalValues"), criticalValues(table, static_cast<double>(n - 1)));
    return out;
}

const bool registeredTimeseriesAdf = [] {
    const BuiltinEntry entries[] = {
        {"adfuller", &adfullerBody, 1, 4},  // as statsmodels `adfuller(x, maxlag, regression, autolag)`
        {"coint", &cointBody, 2, 5},        // as statsmodels `coint(y0, y1, trend, maxlag=maxLag, autolag=autoLag)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
