// The level-2 tick replay engines of the Shenzhen (XSHEStockTickEngine) and
// Shanghai (XSHGStockTickEngine) stock exchanges. An engine keeps one tick
// handler per symbol, created on the symbol's first row, turns message rows
// into tick records and user orders, and answers the registry's questions by
// asking its handlers. The two engines differ only in their handler and
// messages, gathered in StockTickEngine::Kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HandlerMapEngine.h"
#include "SimulatorPlugin.h"
#include "Stock/StockTickHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockTickEngine : public HandlerMapEngine<StockTickHandler> {
public:
    struct Kind {
        bool shanghai;
        const char* badQuoteSymbols;
        const char* badUserOrderSymbols;
    };

    ~StockTickEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    ConstantSP getSnapshotTable(const ConstantSP& symbols, bool allSymbols) override;
    // The 13 empty columns of a snapshot table (SimulatorManager::SNAPSHOT_OUTPUT_NAMES).
    // Throws as getSnapshotTable does when the engine writes no snapshots.
    std::vector<ConstantSP> newSnapshotColumns();
    // Appends the current snapshot row of each listed symbol that has a handler
    // to columns of newSnapshotColumns(), which may be reused emptied; with
    // capacity for the rows, nothing is allocated.
    void appendSnapshots(const std::vector<const std::string*>& symbols, std::vector<ConstantSP>& columns);

protected:
    StockTickEngine(const Kind& kind, EngineBuildContext& context);
    void resetEngineState() override { restingBound_ = 0; }

private:
    // Refuses the whole quote table, naming the symbol and the row, when an
    // order or trade record has a null or non-positive quantity, a limit
    // order or deal has a negative price, an order that enters the book has
    // a direction other than 1 (buy) or 2 (sell), or when its orders would
    // take a book past the largest quantity. Returns the quantity the
    // table's orders add.
    __int128 checkRecords(const Vector& symbols, const Vector& sourceTypes, const Vector& orderTypes,
                          const Vector& qtys, const Vector& prices, const Vector& directions, INDEX rows);

    // On the Shenzhen tape, which shows every order before it trades:
    // refuses the whole quote table, naming the symbol and the row, when a
    // trade names an order that neither its book nor an earlier row of the
    // table holds (applied, such a trade would leave its resting order whole).
    void checkTradedOrders(const Vector& symbols, const Vector& sourceTypes, const Vector& orderTypes,
                           const Vector& buyNos, const Vector& sellNos, const Vector& directions,
                           const Vector& seqNums, INDEX rows);

    const Kind& kind_;
    std::vector<StockTickHandler*> handlerCache_;
    // No book holds more than this; grows by what each accepted quote table
    // adds, is worked out exactly when a table would pass it, and is 0 again
    // after a reset.
    long long restingBound_ = 0;
    bool readingQuotes_ = false;
    // The columns of the quote message being read (or the last one).
    std::vector<ConstantSP> quoteColumns_;

protected:
    // The book picture the handlers lend for snapshot rows and sweeps.
    const std::shared_ptr<BookSnapshotScratch> bookScratch_ = std::make_shared<BookSnapshotScratch>();
};

class XSHEStockTickEngine : public StockTickEngine {
public:
    explicit XSHEStockTickEngine(EngineBuildContext& context);
    // The previous close x1000 of a symbol starting with "3", else 0. Throws
    // "Can't find the previous close price for <symbol>" when there is none.
    PriceX1000 getPreClose(const std::string& symbol);

protected:
    HandlerSP makeHandler(const std::string& symbol) override;
};

class XSHGStockTickEngine : public StockTickEngine {
public:
    explicit XSHGStockTickEngine(EngineBuildContext& context);

protected:
    HandlerSP makeHandler(const std::string& symbol) override;
};

// The factory's builder of data type 0: Shanghai for "XSHG", Shenzhen otherwise.
MatchEngineSP buildStockTickEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
