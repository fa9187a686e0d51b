// The figures an order's checks read, kept between full passes (only the
// positions changed since are revalued), against a full pass over the three
// books; and the day-end turnover from the daily position rows.
#include <algorithm>
#include <map>

#include "margin_fixture.h"

namespace margintest {
namespace {

using Figures = CreditAccountFigures;

// Every figure of the account, with its name for the failure message.
const std::vector<std::pair<const char*, double Figures::*>>& allFigures() {
    static const std::vector<std::pair<const char*, double Figures::*>> fields = {
        {"shortfalls", &Figures::shortfalls},
        {"availableCash", &Figures::availableCash},
        {"cashWithFunds", &Figures::cashWithFunds},
        {"lastDayMarginDebt", &Figures::lastDayMarginDebt},
        {"lastDaySecuLendingDebt", &Figures::lastDaySecuLendingDebt},
        {"collateralMarketValue", &Figures::collateralMarketValue},
        {"marginDebt", &Figures::marginDebt},
        {"secuLendingSellValue", &Figures::secuLendingSellValue},
        {"secuLendingDebt", &Figures::secuLendingDebt},
        {"financialFee", &Figures::financialFee},
        {"secuLendingFee", &Figures::secuLendingFee},
        {"marginBuyMarketValue", &Figures::marginBuyMarketValue},
        {"marginBuyNetValue", &Figures::marginBuyNetValue},
        {"secuLendingNetValue", &Figures::secuLendingNetValue},
        {"collateralMargin", &Figures::collateralMargin},
        {"marginBuyMargin", &Figures::marginBuyMargin},
        {"secuLendingMargin", &Figures::secuLendingMargin},
        {"frozenDividendCash", &Figures::frozenDividendCash},
        {"marginBuyLotBalance", &Figures::marginBuyLotBalance},
        {"marginBuyHeldValue", &Figures::marginBuyHeldValue},
        {"marginBuyUnfinished", &Figures::marginBuyUnfinished},
        {"secuLendingUnfinished", &Figures::secuLendingUnfinished},
        {"secuLendingLotValue", &Figures::secuLendingLotValue}};
    return fields;
}

// A full pass that keeps nothing, at the engine's last prices.
Figures fullPass(const MarginTradingEngine& e) {
    return valueCreditAccount(e.account().books(), e.accountInfo()->cash, e.account().lendingSellBalance(),
                              [&](int, size_t, const std::string& s) { return e.lastPrice(s); });
}

void expectSameFigures(const Figures& kept, const Figures& full, const std::string& when) {
    for (const auto& field : allFigures())
        EXPECT_NEAR(kept.*field.second, full.*field.second, 1e-5) << field.first << " " << when;
    EXPECT_NEAR(kept.maintenanceRatio(), full.maintenanceRatio(), 1e-5) << when;
}

class MarginValuation : public MarginTest {};

// Orders of every direction over a week of moving prices: before and after
// each order, what the checks read equals a full pass.
TEST_F(MarginValuation, KeptFiguresFollowTradesPricesAndDayEnds) {
    const std::vector<std::string> symbols{"A", "B", "C"};
    ConstantSP h = create(marginConfig(), fullReference(symbols, WED, NEXT_TUE));
    std::map<int, std::vector<Order>> plan = {
        {WED,
         {{"A", at(WED, 15), 5, 10, 10000, 1},
          {"B", at(WED, 15), 5, 20, 5000, 3},
          {"C", at(WED, 15), 5, 30, 2000, 4},
          {"A", at(WED, 15), 5, 10, 3000, 3}}},
        {THU,
         {{"A", at(THU, 15), 5, 11, 2000, 2},
          {"B", at(THU, 15), 5, 19, 1000, 6},
          {"C", at(THU, 15), 5, 31, 1000, 4},
          {"B", at(THU, 15), 5, 19, 500, 1}}},
        {FRI,
         {{"B", at(FRI, 15), 5, 20000, 0, 5},
          {"C", at(FRI, 15), 5, 29, 1000, 8},
          {"A", at(FRI, 15), 5, 12, 500, 1},
          {"B", at(FRI, 15), 5, 21, 1000, 3}}},
        {NEXT_MON,
         {{"C", at(NEXT_MON, 15), 5, 28, 1000, 7},
          {"A", at(NEXT_MON, 15), 5, 13, 1000, 6},
          {"B", at(NEXT_MON, 15), 5, 22, 2000, 2}}},
    };
    int checked = 0;
    onQuote = [&](const ConstantSP& engineHandle) {
        MarginTradingEngine& e = engine(engineHandle);
        auto it = plan.find(e.clock().tradeDate());
        if (it == plan.end()) return;
        for (const Order& order : it->second) {
            expectSameFigures(e.orderValuation(), fullPass(e), "before an order of direction " +
                                                                   std::to_string(order.direction));
            submit(engineHandle, {order});
            expectSameFigures(e.orderValuation(), fullPass(e), "after an order of direction " +
                                                                  std::to_string(order.direction));
            ++checked;
        }
    };
    const std::map<int, std::vector<double>> prices = {{WED, {10, 20, 30}},    {THU, {11, 19, 31}},
                                                       {FRI, {12, 21, 29}},    {NEXT_MON, {13, 22, 28}},
                                                       {NEXT_TUE, {12, 23, 27}}};
    for (const auto& day : prices) {
        std::vector<Bar> bars;
        for (size_t s = 0; s < symbols.size(); ++s) bars.push_back({symbols[s], at(day.first, 15), day.second[s]});
        append(h, barTable(bars));
    }
    EXPECT_EQ(checked, 15);
    MarginTradingEngine& e = engine(h);
    // Positions were opened in every book, and the day ends' accruals and
    // price changes reached the kept figures too.
    EXPECT_GT(e.getMarginBuyPos("B").accruedInterest(), 0);
    EXPECT_GT(e.getSecuLendingPos("C").accruedFee(), 0);
    expectSameFigures(e.orderValuation(), fullPass(e), "at the end");
    expectSameFigures(e.valueAccount(), fullPass(e), "from the full pass");
}

// Minute bars through the simulator: prices move and orders fill between
// the checks within one day, and the kept figures follow.
TEST_F(MarginValuation, KeptFiguresFollowSimulatorFillsAndMinutePrices) {
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A", "B"}, WED, NEXT_TUE));
    const std::vector<int> directions{1, 3, 1, 3, 2, 6, 2, 6};
    int step = 0, checked = 0;
    onQuote = [&](const ConstantSP& engineHandle) {
        MarginTradingEngine& e = engine(engineHandle);
        const std::string when = "at step " + std::to_string(step);
        expectSameFigures(e.orderValuation(), fullPass(e), when);
        if (step < static_cast<int>(directions.size())) {
            const int direction = directions[step];
            const std::string symbol = step % 2 == 0 ? "A" : "B";
            // Half a yuan through the bar's close, inside its limits.
            const double close = symbol == "A" ? 10 + 0.1 * step : 20 - 0.1 * step;
            const double price = direction == 1 || direction == 3 ? close + 0.5 : close - 0.5;
            submit(engineHandle, {{symbol, at(WED, 14, 30 + step), 5, price, 1000, direction}});
            expectSameFigures(e.orderValuation(), fullPass(e), "after the order " + when);
            ++checked;
        }
        ++step;
    };
    for (int minute = 0; minute < 12; ++minute)
        append(h, barTable({{"A", at(WED, 14, 30 + minute), 10 + 0.1 * minute, 1000000},
                            {"B", at(WED, 14, 30 + minute), 20 - 0.1 * minute, 1000000}}));
    MarginTradingEngine& e = engine(h);
    EXPECT_EQ(checked, 8);
    // Both books traded through the simulator.
    EXPECT_GT(e.getCollateralPos("A").todayBuyQty(), 0) << e.getTradeDetails()->getString();
    EXPECT_GT(e.getMarginBuyPos("B").todayQty(), 0);
    expectSameFigures(e.orderValuation(), fullPass(e), "at the end");
}

// A position of a symbol without a price fails the checks' valuation as the
// full pass does, and keeps failing.
TEST_F(MarginValuation, PositionWithoutPriceKeepsRefusing) {
    ConstantSP h = create(marginConfig(), fullReference({"A", "B"}, WED, NEXT_TUE));
    MarginTradingEngine& e = engine(h);
    append(h, barTable({{"A", at(WED, 15), 10}}));
    e.orderValuation();
    e.getCollateralPos("B");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            e.orderValuation();
            ADD_FAILURE() << "valued a position without a price";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("B"), std::string::npos) << error.what();
        }
    }
}

