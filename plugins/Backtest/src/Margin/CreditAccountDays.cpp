// The credit account's own days: the interest and fees of each calendar
// day, of the books and of the initial positions, and the initial
// positions' records and equity.
#include "Margin/CreditAccount.h"

#include "core/EngineCapabilities.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// All five inputs are checked together, so even lastPrice, which reads only the prices, is refused
// when any other one is null.
const CreditAccount::Days& CreditAccount::days(const char* operation) const {
    if (days_.prices == nullptr || days_.dividends == nullptr || days_.clock == nullptr ||
        days_.interestTotal == nullptr || days_.lendingFeeTotal == nullptr)
        refuseOperation(operation);
    return days_;
}

double CreditAccount::lastPrice(const std::string& symbol) const {
    return pricedOrRefused(*days("lastPrice").prices, symbol);
}

void CreditAccount::accrueDay(bool releaseReservations) {
    const Days& d = days("updateInterestAndFee");
    // The books are charged first, through the template overload, which marks every position for
    // revaluation.
    accrueDay(*d.interestTotal, *d.lendingFeeTotal,
              [this](int, size_t, const std::string& symbol) { return lastPrice(symbol); }, releaseReservations);
    chargeInitialPositions();
}

// These charges gather in initialCharges_ alone; neither cash nor the two totals move.
void CreditAccount::chargeInitialPositions() {
    for (const auto& entry : initial_.marginBuy) {
        const BottomTradeData& bottom = entry.second;
        // Interest runs on cost, so 1000 shares bought at 10 are charged on 10000 whatever the
        // last price. The rate comes from the live position.
        initialCharges_ += dailyCharge(marginBuy(entry.first).interestRate(), bottom.quantity * bottom.costPrice);
    }
    for (const auto& entry : initial_.secuLending) {
        const BottomTradeData& bottom = entry.second;
        // The lending fee follows the last price instead: 1000 shares lent at 10 and now at 12 are
        // charged on 12000.
        initialCharges_ += dailyCharge(lending(entry.first).feeRate(), lastPrice(entry.first) * bottom.quantity);
    }
}

void CreditAccount::loadInitialPosition(const InitialPosition& row, double& startValue) {
    const std::string& symbol = row.symbol;
    const double close = row.closePrice;
    if (const long long q = row.collateralQty) {
        // The position is loaded before its record is kept, so a refused symbol leaves no record
        // in this book.
        collateral(symbol).initPosition(q, row.collateralAvgPrice, row.conversionRatio);
        initial_.collateral.push_back({symbol, BottomTradeData{q, close, row.collateralAvgPrice}});
        startValue += q * close;
    }
    if (const long long q = row.marginBuyQty) {
        marginBuy(symbol).initPosition(q, row.marginBuyValue, row.conversionRatio, row.marginBuyInterestRate);
        // The row gives the total value, not a unit price; q is nonzero here. With value 10000, q
        // 1000 and close 12, the cost is 10 and the start value gains 2000.
        const double cost = row.marginBuyValue / q;
        initial_.marginBuy.push_back({symbol, BottomTradeData{q, close, cost}});
        startValue += q * (close - cost);
    }
    if (const long long q = row.lendingQty) {
        lending(symbol).initPosition(q, row.lendingValue, row.conversionRatio, row.lendingFeeRate, close);
        const double cost = row.lendingValue / q;
        initial_.secuLending.push_back({symbol, BottomTradeData{q, close, cost}});
        // Lent shares gain when the price falls: cost 10 and close 12 on 1000 shares take 2000
        // off.
        startValue += q * (cost - close);
    }
}

double CreditAccount::initialPositionEquity(bool update) {
    double pnl = 0;
    // The two profit loops read the price of every initial position, so a missing one refuses the
    // call before any mark or the base changes.
    for (auto* book : {&initial_.collateral, &initial_.marginBuy})
        for (const auto& entry : *book) pnl += entry.second.quantity * (lastPrice(entry.first) - entry.second.markPrice);
    for (const auto& entry : initial_.secuLending)
        pnl += entry.second.quantity * (entry.second.markPrice - lastPrice(entry.first));
    // Distributed shares are valued in full on each call and never enter the base, which would
    // count them twice.
    double distributed = 0;
    for (auto* book : {&initial_.collateral, &initial_.marginBuy, &initial_.secuLending})
        for (const auto& entry : *book) distributed += entry.second.distributedQty * lastPrice(entry.first);
    if (update) {
        // Marks move only after the profit is taken from the old ones. With base 50000 and profit
        // 1000, the base becomes 51000 and a repeat call at the same prices adds 0.
        for (auto* book : {&initial_.collateral, &initial_.marginBuy, &initial_.secuLending})
            for (auto& entry : *book) entry.second.markPrice = lastPrice(entry.first);
        initialEquityBase_ += pnl;
        return initialEquityBase_ - initialCharges_ + initialDividendCash_ + distributed;
    }
    return (initialEquityBase_ + pnl) - initialCharges_ + initialDividendCash_ + distributed;
}

}  // namespace BacktestPlugin
}  // namespace krv
