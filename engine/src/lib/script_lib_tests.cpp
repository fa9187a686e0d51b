// Statistical tests, as scipy.stats: each returns a dictionary of the
// statistic ("stat"), the two-sided p-value ("pValue") and the test's other
// figures (degrees of freedom, confidence bounds, the estimates). Nulls are
// left out of each sample; a sample too small for the test is an error.
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "lib/script_lib_group_ids.h"
#include "runtime/builtin_table.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace {

namespace bm = boost::math;
using Policy = bm::policies::policy<bm::policies::promote_double<false>, bm::policies::domain_error<bm::policies::ignore_error>,
                                    bm::policies::overflow_error<bm::policies::ignore_error>>;
using Normal = bm::normal_distribution<double, Policy>;
using StudentT = bm::students_t_distribution<double, Policy>;
using ChiSquared = bm::chi_squared_distribution<double, Policy>;
using FisherF = bm::fisher_f_distribution<double, Policy>;

// The non-null values of a numeric vector.
std::vector<double> sampleOf(const ConstantSP& v, const char* function, const char* what, size_t minimum) {
    // A scalar is refused here even when it is numeric, so the tests work on vectors and the
    // sample size below has a meaning.
    if (!v || !v->isVector()) throw RuntimeException(std::string(function) + ": " + what + " must be a numeric vector.");
    // The conversion gets the function's and the argument's name so that it can report in the same
    // terms as the errors thrown here.
    Doubles values(v, function, what);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(values.size()));
    for (INDEX i = 0; i < values.size(); ++i) {
        // Nulls are marked by the value NULL_DOUBLE, an ordinary number to arithmetic, so one left
        // in would distort the mean instead of spreading like a NaN. Both markers are dropped and
        // the order of the rest is kept.
        if (values[i] != NULL_DOUBLE && !std::isnan(values[i])) out.push_back(values[i]);
    }
    // The minimum is compared after the nulls are gone: {1, null, null} counts as one value and
    // fails a minimum of 2.
    if (out.size() < minimum) {
        throw RuntimeException(std::string(function) + ": " + what + " needs at least " + std::to_string(minimum) +
                               " values.");
    }
    return out;
}

// An empty vector would give 0 / 0. Callers come here with samples whose minimum size has already
// been checked.
double mean(const std::vector<double>& x) { return std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size()); }

// Needs at least two values, since the divisor is the size less one; that is why the tests that
// estimate a variance ask sampleOf for 2. For {1, 2, 3} the mean is 2, the squares add up to 2,
// and the result is 2 / 2 = 1.
double variance(const std::vector<double>& x) {  // sample (ddof 1)
    const double m = mean(x);
    double s = 0;
    for (double v : x) s += (v - m) * (v - m);
    return s / static_cast<double>(x.size() - 1);
}

// Reads the optional argument at position `at`. A position past the end, an empty pointer, a
// skipped argument and a void value give the fallback, which lets a script leave out a middle
// argument and still pass a later one.
double optionalNumber(std::vector<ConstantSP>& args, size_t at, double fallback, const char* function, const char* what) {
    if (args.size() <= at || !args[at] || args[at]->isNothing() || args[at]->getType() == DT_VOID) return fallback;
    // A typed null, unlike a void, is an error: it was given as a number but has no value to test
    // with. Integers pass, since the value is read as a double.
    if (!args[at]->isScalar() || !isNumeric(*args[at]) || args[at]->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a number.");
    }
    return args[at]->getDouble();
}

// Reads the level of the confidence interval, 0.95 when it is left out.
double confidence(std::vector<ConstantSP>& args, size_t at, const char* function) {
    const double level = optionalNumber(args, at, 0.95, function, "confLevel");
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too. The
    // ends are excluded because at 1 the quantile for the interval would be infinite.
    if (!(level > 0 && level < 1)) throw RuntimeException(std::string(function) + ": confLevel must be between 0 and 1.");
    return level;
}

// Collects a test's figures into the dictionary the script gets. The calls to add chain on one
// object, and done hands out that same dictionary, so nothing should be added after it.
class Result {
public:
    Result() : dict_(Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)) {}
    Result& add(const char* key, double value) {
        // Infinities and NaN are stored as null. A test on degenerate data, such as a t statistic
        // with a standard error of 0, therefore returns its dictionary with nulls in place of the
        // figures that have no finite value.
        dict_->set(new String(key), new Double(std::isfinite(value) ? value : NULL_DOUBLE));
        return *this;
    }
    ConstantSP done() { return dict_; }

private:
    DictionarySP dict_;
};

// Takes a distribution symmetric about 0, as the normal and Student's t are here, because it
// doubles the upper tail beyond |stat|. With the standard normal, 1.96 and -1.96 both give about
// 0.05.
template <class Dist>
double twoSided(const Dist& dist, double stat) {
    // The complement computes the upper tail directly. Taking 1 - cdf would round to 0 for large
    // statistics and lose small p-values.
    return 2 * bm::cdf(bm::complement(dist, std::fabs(stat)));
}

