/*
 * Turns quote tables and order tables into scaled integer records and feeds them to one handler
 * per symbol. handleQuote checks column types and required prices first, then moves a set of
 * column cursors down the rows together, fills the shared record_ and passes it to the symbol's
 * FuturesSnapshotHandler, which copies what it needs. handleUserOrder checks its own columns and
 * lets intakeUserOrders walk the rows, adding price, quantity and time in force through a
 * callback. Both multiply prices by priceScale_, so quotes and orders compare as integers of the
 * same unit.
 */
#include "Futures/FuturesSnapshotEngine.h"

#include <cmath>

#include "krv/exceptions.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const EngineTexts TEXTS = {"FuturesSnapshotEngine invalid Quote symbol vector",
                           "FuturesSnapshotEngine invalid UserOrder symbol vector"};

constexpr int LEVEL_LIMIT = ExtraType::FUTURES_SNAPSHOT_LEVELS;

// A row holds at most 50 levels a side; the cursors check only per block.
void checkLevelCount(int count, const char* name) {
    // A count equal to the limit passes. This has to run before fillSide, which writes count
    // entries into the record's arrays without a bound of its own.
    if (count > LEVEL_LIMIT)
        throw RuntimeException(std::string("[PLUGIN::MatchingEngineSimulator]: ") + name + " value size exceed limit size " +
                               std::to_string(LEVEL_LIMIT));
}

// The levels of one side: a null price ends the side, a null quantity offers nothing.
// Returns the side's depth; the levels the previous row held beyond it are cleared.
int fillSide(FuturesScaledPrice* prices, long long* qtys, const double* rowPrices, const long long* rowQtys, int count,
             double scale, int previousDepth) {
    // n ends as the new depth. With 5 levels in the previous row and 3 now, levels 0 to 2 are
    // overwritten and the next loop zeroes levels 3 and 4.
    int n = 0;
    for (; n < count; ++n) {
        const double p = rowPrices[n];
        // A level without a price ends the side even if later levels have one, so the stored
        // levels stay contiguous from index 0.
        if (p == NULL_DOUBLE || std::isnan(p)) break;
        // Rounding instead of truncating matters because a decimal price times the scale can land
        // just below the whole number it stands for.
        prices[n] = std::llround(p * scale);
        qtys[n] = rowQtys[n] == NULL_LONG ? 0 : rowQtys[n];
    }
    // The record is reused for the next row, which may belong to another symbol, so old levels
    // must not survive past the new depth.
    for (int i = n; i < previousDepth; ++i) prices[i] = qtys[i] = 0;
    return n;
}

long long quantity(long long q) { return q == NULL_LONG ? 0 : q; }

}  // namespace

FuturesSnapshotEngine::FuturesSnapshotEngine(EngineBuildContext& c)
    : FuturesEngine("MATCHING_ENGINE_SNAP", c, TEXTS),
      bidPrice_(LEVEL_LIMIT, "bid price"),
      offerPrice_(LEVEL_LIMIT, "offer price"),
      bidQty_(LEVEL_LIMIT, "bid qty"),
      offerQty_(LEVEL_LIMIT, "offer qty") {
    // The config and the column positions are read from the engine argument here, so both must be
    // filled in before construction.
    revertConfig(getArgument().config);
    takesTimeInForce_ = true;
    const FuturesSnapshotQuoteTableIndex& x = getArgument().futuresQuoteIndex;
    // The order of these positions must match the category and array lists in handleQuote, since
    // the check pairs them by index.
    levelColumns_ = {x.symbol, x.timestamp, x.bidPrice, x.bidQty, x.offerPrice, x.offerQty};
    scalarColumns_ = {x.totalBidQty, x.totalOfferQty, x.lastPrice, x.downLimitPrice, x.upLimitPrice};
    lastPriceColumn_ = {x.lastPrice};
}

FuturesSnapshotEngine::~FuturesSnapshotEngine() = default;

