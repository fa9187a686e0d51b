// Membership, item access (`at`) with every index form, the same forms through
// `fillInPlace`, and the value-building operators (copies, pair, matrix,
// arrayVector), share, version and the dynamic configuration.
#include <gtest/gtest.h>

#include "support/test_helpers.h"

#include <vector>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

using Op = ConstantSP (*)(Heap*, std::vector<ConstantSP>&);

// Takes args by value because the operators want a non-const reference: the parameter is a named
// copy they can bind to, and tests can write brace lists.
ConstantSP call(Op op, std::vector<ConstantSP> args) { return op(nullptr, args); }
ConstantSP at(const ConstantSP& c, const ConstantSP& i) { return call(OperatorImp::at, {c, i}); }
// Changes c itself and returns it; the vector cases check that the returned pointer is the one
// passed in.
ConstantSP fill(const ConstantSP& c, const ConstantSP& i, const ConstantSP& v) {
    return call(OperatorImp::fillInPlace, {c, i, v});
}

ConstantSP I(int v) { return new Int(v); }
ConstantSP L(long long v) { return new Long(v); }
ConstantSP S(const std::string& v) { return new String(v); }
// Means an open bound inside a slice but an invalid position when used alone, so the same value is
// accepted in one place and refused in the other.
ConstantSP nullLong() { return Util::createNullConstant(DT_LONG); }
// A slice is a plain pair with the end left out: (1, 3) covers positions 1 and 2.
ConstantSP slice(const ConstantSP& a, const ConstantSP& b) { return Util::createPair(a, b); }

using krvtest::doubles;
using krvtest::ints;
using krvtest::longs;
using krvtest::strings;
using krvtest::texts;
// Takes char because std::vector<bool> has no contiguous data() to append from, and because char
// can also carry NULL_BOOL or a value such as 5.
VectorSP bools(const std::vector<char>& v) {
    VectorSP out = Util::createVector(DT_BOOL, 0, static_cast<INDEX>(v.size()));
    out->appendBool(v.data(), static_cast<int>(v.size()));
    return out;
}
// A vector among the parts stays one element of the ANY vector and is not spread out, which is
// what lets a tuple hold a row slice and a column index side by side.
VectorSP tuple(const std::vector<ConstantSP>& parts) {
    VectorSP out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(parts.size()));
    for (const auto& p : parts) out->append(p);
    return out;
}

using Texts = std::vector<std::string>;

// A 3 x 2 INT matrix: column 0 = 1 2 3, column 1 = 4 5 6.
VectorSP matrix32() {
    VectorSP m = ints({1, 2, 3, 4, 5, 6});
    // reshape takes columns first, so this is 2 columns of 3 rows. Cells lie column by column:
    // [row, col] is flat position col * 3 + row.
    m->reshape(2, 3);
    return m;
}

// Builds new columns on each call, so a test can write into its table without touching another
// test's data.
TableSP sampleTable() {
    return Util::createTable({"sym", "price"}, {strings({"A", "B", "C"}), doubles({1.5, 2.5, 3.5})});
}

// ---- in -----------------------------------------------------------------------------------------