// tTest(X, [Y], [mu=0], [confLevel=0.95], [equalVar=true]): one-sample t
// test of X's mean against mu, or two-sample of mean(X) - mean(Y) against
// mu (Student's with equal variances, Welch's otherwise), as scipy's
// ttest_1samp / ttest_ind.
ConstantSP tTestBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "tTest";
    std::vector<double> x = sampleOf(args[0], fn, "X", 2);
    // An empty or void Y selects the one-sample form, so mu and the later arguments can be given
    // without a second sample.
    const bool twoSample = args.size() > 1 && args[1] && !args[1]->isNothing() && args[1]->getType() != DT_VOID;
    const double mu = optionalNumber(args, 2, 0.0, fn, "mu");
    const double level = confidence(args, 3, fn);
    bool equalVar = true;
    if (args.size() > 4 && args[4]->getType() == DT_BOOL && !args[4]->isNull()) equalVar = args[4]->getBool() != 0;
    double estimate, se, df;
    if (!twoSample) {
        estimate = mean(x);
        // Standard error of the mean, the root of variance / n. The sample must have two values
        // here, for the variance and for at least one degree of freedom.
        se = std::sqrt(variance(x) / static_cast<double>(x.size()));
        df = static_cast<double>(x.size() - 1);
    } else {
        std::vector<double> y = sampleOf(args[1], fn, "Y", 2);
        const double nx = static_cast<double>(x.size()), ny = static_cast<double>(y.size());
        const double vx = variance(x), vy = variance(y);
        estimate = mean(x) - mean(y);
        if (equalVar) {
            // The two variances are averaged with their degrees of freedom as weights. With nx =
            // 3, vx = 1, ny = 5 and vy = 4 this is (2 * 1 + 4 * 4) / 6 = 3.
            const double pooled = ((nx - 1) * vx + (ny - 1) * vy) / (nx + ny - 2);
            se = std::sqrt(pooled * (1 / nx + 1 / ny));
            df = nx + ny - 2;
        } else {
            const double ax = vx / nx, ay = vy / ny;
            se = std::sqrt(ax + ay);
            // Welch-Satterthwaite degrees of freedom, in general not a whole number. For two
            // samples of 10 with equal variances, ax = ay and the formula gives 4 / (1/9 + 1/9) =
            // 18, the same as nx + ny - 2; unequal variances lower it.
            df = (ax + ay) * (ax + ay) / (ax * ax / (nx - 1) + ay * ay / (ny - 1));
        }
    }
    // When the variance comes out as 0 the division gives an infinity or NaN, which Result stores
    // as a null statistic. The distribution's policy ignores domain errors, so such input is not
    // reported by an exception from there.
    const double t = (estimate - mu) / se;
    StudentT dist(df);
    // Half the width of the interval. A level of 0.95 asks for the 0.975 quantile, leaving 0.025
    // in each tail. The bounds surround the estimate itself, not its distance from mu.
    const double half = bm::quantile(dist, 0.5 + level / 2) * se;
    return Result().add("stat", t).add("pValue", twoSided(dist, t)).add("df", df).add("estimate", estimate)
        .add("lowerBound", estimate - half).add("upperBound", estimate + half).done();
}

// zTest(X, [Y], [mu=0], [sigmaX=1], [sigmaY=1], [confLevel=0.95]): the z
// test with known standard deviations.
ConstantSP zTestBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "zTest";
    // One value is enough here, unlike in tTest, because the standard deviation is given and not
    // estimated from the sample.
    std::vector<double> x = sampleOf(args[0], fn, "X", 1);
    const bool twoSample = args.size() > 1 && args[1] && !args[1]->isNothing() && args[1]->getType() != DT_VOID;
    const double mu = optionalNumber(args, 2, 0.0, fn, "mu");
    const double sx = optionalNumber(args, 3, 1.0, fn, "sigmaX"), sy = optionalNumber(args, 4, 1.0, fn, "sigmaY");
    // Both are checked even for a one-sample test, where sigmaY is not used further. The negated
    // form also refuses NaN.
    if (!(sx > 0) || !(sy > 0)) throw RuntimeException("zTest: the standard deviations must be positive.");
    const double level = confidence(args, 5, fn);
    // Starts as the one-sample case: the mean of X and the variance of that mean. With sigmaX = 2
    // and four values the variance is 4 / 4 = 1.
    double estimate = mean(x), variance2 = sx * sx / static_cast<double>(x.size());
    if (twoSample) {
        std::vector<double> y = sampleOf(args[1], fn, "Y", 1);
        estimate -= mean(y);
        // The variance of a difference of two independent means is the sum of their variances, so
        // this is added although the means are subtracted.
        variance2 += sy * sy / static_cast<double>(y.size());
    }
    const double se = std::sqrt(variance2), z = (estimate - mu) / se;
    Normal dist(0, 1);
    const double half = bm::quantile(dist, 0.5 + level / 2) * se;
    return Result().add("stat", z).add("pValue", twoSided(dist, z)).add("estimate", estimate)
        .add("lowerBound", estimate - half).add("upperBound", estimate + half).done();
}

