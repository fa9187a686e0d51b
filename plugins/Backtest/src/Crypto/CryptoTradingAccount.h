// The money of one cryptocurrency account (spot, futures or option): its
// ledger (the securities with their lots and pending reservations, and the
// account totals, cash included, all in 8-place decimals), its initial cash
// and maintenance margin rate, and the models of its fees, margin and
// funding settlement. The account engine of each type holds one and reaches
// positions and cash only through it.
//
// Its engine hands it each report of its matching engine as a typed Fill
// (checkFill, bookFill), with the engine's exact decimals; a fill without
// them (one of the order router's) has its double figures rounded to the
// ledger's 8 places and is booked the same way.
#pragma once

#include <memory>
#include <string>

#include "Crypto/CryptoTypes.h"
#include "Crypto/SecurityManager.h"
#include "account/Account.h"

namespace krv {
namespace BacktestPlugin {

// The fee rule of the crypto accounts: (q x quantity factor) x rate +
// ((p x q) x value factor) x rate, at the security's maker, taker or
// reserve rate (Security::feeAmount).
class CryptoFeeModel final : public FeeModel {
public:
    explicit CryptoFeeModel(const SecurityManager& ledger) : ledger_(ledger) {}
    // The exact fee of a fill of the symbol.
    Dec fillFee(const std::string& symbol, const SecurityData& fill, bool taker) const {
        return ledger_.security(symbol).fillFee(fill, taker);
    }
    // The taker fee of basis.qty at basis.amount of the symbol, in doubles.
    double fee(const FeeBasis& basis) const override;

private:
    const SecurityManager& ledger_;
};

// The margin of the futures and option accounts: (q x p) x the security's
// margin factor (margin ratio times contract multiplier), what an opening
// order holds back.
class CryptoMarginModel final : public MarginModel {
public:
    explicit CryptoMarginModel(const SecurityManager& ledger) : ledger_(ledger) {}
    Dec margin(const std::string& symbol, Dec qty, Dec price) const {
        return (qty * price) * ledger_.security(symbol).marginFactor;
    }
    double margin(const MarginBasis& basis) const override;

private:
    const SecurityManager& ledger_;
};

// What the crypto accounts settle: a purchase may be sold at once, profit
// stays floating until a position closes, and perpetual contracts of the
// futures account pay and receive funding at their settlement times.
class CryptoSettlementModel final : public SettlementModel {
public:
    explicit CryptoSettlementModel(bool funding) : funding_(funding) {}
    int sellableAfterDays() const override { return 0; }
    bool marksToMarket() const override { return false; }
    bool settlesFunding() const { return funding_; }

private:
    bool funding_;
};

class CryptoTradingAccount final : public Account {
public:
    CryptoTradingAccount(EngineCapabilities& table, AccountType type);
    // An account no engine asks for (a test's).
    explicit CryptoTradingAccount(AccountType type);

    AccountType type() const { return type_; }
    // "spot", "futures" or "option".
    const std::string& name() const { return name_; }

    // ---- Account ----
    const AccountRules& rules() const override { return cryptoRules(); }
    // A fill of an order the account does not hold is dropped by its engine
    // before it comes here; refused: a fill whose decimals do not fit the
    // ledger's scale. `known` and `open` are not read.
    void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) override;
    // A fill's trade (tradeOf) booked as bookTrade books it, the direction
    // (1, 2 opening; 3, 4 closing) and status from the fill, at the taker
    // rate when it took liquidity (tradeRole 2), else the maker rate; a
    // filled order's entry goes, unless the fill opened a position and left
    // cash negative (lastBooking().cashOk, which the engine refuses). A
    // cancellation or rejection gives back what the order holds reserved.
    // `order` is not read: the account keeps no order records.
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) override;
    // The trade of a fill at the ledger's 8 places: a decimal engine's exact
    // figures rescaled (refused when they overflow), else the double figures
    // rounded half away from zero.
    SecurityData tradeOf(const Fill& fill) const;
    // The last trade booked by bookFill, exactly: its figures at the
    // ledger's scale, its fee, and whether cash stayed non-negative after an
    // opening fill.
    struct Booking {
        SecurityData trade;
        FillResult result;
    };
    const Booking& lastBooking() const { return lastBooking_; }
    // Crypto fees are booked fill by fill at the maker or taker rate: an
    // order's traded part alone does not tell them. Refused, as the engine
    // refuses computeTotalFee.
    double fee(const GeneralOrderInfo& order) const override;
    // The day's close: each security's day record, on prices.date. Prices
    // are taken quote by quote (updatePrice); `prices` adds none.
    void settleDay(const DayPrices& prices) override;
    // The ledger's totals, marked at the last quotes.
    AccountValue value(const DayPrices& prices) const override;

