// The moving window sums of doubles stepped a block of rows at a time
// (lib/window_sum_blocks.h, sums::windowSums and its writers) against the
// same sums stepped row by row with the check at every row (window::slide):
// on data whose windows never need their sums taken again the two give the
// same bits; on data with spikes, cancellations, long runs of nulls and
// values that are not finite, every row is the window's exact sum to within
// the sums' bound, and the block writers (means, totals, counts, with and
// without a least count) give what the row-by-row results give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/window_state.h"

using namespace krv;

namespace {

using Series = std::vector<double>;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Rows {
    Series means, totals;
    std::vector<int> counts;
};

// Every row's mean, total and count, the rows of checked blocks given by
// the block writers (least 0: the first w - 1 rows are not full) or, with
// `each`, one at a time through the per-row emit.
Rows blockRows(const Series& x, int w, INDEX least, bool each) {
    const INDEX n = static_cast<INDEX>(x.size());
    Rows r{Series(n), Series(n), std::vector<int>(n)};
    const INDEX first = w - 1;
    const auto full = [&](INDEX i, const window::SumCount& s) { return least > 0 ? s.count >= least : i >= first; };
    {
        window::SumCount state;
        auto emit = [&](INDEX i, const window::SumCount& s) { r.means[i] = s.average(full(i, s)); };
        if (each) window::slideSumBlocks(x.data(), n, w, state, emit);
        else window::slideSumBlocks(x.data(), n, w, state, emit, window::BlockMeans{r.means.data(), least});
    }
    {
        window::SumCount state;
        auto emit = [&](INDEX i, const window::SumCount& s) { r.totals[i] = s.total(full(i, s)); };
        if (each) window::slideSumBlocks(x.data(), n, w, state, emit);
        else window::slideSumBlocks(x.data(), n, w, state, emit, window::BlockTotals{r.totals.data(), least});
    }
    {
        window::SumCount state;
        auto emit = [&](INDEX i, const window::SumCount& s) { r.counts[i] = s.counted(full(i, s)); };
        if (each) window::slideSumBlocks(x.data(), n, w, state, emit);
        else window::slideSumBlocks(x.data(), n, w, state, emit, window::BlockCounts{r.counts.data(), least});
    }
    return r;
}

// The same stepped row by row, checked at every row.
Rows checkedRows(const Series& x, int w, INDEX least) {
    const INDEX n = static_cast<INDEX>(x.size());
    Rows r{Series(n), Series(n), std::vector<int>(n)};
    window::SumCount state;
    window::slide(x.data(), n, w, state, [&](INDEX i, const window::SumCount& s) {
        const bool full = least > 0 ? s.count >= least : i >= w - 1;
        r.means[i] = s.average(full);
        r.totals[i] = s.total(full);
        r.counts[i] = s.counted(full);
    });
    return r;
}

void expectSameRows(const Rows& got, const Rows& want, const std::string& what) {
    for (size_t i = 0; i < want.means.size(); ++i) {
        ASSERT_TRUE(sameBits(got.means[i], want.means[i])) << what << " mean, row " << i << ": " << got.means[i]
                                                           << " against " << want.means[i];
        ASSERT_TRUE(sameBits(got.totals[i], want.totals[i])) << what << " total, row " << i << ": " << got.totals[i]
                                                             << " against " << want.totals[i];
        ASSERT_EQ(got.counts[i], want.counts[i]) << what << " count, row " << i;
    }
}

struct Data {
    const char* name;
    std::function<double(std::mt19937_64&, INDEX)> value;
};

double nullOr(std::mt19937_64& g, double share, double v) {
    return std::uniform_real_distribution<double>(0, 1)(g) < share ? NULL_DOUBLE : v;
}

// Data whose windows never need a rebuild: the block path must give the
// row-by-row path's bits.
const Data ORDINARY[] = {
    {"uniform", [](std::mt19937_64& g, INDEX) { return std::uniform_real_distribution<double>(0, 1)(g); }},
    {"normal(100, 5) with nulls",
     [](std::mt19937_64& g, INDEX) { return nullOr(g, 0.05, std::normal_distribution<double>(100, 5)(g)); }},
    {"cents", [](std::mt19937_64& g, INDEX) {
         return static_cast<double>(std::uniform_int_distribution<int>(1, 1000000)(g)) / 100;
     }},
};

// Data that needs rebuilds, or whose sums are not finite.
const Data HARD[] = {
    {"spikes of 1e20", [](std::mt19937_64& g, INDEX i) {
         return i % 997 == 500 ? 1e20 : nullOr(g, 0.05, std::normal_distribution<double>(100, 5)(g));
     }},
    {"a spike and its negative in every block", [](std::mt19937_64& g, INDEX i) {
         // Rebuilds at every spike: the window's exact sum is kept instead.
         return i % 128 == 127 ? 1e20 : i % 128 == 0 && i > 0 ? -1e20 : std::normal_distribution<double>(0, 1)(g);
     }},
    {"runs that cancel", [](std::mt19937_64& g, INDEX i) {
         const double v = std::uniform_real_distribution<double>(0, 1)(g);
         return (i / 300) % 2 == 0 ? v : (i % 2 == 0 ? 1e6 : -1e6);
     }},
    {"long runs of nulls", [](std::mt19937_64& g, INDEX i) {
         return (i / 150) % 3 == 1 ? NULL_DOUBLE : std::uniform_real_distribution<double>(-1, 1)(g);
     }},
    {"near the limits", [](std::mt19937_64& g, INDEX i) {
         return i % 211 == 7 ? 1e308 : i % 211 == 9 ? -1e308 : std::uniform_real_distribution<double>(0, 1)(g);
     }},
    {"infinities", [](std::mt19937_64& g, INDEX i) {
         const double inf = std::numeric_limits<double>::infinity();
         return i % 401 == 3 ? inf : i % 401 == 200 ? -inf : std::uniform_real_distribution<double>(0, 1)(g);
     }},
};

const int WINDOWS[] = {1, 2, 20, 127, 128, 129, 300};
const INDEX LEASTS[] = {0, 1, 15};

Series make(const Data& d, INDEX n, unsigned seed) {
    std::mt19937_64 g(seed);
    Series x(n);
    for (INDEX i = 0; i < n; ++i) x[i] = d.value(g, i);
    return x;
}

TEST(WindowSumBlocks, OrdinaryDataGivesTheRowByRowBits) {
    for (const Data& d : ORDINARY) {
        const Series x = make(d, 3000, 7);
        for (int w : WINDOWS) {
            for (INDEX least : LEASTS) {
                const std::string what = std::string(d.name) + ", window " + std::to_string(w) + ", least " +
                                         std::to_string(least);
                const Rows want = checkedRows(x, w, least);
                expectSameRows(blockRows(x, w, least, false), want, what + ", writers");
                expectSameRows(blockRows(x, w, least, true), want, what + ", each row");
            }
        }
    }
}

// The window's exact sum: +-inf where it holds an infinity of one sign, NaN
// where it holds both; `overflow` where its finite values' sum leaves the
// doubles (such sums have tests of their own).
double exactWindowSum(const Series& x, INDEX i, int w, INDEX& count, bool& overflow) {
    window::ExactSum exact;
    count = 0;
    bool up = false, down = false;
    for (INDEX j = std::max<INDEX>(0, i - w + 1); j <= i; ++j) {
        const double v = x[j];
        if (v == NULL_DOUBLE) continue;
        ++count;
        if (v == std::numeric_limits<double>::infinity()) up = true;
        else if (v == -std::numeric_limits<double>::infinity()) down = true;
        else exact.add(v * 0x1p-64);  // in units where no partial sum overflows
    }
    double rest = 0;
    const double total = exact.rounded(rest) * 0x1p64;
    overflow = !std::isfinite(total);
    if (up && down) return std::numeric_limits<double>::quiet_NaN();
    if (up) return std::numeric_limits<double>::infinity();
    if (down) return -std::numeric_limits<double>::infinity();
    return total;
}

TEST(WindowSumBlocks, HardDataGivesExactSumsAndTheWritersAgree) {
    for (const Data& d : HARD) {
        const Series x = make(d, 4000, 11);
        for (int w : WINDOWS) {
            const std::string what = std::string(d.name) + ", window " + std::to_string(w);
            const Rows got = blockRows(x, w, 0, false);
            expectSameRows(got, blockRows(x, w, 0, true), what + ": writers against each row");
            for (INDEX i = w - 1; i < static_cast<INDEX>(x.size()); ++i) {
                INDEX count = 0;
                bool overflow = false;
                const double want = exactWindowSum(x, i, w, count, overflow);
                ASSERT_EQ(got.counts[i], count) << what << ", row " << i;
                const double total = got.totals[i];
                if (count == 0 || std::isnan(want)) {
                    // A window without a value, or holding both infinities, has no sum.
                    ASSERT_EQ(total, NULL_DOUBLE) << what << ", row " << i;
                    continue;
                }
                if (std::isinf(want)) {
                    ASSERT_EQ(total, want) << what << ", row " << i;
                    continue;
                }
                if (overflow) continue;
                // The exact sum to within a few units of its last place.
                ASSERT_LE(std::fabs(total - want), 0x1p-50 * std::fabs(want) + 1e-300)
                    << what << ", row " << i << ": " << total << " against " << want;
            }
        }
    }
}

}  // namespace
