// The per-symbol handler of the level-2 tick replay engines: it replays the
// exchange's order and trade records into the symbol's order book, writes
// periodic book snapshots, and matches user orders against the book, as
// taker (a new order meets the current book) and as maker (an incoming
// exchange order sweeps resting user orders in price and time priority,
// behind the exchange orders queued ahead of them).
//
// Shenzhen and Shanghai share this class; every way in which the two
// exchanges differ is one flag of StockTickHandler::Rules.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Stock/StockHandler.h"
#include "Stock/StockOrderBook.h"
#include "krvplugin/Scratch.h"

namespace krv {
namespace MatchingEnginePlugin {

// The replayed book has as many levels as its records make; it is matched
// against and shown `depth` levels deep, so a depth must be at least 1. The
// refusal text of an unusable depth, empty for a usable one.
std::string tickDepthRefusal(int depth);

// The scratch picture of a book for snapshot rows and maker sweeps, kept by
// the engine and lent to its handlers one use at a time, so that its storage
// grows once rather than once per symbol. Every use refills it, so it is
// given back as it is (its spare queue storage included).
using BookSnapshotScratch = plugin::Scratch<OrderBookSnapshot, plugin::KeepBuffer>;

class StockTickHandler : public StockHandler {
public:
    struct Rules {
        const char* exchange;
        const StockOrderBook::Rules* bookRules;
        // User order types accepted, one bit per type 0 to 10 (6 is the cancel request).
        unsigned supportedTypes;
        // An exchange market order (order record of type 1) is followed through
        // its trades, which then sweep resting user orders; user orders wait
        // while one is followed.
        bool tracesMarketOrders;
        // Own-side-best exchange records take their price from the book.
        bool pricesOwnSideBestRecords;
        // Trades whose orders are missing from the book are market-order
        // trades and sweep resting user orders, the side told by the order numbers.
        bool sweepsOnMarketOrderTrades;
        // Order cancels (order record type 10) skip the maker sweep.
        bool cancelsSkipSweep;
        // The book is marked changed before a record is applied (the record may throw).
        bool dirtyBeforeApply;
        // An order's insert time is the current time rather than the last quote's.
        bool insertTimeIsNow;
        // An invalid order is acknowledged before its reject.
        bool acknowledgesInvalidOrders;
        // A taker order with no quote yet is rejected.
        bool needsQuoteToMatch;
        // Best-price orders are capped by their own price; types 9 and 10 are
        // capped best-price orders, 7 and 8 protected five-level orders.
        bool capsBestPriceOrders;
        // Market orders walk at most five levels within their price and never
        // extend the book; type 1 rests its remainder as a limit order.
        bool fiveLevelMarketOrders;
        // Type 4 is fill-or-kill over all levels.
        bool fillOrKill;

        bool supports(int type) const { return type >= 0 && type <= 10 && ((supportedTypes >> type) & 1) != 0; }
    };
    static const Rules XSHE_RULES;
    static const Rules XSHG_RULES;

    // Throws RuntimeException when snapshots are on and the configuration's
    // outputInterval is not positive.
    StockTickHandler(const Rules& rules, const std::string& symbol, const std::string& exchange, Config* config,
                     const OutputTableList& tables, PriceX1000 prevClose, ExtraType::MESExtraConfig& extraConfig,
                     OrderDetailsLayoutSP layout = nullptr, std::shared_ptr<BookSnapshotScratch> books = nullptr);
    ~StockTickHandler() override;

    const Rules& rules() const { return rules_; }

    // ---- quotes and snapshots ----
    // Takes one level-2 record of the symbol, in time order.
    void insertQuote(const HqTickOrderInfo& record);
    // Appends the current snapshot row to the 13 columns (of the snapshot
    // output's types: plain vectors, array vectors for the levels).
    void appendSnapshot(std::vector<ConstantSP>& columns);
    // Back to the start state; with cancelOpen every open user order gets a
    // cancellation row first.
    void reset(bool cancelOpen);

    // ---- user orders ----
    // One new order or cancel request; its rows are written before the call returns.
    void insertUserOrder(UserOrderInfo& order);
    // Releases parked records due at `time` (mutual-trigger mode and the stock backtest).
    void triggerUserOrder(long long time, bool matchDue);

    // ---- results ----
    ConstantSP getOpenOrders();
    // The quantity resting in the symbol's book.
    long long restingQty() const { return orderBook.restingQty(); }
    const StockOrderBook& book() const { return orderBook; }

protected:
    void fillMatchResultTable(const std::string& symbol, const UserOrderInfo& order, long long time, double tradePrice,
                              long long tradeQty, int status, long long priorQty, const std::string& message,
                              bool withPosition) override;

private:
    void handleHqOrder(const HqTickOrderInfo& record);
    // Writes the due snapshot row, if any.
    void checkAndOutputSnapshot(long long time);
    // Appends one snapshot row to 13 columns of the snapshot output's types.
    void appendSnapshotRow(long long time, const OrderBookSnapshot& snapshot, const VectorSP* columns) const;
    // Releases parked records when the symbol's own quotes move time on.
    void matchUnhandledOrders(long long time);
    // matchRemainedOrders(record), after which a parked cancel whose order
    // the sweep filled completely is refused.
    void sweepResting(const HqTickOrderInfo& record);

