// The eight order directions of the credit account, built from shared steps:
// eligibility, cash, guarantee, credit line, concentration, reservation and
// the fill at once. A fill at once checks every leg before changing anything.
#include <algorithm>
#include <cstdio>

#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// "%f" gives six decimals, so 12.5 becomes "12.500000". snprintf cuts longer text to fit the 64
// bytes, so a huge value shortens the message and does not overrun the buffer.
std::string fixed(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

std::string quantity(long long value) { return std::to_string(value); }

// Shares already promised to working close orders cannot be sold twice: with 1000 held and 300 in
// unfinished closes, 700 are closable.
long long closableCollateral(const CollateralPosition& position) {
    return position.positionQty() - position.unfinishedCloseQty();
}

// The refusal of an order above the closable quantity of one book.
std::string closeShortfall(const char* book, long long qty, long long closable) {
    return std::string("Insufficient ") + book + " positions to close. (Order quantity: " + quantity(qty) +
           ", closable " + book + " position: " + quantity(closable) + ")";
}

}  // namespace

// Holds what differs between closing margin-bought shares and returning lent ones, so that
// closeCreditBook can run the same steps for both. The member pointers choose which order field
// takes the reserved quantity and which engine method books the fill, and Position ties each table
// to one kind of book.
template <class Position>
struct CreditBookClose {
    const char* book;                                  // named in the refusal
    long long GeneralOrderInfo::*reserved;             // quantity held while the simulator works the order
    int matchDirection;                                // side handed to the simulator
    void (*require)(const Position&, long long);       // refuses a close the book cannot cover
    void (MarginTradingEngine::*fill)(const std::string&, long long, double);  // the leg of a fill at once
};

namespace {

// The reserved quantity goes to frozenMarginBuyQty here and to repaySecuQty in the lending table.
// The matching direction and the two functions must belong to the same book as that field, since
// closeCreditBook uses them together without further checks.
const CreditBookClose<MarginBuyPosition> MARGIN_BUY_CLOSE = {
    "margin buy", &GeneralOrderInfo::frozenMarginBuyQty, 6, &requireMarginBuyClose,
    &MarginTradingEngine::closeMarginBuyLeg};
const CreditBookClose<SecuLendingPosition> LENDING_CLOSE = {
    "security lending", &GeneralOrderInfo::repaySecuQty, 8, &requireLendingClose,
    &MarginTradingEngine::returnLendingLeg};

}  // namespace

template <class Position>
void MarginTradingEngine::closeCreditBook(Heap* heap, GeneralOrderInfo& order, const std::string& symbol,
                                          Position& position, const CreditBookClose<Position>& book) {
    // The quantity is tested before the matching mode is looked at, so both paths refuse an order
    // above the closable total with the same message. An order for exactly the closable quantity
    // passes.
    const long long closable = position.getClosableTotalQty();
    if (order.qty > closable) return rejectUserOrder(heap, order, closeShortfall(book.book, order.qty, closable));
    if (!isMatchingModeThree()) {
        // The quantity is reserved on the order and on the position before the order goes to the
        // simulator, so that a later close sees fewer closable shares. The lambda undoes the
        // position's reservation only, for the same quantity.
        order.*book.reserved = order.qty;
        account_.reserveClose(position, order.qty);
        insertReservedOrder(heap, order, book.matchDirection, false,
                            [&] { account_.releaseClose(position, order.qty); });
        return;
    }
    // A fill at once settles the price and runs the book's own check before the order is reported
    // as accepted. Moving the check lower would let the strategy see an accepted order that is
    // then refused.
    const double price = priceUsed(order);
    book.require(position, order.qty);
    reportAccepted(heap, order);
    (this->*book.fill)(symbol, order.qty, price);
    triggerTradeOrderCallBack(heap, order, price, price);
}

