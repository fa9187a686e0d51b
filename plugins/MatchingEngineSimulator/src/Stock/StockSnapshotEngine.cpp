/*
 * Turns a table of stock snapshot quotes into one record per row and hands each record to the
 * handler of the row's symbol. The two exchanges share this code and differ by a Kind, which picks
 * the handler class and the error texts. handleQuote binds one reader to each column it needs and
 * then moves the readers forward together, so they must stay on the same row. A single record is
 * refilled for each row, and a handler may take its trade storage. buildStockSnapshotEngine is the
 * entry point: it reads the column maps and checks the depth before it creates an engine.
 */
#include "Stock/StockSnapshotEngine.h"

#include "krv/exceptions.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const StockSnapshotEngine::Kind XSHE_KIND = {false, "XSHEStockSnapshotEngine invalid Quote symbol vector",
                                             "XSHEStockSnapshotEngine invalid UserOrder symbol vector"};
const StockSnapshotEngine::Kind XSHG_KIND = {true, "XSHGStockSnapshotEngine invalid Quote symbol vector",
                                             "XSHGStockSnapshotEngine invalid UserOrder symbol vector"};

// Given to the four level readers and also used as the upper bound of depth, so a change here
// moves both.
constexpr int LEVEL_LIMIT = 50;
constexpr int TRADE_LIMIT = 1000000;

}  // namespace

// The base class gets the text for bad user order symbols; the one for quotes stays in kind_ until
// handleQuote needs it.
StockSnapshotEngine::StockSnapshotEngine(const Kind& kind, EngineBuildContext& c)
    : HandlerMapEngine("MATCHING_ENGINE_SNAP", c, kind.badUserOrderSymbols),
      kind_(kind),
      bidPrice_(LEVEL_LIMIT, "bid price"),
      offerPrice_(LEVEL_LIMIT, "offer price"),
      tradePrice_(TRADE_LIMIT, "trade price"),
      bidQty_(LEVEL_LIMIT, "bid qty"),
      offerQty_(LEVEL_LIMIT, "offer qty"),
      tradeQty_(TRADE_LIMIT, "trade qty") {
    revertConfig(getArgument().config);
}

StockSnapshotEngine::~StockSnapshotEngine() = default;

// Handlers get the address of the engine's config rather than a copy, so the argument has to
// outlive them.
StockSnapshotEngine::HandlerSP StockSnapshotEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    if (kind_.shanghai)
        return std::make_shared<XSHGStockSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables,
                                                          extraConfig, orderDetailsLayout);
    return std::make_shared<XSHEStockSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables, extraConfig,
                                                      orderDetailsLayout);
}

