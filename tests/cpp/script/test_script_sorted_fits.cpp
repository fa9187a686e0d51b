// Built-ins computed from one sort, a window's order statistics, block
// products or a banded solve (kendall, mmed, mprod, esd, splrep, glm,
// residual) called from scripts, against direct forms computed here over
// the same values: every pair, every window, every step of the test. The
// inputs hold ties, nulls, zeros and equal extremes; the windows cross the
// short-window and segment boundaries.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Script nulls are carried as NaN in the vectors here, so the direct forms test for them with
// std::isnan and never with ==.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Googletest builds a new fixture for each test, so script variables last through one test but
// never reach the next. Within a test, each round of a loop assigns the same names again.
class ScriptSortedFitsTest : public ::testing::Test {
protected:
    // Variables a script assigns stay in the session, which is how a test defines x in one call
    // and reads it back with values("x") in another.
    ConstantSP run(const std::string& s) { return KalveroLib::execute(session, s); }
    // The values of a numeric vector, nulls as NaN.
    std::vector<double> values(const std::string& s) {
        ConstantSP v = run(s);
        std::vector<double> out(static_cast<size_t>(v->size()));
        // The null test comes first, so the number read for a null element never gets into the
        // comparison.
        for (INDEX i = 0; i < v->size(); ++i) out[static_cast<size_t>(i)] = v->get(i)->isNull() ? NaN : v->getDouble(i);
        return out;
    }
    SmartPointer<Session> session = KalveroLib::createSession();
};

// n values with many ties (and every seventh null with `nulls`).
std::string tiedValues(const char* name, int n, int mult, int mod, bool nulls) {
    // Element i is ((i * mult) % mod) / 10, so the values repeat every mod elements at the latest.
    // With mult 7919 and mod 23 they start 0, 0.7, 1.4, 2.1, 0.5. Each statement ends in "; " so
    // that callers can append more script.
    std::string s = std::string(name) + " = double((til(" + std::to_string(n) + ") * " + std::to_string(mult) + ") % " +
                    std::to_string(mod) + ") / 10.0; ";
    // The first null is at index 3, then 10, 17 and so on, so a vector of three elements has none.
    if (nulls) s += std::string(name) + " = iif(til(" + std::to_string(n) + ") % 7 == 3, NULL, " + name + "); ";
    return s;
}

TEST_F(ScriptSortedFitsTest, KendallCountsEveryPair) {
    // With n = 3, x is 0, 0.7, 1.4 and y is 0, 1.25, 1.4: all three pairs agree and tau is 1. With
    // n = 4 the added row has a null x and drops out, leaving the same three pairs.
    for (int n : {3, 4, 57, 700}) {
        SCOPED_TRACE(n);
        run(tiedValues("x", n, 7919, 23, true) + tiedValues("y", n, 104729, 11, false) + "y = y + x * 0.5");
        std::vector<double> x = values("x"), y = values("y");
        double c = 0, d = 0, tx = 0, ty = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            for (size_t j = i + 1; j < x.size(); ++j) {
                if (std::isnan(x[i]) || std::isnan(x[j]) || std::isnan(y[i]) || std::isnan(y[j])) continue;
                const double dx = x[i] - x[j], dy = y[i] - y[j];
                // A pair tied in both vectors counts nowhere, and a pair tied in one counts only
                // for that one.
                if (dx == 0 && dy == 0) continue;
                if (dx == 0) tx += 1;
                else if (dy == 0) ty += 1;
                else if ((dx > 0) == (dy > 0)) c += 1;
                else d += 1;
            }
        }
        // This is tau-b: c + d + tx is the number of pairs that differ in y, and c + d + ty the
        // number that differ in x.
        const double tau = (c - d) / std::sqrt((c + d + tx) * (c + d + ty));
        EXPECT_NEAR(run("kendall(x, y)[\"stat\"]")->getDouble(), tau, 1e-13);
    }
}

