// The pooled node allocator of the order maps: the maps behave and iterate
// exactly as with std::allocator, and a freed node serves the next insert.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "krvplugin/PooledNodeAllocator.h"

using krv::PooledNodeAllocator;

namespace {

using Plain = std::unordered_map<long long, int>;
using Pooled = std::unordered_map<long long, int, std::hash<long long>, std::equal_to<long long>,
                                  PooledNodeAllocator<std::pair<const long long, int>>>;

template <class M>
std::vector<std::pair<long long, int>> items(const M& m) {
    return std::vector<std::pair<long long, int>>(m.begin(), m.end());
}

}  // namespace

TEST(PooledNodeAllocator, HashMapIteratesLikeTheStandardMap) {
    // Orders placed, finished, re-placed and cleared at random, as over a day:
    // after every step both maps hold the same pairs in the same order.
    std::mt19937_64 rng(7);
    Plain plain;
    Pooled pooled;
    long long nextId = 1;
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            const int value = static_cast<int>(rng() % 1000);
            plain[nextId] = value;
            pooled[nextId] = value;
            ++nextId;
        } else if (op < 9 && !plain.empty()) {
            const long long id = 1 + static_cast<long long>(rng() % static_cast<unsigned long long>(nextId));
            EXPECT_EQ(plain.erase(id), pooled.erase(id));
        } else if (step % 5000 == 4999) {
            plain.clear();
            pooled.clear();
        }
        if (step % 97 == 0) { ASSERT_EQ(items(plain), items(pooled)) << "step " << step; }
    }
    EXPECT_EQ(items(plain), items(pooled));
    EXPECT_TRUE(pooled == plain);
    EXPECT_TRUE(plain == pooled);
    plain[-1] = 0;
    EXPECT_TRUE(pooled != plain);
}

TEST(PooledNodeAllocator, FreedNodeServesTheNextInsert) {
    Pooled m;
    for (long long id = 1; id <= 100; ++id) m[id] = static_cast<int>(id);
    const int* freed = &m.at(40);
    m.erase(40);
    EXPECT_EQ(&(m[1000] = 5), freed);
    EXPECT_EQ(m.size(), 100u);
    EXPECT_EQ(m.at(1000), 5);
}

TEST(PooledNodeAllocator, CopiesMovesAndSwapsKeepTheirElements) {
    Pooled a;
    for (long long id = 1; id <= 50; ++id) a[id] = static_cast<int>(id * 2);
    Pooled copy = a;  // its own pool
    a.erase(10);
    copy[10] = -1;
    EXPECT_EQ(copy.size(), 50u);
    EXPECT_EQ(a.size(), 49u);
    EXPECT_EQ(copy.at(10), -1);

    Pooled moved = std::move(a);
    EXPECT_EQ(moved.size(), 49u);
    a.clear();  // a moved-from map stays usable
    a[3] = 3;
    EXPECT_EQ(a.at(3), 3);

    Pooled assigned;
    assigned[99] = 99;
    assigned = copy;
    EXPECT_EQ(items(assigned), items(copy));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 49u);
    EXPECT_EQ(assigned.count(10), 0u);

    std::swap(assigned, copy);
    EXPECT_EQ(assigned.size(), 50u);
    EXPECT_EQ(copy.size(), 49u);
    copy.erase(1);
    copy[500] = 1;
    EXPECT_EQ(copy.size(), 49u);
}

TEST(PooledNodeAllocator, OrderedMapKeepsItsOrder) {
    std::map<int, int, std::greater<int>, PooledNodeAllocator<std::pair<const int, int>>> m;
    for (int k : {5, 1, 9, 3, 7}) m.emplace(k, k);
    m.erase(9);
    m.emplace(4, 4);
    std::vector<int> keys;
    for (const auto& entry : m) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<int>{7, 5, 4, 3, 1}));
}
