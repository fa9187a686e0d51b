// The per-symbol handler of one interbank bond channel. It keeps the latest
// quote, the resting order legs of both sides in priority order and the legs
// and cancel requests that wait for their time. A user order is checked and
// matched at once against the latest quote, or held back until a later quote;
// a quote first runs what has become due against the previous quote, then
// replaces it, distributes its reported trades over the resting orders and
// matches them against its book. Every state change of an order is one
// order-detail row, buffered and flushed after each order and quote.
//
// XBondHandler holds the rows and the order containers, XBondSnapshotHandler
// the quote steps, XSHEXBondSnapshotHandler the order-type rules.
#pragma once

#include <string>
#include <vector>

#include "HandlerBase.h"
#include "RestingOrders.h"
#include "XBond/XBondRecords.h"

namespace krv {
namespace MatchingEnginePlugin {

class XBondHandler : public HandlerBase {
public:
    using Order = XBondUserOrderExtraInfo;
    using Orders = RestingOrders<Order, OrderRemainInfo, XBondUserOrderExtraCmp, PriceX100000, BondTradeDetail>;
    using OrderMap = Orders::OrderMap;

    ~XBondHandler() override;

    // Builds one row, buffers it and publishes it to the composite table.
    virtual void fillMatchResultTable(const std::string& symbol, const Order& order, long long time,
                                      double tradePrice, long long tradeQty, int status, long long qtyAhead,
                                      const std::string& reason, const KalvString& party, bool withPosition) = 0;
    // Writes the buffered rows to the order-details table.
    void outTradeDetail();
    // The acceptance row (status 4), when acknowledgements are configured.
    void outputEntrustInfo(Order& order, long long time, long long qtyAhead, bool withPosition);
    // A refusal row (-1 order, -2 cancel request); clears what the refusal reports.
    void rejectOrder(Order& order, long long time, int status, const std::string& reason);
    // Cancels every leg, resting or held back, that the request's id names,
    // one row per leg; a leg sent no earlier than the request refuses it.
    // The rows carry cancelHandledAt's time.
    void cancelUserOrder(Order& cancel, long long handledAt);

    // The symbol's price band, x100000 (no upper limit: the largest int64).
    void setPriceBand(PriceX100000 up, PriceX100000 down) {
        orders_.upLimitPrice = up;
        orders_.downLimitPrice = down;
    }
    PriceX100000 upLimitPrice() const { return orders_.upLimitPrice; }
    PriceX100000 downLimitPrice() const { return orders_.downLimitPrice; }
    const Orders& orders() const { return orders_; }
    bool cffex() const { return isCFFEX; }

protected:
    XBondHandler(const std::string& symbol, const std::string& exchange, Config* config, const OutputTableList& tables,
                 const XBondExtraConfig& bondOptions, bool isCFFEX, ExtraType::MESExtraConfig& extraConfig,
                 OrderDetailsLayoutSP layout);

    // The local time now in nanoseconds with outputTimeInfo, else 0.
    long long clockNow() const;
    void writeBondRow(const BondTradeDetail& d);
    // The event of a bond row.
    static OrderEvent eventOf(const BondTradeDetail& d);

    // The resting legs, the held-back legs (pendingOrders) and cancel requests
    // (pendingCancels), the price band and the buffered rows.
    Orders orders_;
    bool matchingNewOrders = true;
    bool immediateOrderConfirmation;
    bool immediateCancel;
    bool tradeInLots;
    bool isCFFEX;
};

class XBondSnapshotHandler : public XBondHandler {
public:
    ~XBondSnapshotHandler() override;

    // ---- steps ----
    // One order leg or cancel request; its rows are written before the call returns.
    void insertUserOrder(Order& order);
    // One quote; the caller keeps the record.
    void insertQuote(XBondSnapshotExtraInfo& quote);
    // The same, taking the record's lists instead of copying them: the record
    // gets the lists of the handler's previous quote, for the caller to refill.
    void takeQuote(XBondSnapshotExtraInfo& quote);
    // Back to the state after construction; with cancelOpen every open leg
    // gets a cancellation row first.
    void reset(bool cancelOpen);

