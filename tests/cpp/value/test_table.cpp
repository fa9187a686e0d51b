/*
 * Builds small tables of known cells and checks what the Table interface does with them: lookups,
 * text, appends, windows, sorting, changes of columns, copies and locks. Most cells are compared
 * as text through two local helpers, one that reads a column and one that appends, so a null shows
 * as an empty string. The fixture keeps handles to the very vectors its table holds, which lets a
 * test tell a change in place from a copy by comparing pointers. Tests of refused changes read the
 * table again afterwards, since a refusal must leave it as it was. Within a test the steps build
 * on each other, so the expected rows depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::ints;
using krvtest::longs;
using krvtest::doubles;
using krvtest::strings;

namespace {

// Asks the table for the column at the moment of the call, so for a SubTable it shows the rows the
// window points at now, not those of an earlier read.
std::vector<std::string> column(const TableSP& t, const std::string& name) {
    ConstantSP c = t->getColumn(name);
    std::vector<std::string> out;
    for (INDEX i = 0; i < c->size(); ++i) out.push_back(c->getString(i));
    return out;
}

// Takes the values by copy because Table::append wants a vector it may modify, which a braced list
// or a const test case is not. Both output pointers are optional.
bool append(const TableSP& t, std::vector<ConstantSP> values, std::string* err = nullptr, INDEX* inserted = nullptr) {
    // Starts at -1, a count no append reports, so a test that then sees 0 knows the refusal itself
    // wrote it.
    INDEX n = -1;
    std::string e;
    const bool ok = t->append(values, n, e);
    if (err) *err = e;
    if (inserted) *inserted = n;
    return ok;
}

// id INT [1,2,3], name STRING [a,b,c], px DOUBLE [1.5,2.5,3.5]
class TableTest : public ::testing::Test {
protected:
    // Runs before each TEST_F, so every test starts from fresh columns and may change them. If the
    // table can't be made, the fatal assertion here keeps the test body from running on a null
    // pointer.
    void SetUp() override {
        id = ints({1, 2, 3});
        name = strings({"a", "b", "c"});
        px = doubles({1.5, 2.5, 3.5});
        t = Util::createTable({"id", "name", "px"}, {id, name, px});
        ASSERT_TRUE(t);
    }
    // Second handles to the table's own columns: writing through id changes the table, and
    // appending to the table lengthens id.
    VectorSP id, name, px;
    TableSP t;
};

}  // namespace

// Covers what a table tells about itself. An unknown name gives -1 from getColumnIndex but an
// exception from getColumn, so callers that only probe for a column should use the index or
// contain.
TEST_F(TableTest, Schema) {
    EXPECT_EQ(t->getForm(), DF_TABLE);
    EXPECT_EQ(t->getType(), DT_VOID);
    EXPECT_FALSE(t->isNull());
    EXPECT_EQ(t->getTableType(), BASICTBL);
    EXPECT_TRUE(t->isBasicTable());
    EXPECT_EQ(t->rows(), 3);
    EXPECT_EQ(t->size(), 3);
    EXPECT_EQ(t->columns(), 3);
    EXPECT_EQ(t->getColumn(0).get(), id.get());  // shared, not copied
    EXPECT_EQ(t->getColumn("px").get(), px.get());
    EXPECT_EQ(t->getColumnName(1), "name");
    EXPECT_EQ(t->getColumnType(2), DT_DOUBLE);
    EXPECT_EQ(t->getColumnExtraParam(2), 0);
    EXPECT_EQ(t->getColumnIndex("px"), 2);
    EXPECT_EQ(t->getColumnIndex("nosuch"), -1);
    EXPECT_TRUE(t->contain("id"));
    // Column names are matched by exact case.
    EXPECT_FALSE(t->contain("ID"));
    ConstantSP names = t->keys();
    EXPECT_EQ(names->getType(), DT_STRING);
    ASSERT_EQ(names->size(), 3);
    EXPECT_EQ(names->getString(2), "px");
    // getMember with a string key reaches the column itself, the same object as getColumn gives.
    EXPECT_EQ(t->getMember(ConstantSP(new String("name"))).get(), name.get());

    // Caught by hand rather than with EXPECT_THROW because the text of the message is checked too.
    try {
        t->getColumn("nosuch");
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "The table has no column named 'nosuch'.");
    }

    EXPECT_FALSE(t->hasName());
    t->setName("trades");
    EXPECT_TRUE(t->hasName());
    EXPECT_EQ(t->getName(), "trades");

    // Cell writes through a column are the table's.
    id->setInt(0, 10);
    // The write went through the fixture's handle and is read back through the table, which proves
    // both share one vector.
    EXPECT_EQ(t->getColumn("id")->getInt(0), 10);
}

// A row is an ordered dictionary from column name to cell, with the keys in column order. Its
// value type is ANY because the cells of one row differ in type.
TEST_F(TableTest, RowDictionaryAndText) {
    ConstantSP row = t->get(1);
    ASSERT_EQ(row->getForm(), DF_DICTIONARY);
    DictionarySP d = row.dynamicCast<Dictionary>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getKeyType(), DT_STRING);
    EXPECT_EQ(d->getType(), DT_ANY);
    EXPECT_TRUE(d->isOrdered());
    EXPECT_EQ(d->keys()->getString(0), "id");
    EXPECT_EQ(d->keys()->getString(2), "px");
    EXPECT_EQ(d->get(ConstantSP(new String("id")))->getInt(), 2);
    EXPECT_EQ(d->get(ConstantSP(new String("name")))->getString(), "b");
    EXPECT_EQ(d->get(ConstantSP(new String("px")))->getDouble(), 2.5);
    // Valid rows are 0 to 2 here; the row just past the end and a negative one both throw.
    EXPECT_THROW(t->get(3), RuntimeException);
    EXPECT_THROW(t->get(-1), RuntimeException);

    TableSP small = Util::createTable({"id", "name"}, {ints({1, 22}), strings({"abc", "d"})});
    // Each column is as wide as its longest cell or its name: "22" and "id" give 2, "name" gives
    // 4. The last column is not padded, so "abc" is followed directly by the line end.
    EXPECT_EQ(small->getString(), "id name\n-- ----\n1  abc\n22 d\n");
}

// A long table prints its first and last ten rows and its shape; a window
// over one prints its own rows the same way.
TEST(Table, LongTablesPrintTheirEdgesAndShape) {
    std::vector<int> ids(1000);
    for (int i = 0; i < 1000; ++i) ids[i] = i;
    TableSP t = Util::createTable({"id"}, {ints(ids)});
    // The rule has three dashes although the name has two letters, because the widest printed
    // entry, such as 990 or the dots, takes three.
    std::string expected = "id\n---\n";
    for (int i = 0; i < 10; ++i) expected += std::to_string(i) + "\n";
    expected += "...\n";
    for (int i = 990; i < 1000; ++i) expected += std::to_string(i) + "\n";
    expected += "[1000 rows x 1 columns]\n";
    EXPECT_EQ(t->getString(), expected);

    std::vector<int> rows(200);
    // Row i of the window is id 999 - i, so the first ten lines are 999 to 990 and the last ten,
    // rows 190 to 199, are 809 to 800. Falling ids show that the edges come from the window and
    // not from its table.
    for (int i = 0; i < 200; ++i) rows[i] = 999 - i;
    const std::string window = TableSP(new SubTable(t, ints(rows)))->getString();
    EXPECT_EQ(window.substr(0, 11), "id\n---\n999\n");
    EXPECT_NE(window.find("...\n809\n"), std::string::npos);
    EXPECT_NE(window.find("\n800\n[200 rows x 1 columns]\n"), std::string::npos);
    // A window of 100 rows is still printed whole, while the 150 rows below are shortened.
    EXPECT_EQ(TableSP(new SubTable(t, 900, 100))->getString().find("..."), std::string::npos);

    // Narrow columns widen to hold the dots.
    TableSP two = Util::createTable({"a", "b"}, {ints(std::vector<int>(150, 1)), ints(std::vector<int>(150, 2))});
    // The cells are one character wide but the dots need three, so "1" gets two spaces of padding
    // and one more as separator before "2".
    EXPECT_NE(two->getString().find("\n1   2\n... ...\n"), std::string::npos);
}

// createTable answers bad arguments with a null pointer, while the BasicTable constructor throws,
// so a caller of the helper must test the result before using it.
TEST(Table, CreationHelpers) {
    VectorSP a = ints({1, 2});
    EXPECT_FALSE(Util::createTable({"a", "b"}, {a}));                       // counts differ
    EXPECT_FALSE(Util::createTable({"a"}, {ConstantSP(new Int(1))}));        // not a vector
    EXPECT_FALSE(Util::createTable({"a", "a"}, {a, ints({3})}));             // duplicate name
    EXPECT_FALSE(Util::createTable({"a"}, {ConstantSP()}));
    // Columns of unequal lengths: rows would read past the shorter ones.
    EXPECT_FALSE(Util::createTable({"a", "b"}, {a, ints({3})}));
    // A column of no rows counts as a different length too, even when it comes first and so sets
    // the length the others are held to.
    EXPECT_FALSE(Util::createTable({"a", "b"}, {ints({}), a}));
    try {
        // The first column fixes the expected length, which is why the message blames b, with 3
        // rows, against the 2 of a.
        BasicTable({a, ints({3, 4, 5})}, {"a", "b"});
        ADD_FAILURE() << "a table of unequal columns was made";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Column b has 3 rows, not 2 like column a.");
    }

    // The table starts with 2 rows, not the 10 given after it. The last list holds one extra
    // parameter per column, which for the DECIMAL64 column is its scale of 4; the other types pass
    // 0.
    TableSP typed = Util::createTable({"sym", "qty", "px"}, {DT_SYMBOL, DT_LONG, DT_DECIMAL64}, 2, 10, {0, 0, 4});
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->rows(), 2);
    EXPECT_EQ(typed->getColumnType(0), DT_SYMBOL);
    EXPECT_EQ(typed->getColumnType(1), DT_LONG);
    EXPECT_EQ(typed->getColumnType(2), DT_DECIMAL64);
    EXPECT_EQ(typed->getColumnExtraParam(2), 4);
    // A DICTIONARY can't be the type of a column, and in the next call two names with one type
    // don't match up.
    EXPECT_FALSE(Util::createTable({"a"}, {DT_DICTIONARY}, 0, 0));
    EXPECT_FALSE(Util::createTable({"a", "b"}, {DT_INT}, 0, 0));

    // No rows and no reserved space still make a valid table, unlike the null results above.
    TableSP empty = Util::createTable({"x"}, {DT_INT}, 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->rows(), 0);
}

// Follows one table through each accepted shape of append: vectors, scalars, a whole table, a
// window and the table itself. The counts add up from step to step.
TEST_F(TableTest, AppendByColumnAndByTable) {
    INDEX inserted = -1;
    std::string err;
    ASSERT_TRUE(append(t, {ints({4, 5}), strings({"d", "e"}), doubles({4.5, 5.5})}, &err, &inserted)) << err;
    EXPECT_EQ(inserted, 2);
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(t->rows(), 5);
    // Callers that hold a column see the appended rows, because the vector grows and is not
    // replaced.
    EXPECT_EQ(t->getColumn(0).get(), id.get());  // appended in place

    // One row of scalars.
    ASSERT_TRUE(append(t, {ConstantSP(new Int(6)), ConstantSP(new String("f")), ConstantSP(new Double(6.5))}, &err, &inserted)) << err;
    // When the values are scalars the append is a single row.
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(column(t, "name"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

    // A whole table, and a SubTable window, by position.
    TableSP target = t->getInstance(0);
    ASSERT_TRUE(append(target, {t}, &err, &inserted)) << err;
    // Three rows from the fixture, two from the vectors and one from the scalars.
    EXPECT_EQ(inserted, 6);
    // Starts at row 1 and spans 2 rows, so it adds ids 2 and 3 again and brings the target to 8
    // rows.
    TableSP window(new SubTable(t, 1, 2));
    ASSERT_TRUE(append(target, {window}, &err, &inserted)) << err;
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(column(target, "id"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "2", "3"}));

    // Appending a table to itself doubles it.
    ASSERT_TRUE(append(target, {target}, &err, &inserted)) << err;
    EXPECT_EQ(target->rows(), 16);
}

// An append is all or nothing. Several cases put the faulty value in the last column, after
// columns that would be accepted, so a table that stored values as it checked them would end with
// uneven columns.
TEST_F(TableTest, RefusalLeavesTheTableUnchanged) {
    struct Case { std::vector<ConstantSP> values; std::string err; };
    // Each case breaks one rule and expects the exact message. For example 5000000000 is a LONG
    // above the INT limit of 2147483647, so the type pair is convertible and only the value is
    // refused, hence the longer text than for STRING to INT.
    const Case cases[] = {
        {{ints({4}), strings({"d"}), strings({"x"})}, "Can't convert STRING to DOUBLE for column px."},
        {{strings({"4"}), strings({"d"}), doubles({1})}, "Can't convert STRING to INT for column id."},
        {{longs({5000000000LL}), strings({"d"}), doubles({1})}, "Can't convert LONG to INT for column id: a value is out of range."},
        {{ints({4, 5}), strings({"d"}), doubles({1})}, "The values have different lengths: 2 rows for column id, 1 for column name."},
        {{ints({4}), strings({"d"})}, "The table has 3 columns but 2 values were given."},
        {{ints({4}), strings({"d"}), ConstantSP(Util::createDictionary(DT_INT, SymbolBaseSP(), DT_INT, SymbolBaseSP()))},
         "Can't append a DICTIONARY to column px of type DOUBLE."},
        {{Util::createTable({"a"}, {ints({1})})}, "The table has 3 columns but the appended table has 1."},
    };
    for (const Case& c : cases) {
        std::string err;
        INDEX inserted = -1;
        EXPECT_FALSE(append(t, c.values, &err, &inserted));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(inserted, 0);
        // Looks at the size of each column, not just at rows(), so that one column left longer
        // than the others would show.
        for (INDEX i = 0; i < t->columns(); ++i) EXPECT_EQ(t->getColumn(i)->size(), 3) << err;
    }
    EXPECT_EQ(column(t, "px"), (std::vector<std::string>{px->getString(0), px->getString(1), px->getString(2)}));
}

// Appends one source value to an empty one-column table per case and checks both the text and the
// column's type, which must stay what it was whatever came in.
TEST(Table, AppendConversions) {
    struct Case {
        const char* what;
        DATA_TYPE columnType;
        int columnScale;
        // A function instead of a value, so the source is built only when its case runs, under
        // that case's trace.
        std::function<ConstantSP()> source;
        bool accepted;
        std::vector<std::string> expected;  // the column's text after the append
    };
    auto boolVec = [] {
        VectorSP v = Util::createVector(DT_BOOL, 0, 3);
        // One true, one false and one null, to show that the null stays a null in the INT column
        // and doesn't turn into a number.
        char b[] = {1, 0, NULL_BOOL};
        v->appendBool(b, 3);
        return ConstantSP(v);
    };
    auto shortVec = [] {
        VectorSP v = Util::createVector(DT_SHORT, 0, 2);
        short s[] = {7, NULL_SHORT};
        v->appendShort(s, 2);
        return ConstantSP(v);
    };
    // Takes the unscaled integers: 125 at scale 2 stands for 1.25. They are set raw, so no parsing
    // or rounding of text takes part in the test.
    auto decimals = [](DATA_TYPE t, int scale, std::vector<long long> raw) {
        VectorSP v = Util::createVector(t, 0, 2, true, scale);
        for (long long r : raw) {
            ConstantSP d = Util::createConstant(t, scale);
            d->setDecimalRaw(r);
            v->append(d);
        }
        return ConstantSP(v);
    };
    auto floats = [] {
        VectorSP v = Util::createVector(DT_FLOAT, 0, 1);
        // A quarter is exact in binary, so widening it to DOUBLE gives the text 0.25 without stray
        // digits.
        float f[] = {0.25f};
        v->appendFloat(f, 1);
        return ConstantSP(v);
    };
    // Widening is accepted, and narrowing between integers depends on the value: -5 fits an INT,
    // 1LL << 40 does not, and 40000 is above the SHORT limit of 32767. Other pairs are refused
    // whatever the value, such as DOUBLE to INT even for 1. Decimals are rescaled: raw 125 at
    // scale 2 becomes 12500 at scale 4, printed 1.2500.
    const Case cases[] = {
        {"INT to LONG", DT_LONG, 0, [] { return ConstantSP(ints({1, NULL_INT})); }, true, {"1", ""}},
        {"SHORT to INT", DT_INT, 0, shortVec, true, {"7", ""}},
        {"INT to DOUBLE", DT_DOUBLE, 0, [] { return ConstantSP(ints({2, NULL_INT})); }, true, {"2", ""}},
        {"LONG to FLOAT", DT_FLOAT, 0, [] { return ConstantSP(longs({3})); }, true, {"3"}},
        {"BOOL to INT", DT_INT, 0, boolVec, true, {"1", "0", ""}},
        {"LONG to INT when it fits", DT_INT, 0, [] { return ConstantSP(longs({-5, NULL_LONG})); }, true, {"-5", ""}},
        {"LONG to INT overflowing", DT_INT, 0, [] { return ConstantSP(longs({1, 1LL << 40})); }, false, {}},
        {"INT to SHORT overflowing", DT_SHORT, 0, [] { return ConstantSP(ints({40000})); }, false, {}},
        {"DOUBLE to FLOAT", DT_FLOAT, 0, [] { return ConstantSP(doubles({0.5})); }, true, {"0.5"}},
        {"FLOAT to DOUBLE", DT_DOUBLE, 0, floats, true, {"0.25"}},
        {"DOUBLE to FLOAT out of range", DT_FLOAT, 0, [] { return ConstantSP(doubles({1e300})); }, false, {}},
        {"STRING to SYMBOL", DT_SYMBOL, 0, [] { return ConstantSP(strings({"x", ""})); }, true, {"x", ""}},
        {"SYMBOL to STRING", DT_STRING, 0, [] { return ConstantSP(strings({"y"}, DT_SYMBOL)); }, true, {"y"}},
        {"DECIMAL32(2) to DECIMAL64(4)", DT_DECIMAL64, 4, [&] { return decimals(DT_DECIMAL32, 2, {125}); }, true, {"1.2500"}},
        {"DECIMAL64(4) to DECIMAL64(2)", DT_DECIMAL64, 2, [&] { return decimals(DT_DECIMAL64, 4, {12500}); }, true, {"1.25"}},
        {"DECIMAL64(0) to DECIMAL32(0) overflowing", DT_DECIMAL32, 0, [&] { return decimals(DT_DECIMAL64, 0, {1LL << 40}); }, false, {}},
        {"a scalar INT to LONG", DT_LONG, 0, [] { return ConstantSP(new Int(9)); }, true, {"9"}},
        {"a VOID null", DT_DOUBLE, 0, [] { return ConstantSP(new Void(true, false)); }, true, {""}},
        {"DOUBLE to INT", DT_INT, 0, [] { return ConstantSP(doubles({1})); }, false, {}},
        {"BOOL to DOUBLE", DT_DOUBLE, 0, boolVec, false, {}},
        {"INT to DATE", DT_DATE, 0, [] { return ConstantSP(ints({1})); }, false, {}},
        {"DATE to TIMESTAMP", DT_TIMESTAMP, 0, [] { return ConstantSP(new Date(1)); }, false, {}},
        {"INT to STRING", DT_STRING, 0, [] { return ConstantSP(ints({1})); }, false, {}},
        {"BLOB to STRING", DT_STRING, 0, [] { return ConstantSP(new String("b", true)); }, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scale is passed for every type and is 0 for those that have none, which the later
        // check of the extra parameter relies on.
        TableSP t = Util::createTable({"c"}, {c.columnType}, 0, 0, {c.columnScale});
        ASSERT_TRUE(t);
        std::string err;
        const bool ok = append(t, {c.source()}, &err);
        ASSERT_EQ(ok, c.accepted) << err;
        if (!ok) {
            // The wording differs from case to case, so only the name of the column is required in
            // it.
            EXPECT_NE(err.find("column c"), std::string::npos) << err;
            EXPECT_EQ(t->rows(), 0);
            continue;
        }
        EXPECT_EQ(t->getColumnType(0), c.columnType);
        EXPECT_EQ(t->getColumnExtraParam(0), c.columnScale);
        EXPECT_EQ(column(t, "c"), c.expected);
        // An empty expected text stands for a null, so the same list also checks the null marks.
        for (INDEX i = 0; i < t->rows(); ++i) EXPECT_EQ(t->getColumn(0)->isNull(i), c.expected[i].empty());
    }
}

// In these columns one cell may itself be a vector, so the same value can mean one cell or several
// rows. The other values of the append decide which.
TEST(Table, AnyAndArrayColumnsTakeOneCellPerRow) {
    VectorSP any = Util::createVector(DT_ANY, 0, 1);
    VectorSP levels = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE), 0, 0, 0, 0);
    TableSP t = Util::createTable({"id", "parties", "levels"}, {ints({}), any, levels});
    ConstantSP cell = ints({7, 8, 9});
    std::string err;
    // The scalar id makes this a one-row append: the vectors of 3 and 2 elements are each taken as
    // a single cell, and their unequal lengths are no error.
    ASSERT_TRUE(append(t, {ConstantSP(new Int(1)), cell, doubles({1.5, 2.5})}, &err)) << err;
    EXPECT_EQ(t->rows(), 1);
    ASSERT_EQ(any->size(), 1);
    // The ANY column holds the vector that was passed in, not a copy, so a later write to it would
    // show in the table.
    EXPECT_EQ(any->get(0).get(), cell.get());
    ASSERT_EQ(levels->size(), 1);
    EXPECT_EQ(levels->get(0)->size(), 2);
    EXPECT_EQ(levels->get(0)->getDouble(1), 2.5);

    // Several rows: an ANY column takes the elements of its vector, one per row.
    ConstantSP a(new Int(5)), b(new String("x"));
    // Made with two elements already in place, so they are filled with set and not appended.
    VectorSP parties = Util::createVector(DT_ANY, 2);
    parties->set(0, a);
    parties->set(1, b);
    VectorSP rowsOfLevels = Util::createVector(DT_ANY, 2);
    rowsOfLevels->set(0, doubles({1}));
    rowsOfLevels->set(1, doubles({2, 3, 4}));
    // With two ids there are two rows: each column takes element 0 for the first and element 1 for
    // the second, and the levels may differ in length, here 1 and 3.
    ASSERT_TRUE(append(t, {ints({2, 3}), parties, rowsOfLevels}, &err)) << err;
    EXPECT_EQ(t->rows(), 3);
    EXPECT_EQ(any->get(2).get(), b.get());
    EXPECT_EQ(levels->get(2)->size(), 3);

    // A length mismatch in a several-row append is still refused.
    EXPECT_FALSE(append(t, {ints({4, 5}), cell, rowsOfLevels}, &err));
    EXPECT_EQ(err, "The values have different lengths: 2 rows for column id, 3 for column parties.");
    EXPECT_EQ(any->size(), 3);

    // A row the array column refuses only shows up while appending: the
    // columns already appended are rolled back.
    VectorSP badRow = Util::createVector(DT_ANY, 1);
    badRow->set(0, ConstantSP(new String("x")));
    EXPECT_FALSE(append(t, {ConstantSP(new Int(9)), cell, badRow}, &err));
    EXPECT_EQ(err, "Can't append ANY values to column levels of type DOUBLE[].");
    // Without the rollback id and parties would hold 4 rows and levels 3.
    for (INDEX c = 0; c < t->columns(); ++c) EXPECT_EQ(t->getColumn(c)->size(), 3) << c;
}

// A subclass that takes rows itself, like a callback sink.
class CountingTable : public BasicTable {
public:
    using BasicTable::BasicTable;
    // Reports success and a plausible row count but stores nothing, so the test can tell this
    // method from the base class's by the table staying empty. The test for no values comes first,
    // which keeps values[0] from being read in an empty list.
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override {
        ++calls;
        insertedRows = values.empty() || values[0]->isScalar() ? 1 : values[0]->size();
        errMsg.clear();
        return true;
    }
    int calls = 0;
};

TEST(Table, SubclassAppendIsCalledThroughTheInterface) {
    // The raw pointer is kept to read calls later; the TableSP made from it owns the object, so
    // sink is valid only while t lives.
    CountingTable* sink = new CountingTable({ints({})}, {"x"});
    TableSP t(sink);
    ASSERT_TRUE(append(t, {ints({1, 2})}));
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(t->rows(), 0);  // the subclass stored nothing
}

// A SubTable maps its row numbers onto another table, either as a range or through a vector of row
// numbers, and reset switches it without making a new object.
TEST_F(TableTest, SubTableWindowsAreRepointedInPlace) {
    // The plain pointer is needed for reset, which is called on the SubTable type; w owns the
    // object.
    SubTable* win = new SubTable(t, 1, 2);
    TableSP w(win);
    EXPECT_EQ(w->getTableType(), SUBTBL);
    EXPECT_FALSE(w->isBasicTable());
    EXPECT_TRUE(w->isReadOnly());
    EXPECT_EQ(win->getTable().get(), t.get());
    EXPECT_EQ(w->rows(), 2);
    EXPECT_EQ(w->columns(), 3);
    EXPECT_EQ(w->getColumnName(2), "px");
    EXPECT_EQ(w->getColumnType(1), DT_STRING);
    EXPECT_EQ(column(w, "name"), (std::vector<std::string>{"b", "c"}));
    // Row numbers count from the start of the window: its row 0 is row 1 of the table, with id 2.
    EXPECT_EQ(w->get(0)->getMember(ConstantSP(new String("id")))->getInt(), 2);

    win->reset(0, 1);
    EXPECT_EQ(w->rows(), 1);
    EXPECT_EQ(column(w, "name"), (std::vector<std::string>{"a"}));

    // Rows listed by an index vector, read when used: appends to it are seen.
    VectorSP rows = ints({2, 0});
    // The window shows the rows in the order listed, so 2, 0 gives ids 3 and 1, and window row 1
    // is table row 0.
    win->reset(rows);
    EXPECT_EQ(column(w, "id"), (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(w->get(1)->getMember(ConstantSP(new String("px")))->getDouble(), 1.5);
    long long more[] = {1};
    // The window shares this vector, so a row number added to it lengthens the window without
    // another reset.
    rows->appendLong(more, 1);
    EXPECT_EQ(column(w, "name"), (std::vector<std::string>{"c", "a", "b"}));
    // Row numbers may be LONG as well as INT, and the same row may be listed twice.
    TableSP byLong(new SubTable(t, longs({1, 1})));
    EXPECT_EQ(column(byLong, "id"), (std::vector<std::string>{"2", "2"}));

    // Seen downstream: appended into another table, copied out.
    TableSP target = t->getInstance(0);
    std::string err;
    ASSERT_TRUE(append(target, {w}, &err)) << err;
    EXPECT_EQ(column(target, "name"), (std::vector<std::string>{"c", "a", "b"}));
    // getValue turns the window into an ordinary table with the listed rows copied out.
    TableSP copy = w->getValue().dynamicCast<Table>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isBasicTable());
    EXPECT_EQ(column(copy, "px"), (std::vector<std::string>{"3.5", "1.5", "2.5"}));
    EXPECT_EQ(w->getString(), copy->getString());

    // Windows are read-only.
    EXPECT_FALSE(append(w, {ints({1}), strings({"x"}), doubles({1})}, &err));
    EXPECT_EQ(err, "Can't append to a SubTable: it is a read-only window; append to its table instead.");
    // The two refusals differ in form: append returns false with a message, clear throws.
    EXPECT_THROW(w->clear(), RuntimeException);
    EXPECT_EQ(t->rows(), 3);

    // Bad windows.
    EXPECT_THROW(win->reset(2, 2), RuntimeException);
    EXPECT_THROW(win->reset(-1, 1), RuntimeException);
    EXPECT_THROW(win->reset(ConstantSP(doubles({1}))), RuntimeException);
    // An index vector is accepted by reset even when it names a missing row; the error comes when
    // a column or row is read. Code that resets a window from unchecked rows must expect the
    // exception there.
    win->reset(ints({5}));
    EXPECT_THROW(w->getColumn(0), RuntimeException);
    win->reset(longs({(1LL << 32) + 1}));
    EXPECT_THROW(w->getColumn(0), RuntimeException) << "a LONG row number does not wrap onto row 1";
    EXPECT_THROW(w->get(0), RuntimeException);
}

// Window columns are the caller's own: a column still held keeps its rows
// whatever the window reads later, and one given back is read afresh
// (values, nulls and flags), for every storage kind.
TEST_F(TableTest, SubTableColumnsStayTheCallersOwn) {
    // A column with a null in the middle, so that windows with and without row 1 differ in whether
    // they hold a null.
    VectorSP withNull = doubles({1.5, 2.5, 3.5});
    withNull->setNull(1);
    TableSP base = Util::createTable({"id", "name", "px", "npx"}, {id, name, px, withNull});
    SubTable* win = new SubTable(base, ints({2, 0}));
    TableSP w(win);
    // These two stay held through every later reset and are compared only at the end, when they
    // must still show rows 2 and 0.
    ConstantSP heldPx = w->getColumn("px");
    ConstantSP heldName = w->getColumn("name");
    // Repeated many times so that columns released in one round can be met again in the next,
    // where old values, nulls or flags would show.
    for (int round = 0; round < 40; ++round) {
        win->reset(ints({1}));
        EXPECT_EQ(column(w, "px"), (std::vector<std::string>{"2.5"}));
        EXPECT_EQ(column(w, "name"), (std::vector<std::string>{"b"}));
        ConstantSP nulls = w->getColumn("npx");
        EXPECT_TRUE(nulls->isNull(0));
        // A caller writes into its copy and marks it read-only: not seen later.
        ConstantSP mine = w->getColumn("id");
        mine->setInt(0, 99);
        mine->setReadOnly(true);
        // Drops the only handle to the altered column. The next read of id must show neither the
        // 99 nor the read-only mark.
        mine = ConstantSP();
        // Three rows after one, so the new columns differ from the last ones in length too, and
        // none of them is a null.
        win->reset(ints({0, 2, 2}));
        ConstantSP ids = w->getColumn("id");
        EXPECT_FALSE(ids->isReadOnly());
        EXPECT_EQ(column(w, "id"), (std::vector<std::string>{"1", "3", "3"}));
        EXPECT_EQ(column(w, "npx"), (std::vector<std::string>{"1.5", "3.5", "3.5"}));
    }
    // Ranges: the same, and a range's column knows whether it holds a null.
    win->reset(1, 2);
    ConstantSP heldRange = w->getColumn("npx");
    for (int round = 0; round < 40; ++round) {
        win->reset(0, 1);
        ConstantSP first = w->getColumn("npx");
        // The null flag may be set only if a null is really there. Row 0 holds 1.5, so a flag left
        // over from a window that included row 1 would fail here.
        EXPECT_FALSE(static_cast<Vector*>(first.get())->getNullFlag() &&
                     !static_cast<Vector*>(first.get())->hasNull(0, first->size()));
        EXPECT_EQ(column(w, "npx"), (std::vector<std::string>{"1.5"}));
        EXPECT_EQ(column(w, "name"), (std::vector<std::string>{"a"}));
        win->reset(1, 2);
        EXPECT_TRUE(w->getColumn("npx")->isNull(0));
        EXPECT_EQ(column(w, "id"), (std::vector<std::string>{"2", "3"}));
    }
    EXPECT_TRUE(heldRange->isNull(0));
    EXPECT_EQ(heldRange->getString(1), "3.5");
    // The 99 written into the window's column didn't reach the table below it.
    EXPECT_EQ(column(base, "id"), (std::vector<std::string>{"1", "2", "3"}));
    std::vector<std::string> px2, name2;
    // Reads the held columns directly, since the column helper would ask the window for new ones.
    for (INDEX i = 0; i < heldPx->size(); ++i) px2.push_back(heldPx->getString(i));
    for (INDEX i = 0; i < heldName->size(); ++i) name2.push_back(heldName->getString(i));
    EXPECT_EQ(px2, (std::vector<std::string>{"3.5", "1.5"}));
    EXPECT_EQ(name2, (std::vector<std::string>{"c", "a"}));
}

// The seq column numbers the rows as first placed, so after each sort it spells out the order that
// was applied. Each sort starts from the result of the one before.
TEST(Table, SortByIsStableAndInPlace) {
    VectorSP key = ints({3, 1, NULL_INT, 1, 3, 2});
    VectorSP seq = ints({0, 1, 2, 3, 4, 5});
    VectorSP tag = strings({"a", "b", "c", "d", "e", "f"});
    TableSP t = Util::createTable({"key", "seq", "tag"}, {key, seq, tag});

    // An empty order means ascending.
    t->sortBy(nullptr, ConstantSP(new String("key")), ConstantSP());
    EXPECT_EQ(column(t, "seq"), (std::vector<std::string>{"2", "1", "3", "5", "0", "4"}));  // null first, ties keep order
    EXPECT_EQ(column(t, "tag"), (std::vector<std::string>{"c", "b", "d", "f", "a", "e"}));
    // The rows moved inside the same vectors, so anyone holding a column sees the sorted order as
    // well.
    EXPECT_EQ(t->getColumn("key").get(), key.get());
    EXPECT_EQ(t->getColumn("tag").get(), tag.get());

    t->sortBy(nullptr, ConstantSP(new String("key")), ConstantSP(new Bool(0)));
    // Descending is not the ascending result reversed: the two rows of key 3 stay as 0, 4, where a
    // reversal would give 4, 0. The null now comes last.
    EXPECT_EQ(column(t, "seq"), (std::vector<std::string>{"0", "4", "5", "1", "3", "2"}));  // descending, still stable

    // Two keys, one order each.
    VectorSP keys = strings({"key", "tag"});
    VectorSP order = Util::createVector(DT_BOOL, 0, 2);
    char o[] = {1, 0};
    order->appendBool(o, 2);
    // Key ascending, then tag descending within equal keys: d before b for key 1 and e before a
    // for key 3.
    t->sortBy(nullptr, keys, order);
    EXPECT_EQ(column(t, "tag"), (std::vector<std::string>{"c", "d", "b", "f", "e", "a"}));

    // Every tag is different, so this brings the rows back to their first order whatever the
    // earlier sorts did.
    t->sortBy(nullptr, ConstantSP(new String("tag")), ConstantSP(new Bool(1)));
    EXPECT_EQ(column(t, "seq"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));

    EXPECT_THROW(t->sortBy(nullptr, ConstantSP(new String("nosuch")), ConstantSP()), RuntimeException);
    EXPECT_THROW(t->sortBy(nullptr, keys, ConstantSP(new Int(1))), RuntimeException);
    // Neither refused sort moved a row.
    EXPECT_EQ(column(t, "seq"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

std::vector<std::string> names(const TableSP& t) {
    std::vector<std::string> out;
    for (INDEX c = 0; c < t->columns(); ++c) out.push_back(t->getColumnName(c));
    return out;
}

// Drops and renames change the list of columns only; the vectors and their rows are left alone.
TEST_F(TableTest, DropAndRenameColumnsInPlace) {
    auto* basic = static_cast<BasicTable*>(t.get());
    basic->dropColumns({"name"});
    EXPECT_EQ(names(t), (std::vector<std::string>{"id", "px"}));
    EXPECT_EQ(t->getColumn(1).get(), px.get()) << "the kept columns are the same objects";
    // The lookup by name has to follow the drop: px was at 2 and is now at 1.
    EXPECT_EQ(t->getColumnIndex("px"), 1);
    EXPECT_EQ(t->rows(), 3);

    // Old and new names are paired by position in the two lists, which need not follow the order
    // of the columns.
    basic->renameColumns({"px", "id"}, {"price", "key"});
    EXPECT_EQ(names(t), (std::vector<std::string>{"key", "price"}));
    // Swapping two names is one rename, not a clash.
    basic->renameColumns({"key", "price"}, {"price", "key"});
    // Only the names changed places: "price" now labels the INT column and "key" the DOUBLE one,
    // which is why the append below still gives the integer first.
    EXPECT_EQ(names(t), (std::vector<std::string>{"price", "key"}));
    ASSERT_TRUE(append(t, {ints({4}), doubles({4.5})}));
    EXPECT_EQ(column(t, "key"), (std::vector<std::string>{"1.5", "2.5", "3.5", "4.5"}));

    // Each entry makes one refused change and gives the message it must throw.
    struct Refusal {
        const char* what;
        std::function<void()> change;
        const char* message;
    } refusals[] = {
        {"unknown column", [&] { basic->dropColumns({"key", "nosuch"}); }, "The table has no column nosuch."},
        {"every column", [&] { basic->dropColumns({"key", "price", "key"}); }, "Can't drop every column of a table."},
        {"clash", [&] { basic->renameColumns({"key"}, {"price"}); }, "Duplicate column name price."},
        {"twice", [&] { basic->renameColumns({"key", "key"}, {"a", "b"}); }, "Column key is renamed twice."},
        {"empty", [&] { basic->renameColumns({"key"}, {""}); }, "A column name can't be empty."},
        {"lengths", [&] { basic->renameColumns({"key"}, {"a", "b"}); },
         "The numbers of old and new column names differ (1 and 2)."},
        {"unknown rename", [&] { basic->renameColumns({"price", "nosuch"}, {"a", "b"}); },
         "The table has no column nosuch."},
    };
    // The changes run against the same table, one after the other, so a refusal that had already
    // altered something would also upset the cases after it. In the last rename, price is a valid
    // name listed before the unknown one and must keep its name.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        try {
            r.change();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
        EXPECT_EQ(names(t), (std::vector<std::string>{"price", "key"}));
    }
    t->setReadOnly(true);
    EXPECT_THROW(basic->dropColumns({"key"}), RuntimeException);
    EXPECT_THROW(basic->renameColumns({"key"}, {"k"}), RuntimeException);
    EXPECT_EQ(names(t), (std::vector<std::string>{"price", "key"}));
}

TEST_F(TableTest, ReorderAndSetColumnsInPlace) {
    auto* basic = static_cast<BasicTable*>(t.get());
    // Entry i is the old position of the column that moves to i, so 2, 0, 1 puts px first, then
    // id, then name.
    basic->reorderColumns({2, 0, 1});
    EXPECT_EQ(names(t), (std::vector<std::string>{"px", "id", "name"}));
    EXPECT_EQ(t->getColumn(0).get(), px.get()) << "the columns move, not copies";
    EXPECT_EQ(t->getColumnIndex("name"), 2);
    // A replacement may have another type, here STRING for INT, as long as it has as many rows as
    // the table.
    basic->setColumn(1, "id", strings({"x", "y", "z"}));
    EXPECT_EQ(column(t, "id"), (std::vector<std::string>{"x", "y", "z"}));
    // Index -1 adds a column at the end instead of replacing one.
    basic->setColumn(-1, "qty", longs({7, 8, 9}));
    EXPECT_EQ(names(t), (std::vector<std::string>{"px", "id", "name", "qty"}));
    // The values must match the new order and types, and the fourth row they add is what the
    // length cases below are measured against.
    ASSERT_TRUE(append(t, {doubles({4.5}), strings({"w"}), strings({"d"}), longs({10})}));
    EXPECT_EQ(t->rows(), 4);

    struct Refusal {
        const char* what;
        std::function<void()> change;
        const char* message;
    } refusals[] = {
        {"short order", [&] { basic->reorderColumns({0, 1}); }, "The new order must name every column once."},
        {"repeated", [&] { basic->reorderColumns({0, 0, 1, 2}); }, "The new order must name every column once."},
        {"out of range", [&] { basic->reorderColumns({0, 1, 2, 4}); }, "The new order must name every column once."},
        {"length", [&] { basic->setColumn(0, "px", doubles({1})); }, "The column has 1 rows, not 4."},
        {"not a vector", [&] { basic->setColumn(0, "px", ConstantSP(new Int(1))); }, "A column must be a vector."},
        {"clash", [&] { basic->setColumn(-1, "qty", longs({1, 2, 3, 4})); }, "Duplicate column name qty."},
    };
    // With four columns, the repeated order has the right number of entries and fails only for
    // naming 0 twice, and the last one fails because positions end at 3.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        try {
            r.change();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
        EXPECT_EQ(names(t), (std::vector<std::string>{"px", "id", "name", "qty"}));
    }
}

// Compares three ways to get a table of the same columns: a full copy, an empty instance, and
// clearing the table itself.
TEST_F(TableTest, ClearCopyAndInstance) {
    TableSP copy = t->getValue().dynamicCast<Table>();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->getColumn(0).get(), id.get());
    // Both a cell write and an append go to the copy, because copied columns with shared cells
    // would pass one check and not the other.
    copy->getColumn("id")->setInt(0, 100);
    ASSERT_TRUE(append(copy, {ints({4}), strings({"d"}), doubles({4})}));
    EXPECT_EQ(t->rows(), 3);
    EXPECT_EQ(id->getInt(0), 1);
    EXPECT_EQ(copy->rows(), 4);

    TableSP instance = t->getInstance(0);
    EXPECT_EQ(instance->rows(), 0);
    EXPECT_EQ(instance->columns(), 3);
    for (INDEX i = 0; i < 3; ++i) {
        EXPECT_EQ(instance->getColumnName(i), t->getColumnName(i));
        EXPECT_EQ(instance->getColumnType(i), t->getColumnType(i));
    }

    t->clear();
    EXPECT_EQ(t->rows(), 0);
    EXPECT_EQ(t->columns(), 3);
    // clear empties the vectors but keeps them, so handles to the columns remain good and the
    // table can be filled again.
    EXPECT_EQ(t->getColumn(0).get(), id.get());
    ASSERT_TRUE(append(t, {ints({9}), strings({"z"}), doubles({9})}));
    EXPECT_EQ(t->rows(), 1);

    t->setReadOnly(true);
    EXPECT_THROW(t->clear(), RuntimeException);
    std::string err;
    // As with windows, a read-only table refuses an append by return value and message, while
    // clear throws.
    EXPECT_FALSE(append(t, {ints({9}), strings({"z"}), doubles({9})}, &err));
    EXPECT_EQ(err, "Can't append to a read-only table.");
    EXPECT_EQ(t->rows(), 1);
}

// A table has no lock until it is shared, so code that calls getLock must be ready for a null
// pointer.
TEST_F(TableTest, LockAndSharing) {
    BasicTable* basic = static_cast<BasicTable*>(t.get());
    EXPECT_EQ(t->getLock(), nullptr);
    EXPECT_FALSE(t->isShared());
    t->setShared(true);
    EXPECT_TRUE(t->isShared());
    ASSERT_NE(t->getLock(), nullptr);
    TableLock* lock = t->getLock();
    basic->enableLock();
    // Enabling the lock again keeps the existing one. A new lock would leave threads that already
    // hold the old pointer guarding the table with a different lock.
    EXPECT_EQ(t->getLock(), lock);
}
