/*
 * Checks block-wise iterators over columns: which blocks a step or a jump reads, and where the
 * current pointer, position and block bounds end up. Tests of read counts wrap the column in
 * CountingVector, since right values alone would not reveal an extra read. Plain columns give one
 * value at current, while array columns give a row as valueCount values starting there.
 */
#include <gtest/gtest.h>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krvplugin/ColumnIterator.h"
#include "support/backtest_helpers.h"

using namespace krv;
using bttest::CountingVector;

namespace {

using Reads = std::vector<std::pair<int, int>>;

}  // namespace

// Construction loads rows 0 to 511, and stepping past them loads the rest. The second request is
// cut to the 1000 - 512 = 488 rows left.
TEST(ColumnIterator, SteppingReadsOneBlockAtATime) {
    ObjectPtr<CountingVector> col(new CountingVector(bttest::sequence(1000)));
    VectorIterator<long long> it(col);
    long long sum = 0, rows = 0;
    while (it.valid()) {
        sum += *it.current;
        ++rows;
        it.step();
    }
    EXPECT_EQ(rows, 1000);
    EXPECT_EQ(sum, 999 * 1000 / 2);
    EXPECT_EQ(col->reads, (Reads{{0, 512}, {512, 488}}));
}

TEST(ColumnIterator, PositioningInsideTheBlockReadsNothing) {
    ObjectPtr<CountingVector> col(new CountingVector(bttest::sequence(5000)));
    VectorIterator<long long> it(col);
    // Row 600 lies outside the first block, so a new one starts exactly there, not at a multiple
    // of 512, and ends before 600 + 512 = 1112.
    it.setIndex(600);
    EXPECT_EQ(it.blockStart, 600u);
    EXPECT_EQ(it.blockEnd, 1112u);
    // Rows 601, 1111 and 600 all lie in [600, 1112), so moving forward or back among them must add
    // no read.
    it.setIndex(601);
    it.setIndex(1111);
    EXPECT_EQ(*it.current, 1111);
    it.setIndex(600);
    EXPECT_EQ(*it.current, 600);
    EXPECT_EQ(col->reads, (Reads{{0, 512}, {600, 512}}));
    // Past the end: current is cleared and the position kept.
    it.setIndex(5000);
    EXPECT_EQ(it.current, nullptr);
    EXPECT_EQ(it.position, 600u);
}

TEST(ColumnIterator, BlockSizesAndRawDecimals) {
    // The block sizes of 1024, 512 and 256 elements each come to 4096 bytes, for values of 4, 8
    // and 16 bytes, however few rows the column has.
    EXPECT_EQ(VectorIterator<int>(krvtest::ints({1, 2}, DT_DATE)).blockSize, 1024u);
    EXPECT_EQ(VectorIterator<double>(krvtest::doubles({1})).blockSize, 512u);
    VectorSP dec = Util::createVector(DT_DECIMAL128, 0, 2, true, 4);
    dec->append(ConstantSP(new Decimal128(4, 12345)));
    VectorIterator<int128> d(dec);
    EXPECT_EQ(d.blockSize, 256u);
    EXPECT_EQ(*d.current, 12345);  // at the column's own scale
    VectorIterator<long long> empty(Util::createVector(DT_LONG, 0));
    EXPECT_EQ(empty.current, nullptr);
    VectorIterator<KalvString*> text(krvtest::strings({"a", "bc"}, DT_SYMBOL));
    text.step();
    EXPECT_EQ(**text.current, "bc");
}

TEST(ColumnIterator, ArrayRowsInAnyOrder) {
    // The lengths give ends 2, 3 and 6. The orders below include backward jumps and a repeated
    // row, each on a fresh iterator.
    VectorSP col = bttest::arrayColumn(krvtest::doubles({1, 2, 3, 4, 5, 6}), {2, 1, 3});
    const std::vector<std::vector<double>> expected = {{1, 2}, {3}, {4, 5, 6}};
    for (std::vector<size_t> order : {std::vector<size_t>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 2, 0}}) {
        VectorIterator<std::vector<double>> it(col);
        for (size_t row : order) {
            it.setIndex(row);
            ASSERT_EQ(it.valueCount, static_cast<long long>(expected[row].size())) << row;
            EXPECT_EQ(std::vector<double>(it.current, it.current + it.valueCount), expected[row]) << row;
            EXPECT_EQ(it.current, it.blockData);
        }
    }
    VectorIterator<std::vector<double>> it(col);
    it.setIndex(1);
    // Unlike the plain iterator, which clears current past the end, this one keeps row 1 and its
    // single value.
    it.setIndex(3);  // past the end: nothing changes
    EXPECT_EQ(it.position, 1u);
    EXPECT_EQ(it.valueCount, 1);
}

TEST(ColumnIterator, ArrayColumnsTheBlockArithmeticCouldNotRead) {
    EXPECT_THROW(VectorIterator<std::vector<double>>(krvtest::doubles({1})), RuntimeException);
    // No rows: positions nowhere.
    VectorIterator<std::vector<double>> none(bttest::arrayColumn(Util::createVector(DT_DOUBLE, 0), {}));
    EXPECT_EQ(none.current, nullptr);
    EXPECT_EQ(none.valueCount, 0);
    EXPECT_GE(none.blockSize, 2u);

    // Fewer values than rows (average 0).
    VectorIterator<std::vector<long long>> sparse(bttest::arrayColumn(krvtest::longs({7}), {0, 1, 0, 0}));
    // One value over four rows averages to 0 in integer division. Empty rows must report 0 values
    // and not borrow the 7 of row 1.
    std::vector<long long> counts;
    for (size_t r = 0; r < 4; ++r) {
        sparse.setIndex(r);
        counts.push_back(sparse.valueCount);
    }
    EXPECT_EQ(counts, (std::vector<long long>{0, 1, 0, 0}));
    sparse.setIndex(1);
    EXPECT_EQ(*sparse.current, 7);

    // Rows longer than half the budget: at least two rows per block, and the
    // buffer grows for a block of longer rows.
    std::vector<double> values;
    // The rows hold 1810 values, 362 on average, yet a block still takes two rows. Each value
    // equals its flat offset.
    std::vector<int> lengths = {300, 300, 300, 900, 10};
    for (int n : lengths)
        for (int i = 0; i < n; ++i) values.push_back(static_cast<double>(values.size()));
    ObjectPtr<CountingVector> flat(new CountingVector(krvtest::doubles(values)));
    VectorIterator<std::vector<double>> wide(bttest::arrayColumn(flat, lengths));
    EXPECT_EQ(wide.blockSize, 2u);
    // Flat offset of the row's first value; comparing the row's first and last values catches both
    // a shift and a short copy.
    double start = 0;
    for (size_t r = 0; r < lengths.size(); ++r) {
        wide.setIndex(r);
        ASSERT_EQ(wide.valueCount, lengths[r]);
        EXPECT_EQ(wide.current[0], start);
        EXPECT_EQ(wide.current[lengths[r] - 1], start + lengths[r] - 1);
        start += lengths[r];
    }
    // The last row reached from outside the block shows exactly that row.
    wide.setIndex(0);
    wide.setIndex(4);
    EXPECT_EQ(wide.valueCount, 10);
    // The last row starts after 300 + 300 + 300 + 900 = 1800 values.
    EXPECT_EQ(wide.current[0], 1800);
}
