// The bond handler's rows, cancellation, arrival of orders, quote steps,
// reset and open-order table.
#include "XBond/XBondHandler.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "SimulatorPlugin.h"
#include "krv/array_vector.h"
#include "krv/logger.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "krvplugin/PluginLogger.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {
// These two texts go out as the reason in rejection rows, so changing the wording changes what
// users read in their output.
const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";
const char* const NO_QUOTE_FOR_MARKET_ORDER = "No quotes are available for this market order. ";
const KalvString NO_PARTY;

// These are the types whose working price is set to 0 when an acknowledgement without position or
// a rejection is written.
bool isMarketType(int type) { return type == 3 || type == 4; }
// The order types the bond handler knows once two-sided quotes are split.
bool isBondOrderType(int type) {
    // CANCEL_ORDER has to be in this list because insertUserOrderInternal tests the type before it
    // reaches its cancel branch. Without it a cancel request would be answered as a rejected
    // order.
    return type == 1 || type == 3 || type == 4 || type == CANCEL_ORDER || type == 7 || type == 8;
}
}  // namespace

// ---- XBondHandler: rows and cancellation ----

XBondHandler::XBondHandler(const std::string& symbol, const std::string& exchange, Config* config,
                           const OutputTableList& tables, const XBondExtraConfig& bondOptions, bool isCFFEX,
                           ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout)
    : HandlerBase(symbol, exchange, config, tables, extraConfig, false, std::move(layout)),
      orders_(LLONG_MAX),
      immediateOrderConfirmation(bondOptions.immediateOrderConfirmation),
      immediateCancel(bondOptions.immediateCancel),
      tradeInLots(bondOptions.tradeInLots),
      isCFFEX(isCFFEX) {}

XBondHandler::~XBondHandler() = default;