// The price used for margins, checks and fills comes from the rule of the order's direction, so
// the direction must have a rule: the returned pointer is used without a test. Under
// OrderOrLatest, a limit order at 10.2 is valued at 10.2, while other order types take the last
// price.
double MarginTradingEngine::priceUsed(const GeneralOrderInfo& order) const {
    switch (marginDirectionRule(order.direction)->price) {
        case MarginPriceRule::OrderOrLatest: return order.orderType == OrderTypeCode::LIMIT ? order.price : lastPrice(order.symbol);
        case MarginPriceRule::Latest: return lastPrice(order.symbol);
        // Under this rule order.price carries a sum of money and not a price per share, which is
        // how handleRepayAmount reads it.
        case MarginPriceRule::Amount: return order.price;
    }
    return order.price;
}

// Used where no simulator takes the order, so the sequence number is drawn here. It is set before
// the callback, which therefore receives the order already numbered.
void MarginTradingEngine::reportAccepted(Heap* heap, GeneralOrderInfo& order) {
    order.seqNum = orders().nextSeqNum();
    callOnOrder(heap, order);
}

// Runs two tests for orders that open credit and refuses the order itself on failure, so a caller
// must simply return on false. `trading` chooses between the margin ratio for margin buying (true)
// and the one for lending (false).
bool MarginTradingEngine::checkGuaranteeAndCredit(Heap* heap, GeneralOrderInfo& order, double price, bool trading) {
    const double margin = getTradingOrLendingMargin(order.symbol, clock().tradeDate(), trading);
    // Figures already worked out for this order are reused when orderFigures is set. Otherwise the
    // account is valued here. Both tests below read the same copy, so guarantee and debt belong to
    // one valuation.
    const CreditAccountFigures figures = orderFigures != nullptr ? *orderFigures : valueAccount();
    const double guarantee = figures.marginGuarantee();
    if (!atMost(account_.margins().opening(margin, order.qty, price), guarantee)) {
        rejectUserOrder(heap, order, "Insufficient margin guarantee balance. (margin guarantee balance: " +
                                         fixed(guarantee) + ")");
        return false;
    }
    // The debt is tested as it would stand after the order, commission left out. With a debt of
    // 90000, an order of 1000 at 12 gives 102000, which a credit line of 100000 refuses.
    const double debt = figures.totalDebtWithInterestAndFee() + order.qty * price;
    if (!atMost(debt, config().lineOfCredit)) {
        rejectUserOrder(heap, order,
                        "Exceeds the line of credit limit. (total debt including interest and fees: " + fixed(debt) +
                            ")");
        return false;
    }
    return true;
}

// The direction's rule decides which side is measured, and None lets the order through unmeasured.
// Like the guarantee check, it sends the refusal itself, so the caller only has to stop on false.
bool MarginTradingEngine::checkConcentration(Heap* heap, GeneralOrderInfo& order, double price, double ratio) {
    const std::string& symbol = order.symbol;
    double after = 0;
    switch (marginDirectionRule(order.direction)->concentration) {
        case ConcentrationSide::None: return true;
        case ConcentrationSide::Long:
            if (checkLongConcentration(ratio, order.qty, price, symbol, after)) return true;
            // `after` was filled by the failed check and includes the order. The "before" figure
            // is worked out only for the message, by asking for the concentration with a quantity
            // and price of 0.
            rejectUserOrder(heap, order, "Long position concentration exceeds the limit. (before: " +
                                             fixed(computeLongConcentration(0, 0, symbol)) + ", after: " + fixed(after) +
                                             ")");
            return false;
        case ConcentrationSide::Short:
            if (checkShortConcentration(ratio, order.qty, price, symbol, after)) return true;
            rejectUserOrder(heap, order, "Short position concentration exceeds the limit. (before: " +
                                             fixed(computeShortConcentration(symbol, 0, 0)) + ", after: " +
                                             fixed(after) + ")");
            return false;
    }
    return true;
}