// fTest(X, Y, [ratio=1], [confLevel=0.95]): var(X) / var(Y) against ratio,
// two-sided (as R's var.test).
ConstantSP fTestBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "fTest";
    std::vector<double> x = sampleOf(args[0], fn, "X", 2), y = sampleOf(args[1], fn, "Y", 2);
    const double ratio = optionalNumber(args, 2, 1.0, fn, "ratio");
    if (!(ratio > 0)) throw RuntimeException("fTest: ratio must be positive.");
    const double level = confidence(args, 3, fn);
    const double dfx = static_cast<double>(x.size() - 1), dfy = static_cast<double>(y.size() - 1);
    // The estimate is the plain ratio of the sample variances and is what the bounds refer to; f
    // is that ratio divided by the one under test and is what the p-value refers to. With
    // variances 6 and 2 and ratio 1.5, the estimate is 3 and f is 2.
    const double estimate = variance(x) / variance(y), f = estimate / ratio;
    FisherF dist(dfx, dfy);
    const double lower = bm::cdf(dist, f);
    // The F distribution is not symmetric, so twoSided does not apply. The smaller of the two
    // tails is doubled instead, which treats a ratio that is too small like one that is too large.
    const double p = 2 * std::min(lower, 1 - lower);
    const double a = (1 - level) / 2;
    // The bounds divide by quantiles, which swaps the ends: the upper quantile gives the lower
    // bound and the lower quantile the upper. At level 0.95, a is 0.025 and the quantiles are
    // those of 0.975 and 0.025.
    return Result().add("stat", f).add("pValue", std::min(1.0, p)).add("numeratorDF", dfx).add("denominatorDF", dfy)
        .add("estimate", estimate).add("lowerBound", estimate / bm::quantile(dist, 1 - a))
        .add("upperBound", estimate / bm::quantile(dist, a)).done();
}

// chiSquareTest(X, [Y]): goodness of fit of the observed counts X to the
// expected Y (equal when absent; rescaled to X's total), as scipy's
// chisquare; given a matrix, the test of independence of its rows and
// columns, as scipy's chi2_contingency without continuity correction.
ConstantSP chiSquareTestBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "chiSquareTest";
    const ConstantSP& x = args[0];
    // A matrix is taken as a contingency table and finishes inside this branch; a second argument
    // is not looked at.
    if (x && x->getForm() == DF_MATRIX) {
        const INDEX rows = x->rows(), cols = x->columns();
        // With a single row or column the degrees of freedom, (rows - 1) * (cols - 1), would be 0.
        if (rows < 2 || cols < 2) throw RuntimeException("chiSquareTest: the table needs two rows and two columns.");
        std::vector<double> cells(static_cast<size_t>(rows * cols));
        if (!isNumeric(*x) || !static_cast<const Vector*>(x.get())->getDouble(0, rows * cols, cells.data())) {
            throw RuntimeException("chiSquareTest: the table must hold numbers.");
        }
        std::vector<double> rowSum(static_cast<size_t>(rows)), colSum(static_cast<size_t>(cols));
        double total = 0;
        for (INDEX c = 0; c < cols; ++c) {
            for (INDEX r = 0; r < rows; ++r) {
                // The cells are stored column by column, so row r of column c is at c * rows + r.
                // The loop below that computes the statistic must use the same layout.
                const double v = cells[c * rows + r];
                // A null is refused rather than skipped, because a missing cell would falsify the
                // sums of its row and its column.
                if (v == NULL_DOUBLE || v < 0) throw RuntimeException("chiSquareTest: counts must not be null or negative.");
                rowSum[r] += v;
                colSum[c] += v;
                total += v;
            }
        }
        double stat = 0;
        for (INDEX c = 0; c < cols; ++c) {
            for (INDEX r = 0; r < rows; ++r) {
                // The count expected if rows and columns were independent. With row sum 30, column
                // sum 40 and total 100 it is 12.
                const double e = rowSum[r] * colSum[c] / total;
                // A row or column of zeros leads here, and would otherwise cause a division by
                // zero below. A table of zeros gives 0 / 0, and the negated comparison catches
                // that NaN as well.
                if (!(e > 0)) throw RuntimeException("chiSquareTest: an expected count is zero.");
                const double d = cells[c * rows + r] - e;
                stat += d * d / e;
            }
        }
        const double df = static_cast<double>((rows - 1) * (cols - 1));
        return Result().add("stat", stat).add("pValue", bm::cdf(bm::complement(ChiSquared(df), stat))).add("df", df).done();
    }
    std::vector<double> observed = sampleOf(x, fn, "X", 2);
    std::vector<double> expected;
    const double total = std::accumulate(observed.begin(), observed.end(), 0.0);
    if (args.size() > 1 && args[1] && args[1]->getType() != DT_VOID) {
        expected = sampleOf(args[1], fn, "Y", 2);
        if (expected.size() != observed.size()) throw RuntimeException("chiSquareTest: X and Y must have the same length.");
        const double e = std::accumulate(expected.begin(), expected.end(), 0.0);
        // Only the proportions of Y matter. Observed counts 10, 20, 30 add up to 60, so an
        // expected 1, 1, 2 becomes 15, 15, 30; without this the two totals could differ and the
        // statistic would measure that difference too.
        for (double& v : expected) v *= total / e;
    } else {
        // Without Y the categories are taken as equally likely, so the total is spread evenly over
        // them.
        expected.assign(observed.size(), total / static_cast<double>(observed.size()));
    }
    double stat = 0;
    for (size_t i = 0; i < observed.size(); ++i) {
        // Checked after the rescaling, so observed counts that add up to 0 are refused here too,
        // and not just a zero in Y.
        if (!(expected[i] > 0)) throw RuntimeException("chiSquareTest: an expected count is zero.");
        stat += (observed[i] - expected[i]) * (observed[i] - expected[i]) / expected[i];
    }
    // One degree of freedom is lost because the expected counts are made to add up to the observed
    // total.
    const double df = static_cast<double>(observed.size() - 1);
    return Result().add("stat", stat).add("pValue", bm::cdf(bm::complement(ChiSquared(df), stat))).add("df", df).done();
}

