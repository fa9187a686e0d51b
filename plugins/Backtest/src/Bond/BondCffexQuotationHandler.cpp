/*
 * Gathers bond quote and trade rows into one book per bond and group, and feeds the books to the
 * matching engine. The row reader passes quotes to addQuote() and trades to addTrade(), which
 * cache them by symbol id until a later quote time, or a trade after quotes, calls flush().
 * flush() writes each group twice: into a total, which collects groups until clearTotals(), and
 * into a feed record of that flush alone, which feedCffexGroups() hands to the bond's matcher.
 * Records, offer slots and long party texts are reused from group to group.
 */
#include "BondCffexQuotationHandler.h"

#include <algorithm>

#include "Bond/BondEngine.h"
#include "MESExtraType.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "krv/exceptions.h"
#include "krv/types.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using MatchingEnginePlugin::XBondSnapshotExtraInfo;

// Given to each offer and trade passed on, since none of the columns read here supplies a
// settlement type.
constexpr int SETTLEMENT_TYPE = 2;

// Stable by clean price: an insertion sort for the usual small books (no
// allocation), the library's stable sort beyond.
template <class Before>
void stableSortOffers(BondCffexOffer* first, BondCffexOffer* last, Before before) {
    const size_t n = static_cast<size_t>(last - first);
    // The library's stable sort may allocate a buffer, which pays off only for long lists.
    if (n > 64) {
        std::stable_sort(first, last, before);
        return;
    }
    for (size_t i = 1; i < n; ++i) {
        size_t j = i;
        // Stops at an equal price, so offers at one price keep their arrival order: bids of 100.1,
        // 100.2 (first) and 100.2 (second) become 100.2 (first), 100.2 (second), 100.1.
        while (j > 0 && before(first[j], first[j - 1])) {
            std::swap(first[j], first[j - 1]);
            --j;
        }
    }
}

// Ids in the walk order of their map (small lists: an insertion sort).
template <class Rank>
void sortByRank(std::vector<int>& ids, Rank rank) {
    // The rank is fixed when a symbol is first seen, so the order inside a group does not matter:
    // if B was quoted before A on an earlier row, a group that brings A and then B is still walked
    // B, A.
    for (size_t i = 1; i < ids.size(); ++i) {
        const int id = ids[i];
        size_t j = i;
        while (j > 0 && rank(ids[j - 1]) > rank(id)) {
            ids[j] = ids[j - 1];
            --j;
        }
        ids[j] = id;
    }
}

// One side's settlement types, quantities and prices (the parties apart).
template <class Offers>
void appendSide(Offers& offers, std::vector<int>& settlTypes, std::vector<long long>& qtys,
                std::vector<long long>& prices) {
    for (const BondCffexOffer& o : offers) {
        settlTypes.push_back(SETTLEMENT_TYPE);
        qtys.push_back(o.qty);
        prices.push_back(MatchingEnginePlugin::toPriceX100000(o.cleanPrice));
    }
}

// Copies instead of moving, because flush() needs the same cached trades for the total and for the
// feed record before it clears them.
void copyTrades(const MatchingEnginePlugin::TradeInfo& from, MatchingEnginePlugin::TradeInfo& to) {
    to.tradePrice.assign(from.tradePrice.begin(), from.tradePrice.end());
    to.tradeQty.assign(from.tradeQty.begin(), from.tradeQty.end());
    to.tradeSettlType.assign(from.tradeSettlType.begin(), from.tradeSettlType.end());
    to.tradeYield.assign(from.tradeYield.begin(), from.tradeYield.end());
}

}  // namespace

void BondCffexOriginInfo::clear() {
    bidCleanPrices.clear();
    bidDirtyPrices.clear();
    bidYields.clear();
    askCleanPrices.clear();
    askDirtyPrices.clear();
    askYields.clear();
    tradeCleanPrices.clear();
    accruedInterest = 0;
}

// Slots past count are leftovers of earlier groups whose strings still own their storage. A new
// offer overwrites such a slot field by field, so a field added to BondCffexOffer must be copied
// here too, or the slot keeps the old group's value.
void BondCffexQuotationHandler::OfferList::add(const BondCffexOffer& offer) {
    if (count == slots.size()) slots.emplace_back();
    BondCffexOffer& slot = slots[count++];
    slot.party.assign(offer.party);
    slot.time = offer.time;
    slot.qty = offer.qty;
    slot.cleanPrice = offer.cleanPrice;
    slot.dirtyPrice = offer.dirtyPrice;
    slot.yield = offer.yield;
    slot.id = offer.id;
}

