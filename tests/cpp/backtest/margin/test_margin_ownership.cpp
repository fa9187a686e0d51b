// What the credit engine keeps between calls stays true to what it was
// built from: readings of the reference days follow every write to them,
// and an order's checks read the same figures whatever came before.
#include "margin_fixture.h"

namespace margintest {
namespace {

// Five days of one conversion ratio, their runs marked over a calendar
// without gaps: a refresh inside the run reads the run's values.
MarginReferenceDays weekOfDays(double ratio) {
    MarginReferenceDays days;
    for (int d = 100; d < 105; ++d) {
        MarginDayValue& value = days.at(d).fields[CONVERSION_RATIO];
        value = MarginDayValue{ratio, true, false};
    }
    days.markRuns([](int, int) { return 0; });
    return days;
}

// A value written into a day that already exists (no day added) reaches
// the next refresh, whether or not the runs were marked again.
TEST(MarginReferenceVersion, WriteToAnExistingDayIsReadByTheNextRefresh) {
    for (bool remark : {false, true}) {
        SCOPED_TRACE(remark ? "runs marked again" : "runs left unmarked");
        MarginReferenceDays days = weekOfDays(0.5);
        CollateralPosition position("A", DictionarySP(), 100, &days);
        position.updateDateSecurityReferenceData(101, true);
        EXPECT_EQ(position.todayRecord().conversionRatio, 0.5);
        days.at(103).fields[CONVERSION_RATIO].value = 0.9;
        if (remark) days.markRuns([](int, int) { return 0; });
        position.updateDateSecurityReferenceData(102, true);
        EXPECT_EQ(position.todayRecord().conversionRatio, 0.5);
        position.updateDateSecurityReferenceData(103, true);
        EXPECT_EQ(position.todayRecord().conversionRatio, 0.9);
        position.updateDateSecurityReferenceData(104, true);
        EXPECT_EQ(position.todayRecord().conversionRatio, 0.5);
    }
}

// Every write moves the version; reads leave it.
TEST(MarginReferenceVersion, EveryWriteMovesTheVersion) {
    MarginReferenceDays days = weekOfDays(0.5);
    unsigned long long version = days.version();
    size_t hint = 0;
    days.find(102, hint);
    EXPECT_EQ(days.version(), version);
    days.at(102);
    EXPECT_GT(days.version(), version);
    EXPECT_FALSE(days.runsMarked());
    version = days.version();
    days.markRuns([](int, int) { return 0; });
    EXPECT_GT(days.version(), version);
}

// Every figure, compared bit for bit.
void expectExactFigures(const CreditAccountFigures& kept, const CreditAccountFigures& full, const std::string& when) {
    const std::pair<const char*, double CreditAccountFigures::*> fields[] = {
        {"shortfalls", &CreditAccountFigures::shortfalls},
        {"availableCash", &CreditAccountFigures::availableCash},
        {"cashWithFunds", &CreditAccountFigures::cashWithFunds},
        {"collateralMarketValue", &CreditAccountFigures::collateralMarketValue},
        {"marginDebt", &CreditAccountFigures::marginDebt},
        {"secuLendingSellValue", &CreditAccountFigures::secuLendingSellValue},
        {"secuLendingDebt", &CreditAccountFigures::secuLendingDebt},
        {"marginBuyMarketValue", &CreditAccountFigures::marginBuyMarketValue},
        {"marginBuyNetValue", &CreditAccountFigures::marginBuyNetValue},
        {"secuLendingNetValue", &CreditAccountFigures::secuLendingNetValue},
        {"collateralMargin", &CreditAccountFigures::collateralMargin},
        {"marginBuyMargin", &CreditAccountFigures::marginBuyMargin},
        {"secuLendingMargin", &CreditAccountFigures::secuLendingMargin},
        {"marginBuyHeldValue", &CreditAccountFigures::marginBuyHeldValue},
        {"secuLendingLotValue", &CreditAccountFigures::secuLendingLotValue}};
    for (const auto& field : fields) EXPECT_EQ(kept.*field.second, full.*field.second) << field.first << " " << when;
    EXPECT_EQ(kept.maintenanceRatio(), full.maintenanceRatio()) << when;
    EXPECT_EQ(kept.marginGuarantee(), full.marginGuarantee()) << when;
}

class MarginExactFigures : public MarginTest {};

// Prices of one or two symbols at a time move again and again between
// orders: what an order's checks read is the full pass's figure to the last
// bit after any such history, so an order at a cash or ratio limit is
// decided the same whatever came before it.
TEST_F(MarginExactFigures, ChecksReadAFullPassAfterAnyHistory) {
    std::vector<std::string> symbols;
    for (int k = 0; k < 12; ++k) symbols.push_back("S" + std::to_string(k));
    ConstantSP h = create(marginConfig(), fullReference(symbols, WED, NEXT_TUE));
    int mismatches = 0;
    onQuote = [&](const ConstantSP& engineHandle) {
        MarginTradingEngine& e = engine(engineHandle);
        if (e.clock().tradeDate() != WED) return;
        std::vector<Order> orders;
        for (size_t k = 0; k < symbols.size(); ++k) {
            const double price = 10 + 0.37 * static_cast<double>(k);
            orders.push_back({symbols[k], at(WED, 15), 5, price, 1000 + 100 * static_cast<long long>(k), 1});
            orders.push_back({symbols[k], at(WED, 15), 5, price, 700 + 300 * static_cast<long long>(k % 5), 3});
            if (k % 3 == 0) orders.push_back({symbols[k], at(WED, 15), 5, price, 500, 4});
        }
        submit(engineHandle, orders);
        const auto full = [&] {
            return valueCreditAccount(e.account().books(), e.accountInfo()->cash, e.account().lendingSellBalance(),
                                      [&](int, size_t, const std::string& s) { return e.lastPrice(s); });
        };
        for (int step = 0; step < 400; ++step) {
            const size_t k = static_cast<size_t>(step * 7) % symbols.size();
            e.notePrice(symbols[k], 9.5 + 0.013 * ((step * 37) % 101) + 1.0 / (3 + step % 7));
            if (step % 3 == 0) e.notePrice(symbols[(k + 5) % symbols.size()], 11.1 + 0.0071 * (step % 13));
            const CreditAccountFigures kept = e.orderValuation();
            const CreditAccountFigures exact = full();
            if (kept.marginGuarantee() != exact.marginGuarantee() ||
                kept.maintenanceRatio() != exact.maintenanceRatio())
                ++mismatches;
            expectExactFigures(kept, exact, "at step " + std::to_string(step));
            if (HasFailure()) return;
        }
    };
    for (int day : {WED, THU}) {
        std::vector<Bar> bars;
        for (size_t k = 0; k < symbols.size(); ++k) bars.push_back({symbols[k], at(day, 15), 10 + 0.37 * k});
        append(h, barTable(bars));
    }
    EXPECT_EQ(mismatches, 0);
    MarginTradingEngine& e = engine(h);
    EXPECT_GT(e.getMarginBuyPos("S1").lots().totalQty(), 0);
    EXPECT_GT(e.getSecuLendingPos("S3").lots().totalQty(), 0);
}

}  // namespace
}  // namespace margintest