TEST(OperatorIn, VectorsSetsDictionariesAndUnits) {
    // The null element is there on purpose: looking up a null finds it, both as a scalar and
    // inside a vector of items.
    VectorSP v = ints({5, NULL_INT, 7, 1});
    auto in = [](const ConstantSP& item, const ConstantSP& container) {
        return call(OperatorImp::in, {item, container});
    };
    EXPECT_EQ(in(I(7), v)->getBool(), 1);
    EXPECT_EQ(in(L(8), v)->getBool(), 0);
    EXPECT_EQ(in(Util::createNullConstant(DT_INT), v)->getBool(), 1);
    // Item and container may differ in numeric type: 1.0 matches the INT 1.
    EXPECT_EQ(in(new Double(1.0), v)->getBool(), 1);
    // A vector of items gives a BOOL vector with one answer per item, in item order.
    ConstantSP many = in(longs({1, 2, 7, NULL_LONG}), v);
    EXPECT_TRUE(many->isVector());
    EXPECT_EQ(texts(many), (Texts{"true", "false", "true", "true"}));
    EXPECT_EQ(texts(in(strings({"b", "z"}), strings({"a", "b"}, DT_SYMBOL))), (Texts{"true", "false"}));

    SetSP set = Util::createSet(DT_INT, nullptr, 0);
    ASSERT_TRUE(set->append(ints({3, 4})));
    EXPECT_EQ(in(I(4), set)->getBool(), 1);
    EXPECT_EQ(texts(in(longs({3, 5}), set)), (Texts{"true", "false"}));

    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    // Membership in a dictionary looks at the keys; the stored value 1 plays no part.
    ASSERT_TRUE(dict->set(S("x"), new Double(1)));
    EXPECT_EQ(in(S("x"), dict)->getBool(), 1);
    EXPECT_EQ(in(S("y"), dict)->getBool(), 0);

    // Temporal types meet in the finer unit.
    VectorSP stamps = longs({Timestamp(2024, 1, 2, 0, 0, 0, 0).getLong()}, DT_TIMESTAMP);
    // The DATE is compared as midnight of its day, which is the exact instant stored, so it
    // matches.
    EXPECT_EQ(in(new Date(2024, 1, 2), stamps)->getBool(), 1);
    EXPECT_EQ(in(new Date(2024, 1, 3), stamps)->getBool(), 0);

    // Text against numbers throws instead of answering false, and a table is refused as a
    // container.
    EXPECT_THROW(in(S("a"), v), IncompatibleTypeException);
    EXPECT_THROW(in(I(1), sampleTable()), IncompatibleTypeException);
}

// ---- at ---------------------------------------------------------------------------------------

TEST(OperatorAt, VectorIndexForms) {
    VectorSP v = ints({10, 20, 30, 40, 50});
    struct Case {
        const char* label;
        ConstantSP index;
        Texts expected;
        bool scalar;
    };
    // Slice bounds count from the end when negative and are then clamped: with size 5, -2 becomes
    // 3 and 100 becomes 5, leaving 40 and 50. A start past the end gives an empty vector, not an
    // error. A tuple of one part acts as that part, so (0, 1) inside a tuple still yields a
    // one-element vector.
    const std::vector<Case> cases = {
        {"LONG scalar", L(1), {"20"}, true},
        {"INT scalar", I(4), {"50"}, true},
        {"negative from the end", L(-1), {"50"}, true},
        {"slice", slice(L(1), L(3)), {"20", "30"}, false},
        {"slice open start", slice(nullLong(), L(2)), {"10", "20"}, false},
        {"slice open end", slice(L(3), nullLong()), {"40", "50"}, false},
        {"slice both open", slice(nullLong(), nullLong()), {"10", "20", "30", "40", "50"}, false},
        {"slice clamped", slice(L(-2), L(100)), {"40", "50"}, false},
        {"slice empty", slice(L(3), L(1)), {}, false},
        {"positions", longs({4, 0, 0}), {"50", "10", "10"}, false},
        {"BOOL mask", bools({1, 0, 1, 0, 0}), {"10", "30"}, false},
        {"one-part tuple", tuple({L(2)}), {"30"}, true},
        {"tuple holding a pair", tuple({slice(L(0), L(1))}), {"10"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = at(v, c.index);
        EXPECT_EQ(r->isScalar(), c.scalar);
        // Holds for the empty slice too: no elements, but still an INT vector.
        EXPECT_EQ(r->getType(), DT_INT);
        EXPECT_EQ(texts(r), c.expected);
    }
    // Single positions are not clamped as slice bounds are: for size 5 the valid range is -5 to 4,
    // so 5 and -6 both throw. One bad entry in a position list fails the whole read.
    const std::vector<std::pair<const char*, ConstantSP>> refused = {
        {"out of range", L(5)},
        {"out of range negative", L(-6)},
        {"null position", nullLong()},
        {"position out of range", longs({1, 9})},
        {"mask of another length", bools({1, 0})},
        {"text index", S("a")},
        {"two-part tuple", tuple({L(0), L(0)})},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        EXPECT_THROW(at(v, r.second), RuntimeException);
    }
    try {
        at(v, L(7));
        FAIL() << "nothing thrown";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()), "at: index 7 is out of range for size 5.");
    }
    // Pairs, STRING and ANY vectors index the same way.
    EXPECT_EQ(at(Util::createPair(I(1), I(2)), L(1))->getInt(), 2);
    EXPECT_EQ(texts(at(strings({"a", "b", "c"}), longs({2, 0}))), (Texts{"c", "a"}));
    VectorSP any = tuple({I(1), strings({"x"})});
    // Reading an ANY element hands out the stored object, not a copy, hence the pointer
    // comparison.
    EXPECT_EQ(at(any, L(1)).get(), any->get(1).get());
}

