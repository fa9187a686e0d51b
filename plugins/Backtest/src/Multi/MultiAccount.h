// The multi-asset account: the accounts of its kinds (stock, futures,
// option), each owned by that kind's engine, and which of them holds each
// symbol. It routes a fill, or the fee of an order, to the account of its
// symbol, settles its accounts' day in kind order, sums their value (cash
// counted once when the accounts share it) and has the stock account apply
// the corporate actions of the stockDividend table.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "account/Account.h"
#include "core/BacktestTypes.h"
#include "core/StockDividends.h"

namespace krv {
namespace BacktestPlugin {

class MultiAssetAccount;

class MultiAccount final : public Account, public StockDividends {
public:
    explicit MultiAccount(EngineCapabilities& table) : Account(table), StockDividends(table) {}
    // An account no engine asks for (a test's).
    MultiAccount() = default;

    // Holds the account of a kind; the kind's engine owns it and outlives
    // this account's use of it, as it does `prices`, the last prices of the
    // kind's engine, at which the account's day settles (null: the prices
    // settleDay is given).
    void hold(Strategy kind, Account& account, const PriceBook* prices = nullptr) {
        accounts_[kind] = &account;
        dayPrices_[kind] = prices;
    }
    // Holds what applies the corporate actions of the stock account (null
    // when its engine has none).
    void holdStockDividends(StockDividends* stock) {
        stockHeld_ = true;
        stockDividends_ = stock;
    }
    // Drops every account held (their engines are gone).
    void clear() {
        accounts_.clear();
        dayPrices_.clear();
        stockHeld_ = false;
        stockDividends_ = nullptr;
    }
    // The account of a kind, null when none is held.
    const Account* accountOf(Strategy kind) const;
    // Whether the accounts share one cash record.
    void setSharedCash(bool shared) { sharedCash_ = shared; }
    bool sharedCash() const { return sharedCash_; }

    // Which account holds a symbol: the account engine enters the symbols
    // of its reference data.
    void enterSymbols(MultiAssetAccount& part);
    const std::unordered_map<std::string, Strategy>& symbolKinds() const { return symbolKinds_; }
    // The account of the symbol's kind, null when the symbol or its account is unknown.
    Account* accountOfSymbol(const std::string& symbol) const;

    // ---- Account ----
    const AccountRules& rules() const override { return multiAssetRules(); }
    // To the account of the fill's symbol; a symbol no held account holds is
    // refused ("bookFill").
    void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) override;
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) override;
    // The fee from the account of the order's symbol; refused
    // ("computeTotalFee") without one.
    double fee(const GeneralOrderInfo& order) const override;
    // The day change: every account held, in kind order, each at the last
    // prices of its kind (`prices` for a kind held without its own).
    void settleDay(const DayPrices& prices) override;
    // The sums of the accounts' values; with shared cash, the cash (and the
    // equity's part of it) once.
    AccountValue value(const DayPrices& prices) const override;

    // ---- StockDividends ----
    // The stock account's corporate actions; nothing without a stock account.
    void handleStockDiviend(int date) override;

private:
    Account& routed(const std::string& symbol, const char* operation) const;

    std::map<Strategy, Account*> accounts_;
    std::map<Strategy, const PriceBook*> dayPrices_;
    std::unordered_map<std::string, Strategy> symbolKinds_;
    bool sharedCash_ = false;
    bool stockHeld_ = false;
    StockDividends* stockDividends_ = nullptr;
};

}  // namespace BacktestPlugin
}  // namespace krv
