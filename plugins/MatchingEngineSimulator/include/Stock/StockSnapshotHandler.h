// The per-symbol handler of the stock snapshot engines. It keeps the current
// and previous snapshot with the trades reported between them, parks user
// orders and cancels until they are due, matches booked orders against the
// interval trades (matching mode 2) or the last price and the opposite total
// (mode 1) and against the levels of the current book, checks and converts
// new orders by the exchange's rules and writes the order-detail rows.
//
// Shenzhen and Shanghai share this class; every way in which the two
// exchanges differ is a field of StockSnapshotHandler::Rules.
#pragma once

#include <list>
#include <string>

#include "QuoteRecords.h"
#include "Stock/StockHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockSnapshotHandler : public StockHandler {
public:
    // What an order kind does once it is due.
    enum class KindAction : unsigned char {
        UNSUPPORTED,
        WALK_FIVE_CANCEL_REST,       // liquidity check, walk at most five levels, cancel the rest
        WALK_ALL_CANCEL_REST,        // liquidity check, walk every level, cancel the rest
        WALK_FIVE_REST_AS_LIMIT,     // walk five levels, the rest becomes a limit order
        LIMIT_AT_OWN_BEST,           // becomes a limit order at the own side's best price
        LIMIT_AT_OPPOSITE_BEST,      // ... at the opposite side's best price
        LIMIT_AT_OWN_BEST_CAPPED,    // ... no worse than the order's own price
        LIMIT_AT_OPPOSITE_BEST_CAPPED,
        FILL_OR_KILL,                // fills over every level in full, or not at all
    };
    struct Rules {
        const char* exchange;
        // A market order's walk stops at the order's own price.
        bool walkLimitedByPrice;
        // An order of a kind the exchange does not know is acknowledged before its refusal.
        bool acknowledgesUnsupportedKinds;
        // The actions of kinds 0 to 10 (5, the limit order, and 6, the cancel, are not read).
        KindAction actions[11];

        bool supports(int type) const {
            return type == LIMIT_ORDER || type == CANCEL_ORDER ||
                   (type >= 0 && type <= 10 && actions[type] != KindAction::UNSUPPORTED);
        }
    };
    static const Rules XSHE_RULES;
    static const Rules XSHG_RULES;

    ~StockSnapshotHandler() override;

    const Rules& rules() const { return rules_; }

    // ---- quotes ----
    // Takes one snapshot of the symbol. The record's arrays and scalars stay
    // as they were; its trade vectors are taken and left empty (their
    // storage is exchanged, so the caller keeps capacity).
    void insertQuote(ExtraType::HqSnapshotInfo& quote);
    // Back to the start of a day; with cancelOpen every open order gets a
    // cancellation row first.
    void reset(bool cancelOpen);

    // ---- user orders ----
    // One new order or cancel request; its rows are written before the call returns.
    void insertUserOrder(UserOrderInfo& order);
    // Releases what is due by `time`: with matchDue, matches due orders
    // against the current snapshot; without, only acknowledges them.
    void triggerUserOrder(long long time, bool matchDue);

    // ---- results ----
    ConstantSP getOpenOrders();
    // Writes the current snapshot as one row of `columns` (13 one-row cells)
    // and appends it to snapshotTable.
    void fillSnapshotTable(const TableSP& snapshotTable, std::vector<ConstantSP>& columns,
                           const ExtraType::MatchTraceUserInfo* trace);
    // The one-row table of a composite order-detail entry: the eleven base
    // columns of the record, and the three time columns with outputTimeInfo.
    TableSP compositeOrderDetails(const StockTradeDetail& detail) const;
    // Where an order stands among the levels of its side of the latest snapshot.
    void getOrderPosition(OrderLastPosition& position, const ExtraType::MatchTraceUserInfo& trace) const;
    // The median of three prices.
    static PriceX1000 getFuturePrice(PriceX1000 a, PriceX1000 b, PriceX1000 c);

protected:
    StockSnapshotHandler(const Rules& rules, const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                         OrderDetailsLayoutSP layout);

    void fillMatchResultTable(const std::string& symbol, const UserOrderInfo& order, long long time, double tradePrice,
                              long long tradeQty, int status, long long queueValue, const std::string& message,
                              bool withPosition) override;

private:
    using HqSnapshotInfo = ExtraType::HqSnapshotInfo;

    long long clockNow() const;
    void updateHq(const HqSnapshotInfo& quote);
    // The current snapshot becomes the previous one and `quote` the current one.
    void takeSnapshot(HqSnapshotInfo& quote);

    // ---- order entry and due orders ----
    void insertUserOrderInternal(UserOrderInfo& order);
    void matchUnhandledOrders(long long time);
    void handleUserOrderAndAddRemain(HqSnapshotInfo& hq, UserOrderInfo& order, long long time);
    void findUserOrderAndMatch(long long orderId, long long dueLimit, long long time, PendingIter& pos);
    void confirmAndPark(UserOrderInfo& order, bool confirm, long long time);

    // ---- the exchange's rules for an order that is due ----
    void handleUserOrder(HqSnapshotInfo& hq, UserOrderInfo& order, long long time);
    void matchOrderByCurrentBook(HqSnapshotInfo& hq, UserOrderInfo& order, long long time);
    // Whether the whole order fills over every opposite level (nothing is changed).
    bool fillsInFull(HqSnapshotInfo& hq, const UserOrderInfo& order) const;

    // ---- matching ----
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(OrderMap& orders, long long time);
    // The interval trades over the booked orders (IntervalTradePass.h).
    void matchWithDurationDataMode2(HqSnapshotInfo& hq, long long time, int tag);
    struct IntervalPolicy;
    void matchWithDurationDataMode1(HqSnapshotInfo& hq, long long time, UserOrderInfo& order, bool& matched);
    void matchMarketOrderByCurrentBook(HqSnapshotInfo& hq, long long time, UserOrderInfo& order,
                                       PriceX1000& lastFillPrice, bool output, long long queueValue, int depth);
    void matchLimitOrderByCurrentBook(HqSnapshotInfo& hq, long long time, UserOrderInfo& order, bool booked,
                                      bool& matched, long long queueValue);
    // A fill quantity cut to the board's trading unit.
    long long roundToUnit(long long qty, bool isBuy) const;
    // The quantity at exactly `price` on the order's own side; 0 when the price is not a level.
    static long long ownSideQty(const HqSnapshotInfo& hq, bool isBuy, PriceX1000 price);
    // The queue value of an order that is booked or matched: the quantity at
    // its price on its own side, kept in matching modes 2 and 3; else null.
    long long queueValueOf(const HqSnapshotInfo& hq, const UserOrderInfo& order) const;
    void writeFill(const UserOrderInfo& order, long long time, PriceX1000 price, long long qty, long long open,
                   long long queueValue);

    const Rules& rules_;
    // The snapshot orders are matched against, and the one before it.
    HqSnapshotInfo& current() { return snapshots_[currentSlot_]; }
    HqSnapshotInfo& previous() { return snapshots_[currentSlot_ ^ 1]; }

    HqSnapshotInfo snapshots_[2];
    int currentSlot_ = 0;
    // The last snapshot received, kept for queue positions (outputQueuePosition).
    HqSnapshotInfo latestSnapshot;
    PriceX1000 closePrice = 0;
    bool triggering = false;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
