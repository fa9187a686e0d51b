// The copies of a where's rows taken straight from the comparison
// (ops/select_copy.h): the kernels the machine runs (AVX-512 where it has
// it) and the portable ones both give each block's count and each column's
// kept units exactly as an element-by-element comparison picks them, for
// every operator, units of every width, densities from none to all, blocks
// cut short, NaN, the infinities, signed zeros and the null sentinels.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/types.h"
#include "ops/select_copy.h"

using namespace krv;
using namespace krv::opimpl;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
const SelectOp OPS[] = {SelectOp::Lt, SelectOp::Le, SelectOp::Gt, SelectOp::Ge};

// Rows: several blocks and a last one cut short.
constexpr INDEX N = 4 * COPY_BLOCK + 517;

// Values of x around c: below, equal, above, with the given share above,
// and (unless all or none are above) the type's special values sprinkled in.
std::vector<double> keyValues(double c, double above, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> x(N);
    for (INDEX i = 0; i < N; ++i) x[i] = u(rng) < above ? c + 1 + u(rng) : c - u(rng);
    const double specials[] = {NaN, Inf, -Inf, 0.0, -0.0, NULL_DOUBLE, DBL_MAX, c};
    if (above > 0 && above < 1) {
        for (INDEX i = 3; i < N; i += 97) x[i] = specials[(i / 97) % 8];
    }
    return x;
}

template <class T>
std::vector<T> keyValues(T c, double above, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<T> x(N);
    for (INDEX i = 0; i < N; ++i) x[i] = u(rng) < above ? c + 1 + static_cast<T>(rng() % 5) : c - static_cast<T>(rng() % 5);
    const T specials[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), c, static_cast<T>(c + 1),
                          static_cast<T>(c - 1)};
    if (above > 0 && above < 1) {
        for (INDEX i = 3; i < N; i += 89) x[i] = specials[(i / 89) % 5];
    }
    return x;
}

template <class T>
bool holds(SelectOp op, T x, T c) {
    return op == SelectOp::Lt ? x < c : op == SelectOp::Le ? x <= c : op == SelectOp::Gt ? x > c : x >= c;
}

// Columns of random units of every width, each with room for every row.
struct Columns {
    std::vector<std::vector<unsigned char>> src, dst;
    std::vector<CopyColumn> list;
};

Columns randomColumns(std::mt19937_64& rng) {
    Columns c;
    for (int width : {1, 2, 4, 8, 16}) {
        std::vector<unsigned char> s(static_cast<size_t>(N) * width);
        for (auto& b : s) b = static_cast<unsigned char>(rng());
        c.src.push_back(std::move(s));
        c.dst.emplace_back(static_cast<size_t>(N) * width + 64, 0xAB);
    }
    for (size_t i = 0; i < c.src.size(); ++i) {
        c.list.push_back({c.src[i].data(), c.dst[i].data(), static_cast<int>(c.src[i].size() / N)});
    }
    return c;
}

// The units of the kept rows of a column, as an element-by-element pass picks them.
std::vector<unsigned char> expectedUnits(const CopyColumn& col, const std::vector<INDEX>& rows) {
    std::vector<unsigned char> out;
    const auto* s = static_cast<const unsigned char*>(col.src);
    for (INDEX r : rows) out.insert(out.end(), s + static_cast<size_t>(r) * col.width, s + static_cast<size_t>(r + 1) * col.width);
    return out;
}

void expectCopied(const Columns& cols, const std::vector<INDEX>& rows, const std::string& what) {
    for (const CopyColumn& col : cols.list) {
        const std::vector<unsigned char> want = expectedUnits(col, rows);
        const auto* d = static_cast<const unsigned char*>(col.dst);
        if (!want.empty()) {
            ASSERT_EQ(0, std::memcmp(d, want.data(), want.size())) << what << ", width " << col.width;
        }
        // Nothing written past the kept rows.
        EXPECT_EQ(0xAB, d[want.size()]) << what << ", width " << col.width;
    }
}

void reset(Columns& cols) {
    for (auto& d : cols.dst) std::fill(d.begin(), d.end(), 0xAB);
}