// Shared last step of margin buying and lending; eligibility, guarantee and concentration must
// have been checked by the caller. `kind` is only passed to checkTradable, while matchDirection is
// the side given to the simulator.
template <class Position>
void MarginTradingEngine::openCreditBook(Heap* heap, GeneralOrderInfo& order, Position& position, const char* kind,
                                         int matchDirection, double price) {
    // This check comes before reserveCredit, so a position that fails it has no credit reserved
    // yet.
    if (isMatchingModeThree()) position.checkTradable(kind);
    // Credit is reserved in both modes. The simulator path pairs it with releaseCredit in the
    // lambda, and the fill at once goes on to openCredit with the same order and price.
    account_.reserveCredit(position, order, price);
    if (!isMatchingModeThree()) {
        insertReservedOrder(heap, order, matchDirection, false, [&] { account_.releaseCredit(position, order); });
        return;
    }
    reportAccepted(heap, order);
    account_.openCredit(position, order, price);
    triggerTradeOrderCallBack(heap, order, price, price);
}

void MarginTradingEngine::handleSecuBuy(Heap* heap, GeneralOrderInfo& order, const std::string& symbol,
                                        double ratio) {
    const double c = account_.fees().commission();
    const double price = priceUsed(order);
    // The cash needed includes commission: 1000 shares at 10 with a rate of 0.0003 need 10003. It
    // is kept on the order because the simulator path takes, and if need be returns, exactly this
    // amount.
    order.frozenCash = order.qty * price * (1 + c);
    if (!eligibleToday(MarginDateSet::Marginable, symbol))
        return rejectUserOrder(heap, order, "The security is not marginable on the current date.");
    const double cash = account_.cash();
    if (!atLeast(cash, order.frozenCash))
        return rejectUserOrder(heap, order, "Insufficient available cash. (Available cash: " + fixed(cash) + ")");
    if (!checkConcentration(heap, order, price, ratio)) return;
    if (!isMatchingModeThree()) {
        // The cash leaves the account before the order is inserted, so the same money cannot back
        // a second order. The lambda gives back the amount stored on the order and does not
        // compute it again.
        account_.takeCash(order.frozenCash);
        insertReservedOrder(heap, order, 1, false, [&] { account_.returnCash(order.frozenCash); });
        return;
    }
    CollateralPosition& position = getCollateralPos(symbol);
    position.checkTradable("collateral");
    reportAccepted(heap, order);
    // A fill at once never called takeCash, so the order must not go on carrying frozen cash.
    // buyCollateral below works from the quantity and price.
    order.frozenCash = 0;
    account_.buyCollateral(position, order.qty, price);
    triggerTradeOrderCallBack(heap, order, price, price);
}

void MarginTradingEngine::handleSecuSell(Heap* heap, GeneralOrderInfo& order, const std::string& symbol) {
    // A sale draws on two books: margin-bought shares first, then collateral. The order is refused
    // only when it exceeds both closable quantities together.
    CollateralPosition& collateral = getCollateralPos(symbol);
    // A sale without margin-bought shares leaves the margin-buy book alone.
    MarginBuyPosition* marginBuy = hasPosition(MARGIN_BUY_BOOK, symbol) ? &getMarginBuyPos(symbol) : nullptr;
    const long long closable = closableCollateral(collateral);
    const long long m = marginBuy != nullptr ? marginBuy->getClosableTotalQty() : 0;
    if (order.qty > closable + m)
        return rejectUserOrder(heap, order,
                               "Insufficient collateral and margin buy positions to close. (Order quantity: " +
                                   quantity(order.qty) + ", closable collateral position: " + quantity(closable) +
                                   ", closable margin buy position: " + quantity(m) + ")");
    // With 300 closable margin-bought shares and 400 collateral shares, an order for 500 closes
    // 300 and sells 200, while one for 800 has been refused above. The test on m keeps the margin
    // part at 0 when nothing is closable there.
    const long long marginPart = m > 0 ? std::min(order.qty, m) : 0;
    const long long collateralPart = order.qty - marginPart;
    if (!isMatchingModeThree()) {
        // Both parts are written to the order and reserved on their own positions, and the lambda
        // releases the same two quantities. It captures local variables by reference, so it may
        // only run while this method is still active.
        order.frozenMarginBuyQty = marginPart;
        if (marginBuy != nullptr) account_.reserveClose(*marginBuy, marginPart);
        order.frozenCollateralQty = collateralPart;
        account_.reserveClose(collateral, collateralPart);
        insertReservedOrder(heap, order, 2, false, [&] {
            if (marginBuy != nullptr) account_.releaseClose(*marginBuy, marginPart);
            account_.releaseClose(collateral, collateralPart);
        });
        return;
    }
    const double price = priceUsed(order);
    // Each leg is checked before the acceptance is reported and before either is booked, so a
    // refused collateral leg cannot follow a margin-buy leg already closed. An empty collateral
    // leg skips its check.
    if (marginBuy != nullptr) requireMarginBuyClose(*marginBuy, marginPart);
    if (collateralPart > 0) collateral.checkTradable("collateral");
    reportAccepted(heap, order);
    closeMarginBuyLeg(symbol, marginPart, price);
    sellCollateralLeg(symbol, collateralPart, price);
    triggerTradeOrderCallBack(heap, order, price, price);
}

