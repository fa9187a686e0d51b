/*
 * Checks the small rule functions and table helpers the engine relies on: symbol and account
 * rules, column lists, real-time table appends, schema checks, dictionary copies and snapshot bar
 * indexes. Most tests call a helper directly and compare its result or its exact error text, which
 * errorOf captures. The tests on handed-out results follow ownership: they write through one
 * handle and read through the other to show what is shared. Small tables built by twoColumns serve
 * as input to several of them.
 */
#include <gtest/gtest.h>

#include "../support/backtest_helpers.h"
#include "core/SymbolRules.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "records_helpers.h"
#include "support/test_helpers.h"
#include "util/PluginTypeUtils.h"
#include "util/TableHelpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::errorOf;
using krvtest::ints;
using krvtest::strings;

TEST(SymbolRules, ExchangeAndETF) {
    struct Case {
        std::string symbol;
        bool stockOnly;
        std::string result;
    };
    // Text without an exchange suffix gets this format error whichever value stockOnly has; a
    // wrong suffix gets one of the two messages below.
    const std::string format = "[PLUGIN::BACKTEST] Invalid symbol format, it should be like 'xxxxxx.XSHG'.";
    const std::string two = "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG' or 'XSHE'.";
    const std::string three = "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG', 'XSHE' or 'XBJE'.";
    // The XBJE suffix is accepted only when stockOnly is false, which is why the two source
    // messages list different exchanges. Matching is case sensitive, and a second dot makes the
    // suffix invalid.
    const Case cases[] = {
        {"600000", false, format},      {"600000", true, format},          {"600000.XSHG", true, "true"},
        {"000001.XSHE", true, "false"}, {"830000.XBJE", false, "false"},   {"830000.XBJE", true, two},
        {"600000.xshg", false, three},  {"600000.XSHG.X", false, three},   {"600000.XSHX", true, two},
    };
    for (const Case& c : cases) {
        // Throws the boolean as text, so a returned value and a raised error arrive in the same
        // string and one table can describe both.
        std::string got = errorOf([&] { throw std::runtime_error(isXSHGSymbol(c.symbol, c.stockOnly) ? "true" : "false"); });
        EXPECT_EQ(got, c.result) << c.symbol;
    }
    // The code prefix and the exchange have to fit together: 510300 counts on XSHG but not on
    // XSHE. A code of only two digits is refused even with a matching prefix.
    EXPECT_TRUE(isETFSymbol("510300.XSHG"));
    EXPECT_TRUE(isETFSymbol("159915.XSHE"));
    EXPECT_FALSE(isETFSymbol("510300.XSHE"));
    EXPECT_FALSE(isETFSymbol("51.XSHG"));
}

TEST(AccountRules, AccountStrings) {
    EXPECT_EQ(getAccountString(STOCK, false, true), "stocks");
    EXPECT_EQ(getAccountString(OPTION_ACCOUNT, false, false), "option");
    EXPECT_EQ(getAccountString(FUTURES_ACCOUNT, false, true), "futures");
    // Bonds have no account name. With the second argument set the result is an empty string, and
    // without it the same strategy raises an error.
    EXPECT_EQ(getAccountString(BOND, true, false), "");
    EXPECT_EQ(errorOf([] { getAccountString(BOND, false, false); }), "[PLUGIN::BACKTEST] Invalid account strategy.");
}

TEST(UserRules, SessionUserAndAdmin) {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    std::string user = getSessionUser(heap);
    EXPECT_FALSE(user.empty());
    EXPECT_EQ(isAdminUser(heap, "admin"), true);
    EXPECT_EQ(isAdminUser(heap, "guest"), false);
}

TEST(ColumnRules, FrequencyAndAdjustmentColumns) {
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    // Frequency 0 must leave both vectors untouched; a positive one adds the bar columns with a
    // type for each name.
    addCallbackForFrequencyFields(0, names, types);
    EXPECT_TRUE(names.empty());
    addCallbackForFrequencyFields(2, names, types);
    EXPECT_EQ(names, (std::vector<std::string>{"open", "close", "low", "high", "volume"}));
    EXPECT_EQ(types.back(), DT_LONG);
    // Empties both vectors so the bar columns cannot mix with the names expected from the next
    // call.
    names.clear(), types.clear();
    // The table has only a symbol and a date column, yet both adjustment columns are reported as
    // well, and the symbol column is left out.
    checkAdjustSecuInfo(bttest::table({"symbol", "exDate"}, {strings({"a"}), ints({1}, DT_DATE)}), names, types);
    EXPECT_EQ(names, (std::vector<std::string>{"exDate", "adjStrikePrice", "adjMultiplier"}));
}

