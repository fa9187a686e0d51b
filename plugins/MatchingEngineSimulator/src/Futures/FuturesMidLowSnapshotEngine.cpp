/*
 * Takes tables of futures bars and of user orders and passes them to per-symbol handlers, with
 * prices brought to the engine's price scale. Bars are first copied into row records and then
 * delivered together, whereas orders go through intakeUserOrders with a callback for price and
 * quantity. Column positions come from the engine's argument, which the builder fills before
 * construction.
 */
#include "Futures/FuturesMidLowSnapshotEngine.h"

#include "MESUtil.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {
const EngineTexts TEXTS = {"FuturesMidLowSnapshotEngine invalid Quote symbol vector",
                           "FuturesMidLowSnapshotEngine invalid UserOrder symbol vector"};
}  // namespace

FuturesMidLowSnapshotEngine::FuturesMidLowSnapshotEngine(EngineBuildContext& c)
    : FuturesEngine("MATCHING_ENGINE_SNAP", c, TEXTS) {
    // A bar has no book: the open orders never carry queue positions.
    openOrderNames = SimulatorManager::OPEN_ORDER_NAMES;
    // These types belong to the names set above and must change along with them.
    openOrderTypes = SimulatorManager::OPEN_ORDER_TYPES;
    revertConfig(getArgument().config);
}

FuturesMidLowSnapshotEngine::~FuturesMidLowSnapshotEngine() = default;

FuturesMidLowSnapshotEngine::HandlerSP FuturesMidLowSnapshotEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    // The config is handed over by address, so the handlers see the engine's own copy and must not
    // outlive it.
    return std::make_shared<FuturesMidLowSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables,
                                                          extraConfig, orderDetailsLayout);
}

void FuturesMidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    OutputsThenEngine hold(*this);
    const EngineArgument& arg = getArgument();
    const MidLowFreqTableIndex& x = arg.midLowQuoteIndex;
    // Checks the columns and refuses a table with a null open, low, high or close.
    TableSP table = getTableForStockFuturesMinuteSnapshot(msg, arg);
    checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)), TEXTS.badQuoteSymbols);
    ResultSet rs(table);
    const double scale = priceScale_;
    auto lease = rows_.lend();
    std::vector<QuoteRow<MidLowFreqHqInfo>>& rows = *lease;
    // The loop writes by row position, so the vector must have its full size beforehand; with no
    // rows nothing is written.
    rows.resize(rs.rowCount);
    for (; rs.hasNext(); rs.next()) {
        QuoteRow<MidLowFreqHqInfo>& row = rows[rs.position];
        MidLowFreqHqInfo& bar = row.quote;
        // Only the address of the symbol is kept, which ties the row records to table and rs until
        // delivery is done.
        row.symbol = &rs.getString(x.symbol);
        bar.tradeTime = rs.getTime(x.tradeTime);
        bar.open = scalePrice(rs.getDouble(x.open), scale);
        bar.low = scalePrice(rs.getDouble(x.low), scale);
        bar.high = scalePrice(rs.getDouble(x.high), scale);
        bar.close = scalePrice(rs.getDouble(x.close), scale);
        // A null volume offers nothing; null limits mean none.
        const long long volume = rs.getLong(x.volume);
        // A volume of 500 stays 500, and the null sentinel becomes 0, so it cannot be taken for a
        // quantity.
        bar.volume = volume == NULL_LONG ? 0 : volume;
        bar.upLimitPrice = scalePrice(rs.getDouble(x.upLimitPrice), scale);
        bar.downLimitPrice = scalePrice(rs.getDouble(x.downLimitPrice), scale);
    }
    // Bars reach the handlers only after every row was converted, so a failure during conversion
    // leaves the handlers without any bar of this table.
    deliverRows(rows);
}

ConstantSP FuturesMidLowSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    OutputsThenEngine hold(*this);
    const EngineArgument& arg = getArgument();
    const UserOrderTableIndex& x = arg.userOrderIndex;
    TableSP table = getTableForStockFuturesUserOrder(msg, arg);
    const double scale = priceScale_;
    return intakeUserOrders(table, {x.symbol, x.orderType, x.timestamp, x.direction, x.orderId}, returnIds,
                            [&](ResultSet& rs, FuturesUserOrderInfo& order) {
                                // The price is converted through priceOrder with the same scale as
                                // the bars, so that orders and bars can be compared; the quantity
                                // is taken over as read.
                                priceOrder(order, rs.getDouble(x.price), scale);
                                order.orderQty = rs.getLong(x.qty);
                            });
}

void FuturesMidLowSnapshotEngine::appendToHandles(FuturesUserOrderInfo& order, const std::string& symbol) {
    FuturesMidLowSnapshotHandler& handler = handlerOf(symbol);
    // The guard stays in place until the order has been inserted and the method returns.
    HandlerCall call(*this);
    handler.insertUserOrder(order);
}

void FuturesMidLowSnapshotEngine::insertMsg(const std::string& symbol, MidLowFreqHqInfo& bar) { deliver(symbol, bar); }

MatchEngineSP buildFuturesMidLowSnapshotEngine(EngineBuildContext& context) {
    // This must come before the constructor call, since it stores in the context the column
    // positions that handleQuote and handleUserOrder use later.
    readStockColumnMaps(context);
    return new FuturesMidLowSnapshotEngine(context);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
