// Bond orders and fills: checks and reservations, immediate fills under
// matching mode 3, what follows the account's booking of the simulator's
// fills, and the engine's side of updatePosition. Cash, positions and their
// money figures are the account's (BondAccount).
#include <cstdio>

#include "Bond/BondEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/Lease.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The reject reasons (a refused order only).
std::string cashText(const char* head, double cash) {
    // snprintf cuts text longer than the buffer instead of overrunning it, and %f gives six
    // decimals, so 1000.5 reads "(Available cash: 1000.500000)".
    char text[128];
    std::snprintf(text, sizeof(text), "%s(Available cash: %f)", head, cash);
    return text;
}

std::string closeText(const char* head, long long qty, long long closable) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s(Order quantity: %lld, closable position: %lld)", head, qty, closable);
    return text;
}

// Other than 0, NaN included.
bool nonZero(double value) { return !(value == 0.0); }

// The refusal of an order for a bond outside its life on `tradeDate` (before
// its value date or after its maturity date; both dates trade), empty when
// it trades or has no reference record.
std::string lifeRefusal(const BondAccount& account, const std::string& symbol, int tradeDate) {
    // A bond without a reference record can't be dated, so it gets the empty answer, which both
    // callers take as permission to go on.
    auto found = account.reference().find(symbol);
    if (found == account.reference().end()) return {};
    const BondSecuRefData& ref = found->second;
    // Both ends are inclusive: with a life of 2024.01.10 to 2024.01.20, an order on the 20th
    // passes and one on the 21st is refused.
    if (tradeDate >= ref.valueDate && tradeDate <= ref.maturityDate) return {};
    return "CurrentDate is not within the expiration date " + Date(tradeDate).getString() +
           " valueDate: " + Date(ref.valueDate).getString() + " maturityDate: " + Date(ref.maturityDate).getString() +
           ".";
}


}  // namespace

