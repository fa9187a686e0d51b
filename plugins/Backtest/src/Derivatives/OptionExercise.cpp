// Option exercise (direction 5 and the last trading day of a multi-asset
// option account) and the options account's day end, which closes every
// option whose last trading day has come at its last price.
#include "Derivatives/OptionEngine.h"
#include "orders/OrderChecks.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Closes option positions that are exercised or have reached their last trading day. An exercise
// nets the long and short side of a symbol, closes the net quantity at the option's last price and
// queues a request for the underlying in exerciseRequests. handleAccountAfterTrade and
// insertAccountUserOrder hand that queue to their caller, so the underlying leg is not booked
// here. The day end of a multi-asset account exercises first and then closes what is left at the
// last price.
const char* const AUTO_EXERCISE_LABEL = "__auto_exercise_option_on_last_trading_day";
const char* const AUTO_CLOSE_LABEL = "__auto_close_position_on_last_trading_day";

}  // namespace

void OptionBacktestEngine::exerciseOrder(Heap* heap, GeneralOrderInfo& order) {
    if (!config().isMultiAssetAccount) invalidDirection(order.direction);
    handleOrderExerciseOption(heap, order, *getShortPosition(order.symbol));
}

// Of the order only the symbol and label are read; the quantity comes from the positions. With 5
// long and 2 short closable contracts of a call, 3 longs are closed and request.longQty is 3; for
// a put the same 3 go to shortQty. The offsetting 2 on each side stay open.
void OptionBacktestEngine::handleOrderExerciseOption(Heap* heap, GeneralOrderInfo& order,
                                                     OptionPosition& shortPosition) {
    const std::string underlying = shortPosition.underlyingCode();
    PositionSP longPosition = getLongPosition(order.symbol);
    // Checked before anything is booked or queued, so a refusal leaves the positions unchanged.
    if (underlying.empty())
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Cannot exercise the option because the underlying code does not exist in the security "
            "reference.");
    const long long a = closable(*longPosition);
    const long long b = closable(shortPosition);
    ExerciseOptionInfo request{underlying, 0, 0, order.label};
    const bool call = shortPosition.type() == 1;
    // The net position is exercised: a net long call or net short put buys
    // the underlying, a net short call or net long put sells it.
    if (a > b) {
        processExerciseOptionOrder(heap, order.symbol, a - b, Direction::CLOSE_LONG, order.label);
        (call ? request.longQty : request.shortQty) = a - b;
    } else if (b > a) {
        processExerciseOptionOrder(heap, order.symbol, b - a, Direction::CLOSE_SHORT, order.label);
        (call ? request.shortQty : request.longQty) = b - a;
    }
    // Equal sides close nothing but still queue a request with both quantities 0, so the receiver
    // has to accept that.
    exerciseRequests.push_back(request);
}

// Fills the whole quantity at once through a new market order. The order callback runs before the
// booking and the trade callback after it, so the strategy hears of the trade when the position is
// already booked.
void OptionBacktestEngine::processExerciseOptionOrder(Heap* heap, const std::string& symbol, long long qty, Direction side,
                                                      const std::string& label) {
    PositionSP position = side == Direction::CLOSE_LONG ? getLongPosition(symbol) : getShortPosition(symbol);
    const double price = getPriceHelper(symbol, lastPrices());
    GeneralOrderInfo order =
        constructOrder(orders().nextOrderId(), symbol, clock().lastMsgTime(), OrderTypeCode::MARKET, qty, price, side, label, kindRow().accountName);
    order.updateTime = clock().lastMsgTime();
    order.seqNum = orders().nextSeqNum();
    callOnOrder(heap, order);
    bookClosing(*position, side, price, qty);
    triggerTradeOrderCallBack(heap, order, price, 0);
}

