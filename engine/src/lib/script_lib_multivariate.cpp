// manova(X, group): one-way multivariate analysis of variance of the columns
// of X (a matrix or table, rows the observations) across the groups, as
// statsmodels `MANOVA(X, group).mv_test()`: Wilks' lambda, Pillai's trace,
// the Hotelling-Lawley trace and Roy's greatest root, each with its F
// approximation, degrees of freedom and p-value, as a table of one row per
// statistic.
#include <boost/math/distributions/fisher_f.hpp>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lib/script_lib_group_ids.h"
#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace linalg;

// Upper tail probability of the F distribution, the p-value of each statistic. The negated
// comparisons also catch NaN, so a statistic without a usable F or degrees of freedom gives a null
// instead of reaching boost. The complement keeps precision for tiny p-values, where 1 - cdf would
// round to 0.
double upperF(double f, double d1, double d2) {
    if (!(f >= 0) || !(d1 > 0) || !(d2 > 0) || !std::isfinite(f)) return NULL_DOUBLE;
    return boost::math::cdf(boost::math::complement(boost::math::fisher_f_distribution<double>(d1, d2), f));
}

// Splits the scatter of the rows into a within-group part E and a between-group part H, then
// derives all four statistics from the eigenvalues of E^-1 H. Input that leaves E unusable fails
// before any statistic is computed.
ConstantSP manovaBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "manova";
    DenseMatrix data(args[0], fn, false, true, "X");
    const ConstantSP& group = args[1];
    if (!group || !group->isVector() || group->size() != data.rows()) {
        fail(fn, "group must be a vector with one element per row of X.");
    }
    const Eigen::Index N = data.rows(), p = data.cols();
    // The groups' sums in one pass over the rows, the scatter within them in
    // another (a row's outer product added in place), checked for a stop.
    std::vector<int> ids;
    const int labels = groupIds(group, false, ids);
    const double g = static_cast<double>(labels);
    if (labels < 2) fail(fn, "X needs at least two groups.");
    ConstMap x = data.map();
    const Eigen::RowVectorXd grand = x.colwise().mean();
    MatrixXd means = MatrixXd::Zero(labels, p);
    std::vector<double> counts(static_cast<size_t>(labels), 0.0);
    const BlockChecks checks;
    for (Eigen::Index s = 0, e = 0; s < N; s = e) {
        e = checks.blockEnd(s, N);
        for (Eigen::Index i = s; i < e; ++i) {
            const int k = ids[static_cast<size_t>(i)];
            means.row(k) += x.row(i);
            counts[static_cast<size_t>(k)] += 1;
        }
    }
    for (int k = 0; k < labels; ++k) means.row(k) /= counts[static_cast<size_t>(k)];
    MatrixXd E = MatrixXd::Zero(p, p), H = MatrixXd::Zero(p, p);
    Eigen::RowVectorXd d(p);
    for (Eigen::Index s = 0, e = 0; s < N; s = e) {
        // Each row costs about p * p operations here, so the block shrinks as p grows to keep the
        // time between checks bounded. The + 1 keeps the requested size at least one when p
        // exceeds INTERRUPT_BLOCK.
        e = checks.blockEnd(s, N, Eigen::Index(INTERRUPT_BLOCK / std::max<Eigen::Index>(p, 1)) + 1);
        for (Eigen::Index i = s; i < e; ++i) {
            d.noalias() = x.row(i) - means.row(ids[static_cast<size_t>(i)]);
            E.selfadjointView<Eigen::Lower>().rankUpdate(d.transpose());
        }
    }
    {
        // rankUpdate wrote only the lower triangle. The symmetric copy goes through a second
        // matrix so that E is not read while it is overwritten.
        const MatrixXd full = E.selfadjointView<Eigen::Lower>();
        E = full;
    }
    for (int k = 0; k < labels; ++k) {
        checks.check();
        d.noalias() = means.row(k) - grand;
        // Each group's squared distance from the grand mean counts once per row of the group.
        H.noalias() += counts[static_cast<size_t>(k)] * d.transpose() * d;
    }
    const double v = static_cast<double>(N) - g, q = g - 1, pp = static_cast<double>(p);
    // E has rank at most N - g, so with fewer degrees of freedom than columns it cannot be
    // positive definite.
    if (v < pp) fail(fn, "X needs more rows than columns plus groups.");
    Eigen::LLT<MatrixXd> llt(E);
    if (llt.info() != Eigen::Success) fail(fn, "the within-group scatter is singular.");
    // Eigenvalues of E^-1 H through the symmetric form L^-1 H L^-T.
    const MatrixXd L = llt.matrixL();
    const MatrixXd Li = L.triangularView<Eigen::Lower>().solve(MatrixXd::Identity(p, p));
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(Li * H * Li.transpose());
    std::vector<double> lam(es.eigenvalues().data(), es.eigenvalues().data() + p);
    // H is positive semidefinite, so a negative eigenvalue is only rounding; clamping it keeps
    // every 1 + l at least 1.
    for (double& l : lam) l = std::max(l, 0.0);
    double wilks = 1, pillai = 0, hotelling = 0, roy = 0;
    // Eigenvalues 3 and 1 give wilks 1/4/2 = 0.125, pillai 0.75 + 0.5 = 1.25, hotelling 4 and roy
    // 3.
    for (double l : lam) wilks /= 1 + l, pillai += l / (1 + l), hotelling += l, roy = std::max(roy, l);
    // s is the most eigenvalues that can be nonzero. With N = 30, g = 3 and p = 2: v = 27, q = 2,
    // s = 2, m = -0.5, n = 12.
    const double s = std::min(pp, q), m = (std::fabs(pp - q) - 1) / 2, n = (v - pp - 1) / 2;
    std::vector<double> value, df1, df2, F;
    {  // Wilks: Rao's approximation
        const double r = v - (pp - q + 1) / 2, u = (pp * q - 2) / 4;
        // The fallback to 1 covers p = q = 1 and the pair 1 and 2, where the divisor is negative
        // or zero. For p = q = 2, t = sqrt(12 / 3) = 2, and v = 27 then gives d1 = 4 and d2 = 26.5
        // * 2 - 1 = 52.
        const double t = pp * pp + q * q - 5 > 0 ? std::sqrt((pp * pp * q * q - 4) / (pp * pp + q * q - 5)) : 1;
        const double d1 = pp * q, d2 = r * t - 2 * u, l = std::pow(wilks, 1 / t);
        value.push_back(wilks), df1.push_back(d1), df2.push_back(d2), F.push_back((1 - l) / l * d2 / d1);
    }
    {
        const double d1 = s * (2 * m + s + 1), d2 = s * (2 * n + s + 1);
        value.push_back(pillai), df1.push_back(d1), df2.push_back(d2), F.push_back(d2 / d1 * pillai / (s - pillai));
    }
    // n is zero or less when v <= p + 1; c divides by n, so such small samples take the other
    // approximation.
    if (n > 0) {
        const double b = (pp + 2 * n) * (q + 2 * n) / 2 / (2 * n + 1) / (n - 1);
        const double d1 = pp * q, d2 = 4 + (pp * q + 2) / (b - 1), c = (d2 - 2) / 2 / n;
        value.push_back(hotelling), df1.push_back(d1), df2.push_back(d2), F.push_back(d2 / d1 * hotelling / c);
    } else {
        const double d1 = s * (2 * m + s + 1), d2 = s * (s * n + 1);
        value.push_back(hotelling), df1.push_back(d1), df2.push_back(d2), F.push_back(d2 / d1 / s * hotelling);
    }
    {
        // With more than one nonzero eigenvalue this F is an upper bound, so Roy's p-value is a
        // lower bound.
        const double r = std::max(pp, q), d1 = r, d2 = v - r + q;
        value.push_back(roy), df1.push_back(d1), df2.push_back(d2), F.push_back(d2 / d1 * roy);
    }
    VectorSP names = Util::createVector(DT_STRING, 0, 4);
    // The names must stay in the order in which the blocks above pushed their results, since rows
    // are matched by position alone.
    for (const char* name : {"Wilks' lambda", "Pillai's trace", "Hotelling-Lawley trace", "Roy's greatest root"}) {
        names->append(new String(name));
    }
    auto column = [](const std::vector<double>& a) {
        double* out;
        VectorSP c = doubleVector(static_cast<INDEX>(a.size()), out);
        // Infinite and NaN results become nulls in the table.
        for (size_t i = 0; i < a.size(); ++i) out[i] = std::isfinite(a[i]) ? a[i] : NULL_DOUBLE;
        return c;
    };
    std::vector<double> pv;
    for (size_t i = 0; i < 4; ++i) pv.push_back(upperF(F[i], df1[i], df2[i]));
    return tableOf({"statistic", "value", "numDF", "denDF", "fValue", "pValue"},
                   {names, column(value), column(df1), column(df2), column(F), column(pv)});
}

// The initializer runs when the program's statics are set up, which registers the function without
// an explicit call.
const bool registeredMultivariate = [] {
    const BuiltinEntry entries[] = {
        {"manova", &manovaBody, 2, 2},  // as statsmodels `MANOVA(X, group).mv_test()`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