// With outputTimeInfo off this returns 0 without reading the clock, so the start time of a fill is
// then 0 rather than null.
long long XBondHandler::clockNow() const {
    return config->outputTimeInfo ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

void XBondHandler::writeBondRow(const BondTradeDetail& d) {
    using L = OrderDetailsLayout;
    // The first eleven cells sit at fixed positions given by their constants. The cells from the
    // yield on are looked up in this handler's layout, since their place depends on which layout
    // was passed in.
    const OrderDetailsLayout& layout = *layout_;
    setCell(L::ORDER_ID, d.orderId);
    setCell(L::SYMBOL, d.symbol);
    setCell(L::DIRECTION, d.direction);
    setCell(L::SEND_TIME, d.sendingTime);
    setCell(L::ORDER_PRICE, d.limitPrice);
    setCell(L::ORDER_QTY, d.volumeTotalOriginal);
    setCell(L::TRADE_TIME, d.tradeTime);
    setCell(L::TRADE_PRICE, d.tradePrice);
    setCell(L::TRADE_QTY, d.volumeTraded);
    setCell(L::ORDER_STATUS, d.orderStatus);
    setCell(L::SYS_RECEIVE_TIME, d.orderReceiveTime);
    setCell(layout.position(L::BOND_YIELD), d.yield);
    setCell(layout.position(L::QUOTE_PARTY), d.quoteParty);
    setCell(layout.position(L::USER_ORDER_ID), d.userOrderId);
    setCell(layout.position(L::MESSAGE), d.rejectInfo);
    setCell(layout.position(L::OPEN_VOLUME_WITH_BETTER_PRICE), d.openVolumeWithBetterPrice);
    setCell(layout.position(L::OPEN_VOLUME_WITH_WORSE_PRICE), d.openVolumeWithWorsePrice);
    setCell(layout.position(L::OPEN_VOLUME_AT_ORDER_PRICE), d.openVolumeAtOrderPrice);
    setCell(layout.position(L::PRIOR_OPEN_VOLUME_AT_ORDER_PRICE), d.priorOpenVolumeAtOrderPrice);
    setCell(layout.position(L::DEPTH_WITH_BETTER_PRICE),
            d.depthWithBetterPrice == NULL_INT ? NULL_INT : static_cast<int>(d.depthWithBetterPrice));
    setCell(layout.position(L::TRADE_ROLE), d.orderTradeFlag);
    setCell(layout.position(L::INSERT_TIME), d.insertTime);
    setCell(layout.position(L::START_MATCH_TIME), d.startMatchTime);
    setCell(layout.position(L::END_MATCH_TIME), d.endMatchTime);
    setCell(layout.position(L::SEQ_NUM), d.seqNum);
}

OrderEvent XBondHandler::eventOf(const BondTradeDetail& d) {
    OrderEvent e;
    e.kind = OrderEvent::kindOf(d.orderStatus);
    e.orderId = d.orderId;
    // The text fields of the event are views into d, not copies. An event is therefore good only
    // as long as the detail it was made from stays alive and unchanged.
    e.symbol = std::string_view(d.symbol.data(), d.symbol.size());
    e.direction = d.direction;
    e.sendTime = d.sendingTime;
    e.orderPrice = d.limitPrice;
    e.orderQty = d.volumeTotalOriginal;
    e.tradeTime = d.tradeTime;
    e.tradePrice = d.tradePrice;
    e.tradeQty = d.volumeTraded;
    e.orderStatus = d.orderStatus;
    e.sysReceiveTime = d.orderReceiveTime;
    e.userOrderId = d.userOrderId;
    e.message = std::string_view(d.rejectInfo.data(), d.rejectInfo.size());
    e.yield = d.yield;
    e.quoteParty = std::string_view(d.quoteParty.data(), d.quoteParty.size());
    e.openVolumeWithBetterPrice = d.openVolumeWithBetterPrice;
    e.openVolumeWithWorsePrice = d.openVolumeWithWorsePrice;
    e.openVolumeAtOrderPrice = d.openVolumeAtOrderPrice;
    e.priorOpenVolumeAtOrderPrice = d.priorOpenVolumeAtOrderPrice;
    e.depthWithBetterPrice = d.depthWithBetterPrice == NULL_INT ? NULL_INT : static_cast<int>(d.depthWithBetterPrice);
    e.tradeRole = d.orderTradeFlag;
    e.seqNum = d.seqNum;
    e.insertTime = d.insertTime;
    e.startMatchTime = d.startMatchTime;
    e.endMatchTime = d.endMatchTime;
    return e;
}

// Delivers the rows that fillMatchResultTable queued in orders_.tradeDetails. An event sink takes
// precedence: when there is one, the rows go to it as events and the table path below is not
// taken.
void XBondHandler::outTradeDetail() {
    if (OrderEventSink* sink = eventSink()) {
        flushEvents(orders_.tradeDetails, *sink, [](const BondTradeDetail& d) { return eventOf(d); }, [](const BondTradeDetail&) {});
        return;
    }
    flushRows(orders_.tradeDetails, [this](const BondTradeDetail& d) { writeBondRow(d); });
}

void XBondHandler::outputEntrustInfo(Order& order, long long time, long long qtyAhead, bool withPosition) {
    if (!config->outputOrderAcknowledgement) return;
    // The price is cleared on the caller's own order, so the 0 outlasts this row. The limit price
    // in the row is unaffected where it is taken from orderPrice, as XBondSnapshotHandler does.
    if (!withPosition && isMarketType(order.orderType)) order.price = 0;
    fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, qtyAhead, "", NO_PARTY, withPosition);
}

// Writes the refusal row and changes the order passed in. A caller that still needs the quantity,
// price or side of a cancel request must pass a copy.
void XBondHandler::rejectOrder(Order& order, long long time, int status, const std::string& reason) {
    if (order.orderType == CANCEL_ORDER) {
        order.qty = 0;
        order.price = 0;
        // A cancel request has no side of its own to report, so its refusal row shows direction 1,
        // with quantity 0.
        order.isBuy = true;
    } else {
        // Zero remaining quantity marks the order as finished, so insertUserOrderInternal does not
        // put it to rest. The original quantity in qty is kept for the row.
        order.remainingQty = 0;
        if (isMarketType(order.orderType)) order.price = 0;
    }
    fillMatchResultTable(symbol, order, time, 0.0, 0, status, 0, reason, NO_PARTY, true);
}

