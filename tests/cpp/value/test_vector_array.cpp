// Array vectors: creation with zero rows, growth by rows, the index and value
// vectors behind them, refusals that change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"

using namespace krv;

namespace {

// An array type's code is ARRAY_TYPE_BASE plus the code of its element type, and the sum has to be
// cast back to DATA_TYPE.
const DATA_TYPE kIntArray = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT);
const DATA_TYPE kDoubleArray = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE);

// The vector starts with size 0 and only reserves room, so the append fills it from element 0; a
// starting size of n would leave n elements in front. An empty list gives an INT vector of size 0,
// which serves as an empty row.
VectorSP ints(std::vector<int> values) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(values.size()));
    EXPECT_TRUE(v->appendInt(values.data(), static_cast<int>(values.size())));
    return v;
}

// A one-element ANY vector holding `row`: the form rows are appended in.
VectorSP rowOf(const ConstantSP& row) {
    VectorSP tuple = Util::createVector(DT_ANY, 0, 1);
    EXPECT_TRUE(tuple->append(row));
    return tuple;
}

// Copies the elements out in one bulk getInt. The cast is unchecked, so `v` must really be a
// vector; index vectors and INT rows both qualify.
std::vector<int> intsOf(const ConstantSP& v) {
    std::vector<int> out(v->size());
    EXPECT_TRUE(static_cast<Vector*>(v.get())->getInt(0, v->size(), out.data()));
    return out;
}

// Gives access to the index and value vectors. The downcast is unchecked: `v` must be non-null and
// hold a FastArrayVector, and must outlive the reference.
FastArrayVector& asArray(const VectorSP& v) { return static_cast<FastArrayVector&>(*v); }