void MarginTradingEngine::handleMarginBuy(Heap* heap, GeneralOrderInfo& order, const std::string& symbol,
                                          double ratio) {
    const double price = priceUsed(order);
    if (!eligibleToday(MarginDateSet::MarginTrading, symbol))
        return rejectUserOrder(heap, order, "This security is not eligible for margin trading on the current date.");
    // The credit checks come after eligibility and before getMarginBuyPos, so a refused order
    // never asks for the position. Each check has already sent its refusal when it returns false.
    if (!checkGuaranteeAndCredit(heap, order, price, true)) return;
    if (!checkConcentration(heap, order, price, ratio)) return;
    openCreditBook(heap, order, getMarginBuyPos(symbol), "margin buy", 3, price);
}

void MarginTradingEngine::handleSecuLending(Heap* heap, GeneralOrderInfo& order, const std::string& symbol,
                                            double ratio) {
    const double price = priceUsed(order);
    if (!eligibleToday(MarginDateSet::Lending, symbol))
        return rejectUserOrder(heap, order,
                               "This security is not eligible for security lending on the current date.");
    // A lending order may not be priced below the market: at a last price of 10, a price of 9.9 is
    // refused and 10 passes. This runs before the order type test, so an order failing both gets
    // the price message.
    const double latest = lastPrice(symbol);
    if (!atLeast(price, latest))
        return rejectUserOrder(heap, order,
                               "Security lending price must be greater than or equal to the latest price. (order "
                               "price: " + fixed(price) + ", lastest price: " + fixed(latest) + ")");
    if (order.orderType != OrderTypeCode::LIMIT)
        return rejectUserOrder(heap, order, "Security lending order must be a limit order(type 5). (order type: " +
                                                std::to_string(toCode(order.orderType)) + ")");
    if (!checkGuaranteeAndCredit(heap, order, price, false)) return;
    if (!checkConcentration(heap, order, price, ratio)) return;
    openCreditBook(heap, order, getSecuLendingPos(symbol), "secu lending", 4, price);
}

