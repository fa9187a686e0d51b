// The configuration parser: defaults, per-key readers and cross-key checks.
#include <cmath>
#include <functional>

#include "krv/temporal.h"
#include "test_engines.h"

namespace bttest {
namespace {

using Edit = std::function<void(Dictionary&)>;

// A second put under the same key replaces the first value, which is how a test overrides what
// configDict or parse has already set.
void put(Dictionary& d, const char* key, const ConstantSP& value) { d.set(new String(key), value); }

VectorSP doubles(std::vector<double> values) {
    VectorSP v = Util::createVector(DT_DOUBLE, static_cast<INDEX>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) v->setDouble(static_cast<INDEX>(i), values[i]);
    return v;
}

// With the default of zero rows the table has only a schema, which is enough for the checks on
// column count and type. Tests that need values pass a row count and fill the columns afterwards.
TableSP table(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, INDEX rows = 0) {
    return Util::createTable(names, types, rows, rows);
}

// Builds a configuration for the group, lets the test change it and parses it. Data type 1 is set
// before the edit runs, so an edit can replace it; a null edit leaves the configuration as it is.
// Errors from the parser pass through to the caller.
BacktestConfig parse(const std::string& group, const Edit& edit, bool byBacktester = false) {
    DictionarySP dict = configDict(group);
    put(*dict, "dataType", new Int(1));
    if (edit) edit(*dict);
    BacktestConfig config;
    config.config = dict;
    config.getBacktestConfig(dict, byBacktester, false);
    return config;
}

// Returns the text of the error that parsing raises. It parses with byBacktester left at false, so
// checks for the backtester form have to call errorOf themselves.
std::string parseError(const std::string& group, const Edit& edit) {
    return krvtest::errorOf([&] { parse(group, edit); });
}

// Checks what the parser fills in for keys left out and how that depends on the group, then a few
// explicit values that must come through unchanged.
TEST(BacktestConfigParse, Defaults) {
    BacktestConfig stock = parse("stock", nullptr);
    EXPECT_EQ(stock.strategy, STOCK);
    EXPECT_EQ(stock.matchingMode, 1);
    EXPECT_EQ(stock.depth, 10);
    EXPECT_EQ(stock.futuresType, "commodity");
    EXPECT_TRUE(stock.tradeInLots);
    // A ratio left out is stored as NULL_DOUBLE and raises no error. Passing a null double
    // explicitly is different: the refusals below reject that for orderBookMatchingRatio.
    EXPECT_EQ(stock.matchingRatio, NULL_DOUBLE);
    EXPECT_EQ(stock.orderBookMatchingRatio, NULL_DOUBLE);
    EXPECT_EQ(stock.maintenanceMargin, 0);
    EXPECT_EQ(stock.cash, 500);
    EXPECT_FALSE(stock.stockEngineFlag);
    EXPECT_TRUE(stock.benchmarkSymbols.empty());

    EXPECT_EQ(parse("futures", nullptr).maintenanceMargin, 0.75);
    EXPECT_EQ(parse("options", nullptr).maintenanceMargin, 0.75);
    // The cash key is removed to show that cryptocurrency, like multiAsset below, may go without
    // it and reads as 0. Stock refuses a cash of 0.
    BacktestConfig crypto = parse("cryptocurrency", [](Dictionary& d) { d.remove(new String("cash")); });
    EXPECT_EQ(crypto.depth, 5);
    EXPECT_EQ(crypto.cash, 0);
    BacktestConfig multi = parse("multiAsset", [](Dictionary& d) { d.remove(new String("cash")); });
    EXPECT_EQ(multi.strategy, MULTI_ASSET);
    EXPECT_EQ(multi.cash, 0);

    // The group text wins over the key: futuresType is given as commodity but ends up as
    // universal.
    BacktestConfig universal = parse("universal", [](Dictionary& d) { put(d, "futuresType", new String("commodity")); });
    EXPECT_EQ(universal.strategy, FUTURES_ACCOUNT);
    EXPECT_EQ(universal.futuresType, "universal");
    EXPECT_EQ(parse("cfets_bond", nullptr).bondMarket, BondMarket::INTERBANK);
    // Both bond texts give the same BOND strategy; what tells them apart later is bondMarket,
    // which is set from the text.
    BacktestConfig xshg = parse("XSHGBond", nullptr);
    EXPECT_EQ(xshg.strategy, BOND);
    EXPECT_EQ(xshg.bondMarket, BondMarket::EXCHANGE);

    // An integer is accepted for cash, although commission given as an integer is refused.
    EXPECT_EQ(parse("stock", [](Dictionary& d) { put(d, "cash", new Int(7)); }).cash, 7);
    // 1 is the upper bound of matchingRatio and is allowed; 1.5 is refused below.
    EXPECT_EQ(parse("stock", [](Dictionary& d) { put(d, "matchingRatio", new Double(1)); }).matchingRatio, 1);
    // This ratio may exceed 1, unlike matchingRatio; the refusals only show a limit at 0.
    EXPECT_EQ(parse("stock", [](Dictionary& d) { put(d, "orderBookMatchingRatio", new Double(3)); })
                  .orderBookMatchingRatio,
              3);
    // Mode 2 depends on the data type: it is accepted with 4 here and refused with 1 below.
    EXPECT_EQ(parse("stock", [](Dictionary& d) {
                  put(d, "dataType", new Int(4));
                  put(d, "matchingMode", new Int(2));
              }).matchingMode,
              2);
}

// Each case makes a small change to a configuration that otherwise parses, and the whole message
// is compared, so punctuation and trailing spaces count. Where a case holds two faults, the
// expected message also fixes which check runs first.
TEST(BacktestConfigParse, Refusals) {
    struct Case {
        std::string group;
        Edit edit;
        std::string message;
    } cases[] = {
        {"stock", [](Dictionary& d) { d.remove(new String("startDate")); },
         "[PLUGIN::BACKTEST] Invalid config: startDate must be a DATE scalar."},
        {"stock", [](Dictionary& d) { put(d, "startDate", Util::createConstant(DT_TIMESTAMP)); },
         "[PLUGIN::BACKTEST] Invalid config: startDate must be a DATE scalar."},
        {"stock", [](Dictionary& d) { put(d, "commission", new Int(1)); },
         "[PLUGIN::BACKTEST] Invalid config: commission must be a DOUBLE scalar."},
        {"stock", [](Dictionary& d) { put(d, "strategyGroup", Util::createConstant(DT_SYMBOL)); },
         "[PLUGIN::BACKTEST] Invalid config: strategyGroup must be a STRING scalar."},
        {"Stock", nullptr, "[PLUGIN::BACKTEST] Invalid config: can't recognize strategyGroup Stock."},
        {"stock", [](Dictionary& d) { put(d, "dataType", new Int(7)); },
         "[PLUGIN::BACKTEST] Invalid config: dataType must from 0 to 6."},
        {"stock", [](Dictionary& d) { put(d, "dataType", new Int(-1)); },
         "[PLUGIN::BACKTEST] Invalid config: dataType must from 0 to 6."},
        {"stock", [](Dictionary& d) { put(d, "matchingMode", new Int(2)); },
         "[PLUGIN::BACKTEST] Invalid config: matchingMode 2 is invalid in data type1."},
        {"stock", [](Dictionary& d) { put(d, "matchingMode", new Int(4)); },
         "[PLUGIN::BACKTEST] Invalid config: matchingMode 4 is invalid in data type1."},
        {"stock", [](Dictionary& d) { put(d, "dataType", new Int(3)); put(d, "matchingMode", new Int(4)); },
         "[PLUGIN::BACKTEST] Invalid config: matchingMode must be 1, 2 or 3."},
        {"XSHGBond", [](Dictionary& d) { put(d, "msgAsTable", new Bool(true)); },
         "[PLUGIN::BACKTEST] StrategyGroup CCFX_bond only support msgAsTable is false."},
        {"XSHGBond", [](Dictionary& d) { put(d, "enableAlgoOrder", new Bool(true)); },
         "[PLUGIN::BACKTEST] Invalid config: only support enableAlgoOrder in stock, futures, and option type."},
        {"stock", [](Dictionary& d) { put(d, "cash", new Double(0)); },
         "[PLUGIN::BACKTEST] Initial cash must greater than zero."},
        {"futures", [](Dictionary& d) { put(d, "enableMinimumPerTransactionFee", new Bool(true)); },
         "[PLUGIN::BACKTEST] Invalid config: only stock support enableMinimumPerTransactionFee."},
        {"futures", [](Dictionary& d) { put(d, "enableSellCloseRestrict", new Bool(true)); },
         "[PLUGIN::BACKTEST] Invalid config: only stock support enableSellCloseRestrict."},
        {"stock", [](Dictionary& d) { put(d, "matchingRatio", new Double(1.5)); },
         "[PLUGIN::BACKTEST] Invalid config: matchingRatio must not larger than 1 or less than 0"},
        {"stock", [](Dictionary& d) { put(d, "matchingRatio", new Double(-0.1)); },
         "[PLUGIN::BACKTEST] Invalid config: matchingRatio must not larger than 1 or less than 0"},
        {"stock", [](Dictionary& d) { put(d, "orderBookMatchingRatio", new Double(-1)); },
         "[PLUGIN::BACKTEST] Invalid config: orderBookMatchingRatio must not less than 0"},
        // A NaN, or a null of a number type (a NaN from Python), is no ratio and no fee.
        {"stock", [](Dictionary& d) { put(d, "orderBookMatchingRatio", new Double(std::nan(""))); },
         "[PLUGIN::BACKTEST] Invalid config: orderBookMatchingRatio must not less than 0"},
        {"stock", [](Dictionary& d) { put(d, "orderBookMatchingRatio", Util::createNullConstant(DT_DOUBLE)); },
         "[PLUGIN::BACKTEST] Invalid config: orderBookMatchingRatio must not less than 0"},
        {"stock", [](Dictionary& d) { put(d, "matchingRatio", new Double(std::nan(""))); },
         "[PLUGIN::BACKTEST] Invalid config: matchingRatio must not larger than 1 or less than 0"},
        {"stock", [](Dictionary& d) { put(d, "commission", new Double(-0.001)); },
         "[PLUGIN::BACKTEST] Invalid config: commission must be a number not less than 0."},
        {"futures", [](Dictionary& d) { put(d, "commission", Util::createNullConstant(DT_DOUBLE)); },
         "[PLUGIN::BACKTEST] Invalid config: commission must be a number not less than 0."},
        {"multiAsset", [](Dictionary& d) { put(d, "tax", new Double(std::nan(""))); },
         "[PLUGIN::BACKTEST] Invalid config: tax must be a number not less than 0."},
        {"cryptocurrency", [](Dictionary& d) { put(d, "startDate", new Date(19001)); put(d, "endDate", new Date(19000)); },
         "[PLUGIN::BACKTEST] Invalid config: startDate must not be later than endDate."},
        {"stock", [](Dictionary& d) {
             // Stock is among the groups that may use enableAlgoOrder, so it is the combination
             // with outputQueuePosition that is refused here.
             put(d, "enableAlgoOrder", new Bool(true));
             put(d, "outputQueuePosition", new Int(1));
         },
         "[PLUGIN::BACKTEST] Not support outputQueuePosition when enableAlgoOrder is true yet. "},
        {"stock", [](Dictionary& d) { put(d, "prevClosePrice", new Int(1)); },
         "[PLUGIN::BACKTEST] Invalid config: prevClosePrice must be a table."},
        {"stock", [](Dictionary& d) {
             // The schema is the accepted one, so the refusal is due to the data type, which parse
             // has set to 1.
             put(d, "prevClosePrice", table({"symbol", "tradeDate", "prevClose"}, {DT_STRING, DT_DATE, DT_DOUBLE}));
         },
         "[PLUGIN::BACKTEST] Invalid config: prevClosePrice must be set in dataType 0."},
        {"stock", [](Dictionary& d) {
             // Data type 0 gets past the previous check and reaches the schema. Only the tradeDate
             // column is wrong, a timestamp in place of a date.
             put(d, "dataType", new Int(0));
             put(d, "prevClosePrice", table({"symbol", "tradeDate", "prevClose"}, {DT_STRING, DT_TIMESTAMP, DT_DOUBLE}));
         },
         "[PLUGIN::BACKTEST] Invalid prevClosePrice table schema. The schema should only include three columns in the "
         "following order: symbol (string/symbol type), tradeDate (date type), and prevClose (double type)."},
        {"stock", [](Dictionary& d) { put(d, "stockDividend", new Int(1)); },
         "[PLUGIN::BACKTEST] Invalid config: stockDividend must be a table."},
        // Initial positions: categories, count and kinds.
        {"stock", [](Dictionary& d) {
             // One column too many: stock takes four, as the accepted table in
             // BacktesterContextAndPositions shows.
             put(d, "setLastDayPosition",
                 table({"a", "b", "c", "d", "e"}, {DT_SYMBOL, DT_INT, DT_FLOAT, DT_DOUBLE, DT_DOUBLE}));
         },
         "[PLUGIN::BACKTEST] Invalid config: invalid num of setPositions table."},
        {"cfets_bond", [](Dictionary& d) {
             // The column count depends on the group. These four columns suit stock but not a bond
             // account.
             put(d, "setLastDayPosition", table({"a", "b", "c", "d"}, {DT_SYMBOL, DT_INT, DT_FLOAT, DT_DOUBLE}));
         },
         "[PLUGIN::BACKTEST] Invalid config: invalid num of setPositions table."},
        {"futures", [](Dictionary& d) {
             // The group is checked before the columns, so a table with a single column is refused
             // for being futures and not for its width.
             put(d, "setLastDayPosition", table({"a"}, {DT_SYMBOL}));
         },
         "[PLUGIN::BACKTEST] Invalid config: initialPosition only support bond, stock and margin."},
        {"stock", [](Dictionary& d) {
             // The count is right and the second column has the wrong type. The names a to d are
             // not what is refused: columns are judged by position and type, and an integer column
             // is accepted in this place.
             put(d, "setLastDayPosition", table({"a", "b", "c", "d"}, {DT_SYMBOL, DT_DOUBLE, DT_FLOAT, DT_DOUBLE}));
         },
         "[PLUGIN::BACKTEST] Invalid config: invalid column of setPositions table, should be longPosition(LONG)."},
        {"stock", [](Dictionary& d) { put(d, "setLastDayPosition", new Int(1)); },
         "[PLUGIN::BACKTEST] Invalid config: initialPosition must be a basic table."},
        // A bad initial position is reported before a bad ratio.
        {"stock", [](Dictionary& d) {
             put(d, "setLastDayPosition", new Int(1));
             put(d, "matchingRatio", new Double(2));
         },
         "[PLUGIN::BACKTEST] Invalid config: initialPosition must be a basic table."},
    };
    // All cases share this line, so the expected message is also printed on failure to show which
    // case it was.
    for (const Case& c : cases) EXPECT_EQ(parseError(c.group, c.edit), c.message) << c.message;
}

// The accepted side of limits that the refusals test from the other side: commission 0 passes
// where -0.001 fails, and a start date equal to the end date passes where one day later fails.
TEST(BacktestConfigParse, FeesAndDatesAtTheirBounds) {
    BacktestConfig free = parse("stock", [](Dictionary& d) {
        put(d, "commission", new Double(0));
        // The type of the null decides. A DT_VOID null counts as no value and leaves tax at 0,
        // while a DT_DOUBLE null is refused for commission.
        put(d, "tax", Util::createNullConstant(DT_VOID));
        put(d, "startDate", new Date(19000));
        put(d, "endDate", new Date(19000));
    });
    EXPECT_EQ(free.commission, 0);
    EXPECT_EQ(free.tax, 0) << "a plain null is a key left out";
    EXPECT_EQ(free.startDate, free.endDate);
}

// Covers what changes when the configuration comes through the backtester form, and then how an
// accepted position table is stored.
TEST(BacktestConfigParse, BacktesterContextAndPositions) {
    // The key asks for true, but the backtester form overrides it and the result is false.
    BacktestConfig byBacktester = parse("stock", [](Dictionary& d) { put(d, "msgAsTable", new Bool(true)); }, true);
    EXPECT_FALSE(byBacktester.msgAsTable);
    // No context was given, so the parser has to supply an empty one. The test stops here if it is
    // null, because the next line reads its size.
    ASSERT_FALSE(byBacktester.context.isNull());
    EXPECT_EQ(byBacktester.context->size(), 0);
    // Calls errorOf directly, since parseError cannot pass the true that makes the parser look at
    // the context.
    EXPECT_EQ(krvtest::errorOf([] {
                  parse("stock", [](Dictionary& d) {
                      put(d, "context", Util::createDictionary(DT_INT, nullptr, DT_ANY, nullptr));
                  }, true);
              }),
              "[PLUGIN::BACKTEST] Invalid context type, must be a dictionary with string -> any type.");

    // These column names match nothing in particular; the four types in this order are what makes
    // the table acceptable, even with no rows.
    TableSP positions = table({"code", "qty", "cost", "close"}, {DT_SYMBOL, DT_INT, DT_FLOAT, DT_DOUBLE});
    BacktestConfig withPositions = parse("stock", [&](Dictionary& d) { put(d, "setLastDayPosition", positions); });
    EXPECT_TRUE(withPositions.hasInitialPosition);
    // Comparing pointers shows that the configuration holds the very table it was given and not a
    // copy, so later changes to that table would be seen through it.
    EXPECT_EQ(withPositions.initialPosition.get(), positions.get());
}

// The three-column table becomes a dictionary of dictionaries: date text, then symbol, then
// previous close. All three rows share a date, so there is one outer entry, and the two rows for A
// compete for one inner entry.
TEST(BacktestConfigParse, PreviousCloses) {
    TableSP prev = table({"symbol", "tradeDate", "prevClose"}, {DT_STRING, DT_DATE, DT_DOUBLE}, 3);
    // The columns are fetched as vectors so that the rows can be filled in place; writing to them
    // changes prev itself.
    VectorSP symbols = prev->getColumn(0).staticCast<Vector>();
    VectorSP dates = prev->getColumn(1).staticCast<Vector>();
    VectorSP closes = prev->getColumn(2).staticCast<Vector>();
    const char* syms[] = {"A", "A", "B"};
    const double values[] = {1, 2, 3};
    for (INDEX i = 0; i < 3; ++i) {
        symbols->setString(i, syms[i]);
        dates->setInt(i, 19000);
        closes->setDouble(i, values[i]);
    }
    BacktestConfig config = parse("stock", [&](Dictionary& d) {
        put(d, "dataType", new Int(0));
        put(d, "prevClosePrice", prev);
    });
    ASSERT_EQ(config.prevClosePrice->size(), 1);
    // The outer key is the date as text. It is taken from the column's own value, so the test does
    // not depend on how a date is written.
    ConstantSP perDate = config.prevClosePrice->getMember(new String(dates->get(0)->getString()));
    EXPECT_EQ(perDate->getMember(new String("A"))->getDouble(), 2);  // the later row wins
    EXPECT_EQ(perDate->getMember(new String("B"))->getDouble(), 3);

    // closes is still a column of prev, so the next parse sees this null. One null close is enough
    // to refuse the whole table, even though its columns have the right types.
    closes->setNull(1);
    EXPECT_EQ(krvtest::errorOf([&] {
                  parse("stock", [&](Dictionary& d) {
                      put(d, "dataType", new Int(0));
                      put(d, "prevClosePrice", prev);
                  });
              }),
              "[PLUGIN::BACKTEST] Invalid prevClosePrice table schema.");
}

// Credit accounts need extra keys: a credit line, two interest rates and three maintenance lines
// that must not rise from one to the next. The concentration lists are optional.
TEST(BacktestConfigParse, SecuritiesCredit) {
    // Makes an edit that sets up a valid credit account around the given maintenance lines. The
    // inner lambda captures by copy because it runs after this call has returned and its arguments
    // are gone.
    auto margin = [](std::vector<double> maintenance, const Edit& more = nullptr) {
        return [=](Dictionary& d) {
            put(d, "lineOfCredit", new Double(1e6));
            put(d, "marginTradingInterestRate", new Double(0.08));
            put(d, "secuLendingInterestRate", new Double(0.1));
            // An empty list leaves the key out altogether, which is how the cases below test a
            // missing maintenanceMargin.
            if (!maintenance.empty()) put(d, "maintenanceMargin", doubles(maintenance));
            // Runs last so that a case can overwrite the keys set above. The test for null is
            // needed because calling an empty std::function throws.
            if (more) more(d);
        };
    };
    BacktestConfig ok = parse("securityCreditAccount", margin({1.5, 1.3, 1.1}, [](Dictionary& d) {
                                  put(d, "longConcentration", doubles({0.5, 0.3, 0.2}));
                              }));
    // The maintenance lines keep the order they were given in: caution, margin, bottom.
    EXPECT_EQ(ok.marginCallRatio[0], 1.5);
    EXPECT_EQ(ok.marginCallRatio[2], 1.1);
    EXPECT_TRUE(ok.hasLongConcentration);
    EXPECT_FALSE(ok.hasShortConcentration);
    // longConcentration is stored in reverse: 0.5, 0.3, 0.2 comes in and element 0 is 0.2 while
    // element 2 is 0.5. Code that reads the stored array must expect ascending values.
    EXPECT_EQ(ok.longConcentration[0], 0.2);
    EXPECT_EQ(ok.longConcentration[2], 0.5);
    // Equal lines are allowed; only a line below the one that follows it is refused.
    EXPECT_NO_THROW(parse("securityCreditAccount", margin({1.3, 1.3, 1.3})));

    // Three elements of the wrong type, so the type check is what refuses it and not the length
    // check. The case captures it by reference, so it must live until the loop has run.
    VectorSP ints = Util::createVector(DT_INT, 3);
    // Concentration messages count positions in the stored order. The long list 0.2, 0.3, 0.5 is
    // stored as 0.5, 0.3, 0.2, so its third value, 0.2, is below its second, 0.3. The second is
    // below the first as well, so the third is evidently checked before it. The short list 0.5,
    // 0.3, 0.4 dips in the middle, so its second value is below the first from whichever end it is
    // read.
    struct Case {
        Edit edit;
        std::string message;
    } cases[] = {
        {margin({1.3, 1.5, 1.1}), "[PLUGIN::BACKTEST] The caution line of marginCallRatio can't less than the margin line."},
        {margin({1.5, 1.3, 1.4}), "[PLUGIN::BACKTEST] The margin line of marginCallRatio can't less than the bottom line."},
        {margin({1.5, 1.3}),
         "[PLUGIN::BACKTEST] Invalid config: maintenanceMargin should be a double vector with 3 elements."},
        {margin({}, [&](Dictionary& d) { put(d, "maintenanceMargin", ints); }),
         "[PLUGIN::BACKTEST] Invalid config: maintenanceMargin must be a double vector."},
        {margin({}), "[PLUGIN::BACKTEST] Invalid config: maintenanceMargin must be a double vector."},
        {margin({1.5, 1.3, 1.1}, [](Dictionary& d) { put(d, "lineOfCredit", new Int(1)); }),
         "[PLUGIN::BACKTEST] Invalid config: lineOfCredit must be a DOUBLE scalar."},
        {margin({1.5, 1.3, 1.1}, [](Dictionary& d) { put(d, "longConcentration", doubles({0.2, 0.3, 0.5})); }),
         "[PLUGIN::BACKTEST] The third value of longConcentration can't less than the second value."},
        {margin({1.5, 1.3, 1.1}, [](Dictionary& d) { put(d, "shortConcentration", doubles({0.5, 0.3, 0.4})); }),
         "[PLUGIN::BACKTEST] The second value of shortConcentration can't less than the first value."},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError("securityCreditAccount", c.edit), c.message) << c.message;
}

}  // namespace
}  // namespace bttest
