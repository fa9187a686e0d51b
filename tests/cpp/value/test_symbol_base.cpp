// The symbol base: positions found again as its table of positions grows,
// its packed texts (every text at its position across ranges, the ASCII
// mark of each range), and ranges read while another thread adds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krv/symbol_base.h"
#include "krv/types.h"

using namespace krv;

namespace {

using Range = SymbolBase::PackedRange;

// Checks the ranges against the base's own texts; returns how many they hold.
int checkAgainstBase(const SymbolBase& base, const SymbolBase::PackedRanges& ranges) {
    int k = 0;
    for (size_t r = 0; r < ranges.size(); ++r) {
        const Range& range = *ranges[r];
        if (r + 1 < ranges.size()) {
            EXPECT_EQ(range.count(), Range::RANGE) << "only the last range is partial";
        }
        for (int i = 0; i < range.count(); ++i, ++k) {
            EXPECT_EQ(range.at(i), base.getSymbol(k)) << "text " << k;
            if (range.at(i) != base.getSymbol(k)) return k;
        }
    }
    return k;
}

}  // namespace

TEST(SymbolBasePositions, EachTextKeepsOnePositionAsTheBaseGrows) {
    SymbolBase base;
    // Texts that share long prefixes and differ in length, added one by one
    // and in batches with repeats, across many growths of the table.
    const int n = 50000;
    auto text = [](int i) { return (i % 3 == 0 ? std::string(40, 'p') : std::string("q")) + std::to_string(i); };
    std::vector<int> expected(n, -1);
    for (int i = 0; i < n; i += 2) expected[i] = base.insert(text(i));
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back(text(i));
    all.push_back(text(0));
    all.push_back("");
    std::vector<std::string_view> views(all.begin(), all.end());
    std::vector<int> positions(views.size());
    base.insert(views.data(), static_cast<int>(views.size()), positions.data());
    EXPECT_EQ(base.size(), n);
    for (int i = 0; i < n; ++i) {
        if (expected[i] >= 0) {
            ASSERT_EQ(positions[i], expected[i]) << "a text added before keeps its position";
        }
        ASSERT_EQ(base.find(text(i)), positions[i]);
        ASSERT_EQ(base.getSymbol(positions[i]), text(i));
    }
    EXPECT_EQ(positions[n], positions[0]);
    EXPECT_EQ(positions[n + 1], NULL_INT) << "the empty text stands for null";
    EXPECT_EQ(base.find("absent"), -1);
    EXPECT_EQ(base.find(text(n)), -1);
    EXPECT_EQ(base.insert(text(7)), positions[7]);
    EXPECT_EQ(base.size(), n);
}

TEST(SymbolBasePacked, EveryTextAtItsPositionAcrossRanges) {
    SymbolBase base;
    EXPECT_TRUE(base.packedTexts().empty());
    const int n = 2 * Range::RANGE + 7;
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(i == Range::RANGE + 3 ? "é" + std::to_string(i) : "t" + std::to_string(i));
    texts.push_back(std::string(100000, 'x'));  // a long text
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<int> positions(views.size());
    base.insert(views.data(), static_cast<int>(views.size()), positions.data());
    base.insert("t5");  // held already: nothing added
    const SymbolBase::PackedRanges ranges = base.packedTexts();
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(checkAgainstBase(base, ranges), base.size());
    EXPECT_EQ(ranges[2]->at(ranges[2]->count() - 1).size(), 100000u);
    EXPECT_TRUE(ranges[0]->ascii);
    EXPECT_FALSE(ranges[1]->ascii) << "a range with a text beyond ASCII says so";
    EXPECT_TRUE(ranges[2]->ascii);
}

TEST(SymbolBasePacked, RangesReadStayAsTheyWereWhileTextsAreAdded) {
    SymbolBase base;
    for (int i = 0; i < 100; ++i) base.insert("a" + std::to_string(i));
    const SymbolBase::PackedRanges before = base.packedTexts();
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < 3 * Range::RANGE; ++i) base.insert("b" + std::to_string(i));
        done = true;
    });
    // Snapshots taken while the other thread adds hold whole texts only.
    int checks = 0;
    while (!done.load() || checks == 0) {
        const SymbolBase::PackedRanges now = base.packedTexts();
        int k = 0;
        for (const auto& range : now)
            for (int i = 0; i < range->count(); ++i, ++k)
                ASSERT_EQ(range->at(i), (k < 100 ? "a" + std::to_string(k) : "b" + std::to_string(k - 100)));
        ++checks;
    }
    adder.join();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]->count(), 100) << "a snapshot's last range is its own copy";
    EXPECT_EQ(checkAgainstBase(base, base.packedTexts()), 100 + 3 * Range::RANGE);
}