// The median of each window of w rows (the rows so far before it is full)
// and the product of its non-null values, null without minPeriods until w
// rows or with it until minPeriods values.
void directWindows(const std::vector<double>& x, int w, int minPeriods, std::vector<double>& med, std::vector<double>& prod) {
    // Rows skipped below keep this NaN, which expectSame reads as a null wanted from the script.
    med.assign(x.size(), NaN);
    prod.assign(x.size(), NaN);
    for (size_t i = 0; i < x.size(); ++i) {
        std::vector<double> win;
        double p = 1;
        // The comparison comes before the subtraction because the indexes are unsigned and would
        // wrap. With w = 5, row 7 starts at 3, while row 2 starts at 0.
        for (size_t j = i + 1 > static_cast<size_t>(w) ? i + 1 - w : 0; j <= i; ++j)
            if (!std::isnan(x[j])) win.push_back(x[j]), p *= x[j];
        // With minPeriods the non-null values are counted, without it the rows, nulls included.
        // For w = 5 and no minPeriods the first answer is at row 4, even if some of those five
        // rows are null.
        const bool ready = minPeriods > 0 ? static_cast<int>(win.size()) >= minPeriods : static_cast<int>(i) >= w - 1;
        // A full window holding nothing but nulls has to stay null; without the second test its
        // product would come out as the starting 1.
        if (!ready || win.empty()) continue;
        std::sort(win.begin(), win.end());
        const size_t h = win.size() / 2;
        // Four values give h = 2 and the mean of elements 1 and 2; five give element 2.
        med[i] = win.size() % 2 ? win[h] : (win[h - 1] + win[h]) / 2;
        prod[i] = p;
    }
}

void expectSame(const std::vector<double>& got, const std::vector<double>& want, double rel) {
    // A fatal failure here leaves only this helper, before the loop can index past the shorter
    // vector; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i]));
        } else {
            // The tolerance is relative, so a wanted zero must be met exactly, and rel = 0 asks
            // for equality everywhere.
            EXPECT_NEAR(got[i], want[i], rel * std::fabs(want[i]));
            // Zero and negative zero compare equal above, so only the sign bit tells a product
            // such as 0 * -1 from a plain 0.
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i]));
        }
    }
}

TEST_F(ScriptSortedFitsTest, MovingMediansAndProductsAgreeWithEveryWindow) {
    // Values among +-0.5, +-1, +-2 and zeros: products stay in range, signs and zeros move in and out.
    run("n = 1500; x = (double((til(n) * 7919) % 9) - 4.0) / 2.0; x = iif(til(n) % 7 == 3, NULL, x); "
        "x[600:700] = NULL");
    const std::vector<double> x = values("x");
    // A window of 2000 is longer than the 1500 rows: without minPeriods it never fills and every
    // answer is null, with it the window grows from the first row.
    for (int w : {1, 2, 5, 64, 65, 300, 2000}) {
        for (int mp : {0, 1, 3}) {
            SCOPED_TRACE(std::to_string(w) + " " + std::to_string(mp));
            if (mp > w) continue;
            std::vector<double> med, prod;
            directWindows(x, w, mp, med, prod);
            // A minPeriods of 0 stands for leaving the argument out of the call.
            const std::string args = std::to_string(w) + (mp ? ", " + std::to_string(mp) : std::string());
            // Medians are compared exactly: the inputs are multiples of 0.5, so the mean of two
            // has no rounding.
            expectSame(values("mmed(x, " + args + ")"), med, 0);
            expectSame(values("mprod(x, " + args + ")"), prod, 1e-13);
        }
    }
}

TEST_F(ScriptSortedFitsTest, MovingMediansOfLargeIntegersAreExact) {
    run("n = 400; v = long((til(n) * 104729) % 31) + 1152921504606846976; v = iif(til(n) % 5 == 2, NULL, v)");
    ConstantSP v = run("v");
    for (int w : {4, 65, 130}) {
        SCOPED_TRACE(w);
        ConstantSP got = run("mmed(v, " + std::to_string(w) + ", 1)");
        for (INDEX i = 0; i < v->size(); ++i) {
            // The window is never empty, since nulls fall on every fifth row and the first row has
            // a value; win[h - 1] below relies on this.
            std::vector<long long> win;
            for (INDEX j = std::max<INDEX>(0, i - w + 1); j <= i; ++j)
                if (!v->get(j)->isNull()) win.push_back(v->getLong(j));
            std::sort(win.begin(), win.end());
            const size_t h = win.size() / 2;
            // The two middle integers are added before the conversion to double, so rounding
            // happens once, on the sum.
            const double want = win.size() % 2 ? static_cast<double>(win[h])
                                               : static_cast<double>(static_cast<__int128>(win[h - 1]) + win[h]) / 2;
            EXPECT_EQ(got->getDouble(i), want) << i;
        }
    }
}