// A tuple index is [row, col], whereas a single index on a matrix names columns.
TEST(OperatorAt, MatrixCellsColumnsSlicesAndSubMatrices) {
    VectorSP m = matrix32();
    // Row 2 of column 1 is flat position 1 * 3 + 2 = 5, the value 6.
    EXPECT_EQ(at(m, tuple({L(2), L(1)}))->getInt(), 6);                                   // [row, col]
    EXPECT_EQ(texts(at(m, L(1))), (Texts{"4", "5", "6"}));                                // a column
    EXPECT_EQ(texts(at(m, tuple({slice(L(1), nullLong()), L(0)}))), (Texts{"2", "3"}));  // rows of a column
    EXPECT_EQ(texts(at(m, tuple({L(1), slice(nullLong(), nullLong())}))), (Texts{"2", "5"}));  // a row
    // Rows 0 and 1 of columns 1 and 0, in that order: column 1 gives 4 5, then column 0 gives 1 2.
    // The column list sets the order of the result.
    ConstantSP sub = at(m, tuple({slice(L(0), L(2)), longs({1, 0})}));
    ASSERT_TRUE(sub->isMatrix());
    EXPECT_EQ(sub->rows(), 2);
    EXPECT_EQ(sub->columns(), 2);
    EXPECT_EQ(texts(sub), (Texts{"4", "5", "1", "2"}));
    // A slice of columns stays a matrix even when it holds one column, unlike the scalar index
    // above, which gives a plain column.
    ConstantSP cols = at(m, slice(L(1), nullLong()));
    ASSERT_TRUE(cols->isMatrix());
    EXPECT_EQ(cols->columns(), 1);
    EXPECT_THROW(at(m, tuple({L(3), L(0)})), RuntimeException);
    EXPECT_THROW(at(m, tuple({L(0), nullLong()})), RuntimeException);  // a null position, not a slice
}

