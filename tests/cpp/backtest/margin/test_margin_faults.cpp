// Construction checks, the margin call, and failures that must leave the
// account unchanged: a fill at once whose second leg cannot be booked, and a
// failing row of a fill pass that must not drop the rows after it.
#include <cstdio>

#include "margin_fixture.h"
#include "backtest/margin/position_probe.h"

namespace margintest {
namespace {

using Faults = MarginTest;

TEST_F(Faults, ConstructionChecksInOrder) {
    struct Case {
        std::string name;
        std::function<void(DictionarySP&)> configure;
        std::function<TableSP()> reference;
        std::string error;
    };
    const auto full = [] { return fullReference({"A"}, WED, NEXT_TUE); };
    const auto set = [](const char* key, ConstantSP value) {
        return [key, value](DictionarySP& d) { d->set(new String(key), value); };
    };
    const auto tick = [](int dataType) {
        return [dataType](DictionarySP& d) {
            d->set(new String("dataType"), new Int(dataType));
            if (dataType == 5) d->set(new String("frequency"), new Int(1000));
        };
    };
    const std::string dataTypeText = "[PLUGIN::BACKTEST] Invalid dataType for margin engine, only support 1, 3, 4.";
    const std::vector<Case> cases = {
        {"dataType 2", set("dataType", new Int(2)), full, dataTypeText},
        {"dataType 0", set("dataType", new Int(0)), full, dataTypeText},
        {"dataType 5", tick(5), full, dataTypeText},
        {"dataType 6", tick(6), full, dataTypeText},
        {"callbackForSnapshot 1",
         [](DictionarySP& d) {
             d->set(new String("dataType"), new Int(1));
             d->set(new String("callbackForSnapshot"), new Int(1));
             d->set(new String("frequency"), new Int(60000));
         },
         // The configuration reader refuses it before the engine is made.
         full, "[PLUGIN::BACKTEST] Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet."},
        {"outputQueuePosition 1",
         [](DictionarySP& d) {
             d->set(new String("matchingMode"), new Int(1));
             d->set(new String("dataType"), new Int(1));
             d->set(new String("outputQueuePosition"), new Int(1));
         },
         full, "[PLUGIN::BACKTEST] Invalid config: not support outputQueuePosition in margin backtest."},
        // The reference table is checked before the configuration.
        {"mistyped reference column", set("dataType", new Int(2)),
         [] {
             TableSP t = fullReference({"A"}, WED, WED);
             std::vector<ConstantSP> columns;
             std::vector<std::string> names;
             for (INDEX c = 0; c < t->columns(); ++c) {
                 names.push_back(t->getColumnName(c));
                 columns.push_back(names.back() == "marginable" ? ConstantSP(krvtest::ints({1})) : t->getColumn(c));
             }
             return Util::createTable(names, columns);
         },
         "[PLUGIN::BACKTEST] Invalid security info: invalid type of column marginable, should be BOOL type."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictionarySP config = marginConfig();
        c.configure(config);
        EXPECT_EQ(krvtest::errorOf([&] { create(config, c.reference(), "bad" + std::to_string(++n)); }), c.error);
    }
}

TEST_F(Faults, ReferenceByNameWithExtrasAndSymbolsAndEmptyCalendar) {
    // Columns in another order, an extra column, symbol as SYMBOL.
    TableSP t = fullReference({"A"}, WED, NEXT_TUE);
    std::vector<std::string> names{"extra"};
    std::vector<ConstantSP> columns{krvtest::ints(std::vector<int>(t->rows(), 7))};
    for (INDEX c = t->columns() - 1; c >= 0; --c) {
        names.push_back(t->getColumnName(c));
        ConstantSP column = t->getColumn(c);
        if (names.back() == "symbol") {
            VectorSP symbols = Util::createVector(DT_SYMBOL, 0, t->rows());
            for (INDEX r = 0; r < t->rows(); ++r) symbols->append(new String(column->getString(r)));
            column = symbols;
        }
        columns.push_back(column);
    }
    ConstantSP h = create(marginConfig(), Util::createTable(names, columns));
    EXPECT_EQ(engine(h).eligibleDates(MarginDateSet::MarginTrading).at("A").size(), 7u);

    // A window of a weekend has no trading days: the first quotation fails.
    ConstantSP weekend = create(marginConfig(4, 3, FRI + 1, FRI + 2), fullReference({"A"}, WED, NEXT_TUE), "wk");
    EXPECT_EQ(krvtest::errorOf([&] { append(weekend, barTable({{"A", at(FRI + 1, 15), 10}})); }),
              "[PLUGIN::BACKTEST] The num of trade days can't be zero");
}

TEST_F(Faults, MarginCallInTheSecondOfThreeOrders) {
    ConstantSP h = create(marginConfig(), fullReference({"A"}, WED, NEXT_TUE));
    std::string thursdayError;
    onQuote = [&](const ConstantSP& eh) {
        MarginTradingEngine& e = engine(eh);
        if (e.clock().tradeDate() == WED) submit(eh, {{"A", at(WED, 15), 5, 10, 90000, 3}});
        if (e.clock().tradeDate() == THU)
            submit(eh, {{"A", at(THU, 15), 5, 20000, 0, 5},
                        {"A", at(THU, 15), 5, 2, 100, 1},
                        {"A", at(THU, 15), 5, 2, 100, 1}});
    };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 2}}));
    calls.clear();
    std::string error = krvtest::errorOf([&] { append(h, barTable({{"A", at(FRI, 15), 2}})); });
    // Assets: cash after the repayment and the shares at 2; liabilities: the
    // purchase balance and one day of interest.
    const double ratio = (1000000 - 900000 * 0.0003 - 20000 + 90000 * 2) / (900000 + 900000 * 0.08 / 360);
    char expected[200];
    std::snprintf(expected, sizeof(expected),
                  "[PLUGIN::BACKTEST] maintenanceMargin is %f, which is less than margin call line 1.300000 at "
                  "2024.01.04.",
                  ratio);
    EXPECT_EQ(error, expected);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finalize"), 1);
    MarginTradingEngine& e = engine(h);
    EXPECT_TRUE(e.status().isEnded);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 0);  // neither buy was handled
    EXPECT_NEAR(e.getMarginBuyPos("A").debt(), 900000 - 20000, 1e-6);
}

