// The Shanghai stock exchange's level-2 order book of one symbol: limit order
// records only, no price cage, and trades that may name an order the book
// does not hold (such a trade is a market-order trade).
#pragma once

#include <string>

#include "Stock/StockOrderBook.h"

namespace krv {
namespace MatchingEnginePlugin {

class XSHGStockOrderBook : public StockOrderBook {
public:
    explicit XSHGStockOrderBook(const std::string& symbol) : StockOrderBook(XSHG_RULES, symbol, 0) {}
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