// Looks for the id first among the resting orders of both sides, then among the held-back ones,
// and writes a row for what it finds. One request can produce several rows, as the two legs of a
// quote share an id.
void XBondHandler::cancelUserOrder(Order& cancel, long long handledAt) {
    const long long time = cancelHandledAt(handledAt, cancel.timestamp);
    auto refuse = [&] {
        // A copy is refused because rejectOrder overwrites quantity, price and side, while the
        // request itself is still needed for the search below and may be refused more than once.
        Order request = cancel;
        rejectOrder(request, time, CANCEL_REJECTED, CANCEL_MADE_TOO_EARLY);
    };
    int found = orders_.cancelRestingEachSide(
        cancel,
        [&](const Order& order, const OrderRemainInfo& remain) {
            fillMatchResultTable(symbol, order, time, 0.0, remain.remainQty, CANCELLED, remain.priorQty, "",
                                 NO_PARTY, true);
        },
        refuse);
    // Every held-back leg with the id: both legs of a held-back two-sided quote go together.
    for (auto it = orders_.pendingOrders.begin(); it != orders_.pendingOrders.end();) {
        if (it->orderId != cancel.orderId) {
            ++it;
            continue;
        }
        // Counted before the time test, so a held-back leg that is refused as too early does not
        // also lead to the "target not found" row at the end.
        ++found;
        // The request must be strictly later than the order. For an order stamped 100, a cancel
        // stamped 101 removes it, while one stamped 100 is refused and the order stays held back.
        if (cancel.timestamp > it->timestamp) {
            fillMatchResultTable(symbol, *it, time, 0.0, it->remainingQty, CANCELLED, NULL_LONG, "", NO_PARTY, true);
            // erase returns the element after the removed one, so this branch must not advance the
            // iterator again or it would skip an order.
            it = orders_.pendingOrders.erase(it);
        } else {
            refuse();
            ++it;
        }
    }
    if (found == 0) rejectOrder(cancel, time, CANCEL_REJECTED, CANCEL_TARGET_NOT_FOUND);
}

// ---- XBondSnapshotHandler ----

XBondSnapshotHandler::XBondSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                           const OutputTableList& tables, const XBondExtraConfig& bondOptions,
                                           bool isCFFEX, ExtraType::MESExtraConfig& extraConfig,
                                           OrderDetailsLayoutSP layout)
    : XBondHandler(symbol, exchange, config, tables, bondOptions, isCFFEX, extraConfig, std::move(layout)) {
    currentQuote.trades.tradeQty.reserve(500);
    currentQuote.trades.tradeSettlType.reserve(500);
    currentQuote.trades.tradeYield.reserve(500);
}

XBondSnapshotHandler::~XBondSnapshotHandler() = default;