    // ---- cash and securities ----
    void setCash(Dec amount);
    Dec initialCash() const { return initialCash_; }
    Dec cash() const { return ledger_->pnl.cash; }
    const Pnl& totals() const { return ledger_->pnl; }
    // Cash (and fee estimates) held back by pending opening orders of the
    // spot account, and by its filled orders until the end (0 for the others).
    Dec reservedCash() const { return ledger_->calcPreductCash(); }
    Dec maintenanceMarginRate() const { return maintenanceMarginRate_; }
    // The security of a symbol, made when missing, for its reference terms.
    Security& addSecurity(const std::string& symbol) { return ledger_->addSecurity(symbol); }
    bool hasSecurity(const std::string& symbol) const { return ledger_->hasSecurity(symbol); }
    const Security& security(const std::string& symbol) const { return ledger_->security(symbol); }
    const std::map<std::string, Security>& securities() const { return ledger_->securities; }
    const CryptoFeeModel& fees() const { return fees_; }
    const CryptoMarginModel& margins() const { return margins_; }
    const CryptoSettlementModel& settlement() const { return settlement_; }

    // ---- prices, orders and fills ----
    void setTradeDate(int date) { ledger_->tradeDate = date; }
    int tradeDate() const { return ledger_->tradeDate; }
    // Revalues the symbol; 3 when cash fell below zero with a position open.
    int updatePrice(const std::string& symbol, Dec price) { return ledger_->updatePrice(symbol, price); }
    // Whether the order can be taken (its reservation fits the cash, a close
    // the available position), filling in its reservation; commitOrder
    // holds it back.
    bool prepareOrder(const std::string& symbol, SecurityOrder& order) const {
        return ledger_->prepareOrder(symbol, order);
    }
    void commitOrder(long long id, const std::string& symbol, SecurityOrder& order) {
        ledger_->commitOrder(id, symbol, order);
    }
    // Books a fill of the order `id` (opening or closing) with its exact
    // decimals; cashOk is false once cash is negative after an opening fill.
    FillResult bookTrade(long long id, const std::string& symbol, bool opening, const SecurityData& fill, bool taker);
    // A filled order's entry goes; what it still holds reserved stays counted.
    void retireOrder(long long id, const std::string& symbol) { ledger_->retireOrder(id, symbol); }
    // A cancelled or rejected order gives back what it still holds reserved.
    void cancelOrder(long long id, const std::string& symbol) { ledger_->cancelOrder(id, symbol); }
    // The end of the backtest: every entry still held goes, giving back its reservation.
    void releaseOrders() { ledger_->releaseOrders(); }

    // ---- funding and money checks ----
    // Funding due by `time` (the futures account); false once cash is negative.
    bool checkSettlement(long long time) { return ledger_->checkSettlement(time); }
    // Funding entries before `time` go unpaid (the first quote of a run).
    void skipSettlement(long long time) { ledger_->skipSettlement(time); }
    // The equity at this moment; `previous` is the total equity of the last
    // day end (the initial cash before the first).
    Equity equity(Dec previous) const;
    bool maintenanceBreached() const { return BacktestPlugin::maintenanceBreached(ledger_->pnl, maintenanceMarginRate_); }

private:
    AccountType type_;
    std::string name_;
    std::unique_ptr<SecurityManager> ledger_;
    Dec initialCash_;
    Dec maintenanceMarginRate_;
    CryptoFeeModel fees_;
    CryptoMarginModel margins_;
    CryptoSettlementModel settlement_;
    Booking lastBooking_;
};

}  // namespace BacktestPlugin
}  // namespace krv