// Parses the messages into orders and sends them down one of two routes: immediate fills in
// matching mode three, otherwise check, reserve and insert into the simulator. A refused order is
// reported through rejectUserOrder, and its id is still among those returned.
ConstantSP BondBacktestEngine::submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& orderMsg,
                                               int algoOrderType, const std::string&) {
    if (algoOrderType != 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Algorithm order type only support 0 in bond backtest.");
    updateCallbackHeap(heap);
    // Read before the messages are parsed, because the returned ids are worked out from this start
    // and the number of orders parsed.
    const long long firstId = orders().nextOrderId();
    // `submitted` has to stay in scope as long as the reference taken from it is used. The local
    // `orders` hides the member function of that name, hence `this->orders()` further down.
    auto submitted = lendSubmittedOrders();
    std::vector<GeneralOrderInfo>& orders = *submitted;
    extractUserOrderInfo(orderMsg, label, 0, orders);
    ConstantSP ids = submittedOrderIds(firstId, static_cast<long long>(orders.size()));
    if (isMatchingModeThree()) {
        submitTradeOrder(heap, orders);
        return ids;
    }
    for (GeneralOrderInfo& order : orders) {
        const std::string outside = lifeRefusal(account_, order.symbol, clock().tradeDate());
        if (!outside.empty()) {
            rejectUserOrder(heap, order, outside);
            continue;
        }
        // An unknown direction throws instead of rejecting, which ends the call for the whole
        // message, unlike the refusals around it that move on to the next order.
        const BondSide direction = bondSide(order.direction);
        if (direction != BondSide::BID && direction != BondSide::ASK && direction != BondSide::TWO_SIDED)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid UserOrder direction " + std::to_string(toCode(direction)));
        // The unused side must be exactly zero. A NaN price counts as non-zero here and is refused
        // too.
        if (direction == BondSide::BID && (nonZero(order.askPrice) || order.askQty != 0)) {
            rejectUserOrder(heap, order, "AskPrice and askQty must be zero when order direction is 1.");
            continue;
        }
        if (direction == BondSide::ASK && (nonZero(order.bidPrice) || order.bidQty != 0)) {
            rejectUserOrder(heap, order, "BidPrice and bidQty must be zero when order direction is 2.");
            continue;
        }
        // The simulator takes two-sided quotes only as limit orders.
        if (direction == BondSide::TWO_SIDED && bondOrderType(order.orderType) != BondOrderType::LIMIT) {
            rejectUserOrder(heap, order, "order type must be 1 when direction is 3.");
            continue;
        }
        // Stays 0 for a pure sell, so the reservation and any release of such an order carry no
        // cash amount.
        double needed = 0;
        if (direction != BondSide::ASK) {
            // A limit order is costed at its own bid, other types at the bond's last price. For
            // 1000 at a limit of 99.5, buyCost receives 99500. A cost equal to the available cash
            // still passes.
            const double price = bondOrderType(order.orderType) == BondOrderType::LIMIT ? order.bidPrice : getPriceHelper(order.symbol, lastPrices());
            needed = account_.fees().buyCost(static_cast<double>(order.bidQty) * price);
            if (needed > account_.cash()) {
                rejectUserOrder(heap, order, cashText("Insufficient available cash. ", account_.cash()));
                continue;
            }
        }
        // A two-sided quote goes through this check as well as the cash check above, and nothing
        // is reserved until both have passed.
        if (direction != BondSide::BID) {
            const long long closable = account_.closable(order.symbol);
            // Selling exactly the closable quantity is allowed: with 200 closable, 200 passes and
            // 300 is refused.
            if (order.askQty > closable) {
                rejectUserOrder(heap, order, closeText("Insufficient position to close. ", order.askQty, closable));
                continue;
            }
        }
        // Reserving comes after the last check, so none of the refusals above has anything to give
        // back. The release in the insert call below must be given the same `needed` as this call.
        account_.reserve(order, needed);
        // A last-price order of type 5 goes to the simulator as a market
        // order whose rest is cancelled; its records keep type 5.
        const OrderTypeCode orderType = order.orderType;
        if (bondOrderType(orderType) == BondOrderType::LAST_PRICE)
            order.orderType = orderTypeOf(BondOrderType::MARKET_CANCEL_REST);
        // An order the simulator refuses (a wrong channel, say) holds nothing back.
        insertReservedOrder(heap, order, -1, false, [&] { account_.release(order, needed); });
        // The swapped type was meant for the insertion only. The order in hand is restored here
        // and the open-order record just below.
        order.orderType = orderType;
        // Looked up rather than assumed, since the order need not be among the open ones once the
        // insertion has returned.
        auto open = this->orders().openOrders().find(order.orderId);
        if (open != this->orders().openOrders().end()) open->second.orderType = orderType;
    }
    // Runs once after the whole message has been inserted, so a throw in the loop skips it.
    this->orders().deliverFills(heap);
    return ids;
}

// Fills each order whole, at its limit price or the last price, without the simulator. Nothing is
// reserved: buy and sell book at once, so the next order in the list is checked against the cash
// and position this one leaves.
void BondBacktestEngine::submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders) {
    for (GeneralOrderInfo& order : orders) {
        order.seqNum = this->orders().nextSeqNum();
        const std::string outside = lifeRefusal(account_, order.symbol, clock().tradeDate());
        if (!outside.empty()) {
            rejectUserOrder(heap, order, outside);
            continue;
        }
        if (bondSide(order.direction) == BondSide::BID) {
            if (nonZero(order.askPrice) || order.askQty != 0) {
                rejectUserOrder(heap, order, "AskPrice and askQty must be zero when order direction is 1.");
                continue;
            }
            // Used for both the cash check and the booking, so the amount checked is based on the
            // price the account is charged at.
            const double price = bondOrderType(order.orderType) == BondOrderType::LIMIT ? order.bidPrice : getPriceHelper(order.symbol, lastPrices());
            const double cost = account_.fees().buyCost(static_cast<double>(order.bidQty) * price);
            if (cost > account_.cash()) {
                rejectUserOrder(heap, order, cashText("Insufficient available cash. ", account_.cash()));
                continue;
            }
            // The order callback comes before the booking and the trade callback after it, so by
            // the time the trade is reported the account already holds its result.
            callOnOrder(heap, order);
            account_.buy(order.symbol, order.bidQty, price);
            triggerTradeOrderCallBack(heap, order, price, 0.0);
        } else if (bondSide(order.direction) == BondSide::ASK) {
            if (nonZero(order.bidPrice) || order.bidQty != 0) {
                rejectUserOrder(heap, order, "BidPrice and bidQty must be zero when order direction is 2.");
                continue;
            }
            // Mirrors the buy side with the ask price. The closable quantity is read afresh for
            // each order because an earlier sale in the list may have used some of it.
            const double price = bondOrderType(order.orderType) == BondOrderType::LIMIT ? order.askPrice : getPriceHelper(order.symbol, lastPrices());
            const long long closable = account_.closable(order.symbol);
            if (order.askQty > closable) {
                rejectUserOrder(heap, order, closeText("Insufficient position to close. ", order.askQty, closable));
                continue;
            }
            callOnOrder(heap, order);
            account_.sell(order.symbol, order.askQty, price);
            triggerTradeOrderCallBack(heap, order, price, 0.0);
        } else {
            // Two-sided quotes also end here, since this route handles plain buys and sells only.
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid order direction " + std::to_string(toCode(order.direction)));
        }
    }
}

