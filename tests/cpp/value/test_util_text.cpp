// Text helpers of Util.
#include <gtest/gtest.h>

#include <cstring>

#include "krv/util.h"

using namespace krv;

namespace {

// Empty parts are kept, so n separators give n + 1 parts: ":" gives two empty ones. Empty text is
// the exception and gives no part at all.
TEST(UtilText, Split) {
    struct {
        const char* text;
        std::vector<std::string> parts;
    } rows[] = {
        {"", {}},
        {"a", {"a"}},
        {"host:8848:node1", {"host", "8848", "node1"}},
        {"a::b", {"a", "", "b"}},
        {":a", {"", "a"}},
        {"a:", {"a", ""}},
        {":", {"", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Util::split(r.text, ':'), r.parts);
    }
}

TEST(UtilText, CaseAffixesAndTrim) {
    EXPECT_EQ(Util::upper("double[]x9_"), "DOUBLE[]X9_");
    EXPECT_EQ(Util::lower("DOUBLE[]X9_"), "double[]x9_");
    EXPECT_TRUE(Util::endWith("INT[]", "[]"));
    EXPECT_TRUE(Util::endWith("x", ""));
    // A suffix longer than the text must compare as false without reading before its start.
    EXPECT_FALSE(Util::endWith("]", "[]"));
    EXPECT_TRUE(Util::startWith("tradeDate", "trade"));
    EXPECT_FALSE(Util::startWith("tr", "trade"));
    EXPECT_EQ(Util::trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Util::trim(" \t "), "");
}

// A name starts with a letter or underscore, never a digit. The last bad entry is a two-byte UTF-8
// letter, so only ASCII letters count.
TEST(UtilText, VariableCandidates) {
    for (const char* ok : {"a", "_x", "tb1", "Trade_Table_2"}) EXPECT_TRUE(Util::isVariableCandidate(ok)) << ok;
    for (const char* bad : {"", "1a", "a b", "a-b", "x.y", "\xc3\xa9"}) EXPECT_FALSE(Util::isVariableCandidate(bad)) << bad;
}

TEST(UtilText, HexBothByteOrders) {
    const unsigned char bytes[4] = {0x01, 0xab, 0x00, 0xff};
    // Two digits per byte fill the array exactly, leaving no room for a terminator, so toHex must
    // not write one.
    char text[8];
    Util::toHex(bytes, 4, Util::LITTLE_ENDIAN_ORDER, text);
    // Little-endian order prints the last byte first.
    EXPECT_EQ(std::string(text, 8), "ff00ab01");
    Util::toHex(bytes, 4, Util::BIG_ENDIAN_ORDER, text);
    EXPECT_EQ(std::string(text, 8), "01ab00ff");

    unsigned char back[4];
    // Upper-case digits are accepted although toHex writes lower case.
    ASSERT_TRUE(Util::fromHex("FF00AB01", 4, Util::LITTLE_ENDIAN_ORDER, back));
    EXPECT_EQ(0, memcmp(back, bytes, 4));
    ASSERT_TRUE(Util::fromHex("01ab00ff", 4, Util::BIG_ENDIAN_ORDER, back));
    EXPECT_EQ(0, memcmp(back, bytes, 4));
    EXPECT_FALSE(Util::fromHex("01ag00ff", 4, Util::BIG_ENDIAN_ORDER, back));
}

}  // namespace