// Texts up to this length live inside the string object: only longer ones
// are worth keeping.
const size_t INLINE_TEXT = KalvString().capacity();

// Short texts are plainly copied. A long one is written into a spare string taken from an earlier
// record, so its buffer is used again; without a spare the copy makes its own.
void BondCffexQuotationHandler::appendParties(const OfferList& offers, std::vector<KalvString>& parties) {
    for (size_t i = 0; i < offers.count; ++i) {
        const KalvString& party = offers.slots[i].party;
        if (party.size() <= INLINE_TEXT) {
            parties.push_back(party);
            continue;
        }
        // Tells clearRecord() that records may hold long texts; until this is set it skips the
        // search for buffers to save.
        longParties_ = true;
        if (spareParties_.empty()) {
            parties.push_back(party);
        } else {
            parties.push_back(std::move(spareParties_.back()));
            spareParties_.pop_back();
            parties.back().assign(party);
        }
    }
}

// Capacity decides here, not length, because the buffer is what appendParties() wants back. The
// moved-from strings are dropped with the list.
void BondCffexQuotationHandler::recycleParties(std::vector<KalvString>& parties) {
    for (KalvString& party : parties)
        if (party.capacity() > INLINE_TEXT) spareParties_.push_back(std::move(party));
    parties.clear();
}

// The party buffers have to be saved before record.clear(), which would leave nothing to recycle.
void BondCffexQuotationHandler::clearRecord(XBondSnapshotExtraInfo& record) {
    if (longParties_) {
        recycleParties(record.bidParties);
        recycleParties(record.askParties);
    }
    record.clear();
}

// Ids are dense, starting at 0, and index all the tables extended below. A new table per symbol
// must grow here as well, or the first access with a new id falls outside it.
int BondCffexQuotationHandler::symbolId(const std::string& symbol) {
    auto found = ids_.find(symbol);
    if (found != ids_.end()) return found->second;
    const int id = static_cast<int>(symbols_.size());
    ids_.emplace(symbol, id);
    symbols_.push_back(symbol);
    offers_.emplace_back();
    trades_.emplace_back();
    totals_.emplace_back();
    totalPresent_.push_back(0);
    feedFlush_.push_back(0);
    feedIndex_.push_back(0);
    return id;
}

// Quotes form one group until a later time arrives. Times 100, 100, 101 put the first two rows in
// one group, and the third flushes them before it opens its own. An equal or earlier time joins
// the open group.
void BondCffexQuotationHandler::addQuote(const std::string& symbol, long long time, double accruedInterest,
                                         const BondCffexOffer& bid, const BondCffexOffer& ask) {
    if (hasPendingOffers && lastOfferTime < time) {
        flush();
        hasReadyQuotations = true;
    }
    // Set after the flush, because flush() stamps the finished group with lastOfferTime, which
    // must still be that group's time.
    lastOfferTime = time;
    hasPendingOffers = true;
    const int id = symbolId(symbol);
    OfferCache& cache = offers_[id];
    if (cache.rank < 0) cache.rank = offerCount_++;
    if (!cache.pending) {
        cache.pending = true;
        pendingOffers_.push_back(id);
    }
    // The last row of a group decides its accrued interest.
    cache.accruedInterest = accruedInterest;
    // A null id means the row has no offer on that side. A row without either still marks the
    // symbol pending, and flush() passes over it.
    if (ask.id != NULL_INT) cache.asks.add(ask);
    if (bid.id != NULL_INT) cache.bids.add(bid);
}

// The first trade after quotes closes their group, so those offers go out without it. Trades then
// wait for the next flush: with a quote at 1, two trades, a quote at 2 and a quote at 3, the first
// trade flushes quote 1, and quote 3 flushes quote 2 together with both trades.
void BondCffexQuotationHandler::addTrade(const std::string& symbol, long long time, double cleanPrice, long long qty,
                                         double yield) {
    if (hasPendingOffers) {
        flush();
        // flush() leaves this flag to its caller. If it stayed set, the next trade would flush
        // again and split a run of trades into separate groups.
        hasPendingOffers = false;
        hasReadyQuotations = true;
    }
    const int id = symbolId(symbol);
    TradeCache& cache = trades_[id];
    if (cache.rank < 0) cache.rank = tradeCount_++;
    if (!cache.pending) {
        cache.pending = true;
        pendingTrades_.push_back(id);
    }
    cache.tradeInfo.tradePrice.push_back(MatchingEnginePlugin::toPriceX100000(cleanPrice));
    cache.tradeInfo.tradeQty.push_back(qty);
    cache.tradeInfo.tradeSettlType.push_back(SETTLEMENT_TYPE);
    cache.tradeInfo.tradeYield.push_back(yield);
    cache.tradeCleanPrices.push_back(cleanPrice);
    cache.lastTime = time;
}