template <class T>
void checkKernels(T c, double above, std::mt19937_64& rng) {
    const std::vector<T> x = keyValues(c, above, rng);
    Columns cols = randomColumns(rng);
    // The compared column selected too (copied as it is compared).
    std::vector<unsigned char> keyDst(sizeof(T) * N + 64, 0xAB);
    cols.list.push_back({x.data(), keyDst.data(), static_cast<int>(sizeof(T))});
    for (SelectOp op : OPS) {
        const std::string what = "op " + std::to_string(static_cast<int>(op)) + ", c " + std::to_string(c) +
                                 ", share above " + std::to_string(above);
        std::vector<INDEX> rows;
        std::vector<int> want((N + COPY_BLOCK - 1) / COPY_BLOCK, 0);
        for (INDEX i = 0; i < N; ++i) {
            if (holds(op, x[i], c)) {
                rows.push_back(i);
                ++want[i / COPY_BLOCK];
            }
        }
        // Counts: the chosen kernels and the portable ones.
        std::vector<int> counts(want.size(), -1), portable(want.size(), -1);
        EXPECT_EQ(static_cast<INDEX>(rows.size()), countBlocks(op, x.data(), N, c, counts.data())) << what;
        EXPECT_EQ(static_cast<INDEX>(rows.size()), selectimpl::countBlocksPortable(op, x.data(), N, c, portable.data()))
            << what;
        EXPECT_EQ(want, counts) << what;
        EXPECT_EQ(want, portable) << what;

        // Copies with the counts, from a morsel's first block on: the
        // chosen kernels, then the portable ones block by block.
        reset(cols);
        std::fill(keyDst.begin(), keyDst.end(), 0xAB);
        copyWhere(op, x.data(), 0, N, c, counts.data(), cols.list.data(), static_cast<int>(cols.list.size()), 0);
        expectCopied(cols, rows, what + ", counted");
        reset(cols);
        std::fill(keyDst.begin(), keyDst.end(), 0xAB);
        INDEX at = 0;
        for (INDEX start = 0, b = 0; start < N; start += COPY_BLOCK, ++b) {
            const int len = static_cast<int>(std::min<INDEX>(COPY_BLOCK, N - start));
            at += selectimpl::copyBlockPortable(op, x.data(), start, len, c, b % 2 ? counts[b] : -1, cols.list.data(),
                                                static_cast<int>(cols.list.size()), at);
        }
        EXPECT_EQ(static_cast<INDEX>(rows.size()), at) << what;
        expectCopied(cols, rows, what + ", portable");

        // Without counts, with room for about one block at a time: each
        // stop leaves a block that might not fit.
        reset(cols);
        std::fill(keyDst.begin(), keyDst.end(), 0xAB);
        at = 0;
        INDEX room = COPY_BLOCK / 2, from = 0;
        int stops = 0;
        while ((from = copyWhereUpTo(op, x.data(), from, N, c, cols.list.data(), static_cast<int>(cols.list.size()),
                                     at, room)) < N) {
            EXPECT_LT(room - at, std::min<INDEX>(COPY_BLOCK, N - from)) << what;
            EXPECT_EQ(0, from % COPY_BLOCK) << what;
            room = at + COPY_BLOCK;
            ++stops;
        }
        EXPECT_GT(stops, 0) << what;
        EXPECT_EQ(static_cast<INDEX>(rows.size()), at) << what;
        expectCopied(cols, rows, what + ", up to the room");
    }
}

TEST(SelectCopy, DoubleCountsAndCopiesAreTheComparisons) {
    std::mt19937_64 rng(7);
    for (double above : {0.0, 0.01, 0.5, 0.99, 1.0}) {
        for (double c : {109.0, 0.0, -0.0, -1.5}) checkKernels(c, above, rng);
    }
    // Constants the block-wise sign test cannot take: compared element by element.
    for (double c : {Inf, -Inf, NaN, NULL_DOUBLE}) checkKernels(c, 0.5, rng);
}

TEST(SelectCopy, IntegralCountsAndCopiesAreTheComparisons) {
    std::mt19937_64 rng(11);
    for (double above : {0.0, 0.01, 0.5, 0.99, 1.0}) {
        for (int c : {0, 1000, -7}) checkKernels<int>(c, above, rng);
        for (long long c : {0LL, 1LL << 40, -(1LL << 33)}) checkKernels<long long>(c, above, rng);
    }
    // The extremes: the null sentinel (the smallest value) and the largest.
    checkKernels<int>(INT_MIN + 6, 0.5, rng);
    checkKernels<int>(INT_MAX - 6, 0.5, rng);
    checkKernels<long long>(LLONG_MIN + 6, 0.5, rng);
    checkKernels<long long>(LLONG_MAX - 6, 0.5, rng);
}

TEST(SelectCopy, ShortInputsAndNoRows) {
    std::mt19937_64 rng(3);
    for (INDEX n : {0, 1, 7, 8, 15, 16, 17, 1023, 1024, 1025}) {
        std::vector<double> x(static_cast<size_t>(n));
        for (auto& v : x) v = static_cast<double>(rng() % 10);
        std::vector<int> qty(static_cast<size_t>(n));
        for (auto& v : qty) v = static_cast<int>(rng());
        std::vector<int> out(static_cast<size_t>(n) + 16, -1);
        std::vector<double> outX(static_cast<size_t>(n) + 16, -1);
        std::vector<int> counts(2, 0);
        const INDEX kept = countBlocks(SelectOp::Ge, x.data(), n, 5.0, counts.data());
        CopyColumn cols[] = {{qty.data(), out.data(), 4}, {x.data(), outX.data(), 8}};
        INDEX at = 0;
        EXPECT_EQ(n, copyWhereUpTo(SelectOp::Ge, x.data(), 0, n, 5.0, cols, 2, at, n));
        EXPECT_EQ(kept, at);
        INDEX k = 0;
        for (INDEX i = 0; i < n; ++i) {
            if (x[i] >= 5.0) {
                EXPECT_EQ(qty[i], out[k]);
                EXPECT_EQ(x[i], outX[k]);
                ++k;
            }
        }
        EXPECT_EQ(-1, out[k]) << n;
        EXPECT_EQ(-1.0, outX[k]) << n;
    }
}

}  // namespace