// Writes the refusal into the trade details, then reports the order. A two-sided quote gets two
// details, one per side with that side's price and quantity, but a single order callback.
void BondBacktestEngine::rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason) {
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    if (bondSide(order.direction) == BondSide::TWO_SIDED) {
        BondBilateralOrder bid{order.bidPrice, order.bidQty, toCode(BondSide::BID)};
        BondBilateralOrder ask{order.askPrice, order.askQty, toCode(BondSide::ASK)};
        fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0.0, reason, bid);
        fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0.0, reason, ask);
    } else {
        fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0.0, reason, BondBilateralOrder());
    }
    callOnOrder(heap, order);
}

// Refreshes the real-time rows after the account has booked a simulator fill: the position row of
// the bond, then the portfolio row if that table is kept.
void BondBacktestEngine::fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill&) {
    // Only a booked trade changes the rows.
    if (order.status == OrderStatus::CANCEL_REJECTED || !fill.isTrade()) return;
    appendRealTimePosition(heap, fill.symbol);
    // The portfolio table is optional. Its figures are recomputed before the append because the
    // row is taken from the ledger's current columns.
    if (!ledger().realTimeTables().totalPortfolios.isNull() && ledger().realTimeTables().totalPortfolios->isTable()) {
        computePortfoliosHelper(true, false);
        appendRealtimeCols(ledger().realTimeTables().totalPortfolios, ledger().portfolios().rowCols, false, "");
    }
}

FillBooking::TradeRoute BondBacktestEngine::tradeRoute(const GeneralOrderInfo&) {
    return callbackMode().batchedTradeRoute();
}

void BondBacktestEngine::deliverTrades(Heap* heap, FillBatch& batch) { callOnTrade(heap, batch); }

// Stops updatePosition in backtest mode by throwing, not by returning a refusal.
void BondBacktestEngine::UpdateEffects::admitUpdate() {
    if (engine_.isBacktestMode())
        throw RuntimeException("[PLUGIN::BACKTEST] updatePosition can only be called when isBacktestMode is false");
}

// A price of exactly 0 asks for the bond's last price; other values are used as given.
double BondBacktestEngine::UpdateEffects::updatePrice(Heap* heap, const std::string& symbol, double price) {
    engine_.updateCallbackHeap(heap);
    return price == 0.0 ? engine_.getPriceHelper(symbol, engine_.lastPrices()) : price;
}

// Draws from the counter submitUserOrder reads its first id from, so position updates and user
// orders share one id sequence.
long long BondBacktestEngine::UpdateEffects::takeOrderId() { return engine_.orders().nextOrderId()++; }

// Ends an update either way. An empty `refusal` means success: the trade is reported, then the
// position row appended. Otherwise the order takes the normal rejection path and no position row
// is written.
void BondBacktestEngine::UpdateEffects::updateDone(Heap* heap, GeneralOrderInfo& order, double price,
                                                   const std::string& refusal) {
    if (!refusal.empty()) {
        engine_.rejectUserOrder(heap, order, refusal);
        return;
    }
    engine_.triggerTradeOrderCallBack(heap, order, price, 0.0);
    engine_.appendRealTimePosition(heap, order.symbol);
}

}  // namespace BacktestPlugin
}  // namespace krv