    // ---- queries ----
    ConstantSP getOpenOrders();
    // Whether a fill that empties this leg completes the whole order.
    bool isCompleteOrder(const Order& order) const;
    // Where an order stands among its own side's levels of its settlement type.
    void getOrderPosition(OrderLastPosition& position, const XBondExtraMatchTraceUserInfo& order) const;
    static long long getFuturePrice(long long a, long long b, long long c);
    // Appends one snapshot row to `table` (nothing when it is null).
    void fillSnapshotTable(const TableSP& table, std::vector<ConstantSP>& row, XBondExtraMatchTraceUserInfo* trace);

    void fillMatchResultTable(const std::string& symbol, const Order& order, long long time, double tradePrice,
                              long long tradeQty, int status, long long qtyAhead, const std::string& reason,
                              const KalvString& party, bool withPosition) override;

    const XBondSnapshotExtraInfo& quote() const { return currentQuote; }
    long long lastQuote() const { return lastQuoteTime; }

    // ---- the quantity rule ----
    // Whether an order may have this quantity.
    bool validOrderQty(long long qty, bool isBuy) const;
    // A fill quantity cut by the rule; 0 when nothing may fill.
    long long cutFill(long long qty, bool isBuy) const;

protected:
    // insertQuote and takeQuote: `take` swaps the record's lists in.
    void applyQuote(XBondSnapshotExtraInfo& quote, bool take);
    XBondSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, const XBondExtraConfig& bondOptions, bool isCFFEX,
                         ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout);

    // Checks the order and matches it against `quote` at `time`, or refuses it;
    // leaves in remainingQty what may rest.
    virtual void handleUserOrder(XBondSnapshotExtraInfo& quote, Order& order, long long time) = 0;
    virtual void matchOrderByCurrentBook(XBondSnapshotExtraInfo& quote, Order& order, long long time) = 0;

    void insertUserOrderInternal(Order& order);
    void updateHq(const XBondSnapshotExtraInfo& quote);
    // Puts an order with open quantity to rest, its queue the own-side quantity at its price.
    void rest(const Order& order);
    // The quantity of the first own-side level of the quote at the order's price and settlement type.
    static long long ownSideQty(const XBondSnapshotExtraInfo& quote, const Order& order);

    // ---- matching (XBondSnapshotHandlerMatching.cpp) ----
    void matchLimitOrderByCurrentBook(XBondSnapshotExtraInfo& quote, long long time, Order& order, bool resting,
                                      bool& matched, long long qtyAhead, bool commit);
    void matchMarketOrderByCurrentBook(XBondSnapshotExtraInfo& quote, long long time, Order& order,
                                       long long& lastPrice, bool commit, long long qtyAhead);
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(OrderMap& orders, long long time);
    void matchWithDurationDataMode2(XBondSnapshotExtraInfo& quote, long long time, int settlType);
    void matchWithDurationDataMode3(XBondSnapshotExtraInfo& quote, long long time, bool settlZeroServed);
    long long getSkipQty(const TradeInfo& trades, const Order& order) const;
    void matchUnhandledOrders(long long time);
    struct IntervalPolicy;

    XBondSnapshotExtraInfo currentQuote;
    XBondSnapshotExtraInfo positionQuote;
    // The settlement types one quote's trades were served for; kept for its storage.
    std::vector<int> servedSettlTypes_;
};

class XSHEXBondSnapshotHandler : public XBondSnapshotHandler {
public:
    XSHEXBondSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                             const OutputTableList& tables, const XBondExtraConfig& bondOptions, bool isCFFEX,
                             ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout = nullptr);
    ~XSHEXBondSnapshotHandler() override;

protected:
    void handleUserOrder(XBondSnapshotExtraInfo& quote, Order& order, long long time) override;
    void matchOrderByCurrentBook(XBondSnapshotExtraInfo& quote, Order& order, long long time) override;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
