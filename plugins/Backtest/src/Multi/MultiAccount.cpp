/*
 * Passes account work on to the held accounts and keeps no cash or positions of its own. Fills and
 * fees go from symbol to kind to account, while settling and valuing walk the accounts in kind
 * order. Both maps must therefore be filled before the first fill.
 */
#include "Multi/MultiAccount.h"

#include "core/MultiAssetAccount.h"

namespace krv {
namespace BacktestPlugin {

const Account* MultiAccount::accountOf(Strategy kind) const {
    auto found = accounts_.find(kind);
    return found == accounts_.end() ? nullptr : found->second;
}

void MultiAccount::enterSymbols(MultiAssetAccount& part) { part.setSymbolAssetMap(symbolKinds_); }

// The second lookup can fail on its own: clear() drops the accounts but leaves the symbols' kinds.
Account* MultiAccount::accountOfSymbol(const std::string& symbol) const {
    auto kind = symbolKinds_.find(symbol);
    if (kind == symbolKinds_.end()) return nullptr;
    auto found = accounts_.find(kind->second);
    return found == accounts_.end() ? nullptr : found->second;
}

Account& MultiAccount::routed(const std::string& symbol, const char* operation) const {
    Account* account = accountOfSymbol(symbol);
    if (account == nullptr) refuseOperation(operation);
    return *account;
}

void MultiAccount::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) {
    // Uses the name of the booking, so a fill is refused alike at either step.
    routed(fill.symbol, "bookFill").checkFill(fill, known, open);
}

BookedFill MultiAccount::bookFill(const Fill& fill, GeneralOrderInfo& order) {
    return routed(fill.symbol, "bookFill").bookFill(fill, order);
}

double MultiAccount::fee(const GeneralOrderInfo& order) const {
    return routed(order.symbol, "computeTotalFee").fee(order);
}

void MultiAccount::settleDay(const DayPrices& prices) {
    for (auto& entry : accounts_) {
        // A fresh copy per account, so one kind's price book never carries over to the next.
        DayPrices own = prices;
        auto book = dayPrices_.find(entry.first);
        if (book != dayPrices_.end() && book->second != nullptr) own.prices = book->second;
        entry.second->settleDay(own);
    }
}

AccountValue MultiAccount::value(const DayPrices& prices) const {
    AccountValue sum;
    bool first = true;
    for (const auto& entry : accounts_) {
        const AccountValue part = entry.second->value(prices);
        // Shared cash is every account's: counted with the first only.
        const double cash = sharedCash_ && !first ? 0.0 : part.cash;
        sum.cash += cash;
        sum.frozenCash += part.frozenCash;
        sum.marketValue += part.marketValue;
        sum.floatingPnl += part.floatingPnl;
        sum.margin += part.margin;
        // Takes out of equity the cash left out above: with shared cash 100 and equities 150 and
        // 130, the second adds 130 - (100 - 0) = 30, giving 180.
        sum.totalEquity += part.totalEquity - (part.cash - cash);
        // One unpriced account leaves the whole sum unpriced.
        sum.priced = sum.priced && part.priced;
        first = false;
    }
    return sum;
}

void MultiAccount::handleStockDiviend(int date) {
    // The flag tells no stock account, where nothing happens, from one held with a null pointer,
    // which goes to requireCapability.
    if (stockHeld_) requireCapability(stockDividends_, "handleStockDiviend").handleStockDiviend(date);
}

}  // namespace BacktestPlugin
}  // namespace krv
