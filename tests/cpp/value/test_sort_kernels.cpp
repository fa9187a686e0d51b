// Stable orders of numeric keys (radix sort of their bits, and the
// comparison sort split over the worker pool): the order std::stable_sort
// finds with the keys' <, for equal keys, nulls, -0.0 and 0.0, extreme
// integers and NaN, ascending and descending, at several pool sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "krv/types.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "vector/sort_kernels.h"

using namespace krv;
using krvtest::PoolSize;

namespace {

template <class K>
std::vector<INDEX> expectedOrder(const std::vector<K>& keys, bool ascending) {
    std::vector<INDEX> order(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<INDEX>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](INDEX a, INDEX b) { return ascending ? keys[a] < keys[b] : keys[b] < keys[a]; });
    return order;
}

template <class K>
void expectStableOrder(const std::vector<K>& keys, const char* what) {
    for (bool ascending : {true, false}) {
        const std::vector<INDEX> expected = expectedOrder(keys, ascending);
        for (int workers : {1, 4}) {
            PoolSize ps(workers);
            std::vector<INDEX> order(keys.size(), -1);
            vecimpl::stableOrder(keys.data(), static_cast<INDEX>(keys.size()), ascending, order.data());
            ASSERT_EQ(order, expected) << what << " n=" << keys.size() << " ascending=" << ascending
                                       << " workers=" << workers;
        }
    }
}

uint64_t next(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

}  // namespace

TEST(SortKernels, NumericKeysInTheOrderOfAStableSort) {
    for (INDEX n : {INDEX(100), vecimpl::RADIX_MIN + 3, pool::PARALLEL_MIN * 2 + 5}) {
        uint64_t x = 12345;
        std::vector<long long> ints(static_cast<size_t>(n));
        std::vector<double> doubles(static_cast<size_t>(n));
        for (INDEX i = 0; i < n; ++i) {
            const uint64_t r = next(x);
            // Few distinct values (many ties), negatives, the extremes and the nulls.
            switch (r % 8) {
                case 0: ints[i] = std::numeric_limits<long long>::min(); break;  // the null LONG
                case 1: ints[i] = std::numeric_limits<long long>::max(); break;
                default: ints[i] = static_cast<long long>(r % 50) - 25;
            }
            switch (r % 9) {
                case 0: doubles[i] = -0.0; break;
                case 1: doubles[i] = 0.0; break;
                case 2: doubles[i] = -std::numeric_limits<double>::max(); break;  // the null DOUBLE
                case 3: doubles[i] = std::numeric_limits<double>::infinity(); break;
                case 4: doubles[i] = -std::numeric_limits<double>::denorm_min(); break;
                default: doubles[i] = static_cast<double>(r % 1000) / 7.0 - 60.0;
            }
        }
        expectStableOrder(ints, "integers");
        expectStableOrder(doubles, "doubles");
        // Distinct keys over the whole range.
        for (INDEX i = 0; i < n; ++i) ints[i] = static_cast<long long>(next(x));
        expectStableOrder(ints, "wide integers");
    }
}

TEST(SortKernels, DoublesWithANaNAreOrderedByComparison) {
    std::vector<double> keys(vecimpl::RADIX_MIN * 2);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<double>((i * 7919) % 1000);
    keys[keys.size() / 2] = std::nan("");
    for (bool ascending : {true, false}) {
        std::vector<INDEX> order(keys.size());
        vecimpl::stableOrder(keys.data(), static_cast<INDEX>(keys.size()), ascending, order.data());
        EXPECT_EQ(order, expectedOrder(keys, ascending));
    }
}