// The generalized ESD test step by step over the values left.
std::vector<long long> directEsd(const std::vector<double>& x, bool hybrid, double maxAnomalies) {
    std::vector<double> vals;
    // pos[j] is the row in x of vals[j]; the answer is given in rows of x, not in places among the
    // non-null values.
    std::vector<long long> pos;
    for (size_t i = 0; i < x.size(); ++i)
        if (!std::isnan(x[i])) vals.push_back(x[i]), pos.push_back(static_cast<long long>(i));
    const size_t n = vals.size();
    // Below 1 the limit is a share of the non-null values, otherwise a count. The test below has
    // 366 non-null values, so 0.02 gives 7 steps, 0.1 gives 36 and 8.0 gives 8, each more than its
    // six planted outliers.
    size_t r = maxAnomalies < 1 ? static_cast<size_t>(std::floor(maxAnomalies * static_cast<double>(n)))
                                : static_cast<size_t>(maxAnomalies);
    // The cap leaves at least three values at the last step and at least one degree of freedom for
    // the t quantile.
    r = std::min(r, n >= 3 ? n - 2 : 0);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t h = v.size() / 2;
        return v.size() % 2 ? v[h] : (v[h] + v[h - 1]) / 2;
    };
    std::vector<bool> gone(n, false);
    std::vector<long long> removed;
    size_t found = 0;
    for (size_t i = 1; i <= r; ++i) {
        std::vector<double> rest;
        for (size_t j = 0; j < n; ++j)
            if (!gone[j]) rest.push_back(vals[j]);
        double center = 0, scale = 0;
        if (hybrid) {
            center = median(rest);
            std::vector<double> dev;
            for (double v : rest) dev.push_back(std::fabs(v - center));
            // The factor 1.4826 puts the median absolute deviation on the scale of a standard
            // deviation for normal data.
            scale = 1.4826 * median(dev);
        } else {
            for (double v : rest) center += v;
            center /= static_cast<double>(rest.size());
            for (double v : rest) scale += (v - center) * (v - center);
            scale = std::sqrt(scale / static_cast<double>(rest.size() - 1));
        }
        // The scale is zero when the values left are all equal or, in the hybrid form, when more
        // than half equal the median; the division by it below would then be meaningless.
        if (!(scale > 0)) break;
        size_t worst = n;
        double worstDev = -1;
        // The strict comparison keeps the earliest of equally distant values: of the two 90s at
        // rows 390 and 391, row 390 goes first.
        for (size_t j = 0; j < n; ++j)
            if (!gone[j] && std::fabs(vals[j] - center) > worstDev) worstDev = std::fabs(vals[j] - center), worst = j;
        gone[worst] = true;
        removed.push_back(pos[worst]);
        const double nn = static_cast<double>(n), ii = static_cast<double>(i);
        const double t = boost::math::quantile(boost::math::students_t_distribution<double>(nn - ii - 1),
                                               1 - 0.05 / (2 * (nn - ii + 1)));
        // The loop does not stop at a step that fails. Equal extremes inflate the scale and can
        // hide each other, so the last step that passes decides, and all removals up to it count.
        if (worstDev / scale > (nn - ii) * t / std::sqrt((nn - ii - 1 + t * t) * (nn - ii + 1))) found = i;
    }
    removed.resize(found);
    // Removals come in order of distance, but the test compares whole vectors, so they are put in
    // row order.
    std::sort(removed.begin(), removed.end());
    return removed;
}

TEST_F(ScriptSortedFitsTest, EsdRemovesTheValuesOfTheStepwiseTest) {
    // Small noise, ties, equal extremes on both sides and far outliers; nulls left out.
    run("n = 400; x = double((til(n) * 7919) % 13) / 10.0; x = iif(til(n) % 11 == 5, NULL, x); "
        "x[17] = 40.0; x[230] = -40.0; x[231] = 40.0; x[390] = 90.0; x[391] = 90.0; x[5] = -25.0");
    const std::vector<double> x = values("x");
    for (bool hybrid : {false, true}) {
        for (double m : {0.02, 0.1, 8.0}) {
            SCOPED_TRACE(std::to_string(hybrid) + " " + std::to_string(m));
            ConstantSP got = run(std::string("esd(x, ") + (hybrid ? "true" : "false") + ", " + std::to_string(m) + ")");
            std::vector<long long> have;
            for (INDEX i = 0; i < got->size(); ++i) have.push_back(got->getLong(i));
            EXPECT_EQ(have, directEsd(x, hybrid, m));
        }
    }
}

TEST_F(ScriptSortedFitsTest, SplrepInterpolatesItsPoints) {
    for (int k = 1; k <= 5; ++k) {
        // k + 1 points are the fewest that fix a polynomial of degree k.
        for (int n : {k + 1, k + 2, 40, 3000}) {
            SCOPED_TRACE(std::to_string(k) + " " + std::to_string(n));
            // Each step of x is between 0.1 and 1.7, so the points rise strictly, without repeats.
            run("n = " + std::to_string(n) + "; x = cumsum(0.1 + double((til(n) * 7919) % 17) / 10.0); y = sin(x) + x / 10");
            const std::vector<double> y = values("y");
            const std::vector<double> at = values("splev(x, splrep(x, y, " + std::to_string(k) + "))");
            ASSERT_EQ(at.size(), y.size());
            for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(at[i], y[i], 1e-9 * (1 + std::fabs(y[i]))) << i;
        }
    }
}

