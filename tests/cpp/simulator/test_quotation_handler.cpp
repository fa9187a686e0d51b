// The quotation handler: decoding record bodies into typed columns, the
// refusals, the shared table and its clear, and the message dictionaries and
// tables with indicator rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop
#include "support/test_helpers.h"
#include "krv/dictionary.h"
#include "krv/quotation_handler.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace {

using namespace krv;

// The type number of an array column is the array base plus the type of its elements, so these two
// stand for DOUBLE[] and LONG[].
const DATA_TYPE DV = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE);
const DATA_TYPE LV = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG);

// An empty table that serves as a description: its names and types tell the handler how to read
// each comma-separated field. Positions count from 0 here, while the refusal texts count fields
// from 1, so price at position 5 is reported as field 6.
TableSP tickSchema() {
    return Util::createTable({"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price", "qty",
                              "buyNo", "sellNo", "direction", "channelNo", "seqNum"},
                             {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE, DT_LONG, DT_LONG,
                              DT_LONG, DT_INT, DT_INT, DT_LONG},
                             0, 0);
}

// Fifteen columns, with the five array columns side by side at positions 8 to 12. These array
// fields list their elements with semicolons, so the commas still separate columns.
TableSP snapshotSchema() {
    return Util::createTable({"symbol", "symbolSource", "timestamp", "lastPrice", "upLimitPrice", "downLimitPrice",
                              "totalBidQty", "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty",
                              "signal", "seqNum", "prevClosePrice"},
                             {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_LONG,
                              DV, LV, DV, LV, DV, DT_LONG, DT_DOUBLE},
                             0, 0);
}

// Texts of row `row`, one per column ("null" for a null scalar, the element
// texts joined by ";" for an array row).
std::vector<std::string> rowTexts(const TableSP& table, INDEX row) {
    // An array with no elements gives "" and a null scalar gives "null", so the expected rows can
    // tell the two apart.
    std::vector<std::string> out;
    for (INDEX c = 0; c < table->columns(); ++c) {
        ConstantSP column = table->getColumn(c);
        ConstantSP value = column->get(row);
        if (value->isVector()) {
            std::string joined;
            for (const std::string& t : krvtest::texts(value)) joined += (joined.empty() ? "" : ";") + t;
            out.push_back(joined);
        } else {
            out.push_back(value->isNull() ? "null" : value->getString());
        }
    }
    return out;
}

// A handler that is ready for records. Positions 0, 3 and 4 are symbol, sourceType and orderType
// in the tick schema. The snapshot schema is set with the same numbers, although its columns 3 and
// 4 are lastPrice and upLimitPrice.
struct Handler {
    QuotationHandler h;
    explicit Handler(const TableSP& schema) { h.setSchema(nullptr, schema, 0, 3, 4); }
};

TEST(QuotationHandlerDecode, RecordsBecomeTypedColumns) {
    struct Case {
        const char* body;
        std::vector<std::string> tick;
    };
    // The records are appended to one handler without a clear, so case i must land in row i. The
    // times are milliseconds since 1970: 1704159000000 is 01:30 on 2 January 2024, and -1 is the
    // last millisecond before the epoch, which shows that negative times are read and not taken
    // for nulls.
    const std::vector<Case> cases = {
        {"600000.XSHG,XSHG,1704159000000,0,2,10.01,500,1001,0,1,1,88",
         {"600000.XSHG", "XSHG", "2024.01.02T01:30:00.000", "0", "2", "10.01", "500", "1001", "0", "1", "1", "88"}},
        // Empty fields are nulls of their types; STRING keeps its text as is.
        {"000001.XSHE,,,1,0,,,,,,,",
         {"000001.XSHE", "null", "null", "1", "0", "null", "null", "null", "null", "null", "null", "null"}},
        // Negative integers, exponents and a text with spaces.
        {"A B,x y,-1,-3,10,1.5e1,-7,0,0,2,-1,9223372036854775807",
         {"A B", "x y", "1969.12.31T23:59:59.999", "-3", "10", "15", "-7", "0", "0", "2", "-1",
          "9223372036854775807"}},
        // NaN and the infinities are DOUBLE nulls.
        {"C,X,1,0,2,nan,1,1,1,1,1,1", {"C", "X", "1970.01.01T00:00:00.001", "0", "2", "null", "1", "1", "1", "1", "1", "1"}},
        {"D,X,1,0,2,-inf,1,1,1,1,1,1", {"D", "X", "1970.01.01T00:00:00.001", "0", "2", "null", "1", "1", "1", "1", "1", "1"}},
    };
    Handler t(tickSchema());
    for (size_t i = 0; i < cases.size(); ++i) {
        t.h.appendCombineQuotation(cases[i].body);
        EXPECT_EQ(rowTexts(t.h.getTable(), static_cast<INDEX>(i)), cases[i].tick) << cases[i].body;
    }
    EXPECT_EQ(t.h.size(), 5);
    // The columns know they hold nulls (as the vectors' own appends would mark them).
    for (int column : {2, 5, 6, 9}) EXPECT_TRUE(static_cast<Vector&>(*t.h.getTable()->getColumn(column)).getNullFlag()) << column;
    // The second record left columns 2, 5, 6 and 9 empty, so they carry the null flag. The record
    // after the clear fills each field, so a flag that is still set could only come from before
    // the clear.
    t.h.clear();
    t.h.appendCombineQuotation("A,X,1,0,2,10,1,1,1,1,1,1");
    for (int column : {2, 5, 6, 9}) EXPECT_FALSE(static_cast<Vector&>(*t.h.getTable()->getColumn(column)).getNullFlag()) << column;
    // Clearing drops the rows but not the schema: the columns still have their declared types.
    EXPECT_EQ(t.h.getTable()->getColumnType(2), DT_TIMESTAMP);
    EXPECT_EQ(t.h.getTable()->getColumnType(6), DT_LONG);
}