// Builds one result row at the end of orders_.tradeDetails. It reaches the output later, when
// outTradeDetail runs, so each public step that may queue rows has to end with that call. The
// composite table is the exception and is filled here at once.
void XBondSnapshotHandler::fillMatchResultTable(const std::string& sym, const Order& order, long long time,
                                                double tradePrice, long long tradeQty, int status, long long qtyAhead,
                                                const std::string& reason, const KalvString& party,
                                                bool withPosition) {
    // The level is tested before the call so that the message text is not put together when debug
    // logging is off.
    if ((status == ORDER_REJECTED || status == CANCEL_REJECTED) &&
        PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL <= 0)
        krvplugin::pluginLog(severity_type::debug, PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL,
                             "PluginMatchingEngineSimulator", "[PLUGIN::MatchingEngineSimulator]: ",
                             (status == ORDER_REJECTED ? "reject user order: " : "reject cancel user order: ") +
                                 reason);
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    orders_.tradeDetails.emplace_back();
    // d refers to the element just added to the list. Nothing below may queue another row while d
    // is in use, as growth of the list could leave the reference dangling.
    BondTradeDetail& d = orders_.tradeDetails.back();
    d.orderId = order.orderId;
    d.symbol = sym;
    d.direction = order.isBuy ? 1 : 2;
    d.sendingTime = order.timestamp;
    d.limitPrice = status == CANCEL_REJECTED ? 0.0 : fromPriceX100000(order.orderPrice);
    d.volumeTotalOriginal = order.qty;
    // A row is not dated before its order took effect. With an effective time of 1050 and a market
    // time of 1000 the row shows 1050.
    d.tradeTime = std::max(order.effectiveTime, time);
    noteRowTime(d.tradeTime);
    d.tradePrice = tradePrice;
    d.volumeTraded = tradeQty;
    d.orderStatus = status;
    d.orderReceiveTime = order.receiveTime;
    d.userOrderId = order.userOrderId;
    d.rejectInfo = reason;
    // Positions are worked out for fills, cancellations and acknowledgements. Rejections, and rows
    // asked for without position, leave these fields as the new detail had them.
    if (config->outputQueuePosition != 0 && withPosition && (fill || status == CANCELLED || status == ACKNOWLEDGED)) {
        XBondExtraMatchTraceUserInfo trace;
        trace.isBuy = order.isBuy;
        trace.price = order.price;
        trace.settlType = order.settlType;
        OrderLastPosition p;
        getOrderPosition(p, trace);
        d.openVolumeWithBetterPrice = p.openVolumeWithBetterPrice;
        d.openVolumeWithWorsePrice = p.openVolumeWithWorsePrice;
        d.openVolumeAtOrderPrice = p.openVolumeAtOrderPrice;
        // The quantity ahead is tracked by the caller per order and cannot be read from the quote.
        // A negative value is shown as 0.
        d.priorOpenVolumeAtOrderPrice = std::max(0LL, qtyAhead);
        d.depthWithBetterPrice = p.depthWithBetterPrice;
    }
    // The flag is 0 for an acknowledgement, 2 for a fill while new orders are being matched, 1 for
    // a fill of an order that was already resting, and 3 for cancellations and rejections. It
    // depends on matchingNewOrders being set correctly before matching starts.
    d.orderTradeFlag = status == ACKNOWLEDGED ? 0 : fill ? (matchingNewOrders ? 2 : 1) : 3;
    d.insertTime = order.marketTime;
    d.startMatchTime = fill ? startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? endMatchTime : NULL_LONG;
    d.yield = NULL_DOUBLE;
    if (isCFFEX) d.quoteParty = party;
    // The counter lives in extraConfig and moves on by one for each row of whatever status, so the
    // numbers follow the order in which rows are queued, not the order in which they are flushed.
    if (extraConfig->outputSeqNum) d.seqNum = extraConfig->nextSeqNum++;
    // Kind 1 marks order details in the composite table; fillSnapshotTable uses kind 2 for
    // snapshots.
    if (config->outputOrderDetailsAndSnapshot && !orderDetailsAndSnapshotOutput.isNull())
        fillCompositeTable(1, compositeDetailTable(d.orderId, d.symbol, d.direction, d.sendingTime, d.limitPrice,
                                                   d.volumeTotalOriginal, d.tradeTime, d.tradePrice, d.volumeTraded,
                                                   d.orderStatus, d.orderReceiveTime, d.insertTime,
                                                   d.startMatchTime, d.endMatchTime));
    // The next row's matching time starts where this row ended. Without this a second fill of the
    // same order would also count the time spent on the first.
    startMatchTime = clockNow();
}

// ---- arrival of user orders ----

void XBondSnapshotHandler::insertUserOrder(Order& order) {
    insertUserOrderInternal(order);
    outTradeDetail();
}

// Finds the quantity quoted on the order's own side at its price and settlement type, which rest
// records as the quantity ahead of it. With bids of 30 at 1005 and 50 at 1000, a buy at 1000 of
// the same settlement type gets 50. The first matching level counts, and a price that is not
// quoted gives 0.
long long XBondSnapshotHandler::ownSideQty(const XBondSnapshotExtraInfo& q, const Order& order) {
    const auto& prices = order.isBuy ? q.bidPrices : q.askPrices;
    const auto& qtys = order.isBuy ? q.bidQtys : q.askQtys;
    const auto& settl = order.isBuy ? q.bidSettlTypes : q.askSettlTypes;
    // The three lists are read in parallel, so the shortest one sets the limit and lists of uneven
    // length are not read past their end.
    const size_t n = std::min({prices.size(), qtys.size(), settl.size()});
    for (size_t i = 0; i < n; ++i)
        if (prices[i] == order.price && settl[i] == order.settlType) return qtys[i];
    return 0;
}

void XBondSnapshotHandler::rest(const Order& order) {
    orders_.rest(order, OrderRemainInfo{order.remainingQty, ownSideQty(currentQuote, order)});
}