TEST(OperatorAt, TablesAndDictionaries) {
    TableSP t = sampleTable();
    ConstantSP price = at(t, S("price"));
    EXPECT_EQ(price->getType(), DT_DOUBLE);
    EXPECT_EQ(price->size(), 3);
    EXPECT_THROW(at(t, S("nosuch")), RuntimeException);
    // A single row comes back as a dictionary keyed by column name; -1 is the last row.
    ConstantSP row = at(t, L(-1));
    ASSERT_TRUE(row->isDictionary());
    EXPECT_EQ(row->getMember(S("sym"))->getString(), "C");
    // Slices, position lists and masks pick rows and give a table again, so the result can be
    // indexed further by column name.
    ConstantSP rows = at(t, slice(L(1), nullLong()));
    ASSERT_TRUE(rows->isTable());
    EXPECT_EQ(rows->rows(), 2);
    EXPECT_EQ(texts(at(rows, S("sym"))), (Texts{"B", "C"}));
    EXPECT_EQ(texts(at(at(t, longs({2, 0})), S("sym"))), (Texts{"C", "A"}));
    EXPECT_EQ(at(at(t, bools({0, 1, 0})), S("sym"))->getString(0), "B");
    EXPECT_DOUBLE_EQ(at(t, tuple({L(1), S("price")}))->getDouble(), 2.5);
    // The column part of the tuple may be a number as well as a name; 0 is sym.
    EXPECT_EQ(texts(at(t, tuple({slice(L(0), L(2)), L(0)}))), (Texts{"A", "B"}));

    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    VectorSP stored = ints({1, 2});
    ASSERT_TRUE(dict->set(S("k"), stored));
    // The stored object itself is returned, so a write through the result would reach the
    // dictionary.
    EXPECT_EQ(at(dict, S("k")).get(), stored.get());
    // An absent key reads as a null, while an unknown table column throws.
    EXPECT_TRUE(at(dict, S("absent"))->isNull());
    EXPECT_THROW(at(new Int(1), L(0)), RuntimeException);
}

TEST(OperatorAt, OneArgumentFormGivesTruePositions) {
    // Any non-zero value counts as true, so 5 is kept, but NULL_BOOL is not: positions 1, 3 and 4
    // remain.
    EXPECT_EQ(texts(at(bools({0, 1, NULL_BOOL, 5, 1}), Expression::void_)), (Texts{"1", "3", "4"}));
    // A true scalar behaves like a one-element mask and gives position 0; a false one gives an
    // empty result.
    ConstantSP t = at(new Bool(1), Expression::void_);
    EXPECT_EQ(t->getType(), DT_INT);
    EXPECT_EQ(texts(t), (Texts{"0"}));
    EXPECT_EQ(at(new Bool(0), Expression::void_)->size(), 0);
    EXPECT_EQ(call(OperatorImp::at, {bools({1})})->size(), 1);  // the void argument may be left out
    EXPECT_THROW(at(ints({1}), Expression::void_), RuntimeException);
}

TEST(OperatorAt, BoolMatrixMasksSelectAndAssignCells) {
    // A comparison of a matrix gives a BOOL matrix of its shape: as an index
    // it selects (and assigns) the cells where it is true, column by column.
    VectorSP m = matrix32();
    // With cells 1 to 6 in column order, greater than 2 is true at flat positions 2, 3, 4 and 5.
    ConstantSP mask = call(OperatorImp::gt, {m, I(2)});
    ASSERT_TRUE(mask->isMatrix());
    // Flat position 4 holds the value 5. Once its mask cell is null, positions 2, 3 and 5 are
    // left, which is why 5 survives the fills below.
    static_cast<Vector&>(*mask).set(4, Expression::null_);  // a null cell selects nothing
    EXPECT_EQ(texts(at(m, mask)), (Texts{"3", "4", "6"}));
    EXPECT_EQ(texts(at(mask, Expression::void_)), (Texts{"2", "3", "5"}));
    fill(m, mask, I(0));
    EXPECT_TRUE(m->isMatrix());
    EXPECT_EQ(texts(m), (Texts{"1", "2", "0", "0", "5", "0"}));
    // Takes one value per true cell, in column order: 7, 8 and 9 go to positions 2, 3 and 5.
    fill(m, mask, ints({7, 8, 9}));
    EXPECT_EQ(texts(m), (Texts{"1", "2", "7", "8", "5", "9"}));

    // As the binding assigns through a mask: the matrix seen as a vector, the
    // mask turned into positions by the one-argument form.
    m->setForm(DF_VECTOR);
    fill(m, at(mask, Expression::void_), I(-1));
    m->setForm(DF_MATRIX);
    EXPECT_EQ(texts(m), (Texts{"1", "2", "-1", "-1", "5", "-1"}));

    // A mask of another shape is refused and changes nothing.
    VectorSP wide = bools({1, 1, 1, 1, 1, 1});
    // Six cells like m, but 2 rows by 3 columns, so a check on the number of cells alone would let
    // it through.
    wide->reshape(3, 2);
    EXPECT_THROW(at(m, wide), RuntimeException);
    EXPECT_THROW(fill(m, wide, I(0)), RuntimeException);
    EXPECT_EQ(texts(m), (Texts{"1", "2", "-1", "-1", "5", "-1"}));
}