TEST(QuotationHandlerDecode, ArrayFieldsListValuesSeparatedBySemicolons) {
    Handler s(snapshotSchema());
    s.h.appendCombineQuotation("600000.XSHG,XSHG,1704159000000,10.5,11.55,9.45,1000,2000,10.49;10.48,100;200,10.51,"
                               "300,,88,10.4");
    // Three kinds of emptiness in one record: an empty scalar field is a null, an empty array
    // field is an array without elements, and a gap inside a list, as in 10.49;;10.47, is a null
    // element that keeps its place. Dropping that element would shift the prices against the
    // quantities 1;2;3.
    s.h.appendCombineQuotation("600001.XSHG,XSHG,1704159000000,10.5,,,,,10.49;;10.47,1;2;3,,,0.5;-1,,");
    EXPECT_EQ(rowTexts(s.h.getTable(), 0),
              (std::vector<std::string>{"600000.XSHG", "XSHG", "2024.01.02T01:30:00.000", "10.5", "11.55", "9.45",
                                        "1000", "2000", "10.49;10.48", "100;200", "10.51", "300", "", "88",
                                        "10.4"}));
    EXPECT_EQ(rowTexts(s.h.getTable(), 1),
              (std::vector<std::string>{"600001.XSHG", "XSHG", "2024.01.02T01:30:00.000", "10.5", "null", "null",
                                        "null", "null", "10.49;null;10.47", "1;2;3", "", "", "0.5;-1", "null",
                                        "null"}));
}

