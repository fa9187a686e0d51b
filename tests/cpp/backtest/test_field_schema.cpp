/*
 * Checks how a Schema binds typed fields to table columns and then hands out row values through
 * >>. The fields are set first, setTable or setColumns then gives them readers, and each >> takes
 * the next field until nextRow starts the following row. Wrong columns throw, unsupported types
 * leave a field without a reader, and reads without a bound table yield defaults with a note on
 * stderr. The field position belongs to the schema object, while the readers are shared between
 * copies.
 */
#include <gtest/gtest.h>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krvplugin/FieldSchema.h"
#include "support/backtest_helpers.h"

using namespace krv;

namespace {

// The name reappears in error messages, as in "Invalid table for quotes", and as the name of the
// generated class.
Schema schemaOf(const std::vector<Field>& fields, const std::string& name = "quotes") {
    Schema s;
    s.setFields(fields, name);
    return s;
}

// A table with one column of each kind the cases below bind.
TableSP mixedTable() {
    // Stored at scale 4, so the raw values 15000 and -5 mean 1.5 and -0.0005. Read at scale 8 they
    // become 150000000 and -50000.
    VectorSP dec = Util::createVector(DT_DECIMAL128, 0, 2, true, 4);
    dec->append(ConstantSP(new Decimal128(4, 15000)));
    dec->append(ConstantSP(new Decimal128(4, -5)));
    return bttest::table(
        {"i", "l", "d", "ts", "s", "sym", "dbl", "darr", "larr", "f", "dec"},
        {krvtest::ints({1, 2}), krvtest::longs({10, 20}), krvtest::ints({19000, 19001}, DT_DATE),
         krvtest::longs({1000, 2000}, DT_TIMESTAMP), krvtest::strings({"a", "b"}),
         krvtest::strings({"x", "y"}, DT_SYMBOL), krvtest::doubles({1.5, 2.5}),
         bttest::arrayColumn(krvtest::doubles({1, 2, 3}), {1, 2}),
         bttest::arrayColumn(krvtest::longs({4, 5, 6}), {2, 1}), krvtest::doubles({0.5, 0.25}), dec});
}

}  // namespace

// The two codes above 64 split into a base type and form 1: 65 gives DT_BOOL and 103 gives
// DT_DECIMAL128. 64 itself stays whole with form 0.
TEST(FieldSchema, ConvertSchemaFieldSplitsArrayCodes) {
    auto fields = convertSchemaField({"a", "b", "c"}, {DATA_TYPE(64), DATA_TYPE(65), DATA_TYPE(103), DT_INT});
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(std::make_pair(int(fields[0].type), fields[0].form), std::make_pair(64, 0));
    EXPECT_EQ(std::make_pair(int(fields[1].type), fields[1].form), std::make_pair(int(DT_BOOL), 1));
    EXPECT_EQ(std::make_pair(int(fields[2].type), fields[2].form), std::make_pair(int(DT_DECIMAL128), 1));
    // Two names with one type are refused.
    EXPECT_THROW(convertSchemaField({"a", "b"}, {DT_INT}), RuntimeException);
}