TEST_F(ScriptSortedFitsTest, SplevAnswersTheSameInAnyOrderOfPoints) {
    // Enough knots that splev puts unsorted points in the order of the knots
    // before it evaluates them; the points repeat, run past both ends and
    // hold nulls. Unsorted, sorted and one at a time answer bit for bit alike.
    run("n = 20000; x = cumsum(0.1 + double((til(n) * 7919) % 17) / 10.0); tck = splrep(x, sin(x) + x / 10, 3); "
        "m = 30000; q = x[0] - 5.0 + (x[n - 1] - x[0] + 10.0) * double((til(m) * 7919) % 10007) / 10007.0; "
        "q = iif(til(m) % 97 == 3, NULL, q); o = isort(q)");
    for (int ext : {0, 1, 3}) {
        SCOPED_TRACE(ext);
        const std::string e = std::to_string(ext);
        const std::vector<double> q = values("q"), unsorted = values("splev(q, tck, " + e + ")");
        const std::vector<double> sorted = values("splev(q[o], tck, " + e + ")");
        // The j-th point of q[o] is q[order[j]], so sorted[j] has to equal unsorted[order[j]].
        const std::vector<long long> order = [&] {
            ConstantSP o = run("o");
            std::vector<long long> out;
            for (INDEX i = 0; i < o->size(); ++i) out.push_back(o->getLong(i));
            return out;
        }();
        ASSERT_EQ(unsorted.size(), q.size());
        ASSERT_EQ(sorted.size(), q.size());
        for (size_t j = 0; j < order.size(); ++j) {
            const double a = unsorted[static_cast<size_t>(order[j])], b = sorted[j];
            // NaN never equals itself, so a pair of NaNs is accepted separately.
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << j << " " << a << " " << b;
        }
        // Every one-point answer costs a script call, so only 31 of the 30000 points are asked for
        // alone.
        for (size_t i = 0; i < q.size(); i += 997) {
            const double one = run("splev(q[" + std::to_string(i) + "], tck, " + e + ")")->getDouble();
            if (std::isnan(q[i])) EXPECT_TRUE(std::isnan(unsorted[i])) << i;
            else EXPECT_EQ(one, unsorted[i]) << i;
        }
    }
}

TEST_F(ScriptSortedFitsTest, GlmAndResidualOfALineThroughThePoints) {
    // y = 2 - 3a + 0.5b exactly: the fit recovers it for every shape of the
    // problem, and the residuals are zero.
    for (int n : {2, 3, 50, 5000}) {
        SCOPED_TRACE(n);
        // Row 1 has a = 6.2 and b = 65, so y = 2 - 18.6 + 32.5 = 15.9.
        run("n = " + std::to_string(n) + "; a = double((til(n) * 7919) % 97) / 10.0; b = double((til(n) * 104729) % 89); "
            "t = table(a, b, 2.0 - 3.0 * a + 0.5 * b as y)");
        const std::vector<double> coef = values("glm(t, \"y\", [\"a\", \"b\"])[\"coefficients\"]");
        const double intercept = run("glm(t, \"y\", [\"a\", \"b\"])[\"intercept\"]")->getDouble();
        if (n >= 3) {
            EXPECT_NEAR(intercept, 2.0, 1e-9);
            EXPECT_NEAR(coef[0], -3.0, 1e-9);
            EXPECT_NEAR(coef[1], 0.5, 1e-9);
        } else {
            // Fewer rows than columns: a fit through both points.
            const std::vector<double> a = values("a"), b = values("b"), y = values("t[`y]");
            // Two rows do not determine three coefficients, so the fitted values are checked
            // instead of the coefficients.
            for (int i = 0; i < n; ++i) EXPECT_NEAR(intercept + coef[0] * a[i] + coef[1] * b[i], y[i], 1e-9);
        }
        // The intercept leads the coefficient list here. The next call passes false and only two
        // coefficients, so the 2.0 is taken off y beforehand.
        for (double r : values("residual(t[`y], matrix(a, b), [2.0, -3.0, 0.5])")) EXPECT_NEAR(r, 0, 1e-12);
        for (double r : values("residual(t[`y] - 2.0, table(a, b), [-3.0, 0.5], false)")) EXPECT_NEAR(r, 0, 1e-12);
    }
}

}  // namespace
