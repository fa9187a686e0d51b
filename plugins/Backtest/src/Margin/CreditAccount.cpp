// The credit account's positions, fills, legs and days. A fill is checked
// before it changes anything.
#include "Margin/CreditAccount.h"

#include <algorithm>

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool isKnownStatus(OrderStatus status) {
    switch (status) {
        case OrderStatus::PARTIAL:
        case OrderStatus::FILLED:
        case OrderStatus::CANCELLED:
        case OrderStatus::NEW:
        case OrderStatus::REJECTED:
        case OrderStatus::CANCEL_REJECTED: return true;
        default: return false;
    }
}

// A position left out of the day's reference refresh reads the row now.
template <class P>
P& current(P& position, int referenceDate, bool tradingDay) {
    if (referenceDate != 0 && position.infoDate() != referenceDate)
        position.updateDateSecurityReferenceData(referenceDate, tradingDay);
    return position;
}

}  // namespace

CreditAccount::CreditAccount(const std::shared_ptr<AccountInfo>& money, double& feeTotal, CreditDirectory& directory,
                             const Terms& terms, const Days& days)
    : money_(money),
      feeTotal_(feeTotal),
      directory_(directory),
      fees_(terms.commission, terms.tax),
      margins_(terms.commission),
      settlement_(terms.marginInterestRate, terms.lendingFeeRate),
      days_(days) {}

CreditAccount::CreditAccount(EngineCapabilities& table, const std::shared_ptr<AccountInfo>& money, double& feeTotal,
                             CreditDirectory& directory, const Terms& terms, const Days& days)
    : Account(table),
      CreditInterest(table),
      StockDividends(table),
      money_(money),
      feeTotal_(feeTotal),
      directory_(directory),
      fees_(terms.commission, terms.tax),
      margins_(terms.commission),
      settlement_(terms.marginInterestRate, terms.lendingFeeRate),
      days_(days) {}

// The position of `symbol` in one book, made on first use. The caller may
// change it: its figures are revalued before the next valuation.
template <class P, class Make>
P& CreditAccount::position(PositionMap<P>& book, int kind, const std::string& symbol, Make&& make) {
    AbstractMarginPosition*& last = lastPosition_[kind];
    if (last != nullptr && last->symbol() == symbol) {
        P& found = static_cast<P&>(*last);
        valuation_.mark(kind, found.bookIndex());
        return current(found, referenceDate_, referenceTradingDay_);
    }
    // The holder's directory knows where a symbol's positions are.
    const long long index = directory_.indexOf(kind, symbol);
    if (index >= 0) {
        P& found = *(book.begin() + static_cast<std::ptrdiff_t>(index))->second;
        last = &found;
        valuation_.mark(kind, found.bookIndex());
        return current(found, referenceDate_, referenceTradingDay_);
    }
    const size_t before = book.size();
    P& made = *book.findOrCreate(symbol, [&] {
        SmartPointer<P> created = make(directory_.referenceDays(symbol));
        created->setBookIndex(before);
        return created;
    });
    if (book.size() != before) directory_.positionMade(kind, symbol, before);
    // Positions are never removed and stay where they were made.
    last = &made;
    valuation_.mark(kind, made.bookIndex());
    return current(made, referenceDate_, referenceTradingDay_);
}

// Positions read their symbol's decoded days; a symbol without reference
// data has none, and making its position is refused.
CollateralPosition& CreditAccount::collateral(const std::string& symbol) {
    return position(books_.collateral, COLLATERAL_BOOK, symbol, [&](const MarginReferenceDays* days) {
        return makeSmart<CollateralPosition>(symbol, DictionarySP(), directory_.tradeDate(), days);
    });
}

MarginBuyPosition& CreditAccount::marginBuy(const std::string& symbol) {
    return position(books_.marginBuy, MARGIN_BUY_BOOK, symbol, [&](const MarginReferenceDays* days) {
        return makeSmart<MarginBuyPosition>(symbol, DictionarySP(), directory_.tradeDate(),
                                            settlement_.marginInterestRate(), days);
    });
}

SecuLendingPosition& CreditAccount::lending(const std::string& symbol) {
    return position(books_.secuLending, LENDING_BOOK, symbol, [&](const MarginReferenceDays* days) {
        return makeSmart<SecuLendingPosition>(symbol, DictionarySP(), directory_.tradeDate(),
                                              settlement_.lendingFeeRate(), days);
    });
}

double CreditAccount::availableCash(bool withFunds) const {
    double shortfalls = 0;
    for (const auto& entry : books_.collateral) shortfalls += entry.second->insufficientCash();
    double marginBuy = 0;
    for (const auto& entry : books_.marginBuy) marginBuy += entry.second->insufficientCash();
    double lending = 0;
    for (const auto& entry : books_.secuLending) lending += entry.second->insufficientCash();
    shortfalls = shortfalls + marginBuy + lending;
    return money_->cash + (withFunds ? lendingSellBalance_ : 0) - shortfalls;
}