// Repays debt with cash and moves no shares: order.price is the amount. There is no branch on the
// matching mode, so the repayment is booked at once in every mode.
void MarginTradingEngine::handleRepayAmount(Heap* heap, GeneralOrderInfo& order, const std::string& symbol) {
    MarginBuyPosition& position = getMarginBuyPos(symbol);
    const double amount = order.price;
    const double cash = account_.cash();
    // An amount equal to the cash is refused too: with 1000 available, repaying 1000 fails and 999
    // passes.
    if (amount > cash || nearlyEqual(amount, cash))
        return rejectUserOrder(heap, order, "Insufficient available cash to reapy. (Available cash: " + fixed(cash) +
                                                ", repay amount: " + fixed(amount) + ")");
    reportAccepted(heap, order);
    // The amount really repaid may differ from the amount asked for, so both go to the trade
    // callback. Type and quantity are changed only afterwards: quantity 0 marks the fill as money,
    // not shares.
    const double repaid = account_.repayAmount(position, amount);
    order.orderType = OrderTypeCode::MARKET;
    order.qty = 0;
    long long seqNum = 0, tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, false, seqNum, tradeSeqNum, repaid, "", BondBilateralOrder());
    // The strategy hears of this order twice, first as accepted and now as filled, and the trade
    // follows. The two lambdas below report the same figures, one through a dictionary and one for
    // compiled callbacks.
    order.status = OrderStatus::FILLED;
    callOnOrder(heap, order);
    const double fee = account_.fee(order);
    callbackMode().strategyCall(
        [&] {
            DictionarySP trade = ledger().onTradeData().setTradeDict(order, amount, order.time, repaid, 0, fee, seqNum,
                                                                     tradeSeqNum, orders().openOrders(), -1);
            ledger().onTradeData().callOnTrade(heap, callbacks().contextDict(), trade);
        },
        [&] {
            ledger().onTradeData().getOnTradeInfo(order, amount, order.time, repaid, 0, fee);
            ledger().onTradeData().callOnTradeJIT(heap, jit().contextArg(), order.account, seqNum, tradeSeqNum);
        });
}

void MarginTradingEngine::handleSellSecuRepayAmount(Heap* heap, GeneralOrderInfo& order, const std::string& symbol) {
    closeCreditBook(heap, order, symbol, getMarginBuyPos(symbol), MARGIN_BUY_CLOSE);
}

void MarginTradingEngine::handleRepaySecu(Heap* heap, GeneralOrderInfo& order, const std::string& symbol) {
    CollateralPosition& collateral = getCollateralPos(symbol);
    SecuLendingPosition& lending = getSecuLendingPos(symbol);
    const long long closable = closableCollateral(collateral);
    // With this setting m stays 0 and the whole quantity must come from collateral. Otherwise
    // margin-bought shares may help to return the lent ones.
    const bool collateralOnly = config().repayWithoutMarginBuy;
    long long m = 0;
    if (collateralOnly) {
        if (order.qty > closable)
            return rejectUserOrder(heap, order, closeShortfall("collateral", order.qty, closable));
    } else if (hasPosition(MARGIN_BUY_BOOK, symbol)) {
        m = getMarginBuyPos(symbol).getClosableTotalQty();
        if (order.qty > closable + m)
            return rejectUserOrder(heap, order,
                                   "Insufficient collateral and margin buy positions to close. (Order quantity: " +
                                       quantity(order.qty) + ", closable collateral position: " + quantity(closable) +
                                       ", closable margin buy position: " + quantity(m) + ")");
    }
    const long long lendingClosable = lending.getClosableTotalQty();
    if (order.qty > lendingClosable)
        return rejectUserOrder(heap, order, closeShortfall("security lending", order.qty, lendingClosable));
    const double price = priceUsed(order);
    // Margin-bought shares go first, as in a sale. An order for 500 with 200 of them closable uses
    // 200 and takes 300 from collateral, and the full 500 are then returned on the lending side.
    const long long marginLeg = !collateralOnly && m > 0 ? std::min(order.qty, m) : 0;
    const long long collateralLeg = order.qty - marginLeg;
    // Three positions can change below, so all the checks run first and an empty leg is left out.
    // The legs are booked only after the acceptance is reported.
    if (marginLeg > 0) requireMarginBuyClose(getMarginBuyPos(symbol), marginLeg);
    if (collateralLeg > 0) collateral.checkTradable("collateral");
    requireLendingClose(lending, order.qty);
    reportAccepted(heap, order);
    closeMarginBuyLeg(symbol, marginLeg, price);
    sellCollateralLeg(symbol, collateralLeg, price);
    returnLendingLeg(symbol, order.qty, price);
    triggerTradeOrderCallBack(heap, order, price, 0);
}

void MarginTradingEngine::handleBuySecuRepaySecu(Heap* heap, GeneralOrderInfo& order, const std::string& symbol) {
    closeCreditBook(heap, order, symbol, getSecuLendingPos(symbol), LENDING_CLOSE);
}

}  // namespace BacktestPlugin
}  // namespace krv
