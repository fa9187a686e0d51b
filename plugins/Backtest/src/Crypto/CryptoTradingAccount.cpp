/*
 * Keeps the money of one crypto account by turning fills into ledger bookings and ledger totals
 * into equity figures. A fill is converted to 8-place decimals, booked as an opening or a closing,
 * and its result kept as the last booking. The fee and margin models read the same ledger by
 * reference, so they see each booking at once. Cash must be set before equity is asked for,
 * because a zero initial cash yields an empty result.
 */
#include "Crypto/CryptoTradingAccount.h"

#include <cmath>

#include "Crypto/FutureManager.h"
#include "krv/decimal.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Option accounts share the futures ledger; only spot has its own.
std::unique_ptr<SecurityManager> makeLedger(AccountType type) {
    if (type == CRYPTO_SPOT) return std::make_unique<SpotManager>();
    return std::make_unique<FutureManager>();
}

const char* nameOf(AccountType type) {
    switch (type) {
        case CRYPTO_SPOT: return "spot";
        case CRYPTO_FUTURES: return "futures";
        default: return "option";
    }
}

// A double figure at the ledger's 8 places, rounded half away from zero.
Dec ledgerDecimal(double value) { return Dec::fromRaw(static_cast<int128>(std::llround(value * 1e8))); }

// A decimal of the matching engine at the ledger's scale.
Dec ledgerDecimal(int128 raw, int scale) {
    // A null passes through unscaled, since rescaling would turn its marker into an ordinary
    // number. Otherwise raw 1250 at scale 2 (12.50) becomes 1250000000 at scale 8.
    if (scale == Dec::SCALE || raw == NULL_INT128_DECIMAL) return Dec::fromRaw(raw);
    bool overflow = false;
    const int128 value = decimal_util::rescale128(raw, scale, Dec::SCALE, overflow);
    if (overflow) decimal_util::throwOverflow(DT_DECIMAL128, Dec::SCALE);
    return Dec::fromRaw(value);
}

}  // namespace

double CryptoFeeModel::fee(const FeeBasis& basis) const {
    const Security& s = ledger_.security(*basis.symbol);
    const double q = static_cast<double>(basis.qty);
    return q * s.qtyFeeFactor.toDouble() * s.takerRate.toDouble() +
           basis.amount * s.valueFeeFactor.toDouble() * s.takerRate.toDouble();
}

double CryptoMarginModel::margin(const MarginBasis& basis) const {
    return static_cast<double>(basis.qty) * basis.price * ledger_.security(*basis.symbol).marginFactor.toDouble();
}

// The models bind to *ledger_, so ledger_ must stay declared before them: members are initialized
// in declaration order. Raw 75000000 at 8 places is a rate of 0.75, while spot's 0 makes
// maintenanceBreached return false.
CryptoTradingAccount::CryptoTradingAccount(AccountType type)
    : type_(type),
      name_(nameOf(type)),
      ledger_(makeLedger(type)),
      // The spot account holds no margin to maintain.
      maintenanceMarginRate_(type == CRYPTO_SPOT ? Dec(0) : Dec::fromRaw(75000000)),
      fees_(*ledger_),
      margins_(*ledger_),
      settlement_(ledger_->settles()) {}

CryptoTradingAccount::CryptoTradingAccount(EngineCapabilities& table, AccountType type)
    : CryptoTradingAccount(type) {
    // The table keeps a plain pointer, so the account must stay at this address while the table is
    // in use.
    table.account = this;
}

void CryptoTradingAccount::setCash(Dec amount) {
    // Sets both the base for returns and the current cash, so a call after trading would overwrite
    // the running balance.
    initialCash_ = amount;
    ledger_->pnl.cash = amount;
}

void CryptoTradingAccount::checkFill(const Fill& fill, const GeneralOrderInfo*, bool) {
    // The converted trade is thrown away; the call is made for its overflow exception, raised
    // before the ledger has changed.
    if (fill.isTrade() && fill.decimals.scale >= 0) tradeOf(fill);
}

SecurityData CryptoTradingAccount::tradeOf(const Fill& fill) const {
    const Fill::Decimals& x = fill.decimals;
    if (x.scale < 0)
        return SecurityData{ledgerDecimal(static_cast<double>(fill.tradeQty)), ledgerDecimal(fill.tradePrice)};
    return SecurityData{ledgerDecimal(x.tradeQty, x.scale), ledgerDecimal(x.tradePrice, x.scale)};
}

FillResult CryptoTradingAccount::bookTrade(long long id, const std::string& symbol, bool opening,
                                           const SecurityData& fill, bool taker) {
    return opening ? ledger_->openPosition(id, symbol, fill, taker) : ledger_->closePosition(id, symbol, fill, taker);
}

BookedFill CryptoTradingAccount::bookFill(const Fill& fill, GeneralOrderInfo&) {
    BookedFill booked;
    if (fill.isTrade()) {
        // Taken before booking, as the fill's own profit is the change in this running total.
        const Dec realized = ledger_->pnl.realizedPnl;
        const bool opening = isOpeningDirection(fill.direction);
        lastBooking_.trade = tradeOf(fill);
        lastBooking_.result = bookTrade(fill.orderId, fill.symbol, opening, lastBooking_.trade, fill.tradeRole == 2);
        const FillResult& result = lastBooking_.result;
        // A partly filled order keeps its entry for the fills still to come.
        if (fill.orderStatus == OrderStatus::FILLED && (result.cashOk || !opening))
            retireOrder(fill.orderId, fill.symbol);
        booked.fee = result.fee.toDouble();
        // The fee is added to the change: a total that rises by 9.5 with a fee of 0.5 reports 10.
        booked.realizedPnl = (ledger_->pnl.realizedPnl - realized).toDouble() + booked.fee;
    } else if (fill.orderStatus == OrderStatus::CANCELLED || fill.orderStatus == OrderStatus::REJECTED) {
        cancelOrder(fill.orderId, fill.symbol);
    }
    return booked;
}

double CryptoTradingAccount::fee(const GeneralOrderInfo&) const { refuseOperation("computeTotalFee"); }

void CryptoTradingAccount::settleDay(const DayPrices& prices) {
    for (auto& entry : ledger_->securities) entry.second.closeDay(prices.date);
}

Equity CryptoTradingAccount::equity(Dec previous) const {
    // Reserved cash is passed separately and added back, so a pending order does not lower equity.
    return calcEquity(ledger_->pnl, ledger_->calcPreductCash(), initialCash_, previous, type_ == CRYPTO_SPOT);
}

AccountValue CryptoTradingAccount::value(const DayPrices&) const {
    const Pnl& p = ledger_->pnl;
    AccountValue worth;
    worth.cash = p.cash.toDouble();
    worth.frozenCash = ledger_->calcPreductCash().toDouble();
    worth.marketValue = p.marketValue.toDouble();
    worth.floatingPnl = p.floatingPnl.toDouble();
    worth.margin = -p.margin.toDouble();
    // The argument affects only pnl and ratio, which are not read here, so any previous value
    // gives the same total.
    worth.totalEquity = equity(initialCash_).totalEquity.toDouble();
    return worth;
}

}  // namespace BacktestPlugin
}  // namespace krv