// Ranks from 1 with ties averaged; `tieTerm` gets sum(t^3 - t) over tie groups.
// The order is sorted on the query workers, a stop checked between pieces.
std::vector<double> averageRanks(const std::vector<double>& v, double& tieTerm) {
    // Positions are sorted instead of values, so that the ranks can be written back in the order
    // of the input. The input must not contain NaN, which would break the ordering; the callers
    // have removed it.
    std::vector<INDEX> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    vecimpl::stableSort(order.data(), static_cast<INDEX>(order.size()), [&](INDEX a, INDEX b) { return v[a] < v[b]; });
    std::vector<double> ranks(v.size());
    tieTerm = 0;
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
        // The run of equal values covers the sorted positions i to j, counted from 0, and its
        // members share the middle rank. For 10, 20, 20, 30 the two 20s are at positions 1 and 2
        // and both get (1 + 2) / 2 + 1 = 2.5.
        const double rank = (static_cast<double>(i) + static_cast<double>(j)) / 2 + 1;
        for (size_t k = i; k <= j; ++k) ranks[order[k]] = rank;
        const double t = static_cast<double>(j - i + 1);
        // A value without ties adds 1 - 1 = 0, so no special case is needed. A pair adds 8 - 2 =
        // 6.
        tieTerm += t * t * t - t;
        i = j + 1;
    }
    return ranks;
}

// mannWhitneyUTest(X, Y, [correct=true]): U of X, two-sided p from the
// normal approximation with the tie correction (and continuity correction),
// as scipy's mannwhitneyu(method="asymptotic").
ConstantSP mannWhitneyUTestBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "mannWhitneyUTest";
    std::vector<double> x = sampleOf(args[0], fn, "X", 1), y = sampleOf(args[1], fn, "Y", 1);
    bool correct = true;
    if (args.size() > 2 && args[2]->getType() == DT_BOOL && !args[2]->isNull()) correct = args[2]->getBool() != 0;
    // Both samples are ranked together, X first. The sum of X's ranks below relies on X filling
    // the first positions.
    std::vector<double> all(x);
    all.insert(all.end(), y.begin(), y.end());
    double ties;
    std::vector<double> ranks = averageRanks(all, ties);
    const double nx = static_cast<double>(x.size()), ny = static_cast<double>(y.size()), n = nx + ny;
    const double rx = std::accumulate(ranks.begin(), ranks.begin() + static_cast<long>(x.size()), 0.0);
    // Subtracts the smallest rank sum X can have, so U is 0 when X lies wholly below Y. For X =
    // {1, 2} and Y = {3, 4, 5} the ranks of X add up to 3, and 3 - 2 * 3 / 2 = 0.
    const double u = rx - nx * (nx + 1) / 2;
    const double mu = nx * ny / 2;
    // Ties reduce the spread of U. Both samples have a value, so n is at least 2 and the divisor
    // is not 0. Sizes 2 and 3 without ties give sqrt(6 / 12 * 6), about 1.73.
    const double sigma = std::sqrt(nx * ny / 12 * ((n + 1) - ties / (n * (n - 1))));
    double d = std::fabs(u - mu) - (correct ? 0.5 : 0.0);
    // The continuity correction can push a small distance below 0, so it is floored there. If the
    // pooled values are equal, the tie term cancels n + 1 and sigma is 0; z is then set to 0,
    // which makes the p-value 1.
    const double z = sigma > 0 ? std::max(d, 0.0) / sigma : 0;
    return Result().add("stat", u).add("pValue", std::min(1.0, twoSided(Normal(0, 1), z))).done();
}

// ksTest(X, Y): the two-sample Kolmogorov-Smirnov statistic and its
// asymptotic p-value, as scipy's ks_2samp(method="asymp").
double kolmogorovSurvival(double x);
ConstantSP ksTestBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "ksTest";
    std::vector<double> x = sampleOf(args[0], fn, "X", 1), y = sampleOf(args[1], fn, "Y", 1);
    // Sorted on the query workers, a stop checked between pieces.
    vecimpl::stableSort(x.data(), static_cast<INDEX>(x.size()), std::less<double>());
    vecimpl::stableSort(y.data(), static_cast<INDEX>(y.size()), std::less<double>());
    const double nx = static_cast<double>(x.size()), ny = static_cast<double>(y.size());
    double d = 0;
    size_t i = 0, j = 0;
    // Walks both sorted samples together and compares the shares of values passed so far. It may
    // stop when one sample is used up: that share is then 1, the other can only rise towards it,
    // and the distance can only shrink.
    while (i < x.size() && j < y.size()) {
        // Both samples step past their values equal to v before the shares are compared, so a tie
        // between X and Y does not show up as a gap. For {1, 2} and {2, 3} the distances are 0.5
        // after 1 and 0.5 after 2, so d is 0.5.
        const double v = std::min(x[i], y[j]);
        while (i < x.size() && x[i] == v) ++i;
        while (j < y.size() && y[j] == v) ++j;
        d = std::max(d, std::fabs(static_cast<double>(i) / nx - static_cast<double>(j) / ny));
    }
    // The effective sample size that scales d for the limiting distribution. Two samples of 2 give
    // 4 / 4 = 1, so d = 0.5 is looked up at 0.5.
    const double en = nx * ny / (nx + ny);
    return Result().add("stat", d).add("pValue", std::min(1.0, kolmogorovSurvival(std::sqrt(en) * d))).done();
}

