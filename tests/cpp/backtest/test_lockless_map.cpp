#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krvplugin/LocklessFlatHashmap.h"

namespace {

using NameMap = krv::LocklessFlatHashmap<long long, std::string>;

struct Fragile {
    static int budget;  // copies left before one throws; negative: unlimited
    long long v = 0;
    explicit Fragile(long long x) : v(x) {}
    Fragile(const Fragile& o) : v(o.v) {
        if (budget == 0) throw std::runtime_error("copy failed");
        if (budget > 0) --budget;
    }
    Fragile& operator=(const Fragile& o) = default;
};
int Fragile::budget = -1;

}  // namespace

TEST(LocklessFlatHashmap, WritesReachBothCopiesAndFlipTheIndices) {
    NameMap map;
    std::string out;
    EXPECT_FALSE(map.find(1, out));
    map.insert(1, "one");
    EXPECT_EQ(map.getLeftRight(), 1);
    EXPECT_EQ(map.getVersionIndex(), 1);
    map.insert(1, "uno");  // present: both copies keep the first value
    EXPECT_EQ(map.getLeftRight(), 0);
    EXPECT_EQ(map.getVersionIndex(), 0);
    for (int round = 0; round < 2; ++round) {  // each round reads a different copy
        ASSERT_TRUE(map.find(1, out));
        EXPECT_EQ(out, "one");
        map.insert(2, "two");
        map.erase(2);
    }
    EXPECT_FALSE(map.erase(7));  // absent, and the indices still flip
    EXPECT_EQ(map.getLeftRight(), 1);
    EXPECT_EQ(map.getVersionIndex(), 1);
    EXPECT_TRUE(map.erase(1));
    EXPECT_FALSE(map.find(1, out));
    map.insert(3, "three");
    map.insert(-1, "minus");
    std::vector<std::pair<long long, std::string>> entries;
    map.getEntries(entries);
    map.getEntries(entries);  // appends
    ASSERT_EQ(entries.size(), 4u);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries[0], std::make_pair(-1LL, std::string("minus")));
    EXPECT_EQ(entries[3], std::make_pair(3LL, std::string("three")));
    EXPECT_EQ(map.activeReaders(), 0);
}

TEST(LocklessFlatHashmap, FailingSecondInsertIsUndone) {
    krv::LocklessFlatHashmap<long long, Fragile> map;
    map.insert(1, Fragile(10));
    Fragile out(0);
    // The first copy takes the value, the second copy's insert fails.
    Fragile::budget = 1;
    EXPECT_THROW(map.insert(2, Fragile(20)), std::runtime_error);
    Fragile::budget = -1;
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(map.find(2, out));
        ASSERT_TRUE(map.find(1, out));
        EXPECT_EQ(out.v, 10);
        map.insert(9, Fragile(90));  // switch copies
        map.erase(9);
    }
    // A failure in the first copy changes nothing, not even the indices.
    const int leftRight = map.getLeftRight();
    Fragile::budget = 0;
    EXPECT_THROW(map.insert(3, Fragile(30)), std::runtime_error);
    Fragile::budget = -1;
    EXPECT_EQ(map.getLeftRight(), leftRight);
    EXPECT_FALSE(map.find(3, out));
    map.insert(2, Fragile(20));
    ASSERT_TRUE(map.find(2, out));
    EXPECT_EQ(out.v, 20);
}

TEST(LocklessFlatHashmap, ReadersSeeOnlyAbsentOrCorrectValuesWhileAWriterWorks) {
    // The writer inserts 10,000 keys and erases each again 16 keys later;
    // readers look up keys around the writer's position, so they see keys
    // appear and go while the writer switches copies under them.
    NameMap map;
    std::atomic<bool> done{false};
    std::atomic<long long> latest{0}, wrong{0}, hits{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            ++started;
            std::string out;
            unsigned k = static_cast<unsigned>(r) + 1;
            while (!done.load()) {
                k = k * 1103515245u + 12345u;
                const long long key = latest.load() - static_cast<long long>((k >> 8) % 24);
                if (map.find(key, out)) {
                    ++hits;
                    if (out != std::to_string(key * 7)) ++wrong;
                }
                if ((k & 0x3FF) == 0) {
                    std::vector<std::pair<long long, std::string>> entries;
                    map.getEntries(entries);
                    for (auto& e : entries)
                        if (e.second != std::to_string(e.first * 7)) ++wrong;
                    if (entries.size() > 17) ++wrong;
                }
            }
        });
    }
    while (started.load() < 8) std::this_thread::yield();
    for (long long key = 0; key < 10000; ++key) {
        map.insert(key, std::to_string(key * 7));
        latest = key;
        if (key >= 16) {
            EXPECT_TRUE(map.erase(key - 16));
        }
    }
    // The last keys stay until some reader has found one (a minute bounds a hang).
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         hits.load() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (long long key = 9984; key < 10000; ++key) map.erase(key);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(map.activeReaders(), 0);
    std::vector<std::pair<long long, std::string>> entries;
    map.getEntries(entries);
    EXPECT_TRUE(entries.empty());
}