void CreditAccount::buyCollateral(CollateralPosition& position, long long qty, double price) {
    const double c = fees_.commission();
    double& cash = money_->cash;
    cash -= qty * price * (1 + c);
    if (cash < 0) {
        position.addShortfall(-cash);
        cash = 0;
    }
    feeTotal_ += qty * price * c;
    position.updatePosition(1, qty, price);
}

void CreditAccount::payOpeningFee(long long qty, double price) {
    const double c = fees_.commission();
    feeTotal_ += qty * price * c;
    money_->cash -= qty * price * c;
}

double CreditAccount::repayAmount(MarginBuyPosition& position, double amount) {
    return position.repayAmount(money_->cash, amount);
}

void CreditAccount::closeMarginBuyLeg(const std::string& symbol, long long qty, double price) {
    if (qty <= 0) return;
    const double rate = fees_.sellRate();
    marginBuy(symbol).addCloseOrder(price, qty, rate, money_->cash, lendingSellBalance_);
    feeTotal_ += qty * price * rate;
}

void CreditAccount::sellCollateralLeg(const std::string& symbol, long long qty, double price) {
    if (qty <= 0) return;
    const double rate = fees_.sellRate();
    collateral(symbol).updatePosition(2, qty, price);
    money_->cash += qty * price * (1 - rate);
    feeTotal_ += qty * price * rate;
}

void CreditAccount::returnLendingLeg(const std::string& symbol, long long qty, double price) {
    if (qty <= 0) return;
    const double rate = fees_.sellRate();
    lending(symbol).addCloseOrder(price, qty, rate, money_->cash, lendingSellBalance_);
    feeTotal_ += qty * price * rate;
}

void CreditAccount::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) {
    if (!open) return;
    if (!isKnownStatus(fill.orderStatus))
        throw RuntimeException("[PLUGIN::BACKTEST] wrong trade order state " + std::to_string(toCode(fill.orderStatus)) + ".");
    const GeneralOrderInfo& order = *known;
    const std::string& symbol = order.symbol;
    const OrderStatus status = fill.orderStatus;
    if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
        const long long qty = fill.tradeQty;
        switch (creditDirection(order.direction)) {
            case CreditDirection::SECU_BUY: collateral(symbol).checkTradable("collateral"); break;
            case CreditDirection::SECU_SELL: {
                const long long m = std::min(qty, order.frozenMarginBuyQty);
                requireMarginBuyClose(marginBuy(symbol), m);
                if (qty - order.frozenMarginBuyQty > 0) collateral(symbol).checkTradable("collateral");
                break;
            }
            case CreditDirection::MARGIN_BUY: marginBuy(symbol).checkTradable("margin buy"); break;
            case CreditDirection::SECU_LENDING: lending(symbol).checkTradable("secu lending"); break;
            case CreditDirection::SELL_SECU_REPAY_AMOUNT: requireMarginBuyClose(marginBuy(symbol), qty); break;
            case CreditDirection::BUY_SECU_REPAY_SECU: requireLendingClose(lending(symbol), qty); break;
            default: break;
        }
    } else if (status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        // The positions a release touches exist (or can be made) before anything changes.
        switch (creditDirection(order.direction)) {
            case CreditDirection::SECU_SELL:
                collateral(symbol);
                marginBuy(symbol);
                break;
            case CreditDirection::MARGIN_BUY:
            case CreditDirection::SELL_SECU_REPAY_AMOUNT: marginBuy(symbol); break;
            case CreditDirection::SECU_LENDING:
            case CreditDirection::BUY_SECU_REPAY_SECU: lending(symbol); break;
            default: break;
        }
    }
}

