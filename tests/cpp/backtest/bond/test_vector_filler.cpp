// The block-copy column builder of the exchange snapshot message.
#include <gtest/gtest.h>

#include "Bond/BondCffexSnapshot.h"
#include "support/test_helpers.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

TEST(VectorFiller, RefillsGrowsAndLeavesNothingBehind) {
    VectorSP v = Util::createVector(DT_DOUBLE, 0, 4);
    VectorFiller<8> filler;
    filler.setVector(v);
    const int capacity = filler.capacity();
    const double first[] = {1.5, 2.5, 3.5};
    filler.fill(first, 3);
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"1.5", "2.5", "3.5"}));
    EXPECT_EQ(filler.capacity(), capacity);  // within capacity: same storage
    std::vector<double> many(100);
    for (int i = 0; i < 100; ++i) many[i] = i;
    filler.fill(many.data(), 100);  // growth fetches the storage again
    EXPECT_EQ(v->size(), 100);
    EXPECT_GE(filler.capacity(), 100);
    EXPECT_EQ(v->getDouble(99), 99.0);
    const double one[] = {7.0};
    filler.fill(one, 1);  // a shorter symbol keeps none of the earlier elements
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"7"}));
    filler.fill(nullptr, 0);
    EXPECT_EQ(v->size(), 0);
}

TEST(VectorFiller, AVectorGrownBehindTheBuilderGetsTheNextFillInItsNewStorage) {
    VectorSP v = Util::createVector(DT_DOUBLE, 0, 2);
    VectorFiller<8> filler;
    filler.setVector(v);
    const double two[] = {1.0, 2.0};
    filler.fill(two, 2);
    // A strategy appends far past the capacity: the vector moves its elements.
    std::vector<double> more(1000, 9.0);
    v->appendDouble(more.data(), 1000);
    ASSERT_EQ(v->size(), 1002);
    const double next[] = {3.0, 4.0};
    filler.fill(next, 2);
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"3", "4"}));
    // And once more without any change in between.
    filler.fill(two, 2);
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"1", "2"}));
    // Another holder of the storage (a zero-copy view) seen by a fill does
    // not hide a later move.
    std::shared_ptr<void> view = v->shareStorage();
    filler.fill(next, 2);
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"3", "4"}));
    const void* before = v->getDataArray();
    std::vector<double> many(100000, 9.0);
    v->appendDouble(many.data(), 100000);
    ASSERT_NE(v->getDataArray(), before);
    filler.fill(two, 2);
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"1", "2"}));
}

TEST(VectorFiller, IntColumnsAndTheOneRowArray) {
    VectorSP v = Util::createVector(DT_INT, 0, 2);
    VectorFiller<4> filler;
    filler.setVector(v);
    const int values[] = {2, 2, 3};
    filler.fill(values, 3);
    ConstantSP array = filler.getArrayVec();
    EXPECT_EQ(array->getType(), DT_INT + ARRAY_TYPE_BASE);
    EXPECT_EQ(array->size(), 1);
    EXPECT_EQ(array->get(0)->getString(), v->getString());
    filler.fill(values, 1);
    EXPECT_EQ(filler.getArrayVec()->size(), 1);  // refilled, not appended to
}

}  // namespace
