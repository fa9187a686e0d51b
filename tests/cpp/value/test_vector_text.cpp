// The text form of long vectors and matrices: a preview past a million elements.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

TEST(VectorText, LongVectorsAndMatricesPrintAPreview) {
    // Up to a million elements the whole vector prints.
    std::string whole = Util::createIndexVector(0, 1000000)->getString();
    EXPECT_EQ(whole.substr(0, 8), "[0,1,2,3");
    EXPECT_EQ(whole.substr(whole.size() - 8), ",999999]");
    EXPECT_EQ(whole.find("..."), std::string::npos);

    // Past it: the first and last ten elements around "...".
    EXPECT_EQ(Util::createIndexVector(0, 1000001)->getString(),
              "[0,1,2,3,4,5,6,7,8,9,...,999991,999992,999993,999994,999995,999996,999997,999998,999999,1000000]");
    // A VOID vector holds no elements in memory, whatever its length: its
    // text stays as short.
    EXPECT_EQ(Util::createVector(DT_VOID, INT_MAX, INT_MAX)->getString(), "[,,,,,,,,,,...,,,,,,,,,,]");
    VectorSP texts = Util::createVector(DT_STRING, 1000001);
    texts->setString(0, "a");
    EXPECT_EQ(texts->getString().substr(0, 12), "[\"a\",,,,,,,,");

    // A matrix previews its rows, and the cells of each row.
    VectorSP tall = Util::createIndexVector(0, 1000001);
    ASSERT_TRUE(tall->reshape(1, 1000001));
    std::string rows = tall->getString();
    EXPECT_EQ(rows.substr(0, 6), "0\n1\n2\n");
    EXPECT_NE(rows.find("\n9\n...\n999991\n"), std::string::npos);
    EXPECT_EQ(rows.substr(rows.size() - 8), "\n1000000");
    VectorSP wide = Util::createIndexVector(0, 1000002);
    ASSERT_TRUE(wide->reshape(500001, 2));
    EXPECT_EQ(wide->getString(),
              "0 2 4 6 8 10 12 14 16 18 ... 999982 999984 999986 999988 999990 999992 999994 999996 999998 1000000\n"
              "1 3 5 7 9 11 13 15 17 19 ... 999983 999985 999987 999989 999991 999993 999995 999997 999999 1000001");
}
