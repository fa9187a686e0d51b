// garch(X): a GARCH(1,1) model of the returns X with a constant mean and
// normal errors, fitted by maximum likelihood as the arch package's default
// `arch_model(X).fit()`: r_t = mu + e_t, s2_t = omega + alpha e_{t-1}^2 +
// beta s2_{t-1}, the first lagged terms taken from the exponentially weighted
// backcast of the demeaned returns (weights 0.94^i over the first 75).
// Returns a dictionary of mu, omega, alpha, beta and the log likelihood.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using Params = std::array<double, 4>;  // mu, log omega, persistence logit, share logit

// Maps any real number into the range 0 to 1; the inverse of the logit, so log(9) gives 0.9.
double sigmoid(double u) { return 1 / (1 + std::exp(-u)); }

// Holds the series by reference, so the caller's vector must outlive the object.
struct Garch {
    const std::vector<double>& y;
    double backcast;

    // Turns four unconstrained numbers into valid parameters: omega comes out as an exponential,
    // and alpha and beta split a persistence that cannot exceed 1, so the search needs no bounds.
    // With p[2] = p[3] = 0, s and f are both 0.5 and alpha = beta = 0.25.
    void unpack(const Params& p, double& mu, double& omega, double& alpha, double& beta) const {
        mu = p[0];
        omega = std::exp(p[1]);
        const double s = sigmoid(p[2]), f = sigmoid(p[3]);
        alpha = s * f;
        beta = s * (1 - f);
    }

    double logLikelihood(double mu, double omega, double alpha, double beta) const {
        double ll = 0, prevE2 = backcast, prevS2 = backcast;
        const double c = std::log(2 * M_PI);
        // The optimiser evaluates it some hundreds of times: checked between blocks.
        const BlockChecks checks;
        const size_t n = y.size();
        for (size_t from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            for (size_t i = from; i < to; ++i) {
                // Uses the previous step's squared error and variance, so both may be overwritten
                // only after this line. On the first pass both equal the backcast, giving omega +
                // (alpha + beta) * backcast.
                const double s2 = omega + alpha * prevE2 + beta * prevS2;
                const double e = y[i] - mu;
                ll -= 0.5 * (c + std::log(s2) + e * e / s2);
                prevE2 = e * e;
                prevS2 = s2;
            }
        }
        return ll;
    }

    double objective(const Params& p) const {
        double mu, omega, alpha, beta;
        unpack(p, mu, omega, alpha, beta);
        const double ll = logLikelihood(mu, omega, alpha, beta);
        // Negated because the search minimises. A NaN or infinite likelihood becomes a huge finite
        // value, since NaN would break the ordering that std::sort needs.
        return std::isfinite(ll) ? -ll : 1e300;
    }
};

