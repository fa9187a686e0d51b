// Text codes: equal texts get one code and distinct texts distinct codes,
// whatever their lengths (short texts are compared by their first bytes and
// length kept in the table), their shared prefixes and NUL bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_codes.h"

namespace krv {
namespace {

TEST(TextCodes, CodesAreEqualExactlyForEqualTexts) {
    std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0'), "a", std::string("a\0", 2),
                                      "ab", "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh\0", "abcdefghij",
                                      "abcdefgi", "bbcdefgh", std::string(300, 'x'), std::string(301, 'x')};
    for (int k = 0; k < 2000; ++k) texts.push_back("T" + std::to_string(k * 7919 % 100000));
    // Texts of 9 to 16 bytes that differ in one byte only, at each place.
    for (size_t length = 9; length <= 17; ++length) {
        const std::string base(length, 'q');
        texts.push_back(base);
        for (size_t at = 0; at < length; ++at) texts.push_back(std::string(base).replace(at, 1, "r"));
    }
    texts[9] = std::string("abcdefgh\0", 9);
    TextCodes table;
    std::map<std::string, INDEX> seen;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& t : texts) {
            const INDEX code = table.insert(t, false);
            auto it = seen.emplace(t, code).first;
            EXPECT_EQ(it->second, code) << "text of " << t.size() << " bytes";
            EXPECT_EQ(table.find(t), code);
        }
    }
    EXPECT_EQ(table.count(), static_cast<INDEX>(seen.size()));
    EXPECT_EQ(table.find("abcdefgj"), -1);
    EXPECT_EQ(table.find(std::string(3, '\0')), -1);
    EXPECT_EQ(table.find(std::string(299, 'x')), -1);
}

// Codes of whole blocks (insertAll, findAll) are those one text at a time
// gives, across the table's doublings, with repeats inside a block and
// texts absent from the table.
// Both for a table that fits the caches and for one past them.
TEST(TextCodes, BlocksAreCodedAsTextByText) {
    for (const int distinct : {1500, 20000}) {
        std::vector<std::string> texts;
        for (int k = 0; k < 5000 + 2 * distinct; ++k)
            texts.push_back((k % 3 ? "T" : "long text number ") + std::to_string(k * 7919 % distinct));
        texts.push_back("");
        std::vector<std::string_view> views(texts.begin(), texts.end());
        TextCodes one, block;
        std::vector<INDEX> codes(views.size());
        for (size_t from = 0; from < views.size(); from += 1000) {
            const int len = static_cast<int>(std::min<size_t>(1000, views.size() - from));
            block.insertAll(views.data() + from, len, true, codes.data() + from);
        }
        for (size_t i = 0; i < views.size(); ++i) ASSERT_EQ(codes[i], one.insert(views[i], true)) << "text " << i;
        EXPECT_EQ(block.count(), one.count());
        std::vector<std::string> probes = {"T0", "T1499", "T1500", "long text number 3", "absent", ""};
        std::vector<std::string_view> probeViews(probes.begin(), probes.end());
        std::vector<INDEX> found(probes.size());
        block.findAll(probeViews.data(), static_cast<int>(probes.size()), found.data());
        for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(found[i], one.find(probes[i])) << probes[i];
        EXPECT_EQ(found[4], -1);
    }
}

}  // namespace
}  // namespace krv