// Takes an order through a fixed sequence: refusals first, then cancel requests, then the optional
// early confirmation, and last either holding back, or matching with the remainder put to rest.
// The refusals come first so that an order that cannot be handled does not enter any list. Rows
// are only queued here; insertUserOrder flushes them.
void XBondSnapshotHandler::insertUserOrderInternal(Order& order) {
    const int latency = config->latency;
    const bool unset = latency == LATENCY_NONE;
    startMatchTime = clockNow();
    matchingNewOrders = true;
    order.marketTime = lastQuoteTime;
    // With a latency of 50 an order stamped 1000 takes effect at 1050. The step through unsigned
    // turns a negative int into a large positive delay, so the effective time cannot fall before
    // the timestamp that way.
    order.effectiveTime = unset ? order.timestamp : order.timestamp + static_cast<long long>(static_cast<unsigned>(latency));
    if (symbol.empty()) {
        if (order.orderType == CANCEL_ORDER) {
            rejectOrder(order, lastQuoteTime, CANCEL_REJECTED, EMPTY_SYMBOL);
            return;
        }
        // The acknowledgement is written before the rejection, so the output shows the order
        // arriving and then being refused. A cancel request gets the refusal alone.
        if (config->outputOrderAcknowledgement) {
            if (isMarketType(order.orderType)) order.price = 0;
            fillMatchResultTable(symbol, order, lastQuoteTime, 0.0, 0, ACKNOWLEDGED, 0, "", NO_PARTY, false);
        }
        rejectOrder(order, lastQuoteTime, ORDER_REJECTED, EMPTY_SYMBOL);
        return;
    }
    // A type the matching does not know is refused here, so that it is never held back.
    if (!isBondOrderType(order.orderType)) {
        rejectOrder(order, std::max(order.effectiveTime, lastQuoteTime), ORDER_REJECTED,
                    "The order type " + std::to_string(order.orderType) + " is not supported for bond data.");
        return;
    }
    // The order can arrive with a reason for refusal already attached. Cancel requests pass
    // regardless of it.
    if (order.refusal != nullptr && order.orderType != CANCEL_ORDER) {
        rejectOrder(order, std::max(order.effectiveTime, lastQuoteTime), ORDER_REJECTED, order.refusal);
        return;
    }
    const int type = order.orderType;
    // These types are refused at once when there is no quote yet and latency is zero. With latency
    // they go on and can wait in pendingOrders for the first quote. Type 1 is not affected.
    if ((type == 3 || type == 4 || type == 7 || type == 8) && lastQuoteTime == 0 && zeroLatency) {
        outputEntrustInfo(order, order.effectiveTime, 0, false);
        rejectOrder(order, order.effectiveTime, ORDER_REJECTED, NO_QUOTE_FOR_MARKET_ORDER);
        return;
    }
    if (type == CANCEL_ORDER) {
        // A cancel request waits until the market time has reached its effective time. With the
        // last quote at 1000, a request effective at 1050 is queued; with the last quote at 1050
        // it is carried out now. With immediateCancel, or with no latency set, it does not wait.
        if (!immediateCancel && !unset && (lastQuoteTime == 0 || lastQuoteTime < order.effectiveTime)) {
            orders_.pendingCancels.push_back(order);
            return;
        }
        cancelUserOrder(order, std::max(order.effectiveTime, lastQuoteTime));
        return;
    }
    // This comes before the hold-back decision, so a held-back order is confirmed on arrival
    // rather than when it is later matched.
    if (immediateOrderConfirmation) outputEntrustInfo(order, std::max(order.effectiveTime, lastQuoteTime), 0, false);
    // Decides whether the order must wait for a later quote. Without a latency setting, and once a
    // quote exists, it is matched now whatever its timestamp. Otherwise the effective time is
    // compared with the last quote, and a tie depends on the mode: an order effective at 1000 with
    // the last quote at 1000 is matched now under zero latency but held back under a real latency.
    bool holdBack;
    if (unset && lastQuoteTime != 0)
        holdBack = false;
    else if (zeroLatency)
        holdBack = order.effectiveTime > lastQuoteTime;
    else
        holdBack = order.effectiveTime >= lastQuoteTime;
    if (holdBack) {
        // isCompleteOrder answers false for an order that still carries this mark, so it is
        // cleared before the order is stored. From then on the other leg is found by searching for
        // the id.
        order.isBidLeg = false;
        orders_.pendingOrders.push_back(order);
        return;
    }
    // Matches against the quote in force. What is left in remainingQty afterwards goes to rest,
    // and 0 means there is nothing more to keep.
    handleUserOrder(currentQuote, order, lastQuoteTime);
    if (order.remainingQty == 0) return;
    order.isBidLeg = false;
    rest(order);
}