// Nelder-Mead minimisation from `start`, restarted until it stops improving.
Params nelderMead(const Garch& g, Params start, double scale) {
    const int n = 4;
    for (int restart = 0; restart < 20; ++restart) {
        std::array<Params, 5> pts;
        std::array<double, 5> val;
        pts[0] = start;
        for (int i = 0; i < n; ++i) {
            pts[i + 1] = start;
            // The mean is in the units of the returns, so its step follows the data; the other
            // coordinates are logs or logits and take a fixed step.
            pts[i + 1][i] += i == 0 ? scale : 0.5;
        }
        for (int i = 0; i <= n; ++i) val[i] = g.objective(pts[i]);
        const double before = val[0];
        for (int iter = 0; iter < 4000; ++iter) {
            std::array<int, 5> idx = {0, 1, 2, 3, 4};
            std::sort(idx.begin(), idx.end(), [&](int a, int b) { return val[a] < val[b]; });
            std::array<Params, 5> sp;
            std::array<double, 5> sv;
            // From here pts[0] is the best vertex and pts[n] the worst, which all the steps below
            // rely on.
            for (int i = 0; i <= n; ++i) sp[i] = pts[idx[i]], sv[i] = val[idx[i]];
            pts = sp, val = sv;
            // The tolerance is relative: for a best value of 1000 the spread must fall to about
            // 1e-9. The inner 1e-12 keeps the threshold above zero when the best value is 0.
            if (std::fabs(val[n] - val[0]) <= 1e-12 * (std::fabs(val[0]) + 1e-12)) break;
            Params c{};
            // Centroid of every vertex but the worst.
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) c[j] += pts[i][j] / n;
            // Point on the line through the centroid (t = 0) and the worst vertex (t = 1). With
            // centroid 2 and worst 5 in one coordinate, t = -1 reflects to -1, -2 expands to -4,
            // and -0.5 and 0.5 contract to 0.5 and 3.5.
            auto along = [&](double t) {
                Params r;
                for (int j = 0; j < n; ++j) r[j] = c[j] + t * (pts[n][j] - c[j]);
                return r;
            };
            Params xr = along(-1);
            double fr = g.objective(xr);
            if (fr < val[0]) {
                Params xe = along(-2);
                double fe = g.objective(xe);
                if (fe < fr) pts[n] = xe, val[n] = fe;
                else pts[n] = xr, val[n] = fr;
            } else if (fr < val[n - 1]) {
                pts[n] = xr, val[n] = fr;
            } else {
                // Contracts on the reflected side if the reflection at least beat the worst
                // vertex, otherwise on the worst vertex's own side.
                Params xc = fr < val[n] ? along(-0.5) : along(0.5);
                double fc = g.objective(xc);
                if (fc < std::min(fr, val[n])) {
                    pts[n] = xc, val[n] = fc;
                } else {
                    // Shrinks the simplex halfway towards the best vertex, which stays put and
                    // keeps its value.
                    for (int i = 1; i <= n; ++i) {
                        for (int j = 0; j < n; ++j) pts[i][j] = pts[0][j] + 0.5 * (pts[i][j] - pts[0][j]);
                        val[i] = g.objective(pts[i]);
                    }
                }
            }
        }
        // Searched for rather than taken as pts[0], because a loop that runs out of iterations
        // ends with the vertices unsorted.
        int best = static_cast<int>(std::min_element(val.begin(), val.end()) - val.begin());
        start = pts[best];
        if (before - val[best] <= 1e-10 * (std::fabs(val[best]) + 1)) break;
        scale *= 0.5;
    }
    return start;
}

ConstantSP garchBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isVector() || !isNumeric(*args[0])) throw RuntimeException("garch: X must be a numeric vector.");
    Doubles x(args[0], "garch", "X");
    std::vector<double> y;
    y.reserve(static_cast<size_t>(x.size()));
    for (INDEX i = 0; i < x.size(); ++i) {
        // NaN and infinities are refused with the same message. Nothing is skipped, as dropping a
        // value would make its neighbours consecutive in the recursion.
        if (x[i] == NULL_DOUBLE || !std::isfinite(x[i])) throw RuntimeException("garch: X must not contain null elements.");
        y.push_back(x[i]);
    }
    if (y.size() < 10) throw RuntimeException("garch: X needs at least 10 values.");
    double mean = 0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    double var = 0;
    for (double v : y) var += (v - mean) * (v - mean);
    var /= static_cast<double>(y.size());
    // A zero variance would make the starting log omega minus infinity and the mean's step zero.
    if (!(var > 0)) throw RuntimeException("garch: X must not be constant.");
    const size_t tau = std::min<size_t>(75, y.size());
    double wsum = 0, backcast = 0, w = 1;
    for (size_t i = 0; i < tau; ++i, w *= 0.94) {
        backcast += w * (y[i] - mean) * (y[i] - mean);
        wsum += w;
    }
    // Dividing by the weights actually used keeps this a true average when the series is shorter
    // than 75.
    backcast /= wsum;
    Garch g{y, backcast};
    // Start at alpha 0.1, beta 0.8: persistence 0.9, alpha's share 1/9.
    Params start = {mean, std::log(var * 0.1), std::log(0.9 / 0.1), std::log((1.0 / 9) / (8.0 / 9))};
    const Params best = nelderMead(g, start, std::sqrt(var) * 0.1);
    double mu, omega, alpha, beta;
    g.unpack(best, mu, omega, alpha, beta);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    out->set(new String("mu"), new Double(mu));
    out->set(new String("omega"), new Double(omega));
    out->set(new String("alpha"), new Double(alpha));
    out->set(new String("beta"), new Double(beta));
    // Evaluated again because the search returns only the parameters; this is the log likelihood
    // itself, not the negated objective.
    out->set(new String("logLikelihood"), new Double(g.logLikelihood(mu, omega, alpha, beta)));
    return out;
}

const bool registeredRiskGarch = [] {
    const BuiltinEntry entries[] = {
        {"garch", &garchBody, 1, 1},  // as arch `arch_model(X).fit()`: constant mean, GARCH(1,1), normal errors
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