// 1 - K(x) of the Kolmogorov distribution.
double kolmogorovSurvival(double x) {
    // A distance of 0 gives no evidence of a difference, and the series below would divide by x.
    if (x <= 0) return 1;
    // Two series describe the same function, and each is used where it converges fast: this one
    // for small x, the alternating one from 1 upwards, where it needs few terms. The alternating
    // series would converge slowly close to 0.
    if (x < 1.0) {
        const double t = -M_PI * M_PI / (8 * x * x);
        double sum = 0;
        // The terms run over the odd k from 1 to 15. At x near 1 the term for k = 3 is already
        // about 1.5e-5, and for smaller x the terms fall faster.
        for (int k = 1; k <= 15; k += 2) sum += std::exp(k * k * t);
        return 1 - std::sqrt(2 * M_PI) / x * sum;
    }
    double sum = 0;
    for (int k = 1; k <= 100; ++k) {
        const double term = std::exp(-2.0 * k * k * x * x);
        // Odd terms are added and even ones subtracted. At x = 1 the first two are about 0.1353
        // and 0.0003, which gives a result near 0.27.
        sum += (k % 2 ? term : -term);
        // Further terms are smaller still and would not change the double. At x = 1 the loop ends
        // at k = 5, where the term is exp(-50).
        if (term < 1e-17) break;
    }
    return 2 * sum;
}

// anova(X, group): one-way analysis of variance of X by its group labels,
// as scipy's f_oneway over the groups.
ConstantSP anovaBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "anova";
    const ConstantSP &x = args[0], &group = args[1];
    if (!x || !x->isVector() || !group || !group->isVector() || x->size() != group->size()) {
        throw RuntimeException("anova: X and group must be vectors of one length.");
    }
    Doubles values(x, fn, "X");
    // One pass for the groups' sums and counts, one for the squares within.
    std::vector<int> ids;
    // ids holds a group number for each row, used below as an index into sums and counts; rows
    // with a negative number are left out.
    const int labels = groupIds(group, true, ids);
    const INDEX count = values.size();
    std::vector<double> sums(static_cast<size_t>(labels), 0.0), counts(static_cast<size_t>(labels), 0.0);
    const BlockChecks checks;
    // The rows are taken in blocks so that a stop of the run can be noticed between them on long
    // vectors.
    for (INDEX s = 0, e = 0; s < count; s = e) {
        e = checks.blockEnd(s, count);
        for (INDEX i = s; i < e; ++i) {
            const int g = ids[static_cast<size_t>(i)];
            if (g < 0 || values[i] == NULL_DOUBLE) continue;
            sums[static_cast<size_t>(g)] += values[i];
            counts[static_cast<size_t>(g)] += 1;
        }
    }
    double total = 0, n = 0;
    size_t present = 0;
    std::vector<double> means(static_cast<size_t>(labels), 0.0);
    for (size_t g = 0; g < means.size(); ++g) {
        // A label whose values are null throughout has a count of 0. It must not be counted as a
        // group, and its mean would be 0 / 0.
        if (counts[g] == 0) continue;
        ++present;
        total += sums[g];
        n += counts[g];
        means[g] = sums[g] / counts[g];
    }
    if (present < 2) throw RuntimeException("anova: X needs at least two groups.");
    // The mean over the values, not over the group means, so that large groups weigh more. Groups
    // {1, 3} and {5, 7, 9} have means 2 and 7 but a grand mean of 25 / 5 = 5.
    const double grand = total / n;
    double between = 0, within = 0;
    for (size_t g = 0; g < means.size(); ++g)
        if (counts[g] > 0) between += counts[g] * (means[g] - grand) * (means[g] - grand);
    for (INDEX s = 0, e = 0; s < count; s = e) {
        e = checks.blockEnd(s, count);
        for (INDEX i = s; i < e; ++i) {
            const int g = ids[static_cast<size_t>(i)];
            // Must skip the same rows as the first pass. Otherwise the squares within would cover
            // other values than the means and n were made from.
            if (g < 0 || values[i] == NULL_DOUBLE) continue;
            const double d = values[i] - means[static_cast<size_t>(g)];
            within += d * d;
        }
    }
    const double k = static_cast<double>(present);
    const double dfb = k - 1, dfw = n - k;
    // Groups of one value each leave no freedom within the groups, so at least one group needs a
    // second value.
    if (!(dfw > 0)) throw RuntimeException("anova: X has too few values for its groups.");
    // For the groups {1, 3} and {5, 7, 9}, between is 2 * 9 + 3 * 4 = 30 with 1 degree of freedom
    // and within is 2 + 8 = 10 with 3, so f is 30 / (10 / 3) = 9.
    const double f = (between / dfb) / (within / dfw);
    return Result().add("stat", f).add("pValue", bm::cdf(bm::complement(FisherF(dfb, dfw), f))).add("betweenDF", dfb)
        .add("withinDF", dfw).add("betweenSS", between).add("withinSS", within).done();
}

