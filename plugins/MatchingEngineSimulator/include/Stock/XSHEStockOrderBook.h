// The Shenzhen stock exchange's level-2 order book of one symbol: market,
// limit and own-side-best order records, and the price cage of symbols
// starting with "3".
#pragma once

#include <string>

#include "Stock/StockOrderBook.h"

namespace krv {
namespace MatchingEnginePlugin {

class XSHEStockOrderBook : public StockOrderBook {
public:
    XSHEStockOrderBook(const std::string& symbol, long long prevClose)
        : StockOrderBook(XSHE_RULES, symbol, prevClose) {}
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