// Long inputs whose keys bunch in one value of their top digit (the pass
// by that digit leaves one bucket with most rows, sorted again by parts),
// spread evenly (many small buckets sorted in cache), or all equal; 32-bit
// keys read in place. Doubles of one binade, like prices, differ only in
// their lower bits.
TEST(SortKernels, LongInputsBunchedSpreadAndEqual) {
    const INDEX n = pool::PARALLEL_MIN * 4 + 77;
    uint64_t x = 987654321;
    std::vector<long long> bunched(static_cast<size_t>(n)), equal(static_cast<size_t>(n), 42);
    std::vector<int> ints(static_cast<size_t>(n));
    std::vector<double> prices(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        const uint64_t r = next(x);
        bunched[i] = r % 10 == 0 ? static_cast<long long>(r >> 4) : static_cast<long long>((1LL << 40) + (r % 5000));
        ints[i] = r % 13 == 0 ? std::numeric_limits<int>::min() : static_cast<int>(r >> 33) - (1 << 30);
        prices[i] = 100.0 + static_cast<double>(r % 1000003) / 100000.0;
    }
    expectStableOrder(bunched, "bunched");
    expectStableOrder(equal, "equal");
    expectStableOrder(ints, "32-bit");
    expectStableOrder(prices, "prices");
    // Few distinct keys (told apart by one digit), and inputs already in
    // order or in the reverse order, with and without equal keys.
    std::vector<long long> few(static_cast<size_t>(n)), strictly(static_cast<size_t>(n));
    std::vector<double> fewDoubles(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        const uint64_t r = next(x);
        few[i] = static_cast<long long>(r % 16);
        fewDoubles[i] = static_cast<double>(r % 5) - 2.0;
        strictly[i] = static_cast<long long>(i) * 3 - 7;
    }
    expectStableOrder(few, "few");
    expectStableOrder(fewDoubles, "few doubles");
    expectStableOrder(strictly, "strictly rising");
    std::reverse(strictly.begin(), strictly.end());
    expectStableOrder(strictly, "strictly falling");
    std::sort(few.begin(), few.end());
    expectStableOrder(few, "rising with ties");
    std::reverse(few.begin(), few.end());
    expectStableOrder(few, "falling with ties");
}

namespace {

// Bits of a value: 0.0 and -0.0 told apart.
template <class T>
std::vector<uint64_t> bitsOf(const std::vector<T>& values) {
    std::vector<uint64_t> bits(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        uint64_t b = 0;
        std::memcpy(&b, &values[i], sizeof(T));
        bits[i] = b;
    }
    return bits;
}

// sortValues gives what the stable order gathers, bit for bit, on 1 and 4
// workers, both ways.
template <class T>
void expectSortedValues(const std::vector<T>& values, const char* what) {
    for (bool ascending : {true, false}) {
        std::vector<T> expected;
        for (INDEX i : expectedOrder(values, ascending)) expected.push_back(values[static_cast<size_t>(i)]);
        for (int workers : {1, 4}) {
            PoolSize ps(workers);
            std::vector<T> out(values.size());
            ASSERT_TRUE(vecimpl::sortValues(values.data(), static_cast<INDEX>(values.size()), ascending, out.data()))
                << what;
            ASSERT_EQ(bitsOf(out), bitsOf(expected))
                << what << " n=" << values.size() << " ascending=" << ascending << " workers=" << workers;
        }
    }
}

}  // namespace

