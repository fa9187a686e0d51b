/*
 * Checks sets made by Util::createSet: members go in through append() as scalars or whole vectors,
 * are looked up and removed by value, and come back through keys() as a vector of the set's type.
 * Insertion order is part of what is tested, so several cases compare keys() position by position.
 * Refusals are reported by return value: createSet() gives an empty pointer, and append() and
 * remove() give false. Each test builds its own sets, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::ints;

namespace {

// Keeps the order of keys() instead of sorting, so a comparison with the result checks insertion
// order as well as membership. It reads through getInt(), which suits the INT sets it is used on.
std::vector<int> members(const SetSP& s) {
    ConstantSP k = s->keys();
    std::vector<int> out;
    for (INDEX i = 0; i < k->size(); ++i) out.push_back(k->getInt(i));
    return out;
}

}  // namespace

TEST(Set, AppendContainsRemove) {
    SetSP s = Util::createSet(DT_INT, SymbolBaseSP(), 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getForm(), DF_SET);
    EXPECT_EQ(s->getType(), DT_INT);
    ASSERT_TRUE(s->append(ConstantSP(new Int(5))));
    // 5 is already a member and 3 occurs twice, so only 3 and 7 are new. The append still returns
    // true: duplicates are skipped, not refused, and 5 keeps its first place.
    ASSERT_TRUE(s->append(ints({3, 5, 7, 3})));
    EXPECT_EQ(s->size(), 3);
    EXPECT_EQ(members(s), (std::vector<int>{5, 3, 7}));
    EXPECT_EQ(s->keys()->getType(), DT_INT);

    EXPECT_TRUE(s->contains(ConstantSP(new Int(7))));
    EXPECT_TRUE(s->contains(ConstantSP(new Long(7))));   // by value, across integral types
    EXPECT_FALSE(s->contains(ConstantSP(new Int(8))));
    EXPECT_FALSE(s->contains(ConstantSP(new String("7"))));
    // A vector is not looked up element by element: contains() answers false even though its only
    // element, 7, is a member.
    EXPECT_FALSE(s->contains(ints({7})));

    EXPECT_TRUE(s->remove(ConstantSP(new Int(5))));
    EXPECT_FALSE(s->remove(ConstantSP(new Int(5))));
    EXPECT_EQ(members(s), (std::vector<int>{3, 7}));

    // A member that can't be an INT refuses the whole append.
    VectorSP longs = Util::createVector(DT_LONG, 0, 2);
    // 1 would fit an INT but 5000000000 is above 2147483647. The unchanged members below show that
    // the 1 was not added before the append was refused.
    long long lv[] = {1, 5000000000LL};
    longs->appendLong(lv, 2);
    EXPECT_FALSE(s->append(longs));
    EXPECT_FALSE(s->append(ConstantSP(new String("x"))));
    EXPECT_EQ(members(s), (std::vector<int>{3, 7}));

    SetSP copy = s->getValue().dynamicCast<Set>();
    ASSERT_TRUE(copy);
    // The copy must own its members: adding 1 leaves the source at two, and clearing the source
    // leaves the copy with 3, 7 and 1.
    copy->append(ConstantSP(new Int(1)));
    EXPECT_EQ(s->size(), 2);
    s->clear();
    EXPECT_EQ(s->size(), 0);
    EXPECT_EQ(copy->size(), 3);
}

TEST(Set, StringMembersAndNulls) {
    SetSP s = Util::createSet(DT_STRING, SymbolBaseSP(), 4);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->append(ConstantSP(new String("a"))));
    ASSERT_TRUE(s->append(ConstantSP(new String(DT_SYMBOL, "b"))));
    ASSERT_TRUE(s->append(ConstantSP(new String(""))));
    ASSERT_TRUE(s->append(ConstantSP(new Void(true, false))));  // the null, already there as ""
    EXPECT_EQ(s->size(), 3);
    EXPECT_TRUE(s->contains(ConstantSP(new String("b"))));
    // The text ends in a comma because the third member is the null, which prints as nothing.
    EXPECT_EQ(s->getString(), "set(a,b,)");
}

// Many inserts and removals: the hash index, its tombstones and compaction
// must keep every lookup right and the survivors in insertion order.
TEST(Set, ChurnKeepsLookupsAndOrder) {
    SetSP s = Util::createSet(DT_LONG, SymbolBaseSP(), 0);
    const int n = 20000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(s->append(ConstantSP(new Long(i * 7919LL))));
    // Removes the 6667 multiples of 3 below 20000, leaving 13333 members with gaps spread evenly
    // through the insertion order.
    for (int i = 0; i < n; i += 3) ASSERT_TRUE(s->remove(ConstantSP(new Long(i * 7919LL))));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(s->contains(ConstantSP(new Long(i * 7919LL))), i % 3 != 0) << i;
    ConstantSP k = s->keys();
    ASSERT_EQ(k->size(), s->size());
    long long expect = 0;
    // Moves on only for surviving keys, so it tracks the position in keys() while i runs over all
    // the numbers inserted.
    INDEX pos = 0;
    for (int i = 0; i < n; ++i) {
        if (i % 3 == 0) continue;
        expect = i * 7919LL;
        ASSERT_EQ(k->getLong(pos++), expect);
    }
    // Remove almost everything, then reinsert: still consistent.
    for (int i = 0; i < n; ++i) s->remove(ConstantSP(new Long(i * 7919LL)));
    // A third of the keys were already gone, so remove() returned false for them and its result is
    // not checked in the loop above. The size must still come down to exactly 0.
    EXPECT_EQ(s->size(), 0);
    ASSERT_TRUE(s->append(ConstantSP(new Long(1))));
    EXPECT_EQ(s->keys()->getLong(0), 1);
}

// For every member type: a value and a null go in as scalars, come back from
// keys() as a vector of the type, and that vector goes in again in bulk.
TEST(Set, MembersRoundTripThroughKeys) {
    const DATA_TYPE types[] = {DT_BOOL, DT_CHAR, DT_SHORT, DT_INT, DT_LONG, DT_DATE, DT_MONTH, DT_TIME,
                               DT_MINUTE, DT_SECOND, DT_DATETIME, DT_DATEHOUR, DT_TIMESTAMP, DT_NANOTIME,
                               DT_NANOTIMESTAMP, DT_FLOAT, DT_DOUBLE, DT_STRING, DT_SYMBOL, DT_BLOB,
                               DT_UUID, DT_IPADDR, DT_INT128, DT_DECIMAL32, DT_DECIMAL64, DT_DECIMAL128};
    for (DATA_TYPE t : types) {
        SCOPED_TRACE(Util::getDataTypeString(t));
        SetSP s = Util::createSet(t, SymbolBaseSP(), 0);
        ASSERT_TRUE(s);
        ConstantSP value = Util::createConstant(t, 0);
        ConstantSP null = Util::createNullConstant(t, 0);
        ASSERT_TRUE(value && null);
        // An empty text is itself the null, so without this the value and the null would be one
        // member and the size would be 1, not 2.
        if (t == DT_STRING || t == DT_SYMBOL || t == DT_BLOB) value->setString("text");
        if (t == DT_UUID || t == DT_IPADDR || t == DT_INT128) {
            unsigned char bytes[16];
            // Bytes 1 to 16 keep the value away from all zeros, which is the null of these types.
            for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
            value->setBinary(bytes, 16);
        }
        ASSERT_TRUE(s->append(value));
        ASSERT_TRUE(s->append(null));
        // getValue() gives a separate object, so this is caught as a duplicate only if members are
        // compared by content and not by pointer.
        ASSERT_TRUE(s->append(value->getValue()));  // equal by value: no new member
        ASSERT_EQ(s->size(), 2);
        EXPECT_TRUE(s->contains(value));
        EXPECT_TRUE(s->contains(null));

        ConstantSP keys = s->keys();
        ASSERT_EQ(keys->getType(), t);
        ASSERT_EQ(keys->size(), 2);
        // The value went in first and the null second, so they have to be found at positions 0 and
        // 1.
        EXPECT_EQ(keys->getString(0), value->getString());
        EXPECT_FALSE(keys->isNull(0));
        EXPECT_TRUE(keys->isNull(1));

        SetSP again = Util::createSet(t, SymbolBaseSP(), 0);
        ASSERT_TRUE(again->append(keys));
        ASSERT_EQ(again->size(), 2);
        EXPECT_TRUE(again->contains(value));
        EXPECT_TRUE(again->contains(null));
    }
}

TEST(Set, CreationRefusesUnsupportedTypes) {
    // Held as int so that bare type numbers can stand beside the named types; the cast happens at
    // the call.
    const int refused[] = {DT_VOID, DT_ANY, DT_DICTIONARY, DT_DURATION, DT_RESOURCE, 26, 29, 33, 41, 42, 68, 80, 99};
    for (int t : refused) EXPECT_FALSE(Util::createSet(static_cast<DATA_TYPE>(t), SymbolBaseSP(), 0)) << t;
    const DATA_TYPE accepted[] = {DT_BOOL, DT_INT, DT_LONG, DT_DATE, DT_TIMESTAMP, DT_DOUBLE, DT_FLOAT,
                                  DT_STRING, DT_SYMBOL, DT_UUID, DT_INT128, DT_DECIMAL32, DT_DECIMAL128};
    for (DATA_TYPE t : accepted) {
        SetSP s = Util::createSet(t, SymbolBaseSP(), 8);
        ASSERT_TRUE(s) << t;
        EXPECT_EQ(s->getType(), t);
        // No member has been added yet, so the type of keys() has to come from the set and not
        // from its contents.
        EXPECT_EQ(s->keys()->getType(), t);
    }
}

TEST(Set, DecimalMembersKeepTheScaleGiven) {
    for (DATA_TYPE t : {DT_DECIMAL32, DT_DECIMAL64, DT_DECIMAL128}) {
        SCOPED_TRACE(Util::getDataTypeString(t));
        SetSP s = Util::createSet(t, SymbolBaseSP(), 4, 2);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getExtraParamForType(), 2);
        VectorSP values = Util::createVector(t, 0, 3, true, 2);
        // The vector converts each double to its own scale of 2: 1.25 is held as 125 and 2.5 as
        // 250. The second 1.25 is then a duplicate for the set.
        for (double v : {1.25, 2.5, 1.25}) ASSERT_TRUE(values->append(new Double(v)));
        ASSERT_TRUE(s->append(values));
        ConstantSP keys = s->keys();
        EXPECT_EQ(keys->getExtraParamForType(), 2);
        std::vector<std::string> texts;
        for (INDEX i = 0; i < keys->size(); ++i) texts.push_back(keys->getString(i));
        // Sorted because only the values and their scale matter here, not the order. The "2.50"
        // shows that the scale reached keys().
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"1.25", "2.50"}));
        // A scale outside the type's range is refused at creation with an empty pointer, for a
        // negative one as for one that is too large.
        EXPECT_FALSE(Util::createSet(t, SymbolBaseSP(), 4, -1));
        EXPECT_FALSE(Util::createSet(t, SymbolBaseSP(), 4, 99));
    }
    // The scale means nothing to other types.
    EXPECT_EQ(Util::createSet(DT_INT, SymbolBaseSP(), 4, 2)->getExtraParamForType(), 0);
}