// ---- tables and dictionaries ---------------------------------------------------------------

namespace {

// Symbol A appears twice with different quantities, which the dictionary parsing test needs to
// show which row wins. Each call builds a new table, so a test may change its own.
TableSP twoColumns() { return bttest::table({"sym", "qty"}, {strings({"A", "B", "A"}), ints({1, 2, 3})}); }

}  // namespace

TEST(TableUtils, RealtimeAppendWithAccountColumn) {
    TableSP target = bttest::table({"sym", "account", "qty"},
                                   {Util::createVector(DT_STRING, 0), Util::createVector(DT_STRING, 0),
                                    Util::createVector(DT_INT, 0)});
    // The source has two columns and the target three: the account name is inserted after the
    // first column and repeated for each row, which moves qty from index 1 to index 2.
    appendRealtimeCols(target, {twoColumns()}, true, "stock");
    ASSERT_EQ(target->rows(), 3);
    EXPECT_EQ(krvtest::texts(target->getColumn(1)), (std::vector<std::string>{"stock", "stock", "stock"}));
    EXPECT_EQ(target->getColumn(2)->getInt(2), 3);
    // A null constant or an empty handle as target means there is nothing to write to, and both
    // calls must return without an error.
    appendRealtimeCols(Util::createNullConstant(DT_INT), {twoColumns()}, true, "x");  // no real-time table
    appendRealtimeTable(ConstantSP(), twoColumns());
    EXPECT_NE(errorOf([&] { appendRealtimeCols(target, {}, true, "x"); }), "<no error>");
    // Searching backwards from position 0 tests for a prefix. Only the start of the message is
    // fixed here, since the rest describes the cause.
    EXPECT_EQ(errorOf([&] { appendTable(target, twoColumns()); }).rfind("[PLUGIN::BACKTEST] Append table failed: ", 0),
              0u);
}

TEST(TableUtils, SchemaChecks) {
    TableSP expected = twoColumns();
    // Column names differ from the expected table while the types agree, so passing this check
    // shows that names are not compared.
    TableSP withAccount = bttest::table({"a", "b", "c"}, {strings({"x"}), strings({"y"}), ints({1})});
    EXPECT_EQ(errorOf([&] { checkRealtimeTableSchema(withAccount, expected, "position", true); }), "<no error>");
    TableSP badAccount = bttest::table({"a", "b", "c"}, {strings({"x"}), strings({"y"}), strings({"z"})});
    EXPECT_EQ(errorOf([&] { checkRealtimeTableSchema(badAccount, expected, "position", true); }),
              "[PLUGIN::BACKTEST] wrong table structure for position");
    // Column b stands where the account belongs and is INT. Without it the remaining types match
    // expectedInts, so the error can come only from the account check.
    TableSP accountNotString = bttest::table({"a", "b", "c"}, {strings({"x"}), ints({1}), ints({1})});
    TableSP expectedInts = bttest::table({"a", "c"}, {strings({"x"}), ints({1})});
    EXPECT_EQ(errorOf([&] { checkRealtimeTableSchema(accountNotString, expectedInts, "tradeDetails", true); }),
              "[PLUGIN::BACKTEST] the first column must be STRING for tradeDetails");
    EXPECT_EQ(errorOf([&] { checkRealtimeTableSchema(withAccount, expected, "position", false); }),
              "[PLUGIN::BACKTEST] wrong table structure for position");
    // Types must match exactly: an INT column is not accepted where LONG is expected.
    EXPECT_EQ(errorOf([&] { checkTableSchema(expected, {DT_STRING, DT_LONG}, "x"); }),
              "[PLUGIN::BACKTEST] wrong table structure for x");
    EXPECT_EQ(errorOf([&] { checkTableSchema(expected, {DT_STRING, DT_INT}, "x"); }), "<no error>");
}