TEST(QuotationHandlerDecode, BadRecordsAreRefusedWhole) {
    // Longer than the 200 characters a refusal quotes, so the case that uses it shows that the
    // quoted record is cut and the rest of the message is not.
    const std::string longSymbol(300, 'S');
    struct Case {
        bool snapshot;
        std::string body;
        std::string error;
    };
    const std::string ok = "600000.XSHG,XSHG,1704159000000,0,2,10.01,500,1001,0,1,1,88";
    // The cases cover the field count and then the values. An empty body counts as one field,
    // because fields are counted by their separators. A number must suit its type in full: 12.5 is
    // no LONG, 99999999999 is beyond the range of an INT, and a leading space spoils a TIMESTAMP.
    // In an array field one bad element refuses the whole record.
    const std::vector<Case> cases = {
        {false, "600000.XSHG,XSHG,1704159000000,0,2,10.01,500,1001,0,1,1",
         "Invalid quotation record: expected 12 fields, found 11 in: "
         "600000.XSHG,XSHG,1704159000000,0,2,10.01,500,1001,0,1,1"},
        {false, ok + ",7", "Invalid quotation record: expected 12 fields, found 13 in: " + ok + ",7"},
        {false, "", "Invalid quotation record: expected 12 fields, found 1 in: "},
        {false, "600000.XSHG,XSHG,1704159000000,0,2,abc,500,1001,0,1,1,88",
         "Invalid quotation record: field 6 (price) is not a DOUBLE in: "
         "600000.XSHG,XSHG,1704159000000,0,2,abc,500,1001,0,1,1,88"},
        {false, "600000.XSHG,XSHG,1704159000000,0,2,10,12.5,1001,0,1,1,88",
         "Invalid quotation record: field 7 (qty) is not a LONG in: "
         "600000.XSHG,XSHG,1704159000000,0,2,10,12.5,1001,0,1,1,88"},
        {false, "600000.XSHG,XSHG,1704159000000,99999999999,2,10,1,1001,0,1,1,88",
         "Invalid quotation record: field 4 (sourceType) is not a INT in: "
         "600000.XSHG,XSHG,1704159000000,99999999999,2,10,1,1001,0,1,1,88"},
        {false, "600000.XSHG,XSHG, 1704159000000,0,2,10,1,1001,0,1,1,88",
         "Invalid quotation record: field 3 (timestamp) is not a TIMESTAMP in: "
         "600000.XSHG,XSHG, 1704159000000,0,2,10,1,1001,0,1,1,88"},
        {false, longSymbol + ",XSHG,1,0,2,10,1,1001,0,1,1",
         "Invalid quotation record: expected 12 fields, found 11 in: " + longSymbol.substr(0, 200)},
        {true, "600000.XSHG,XSHG,1,10.5,,,,,10.49;x,100,,,,,",
         "Invalid quotation record: field 9 (bidPrice) is not a DOUBLE[] in: "
         "600000.XSHG,XSHG,1,10.5,,,,,10.49;x,100,,,,,"},
        {true, "600000.XSHG,XSHG,1,10.5,,,,,10.49,100;2.5,,,,,",
         "Invalid quotation record: field 10 (bidQty) is not a LONG[] in: "
         "600000.XSHG,XSHG,1,10.5,,,,,10.49,100;2.5,,,,,"},
    };
    // A new handler for each case, so a column size other than 0 can only come from the record
    // just refused.
    for (const Case& c : cases) {
        Handler h(c.snapshot ? snapshotSchema() : tickSchema());
        // Several bad fields sit in the middle of their record, with good fields before them. If
        // those stayed behind, the columns would differ in length and later records would be
        // spread over different rows.
        EXPECT_EQ(krvtest::errorOf([&] { h.h.appendCombineQuotation(c.body); }), c.error);
        // Nothing of the refused record is kept, in any column.
        for (INDEX col = 0; col < h.h.getTable()->columns(); ++col)
            EXPECT_EQ(h.h.getTable()->getColumn(col)->size(), 0) << c.body << " column " << col;
    }
    // A good record after a refused one lands whole, array values in step.
    Handler s(snapshotSchema());
    // This record fails at 1;x, after the bidPrice list 1;2;3 and one good bidQty element. Were
    // those elements kept, the next record's arrays would start at the wrong place, so its 4 and 5
    // are read back below.
    EXPECT_NE(krvtest::errorOf([&] { s.h.appendCombineQuotation("A,X,1,1,,,,,1;2;3,1;x,,,,,"); }), "<no error>");
    s.h.appendCombineQuotation("B,X,1,1,,,,,4,5,,,,,");
    EXPECT_EQ(rowTexts(s.h.getTable(), 0)[8], "4");
    EXPECT_EQ(rowTexts(s.h.getTable(), 0)[9], "5");
}

TEST(QuotationHandlerDecode, SteadyStateDecodingAllocatesNothing) {
    Handler t(tickSchema());
    Handler s(snapshotSchema());
    const std::string tick = "600000.XSHG,XSHG,1704159000000,0,2,10.01,500,1001,0,1,1,88";
    const std::string snap = "600000.XSHG,XSHG,1704159000000,10.5,11.55,9.45,1000,2000,10.49;10.48,100;200,"
                             "10.51;10.52,300;400,,88,10.4";
    // Both rounds append exactly the same records, so the second needs no more room than the first
    // has made.
    auto fill = [&] {
        for (int i = 0; i < 1000; ++i) {
            t.h.appendCombineQuotation(tick);
            s.h.appendCombineQuotation(snap);
        }
    };
    // The warm-up round lets the columns grow to 1000 records. The clears must keep that memory,
    // or the second round would have to allocate it again.
    fill();
    t.h.clear();
    s.h.clear();
    // Read after the clears and just before the second round, so the difference counts the
    // decoding and nothing from the setup.
    long long before = g_allocations.load();
    fill();
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(t.h.size(), 1000);
    EXPECT_EQ(s.h.size(), 1000);
}