TEST(ArrayVector, StartsWithZeroRowsWhateverTheSizes) {
    struct Case {
        int type;
        INDEX size, capacity, valueSize, valueCapacity;
        int scale;
    } cases[] = {{kIntArray, 0, 0, 0, 0, 0},
                 {kIntArray, 5, 5, 10, 10, 0},
                 {kDoubleArray, 3, 0, 0, 7, 0},
                 {ARRAY_TYPE_BASE + DT_DECIMAL128, 4, 4, 4, 4, 8},
                 {ARRAY_TYPE_BASE + DT_TIMESTAMP, 1, 1, 50, 50, 0}};
    // Whatever sizes are passed, no rows or values may appear. The decimal case alone has a scale,
    // 8, which must come back as the extra type parameter.
    for (const Case& c : cases) {
        VectorSP v = Util::createArrayVector(static_cast<DATA_TYPE>(c.type), c.size, c.capacity, c.valueSize,
                                             c.valueCapacity, true, c.scale);
        ASSERT_TRUE(v) << c.type;
        EXPECT_EQ(v->getType(), c.type);
        EXPECT_TRUE(v->isArrayVector());
        EXPECT_EQ(v->size(), 0);
        EXPECT_EQ(asArray(v).getValueVector()->size(), 0);
        EXPECT_EQ(v->getExtraParamForType(), c.scale);
    }
    // createVector gives `size` elements of every type: for an array code, empty
    // rows, so a typed table's columns start equally long.
    VectorSP emptyRows = Util::createVector(kIntArray, 3, 0);
    ASSERT_TRUE(emptyRows);
    EXPECT_EQ(emptyRows->getType(), kIntArray);
    EXPECT_EQ(intsOf(asArray(emptyRows).getIndexVector()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(asArray(emptyRows).getValueVector()->size(), 0);
    TableSP typed = Util::createTable({"id", "px"}, {DT_INT, kDoubleArray}, 2, 2);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->getColumn(1)->size(), typed->rows());
    // An unsupported type code yields a null pointer, while a negative size throws, so callers
    // have two kinds of failure to handle.
    for (int refused : {int(DT_INT), ARRAY_TYPE_BASE + DT_STRING, ARRAY_TYPE_BASE + DT_SYMBOL,
                        ARRAY_TYPE_BASE + DT_ANY, ARRAY_TYPE_BASE + DT_VOID, ARRAY_TYPE_BASE + DT_BLOB,
                        ARRAY_TYPE_BASE + 41})
        EXPECT_FALSE(Util::createArrayVector(static_cast<DATA_TYPE>(refused), 1, 1, 1, 1)) << refused;
    EXPECT_THROW(Util::createArrayVector(kIntArray, -1, 0, 0, 0), RuntimeException);
}

TEST(ArrayVector, GrowsByRows) {
    VectorSP av = Util::createArrayVector(kIntArray, 2, 2, 4, 4);
    ASSERT_TRUE(av->append(rowOf(ints({1, 2}))));
    ASSERT_TRUE(av->append(rowOf(ints({}))));
    VectorSP two = Util::createVector(DT_ANY, 0, 2);
    ASSERT_TRUE(two->append(ints({3})));
    // The Long is stored as an INT, the element type of the array.
    ASSERT_TRUE(two->append(new Long(4)));  // a scalar is a row of one value
    ASSERT_TRUE(av->append(two));
    ASSERT_EQ(av->size(), 4);
    EXPECT_EQ(av->rows(), 4);
    // Each index entry is the end of its row in the value vector, and a row starts where the
    // previous one ends, the first at 0. Ends 2, 2, 3, 4 therefore mean rows of 2, 0, 1 and 1
    // values.
    EXPECT_EQ(intsOf(asArray(av).getIndexVector()), (std::vector<int>{2, 2, 3, 4}));
    EXPECT_EQ(intsOf(asArray(av).getValueVector()), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(intsOf(av->get(0)), (std::vector<int>{1, 2}));
    EXPECT_EQ(av->get(1)->size(), 0);
    EXPECT_EQ(av->get(1)->getType(), DT_INT);
    // An empty row does not count as a null.
    EXPECT_FALSE(av->hasNull());

    ASSERT_TRUE(av->append(rowOf(ints({NULL_INT, 5}))));
    EXPECT_TRUE(av->getNullFlag());
    EXPECT_TRUE(av->hasNull());
    EXPECT_TRUE(av->hasNull(4, 1));
    EXPECT_FALSE(av->hasNull(0, 4));
    EXPECT_EQ(av->getString(), "[[1,2],[],[3],[4],[,5]]");

    // The source grows while it is being read. The 5 rows and 6 values double, and each copied end
    // moves up by the 6 values already there: 2, 2, 3, 4, 6 is followed by 8, 8, 9, 10, 12.
    ASSERT_TRUE(av->append(av)) << "a whole array vector, itself included";
    EXPECT_EQ(av->size(), 10);
    EXPECT_EQ(intsOf(av->get(9)), (std::vector<int>{NULL_INT, 5}));
    EXPECT_EQ(intsOf(asArray(av).getIndexVector()).back(), 12);
}

TEST(ArrayVector, RefusalsChangeNothing) {
    VectorSP av = Util::createArrayVector(kDoubleArray, 0, 0, 0, 0);
    ASSERT_TRUE(av->append(rowOf(ints({1}))));  // INT values convert to DOUBLE

    VectorSP texts = Util::createVector(DT_STRING, 1);
    // The convertible row comes first on purpose: an append that wrote row by row would leave 2
    // and 3 behind when it reached the texts.
    VectorSP mixed = Util::createVector(DT_ANY, 0, 2);
    ASSERT_TRUE(mixed->append(ints({2, 3})));
    ASSERT_TRUE(mixed->append(texts));
    EXPECT_FALSE(av->append(mixed)) << "a second row that does not convert refuses both";
    EXPECT_FALSE(av->append(ints({4}))) << "a plain vector is not a row";
    EXPECT_FALSE(av->append(new Double(1.0)));
    VectorSP longRows = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_UUID), 0, 0, 0, 0);
    ASSERT_TRUE(longRows->append(rowOf(Util::createVector(DT_UUID, 1))));
    EXPECT_FALSE(av->append(longRows));
    // Rows and values are both counted, since an append abandoned halfway could have grown the
    // value vector without adding an index entry.
    EXPECT_EQ(av->size(), 1);
    EXPECT_EQ(asArray(av).getValueVector()->size(), 1);
    EXPECT_EQ(av->get(0)->getDouble(0), 1.0);
}