// Values sorted without their rows (sort): 32-bit and 64-bit units, nulls,
// extremes, ties, -0.0 among 0.0 (kept in input order), values spread,
// bunched and all equal, short and long (split over the workers).
TEST(SortKernels, ValuesSortedAsTheStableOrderGathersThem) {
    for (INDEX n : {vecimpl::RADIX_MIN, vecimpl::RADIX_PARALLEL_MIN + 9, pool::PARALLEL_MIN * 3 + 5}) {
        uint64_t x = 4242;
        std::vector<int> ints(static_cast<size_t>(n)), fewInts(static_cast<size_t>(n));
        std::vector<long long> longs(static_cast<size_t>(n)), bunched(static_cast<size_t>(n));
        std::vector<double> doubles(static_cast<size_t>(n)), prices(static_cast<size_t>(n)), zeros(static_cast<size_t>(n));
        for (INDEX i = 0; i < n; ++i) {
            const uint64_t r = next(x);
            ints[i] = r % 11 == 0 ? std::numeric_limits<int>::min() : static_cast<int>(r >> 32);
            fewInts[i] = r % 7 == 0 ? std::numeric_limits<int>::max() : static_cast<int>(r % 5) - 2;
            longs[i] = r % 10 == 0 ? std::numeric_limits<long long>::min() : static_cast<long long>(next(x));
            bunched[i] = r % 10 == 0 ? static_cast<long long>(r >> 4) : static_cast<long long>((1LL << 40) + (r % 5000));
            switch (r % 9) {
                case 0: doubles[i] = -0.0; break;
                case 1: doubles[i] = 0.0; break;
                case 2: doubles[i] = -std::numeric_limits<double>::max(); break;  // the null DOUBLE
                case 3: doubles[i] = std::numeric_limits<double>::infinity(); break;
                case 4: doubles[i] = -std::numeric_limits<double>::infinity(); break;
                case 5: doubles[i] = -std::numeric_limits<double>::denorm_min(); break;
                default: doubles[i] = static_cast<double>(static_cast<long long>(r >> 20)) / 1e9 - 4e3;
            }
            prices[i] = 100.0 + static_cast<double>(r % 1000003) / 100000.0;
            zeros[i] = r % 3 == 0 ? -0.0 : 0.0;
        }
        expectSortedValues(ints, "ints");
        expectSortedValues(fewInts, "few ints");
        expectSortedValues(longs, "longs");
        expectSortedValues(bunched, "bunched");
        expectSortedValues(doubles, "doubles");
        expectSortedValues(prices, "prices");
        expectSortedValues(zeros, "zeros");
        expectSortedValues(std::vector<double>(static_cast<size_t>(n), 2.5), "equal");
        // Few distinct values: a run of each, -0.0 among them.
        std::vector<double> fewDoubles(static_cast<size_t>(n));
        for (INDEX i = 0; i < n; ++i) {
            const uint64_t r = next(x);
            fewDoubles[i] = r % 6 == 0 ? -0.0 : static_cast<double>(r % 5) - 2.0;
            fewInts[i] = static_cast<int>(r % 9);
            longs[i] = static_cast<long long>(r % 3) * 1000;
        }
        expectSortedValues(fewDoubles, "few doubles");
        expectSortedValues(fewInts, "few ints in one digit");
        expectSortedValues(longs, "few longs");
        std::sort(fewDoubles.begin(), fewDoubles.end());
        expectSortedValues(fewDoubles, "sorted few doubles");
        std::reverse(fewDoubles.begin(), fewDoubles.end());
        expectSortedValues(fewDoubles, "reversed few doubles");
        // Already in order, and in reverse.
        std::sort(prices.begin(), prices.end());
        expectSortedValues(prices, "sorted prices");
        std::reverse(prices.begin(), prices.end());
        expectSortedValues(prices, "reversed prices");
    }
}

// A NaN, or too few values for a radix sort: left to the order (false,
// nothing written).
TEST(SortKernels, ValuesNotSortedWithoutTheirOrder) {
    std::vector<double> values(vecimpl::RADIX_MIN * 2, 1.5);
    values[77] = std::nan("");
    std::vector<double> out(values.size(), 9.0);
    EXPECT_FALSE(vecimpl::sortValues(values.data(), static_cast<INDEX>(values.size()), true, out.data()));
    EXPECT_FALSE(vecimpl::sortValues(values.data(), vecimpl::RADIX_MIN - 1, true, out.data()));
    EXPECT_EQ(out, std::vector<double>(values.size(), 9.0));
}

// Ranks counted into place: the order of a stable sort, ascending and
// descending, on one worker and split over four; ranks outside the counted
// range are left to the other orders.
TEST(SortKernels, RanksCountedInTheOrderOfAStableSort) {
    for (INDEX n : {INDEX(7), vecimpl::RADIX_MIN + 3, pool::PARALLEL_MIN * 2 + 5}) {
        for (int spread : {1, 3, 100, 5000}) {
            uint64_t x = 777 + static_cast<uint64_t>(spread);
            std::vector<int> ranks(static_cast<size_t>(n));
            for (int& r : ranks) r = static_cast<int>(next(x) % static_cast<uint64_t>(spread));
            for (bool ascending : {true, false}) {
                const std::vector<INDEX> expected = expectedOrder(ranks, ascending);
                for (int workers : {1, 4}) {
                    PoolSize ps(workers);
                    std::vector<INDEX> order(ranks.size(), -1);
                    ASSERT_TRUE(vecimpl::stableOrderOfRanks(ranks.data(), n, ascending, order.data()));
                    ASSERT_EQ(order, expected) << "n=" << n << " spread=" << spread << " ascending=" << ascending
                                               << " workers=" << workers;
                }
            }
        }
    }
    std::vector<int> wide = {3, vecimpl::RANK_COUNTING_MAX, 1}, negative = {2, -1, 0};
    std::vector<INDEX> order(3, -1);
    EXPECT_FALSE(vecimpl::stableOrderOfRanks(wide.data(), 3, true, order.data()));
    EXPECT_FALSE(vecimpl::stableOrderOfRanks(negative.data(), 3, true, order.data()));
    EXPECT_EQ(order, std::vector<INDEX>(3, -1));
}