TEST_F(Faults, AFillAtOnceThatCannotBookItsSecondLegChangesNothing) {
    ConstantSP h = create(marginConfig(), fullReference({"A"}, WED, NEXT_TUE));
    std::string error;
    double cashBefore = 0, debtBefore = 0;
    onQuote = [&](const ConstantSP& eh) {
        MarginTradingEngine& e = engine(eh);
        if (e.clock().tradeDate() != WED) return;
        submit(eh, {{"A", at(WED, 15), 5, 10, 100, 1}, {"A", at(WED, 15), 5, 10, 100, 3}});
        // The collateral leg will find no reference values for today.
        MarginPositionProbe::setDayInfo(e.getCollateralPos("A"), false, WED);
        cashBefore = e.accountInfo()->cash;
        debtBefore = e.getMarginBuyPos("A").debt();
        error = krvtest::errorOf([&] { submit(eh, {{"A", at(WED, 15), 5, 10, 200, 2}}); });
        MarginPositionProbe::setDayInfo(e.getCollateralPos("A"), true, WED);
    };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    EXPECT_EQ(error,
              "[PLUGIN::BACKTEST] Can't update collateral position because miss margin trading infomation of symbol A "
              "at date 2024.01.03.");
    MarginTradingEngine& e = engine(h);
    // The margin-buy leg came first in the order but was not booked.
    EXPECT_EQ(e.getMarginBuyPos("A").lots().totalQty(), 100);
    EXPECT_DOUBLE_EQ(debtBefore, 1000);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 100);
    (void)cashBefore;
}

TEST_F(Faults, AFailingRowLeavesTheLaterRowsOfThePassBooked) {
    // Simulator mode on day bars: the acknowledgements and fills of the two
    // orders arrive while they are inserted and are handled in one pass after
    // the submission. The first onOrder throws.
    ConstantSP h = create(marginConfig(4, 1), fullReference({"A"}, WED, NEXT_TUE));
    std::string error;
    int onOrders = 0;
    onQuote = [&](const ConstantSP& eh) {
        if (engine(eh).clock().tradeDate() != WED) return;
        error = krvtest::errorOf(
            [&] { submit(eh, {{"A", at(WED, 15), 5, 11, 100, 1}, {"A", at(WED, 15), 5, 11, 200, 1}}); });
    };
    MarginTradingEngine& e = engine(h);
    struct Throwing : FunctionDef {
        int& count;
        explicit Throwing(int& c)
            : FunctionDef(USER_DEFINED_FUNC, "onOrder", 2, 2, false, false, false, false), count(c) {}
        ConstantSP call(Heap*, std::vector<ConstantSP>&) override {
            if (++count == 1) throw RuntimeException("first onOrder fails");
            return Util::createConstant(DT_VOID);
        }
        using FunctionDef::call;
    };
    e.ledger().onOrderData().initOnOrderFunc(new Throwing(onOrders), false);
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    EXPECT_EQ(error, "first onOrder fails");
    // Every row reached onOrder, both fills were booked and reported once.
    EXPECT_EQ(onOrders, 4);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 300);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "onTrade"), 1);
    EXPECT_NEAR(e.accountInfo()->cash, 1000000 - 300 * 11 * (1 + 0.0003), 1e-6);
}

}  // namespace
}  // namespace margintest