FuturesSnapshotEngine::HandlerSP FuturesSnapshotEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    // The config is handed over by address, not copied, so the engine argument must stay in place
    // for as long as the handler reads it.
    return std::make_shared<FuturesSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables, extraConfig,
                                                    orderDetailsLayout);
}

void FuturesSnapshotEngine::handleQuote(const ConstantSP& msg) {
    QuoteIntake intake(*this, readingQuotes_);
    const EngineArgument& arg = getArgument();
    const FuturesSnapshotQuoteTableIndex& x = arg.futuresQuoteIndex;
    TableSP table = createTableWithDataExtra(msg, arg.quoteColumnNames);
    static const std::vector<DATA_CATEGORY> levelCategories = {LITERAL, TEMPORAL, FLOATING, INTEGRAL, FLOATING, INTEGRAL};
    static const std::vector<bool> levelArrays = {false, false, true, true, true, true};
    static const std::vector<DATA_CATEGORY> scalarCategories = {INTEGRAL, INTEGRAL, FLOATING, FLOATING, FLOATING};
    static const std::vector<bool> scalarArrays(5, false);
    // Types are checked before a cursor is bound, so a wrong table is refused before one of its
    // rows reaches a handler.
    checkColumnsType(table, levelColumns_, levelCategories, levelArrays, -1);
    checkColumnsType(table, scalarColumns_, scalarCategories, scalarArrays, -1);
    ConstantSP symbols = table->getColumn(x.symbol);
    checkSymbolColumn(static_cast<const Vector&>(*symbols), TEXTS.badQuoteSymbols);
    // A null last price would cross every order at no price: the table is refused.
    checkRequiredPrices(table, lastPriceColumn_, x.symbol);
    symbol_.setVector(symbols);
    ConstantSP times = table->getColumn(x.timestamp);
    // The time reader is chosen once per table from the column itself, because the temporal type
    // may differ between tables.
    time_.setVector(times, MESUtil::timeReaderOf(times));
    totalBidQty_.setVector(table->getColumn(x.totalBidQty));
    totalOfferQty_.setVector(table->getColumn(x.totalOfferQty));
    lastPrice_.setVector(table->getColumn(x.lastPrice));
    highPrice_.setVector(table->getColumn(x.highPrice));
    lowPrice_.setVector(table->getColumn(x.lowPrice));
    upLimitPrice_.setVector(table->getColumn(x.upLimitPrice));
    downLimitPrice_.setVector(table->getColumn(x.downLimitPrice));
    bidPrice_.setVector(table->getColumn(x.bidPrice));
    offerPrice_.setVector(table->getColumn(x.offerPrice));
    bidQty_.setVector(table->getColumn(x.bidQty));
    offerQty_.setVector(table->getColumn(x.offerQty));
    const INDEX rows = table->getColumn(x.timestamp)->size();
    const double scale = priceScale_;
    // A null high or low (no trade yet) is kept as null; null limits mean none.
    auto extreme = [&](double p) { return p == NULL_DOUBLE || std::isnan(p) ? NULL_LONG : std::llround(p * scale); };
    ExtraType::FuturesSnapshotInfo& r = record_;
    FuturesSnapshotHandler* last = nullptr;
    long long epoch = handlerEpoch_;
    for (INDEX row = 0; row < rows; ++row) {
        // All cursors step exactly once per row. Leaving one out would pair its values with the
        // wrong row from then on.
        symbol_.next();
        time_.next();
        totalBidQty_.next();
        totalOfferQty_.next();
        lastPrice_.next();
        highPrice_.next();
        lowPrice_.next();
        upLimitPrice_.next();
        downLimitPrice_.next();
        bidPrice_.next();
        offerPrice_.next();
        bidQty_.next();
        offerQty_.next();
        // Price and quantity arrays are read by the same level index, so unequal lengths are
        // refused. A throw here ends the call at this row; earlier rows have already reached their
        // handlers.
        if (bidPrice_.count() != bidQty_.count()) throw RuntimeException("the size of bid price and bid qty must be equal");
        if (offerPrice_.count() != offerQty_.count())
            throw RuntimeException("the size of offer price and offer qty must be equal");
        checkLevelCount(bidPrice_.count(), "bid price");
        checkLevelCount(offerPrice_.count(), "offer price");
        r.timestamp = time_.value();
        r.totalBidQty = quantity(totalBidQty_.value());
        r.totalOfferQty = quantity(totalOfferQty_.value());
        r.lastPrice = std::llround(lastPrice_.value() * scale);
        r.highPrice = extreme(highPrice_.value());
        r.lowPrice = extreme(lowPrice_.value());
        r.upLimitPrice = scalePrice(upLimitPrice_.value(), scale);
        r.downLimitPrice = scalePrice(downLimitPrice_.value(), scale);
        // The depth passed in is the one the previous row left in the record, and the result
        // replaces it for the next row.
        r.bidDepth = fillSide(r.bidPrice, r.bidQty, bidPrice_.values(), bidQty_.values(), bidPrice_.count(), scale, r.bidDepth);
        r.offerDepth =
            fillSide(r.offerPrice, r.offerQty, offerPrice_.values(), offerQty_.values(), offerPrice_.count(), scale,
                     r.offerDepth);
        const KalvString& symbol = *symbol_.value();
        // Rows of one symbol often come in runs: the previous row's handler is reused.
        if (last == nullptr || last->getSymbol() != symbol) last = &handlerOf(symbol);
        {
            HandlerCall call(*this);
            last->insertQuote(r);
        }
        // The cached pointer holds no ownership. When the epoch has moved during the insert, the
        // pointer may no longer be valid, so the next row looks its handler up again.
        if (epoch != handlerEpoch_) {
            epoch = handlerEpoch_;
            last = nullptr;
        }
    }
}