TEST(FieldSchema, BindingPicksAReaderOrReports) {
    // The field's type picks the reader, not the column's: column i gives kind 0 as INT and kind 1
    // as LONG. A missing column or a mismatch between scalar and array throws, whereas FLOAT, an
    // INT array or form 3 binds with an empty reader and a note on stderr.
    struct Case {
        Field field;
        const char* outcome;  // a reader kind number, "empty: <stderr>", or the error message
    } cases[] = {
        {{"i", DT_INT, 0}, "0"},
        {{"i", DT_LONG, 0}, "1"},  // INT widened for a LONG field
        {{"d", DT_DATE, 0}, "0"},
        {{"ts", DT_TIMESTAMP, 0}, "1"},
        {{"ts", DT_NANOTIMESTAMP, 0}, "1"},
        {{"dbl", DT_DOUBLE, 0}, "2"},
        {{"dbl", DT_DECIMAL128, 0}, "3"},
        {{"s", DT_SYMBOL, 0}, "4"},
        {{"sym", DT_STRING, 0}, "4"},
        {{"darr", DT_DOUBLE, 1}, "5"},
        {{"larr", DT_LONG, 1}, "6"},
        {{"f", DT_FLOAT, 0}, "empty: unknown data type 15\n"},
        {{"darr", DT_INT, 1}, "empty: unknown data type with form=DF_VECTOR: 4\n"},
        {{"i", DT_INT, 3}, "empty: unknown data form 3\n"},
        {{"nope", DT_INT, 0}, "[PLUGIN::BACKTEST] Invalid table for quotes: column [nope] is missing."},
        {{"dbl", DT_DOUBLE, 1}, "[PLUGIN::BACKTEST] Invalid table for quotes: column [dbl] must be array vector."},
        {{"darr", DT_DOUBLE, 0},
         "[PLUGIN::BACKTEST] Invalid table for quotes: column [darr] has invalid type, should be DOUBLE."},
    };
    TableSP t = mixedTable();
    for (const Case& c : cases) {
        // A fresh schema per case, so a failed binding can't affect the next one.
        Schema s = schemaOf({c.field});
        // gtest allows one stderr capture at a time, so it must be closed again in the same pass;
        // the catch below lets a refused table reach that point too.
        testing::internal::CaptureStderr();
        std::string error;
        try {
            s.setTable(t);
        } catch (const IllegalArgumentException& e) {
            error = e.what();
            EXPECT_EQ(e.getFunctionName(), "setTable");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        std::string outcome;
        // The error is looked at first because the readers mean something just when binding
        // succeeded; at(0) throws if the list is empty.
        if (!error.empty()) outcome = error;
        else if (!s.columnReaders.at(0)) outcome = "empty: " + err;
        else outcome = std::to_string(s.columnReaders[0]->kind);
        EXPECT_EQ(outcome, c.outcome) << c.field.name << " as " << c.field.type << "/" << c.field.form;
    }
}

TEST(FieldSchema, RowsAreReadInFieldOrder) {
    // Columns in another order than the fields, with extra columns.
    Schema s = schemaOf({{"s", DT_STRING, 0},
                         {"i", DT_INT, 0},
                         {"ts", DT_NANOTIMESTAMP, 0},
                         {"dec", DT_DECIMAL128, 0},
                         {"dbl", DT_DECIMAL128, 0},
                         {"f", DT_FLOAT, 0},
                         {"l", DT_LONG, 0}});
    // Binding the FLOAT field writes a note to stderr, which is captured here and dropped to keep
    // the test output quiet.
    testing::internal::CaptureStderr();
    s.setTable(mixedTable());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.tableRows, 2);
    std::vector<std::string> seen;
    for (int row = 0; row < s.tableRows; ++row) {
        std::string text;
        int i;
        long long ts, l;
        decimal128 dec, dbl;
        // Starts with a text that no column holds, so the empty string seen later proves that >>
        // wrote its default.
        std::string skipped = "unread";
        // Targets must follow the field order, not the column order. A field without a reader
        // still takes up its place, which is why l correctly receives 10 after it.
        s >> text >> i >> ts >> dec >> dbl >> skipped >> l;  // the FLOAT field has no reader
        // Needed after each row: further >> calls would find no field left and yield defaults
        // instead of moving to the next row.
        s.nextRow();
        seen.push_back(text + " " + std::to_string(i) + " " + std::to_string(ts) + " " +
                       std::to_string(static_cast<long long>(dec.raw())) + " " +
                       std::to_string(static_cast<long long>(dbl.raw())) + " [" + skipped + "] " +
                       std::to_string(l));
    }
    // NANOTIMESTAMP over TIMESTAMP is cast (ms -> ns); decimals are read at scale 8.
    EXPECT_EQ(seen, (std::vector<std::string>{"a 1 1000000000 150000000 150000000 [] 10",
                                              "b 2 2000000000 -50000 250000000 [] 20"}));
    // Past the last row: defaults.
    std::string after = "x";
    s >> after;
    EXPECT_EQ(after, "");
}

