// The exchange bond aggregator: quote rows of one time form a group of offers
// per bond; a later quote time, a trade row or the end of the backtest flushes
// the group into one sorted book per bond, with the trades seen since the
// previous flush. Each flush leaves two things: the books accumulated for the
// strategy until the next delivery (total quotations), and each flushed group
// once as its own book for the matching engine (feeds).
//
// Every walk follows the order in which symbols first entered the walked map,
// and offers of equal clean price keep their arrival order, so deliveries
// repeat from run to run.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "XBond/XBondRecords.h"

namespace krv {
namespace BacktestPlugin {

// One offer of a quote row. An id of INT null means the row has no offer on
// that side.
struct BondCffexOffer {
    std::string party;
    long long time = 0;
    long long qty = 0;
    double cleanPrice = 0;
    double dirtyPrice = 0;
    double yield = 0;
    int id = 0;
};

// The double-valued side of an aggregated book, in book order.
struct BondCffexOriginInfo {
    std::vector<double> bidCleanPrices;
    std::vector<double> bidDirtyPrices;
    std::vector<double> bidYields;
    std::vector<double> askCleanPrices;
    std::vector<double> askDirtyPrices;
    std::vector<double> askYields;
    std::vector<double> tradeCleanPrices;
    double accruedInterest = 0;

    void clear();
};

// The aggregated book of one bond.
struct BondCffexTotalQuotation {
    MatchingEnginePlugin::XBondSnapshotExtraInfo extraInfo;
    BondCffexOriginInfo originInfo;
};

class BondCffexQuotationHandler {
public:
    // A quote row: flushes the pending group first when the row's time is
    // later than the group's, then adds the row's offers to its bond.
    void addQuote(const std::string& symbol, long long time, double accruedInterest, const BondCffexOffer& bid,
                  const BondCffexOffer& ask);
    // A trade row: flushes the pending group, then keeps the trade for the
    // bond's next flushed book.
    void addTrade(const std::string& symbol, long long time, double cleanPrice, long long qty, double yield);
    // Flushes the cached offers and trades (handleQuotation); the flags are
    // the callers'.
    void flush();

    // The total quotations in the order their symbols entered since the last
    // clear, with their symbols.
    size_t totalCount() const { return totalOrder_.size(); }
    const std::string& totalSymbol(size_t i) const { return symbols_[totalOrder_[i]]; }
    // The handler's number of that symbol (0, 1, ... in order of first sight).
    int totalSymbolId(size_t i) const { return totalOrder_[i]; }
    BondCffexTotalQuotation& total(size_t i) { return totals_[totalOrder_[i]]; }
    bool hasTotals() const { return !totalOrder_.empty(); }
    void clearTotals();

    // The groups flushed since the last clearFeeds, each once, in flush order.
    size_t feedCount() const { return feedCount_; }
    const std::string& feedSymbol(size_t i) const { return symbols_[feeds_[i].symbol]; }
    int feedSymbolId(size_t i) const { return feeds_[i].symbol; }
    MatchingEnginePlugin::XBondSnapshotExtraInfo& feed(size_t i) { return feeds_[i].record; }
    void clearFeeds() { feedCount_ = 0; }

    // The symbols by number.
    size_t symbolCount() const { return symbols_.size(); }
    const std::string& symbolOf(int id) const { return symbols_[id]; }

    // True once any quote row was read (its emptied offer caches stay).
    bool hasOfferCaches() const { return offerCount_ > 0; }

    bool hasPendingOffers = false;
    bool hasReadyQuotations = false;
    long long lastOfferTime = 0;

private:
    // `rank` is the place of the symbol in its map's walk order (-1: not
    // entered yet); `pending` marks it as holding something to flush.
    // Offers of one side; the first `count` slots are in use, the others keep
    // their party texts' storage for later rows.
    struct OfferList {
        std::vector<BondCffexOffer> slots;
        size_t count = 0;
        void add(const BondCffexOffer& offer);
        BondCffexOffer* begin() { return slots.data(); }
        BondCffexOffer* end() { return slots.data() + count; }
        bool empty() const { return count == 0; }
    };
    struct OfferCache {
        double accruedInterest = 0;
        OfferList bids;
        OfferList asks;
        int rank = -1;
        bool pending = false;
    };
    struct TradeCache {
        MatchingEnginePlugin::TradeInfo tradeInfo;
        std::vector<double> tradeCleanPrices;
        long long lastTime = 0;
        int rank = -1;
        bool pending = false;
    };
    struct Feed {
        int symbol = 0;
        MatchingEnginePlugin::XBondSnapshotExtraInfo record;
    };

    int symbolId(const std::string& symbol);
    // Party texts move between the records' lists and a spare list instead of
    // being freed and made again, so that long party names cost no
    // allocation per row.
    void appendParties(const OfferList& offers, std::vector<KalvString>& parties);
    void recycleParties(std::vector<KalvString>& parties);
    void clearRecord(MatchingEnginePlugin::XBondSnapshotExtraInfo& record);
    // The bond's total quotation, entered into the walk order when absent.
    BondCffexTotalQuotation& totalOf(int id, bool& created);
    // The bond's feed of the current flush, made when absent.
    MatchingEnginePlugin::XBondSnapshotExtraInfo& feedOf(int id, bool& created);

    std::unordered_map<std::string, int> ids_;
    std::vector<std::string> symbols_;
    std::vector<OfferCache> offers_;
    std::vector<TradeCache> trades_;
    std::vector<BondCffexTotalQuotation> totals_;
    std::vector<char> totalPresent_;
    // The symbols holding offers or trades since the last flush; a flush
    // walks them in their map's walk order, so its cost follows the group,
    // not every symbol ever seen.
    std::vector<int> pendingOffers_;
    std::vector<int> pendingTrades_;
    int offerCount_ = 0;
    int tradeCount_ = 0;
    std::vector<int> totalOrder_;
    std::vector<Feed> feeds_;
    std::vector<KalvString> spareParties_;
    // Set once a party text too long to live inside its string was seen.
    bool longParties_ = false;
    size_t feedCount_ = 0;
    // Per symbol: the flush that made its latest feed, and that feed's index.
    std::vector<unsigned long long> feedFlush_;
    std::vector<size_t> feedIndex_;
    unsigned long long flushes_ = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