BookedFill CreditAccount::bookFill(const Fill& fill, GeneralOrderInfo& order) {
    BookedFill booked;
    const OrderStatus status = fill.orderStatus;
    if (status == OrderStatus::CANCEL_REJECTED) return booked;
    const std::string& symbol = order.symbol;
    const double c = fees_.commission();
    double& cash = money_->cash;
    const double feesBefore = feeTotal_;
    if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
        const long long qty = fill.tradeQty;
        const double price = fill.tradePrice;
        const double amount = qty * price;
        switch (creditDirection(order.direction)) {
            case CreditDirection::SECU_BUY: {
                CollateralPosition& position = collateral(symbol);
                if (order.status == OrderStatus::FILLED) {
                    cash += order.frozenCash;
                    order.frozenCash = 0;
                    cash -= (1 + c) * amount;
                    if (cash < 0) {
                        position.addShortfall(-cash);
                        cash = 0;
                    }
                } else {
                    order.frozenCash -= (1 + c) * amount;
                }
                feeTotal_ += c * amount;
                position.updatePosition(1, qty, price);
                break;
            }
            case CreditDirection::SECU_SELL: {
                const long long m = std::min(qty, order.frozenMarginBuyQty);
                const long long k = qty - order.frozenMarginBuyQty;
                if (m > 0) {
                    order.frozenMarginBuyQty -= m;
                    marginBuy(symbol).releaseCloseQty(m);
                    closeMarginBuyLeg(symbol, m, price);
                }
                if (k > 0) {
                    order.frozenCollateralQty -= k;
                    collateral(symbol).releaseCloseQty(k);
                    sellCollateralLeg(symbol, k, price);
                }
                break;
            }
            case CreditDirection::MARGIN_BUY:
                marginBuy(symbol).addTradeOrder(order.creditValue, qty, price, qty, c);
                order.repayQty -= qty;
                feeTotal_ += c * amount;
                cash -= c * amount;
                break;
            case CreditDirection::SECU_LENDING:
                lending(symbol).addTradeOrder(order.creditValue, qty, price, qty, c);
                order.repayQty -= qty;
                feeTotal_ += c * amount;
                cash -= c * amount;
                break;
            case CreditDirection::SELL_SECU_REPAY_AMOUNT:
                order.frozenMarginBuyQty -= qty;
                marginBuy(symbol).releaseCloseQty(qty);
                closeMarginBuyLeg(symbol, qty, price);
                break;
            case CreditDirection::BUY_SECU_REPAY_SECU:
                order.repaySecuQty -= qty;
                lending(symbol).releaseCloseQty(qty);
                returnLendingLeg(symbol, qty, price);
                break;
            default: break;
        }
    } else {
        switch (creditDirection(order.direction)) {
            case CreditDirection::SECU_BUY:
                cash += order.frozenCash;
                order.frozenCash = 0;
                break;
            case CreditDirection::SECU_SELL:
                collateral(symbol).releaseCloseQty(order.frozenCollateralQty);
                marginBuy(symbol).releaseCloseQty(order.frozenMarginBuyQty);
                order.frozenCollateralQty = 0;
                order.frozenMarginBuyQty = 0;
                break;
            case CreditDirection::MARGIN_BUY:
                marginBuy(symbol).failOrder(order.creditValue, order.repayQty);
                order.repayQty = 0;
                break;
            case CreditDirection::SECU_LENDING:
                lending(symbol).failOrder(order.creditValue, order.repayQty);
                order.repayQty = 0;
                break;
            case CreditDirection::SELL_SECU_REPAY_AMOUNT:
                marginBuy(symbol).releaseCloseQty(order.frozenMarginBuyQty);
                order.frozenMarginBuyQty = 0;
                break;
            case CreditDirection::BUY_SECU_REPAY_SECU:
                lending(symbol).releaseCloseQty(order.repaySecuQty);
                order.repaySecuQty = 0;
                break;
            default: break;
        }
    }
    booked.fee = feeTotal_ - feesBefore;
    return booked;
}

void CreditAccount::refreshReference(int date, bool tradingDay) {
    // A position with nothing in it reads the day's row when it is next
    // reached through its accessor, before anything uses the row's values.
    referenceDate_ = date;
    referenceTradingDay_ = tradingDay;
    const auto refresh = [date, tradingDay](const std::string&, auto& position, bool idle) {
        if (!idle) position.updateDateSecurityReferenceData(date, tradingDay);
    };
    changeBook(books_.collateral, COLLATERAL_BOOK, refresh);
    changeBook(books_.marginBuy, MARGIN_BUY_BOOK, refresh);
    changeBook(books_.secuLending, LENDING_BOOK, refresh);
}

namespace {

// The price of a position at `prices`; false when it has none.
struct PricesAt {
    const DayPrices& prices;
    bool& priced;
    double operator()(int, size_t, const std::string& symbol) const {
        double price = 0;
        if (!prices.priceOf(symbol, price)) priced = false;
        return price;
    }
};

}  // namespace

void CreditAccount::settleDay(const DayPrices& prices) {
    // Lent shares accrue their fee and roll at their price: a lent symbol
    // without one refuses the day before anything changes.
    double price = 0;
    for (const auto& entry : books_.secuLending)
        if (!prices.priceOf(entry.first, price)) refuseUnpriced(entry.first);
    double interest = 0, fees = 0;
    bool priced = true;
    accrueDay(interest, fees, PricesAt{prices, priced}, true);
    rollDay([&](const std::string& symbol) {
        prices.priceOf(symbol, price);
        return price;
    });
}

AccountValue CreditAccount::value(const DayPrices& prices) const {
    AccountValue v;
    const CreditAccountFigures f = valueCreditAccount(books_, money_->cash, lendingSellBalance_, PricesAt{prices, v.priced});
    v.cash = f.availableCash;
    v.marketValue = f.totalMarketValue();
    v.margin = f.collateralMargin + f.marginBuyMargin + f.secuLendingMargin;
    v.floatingPnl = f.marginBuyNetValue + f.secuLendingNetValue;
    v.totalEquity = f.totalEquity(f.availableCash, f.totalMarketValue(), 0);
    return v;
}

}  // namespace BacktestPlugin
}  // namespace krv