void StockSnapshotEngine::handleQuote(const ConstantSP& msg) {
    // Named so that it lives until the method returns, also when a row below throws.
    QuoteIntake intake(*this, readingQuotes_);
    const EngineArgument& arg = getArgument();
    const SnapshotQuoteTableIndex& x = arg.snapshotQuoteIndex;
    TableSP table = getStockTableForSnapshot(msg, arg);
    ConstantSP symbols = table->getColumn(x.symbol);
    checkSymbolColumn(static_cast<const Vector&>(*symbols), kind_.badQuoteSymbols);
    symbol_.setVector(symbols);
    ConstantSP times = table->getColumn(x.timestamp);
    // How to read a time is settled once per message from the column, not again for each row.
    time_.setVector(times, MESUtil::timeReaderOf(times));
    totalBidQty_.setVector(table->getColumn(x.totalBidQty));
    totalOfferQty_.setVector(table->getColumn(x.totalOfferQty));
    lastPrice_.setVector(table->getColumn(x.lastPrice));
    // A negative index means there is no such column. The reader then gets an empty pointer and is
    // still advanced with the others, but its value is not read: the loop writes 0 for the limit
    // instead.
    upLimitPrice_.setVector(x.upLimitPrice < 0 ? ConstantSP() : table->getColumn(x.upLimitPrice));
    downLimitPrice_.setVector(x.downLimitPrice < 0 ? ConstantSP() : table->getColumn(x.downLimitPrice));
    bidPrice_.setVector(table->getColumn(x.bidPrice));
    offerPrice_.setVector(table->getColumn(x.offerPrice));
    bidQty_.setVector(table->getColumn(x.bidQty));
    offerQty_.setVector(table->getColumn(x.offerQty));
    const bool withTrades = arg.config.matchingMode == 2;
    if (withTrades) {
        tradePrice_.setVector(table->getColumn(x.tradePrice));
        tradeQty_.setVector(table->getColumn(x.tradeQty));
    }
    const INDEX rows = symbols->size();
    ExtraType::HqSnapshotInfo& r = record_;
    auto quantity = [](long long q) { return q == NULL_LONG ? 0 : q; };
    StockSnapshotHandler* last = nullptr;
    // Remembered to notice that a delivery changed the handler map; the raw pointer in last may be
    // reused only while this number stays the same.
    long long epoch = handlerEpoch_;
    for (INDEX row = 0; row < rows; ++row) {
        symbol_.next();
        time_.next();
        totalBidQty_.next();
        totalOfferQty_.next();
        lastPrice_.next();
        bidPrice_.next();
        offerPrice_.next();
        bidQty_.next();
        offerQty_.next();
        upLimitPrice_.next();
        downLimitPrice_.next();
        if (withTrades) {
            tradePrice_.next();
            tradeQty_.next();
        }
        r.timestamp = time_.value();
        // A null total offers nothing; null limits mean none.
        r.totalBidQty = quantity(totalBidQty_.value());
        r.totalOfferQty = quantity(totalOfferQty_.value());
        r.lastPrice = toPriceX1000(lastPrice_.value());
        r.upLimitPrice = x.upLimitPrice < 0 ? 0 : toPriceX1000(upLimitPrice_.value());
        r.downLimitPrice = x.downLimitPrice < 0 ? 0 : toPriceX1000(downLimitPrice_.value());
        // A mismatch ends the whole message. Rows before this one have already been delivered and
        // are not taken back.
        if (bidPrice_.count() != bidQty_.count()) throw RuntimeException("the size of bid price and bid qty must be equal");
        if (offerPrice_.count() != offerQty_.count())
            throw RuntimeException("the size of offer price and offer qty must be equal");
        const KalvString& symbol = *symbol_.value();
        ExtraType::fillSnapshotLevels(r, symbol, bidPrice_.values(), bidQty_.values(), bidPrice_.count(),
                                      offerPrice_.values(), offerQty_.values(), offerPrice_.count());
        // The record is shared by all rows, so the count has to restart here.
        r.trades.matchedCount = 0;
        if (withTrades) {
            const int n = tradePrice_.count();
            if (n != tradeQty_.count()) throw RuntimeException("the size of trade price and trade qty must be equal");
            // Sized anew for each row, because takeSnapshot in the handler swaps these vectors out
            // and leaves empty ones behind. With n at 0 both end up empty.
            r.trades.tradePrice.resize(n);
            r.trades.tradeQty.resize(n);
            const double* prices = tradePrice_.values();
            const long long* qtys = tradeQty_.values();
            for (int i = 0; i < n; ++i) {
                r.trades.tradePrice[i] = toPriceX1000(prices[i]);
                r.trades.tradeQty[i] = quantity(qtys[i]);
            }
        }
        // Rows of one symbol often come in runs: the previous row's handler is reused.
        if (last == nullptr || last->getSymbol() != symbol) last = &handlerOf(symbol);
        deliverQuote(last, r, r.timestamp);
        if (epoch != handlerEpoch_) {
            // Handlers left the map: look every symbol up again.
            epoch = handlerEpoch_;
            last = nullptr;
        }
    }
}

XSHEStockSnapshotEngine::XSHEStockSnapshotEngine(EngineBuildContext& context) : StockSnapshotEngine(XSHE_KIND, context) {}

XSHGStockSnapshotEngine::XSHGStockSnapshotEngine(EngineBuildContext& context) : StockSnapshotEngine(XSHG_KIND, context) {}

// The column maps are read first and depth is checked next, so a bad depth throws before an engine
// exists. Depths 1 and 50 pass, 0 and 51 are refused.
MatchEngineSP buildStockSnapshotEngine(EngineBuildContext& context) {
    readStockColumnMaps(context);
    // A snapshot holds at most LEVEL_LIMIT levels a side; the order details
    // with snapshot show `depth` of them.
    const int depth = context.argument.config.depth;
    if (depth < 1 || depth > LEVEL_LIMIT)
        throw IllegalArgumentException("createMatchEngine", "depth must be between 1 and " +
                                                                std::to_string(LEVEL_LIMIT) + ", not " +
                                                                std::to_string(depth) + ".");
    // XSHG is the one name tested; every other value ends up with the XSHE engine.
    if (context.argument.exchange == "XSHG") return new XSHGStockSnapshotEngine(context);
    return new XSHEStockSnapshotEngine(context);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