// Pairs of X and Y where both are present.
void pairedSamples(std::vector<ConstantSP>& args, const char* fn, std::vector<double>& x, std::vector<double>& y) {
    // The lengths are compared before any nulls are dropped, because a pair is made of the values
    // at the same position.
    if (!args[0] || !args[1] || !args[0]->isVector() || !args[1]->isVector() || args[0]->size() != args[1]->size()) {
        throw RuntimeException(std::string(fn) + ": X and Y must be numeric vectors of one length.");
    }
    Doubles a(args[0], fn, "X"), b(args[1], fn, "Y");
    for (INDEX i = 0; i < a.size(); ++i) {
        // A null on either side drops the whole row, so x and y stay aligned. Filtering the two
        // vectors separately with sampleOf would pair up unrelated values.
        if (a[i] == NULL_DOUBLE || b[i] == NULL_DOUBLE || std::isnan(a[i]) || std::isnan(b[i])) continue;
        // Appends to the caller's vectors, which must therefore be empty on entry.
        x.push_back(a[i]);
        y.push_back(b[i]);
    }
    // Three pairs leave spearmanr one degree of freedom and keep the factor n - 2 in kendall's
    // variance from being 0.
    if (x.size() < 3) throw RuntimeException(std::string(fn) + ": X and Y need at least 3 pairs.");
}

// Correlation of two vectors of equal length. If one of them is constant the result is 0 / 0, a
// NaN that Result turns into null.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double mx = mean(x), my = mean(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// spearmanr(X, Y): Spearman's rank correlation and its p-value from the t
// distribution with n - 2 degrees of freedom, as scipy's spearmanr.
ConstantSP spearmanrBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<double> x, y;
    pairedSamples(args, "spearmanr", x, y);
    double tx, ty;
    // Spearman's coefficient is Pearson's taken on the ranks. Averaged ranks already account for
    // ties, so the tie terms tx and ty are not used. Ranks 1, 2, 3, 4 against 1, 3, 2, 4 give 4 /
    // 5 = 0.8.
    const double rho = pearson(averageRanks(x, tx), averageRanks(y, ty));
    const double df = static_cast<double>(x.size() - 2);
    const double t = rho * std::sqrt(df / ((1 - rho) * (1 + rho)));
    // A perfect correlation makes t divide by 0, and rounding may even carry rho slightly past 1,
    // where the root is NaN. Both cases are given the limit, a p-value of 0.
    const double p = std::fabs(rho) >= 1 ? 0.0 : twoSided(StudentT(df), t);
    return Result().add("stat", rho).add("pValue", p).done();
}

