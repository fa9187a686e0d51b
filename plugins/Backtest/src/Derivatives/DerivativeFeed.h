// Pieces both derivative feeds share: walking a row range over the 1024-row
// cache blocks of a quotation source, and filling the simulator's bar record.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Derivatives/LevelPrices.h"
#include "FuturesCryptoRecords.h"
#include "MESExtraType.h"
#include "QuoteRecords.h"
#include "core/EngineState.h"
#include "core/PriceBook.h"
#include "feed/DataSourceSources.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// Positions of the bar buffer columns shared by the futures and option layouts.
enum DerivativeBarColumn {
    BAR_COL_SYMBOL = 0,
    BAR_COL_TIME = 2,
    BAR_COL_TRADING_DAY = 3,
    BAR_COL_OPEN = 4,
    BAR_COL_LOW = 5,
    BAR_COL_HIGH = 6,
    BAR_COL_CLOSE = 7,
    BAR_COL_VOLUME = 8,
    BAR_COL_UP_LIMIT = 9,
    BAR_COL_DOWN_LIMIT = 10,
    BAR_COL_UNDERLYING = 11,  // option bars only
};

// Positions of the snapshot buffer columns shared by the futures and option layouts.
enum DerivativeSnapshotColumn {
    SNAP_COL_SYMBOL = 0,
    SNAP_COL_TIME = 2,
    SNAP_COL_LAST = 4,
    SNAP_COL_UP_LIMIT = 5,
    SNAP_COL_DOWN_LIMIT = 6,
    SNAP_COL_TOTAL_BID = 7,
    SNAP_COL_TOTAL_OFFER = 8,
    SNAP_COL_HIGH = 13,
    SNAP_COL_LOW = 14,
    SNAP_COL_UNDERLYING = 15,  // option snapshots only
};

// Where a bar layout keeps the columns that move between layouts: the
// futures, option and multi-asset bars hold the limit prices at 9 and 10;
// the full option layout of JIT mode has amount at 9, the limits at 10 and
// 11 and underlyingPrice at 16 (11 in the short layout).
struct BarLayout {
    int upLimit = BAR_COL_UP_LIMIT;
    int downLimit = BAR_COL_DOWN_LIMIT;
    int underlying = BAR_COL_UNDERLYING;
};
inline BarLayout fullOptionBarLayout() { return BarLayout{10, 11, 16}; }
// underlyingPrice of the full option snapshot layout (after signal,
// prevClosePrice, settlementPrice and prevSettlementPrice).
constexpr int SNAP_COL_UNDERLYING_FULL = 19;

// Parses the table rows [first, end) block by block: parse(from, to) gets
// cache positions of the current block, cacheNext() caches the next block.
template <class Next, class Parse>
void parseCachedRange(const QuotationSource& s, int first, int end, Next cacheNext, Parse parse) {
    int start = first;
    while (true) {
        if (end < s.cachedNum || (end == s.cachedNum && end == s.rowNum)) {
            parse(start - s.batchStart, end - s.batchStart);
            return;
        }
        parse(start - s.batchStart, s.cachedNum - s.batchStart);
        cacheNext();
        start = s.batchStart;
        if (end < s.cachedNum) {
            parse(0, end - s.batchStart);
            return;
        }
    }
}

// The bar record of cache position i; every price through the simulator's
// scaling, so a null price (an unset limit) becomes 0.
inline void fillBarRecord(MatchingEnginePlugin::MidLowFreqHqInfo& bar, const QuotationSource& s, int i,
                          double scale, const BarLayout& layout) {
    using MatchingEnginePlugin::scalePrice;
    bar.tradeTime = s.cachedLong(BAR_COL_TIME, i);
    bar.open = scalePrice(s.cachedDouble(BAR_COL_OPEN, i), scale);
    bar.low = scalePrice(s.cachedDouble(BAR_COL_LOW, i), scale);
    bar.high = scalePrice(s.cachedDouble(BAR_COL_HIGH, i), scale);
    bar.close = scalePrice(s.cachedDouble(BAR_COL_CLOSE, i), scale);
    const long long volume = s.cachedLong(BAR_COL_VOLUME, i);
    bar.volume = volume == NULL_LONG ? 0 : volume;
    bar.upLimitPrice = scalePrice(s.cachedDouble(layout.upLimit, i), scale);
    bar.downLimitPrice = scalePrice(s.cachedDouble(layout.downLimit, i), scale);
}

