// The level-2 tick replay engines of the Shenzhen (XSHEStockTickEngine) and
// Shanghai (XSHGStockTickEngine) stock exchanges. An engine keeps one tick
// handler per symbol, created on the symbol's first row, turns message rows
// into tick records and user orders, and answers the registry's questions by
// asking its handlers. The two engines differ only in their handler and
// messages, gathered in StockTickEngine::Kind.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "Stock/StockTickHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockTickEngine : public MatchingEngineImp {
public:
    struct Kind {
        bool shanghai;
        const char* badQuoteSymbols;
        const char* badUserOrderSymbols;
    };

    ~StockTickEngine() override;

    void reset(bool cancelOpen) override;
    ConstantSP getAllSymbol() override;
    void stopMatchEngine(const std::string& symbol) override;
    ConstantSP getOpenOrders(const std::string& symbol) override;
    void setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice, double downLimitPrice) override;
    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;
    ConstantSP getSnapshotTable(const ConstantSP& symbols, bool allSymbols) override;

    // The handler of a symbol, created when missing (Shenzhen symbols
    // starting with "3" need their previous close for that).
    StockTickHandler& handlerOf(const std::string& symbol);

    // Per-symbol handlers. The stock backtest creates and feeds handlers here itself.
    std::unordered_map<std::string, std::shared_ptr<StockTickHandler>> handlers;

protected:
    StockTickEngine(const Kind& kind, EngineBuildContext& context);
    void dropHandlers() override;
    virtual std::shared_ptr<StockTickHandler> makeHandler(const std::string& symbol) = 0;

private:
    // Marks a call into the handlers. A handler's output table may call back
    // into the engine (a trade callback that submits an order, stops a symbol
    // or drops the engine); while any handler call runs, the handler map does
    // not change under the walks over it: handlers made then wait in
    // arrivals_, stops and drops are noted, and the outermost call applies
    // them when it ends.
    class HandlerCall {
    public:
        explicit HandlerCall(StockTickEngine& engine) : engine_(engine) { ++engine_.handlerCallDepth_; }
        ~HandlerCall() {
            if (--engine_.handlerCallDepth_ == 0 && engine_.hasDeferredHandlerChanges())
                engine_.applyDeferredHandlerChanges();
        }
        HandlerCall(const HandlerCall&) = delete;
        HandlerCall& operator=(const HandlerCall&) = delete;

    private:
        StockTickEngine& engine_;
    };
    bool hasDeferredHandlerChanges() const { return !arrivals_.empty() || !departures_.empty() || dropAllHandlers_; }
    void applyDeferredHandlerChanges();

    // Refuses the whole quote table, naming the symbol and the row, when an
    // order or trade record has a null or non-positive quantity, or when its
    // orders would take a book past the largest quantity. Returns the
    // quantity the table's orders add.
    __int128 checkQuantities(const Vector& symbols, const Vector& sourceTypes, const Vector& orderTypes,
                             const Vector& qtys, INDEX rows, int* stBuf, int* otBuf, long long* qBuf);

    const Kind& kind_;
    std::vector<StockTickHandler*> handlerCache_;
    // No book holds more than this; grows by what each accepted quote table
    // adds, is worked out exactly when a table would pass it, and is 0 again
    // after a reset.
    long long restingBound_ = 0;
    int handlerCallDepth_ = 0;
    std::vector<std::pair<std::string, std::shared_ptr<StockTickHandler>>> arrivals_;
    std::vector<std::string> departures_;
    bool dropAllHandlers_ = false;
    bool readingQuotes_ = false;
    // Grows whenever handlers leave the map, so that pointers kept to them are renewed.
    long long handlerEpoch_ = 0;
};

class XSHEStockTickEngine : public StockTickEngine {
public:
    explicit XSHEStockTickEngine(EngineBuildContext& context);
    // The previous close x1000 of a symbol starting with "3", else 0. Throws
    // "Can't find the previous close price for <symbol>" when there is none.
    PriceX1000 getPreClose(const std::string& symbol);

protected:
    std::shared_ptr<StockTickHandler> makeHandler(const std::string& symbol) override;
};

class XSHGStockTickEngine : public StockTickEngine {
public:
    explicit XSHGStockTickEngine(EngineBuildContext& context);

protected:
    std::shared_ptr<StockTickHandler> makeHandler(const std::string& symbol) override;
};

// The factory's builder of data type 0: Shanghai for "XSHG", Shenzhen otherwise.
MatchEngineSP buildStockTickEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
