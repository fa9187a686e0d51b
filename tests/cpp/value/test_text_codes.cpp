// Text codes: equal texts get one code and distinct texts distinct codes,
// whatever their lengths (short texts are compared by their first bytes and
// length kept in the table), their shared prefixes and NUL bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/text_codes.h"

namespace krv {
namespace {

TEST(TextCodes, CodesAreEqualExactlyForEqualTexts) {
    std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0'), "a", std::string("a\0", 2),
                                      "ab", "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh\0", "abcdefghij",
                                      "abcdefgi", "bbcdefgh", std::string(300, 'x'), std::string(301, 'x')};
    for (int k = 0; k < 2000; ++k) texts.push_back("T" + std::to_string(k * 7919 % 100000));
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

}  // namespace
}  // namespace krv