TEST(DictionaryUtils, FillCopyAndParse) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // The sizes are compared before anything is written, so the failed call leaves the dictionary
    // empty.
    EXPECT_EQ(errorOf([&] { setDictionaryStr(d, {"a", "b"}, {"1"}); }),
              "[PLUGIN::BACKTEST] The sizes of dictionary keys and values are not consistent.");
    EXPECT_EQ(d->size(), 0);
    setDictionaryStr(d, {"a"}, {"1"});
    EXPECT_EQ(rectest::member(d, "a")->getString(), "1");
    // The dictionary has no key x at this point, only a.
    EXPECT_EQ(errorOf([&] { setPositionDictHelper(d, "x", DT_INT); }), "[PLUGIN::BACKTEST] Init position table failed.");
    d->set(new String("v"), ints({1, 2}));
    DictionarySP copy = deppcopyDictionary(d);
    // Writes into the original's vector after copying. A copy that shared its members would now
    // show 9 instead of 1.
    rectest::member(d, "v")->setInt(0, 9);
    EXPECT_EQ(rectest::member(copy, "v")->getInt(0), 1);

    // The first column supplies the keys and each value is a dictionary of that row's fields. The
    // rows for A carry 1 and then 3, so 3 remains.
    ConstantSP parsed = parseTableMsgToDict(twoColumns());
    EXPECT_EQ(rectest::keysOf(parsed), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(rectest::member(rectest::member(parsed, "A"), "qty")->getInt(), 3) << "the later row wins";
    // An empty table handle gives a void constant, so callers get an object they can still query.
    EXPECT_EQ(parseTableMsgToDict(TableSP())->getType(), DT_VOID);
}

// What a query hands out shares nothing writable with what the engine keeps:
// a reading is copied down to its scalars, a kept history is lent read-only
// and still shows the rows the engine adds.
TEST(HandedResults, CopiesShareNothingAndHistoriesAreLentReadOnly) {
    DictionarySP kept = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    ConstantSP cash(new Double(100.0));
    // Nests a scalar inside an ANY vector so that a copy stopping at the first level would be
    // caught.
    ConstantSP tuple = Util::createVector(DT_ANY, 1);
    tuple->set(0, ConstantSP(new Int(1)));
    kept->set(new String("cash"), cash);
    kept->set(new String("prices"), ints({1, 2}));
    kept->set(new String("tuple"), tuple);
    kept->set(new String("details"), twoColumns());
    ConstantSP copy = copyForTheCaller(kept);
    ASSERT_NE(copy.get(), kept.get());
    EXPECT_FALSE(copy->isReadOnly());
    EXPECT_EQ(rectest::keysOf(copy), rectest::keysOf(kept));
    // The engine rewrites its scalar in place; the caller writes into its copy.
    cash->setDouble(5.0);
    EXPECT_EQ(rectest::member(copy, "cash")->getDouble(), 100.0);
    rectest::member(copy, "prices")->setInt(0, 9);
    // Changes the scalar inside the copied tuple. If only the vector had been copied, the engine's
    // element would become 7 as well.
    rectest::member(copy, "tuple")->get(0)->setInt(7);
    copy->set(new String("cash"), ConstantSP(new Double(0.0)));
    EXPECT_EQ(rectest::member(kept, "prices")->getInt(0), 1);
    EXPECT_EQ(tuple->get(0)->getInt(), 1);
    EXPECT_EQ(cash->getDouble(), 5.0);
    TableSP ownDetails = rectest::member(copy, "details").staticCast<Table>();
    // Table columns need the same depth: a new table around the old columns would let this write
    // reach the kept details.
    ownDetails->getColumn(1)->setInt(0, 99);
    EXPECT_EQ(rectest::member(kept, "details").staticCast<Table>()->getColumn(1)->getInt(0), 1);
    EXPECT_EQ(copyForTheCaller(ConstantSP()).get(), nullptr);

    TableSP history = twoColumns();
    ConstantSP lent = lentHistory(history);
    ASSERT_TRUE(lent->isTable());
    EXPECT_TRUE(lent->isReadOnly());
    // Appends through the engine's own handle, which must stay writable. The 3 new rows join the 3
    // existing ones and are visible through the lent table.
    appendTable(history, twoColumns());
    EXPECT_EQ(lent->rows(), 6) << "the lent table shows the rows added later";
    // The same append through the lent handle has to fail, which shows the read-only flag is
    // enforced and not merely reported.
    EXPECT_NE(errorOf([&] { appendTable(lent.staticCast<Table>(), twoColumns()); }), "<no error>");
    // A dictionary of histories is the caller's; its tables are lent.
    DictionarySP byAccount = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    byAccount->set(new String("spot"), history);
    ConstantSP lentByAccount = lentHistory(byAccount);
    ASSERT_NE(lentByAccount.get(), byAccount.get());
    EXPECT_TRUE(rectest::member(lentByAccount, "spot")->isReadOnly());
    // Lending must not mark the engine's table itself, or the engine could no longer add rows to
    // it.
    EXPECT_FALSE(history->isReadOnly());
    // Replacing an entry in the lent dictionary affects only the caller's dictionary; the engine's
    // still maps spot to its table.
    lentByAccount->set(new String("spot"), ConstantSP(new Int(0)));
    EXPECT_TRUE(rectest::member(byAccount, "spot")->isTable());
}