// The account's simulator engine of kind E, or null when orders fill at once
// (matching mode 3); an engine dropped behind the backtest's back is an error.
template <class E>
E* derivativeSimulator(bool matchingModeThree, const ConstantSP& name) {
    if (matchingModeThree) return nullptr;
    MatchingEnginePlugin::MatchEngineSP found = MatchingEnginePlugin::SimulatorManager::findEngine(name);
    auto* engine = dynamic_cast<E*>(found.get());
    if (engine == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The matching engine of the backtest is gone.");
    return engine;
}

// derivativeSimulator kept between calls: the registry is searched again only
// when it changed or the engine value is another. The backtest holds the
// engine, so the kept pointer stays valid while the registry lists it.
template <class E>
class SimulatorHandle {
public:
    E* get(bool matchingModeThree, const ConstantSP& name) {
        if (matchingModeThree) return nullptr;
        const unsigned long long version = MatchingEnginePlugin::SimulatorManager::registryVersion();
        if (engine_ == nullptr || version != version_ || name.get() != name_) {
            engine_ = derivativeSimulator<E>(false, name);
            name_ = name.get();
            version_ = version;
        }
        return engine_;
    }

private:
    E* engine_ = nullptr;
    const Constant* name_ = nullptr;
    unsigned long long version_ = 0;
};

// The base's price slots of each row of a bar group, kept from the previous
// group: while the groups list the same symbols in the same order, a bar
// stores its prices without lookups. A price book never gives a slot back,
// so the slots hold.
struct BarPriceSlots {
    struct Row {
        std::string symbol;
        PriceBook::Slot last = PriceBook::NO_SLOT;
        PriceBook::Slot up = PriceBook::NO_SLOT;
        PriceBook::Slot down = PriceBook::NO_SLOT;
        PriceBook::Slot underlying = PriceBook::NO_SLOT;  // option bars
    };
    std::vector<Row> rows;
    size_t next = 0;  // the group's row being fed; reset at each group
};

// The last and limit prices of a bar row when orders fill at once (and the
// option's underlying price into `underlyings` when given), as the base's
// updateLastPrice and updatePriceTradeInfo store them. Only the plain case:
// false, with nothing stored, when the limits would store range prices, a
// multi-asset benchmark follows the price, or the symbol has no entries yet.
template <class Engine>
bool storeBarPricesBySlots(Engine& e, BarPriceSlots& slots, const QuotationSource& s, const std::string& symbol,
                           int i, const BarLayout& layout, PriceBook* underlyings, double underlying) {
    const double up = s.cachedDouble(layout.upLimit, i), down = s.cachedDouble(layout.downLimit, i);
    if (e.config().isMultiAssetAccount || up > 0 || down > 0) return false;
    const size_t k = slots.next++;
    if (k >= slots.rows.size()) slots.rows.resize(k + 1);
    BarPriceSlots::Row& row = slots.rows[k];
    if (row.last == PriceBook::NO_SLOT || row.symbol != symbol) {
        row.last = PriceBook::NO_SLOT;
        const PriceBook::Slot last = e.lastPrices().slotOf(symbol);
        const PriceBook::Slot upper = e.upLimitPrices().slotOf(symbol);
        const PriceBook::Slot lower = e.downLimitPrices().slotOf(symbol);
        if (last == PriceBook::NO_SLOT || upper == PriceBook::NO_SLOT || lower == PriceBook::NO_SLOT) return false;
        PriceBook::Slot under = PriceBook::NO_SLOT;
        if (underlyings != nullptr) {
            under = underlyings->slotOf(symbol);
            if (under == PriceBook::NO_SLOT) return false;
        }
        row.symbol = symbol;
        row.last = last;
        row.up = upper;
        row.down = lower;
        row.underlying = under;
    }
    e.lastPrices().at(row.last) = s.cachedDouble(BAR_COL_CLOSE, i);
    e.updateBenchmarkStartPrice(symbol);
    if (row.underlying != PriceBook::NO_SLOT) underlyings->at(row.underlying) = underlying;
    e.upLimitPrices().at(row.up) = up;
    e.downLimitPrices().at(row.down) = down;
    return true;
}

// One bar row's prices: into the simulator's bar handler as a scaled record,
// or, when orders fill at once, into the base's limit and range prices.
template <class Engine, class Bars>
void feedBarPrices(Engine& engine, Bars* bars, MatchingEnginePlugin::MidLowFreqHqInfo& record,
                   const QuotationSource& s, const std::string& symbol, int i,
                   const BarLayout& layout = BarLayout()) {
    if (bars == nullptr) {
        double low = s.cachedDouble(BAR_COL_LOW, i), high = s.cachedDouble(BAR_COL_HIGH, i);
        double up = s.cachedDouble(layout.upLimit, i), down = s.cachedDouble(layout.downLimit, i);
        GeneralQuotationCache cache;
        cache.low = &low;
        cache.high = &high;
        cache.upLimitPrice = &up;
        cache.downLimitPrice = &down;
        engine.updatePriceTradeInfo(symbol, cache, 0);
    } else {
        fillBarRecord(record, s, i, bars->priceScale(), layout);
        bars->insertMsg(symbol, record);
        engine.orders().deliverEach();
    }
}

// One snapshot row's limit prices into the base's limit checks, when orders
// fill at once.
template <class Engine>
void feedSnapshotLimits(Engine& engine, const QuotationSource& s, const std::string& symbol, int i) {
    double up = s.cachedDouble(SNAP_COL_UP_LIMIT, i), down = s.cachedDouble(SNAP_COL_DOWN_LIMIT, i);
    GeneralQuotationCache cache;
    cache.upLimitPrice = &up;
    cache.downLimitPrice = &down;
    engine.updatePriceTradeInfo(symbol, cache, 0);
}

// Refuses a snapshot table that has, in a row the backtest would handle
// (inside the universe and the trading-day window, not the end marker), a
// null lastPrice or a side deeper than the simulator's record holds.
void checkSnapshotRows(const TableSP& table, const std::unordered_set<std::string>& universe, int startDate,
                       int endDate);
// Refuses a bar table with a null open, low, high or close in a row the
// backtest would handle.
void checkBarRows(const TableSP& table, const std::unordered_set<std::string>& universe, int startDate,
                  int endDate);

namespace feeddetail {

inline long long quantity(long long q) { return q == NULL_LONG ? 0 : q; }

// llround for a finite value below 2^63 in magnitude, inline: truncate, then
// step away from zero when the dropped fraction is at least a half (x - t is
// exact for doubles).
inline long long roundHalfAway(double x) {
    long long t = static_cast<long long>(x);
    const double frac = x - static_cast<double>(t);
    t += (frac >= 0.5) - (frac <= -0.5);
    return t;
}

// scalePrice with the rounding inline; a null or NaN price, and a scaled
// price out of the integer range (llround's own result), go through
// scalePrice itself.
inline long long scaled(double price, double scale) {
    const double x = price * scale;
    if (price == NULL_DOUBLE || !(std::fabs(x) < 9.2e18)) return MatchingEnginePlugin::scalePrice(price, scale);
    return roundHalfAway(x);
}

// A level price: the smallest positive double stands for an empty level and becomes 0.
inline long long levelPrice(double price, double scale) {
    return scaled(price == std::numeric_limits<double>::min() ? 0.0 : price, scale);
}

// One side of the book: levels 1..count, at most the record's 50. Empty
// levels and null quantities become 0. The usual side goes through the bulk
// kernel; one with a null, NaN or very large price level by level.
inline int fillSide(long long* prices, long long* qtys, const double* rowPrices, const long long* rowQtys, int count,
                    double scale) {
    const int n = std::min(count, MatchingEnginePlugin::ExtraType::FUTURES_SNAPSHOT_LEVELS);
    if (!scaleLevelPrices(rowPrices, prices, n, scale))
        for (int k = 0; k < n; ++k) prices[k] = levelPrice(rowPrices[k], scale);
    for (int k = 0; k < n; ++k) qtys[k] = quantity(rowQtys[k]);
    return n;
}

// A null high or low (no trade yet) stays null, as the simulator's own
// snapshot conversion writes it.
inline long long extremePrice(double price, double scale) {
    return price == NULL_DOUBLE || std::isnan(price) ? NULL_LONG : scaled(price, scale);
}

}  // namespace feeddetail

// The snapshot record of cache position i (table row `row`): moves the level
// cursors to the row and checks the level arrays, bid side first; slots
// beyond a side's depth keep what an earlier row wrote.
inline void fillSnapshotRecord(MatchingEnginePlugin::ExtraType::FuturesSnapshotInfo& r, QuotationSource& s, int i,
                               int row, double scale) {
    using namespace feeddetail;
    s.nextTo(row);
    if (s.bidPriceIter.count() != s.bidQtyIter.count())
        throw RuntimeException("[PLUGIN::BACKTEST] the size of bid price and bid qty must be equal");
    if (s.offerPriceIter.count() != s.offerQtyIter.count())
        throw RuntimeException("[PLUGIN::BACKTEST] the size of offer price and offer qty must be equal");
    r.timestamp = s.cachedLong(SNAP_COL_TIME, i);
    r.offerDepth = fillSide(r.offerPrice, r.offerQty, s.offerPriceIter.values(), s.offerQtyIter.values(),
                            s.offerPriceIter.count(), scale);
    r.bidDepth = fillSide(r.bidPrice, r.bidQty, s.bidPriceIter.values(), s.bidQtyIter.values(),
                          s.bidPriceIter.count(), scale);
    r.totalBidQty = quantity(s.cachedLong(SNAP_COL_TOTAL_BID, i));
    r.totalOfferQty = quantity(s.cachedLong(SNAP_COL_TOTAL_OFFER, i));
    r.lastPrice = scaled(s.cachedDouble(SNAP_COL_LAST, i), scale);
    r.lowPrice = extremePrice(s.cachedDouble(SNAP_COL_LOW, i), scale);
    r.highPrice = extremePrice(s.cachedDouble(SNAP_COL_HIGH, i), scale);
    r.upLimitPrice = scaled(s.cachedDouble(SNAP_COL_UP_LIMIT, i), scale);
    r.downLimitPrice = scaled(s.cachedDouble(SNAP_COL_DOWN_LIMIT, i), scale);
}

}  // namespace BacktestPlugin
}  // namespace krv