// Clears a total when it is first used after clearTotals(), not before. Later flushes find it
// present and append their offers behind those already there, so the offers are sorted within each
// group, not across the total.
BondCffexTotalQuotation& BondCffexQuotationHandler::totalOf(int id, bool& created) {
    created = !totalPresent_[id];
    if (created) {
        totalPresent_[id] = 1;
        totalOrder_.push_back(id);
        clearRecord(totals_[id].extraInfo);
        totals_[id].originInfo.clear();
    }
    return totals_[id];
}

// Finds the bond's record of the current flush, so its offers and trades share one, or opens the
// next. The index test covers a symbol without a record in use, such as a new one with index 0
// while feedCount_ is 0.
XBondSnapshotExtraInfo& BondCffexQuotationHandler::feedOf(int id, bool& created) {
    created = feedFlush_[id] != flushes_ || feedIndex_[id] >= feedCount_;
    if (!created) return feeds_[feedIndex_[id]].record;
    if (feedCount_ == feeds_.size()) feeds_.emplace_back();
    Feed& feed = feeds_[feedCount_];
    feed.symbol = id;
    clearRecord(feed.record);
    feedFlush_[id] = flushes_;
    feedIndex_[id] = feedCount_++;
    return feed.record;
}

void BondCffexQuotationHandler::flush() {
    // A new number makes feedOf() open fresh records, so two groups of one bond flushed before the
    // feeds are cleared reach the matcher as two books.
    ++flushes_;
    bool created = false;
    sortByRank(pendingOffers_, [this](int id) { return offers_[id].rank; });
    for (int id : pendingOffers_) {
        OfferCache& cache = offers_[id];
        cache.pending = false;
        // Best first means the highest bid and the lowest ask at the front.
        stableSortOffers(cache.bids.begin(), cache.bids.end(),
                         [](const BondCffexOffer& a, const BondCffexOffer& b) { return a.cleanPrice > b.cleanPrice; });
        stableSortOffers(cache.asks.begin(), cache.asks.end(),
                         [](const BondCffexOffer& a, const BondCffexOffer& b) { return a.cleanPrice < b.cleanPrice; });
        if (cache.bids.empty() && cache.asks.empty()) continue;
        BondCffexTotalQuotation& total = totalOf(id, created);
        XBondSnapshotExtraInfo& book = total.extraInfo;
        book.timestamp = lastOfferTime;
        total.originInfo.accruedInterest = cache.accruedInterest;
        appendSide(cache.bids, book.bidSettlTypes, book.bidQtys, book.bidPrices);
        appendParties(cache.bids, book.bidParties);
        appendSide(cache.asks, book.askSettlTypes, book.askQtys, book.askPrices);
        appendParties(cache.asks, book.askParties);
        for (const BondCffexOffer& o : cache.bids) {
            total.originInfo.bidCleanPrices.push_back(o.cleanPrice);
            total.originInfo.bidDirtyPrices.push_back(o.dirtyPrice);
            total.originInfo.bidYields.push_back(o.yield);
        }
        for (const BondCffexOffer& o : cache.asks) {
            total.originInfo.askCleanPrices.push_back(o.cleanPrice);
            total.originInfo.askDirtyPrices.push_back(o.dirtyPrice);
            total.originInfo.askYields.push_back(o.yield);
        }
        // The matching engine gets this group alone, best first.
        XBondSnapshotExtraInfo& feed = feedOf(id, created);
        feed.timestamp = lastOfferTime;
        appendSide(cache.bids, feed.bidSettlTypes, feed.bidQtys, feed.bidPrices);
        appendParties(cache.bids, feed.bidParties);
        appendSide(cache.asks, feed.askSettlTypes, feed.askQtys, feed.askPrices);
        appendParties(cache.asks, feed.askParties);
        // Resetting the counts empties the lists but keeps the slots for add() to overwrite.
        cache.bids.count = 0;
        cache.asks.count = 0;
    }
    pendingOffers_.clear();
    // Trades come after the offers, so a bond that has both in this flush adds its trades to the
    // book just made and keeps the offers' timestamp.
    sortByRank(pendingTrades_, [this](int id) { return trades_[id].rank; });
    for (int id : pendingTrades_) {
        TradeCache& cache = trades_[id];
        cache.pending = false;
        if (cache.tradeCleanPrices.empty()) continue;
        BondCffexTotalQuotation& total = totalOf(id, created);
        // A book made by trades alone takes its last trade's time.
        if (created) total.extraInfo.timestamp = cache.lastTime;
        copyTrades(cache.tradeInfo, total.extraInfo.trades);
        total.originInfo.tradeCleanPrices.assign(cache.tradeCleanPrices.begin(), cache.tradeCleanPrices.end());
        XBondSnapshotExtraInfo& feed = feedOf(id, created);
        if (created) feed.timestamp = cache.lastTime;
        copyTrades(cache.tradeInfo, feed.trades);
        cache.tradeInfo.tradePrice.clear();
        cache.tradeInfo.tradeQty.clear();
        cache.tradeInfo.tradeSettlType.clear();
        cache.tradeInfo.tradeYield.clear();
        cache.tradeCleanPrices.clear();
    }
    pendingTrades_.clear();
}