// ---- fillInPlace -------------------------------------------------------------------------------------

TEST(OperatorFill, VectorIndexForms) {
    struct Case {
        const char* label;
        ConstantSP index;
        ConstantSP value;
        Texts expected;
    };
    // Values are converted to the vector's type, so 7.4 is stored as 7, and a scalar is repeated
    // over the chosen cells. A vector of values pairs up with the positions in the order given:
    // positions 4 and 0 with 40 and 10 put 40 last and 10 first.
    const std::vector<Case> cases = {
        {"LONG scalar", L(1), I(9), {"1", "9", "3", "4", "5"}},
        {"negative", L(-1), I(9), {"1", "2", "3", "4", "9"}},
        {"converted value", L(0), new Double(7.4), {"7", "2", "3", "4", "5"}},
        {"null value", L(0), Expression::null_, {"null", "2", "3", "4", "5"}},
        {"slice with a scalar", slice(L(1), L(3)), I(0), {"1", "0", "0", "4", "5"}},
        {"slice with a vector", slice(L(3), nullLong()), ints({8, 9}), {"1", "2", "3", "8", "9"}},
        {"open slice", slice(nullLong(), nullLong()), I(0), {"0", "0", "0", "0", "0"}},
        {"positions with a vector", longs({4, 0}), ints({40, 10}), {"10", "2", "3", "4", "40"}},
        {"positions with a scalar", ints({0, 2}), I(-1), {"-1", "2", "-1", "4", "5"}},
        {"BOOL mask", bools({0, 1, 0, 1, 0}), I(0), {"1", "0", "3", "0", "5"}},
        {"one-part tuple", tuple({L(2)}), I(0), {"1", "2", "0", "4", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built anew for each case because fill writes into it.
        VectorSP v = ints({1, 2, 3, 4, 5});
        EXPECT_EQ(fill(v, c.index, c.value).get(), v.get());
        EXPECT_EQ(texts(v), c.expected);
    }
    // Refusals throw and leave the vector unchanged.
    const std::vector<std::pair<const char*, std::pair<ConstantSP, ConstantSP>>> refused = {
        {"out of range", {L(5), I(0)}},
        {"position out of range", {longs({0, 9}), I(0)}},
        {"too few values", {slice(L(0), L(3)), ints({1, 2})}},
        {"too many values", {longs({0, 1}), ints({1, 2, 3})}},
        {"a text into INT", {L(0), S("x")}},
        {"a text into a slice", {slice(L(0), L(2)), S("x")}},
        {"text index", {S("a"), I(0)}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        VectorSP v = ints({1, 2, 3, 4, 5});
        EXPECT_THROW(fill(v, r.second.first, r.second.second), RuntimeException);
        EXPECT_EQ(texts(v), (Texts{"1", "2", "3", "4", "5"}));
    }
    // Texts by positions, into STRING and SYMBOL; an empty text is the null.
    for (DATA_TYPE type : {DT_STRING, DT_SYMBOL}) {
        SCOPED_TRACE(Util::getDataTypeString(type));
        VectorSP s = strings({"a", "b", "c"}, type);
        // The values are SYMBOL for both targets, so the STRING case also covers mixed text types.
        // Position 2 gets z and position 0 gets the empty text, which reads back as null.
        fill(s, longs({2, 0}), strings({"z", ""}, DT_SYMBOL));
        EXPECT_EQ(texts(s), (Texts{"null", "b", "z"}));
        // Writing the empty text must also raise the vector's null flag, not just store the
        // element.
        EXPECT_TRUE(static_cast<Vector&>(*s).getNullFlag());
        EXPECT_THROW(fill(s, longs({1}), ints({1})), RuntimeException);
        EXPECT_EQ(s->getString(1), "b");
    }

    VectorSP readOnly = ints({1});
    // The flag has to stop the write before it happens; the element is checked below to be still
    // 1.
    readOnly->setReadOnly(true);
    EXPECT_THROW(fill(readOnly, L(0), I(2)), RuntimeException);
    EXPECT_EQ(readOnly->getInt(0), 1);
}

TEST(OperatorFill, AnyVectorsMatricesTablesAndDictionaries) {
    // An ANY element takes the value object itself.
    VectorSP any = tuple({I(1), I(2)});
    VectorSP element = ints({7});
    fill(any, L(0), element);
    EXPECT_EQ(any->get(0).get(), element.get());

    // Matrix: [row, col], a column, a row slice; and the binding's mask path
    // (the matrix flipped to a vector, the mask turned into positions).
    VectorSP m = matrix32();
    // The three writes build on one another: the cell puts 60 at flat position 5, the column fill
    // sets 10 20 30, and the row slice zeroes rows 0 and 1 of column 1, giving 10 20 30 0 0 60.
    fill(m, tuple({L(2), L(1)}), I(60));
    fill(m, L(0), ints({10, 20, 30}));
    fill(m, tuple({slice(L(0), L(2)), L(1)}), I(0));
    EXPECT_EQ(texts(m), (Texts{"10", "20", "30", "0", "0", "60"}));
    // There are two columns, so column 2 is out of range.
    EXPECT_THROW(fill(m, tuple({L(0), L(2)}), I(0)), RuntimeException);
    m->setForm(DF_VECTOR);
    // Of 10 20 30 0 0 60, those above 25 sit at positions 2 and 5. Both the comparison and the
    // fill run while m has vector form, so the positions are flat.
    ConstantSP positions = at(call(OperatorImp::gt, {m, I(25)}), Expression::void_);
    fill(m, positions, I(-1));
    m->setForm(DF_MATRIX);
    EXPECT_TRUE(m->isMatrix());
    // Switching the form there and back keeps the row count, so no second reshape is needed.
    EXPECT_EQ(m->rows(), 3);
    EXPECT_EQ(texts(m), (Texts{"10", "20", "-1", "0", "0", "-1"}));

    // Table: a whole column by name (scalar or vector), a cell by [row, col].
    TableSP t = sampleTable();
    // The scalar is spread over the whole column first; the cell write after it then replaces row
    // 1, which gives 0, 9.5, 0.
    fill(t, S("price"), new Double(0));
    fill(t, tuple({L(1), S("price")}), new Double(9.5));
    fill(t, tuple({slice(L(0), L(2)), S("sym")}), strings({"X", "Y"}));
    EXPECT_EQ(texts(at(t, S("price"))), (Texts{"0", "9.5", "0"}));
    EXPECT_EQ(texts(at(t, S("sym"))), (Texts{"X", "Y", "C"}));
    fill(t, S("price"), doubles({1, 2, 3}));
    EXPECT_EQ(texts(at(t, S("price"))), (Texts{"1", "2", "3"}));
    EXPECT_THROW(fill(t, S("nosuch"), I(0)), RuntimeException);
    // A vector must match the row count: one value for three rows is refused, though a scalar
    // would be spread.
    EXPECT_THROW(fill(t, S("price"), doubles({1})), RuntimeException);
    // A bare row number can be read through at, but it is refused as a target for writing.
    EXPECT_THROW(fill(t, L(0), I(0)), RuntimeException);

    // Dictionary: a key.
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    // The dictionary starts empty, so this adds the key. An INT key is refused below because the
    // keys are STRING.
    fill(dict, S("a"), new Double(1.5));
    EXPECT_DOUBLE_EQ(at(dict, S("a"))->getDouble(), 1.5);
    EXPECT_THROW(fill(dict, I(1), new Double(1)), RuntimeException);
}

// ---- copies and constructors ----------------------------------------------------------------------

TEST(OperatorBuild, CopiesPairMatrixAndArrayVector) {
    // copy shares element objects; deepCopy shares nothing.
    VectorSP inner = ints({1, 2});
    VectorSP any = tuple({inner, S("x")});
    ConstantSP shallow = call(OperatorImp::copy, {any, Expression::void_});
    ConstantSP deep = call(OperatorImp::deepCopy, {any, Expression::void_});
    EXPECT_NE(shallow.get(), any.get());
    // The copy is a new ANY vector, but its elements are the same objects as in the source.
    EXPECT_EQ(shallow->get(0).get(), inner.get());
    EXPECT_NE(deep->get(0).get(), inner.get());
    // Written after both copies were made: the deep copy still reads 1, so it shares no storage
    // with inner.
    inner->setInt(0, 100);
    EXPECT_EQ(deep->get(0)->getInt(0), 1);
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    dict->set(S("v"), inner);
    ConstantSP deepDict = call(OperatorImp::deepCopy, {dict, Expression::void_});
    EXPECT_NE(deepDict->getMember(S("v")).get(), inner.get());
    // inner already holds 100 when this copy is taken, so 100 is right here, and the pointer check
    // above shows that the value was copied.
    EXPECT_EQ(deepDict->getMember(S("v"))->getInt(0), 100);
    TableSP t = sampleTable();
    ConstantSP deepTable = call(OperatorImp::deepCopy, {t, Expression::void_});
    // Overwrites the source column after the copy; the copied table must still hold 1.5 in its
    // first row.
    fill(t, S("price"), new Double(0));
    EXPECT_DOUBLE_EQ(at(deepTable, S("price"))->getDouble(0), 1.5);

    // pair: same types, numbers meeting in the common type, a VOID bound.
    ConstantSP p = call(OperatorImp::pair, {I(1), L(5)});
    // INT and LONG meet in LONG, the wider type, and both bounds are converted to it.
    ASSERT_TRUE(p->isPair());
    EXPECT_EQ(p->getType(), DT_LONG);
    EXPECT_EQ(texts(p), (Texts{"1", "5"}));
    // A VOID bound has no type of its own, so the pair takes the type of the other one.
    EXPECT_EQ(call(OperatorImp::pair, {Expression::null_, L(3)})->getType(), DT_LONG);
    // The integer takes on the decimal's scale: 2 becomes 2.00 next to 1.50. With a DOUBLE
    // instead, the common type is DOUBLE.
    p = call(OperatorImp::pair, {I(2), new Decimal32(2, 150)});
    EXPECT_EQ(p->getType(), DT_DECIMAL32);
    EXPECT_EQ(texts(p), (Texts{"2.00", "1.50"}));
    EXPECT_EQ(call(OperatorImp::pair, {new Decimal32(2, 150), new Double(0.5)})->getType(), DT_DOUBLE);
    EXPECT_THROW(call(OperatorImp::pair, {S("a"), I(1)}), IncompatibleTypeException);
    // Bounds must be scalars; even a vector of one element is refused.
    EXPECT_THROW(call(OperatorImp::pair, {ints({1}), I(1)}), RuntimeException);

    // matrix: one column.
    ConstantSP m = call(OperatorImp::matrix, {doubles({1, 2, 3})});
    ASSERT_TRUE(m->isMatrix());
    EXPECT_EQ(m->rows(), 3);
    EXPECT_EQ(m->columns(), 1);
    EXPECT_THROW(call(OperatorImp::matrix, {sampleTable()}), RuntimeException);

    // arrayVector: cumulative ends; a length mismatch throws; inputs are not shared.
    VectorSP ends = longs({2, 2, 3});
    VectorSP flat = doubles({1, 2, 3});
    ConstantSP av = call(OperatorImp::arrayVector, {ends, flat});
    EXPECT_EQ(av->getType(), 64 + DT_DOUBLE);
    ASSERT_EQ(av->size(), 3);
    EXPECT_EQ(texts(av->get(0)), (Texts{"1", "2"}));
    EXPECT_EQ(av->get(1)->size(), 0);
    // Changes the source after building; the last row must still read 3, which shows that the
    // values were copied.
    flat->setDouble(2, 30);
    EXPECT_EQ(texts(av->get(2)), (Texts{"3"}));
    // The last end must equal the number of values: 4 against 3 throws. Ends given as DOUBLE are
    // refused as well.
    EXPECT_THROW(call(OperatorImp::arrayVector, {ints({2, 4}), doubles({1, 2, 3})}), RuntimeException);
    EXPECT_THROW(call(OperatorImp::arrayVector, {doubles({1}), doubles({1})}), RuntimeException);
}

TEST(OperatorMisc, ShareVersionAndDynamicConfig) {
    TableSP t = sampleTable();
    EXPECT_FALSE(t->isShared());
    // Returns the table it was given, now marked as shared and carrying the shared name, and makes
    // it reachable through getSharedTable.
    ConstantSP r = call(OperatorImp::share,
                        {t, S("operator_test_shared"), Expression::void_, Expression::void_, Expression::void_,
                         new Bool(0)});
    EXPECT_EQ(r.get(), t.get());
    EXPECT_TRUE(t->isShared());
    EXPECT_EQ(t->getName(), "operator_test_shared");
    EXPECT_EQ(OperatorImp::getSharedTable("operator_test_shared").get(), t.get());
    call(OperatorImp::share, {t, S("operator_test_shared")});  // again, the same table: fine
    // A name that is taken cannot be moved to another table, while sharing the same table under it
    // again is accepted.
    EXPECT_THROW(call(OperatorImp::share, {sampleTable(), S("operator_test_shared")}), RuntimeException);
    EXPECT_THROW(call(OperatorImp::share, {ints({1}), S("x")}), RuntimeException);
    // Removes the name from state that outlives this test, so a repeated run in the same process
    // can share its own table under it.
    EXPECT_TRUE(OperatorImp::undefShared("operator_test_shared"));
    EXPECT_FALSE(OperatorImp::getSharedTable("operator_test_shared"));

    // version ignores its (possibly empty) arguments.
    ConstantSP v = call(OperatorImp::version, {ConstantSP(), ConstantSP()});
    ASSERT_EQ(v->getType(), DT_STRING);
    const std::string text = v->getString();
    // The number is the part before the first space; the platform follows later in the same text.
    EXPECT_EQ(text.substr(0, text.find(' ')), "0.1.0");
    EXPECT_NE(text.find("LINUX x86_64"), std::string::npos);
    EXPECT_EQ(call(OperatorImp::version, {})->getString(), text);

    // setDynamicConfig stores a copy; an empty value forgets the name; an empty name is refused.
    ConstantSP value = I(5);
    call(OperatorImp::setDynamicConfig, {S("operatorTestKey"), value});
    // Changes the caller's object after the call; reading back 5 shows that the setting kept its
    // own copy.
    value->setInt(6);
    EXPECT_EQ(OperatorImp::getDynamicConfig("operatorTestKey")->getInt(), 5);
    // An empty pointer as the value deletes the entry, which also leaves no setting behind for
    // later tests.
    call(OperatorImp::setDynamicConfig, {S("operatorTestKey"), ConstantSP()});
    EXPECT_FALSE(OperatorImp::getDynamicConfig("operatorTestKey"));
    EXPECT_THROW(call(OperatorImp::setDynamicConfig, {ConstantSP(), ConstantSP()}), RuntimeException);
}

}  // namespace