// Turnover: a day adds (symbols with a row not held the day before) / (symbols held the day before).
TEST_F(MarginValuation, DailyTurnoverFromPositionRows) {
    ConstantSP h = create(marginConfig(), fullReference({"A", "B"}, WED, NEXT_TUE));
    std::map<int, std::vector<Order>> plan = {
        {WED, {{"A", at(WED, 15), 5, 10, 1000, 1}}},        // {A}: nothing held before
        {THU, {{"B", at(THU, 15), 5, 10, 1000, 3}}},        // {A, B}: 1 new of 1
        {FRI, {{"A", at(FRI, 15), 5, 10, 1000, 2}}},        // {B}: 0 new of 2
        {NEXT_MON, {{"A", at(NEXT_MON, 15), 5, 10, 500, 1}}},  // {A, B}: 1 new of 1
    };
    onQuote = [&](const ConstantSP& engineHandle) {
        MarginTradingEngine& e = engine(engineHandle);
        auto it = plan.find(e.clock().tradeDate());
        if (it != plan.end()) submit(engineHandle, it->second);
    };
    for (int day : {WED, THU, FRI, NEXT_MON, NEXT_TUE})
        append(h, barTable({{"A", at(day, 15), 10}, {"B", at(day, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    EXPECT_EQ(e.ledger().summary().turnoverDays, 3);
    EXPECT_NEAR(e.ledger().summary().turnoverSum, 2.0, 1e-12);
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

// A new position reads its opening values from the decoded days, with the
// reference dictionary's refusals.
TEST_F(MarginValuation, NewPositionRefusesMissingOrInvalidValues) {
    struct Case {
        const char* name;
        std::vector<RefRow> rows;
        std::string error;
    };
    RefRow nullRatio{"A", THU};
    nullRatio.conversionRatio = NULL_DOUBLE;
    const std::vector<Case> cases = {
        {"no row on the day", {RefRow{"A", WED}, RefRow{"B", WED}, RefRow{"B", THU}},
         "[PLUGIN::BACKTEST] Can't get margin trading infomation of A at date 2024.01.04."},
        {"null conversion ratio", {RefRow{"A", WED}, nullRatio, RefRow{"B", WED}, RefRow{"B", THU}},
         "[PLUGIN::BACKTEST] Invalid margin trading infomation, can't get conversionRatio."},
        {"unknown symbol", {RefRow{"B", WED}, RefRow{"B", THU}},
         "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol A."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConstantSP h = create(marginConfig(), referenceTable(c.rows), std::string("open_") + c.name);
        std::string error;
        append(h, barTable({{"A", at(WED, 15), 10}, {"B", at(WED, 15), 10}}));
        append(h, barTable({{"A", at(THU, 15), 10}, {"B", at(THU, 15), 10}}));
        // Thursday's step runs when Friday's row arrives: a sale makes A's positions.
        next = [&](const ConstantSP& engineHandle) {
            try {
                submit(engineHandle, {{"A", at(THU, 15), 5, 10, 100, 2}});
            } catch (const std::exception& e) {
                error = e.what();
            }
        };
        try {
            append(h, barTable({{"B", at(FRI, 15), 10}}));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

// Day lookups from any starting place, over dense and sparse days.
TEST(MarginReferenceDays, FindsEveryDayAndOnlyThose) {
    for (int gap : {1, 2, 3, 7, 40}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        MarginReferenceDays days;
        std::vector<int> dates;
        // Uneven spacing: runs of consecutive days between gaps.
        for (int d = 100, k = 0; dates.size() < 60; ++k, d += (k % 5 == 0 ? gap : 1)) dates.push_back(d);
        // Inserted out of order, each with its date as the value.
        for (size_t i = 0; i < dates.size(); ++i) {
            const int d = dates[(i * 37) % dates.size()];
            days.at(d).fields[CONVERSION_RATIO].value = d;
        }
        for (size_t start = 0; start < dates.size(); start += 7) {
            for (int d = dates.front() - 3; d <= dates.back() + 3; ++d) {
                size_t hint = start;
                const MarginDayValues* found = days.find(d, hint);
                const bool present = std::find(dates.begin(), dates.end(), d) != dates.end();
                ASSERT_EQ(found != nullptr, present) << "date " << d << " from " << start;
                if (present) {
                    EXPECT_EQ(found->fields[CONVERSION_RATIO].value, d);
                    EXPECT_EQ((days.begin() + hint)->date, d);
                }
            }
        }
    }
}

}  // namespace
}  // namespace margintest