TEST(QuotationHandlerTable, TableSharesTheColumnsAndClearEmptiesThemInPlace) {
    Handler t(tickSchema());
    t.h.appendCombineQuotation("A,X,1,0,2,1,1,1,0,1,1,1");
    // Taken before the clear on purpose: getTable gives the same object each time and not a
    // snapshot. The table held here loses its row at the clear and then shows record B, so a
    // caller that needs the rows beyond a clear has to copy them first.
    TableSP kept = t.h.getTable();
    EXPECT_EQ(kept.get(), t.h.getTable().get());
    EXPECT_EQ(kept->rows(), 1);
    t.h.clear();
    EXPECT_EQ(kept->rows(), 0);
    t.h.appendCombineQuotation("B,X,2,1,0,1,1,1,0,1,1,1");
    EXPECT_EQ(krvtest::texts(kept->getColumn(0)), (std::vector<std::string>{"B"}));
}

TEST(QuotationHandlerTable, SchemaRefusals) {
    // The bare handler and not the Handler helper, because the first check needs one without a
    // schema.
    QuotationHandler h;
    EXPECT_EQ(krvtest::errorOf([&] { h.appendCombineQuotation("x"); }), "QuotationHandler: no schema is set.");
    // With 12 columns the valid positions are 0 to 11, so 12 is the first one outside.
    EXPECT_EQ(krvtest::errorOf([&] { h.setSchema(nullptr, tickSchema(), 0, 3, 12); }),
              "QuotationHandler: column position 12 is outside the schema's 12 columns.");
    // Position 2 is the timestamp column: it lies within the schema but has the wrong type for a
    // symbol.
    EXPECT_EQ(krvtest::errorOf([&] { h.setSchema(nullptr, tickSchema(), 2, 3, 4); }),
              "QuotationHandler: the symbol column must be STRING or SYMBOL.");
    // The three positions all name the valid symbol column, so the DATE column alone causes the
    // refusal.
    TableSP dated = Util::createTable({"symbol", "day"}, {DT_STRING, DT_DATE}, 0, 0);
    EXPECT_EQ(krvtest::errorOf([&] { h.setSchema(nullptr, dated, 0, 0, 0); }),
              "QuotationHandler: column day has the unsupported type DATE.");
    // After three refused calls the handler still counts as having no schema: a refusal leaves
    // nothing half set.
    EXPECT_FALSE(h.hasSchema());
}

// symbol -> texts of the fields named in `keys` of its row dictionary.
std::map<std::string, std::vector<std::string>> dictTexts(const DictionarySP& dict,
                                                          const std::vector<std::string>& keys) {
    // A std::map sorts by symbol, so comparisons made with it do not depend on the order of the
    // dictionary's keys. That order is checked separately where it matters.
    std::map<std::string, std::vector<std::string>> out;
    ConstantSP symbols = dict->keys();
    for (INDEX i = 0; i < symbols->size(); ++i) {
        ConstantSP row = dict->getMember(symbols->get(i));
        std::vector<std::string>& texts = out[symbols->getString(i)];
        for (const std::string& k : keys) {
            ConstantSP v = row->getMember(ConstantSP(new String(k)));
            // A missing member may come back as a null pointer or as a Nothing value; both become
            // "absent", which keeps them apart from a field that is there but null.
            texts.push_back(v.isNull() || v->isNothing() ? "absent" : v->getString());
        }
    }
    return out;
}

// The indicator table as the handler expects it: a symbol column and a value column, with one row
// for each record it belongs to, not one for each symbol.
TableSP indicatorOutput(const std::vector<std::string>& symbols, const std::vector<double>& values) {
    return Util::createTable({"symbol", "ma"}, {krvtest::strings(symbols), krvtest::doubles(values)});
}