TEST(ValueUtils, DefaultsAndPrototypes) {
    // Defaults differ by type: a timestamp starts as null but a date as 0, and a symbol is
    // represented by a STRING. Types without a default raise an error.
    EXPECT_TRUE(getDefaultValue(DT_TIMESTAMP)->isNull());
    EXPECT_EQ(getDefaultValue(DT_DATE)->getInt(), 0);
    EXPECT_EQ(getDefaultValue(DT_SYMBOL)->getType(), DT_STRING);
    EXPECT_EQ(errorOf([] { getDefaultValue(DT_FLOAT); }),
              "[PLUGIN::BACKTEST] Invalid type in getting data type's default value.");
    // The first argument selects the form: 0 gives a scalar, 1 an empty vector, and an unsupported
    // form is named in the error.
    EXPECT_EQ(createConstantByTypeForm(0, DT_SYMBOL)->getString(), "string");
    EXPECT_EQ(createConstantByTypeForm(1, DT_DOUBLE)->size(), 0);
    EXPECT_EQ(errorOf([] { createConstantByTypeForm(2, DT_INT); }),
              "[PLUGIN::BACKTEST] unsupport form for createConstantByTypeForm 2");
}

TEST(FunctionUtils, LookupAndEmptyPlaceholder) {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    std::vector<ConstantSP> none;
    EXPECT_EQ(errorOf([&] { callServerFunc(heap, "noSuchFunction__", none); }),
              "[PLUGIN::BACKTEST] Fail to get function noSuchFunction__.");
}

TEST(SnapshotBars, UpdateBarMap) {
    SnapshotMode mode;
    // A default SnapshotMode has snapshot bars switched off, and the call must then not even
    // create an entry for the symbol.
    updateBarMap(mode, 1, 5, "A");
    EXPECT_TRUE(mode.barIdx.empty()) << "snapshot bars off";
    mode.callbackForSnapshot = 1;
    // The arguments after the mode are the bar time, the row and the symbol. Row 5 opens the bar,
    // and row 9 with the same time only moves its last row.
    updateBarMap(mode, 1, 5, "A");
    updateBarMap(mode, 1, 9, "A");
    EXPECT_EQ(mode.barIdx["A"].firstRow, 5);
    EXPECT_EQ(mode.barIdx["A"].lastRow, 9);
    // A new bar time closes the old bar: its last row, 9, is kept as prevBarLastRow, and row 12
    // becomes both the first and the last row of the new bar.
    updateBarMap(mode, 2, 12, "A");
    const SnapshotBarIdx& bar = mode.barIdx["A"];
    EXPECT_EQ(bar.prevBarLastRow, 9);
    EXPECT_EQ(bar.firstRow, 12);
    EXPECT_EQ(bar.lastRow, 12);
    EXPECT_EQ(bar.barTime, 2);
}
