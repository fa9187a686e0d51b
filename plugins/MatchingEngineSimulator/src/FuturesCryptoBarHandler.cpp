/*
 * Matches orders against price bars for futures and crypto, with the differences between the two
 * taken from the traits type P at compile time. The entry points hand the handler itself to Core,
 * while the members here supply the price band, the fill quantity, the session rule and the rows.
 * Acknowledgements, rejections and fills all end in fillMatchResultTable, which appends to
 * orders_.tradeDetails; insertUserOrder then flushes them with outTradeDetail.
 */
#include "FuturesCryptoBarHandler.h"

#include "FuturesCryptoOpenOrders.h"
#include "OrderDetailRow.h"
#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

const char* const BAR_PRICE_BAND =
    "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";

template <class P>
BarMatchingHandler<P>::~BarMatchingHandler() = default;

template <class P>
void BarMatchingHandler<P>::insertQuote(const Bar& bar) {
    Core::insertQuote(*this, bar);
}

template <class P>
void BarMatchingHandler<P>::insertUserOrder(Order& order) {
    Core::insertUserOrder(*this, order);
    this->outTradeDetail();
}

template <class P>
void BarMatchingHandler<P>::reset(bool cancelOpen) {
    Core::reset(*this, cancelOpen);
}

template <class P>
void BarMatchingHandler<P>::setPriceBand(Price up, Price down) {
    // An upper limit of 0 means no limit and is replaced by the highest usable price, which also
    // skips the comparison with the lower limit. Equal limits are accepted.
    if (up == 0)
        up = P::MARKET_BUY;
    else if (up < down)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
    this->orders_.upLimitPrice = up;
    this->orders_.downLimitPrice = down;
}

template <class P>
long long BarMatchingHandler<P>::clockNow() const {
    // With time output switched off the clock is not read and the match times are 0.
    return this->config->outputTimeInfo ? Util::getNanoEpochTime() + this->localTimeOffset : 0;
}

template <class P>
typename P::RowPrice BarMatchingHandler<P>::rowPrice(Price p) const {
    // Futures prices are kept as scaled integers and divided back for output; crypto prices go out
    // as they are stored.
    if constexpr (P::FUTURES)
        return p / this->priceScale;
    else
        return p;
}

template <class P>
std::string BarMatchingHandler<P>::rejectReason(const Order& order) const {
    // An empty result means the order is acceptable. The band includes its limits: with 90 to 110,
    // a limit order at 110 passes and one at 111 is refused. Market orders (type 0) skip the band.
    if (order.orderQty <= 0) return "The order qty does not match the requirements.";
    if (order.orderType != 0 && (order.price > this->orders_.upLimitPrice || order.price < this->orders_.downLimitPrice))
        return BAR_PRICE_BAND;
    return "";
}

template <class P>
typename P::Qty BarMatchingHandler<P>::fillFor(const Bar& bar, const Order& order) const {
    Qty available;
    if constexpr (P::FUTURES)
        available = P::available(bar.volume, this->config->matchingRatio, 0);
    else
        available = P::available(bar.volume, 0, this->ratioPercent);
    // The smaller side wins: with 30 available and 50 still open, 30 trade and 20 stay open.
    // Nothing is subtracted here; the caller has to book the fill.
    return std::min(available, order.remainQty);
}

template <class P>
void BarMatchingHandler<P>::acknowledge(Order& order, long long time) {
    if (this->config->outputOrderAcknowledgement) row(order, time, 0, 0, ACKNOWLEDGED);
}

template <class P>
void BarMatchingHandler<P>::reject(Order& order, long long time, int status, const std::string& reason) {
    this->clearRefused(order);
    fillMatchResultTable(this->symbol, order, time, rowPrice(0), 0, status, 0, reason, true);
}

template <class P>
void BarMatchingHandler<P>::row(const Order& order, long long time, Price price, Qty qty, int status) {
    fillMatchResultTable(this->symbol, order, time, rowPrice(price), qty, status, 0, "", true);
}

template <class P>
void BarMatchingHandler<P>::beforeBar(const Bar& bar) {
    if constexpr (P::FUTURES) {
        // The first bar of a commodity day session cancels the orders of earlier days, once per reset.
        if (P::RULES.sessionRules && this->exchangeKind == 1 && !this->dayOpenCancelDone &&
            TradingClock::inCommodityDaySession(P::barTime(bar))) {
            // The flag is set before the cancel, so later bars of the session leave newer orders
            // alone until afterReset clears it.
            this->dayOpenCancelDone = true;
            this->cancelAllOrders(P::barTime(bar), false);
        }
    }
}

template <class P>
void BarMatchingHandler<P>::afterReset() {
    if constexpr (P::FUTURES) this->dayOpenCancelDone = false;
}

template <class P>
ConstantSP BarMatchingHandler<P>::getOpenOrders() {
    double priceScale = 1;
    if constexpr (P::FUTURES) priceScale = this->priceScale;
    return futuresCryptoOpenOrders<P>(this->openOrderColumnNames, this->openOrderColumnTypes, this->orders_,
                                      this->symbol, priceScale, this->decimalScale_, false, this->lastQuoteTime, false,
                                      [](const Order&, typename P::Position&) {});
}

template <class P>
void BarMatchingHandler<P>::fillMatchResultTable(const std::string& sym, const Order& order, long long time,
                                                 RowPrice tradePrice, Qty tradeQty, int status, Qty /*priorQty*/,
                                                 const std::string& message, bool /*withPosition*/) {
    this->noteRowTime(time);
    // Traits that do not keep the direction as given reduce it to 1 for a buy and 2 for a sell.
    typename P::Detail& d = appendOrderDetail(this->orders_.tradeDetails, sym, order,
                                              P::RULES.directionAsGiven ? order.direction : order.isBuy ? 1 : 2,
                                              order.timestamp, time, rowPrice(order.orderPrice), tradePrice, tradeQty,
                                              status, message);
    // A bar has no queue: the position columns stay null.
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    if (status == ACKNOWLEDGED) {
        d.tradeRole = 0;
    } else if (fill) {
        // The first fill of a fresh order erases its id and gets role 2; later fills find no id
        // and get role 1. In day mode each fill gets 2 and the set is left untouched.
        d.tradeRole = dayMode || freshOrderIds.erase(order.orderId) != 0 ? 2 : 1;
    } else {
        d.tradeRole = 3;
        // An order that ends without a fill must leave the set too, or its id would stay there and
        // mark a later fill wrongly.
        freshOrderIds.erase(order.orderId);
    }
    if (this->extraConfig->outputSeqNum) d.seqNum = this->extraConfig->nextSeqNum++;
    d.insertTime = order.lastQuoteTime;
    d.startMatchTime = fill ? this->startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? this->endMatchTime : NULL_LONG;
    // The next row's matching time starts where this row ended, so consecutive fills do not count
    // the same time twice.
    this->startMatchTime = clockNow();
}

template class BarMatchingHandler<FuturesBarNumbers>;
template class BarMatchingHandler<CryptoBarNumbers>;

}  // namespace MatchingEnginePlugin
}  // namespace krv