// ---- quotes ----

void XBondSnapshotHandler::updateHq(const XBondSnapshotExtraInfo& quote) {
    // A separate copy is kept because applyQuote calls this before it replaces currentQuote. Rows
    // queued in between therefore report positions in the new quote although currentQuote is still
    // the previous one. The copy is skipped when positions are not output.
    if (config->outputQueuePosition != 0) positionQuote = quote;
}

namespace {

// Exchanges every field of two quotes (each list by its pointers). A field
// added to the quote must be added here too.
static_assert(sizeof(XBondSnapshotExtraInfo) == 2 * sizeof(long long) + 12 * sizeof(std::vector<int>),
              "swapQuotes exchanges every field");
// Nothing is allocated or copied element by element, so this cannot fail halfway. The size check
// above counts two 64-bit values and twelve lists, which are the fourteen exchanges below; a new
// field changes the size and stops the build.
void swapQuotes(XBondSnapshotExtraInfo& a, XBondSnapshotExtraInfo& b) noexcept {
    std::swap(a.timestamp, b.timestamp);
    a.askPrices.swap(b.askPrices);
    a.askQtys.swap(b.askQtys);
    a.askSettlTypes.swap(b.askSettlTypes);
    a.askParties.swap(b.askParties);
    a.bidPrices.swap(b.bidPrices);
    a.bidQtys.swap(b.bidQtys);
    a.bidSettlTypes.swap(b.bidSettlTypes);
    a.bidParties.swap(b.bidParties);
    a.trades.tradePrice.swap(b.trades.tradePrice);
    a.trades.tradeQty.swap(b.trades.tradeQty);
    a.trades.tradeSettlType.swap(b.trades.tradeSettlType);
    a.trades.tradeYield.swap(b.trades.tradeYield);
    std::swap(a.trades.matchedCount, b.trades.matchedCount);
}

}  // namespace

// The caller's quote is copied and stays as it was, at the cost of copying every list.
void XBondSnapshotHandler::insertQuote(XBondSnapshotExtraInfo& quote) { applyQuote(quote, false); }

// The caller's quote is swapped in. On return it holds the previous quote, so the caller must
// refill it before using it again, and can reuse its storage in doing so.
void XBondSnapshotHandler::takeQuote(XBondSnapshotExtraInfo& quote) { applyQuote(quote, true); }

// Moves the handler to a new quote. Held-back orders are matched first, while currentQuote is
// still the old quote, then the quote and lastQuoteTime are replaced, and then the resting orders
// are matched. Changing this order would change which quote an order meets.
void XBondSnapshotHandler::applyQuote(XBondSnapshotExtraInfo& quote, bool take) {
    // Read before anything else because with take the swap leaves the old timestamp in quote.
    const long long time = quote.timestamp;
    updateHq(quote);
    startMatchTime = clockNow();
    const bool hadQuote = lastQuoteTime != 0;
    // This flag and its reset further down decide the trade role in the rows: fills of held-back
    // orders get 2, fills of resting orders get 1.
    matchingNewOrders = true;
    if (hadQuote) matchUnhandledOrders(time);
    outTradeDetail();
    if (take)
        swapQuotes(currentQuote, quote);
    else
        currentQuote = quote;  // reuses the storage of the previous copy
    matchingNewOrders = false;
    lastQuoteTime = time;
    matchRemainedOrders(time);
    // Before the first quote there was nothing to match held-back orders against, so the step
    // skipped above is made up for here, with the flag set back so that their fills count as new
    // orders.
    if (!hadQuote) {
        matchingNewOrders = true;
        matchUnhandledOrders(time);
    }
    outTradeDetail();
}

// Tells whether no other leg of a two-sided quote is still open, that is, no order with the same
// id on the opposite side, resting or held back. It walks through every open order, so its cost
// grows with their number.
bool XBondSnapshotHandler::isCompleteOrder(const Order& order) const {
    if (order.isBidLeg) return false;
    auto otherLeg = [&](const Order& o) { return o.orderId == order.orderId && o.isBuy != order.isBuy; };
    for (const OrderMap* side : {&orders_.buyOrders, &orders_.sellOrders})
        for (const auto& kv : *side)
            if (otherLeg(kv.first)) return false;
    for (const Order& o : orders_.pendingOrders)
        if (otherLeg(o)) return false;
    return true;
}