    StockOrderBook orderBook;
    long long nextSnapshotTime = 0;
    // The working picture of the book that taker matching walks and uses up.
    OrderBookSnapshot currentBook;
    bool hasPendingMarketOrder = false;
    HqTickOrderInfo pendingMarketOrder;
    HqTickOrderInfo lastQuote;


    long long currentTime() const;
    long long clockNow() const;
    void refreshCurrentBook();
    bool bookCrossed() const;
    void insertUserOrderInternal(UserOrderInfo& order);
    void intakeOrder(UserOrderInfo& order, long long now);
    void intakeCancel(UserOrderInfo& order, long long now);
    void park(UserOrderInfo& order, long long now, bool acknowledge);
    void findUserOrderAndMatch(long long orderId, long long dueBefore, long long time, PendingIter& pos);
    void applyDueCancels(long long time, bool checkCrossed);

    // Taker matching.
    void handleUserOrder(OrderBookSnapshot& book, UserOrderInfo& order, long long time);
    void handleUserOrderAndAddRemain(OrderBookSnapshot& book, UserOrderInfo& order, long long time);
    void matchOrderByCurrentBook(OrderBookSnapshot& book, UserOrderInfo& order, long long time);
    void matchLimitOrderByCurrentBook(OrderBookSnapshot& book, UserOrderInfo& order, long long time);
    // Walks up to `levels` opposite levels. Five-level rules: only within
    // the order's price, never extending, lastFillPrice set. Otherwise the
    // order's price does not limit the walk and the current book is extended
    // at its end; with output false nothing is written (a fill-or-kill trial).
    void matchMarketOrderByCurrentBook(int levels, OrderBookSnapshot& book, UserOrderInfo& order,
                                       PriceX1000& lastFillPrice, long long time, bool output);
    // Five-level orders: the walk with the depth reading 5; returns the last
    // fill price (0 when nothing filled); withdrawRest cancels the remainder.
    PriceX1000 matchFiveLevelMarketOrder(UserOrderInfo& order, long long time, bool withdrawRest);
    long long fillQty(long long levelQty, long long remain, bool isBuy) const;
    long long tradingUnit(long long qty, bool isBuy) const;
    void writeFill(const UserOrderInfo& order, long long time, PriceX1000 price, long long qty, long long open);

    // Maker matching.
    void matchRemainedOrders(const HqTickOrderInfo& record);
    // Whether a trade record is one of the traced exchange market order's own.
    bool tradesTracedOrder(const HqTickOrderInfo& trade) const;
    void matchUserOrderByTrade(const HqTickOrderInfo& trade, bool buySide);
    void matchRemainedOrderWithHqOrder(OrderMap& orders, OrderMap::iterator& it, HqTickOrderInfo& aggressor);
    void sweep(OrderMap& orders, const std::vector<OrderBookLevel>& levels, HqTickOrderInfo& aggressor);

    static bool sideEmpty(const std::vector<OrderBookLevel>& side);

    void updateSnapshot(long long time, const OrderBookSnapshot& snap, std::vector<ConstantSP>& row);
    void fillSnapshotTable(long long time, const OrderBookSnapshot& snap);

    const Rules& rules_;
    // The engine's scratch book (a handler made alone keeps its own).
    std::shared_ptr<BookSnapshotScratch> books_;
    // The open orders of the waiting cancels before a sweep, kept for reuse.
    std::vector<long long> sweptCancelTargets_;
};

class XSHEStockTickHandler : public StockTickHandler {
public:
    XSHEStockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, PriceX1000 prevClose, ExtraType::MESExtraConfig& extraConfig,
                         OrderDetailsLayoutSP layout = nullptr, std::shared_ptr<BookSnapshotScratch> books = nullptr)
        : StockTickHandler(XSHE_RULES, symbol, exchange, config, tables, prevClose, extraConfig, std::move(layout),
                           std::move(books)) {}
};

class XSHGStockTickHandler : public StockTickHandler {
public:
    XSHGStockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                         OrderDetailsLayoutSP layout = nullptr, std::shared_ptr<BookSnapshotScratch> books = nullptr)
        : StockTickHandler(XSHG_RULES, symbol, exchange, config, tables, 0, extraConfig, std::move(layout),
                           std::move(books)) {}
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
