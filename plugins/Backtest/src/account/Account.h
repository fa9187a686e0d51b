// The account of an engine: the positions and cash of one account kind,
// and what the engine asks of them. The engine holds its account (a member,
// never a base class); the account enters itself in the engine's capability
// table, where the order router's fill loop and the fee callers find it.
//
// One implementation per kind lives in the kind's folder (Stock/StockAccount
// and its siblings); the multi-asset account holds the accounts of its
// kinds. Positions and cash are private to the account: the rest of the
// engine reads them through the account's methods. Fees, margin and
// settlement are models the account holds (account/Models.h).
//
// Nothing here reaches an engine: an account is built from its money
// record, its configuration terms and its models, and can be driven alone.
#pragma once

#include "account/Models.h"
#include "core/AccountRules.h"
#include "core/EngineCapabilities.h"
#include "core/EngineRecords.h"
#include "core/Fill.h"
#include "core/PriceBook.h"

namespace krv {
namespace BacktestPlugin {

// The prices of a day's close (or of the moment a value is asked for), by
// symbol, and the day they belong to.
struct DayPrices {
    int date = 0;
    // Last prices by symbol; a symbol missing from the book has no price.
    const PriceBook* prices = nullptr;
    // The close ends a trading day that counts in the return summary (false
    // for a settlement without a new trading day).
    bool countDay = true;

    // The symbol's price, or false when it has none.
    bool priceOf(const std::string& symbol, double& price) const {
        if (prices == nullptr) return false;
        const PriceBook::Slot slot = prices->slotOf(symbol);
        if (slot == PriceBook::NO_SLOT) return false;
        price = prices->at(slot);
        return true;
    }
};

// What an account is worth at a set of prices, in the figures every kind
// has (a kind's own figures come from its own methods).
struct AccountValue {
    double cash = 0;          // cash at hand, reservations taken out
    double frozenCash = 0;    // cash reserved by open orders
    double marketValue = 0;   // the held positions at the prices
    double floatingPnl = 0;   // the held positions' profit against their cost
    double margin = 0;        // margin tied up (0 for kinds without margin)
    double totalEquity = 0;   // what the account is worth, as the kind counts it
    // False when a held symbol has no price: the position figures are then
    // those of the positions priced.
    bool priced = true;
};

// What one booking did to the account.
struct BookedFill {
    double fee = 0;          // the fee of the fill (0 for a cancellation or rejection)
    double realizedPnl = 0;  // profit and loss realized by the fill, fee left out
};

class Account {
public:
    virtual ~Account() = default;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // The kind's row of rules.
    virtual const AccountRules& rules() const = 0;

    // Before anything changes: refuses a fill the account cannot book, with
    // the kind's error text. `known` is the order the fill names (open or
    // finished; null when neither), `open` whether it is open.
    virtual void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) = 0;
    // Books a fill, cancellation or rejection of `order` (already updated
    // with it) into cash, reservations and positions.
    virtual BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) = 0;
    // The fee of the order's traded part (the onTrade and trade-details fee).
    virtual double fee(const GeneralOrderInfo& order) const = 0;
    // A day's close: settlement of the day's trades (availability of what
    // was bought, margin, daily mark-to-market, as the kind does), with
    // positions marked at `prices`.
    virtual void settleDay(const DayPrices& prices) = 0;
    // The account's worth at `prices`.
    virtual AccountValue value(const DayPrices& prices) const = 0;

protected:
    // An account no engine asks for (one of a multi-asset account's, or a
    // test's).
    Account() = default;
    // Enters the account in its engine's table.
    explicit Account(EngineCapabilities& table) { table.account = this; }
};

}  // namespace BacktestPlugin
}  // namespace krv