void XBondSnapshotHandler::reset(bool cancelOpen) {
    // A waiting cancel request is answered, not dropped.
    auto cancels = std::move(orders_.pendingCancels);
    // A moved-from container has no guaranteed contents, so it is emptied explicitly before the
    // requests are worked off.
    orders_.pendingCancels.clear();
    // Done before the open orders are cancelled below, so that a waiting request still finds its
    // target and gets its own answer.
    for (Order& request : cancels) cancelUserOrder(request, lastQuoteTime);
    if (cancelOpen) {
        while (!orders_.pendingOrders.empty()) {
            Order o = orders_.pendingOrders.front();
            // The order is taken out of the list before its row is written. If writing fails with
            // an exception, a later reset does not cancel the same order twice.
            orders_.pendingOrders.pop_front();
            fillMatchResultTable(symbol, o, lastQuoteTime, 0.0, o.remainingQty, CANCELLED, NULL_LONG, "", NO_PARTY,
                                 true);
        }
        for (OrderMap* side : {&orders_.buyOrders, &orders_.sellOrders}) {
            while (!side->empty()) {
                auto it = side->begin();
                // Order and open quantity are copied because erase destroys the map entry they
                // live in.
                Order o = it->first;
                const long long open = it->second.remainQty;
                side->erase(it);
                fillMatchResultTable(symbol, o, lastQuoteTime, 0.0, open, CANCELLED, NULL_LONG, "", NO_PARTY, true);
            }
        }
    }
    // The queued rows are part of orders_, so they are sent before clearOrders runs.
    outTradeDetail();
    orders_.clearOrders();
    // A lastQuoteTime of 0 means "no quote yet" throughout the handler, so the next quote is
    // treated as the first one again.
    startMatchTime = endMatchTime = lastQuoteTime = latestRowTime = 0;
    currentQuote.timestamp = 0;
    orders_.resetPriceBand();
}

// ---- queries ----

void XBondSnapshotHandler::getOrderPosition(OrderLastPosition& p, const XBondExtraMatchTraceUserInfo& order) const {
    // Sums the quoted quantities on the order's own side of positionQuote by how their price
    // compares with the order's. For a buy at 1000 against bids of 20 at 1010, 50 at 1000 and 30
    // at 990, this gives 20 better, 50 at the price, 30 worse and a depth of 1.
    p = OrderLastPosition();
    const XBondSnapshotExtraInfo& q = positionQuote;
    const auto& prices = order.isBuy ? q.bidPrices : q.askPrices;
    const auto& qtys = order.isBuy ? q.bidQtys : q.askQtys;
    const auto& settl = order.isBuy ? q.bidSettlTypes : q.askSettlTypes;
    const size_t n = std::min({prices.size(), qtys.size(), settl.size()});
    for (size_t i = 0; i < n; ++i) {
        // Levels of another settlement type do not compete with the order, and a price of 0 marks
        // an unused level.
        if (settl[i] != order.settlType || prices[i] == 0) continue;
        const long long price = prices[i];
        if (order.isBuy ? price > order.price : price < order.price) {
            p.openVolumeWithBetterPrice += qtys[i];
            // Depth counts entries of the quote, not distinct prices: two entries at the same
            // better price count as 2.
            ++p.depthWithBetterPrice;
        } else if (price == order.price) {
            p.openVolumeAtOrderPrice += qtys[i];
        } else {
            p.openVolumeWithWorsePrice += qtys[i];
        }
    }
}