TEST(ArrayVector, HoldsTheVectorsItIsBuiltFrom) {
    VectorSP values = Util::createVector(DT_DOUBLE, 3);
    // The index vector is the single entry 3, so all three values form one row. The array type
    // follows from the DOUBLE values. `av` takes ownership of `raw`, which stays usable while `av`
    // holds it.
    FastArrayVector* raw = new FastArrayVector(Util::createIndexVector(3, 1), values);
    VectorSP av(raw);
    EXPECT_EQ(av->getType(), kDoubleArray);
    ASSERT_EQ(av->size(), 1);
    EXPECT_EQ(raw->getValueVector().get(), values.get());
    values->setDouble(2, 7.5);
    EXPECT_EQ(av->get(0)->getDouble(2), 7.5) << "writes through the value vector are seen";

    VectorSP row = av->get(0).staticCast<Vector>();
    row->setDouble(0, 1.0);
    EXPECT_EQ(values->getDouble(0), 0.0) << "a row read is a copy";

    EXPECT_THROW(FastArrayVector(Util::createVector(DT_LONG, 1), values), RuntimeException);
    // The last end matches the 3 values, so the refusal comes from the ends falling from 2 to 1.
    // In the next case the ends are in order, but the last one, 2, leaves a value outside every
    // row.
    EXPECT_THROW(FastArrayVector(ints({2, 1, 3}), values), RuntimeException);
    EXPECT_THROW(FastArrayVector(ints({2}), values), RuntimeException);
    EXPECT_THROW(FastArrayVector(ints({1}), Util::createVector(DT_STRING, 1)), RuntimeException);
}

TEST(ArrayVector, CopiesAndRowReplacement) {
    VectorSP av = Util::createArrayVector(kIntArray, 0, 0, 0, 0);
    for (auto r : {std::vector<int>{1, 2}, {3}, {4, 5, 6}}) ASSERT_TRUE(av->append(rowOf(ints(r))));

    // Takes 2 rows from row 1 on. Their ends, 3 and 6, are rebased by the 2 values before them,
    // giving 1 and 4.
    VectorSP sub = av->getSubVector(1, 2).staticCast<Vector>();
    EXPECT_EQ(intsOf(asArray(sub).getIndexVector()), (std::vector<int>{1, 4}));
    VectorSP copy = av->getValue().staticCast<Vector>();
    // Unlike append, set takes a plain vector as the row; the one-element ANY form works too, as
    // below.
    ASSERT_TRUE(av->set(0, ints({9, 9})));
    EXPECT_EQ(intsOf(copy->get(0)), (std::vector<int>{1, 2})) << "getValue is a deep copy";

    // Row 1 grows from one value to three, so the values of row 2 must move and every end from row
    // 1 on rises by 2: 2, 3, 6 becomes 2, 5, 8.
    ASSERT_TRUE(av->set(1, rowOf(ints({7, 8, 9}))));
    EXPECT_EQ(intsOf(asArray(av).getIndexVector()), (std::vector<int>{2, 5, 8}));
    EXPECT_EQ(intsOf(av->get(2)), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(intsOf(av->get(1)), (std::vector<int>{7, 8, 9}));

    VectorSP picked = av->get(Util::createIndexVector(1, 2)).staticCast<Vector>();
    ASSERT_EQ(picked->size(), 2) << "indexing by a vector gathers rows";
    EXPECT_EQ(intsOf(picked->get(0)), (std::vector<int>{7, 8, 9}));

    // Shrinking also drops the values of the removed rows, keeping the last end equal to the
    // number of values, as the constructor demands.
    ASSERT_TRUE(av->resize(1));
    EXPECT_EQ(asArray(av).getValueVector()->size(), 2);
    ASSERT_TRUE(av->resize(2));
    EXPECT_EQ(av->get(1)->size(), 0) << "growing adds empty rows";
    av->clear();
    EXPECT_EQ(av->size(), 0);
    EXPECT_EQ(asArray(av).getValueVector()->size(), 0);
}

}  // namespace
