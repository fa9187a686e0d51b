/*
 * Checks iteration over vectors, pairs, sets, dictionaries and tables, and its refusal for scalars
 * and matrices. drain gets an iterator from the value's own getIterator, casts it to Iterator and
 * calls next() until a null pointer marks the end; texts turns the elements into strings to
 * compare. The step() test keeps one iterator and alternates step() with next(), since both
 * advance the same position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/iterator.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::ints;

namespace {

// Walks an iterator to its end and checks that the end stays the end.
std::vector<ConstantSP> drain(const ConstantSP& source) {
    ConstantSP it = source->getIterator(source);
    Iterator* iter = dynamic_cast<Iterator*>(it.get());
    EXPECT_NE(iter, nullptr);
    std::vector<ConstantSP> out;
    // EXPECT_NE records a failure without returning, so this guard is what keeps the loop from
    // calling next() on null.
    if (iter == nullptr) return out;
    for (ConstantSP e = iter->next(); e; e = iter->next()) out.push_back(e);
    EXPECT_FALSE(iter->next());
    EXPECT_FALSE(iter->next());
    return out;
}

std::vector<std::string> texts(const std::vector<ConstantSP>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e->getString());
    return out;
}

}  // namespace

TEST(Iterator, WalksElementsRowsAndKeys) {
    EXPECT_EQ(texts(drain(ints({1, 2, 3}))), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(drain(ints({})).empty());
    EXPECT_EQ(texts(drain(Util::createPair(ConstantSP(new Int(4)), ConstantSP(new Int(5))))),
              (std::vector<std::string>{"4", "5"}));

    SetSP s = Util::createSet(DT_INT, SymbolBaseSP(), 0);
    s->append(ints({9, 8}));
    // Elements come in the order they were appended, 9 before 8, not sorted.
    EXPECT_EQ(texts(drain(s)), (std::vector<std::string>{"9", "8"}));

    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_INT, SymbolBaseSP(), true, 0, 0);
    d->set(ConstantSP(new String("b")), ConstantSP(new Int(1)));
    d->set(ConstantSP(new String("a")), ConstantSP(new Int(2)));
    // A dictionary yields its keys, not its values, here in the order they were set.
    EXPECT_EQ(texts(drain(d)), (std::vector<std::string>{"b", "a"}));

    TableSP t = Util::createTable({"x"}, {ints({7, 6})});
    std::vector<ConstantSP> rows = drain(t);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->getForm(), DF_DICTIONARY);
    // Each row is a dictionary from column name to cell, so row 1 of the column {7, 6} gives x =
    // 6.
    EXPECT_EQ(rows[1]->getMember(ConstantSP(new String("x")))->getInt(), 6);
}

TEST(Iterator, IsAValueOfItsOwn) {
    VectorSP v = ints({1});
    ConstantSP it = v->getIterator(v);
    EXPECT_EQ(it->getForm(), DF_SCALAR);
    EXPECT_EQ(it->getType(), DT_RESOURCE);
    EXPECT_EQ(it->getString(), "iterator");
}

TEST(Iterator, RefusesValuesThatCannotIterate) {
    struct Case { ConstantSP value; const char* message; };
    const Case cases[] = {
        {ConstantSP(new Int(1)), "SCALAR is not iterable."},
        {Util::createMatrix(DT_INT, 2, 2, 2), "MATRIX is not iterable."},
    };
    for (const Case& c : cases) {
        try {
            c.value->getIterator(c.value);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        try {
            // Constructing an Iterator directly must refuse with the same text as getIterator
            // does.
            Iterator it(c.value);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// step() walks as next() does: the same positions of the same value, rows
// appended before the end seen, the end staying the end.
TEST(Iterator, StepGivesTheSourceAndPositionOfEachElement) {
    VectorSP v = ints({5, 6});
    ConstantSP it = v->getIterator(v);
    auto* iter = dynamic_cast<Iterator*>(it.get());
    ASSERT_NE(iter, nullptr);
    // Starts outside the valid range, so a step() that failed to write it would not pass for
    // position 0.
    INDEX index = -1;
    EXPECT_EQ(iter->step(index), v.get());
    EXPECT_EQ(index, 0);
    int seven = 7;
    v->appendInt(&seven, 1);
    // next() takes position 1, so the following step() lands on position 2, the 7 appended after
    // iteration began.
    EXPECT_EQ(iter->next()->getInt(), 6);
    EXPECT_EQ(iter->step(index), v.get());
    EXPECT_EQ(index, 2);
    EXPECT_EQ(iter->step(index), nullptr);
    v->appendInt(&seven, 1);
    EXPECT_EQ(iter->step(index), nullptr);
    EXPECT_FALSE(iter->next());

    // Dictionaries: the positions are those of a snapshot of the keys.
    DictionarySP d = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_INT, SymbolBaseSP(), true, 0, 0);
    d->set(ConstantSP(new Int(3)), ConstantSP(new Int(1)));
    Iterator keys(d);
    const Constant* source = keys.step(index);
    ASSERT_NE(source, nullptr);
    // step() gives the object that index refers to, here the key snapshot, so get(index) reads the
    // key 3 and not the value 1.
    EXPECT_EQ(source->get(index)->getInt(), 3);
    EXPECT_EQ(keys.step(index), nullptr);
}