long long XBondSnapshotHandler::getFuturePrice(long long a, long long b, long long c) {
    // This is the middle one of the three values, which amounts to c held between a and b. With a
    // = 5 and b = 9, c = 7 gives 7, c = 3 gives 5 and c = 12 gives 9.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

ConstantSP XBondSnapshotHandler::getOpenOrders() {
    // The vectors are created at this full length and filled by index, so the count must cover
    // exactly the three lists that are walked at the end.
    const INDEX n = static_cast<INDEX>(orders_.buyOrders.size() + orders_.sellOrders.size() +
                                       orders_.pendingOrders.size());
    // With no open orders the caller still gets a table with the usual columns, just without rows.
    if (n == 0) return Util::createTable(openOrderColumnNames, openOrderColumnTypes, 0, 0);
    const bool withPosition = config->outputQueuePosition != 0;
    std::vector<ConstantSP> cols;
    for (size_t c = 0; c < openOrderColumnTypes.size(); ++c)
        cols.push_back(Util::createVector(openOrderColumnTypes[c], n, n, true));
    INDEX row = 0;
    auto setLong = [&](int c, long long v) {
        if (v == NULL_LONG)
            cols[c]->setNull(row);
        else
            cols[c]->setLong(row, v);
    };
    auto put = [&](const Order& o, const OrderRemainInfo* remain) {
        setLong(0, o.orderId);
        setLong(1, o.timestamp);
        cols[2]->setString(row, symbol);
        cols[3]->setDouble(row, fromPriceX100000(o.orderPrice));
        setLong(4, o.qty);
        // A resting order is the key of its map and cannot change there, so its open quantity is
        // kept in the OrderRemainInfo beside it. A held-back order carries its own.
        setLong(5, remain != nullptr ? remain->remainQty : o.remainingQty);
        cols[6]->setInt(row, o.isBuy ? 1 : 2);
        // True for an order resting in the book, false for one still held back.
        cols[7]->setBool(row, remain != nullptr);
        // Columns 8 to 13 are filled only when positions are configured and the table was set up
        // with them; otherwise writing them would run past the end of cols.
        if (withPosition && cols.size() >= 14) {
            if (remain != nullptr) {
                XBondExtraMatchTraceUserInfo trace;
                trace.isBuy = o.isBuy;
                trace.price = o.price;
                trace.settlType = o.settlType;
                OrderLastPosition p;
                getOrderPosition(p, trace);
                setLong(8, p.openVolumeWithBetterPrice);
                setLong(9, p.openVolumeWithWorsePrice);
                setLong(10, p.openVolumeAtOrderPrice);
                setLong(11, std::max(0LL, remain->priorQty));
                cols[12]->setInt(row, p.depthWithBetterPrice);
            } else {
                // A held-back order has no place in the queue yet, so its position cells are null
                // rather than 0, which would read as being first.
                for (int c = 8; c <= 11; ++c) cols[c]->setNull(row);
                cols[12]->setNull(row);
            }
            setLong(13, lastQuoteTime == 0 ? NULL_LONG : lastQuoteTime);
        }
        ++row;
    };
    for (auto& kv : orders_.buyOrders) put(kv.first, &kv.second);
    for (auto& kv : orders_.sellOrders) put(kv.first, &kv.second);
    for (const Order& o : orders_.pendingOrders) put(o, nullptr);
    return Util::createTable(openOrderColumnNames, cols);
}

// Appends one snapshot row and throws if the output refuses it, in which case the composite table
// is not filled either. A missing table is skipped without error.
void XBondSnapshotHandler::fillSnapshotTable(const TableSP& table, std::vector<ConstantSP>& row,
                                             XBondExtraMatchTraceUserInfo* trace) {
    if (table.isNull()) return;
    std::string err;
    if (!appendToOutput(table, row, err)) throw RuntimeException("append snapshot Table Fail for " + err);
    // A row written for a trace goes to its own table alone, so it does not show up in the
    // composite output.
    if (trace == nullptr && config->outputOrderDetailsAndSnapshot && !orderDetailsAndSnapshotOutput.isNull()) {
        // The composite table takes the first ten columns, which must be in the order of the names
        // below. A longer row is cut here.
        std::vector<ConstantSP> ten(row.begin(), row.begin() + std::min<size_t>(row.size(), 10));
        fillCompositeTable(2, Util::createTable({"symbol", "time", "avgBidPrice", "avgOfferPrice", "totalBidQty",
                                                 "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty"},
                                                ten));
    }
}

// ---- XSHEXBondSnapshotHandler ----

XSHEXBondSnapshotHandler::XSHEXBondSnapshotHandler(const std::string& symbol, const std::string& exchange,
                                                   Config* config, const OutputTableList& tables,
                                                   const XBondExtraConfig& bondOptions, bool isCFFEX,
                                                   ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout)
    : XBondSnapshotHandler(symbol, exchange, config, tables, bondOptions, isCFFEX, extraConfig, std::move(layout)) {}

XSHEXBondSnapshotHandler::~XSHEXBondSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace krv
