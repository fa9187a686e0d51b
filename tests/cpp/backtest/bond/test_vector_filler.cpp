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