// kendall(X, Y): Kendall's tau-b and its p-value from the normal
// approximation with ties, as scipy's kendalltau(method="asymptotic").
ConstantSP kendallBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<double> x, y;
    pairedSamples(args, "kendall", x, y);
    const size_t n = x.size();
    // Knight's algorithm, as scipy: the pairs ordered by x then y; the
    // discordant pairs are the (strict) inversions of y in that order,
    // counted by a merge sort; ties of x, of y and of both from the runs of
    // equal values (y's runs in y sorted by the merge sort). Counts are exact
    // integers.
    const BlockChecks checks;
    struct Pair {
        double first, second;
    };
    std::vector<Pair> pairs(n);
    for (size_t i = 0; i < n; ++i) pairs[i] = {x[i], y[i]};
    // On the query workers, the run's stop checked between pieces.
    vecimpl::stableSort(pairs.data(), static_cast<INDEX>(n), [](const Pair& a, const Pair& b) {
        // Within equal x the pairs are ordered by y, so pairs tied in x are not counted as
        // inversions later, and pairs tied in both stand next to each other.
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    // Sums over the runs of t equal values: t(t-1)/2 (the tied pairs) and
    // those of the variance of S with ties (Kendall 1970), as scipy.
    struct Ties {
        uint64_t pairs = 0;
        double t1 = 0, t2 = 0, t3 = 0;
        void add(size_t run) {
            // A run has at least one member, so run - 1 does not wrap around. A run of 3 gives 3
            // pairs and adds 66, 6 and 6 to t1, t2 and t3; a run of 1 adds 0 throughout.
            pairs += static_cast<uint64_t>(run) * (run - 1) / 2;
            const double t = static_cast<double>(run);
            t1 += t * (t - 1) * (2 * t + 5);
            t2 += t * (t - 1);
            t3 += t * (t - 1) * (t - 2);
        }
    };
    Ties tx, ty;
    uint64_t jointTie = 0;  // pairs tied in both
    std::vector<double> ys(n), buffer(n);
    for (size_t i = 0; i < n;) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        size_t j = i + 1;
        while (j < n && pairs[j].first == pairs[i].first) ++j;
        tx.add(j - i);
        // Inside a run of equal x the y values are sorted, so pairs tied in both show up as runs
        // of equal y. Equal y values under different x are counted later by ty.
        for (size_t k = i; k < j;) {
            size_t l = k + 1;
            while (l < j && pairs[l].second == pairs[k].second) ++l;
            jointTie += static_cast<uint64_t>(l - k) * (l - k - 1) / 2;
            k = l;
        }
        for (size_t k = i; k < j; ++k) ys[k] = pairs[k].second;
        i = j;
    }
    uint64_t swaps = 0;  // pairs i < j with ys[i] > ys[j]
    size_t merged = 0;
    // Merge sort from the bottom up: sorted runs of `width` are merged in pairs, and the width
    // doubles until one run covers everything.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // Both ends are cut off at n. A last run without a partner has mid equal to hi and is
            // just copied to the buffer, which must be filled completely before the swap.
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t a = lo, b = mid, o = lo;
            while (a < mid && b < hi) {
                // The strict comparison takes the left value first on a tie, so equal y values are
                // not counted as discordant.
                if (ys[b] < ys[a]) {
                    // The left run is sorted, so when ys[b] is smaller than ys[a] it is also
                    // smaller than the rest of that run. Merging {2, 5} with {3} takes the 2, then
                    // counts one inversion for the 5.
                    swaps += mid - a;
                    buffer[o++] = ys[b++];
                } else {
                    buffer[o++] = ys[a++];
                }
            }
            while (a < mid) buffer[o++] = ys[a++];
            while (b < hi) buffer[o++] = ys[b++];
            merged += hi - lo;
            if (merged >= static_cast<size_t>(INTERRUPT_BLOCK)) {
                checks.check();
                merged = 0;
            }
        }
        // The merged pass becomes the input of the next one. After the last pass ys is fully
        // sorted, which the search for y's runs below depends on.
        ys.swap(buffer);
    }
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && ys[j] == ys[i]) ++j;
        ty.add(j - i);
        i = j;
    }
    const uint64_t all = static_cast<uint64_t>(n) * (n - 1) / 2;
    // concordant + discordant = all - x ties - y ties + joint ties; pairs tied only in x: x ties - joint ties.
    const double discordant = static_cast<double>(swaps);
    // The unsigned subtraction may wrap in between, for example 3 - 3 - 3 when three pairs are all
    // equal, but adding jointTie brings it back and the final count is exact. The joint ties are
    // added because both tie counts contain them.
    const double concordant = static_cast<double>(all - tx.pairs - ty.pairs + jointTie - swaps);
    const double tiesX = static_cast<double>(tx.pairs - jointTie), tiesY = static_cast<double>(ty.pairs - jointTie);
    // Each factor leaves out the pairs tied in the other variable. For x = 1, 2, 3, 4 and y = 1,
    // 3, 2, 4 there are 5 concordant pairs and 1 discordant, so tau is 4 / 6. A constant x or y
    // gives 0 / 0 and so a null.
    const double tau = (concordant - discordant) / std::sqrt((concordant + discordant + tiesX) * (concordant + discordant + tiesY));
    const double x1 = tx.t1, x2 = tx.t2, x3 = tx.t3, y1 = ty.t1, y2 = ty.t2, y3 = ty.t3;
    const double m = static_cast<double>(n);
    // Without ties just the first term remains: for n = 4 it is 4 * 3 * 13 / 18, about 8.67. The
    // last divisor needs n above 2, which pairedSamples ensures.
    const double var = (m * (m - 1) * (2 * m + 5) - x1 - y1) / 18 + x2 * y2 / (2 * m * (m - 1)) +
                       x3 * y3 / (9 * m * (m - 1) * (m - 2));
    const double z = (concordant - discordant) / std::sqrt(var);
    return Result().add("stat", tau).add("pValue", twoSided(Normal(0, 1), z)).done();
}