// Lowers only the flags of the totals in use, which costs nothing for the other symbols. The
// contents stay until totalOf() clears them on next use.
void BondCffexQuotationHandler::clearTotals() {
    for (int id : totalOrder_) totalPresent_[id] = 0;
    totalOrder_.clear();
}

}  // namespace BacktestPlugin
}  // namespace krv

// ---- the engine's exchange row reader ---------------------------------------------------------

namespace krv {
namespace BacktestPlugin {

namespace {

// Schema positions of cfetsBondQuoteCols.
enum CffexColumn : int {
    CFFEX_SYMBOL = 0,
    CFFEX_TIMESTAMP = 1,
    CFFEX_MSG_TYPE = 2,
    CFFEX_SYMBOL_NAME = 3,
    // Each side takes seven columns in the same order, the bid 4 to 10 and the ask 11 to 17, so
    // readOffer() finds the ask quantity at 11 + 4 = 15.
    CFFEX_BID_FIRST = 4,
    CFFEX_ASK_FIRST = 11,
    CFFEX_ACCRUED_INTEREST = 18,
    CFFEX_TRADE_TIME = 19,
    CFFEX_TRADE_CLEAN = 20,
    CFFEX_TRADE_ACCRUED_INTEREST = 21,
    CFFEX_TRADE_DIRTY = 22,
    CFFEX_YIELD = 23,
    CFFEX_TRADE_VOLUME = 24,
    CFFEX_TRADE_VALUE = 25,
    CFFEX_TRADE_TYPE = 26,
};

// One side's offer from its seven columns: id, time, party, clean, qty, dirty, yield.
void readOffer(const QuotationSource& source, int first, int s, BondCffexOffer& offer) {
    // Sets every field that OfferList::add() copies, as the engine reuses the same two offers for
    // row after row.
    offer.id = source.cachedInt(first, s);
    offer.time = source.cachedLong(first + 1, s);
    offer.party.assign(source.cachedString(first + 2, s));
    offer.cleanPrice = source.cachedDouble(first + 3, s);
    offer.qty = source.cachedLong(first + 4, s);
    offer.dirtyPrice = source.cachedDouble(first + 5, s);
    offer.yield = source.cachedDouble(first + 6, s);
}

}  // namespace

// Reads the slots from firstSlot up to but not including endSlot. An empty universe lets every
// symbol through; otherwise rows of other symbols are skipped before their message type is
// checked, so an invalid type is refused only for a symbol in use.
void BondBacktestEngine::parseCffexSnapshotQuotationAndUpdateStatus(int firstSlot, int endSlot) {
    const BondQuotationSource& source = quotationSource;
    const int batchStart = source.batchStart;
    // The transaction dictionaries are made for tables too (msgAsTable).
    const bool jitRecords = callbackMode().messageForm(config()) == MessageForm::JIT_RECORDS;
    for (int s = firstSlot; s < endSlot; ++s) {
        const std::string& symbol = source.cachedString(CFFEX_SYMBOL, s);
        if (!universe().empty() && universe().find(symbol) == universe().end()) continue;
        const int msgType = source.cachedInt(CFFEX_MSG_TYPE, s);
        if (msgType == 0) {
            readOffer(source, CFFEX_BID_FIRST, s, bidOffer);
            readOffer(source, CFFEX_ASK_FIRST, s, askOffer);
            cffexQuotationHandler.addQuote(symbol, source.cachedLong(CFFEX_TIMESTAMP, s),
                                           source.cachedDouble(CFFEX_ACCRUED_INTEREST, s), bidOffer, askOffer);
            continue;
        }
        if (msgType != 1) throw RuntimeException("[PLUGIN::BACKTEST] Invalid msgType " + std::to_string(msgType));
        // Slots count from the start of the batch, so batchStart turns one into a row number of
        // the whole source: slot 3 of a batch starting at 1000 is row 1003. Only trade rows get
        // here.
        const long long index = batchStart + s;
        cursor().selectedRows()->appendLong(&index, 1);
        if (jitRecords) {
            jit().snapshotMsgs().appendCffexBondTransaction(quotationSource, symbol, s);
        } else {
            if (transactionMsgDict.count == transactionMsgDict.capacity) {
                transactionMsgDict.init(cffexBondTradeCols().names, cffexBondTradeCols().types);
                transactionMsgDict.expand();
            }
            transactionMsgDict.appendBond(quotationSource, symbol, s);
        }
        // Entries past stepTradeCount are reused, so each field is assigned anew below.
        if (stepTradeCount == stepTrades.size()) stepTrades.emplace_back();
        CffexTransaction& trade = stepTrades[stepTradeCount++];
        trade.symbol.assign(symbol);
        trade.symbolName.assign(source.cachedString(CFFEX_SYMBOL_NAME, s));
        trade.timestamp = source.cachedLong(CFFEX_TIMESTAMP, s);
        trade.tradeTime = source.cachedLong(CFFEX_TRADE_TIME, s);
        trade.tradeClean = source.cachedDouble(CFFEX_TRADE_CLEAN, s);
        trade.tradeAccruedInterest = source.cachedDouble(CFFEX_TRADE_ACCRUED_INTEREST, s);
        trade.tradeDirty = source.cachedDouble(CFFEX_TRADE_DIRTY, s);
        trade.yield = source.cachedDouble(CFFEX_YIELD, s);
        trade.tradeVolume = source.cachedInt(CFFEX_TRADE_VOLUME, s);
        trade.tradeValue = source.cachedDouble(CFFEX_TRADE_VALUE, s);
        trade.tradeType = source.cachedInt(CFFEX_TRADE_TYPE, s);
        // The group takes the row's timestamp, the clock that quotes use too, and not the separate
        // trade time.
        cffexQuotationHandler.addTrade(symbol, trade.timestamp, trade.tradeClean, trade.tradeVolume, trade.yield);
    }
    // Only flushed groups are fed. Quotes of the latest time may stay pending, since the next call
    // can bring more rows of that time.
    feedCffexGroups();
}

void BondBacktestEngine::feedCffexGroups() {
    BondCffexQuotationHandler& handler = cffexQuotationHandler;
    // What insertMsg(symbol, record, CFFEX_BOND) does, through the kept
    // handler; the handler takes the record's lists, and the record gets
    // storage back for the aggregator's next group.
    if (!isMatchingModeThree()) {
        for (size_t i = 0; i < handler.feedCount(); ++i) {
            cffexMatcher(handler.feedSymbolId(i)).takeQuote(handler.feed(i));
            // Runs after each group, before the next one is taken, so the results of different
            // groups are not mixed.
            orders().deliverEach();
        }
    }
    handler.clearFeeds();
}

CffexSymbolSlots& BondBacktestEngine::cffexSlot(int symbolId) {
    // Grows to the handler's symbol count at once, which covers any id the handler has given out.
    if (static_cast<size_t>(symbolId) >= cffexSlots.size()) cffexSlots.resize(cffexQuotationHandler.symbolCount());
    return cffexSlots[symbolId];
}

// Keeps the matcher found for a symbol to avoid a lookup by name for each group. A changed epoch
// makes the kept pointer stale, and it is then looked up again.
MatchingEnginePlugin::XSHEXBondSnapshotHandler& BondBacktestEngine::cffexMatcher(int symbolId) {
    CffexSymbolSlots& slot = cffexSlot(symbolId);
    const long long epoch = bondEngine->handlersEpoch();
    if (slot.matcher == nullptr || slot.matcherEpoch != epoch) {
        slot.matcher =
            bondEngine->findOrCreateHandler(MatchingEnginePlugin::CFFEX_BOND, cffexQuotationHandler.symbolOf(symbolId));
        // Stores the epoch read before the lookup: should the lookup itself raise it, the next
        // call simply looks up again.
        slot.matcherEpoch = epoch;
    }
    return *slot.matcher;
}

}  // namespace BacktestPlugin
}  // namespace krv