TEST(FieldSchema, ReadsBeyondTheLimitsYieldDefaults) {
    // Unbound: each read reports and yields its default.
    Schema unbound = schemaOf({{"i", DT_INT, 0}});
    // The targets start with values other than the defaults, so the checks below show that each
    // read overwrote them.
    int i = 5;
    std::string text = "x";
    decimal128 d(3);
    std::vector<decimal128> row{decimal128(1)};
    testing::internal::CaptureStderr();
    unbound >> i >> text >> d >> row;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Table is not set\nTable is not set\nTable is not set\nTable is not set\n");
    EXPECT_EQ(i, 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(d.raw(), 0);
    EXPECT_TRUE(row.empty());

    // A failed setTable leaves the schema unbound.
    EXPECT_EQ(krvtest::errorOf([&] { unbound.setTable(TableSP()); }),
              "[PLUGIN::BACKTEST] Invalid table for quotes: no table.");
    Schema s = schemaOf({{"i", DT_INT, 0}, {"missing", DT_INT, 0}});
    // Binding is all or nothing: field i exists in the table, but because the second field is
    // missing, the read of i below still finds no table.
    EXPECT_THROW(s.setTable(mixedTable()), IllegalArgumentException);
    testing::internal::CaptureStderr();
    s >> i;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Table is not set\n");
    EXPECT_EQ(i, 0);

    // One field more than the row has: the default, nothing advanced.
    Schema one = schemaOf({{"i", DT_INT, 0}});
    one.setTable(mixedTable());
    int a = 0, b = 7;
    // The single field goes to a, and b falls to 0. That extra read uses up no value, so after
    // nextRow a gets the second row's 2.
    one >> a >> b;
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    one.nextRow();
    one >> a;
    EXPECT_EQ(a, 2);

    // A member that does not fit the field's reader.
    Schema misfit = schemaOf({{"l", DT_LONG, 0}});
    misfit.setTable(mixedTable());
    // A LONG field is not narrowed into an int; the read throws and names the schema, the field
    // and the requested type.
    EXPECT_EQ(krvtest::errorOf([&] { misfit >> a; }),
              "[PLUGIN::BACKTEST] Schema quotes: field l can't be read as int.");
}

TEST(FieldSchema, CopiesShareReadersAndRebindingRestarts) {
    Schema s = schemaOf({{"i", DT_INT, 0}, {"l", DT_LONG, 0}});
    s.setTable(mixedTable());
    int i = 0;
    s >> i;
    // The copy takes over the position, so its next field is l, but it points at the same reader
    // objects. Reading l through the copy therefore moves the column on for the original as well.
    Schema copy(s);
    long long l = 0;
    copy >> l;  // the copy reads the same next field
    EXPECT_EQ(l, 10);
    s >> l;  // the original's next field is also l, whose shared reader moved on
    EXPECT_EQ(l, 20);
    EXPECT_EQ(copy.jitClass.get(), s.jitClass.get());

    // s has read past its last field by now. Binding again starts over at the first field and at
    // row 0 of the new columns, so 7 and 70 come out.
    s.setTable(bttest::table({"i", "l"}, {krvtest::ints({7}), krvtest::longs({70})}));
    s >> i >> l;
    EXPECT_EQ(i, 7);
    EXPECT_EQ(l, 70);
    // A table without rows binds normally and leaves 0 rows; the names come from the fields and
    // stay.
    s.setTable(bttest::table({"i", "l"}, {krvtest::ints({}), krvtest::longs({})}));
    EXPECT_EQ(s.tableRows, 0);
    EXPECT_EQ(s.getNames(), (std::vector<std::string>{"i", "l"}));
}

// Columns carry no names here, so the first goes to id and the second to px. The decimal is
// already at scale 8, so raw 123 comes back unchanged.
TEST(FieldSchema, SetColumnsBindsByPositionOrRefuses) {
    Schema s = schemaOf({{"id", DT_LONG, 0}, {"px", DT_DECIMAL128, 0}});
    VectorSP px = Util::createVector(DT_DECIMAL128, 0, 1, true, 8);
    px->append(ConstantSP(new Decimal128(8, 123)));
    std::vector<ConstantSP> cols{krvtest::longs({4}), px};
    s.setColumns(cols);
    long long id = 0;
    decimal128 p;
    s >> id >> p;
    EXPECT_EQ(id, 4);
    EXPECT_EQ(p.raw(), 123);

    std::vector<ConstantSP> fewer{krvtest::longs({4})};
    // Too few columns do not throw. They leave the schema unbound, dropping the earlier binding,
    // so the next read reports it.
    s.setColumns(fewer);
    testing::internal::CaptureStderr();
    // Without a binding nextRow stays silent; the one captured message comes from the read that
    // follows.
    s.nextRow();
    s >> id;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Table is not set\n");

    // Columns of 2 and 1 rows can't form a table and are refused, as is an empty list.
    std::vector<ConstantSP> ragged{krvtest::longs({4, 5}), px};
    EXPECT_THROW(s.setColumns(ragged), RuntimeException);
    std::vector<ConstantSP> none;
    EXPECT_THROW(s.setColumns(none), RuntimeException);
}

TEST(FieldSchema, ArrayRowsAndTheJitClass) {
    // Raw values 1, 2, 3 with lengths {2, 0, 1} give the rows {1, 2}, {} and {3}.
    VectorSP values = Util::createVector(DT_DECIMAL128, 0, 3, true, 8);
    for (int v : {1, 2, 3}) values->append(ConstantSP(new Decimal128(8, v)));
    Schema s = schemaOf({{"qty", DT_DECIMAL128, 1}, {"sym", DT_SYMBOL, 0}}, "bar");
    s.setTable(bttest::table({"qty", "sym"}, {bttest::arrayColumn(values, {2, 0, 1}),
                                              krvtest::strings({"a", "b", "c"}, DT_SYMBOL)}));
    std::vector<size_t> sizes;
    for (int r = 0; r < 3; ++r) {
        std::vector<decimal128> row;
        std::string sym;
        s >> row >> sym;
        s.nextRow();
        sizes.push_back(row.size());
        // The last row must hold 3, which shows that the empty row before it neither used up a
        // value nor shifted the offsets.
        if (r == 2) {
            EXPECT_EQ(row.at(0).raw(), 3);
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 0, 1}));
    // Must be an ASSERT, since the lines below dereference the class.
    ASSERT_TRUE(s.jitClass);
    EXPECT_EQ(s.jitClass->getName(), "bar");
    EXPECT_EQ(s.jitClass->getScope(), "Backtest");
    EXPECT_TRUE(s.jitClass->isReady());
    // Attributes follow the field order: the array field qty comes first, as a vector with scale
    // 8, and sym has index 1.
    EXPECT_EQ(s.jitClass->getAttribute(0).form, DF_VECTOR);
    EXPECT_EQ(s.jitClass->getAttribute(0).scale, 8);
    EXPECT_EQ(s.jitClass->getAttributeIndex("sym"), 1);
}