// shapiroTest(X): the Shapiro-Wilk W and its p-value by Royston's
// approximations (AS R94), as scipy's shapiro; 3 to 5000 values.
ConstantSP shapiroTestBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<double> x = sampleOf(args[0], "shapiroTest", "X", 3);
    const size_t n = x.size();
    if (n > 5000) throw RuntimeException("shapiroTest: X may hold at most 5000 values.");
    // The weights in a belong to positions in sorted order, so the values must be sorted before
    // they are combined.
    std::sort(x.begin(), x.end());
    const double range = x.back() - x.front();
    // Equal values would make the sum of squares, the divisor of W, equal to 0.
    if (!(range > 0)) throw RuntimeException("shapiroTest: X must not be constant.");
    const double dn = static_cast<double>(n);
    std::vector<double> a(n);
    if (n == 3) {
        // For three values the weights are known exactly, so no approximation is used.
        a[0] = -std::sqrt(0.5), a[1] = 0, a[2] = std::sqrt(0.5);
    } else {
        Normal z(0, 1);
        std::vector<double> m(n);
        double mm = 0;
        for (size_t i = 0; i < n; ++i) {
            // Approximate expected value of the i-th smallest of n standard normal values. For n =
            // 10 the first is the quantile of 0.625 / 10.25, about 0.061. The scores are symmetric
            // about 0.
            m[i] = bm::quantile(z, (static_cast<double>(i + 1) - 0.375) / (dn + 0.25));
            mm += m[i] * m[i];
        }
        const double u = 1 / std::sqrt(dn);
        // Evaluates a polynomial in u = 1 / sqrt(n) with the coefficients in rising order of
        // power, the constant term first. The leading coefficient passed below is the scaled score
        // itself, so the remaining terms are a correction that fades as n grows.
        auto poly = [u](std::initializer_list<double> c) {
            double r = 0, p = 1;
            for (double k : c) r += k * p, p *= u;
            return r;
        };
        const double an = poly({m[n - 1] / std::sqrt(mm), 0.221157, -0.147981, -2.071190, 4.434685, -2.706056});
        if (n > 5) {
            const double an1 = poly({m[n - 2] / std::sqrt(mm), 0.042981, -0.293762, -1.752461, 5.682633, -3.582633});
            // Chosen so that the squares of the weights add up to 1: the two outer weights at each
            // end are fixed by the polynomials, and the inner ones are scaled to fill what is
            // left.
            const double phi = (mm - 2 * m[n - 1] * m[n - 1] - 2 * m[n - 2] * m[n - 2]) / (1 - 2 * an * an - 2 * an1 * an1);
            for (size_t i = 2; i + 2 < n; ++i) a[i] = m[i] / std::sqrt(phi);
            // The lower weights mirror the upper ones with the sign reversed. The weights then add
            // up to 0, and shifting the values by a constant does not change the numerator.
            a[n - 1] = an, a[n - 2] = an1, a[0] = -an, a[1] = -an1;
        } else {
            // With 4 or 5 values just the outermost weight at each end is corrected, and the
            // scaling covers the others.
            const double phi = (mm - 2 * m[n - 1] * m[n - 1]) / (1 - 2 * an * an);
            for (size_t i = 1; i + 1 < n; ++i) a[i] = m[i] / std::sqrt(phi);
            a[n - 1] = an, a[0] = -an;
        }
    }
    const double mx = mean(x);
    double num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
        num += a[i] * x[i];
        den += (x[i] - mx) * (x[i] - mx);
    }
    // W compares the spread estimated from the ordered values with the ordinary sum of squares;
    // values close to a normal shape give a W near 1. Rounding could carry it just above 1, where
    // the logarithm and the arcsine below are undefined, so it is capped.
    const double w = std::min(1.0, num * num / den);
    double p;
    if (n == 3) {
        // An exact formula for n = 3, where W lies between 0.75 and 1: the ends give p-values of 0
        // and 1. The floor keeps rounding at 0.75 from giving a negative result.
        p = std::max(0.0, 6 / M_PI * (std::asin(std::sqrt(w)) - std::asin(std::sqrt(0.75))));
    } else if (n <= 11) {
        const double gamma = 0.459 * dn - 2.273;
        const double mu = 0.544 - 0.39978 * dn + 0.025054 * dn * dn - 0.0006714 * dn * dn * dn;
        // The exponential keeps the standard deviation positive whatever the polynomial gives.
        const double sigma = std::exp(1.3822 - 0.77857 * dn + 0.062767 * dn * dn - 0.0020322 * dn * dn * dn);
        const double z = (-std::log(gamma - std::log1p(-w)) - mu) / sigma;
        p = bm::cdf(bm::complement(Normal(0, 1), z));
    } else {
        // For 12 values or more the mean and deviation of log(1 - W) are polynomials in log(n)
        // instead of n.
        const double ln = std::log(dn);
        const double mu = -1.5861 - 0.31082 * ln - 0.083751 * ln * ln + 0.0038915 * ln * ln * ln;
        const double sigma = std::exp(-0.4803 - 0.082676 * ln + 0.0030302 * ln * ln);
        const double z = (std::log1p(-w) - mu) / sigma;
        // A W far below 1 means a poor fit and gives a large z, so just the upper tail counts and
        // twoSided is not used.
        p = bm::cdf(bm::complement(Normal(0, 1), z));
    }
    return Result().add("stat", w).add("pValue", p).done();
}

// The initializer runs while the program's static objects are set up, so the tests are registered
// without a call from elsewhere.
const bool registeredTests = [] {
    // The two numbers of an entry are the fewest and the most arguments. The bodies index the
    // required arguments without checking the size, so lowering a minimum means adding a check to
    // the body.
    const BuiltinEntry entries[] = {
        {"tTest", &tTestBody, 1, 5},                       // as scipy `ttest_1samp` / `ttest_ind`
        {"zTest", &zTestBody, 1, 6},                       // the z test with known sigmas
        {"fTest", &fTestBody, 2, 4},                       // as R `var.test`
        {"chiSquareTest", &chiSquareTestBody, 1, 2},       // as scipy `chisquare` / `chi2_contingency(correction=False)`
        {"mannWhitneyUTest", &mannWhitneyUTestBody, 2, 3}, // as scipy `mannwhitneyu(method="asymptotic")`
        {"ksTest", &ksTestBody, 2, 2},                     // as scipy `ks_2samp(method="asymp")`
        {"anova", &anovaBody, 2, 2},                       // as scipy `f_oneway` over the groups
        {"spearmanr", &spearmanrBody, 2, 2},               // as scipy `spearmanr`
        {"kendall", &kendallBody, 2, 2},                   // as scipy `kendalltau(method="asymptotic")`
        {"shapiroTest", &shapiroTestBody, 1, 1},           // as scipy `shapiro`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
