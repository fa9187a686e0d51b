// The symbol base: positions found again as its table of positions grows,
// its packed texts (every text at its position across ranges, the ASCII
// mark of each range), ranges read while another thread adds, texts looked
// up in bulk, and the joins' ids of SYMBOL columns on one or two of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "krv/symbol_base.h"
#include "krv/types.h"
#include "krv/util.h"
#include "lib/join_keys.h"
#include "runtime/worker_pool.h"
#include "vector/symbol_vector.h"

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

TEST(SymbolBasePositions, TextsFoundInBulkAsOneByOne) {
    SymbolBase base;
    for (const char* t : {"a", "bb", "", "ccc"}) base.insert(std::string(t));
    const std::vector<std::string_view> asked{"bb", "zz", "", "a", "ccc", "a"};
    std::vector<int> positions(asked.size());
    base.find(asked.data(), static_cast<int>(asked.size()), positions.data());
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(positions[i], base.find(std::string(asked[i]))) << asked[i];
    EXPECT_EQ(positions[1], -1);
    EXPECT_EQ(base.size(), 4) << "a lookup adds nothing";
}

namespace {

// A SYMBOL vector on `base` of the texts (nullptr: a null).
VectorSP symbols(const SymbolBaseSP& base, const std::vector<const char*>& texts) {
    VectorSP v(new vecimpl::SymbolVector(base, 0, static_cast<INDEX>(texts.size())));
    std::vector<int> positions;
    for (const char* t : texts) positions.push_back(t ? base->insert(std::string(t)) : NULL_INT);
    v->appendInt(positions.data(), static_cast<int>(positions.size()));
    return v;
}

// Equal ids exactly where the texts are equal (a null reads as ""), on both
// sides, each id within the space.
void expectIdsFollowTexts(const ConstantSP& a, const ConstantSP& b) {
    lib::SymbolIds ids;
    ASSERT_TRUE(lib::symbolIds(a, b, ids));
    std::map<std::string, int> idOf;
    std::map<int, std::string> textOf;
    for (const auto& [column, id] : {std::make_pair(a, ids.a), std::make_pair(b, ids.b)}) {
        ASSERT_EQ(id->size(), column->size());
        for (INDEX r = 0; r < column->size(); ++r) {
            const std::string text = column->getString(r);
            const int got = id->getInt(r);
            ASSERT_GE(got, 0);
            ASSERT_LT(got, ids.space);
            const auto [at, added] = idOf.emplace(text, got);
            ASSERT_EQ(at->second, got) << "text " << text << " row " << r;
            const auto [back, fresh] = textOf.emplace(got, text);
            ASSERT_EQ(back->second, text) << "id " << got << " row " << r;
        }
    }
}

}  // namespace

TEST(SymbolJoinIds, EqualTextsShareAnIdAcrossOneDictionaryOrTwo) {
    SymbolBaseSP one(new SymbolBase), other(new SymbolBase);
    one->insert(std::string());  // "" held as a text: it equals the null
    const VectorSP a = symbols(one, {"x", "", nullptr, "y", "z", "x"});
    const VectorSP b = symbols(other, {"y", nullptr, "w", "x", "q", "w"});
    const VectorSP c = symbols(one, {"z", nullptr, "v"});
    expectIdsFollowTexts(a, b);
    expectIdsFollowTexts(b, a);
    expectIdsFollowTexts(a, c);
    expectIdsFollowTexts(a, a);
    lib::SymbolIds ids;
    EXPECT_FALSE(lib::symbolIds(a, Util::createVector(DT_STRING, 0), ids)) << "both sides must be SYMBOL";
}

TEST(SymbolJoinIds, LargeDictionariesMatchedByPartitions) {
    // Enough texts for the partitioned match on the workers: the larger
    // dictionary holds every text, the smaller one half of them and texts
    // of its own, in another order.
    const int n = static_cast<int>(std::max<INDEX>(pool::PARALLEL_MIN, 1 << 12));
    SymbolBaseSP large(new SymbolBase), small(new SymbolBase);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back("k" + std::to_string(i));
    std::vector<const char*> a, b;
    for (int i = 0; i < n; ++i) a.push_back(texts[static_cast<size_t>(i)].c_str());
    std::vector<std::string> own;
    for (int i = 0; i < n / 4; ++i) own.push_back("own" + std::to_string(i));
    for (int i = n / 2; i-- > 0;) {
        b.push_back(texts[static_cast<size_t>(2 * i)].c_str());
        if (i % 2 == 0) b.push_back(own[static_cast<size_t>(i / 2)].c_str());
        if (i % 97 == 0) b.push_back(nullptr);
    }
    expectIdsFollowTexts(symbols(large, a), symbols(small, b));
    expectIdsFollowTexts(symbols(small, b), symbols(large, a));
}
