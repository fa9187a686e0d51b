// Pieces both derivative feeds share: walking a row range over the 1024-row
// cache blocks of a quotation source, and filling the simulator's bar record.
#pragma once

#include "DataSourceSources.h"
#include "MESExtraType.h"
#include "QuoteRecords.h"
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
                          double scale) {
    using MatchingEnginePlugin::scalePrice;
    bar.tradeTime = s.cachedLong(BAR_COL_TIME, i);
    bar.open = scalePrice(s.cachedDouble(BAR_COL_OPEN, i), scale);
    bar.low = scalePrice(s.cachedDouble(BAR_COL_LOW, i), scale);
    bar.high = scalePrice(s.cachedDouble(BAR_COL_HIGH, i), scale);
    bar.close = scalePrice(s.cachedDouble(BAR_COL_CLOSE, i), scale);
    const long long volume = s.cachedLong(BAR_COL_VOLUME, i);
    bar.volume = volume == NULL_LONG ? 0 : volume;
    bar.upLimitPrice = scalePrice(s.cachedDouble(BAR_COL_UP_LIMIT, i), scale);
    bar.downLimitPrice = scalePrice(s.cachedDouble(BAR_COL_DOWN_LIMIT, i), scale);
}

}  // namespace BacktestPlugin
}  // namespace krv