ConstantSP FuturesSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    OutputsThenEngine hold(*this);
    const EngineArgument& arg = getArgument();
    const FuturesUserOrderTableIndex& x = arg.futuresUserOrderIndex;
    TableSP table = createTableWithDataExtra(msg, arg.userOrderColumnNames);
    static const std::vector<DATA_CATEGORY> categories = {LITERAL,  TEMPORAL, INTEGRAL, INTEGRAL,
                                                          INTEGRAL, FLOATING, INTEGRAL, INTEGRAL};
    static const std::vector<bool> arrays(categories.size(), false);
    auto check = columnChecks_.lend();
    std::vector<int>& positions = check->positions;
    // These eight positions follow the order of the categories above; a new column has to be added
    // to both lists at the same index.
    positions.assign({x.symbol, x.timestamp, x.orderType, x.direction, x.orderId, x.price, x.qty, x.timeInForce});
    checkColumnsType(table, positions, categories, arrays, -1);
    const double scale = priceScale_;
    // The braced list names the columns that intakeUserOrders needs; the callback reads the
    // remaining three fields of an order.
    return intakeUserOrders(table, {x.symbol, x.orderType, x.timestamp, x.direction, x.orderId}, returnIds,
                            [&](ResultSet& rs, FuturesUserOrderInfo& order) {
                                priceOrder(order, rs.getDouble(x.price), scale);
                                order.orderQty = rs.getLong(x.qty);
                                order.timeInForce = rs.getInt(x.timeInForce);
                            });
}

// Takes a record built by the caller, so its prices must already be scaled: no rounding or level
// check is done here as in handleQuote.
void FuturesSnapshotEngine::insertMsg(const std::string& symbol, ExtraType::FuturesSnapshotInfo& quote) {
    deliver(symbol, quote);
}

MatchEngineSP buildFuturesSnapshotEngine(EngineBuildContext& context) {
    // The column maps come first because the constructor copies quote column positions into its
    // check lists.
    readFuturesSnapshotColumnMaps(context);
    return new FuturesSnapshotEngine(context);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