void OptionBacktestEngine::handleAfterTrade(Heap* heap, bool forced) {
    // Runs ahead of prepareHandleAfterTrade, so expiring options are exercised even if that call
    // ends the method early.
    if (config().isMultiAssetAccount) {
        auto expiring = expiringOptions.find(accountSettlementDate);
        if (expiring != expiringOptions.end()) {
            for (const auto& pair : expiring->second) {
                const std::string& symbol = pair.first;
                if (!account().holds(symbol)) continue;
                // Quantity and price are 0 because this order only carries the symbol and label;
                // the real closing order is built in processExerciseOptionOrder.
                GeneralOrderInfo order =
                    constructOrder(orders().nextOrderId(), symbol, clock().lastMsgTime(), OrderTypeCode::MARKET, 0, 0,
                                   Direction::EXERCISE, AUTO_EXERCISE_LABEL,
                                   kindRow().accountName);
                order.updateTime = clock().lastMsgTime();
                handleOrderExerciseOption(heap, order, *getShortPosition(symbol));
            }
        }
    }
    if (prepareHandleAfterTrade(heap, forced)) return;
    releaseDayReservations();

    // Options whose last trading day is today close at their last price,
    // without fee or callbacks. Every price is looked up before anything is
    // booked, so a missing price fails the day end with nothing closed.
    struct Close {
        OptionPosition* position;
        Direction direction;
        double price;
    };
    // The long and short side of one symbol give two separate closes. The 2 and 2 contracts left
    // over from an exercise of 5 against 2 both end here, at the same price.
    std::vector<Close> closes;
    for (Direction direction : {Direction::CLOSE_LONG, Direction::CLOSE_SHORT}) {
        const PositionMap& map = direction == Direction::CLOSE_LONG ? account().longs() : account().shorts();
        for (const auto& entry : map) {
            OptionPosition& p = *entry.second;
            if (p.lastTradingDay() != clock().tradeDate() || p.positionQty() == 0) continue;
            closes.push_back(Close{&p, direction, getPriceHelper(entry.first, lastPrices())});
        }
    }
    double sum = 0;
    // The stored written margin still counts the short positions closed below, so the next read
    // must walk again.
    holdingsChanged();
    for (const Close& close : closes) {
        OptionPosition& p = *close.position;
        // Built before closeExpired books the close, while positionQty is still the quantity to be
        // closed.
        GeneralOrderInfo order = constructOrder(orders().nextOrderId(), p.symbol(), clock().lastMsgTime(), OrderTypeCode::MARKET, p.positionQty(), close.price,
                                                close.direction, AUTO_CLOSE_LABEL, "");
        order.status = OrderStatus::PARTIAL;
        sum += account().closeExpired(p, close.direction, close.price);
        long long seqNum = 0;
        long long tradeSeqNum = 0;
        fillPriceTradeOrRejectTradeDetail(order, false, seqNum, tradeSeqNum, close.price, "", BondBilateralOrder());
    }
    account().creditExpired(sum);
    // Order and trade sequence numbers start again at 1 after each completed day end; order ids
    // are not reset here.
    orders().nextSeqNum() = 1;
    orders().nextTradeSeqNum() = 1;
    if (config().isMultiAssetAccount) return;
    if (policy()) policy()->afterTrade(heap);
    runDailySteps();
}

// The date must be stored first, since handleAfterTrade looks up the expiring options by it. The
// swap empties the queue, so a request is handed over once.
std::vector<ExerciseOptionInfo> OptionBacktestEngine::handleAccountAfterTrade(Heap* heap, int date) {
    accountSettlementDate = date;
    handleAfterTrade(heap, false);
    std::vector<ExerciseOptionInfo> out;
    out.swap(exerciseRequests);
    return out;
}

// Whatever the caller had in exerciseOrders is dropped and replaced by the requests queued up to
// now, including those the submitted orders just added.
ConstantSP OptionBacktestEngine::insertAccountUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg,
                                                       int type, const std::string& account,
                                                       std::vector<ExerciseOptionInfo>& exerciseOrders) {
    ConstantSP ids = submitUserOrder(heap, label, msg, type, account);
    exerciseOrders.clear();
    exerciseOrders.swap(exerciseRequests);
    return ids;
}

}  // namespace BacktestPlugin
}  // namespace krv