TEST(QuotationHandlerMessages, DictionariesHoldEachSymbolsLastRecord) {
    Handler t(tickSchema());
    // Without records the dictionary is empty, not an error.
    EXPECT_EQ(t.h.getTickDict()->size(), 0);
    t.h.appendCombineQuotation("A,X,1,0,2,10,1,1,0,1,1,1");
    t.h.appendCombineQuotation("B,X,1,1,0,20,2,1,0,1,1,2");
    t.h.appendCombineQuotation("A,X,1,1,0,30,3,1,0,1,1,3");
    DictionarySP dict = t.h.getTickDict();
    // The keys follow the position of each symbol's last record and not its first: B ends at the
    // second record and A at the third, so B comes first.
    EXPECT_EQ(krvtest::texts(dict->keys()), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(dictTexts(dict, {"price", "seqNum"}),
              (std::map<std::string, std::vector<std::string>>{{"A", {"30", "3"}}, {"B", {"20", "2"}}}));

    // One indicator row per record; the last record's row joins by name.
    DictionarySP withMa = t.h.getTickDictWithIndicator(indicatorOutput({"A", "B", "A"}, {1.5, 2.5, 3.5}));
    // Symbol A has records 1 and 3, and its last one takes indicator row 3, so ma is 3.5 and the
    // 1.5 of row 1 is not seen.
    EXPECT_EQ(dictTexts(withMa, {"price", "ma"}),
              (std::map<std::string, std::vector<std::string>>{{"A", {"30", "3.5"}}, {"B", {"20", "2.5"}}}));
    // Three records need three indicator rows; a single row is refused, because rows are matched
    // by position.
    EXPECT_EQ(krvtest::errorOf([&] { t.h.getTickDictWithIndicator(indicatorOutput({"A"}, {1})); }),
              "[PLUGIN::BACKTEST] Wrong indicator size.");

    // Entrust records (source type 0) read the entrust output, trade records the trade output.
    DictionarySP split = t.h.getEntrustTradeDictWithIndicator(indicatorOutput({"A"}, {7}),
                                                              indicatorOutput({"B", "A"}, {8, 9}));
    // Each output is counted over its own records: one entrust (A) and two trades (B, A). The last
    // record of A is the second trade, so it takes 9 from the trade output, and the 7 of its
    // earlier entrust does not show.
    EXPECT_EQ(dictTexts(split, {"ma"}),
              (std::map<std::string, std::vector<std::string>>{{"A", {"9"}}, {"B", {"8"}}}));
    // A null entrust output is accepted although there is an entrust record, and the result stays
    // the same because the last records of both symbols are trades.
    DictionarySP tradeOnly = t.h.getEntrustTradeDictWithIndicator(TableSP(), indicatorOutput({"B", "A"}, {8, 9}));
    EXPECT_EQ(dictTexts(tradeOnly, {"ma"}),
              (std::map<std::string, std::vector<std::string>>{{"A", {"9"}}, {"B", {"8"}}}));
    // Two rows against one entrust record. The trade output is null here, so the refusal comes
    // from the entrust side.
    EXPECT_EQ(krvtest::errorOf([&] {
                  t.h.getEntrustTradeDictWithIndicator(indicatorOutput({"A", "B"}, {7, 7}), TableSP());
              }),
              "[PLUGIN::BACKTEST] Wrong indicator size.");
}

TEST(QuotationHandlerMessages, TablesWithIndicatorsAppendTheOutputColumns) {
    Handler s(snapshotSchema());
    s.h.appendCombineQuotation("A,X,1,10.5,,,,,1,2,,,,,");
    s.h.appendCombineQuotation("B,X,1,11.5,,,,,1,2,,,,,");
    // Two of the output's columns, symbol and lastPrice, carry names the records already have.
    // They are left out, so 15 record columns and ma make 16, and the zeros given as lastPrice do
    // not replace the recorded prices.
    TableSP output = Util::createTable(
        {"symbol", "ma", "lastPrice"},
        {krvtest::strings({"A", "B"}), krvtest::doubles({1, 2}), krvtest::doubles({0, 0})});
    TableSP table = s.h.getSnapshotBarTableWithIndicator(output);
    // An assertion that stops the test, since the next lines read column 15 and need it to exist.
    ASSERT_EQ(table->columns(), 16);
    EXPECT_EQ(table->getColumnName(15), "ma");
    EXPECT_EQ(krvtest::texts(table->getColumn(15)), (std::vector<std::string>{"1", "2"}));
    // The record columns are the handler's own; the output's are copies.
    EXPECT_EQ(table->getColumn(3).get(), s.h.getTable()->getColumn(3).get());
    // Emptying the output must leave the joined table at two rows; a shared ma column would have
    // lost its values here.
    output->clear();
    EXPECT_EQ(table->rows(), 2);
    EXPECT_EQ(krvtest::errorOf([&] { s.h.getSnapshotBarTableWithIndicator(indicatorOutput({"A"}, {1})); }),
              "[PLUGIN::BACKTEST] Wrong indicator size.");
    // The dictionary form joins the same way, by record position: A keeps its price 10.5 and takes
    // the first indicator value, 3.
    DictionarySP dict = s.h.getSnapshotBarDictWithIndicator(indicatorOutput({"A", "B"}, {3, 4}));
    EXPECT_EQ(dictTexts(dict, {"lastPrice", "ma"}),
              (std::map<std::string, std::vector<std::string>>{{"A", {"10.5", "3"}}, {"B", {"11.5", "4"}}}));
}

}  // namespace
