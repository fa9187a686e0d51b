// Shared storage handles: the block a handle holds outlives the vector's
// growth into a new block and the vector itself.
#include <gtest/gtest.h>

#include <vector>

#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

std::vector<long long> unitsOf(const void* block, INDEX n) {
    const auto* p = static_cast<const long long*>(block);
    return std::vector<long long>(p, p + n);
}

}  // namespace

TEST(VectorStorage, HandleKeepsTheBlockThroughGrowthAndRelease) {
    VectorSP v = Util::createVector(DT_LONG, 0, 4, true, 0);
    const std::vector<long long> first{1, 2, 3, 4};
    ASSERT_TRUE(v->appendLong(first.data(), 4));
    std::shared_ptr<void> handle = v->shareStorage();
    ASSERT_TRUE(handle);
    const void* block = v->getDataArray();
    EXPECT_EQ(handle.get(), block);
    // Sharing again while on the same block gives the same block.
    EXPECT_EQ(v->shareStorage().get(), block);

    std::vector<long long> more(10000, 7);
    ASSERT_TRUE(v->appendLong(more.data(), static_cast<int>(more.size())));
    EXPECT_NE(v->getDataArray(), block);  // grown into a new block
    EXPECT_EQ(v->getLong(3), 4);
    EXPECT_EQ(v->getLong(10003), 7);
    EXPECT_EQ(unitsOf(block, 4), first);

    // A write after the move does not reach the shared block.
    v->setLong(0, 99);
    EXPECT_EQ(unitsOf(block, 4), first);

    std::shared_ptr<void> second = v->shareStorage();
    v = VectorSP();  // released
    EXPECT_EQ(unitsOf(block, 4), first);
    EXPECT_EQ(static_cast<const long long*>(second.get())[0], 99);
}

TEST(VectorStorage, VectorsWithoutContiguousUnitsShareNothing) {
    EXPECT_FALSE(Util::createVector(DT_STRING, 2, 2, true, 0)->shareStorage());
    EXPECT_FALSE(Util::createVector(DT_ANY, 2, 2, true, 0)->shareStorage());
    // An unshared vector still frees its own block (ASan would report a leak otherwise).
    VectorSP v = Util::createVector(DT_INT, 100, 100, true, 0);
    EXPECT_TRUE(v->getDataArray() != nullptr);
}
