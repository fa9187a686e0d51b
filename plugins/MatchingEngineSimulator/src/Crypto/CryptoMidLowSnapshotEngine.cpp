/*
 * Turns tables of crypto bars and tables of user orders into calls on per-symbol handlers, with
 * prices and quantities held as 128-bit integers at one decimal scale. A quote table is checked as
 * a whole, copied into row records and delivered in one step at the end, while orders pass through
 * intakeUserOrders, which calls back for price and quantity. Limits set by symbol are brought to
 * the same scale. The builder reads the column maps first, because they yield the scale the engine
 * is constructed with.
 */
#include "Crypto/CryptoMidLowSnapshotEngine.h"

#include "Crypto/CryptoSnapshotEngine.h"
#include "MESUtil.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const EngineTexts TEXTS = {"CryptoMidLowSnapshotEngine invalid Quote symbol vector",
                           "CryptoMidLowSnapshotEngine invalid UserOrder symbol vector"};

// Only the null sentinel is replaced; it would otherwise take part in comparisons as if it were a
// number.
ScaledDecimal zeroIfNull(ScaledDecimal v) { return v == NULL_INT128_DECIMAL ? 0 : v; }

}  // namespace

// CRYPTO_MINUTE selects the minute engine name, and any other data type that gets here selects the
// day name.
CryptoMidLowSnapshotEngine::CryptoMidLowSnapshotEngine(EngineBuildContext& c,
                                                       const CryptoMidLowFreqTableIndex& barIndex,
                                                       const CryptoUserOrderTableIndex& orderIndex, int scale)
    : FuturesCryptoEngine(c.argument.config.dataType == CRYPTO_MINUTE ? "MATCHING_ENGINE_CRYPTO_MINUTE"
                                                                       : "MATCHING_ENGINE_CRYPTO_DAY",
                          c, TEXTS),
      barColumns_(barIndex),
      orderColumns_(orderIndex) {
    // A bar has no book: the open orders never carry queue positions.
    openOrderNames = SimulatorManager::OPEN_ORDER_NAMES;
    // Names and types describe the same columns, so a change to one list needs the matching change
    // to the other.
    openOrderTypes = SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    finishDecimalSetup(scale);
}

CryptoMidLowSnapshotEngine::~CryptoMidLowSnapshotEngine() = default;

CryptoMidLowSnapshotEngine::HandlerSP CryptoMidLowSnapshotEngine::makeHandler(const std::string& symbol) {
    // The handler is given the address of the engine's own config, not a copy, so the engine's
    // argument must outlive it.
    EngineArgument& arg = getArgument();
    return std::make_shared<CryptoMidLowSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables,
                                                         decimalScale_, extraConfig, orderDetailsLayout);
}

void CryptoMidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    OutputsThenEngine hold(*this);
    const CryptoMidLowFreqTableIndex& x = barColumns_;
    TableSP table = createTableWithDataExtra(msg, getArgument().quoteColumnNames);
    // The three lists run in parallel: entry n of the categories and of the array flags describes
    // column n. The 10 is the number of columns, so adding one means changing all three.
    checkColumnsType(table,
                     {x.symbol, x.symbolSource, x.tradeTime, x.open, x.low, x.high, x.close, x.volume, x.upLimitPrice,
                      x.downLimitPrice},
                     {LITERAL, LITERAL, TEMPORAL, DENARY, DENARY, DENARY, DENARY, DENARY, DENARY, DENARY},
                     std::vector<bool>(10, false), decimalScale_);
    checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)), TEXTS.badQuoteSymbols);
    // A null open, low, high or close would match at no price: the table is refused.
    checkRequiredPrices(table, {x.open, x.low, x.high, x.close}, x.symbol);
    ResultSet rs(table);
    auto lease = rows_.lend();
    std::vector<QuoteRow<CryptoMidFreqHqInfo>>& rows = *lease;
    // Rows are addressed by position below, so the vector gets its full size first. An empty table
    // gives size 0 and the loop is skipped.
    rows.resize(rs.rowCount);
    for (; rs.hasNext(); rs.next()) {
        QuoteRow<CryptoMidFreqHqInfo>& row = rows[rs.position];
        CryptoMidFreqHqInfo& bar = row.quote;
        // This keeps the address of the string, not a copy, so table and rs must stay alive until
        // deliverRows has returned.
        row.symbol = &rs.getString(x.symbol);
        bar.timestamp = rs.getTime(x.tradeTime);
        bar.open = rs.getDecimal128(x.open);
        bar.low = rs.getDecimal128(x.low);
        bar.high = rs.getDecimal128(x.high);
        bar.close = rs.getDecimal128(x.close);
        // A null volume offers nothing; null limits mean none.
        bar.volume = zeroIfNull(rs.getDecimal128(x.volume));
        bar.upLimitPrice = zeroIfNull(rs.getDecimal128(x.upLimitPrice));
        bar.downLimitPrice = zeroIfNull(rs.getDecimal128(x.downLimitPrice));
    }
    // Delivery starts only after the whole table has been read, so an exception while reading a
    // late row leaves no bar of this table delivered.
    deliverRows(rows);
}

ConstantSP CryptoMidLowSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    OutputsThenEngine hold(*this);
    const CryptoUserOrderTableIndex& x = orderColumns_;
    TableSP table = createTableWithDataExtra(msg, getArgument().userOrderColumnNames);
    checkColumnsType(table, {x.symbol, x.symbolSource, x.timestamp, x.orderType, x.direction, x.orderId},
                     {LITERAL, LITERAL, TEMPORAL, INTEGRAL, INTEGRAL, INTEGRAL}, std::vector<bool>(6, false), -1);
    // Price and quantity are checked apart from the other columns because they need the engine's
    // scale, where the call above passes -1.
    checkColumnsType(table, {x.price, x.qty}, {DENARY, DENARY}, {false, false}, decimalScale_);
    return intakeUserOrders(table, {x.symbol, x.orderType, x.timestamp, x.direction, x.orderId}, returnIds,
                            [&](ResultSet& rs, CryptoUserOrderInfo& order) {
                                // A null price reaches the order as 0, while a null quantity is
                                // passed on unchanged.
                                order.price = zeroIfNull(rs.getDecimal128(x.price));
                                order.orderQty = rs.getDecimal128(x.qty);
                            });
}

void CryptoMidLowSnapshotEngine::setLimitDataWithSymbol(const std::string& symbol, double up, double down) {
    // Both limits are converted before setPriceBand is entered, so if either cannot be held at the
    // scale, the throw leaves the band as it was.
    setPriceBand(symbol, decimalLimit(up, decimalScale_), decimalLimit(down, decimalScale_));
}

void CryptoMidLowSnapshotEngine::appendToHandles(CryptoUserOrderInfo& order, const std::string& symbol) {
    CryptoMidLowSnapshotHandler& handler = handlerOf(symbol);
    // The guard is created after the handler lookup and lives until the method returns, so it
    // spans the whole insertion.
    HandlerCall call(*this);
    handler.insertUserOrder(order);
}

void CryptoMidLowSnapshotEngine::updatePrice(const std::string& symbol, CryptoMidFreqHqInfo& bar) {
    deliver(symbol, bar);
}

MatchEngineSP buildCryptoMidLowSnapshotEngine(EngineBuildContext& context) {
    CryptoColumnMaps maps = readCryptoColumnMaps(context);
    // The same setter is registered by the snapshot builder; it finds out the engine type itself,
    // so it does not matter which crypto engine was built last.
    MatchingEngineSimulatorPlugin::setDecimalLimitSetter(setCryptoDecimalLimits);
    return new CryptoMidLowSnapshotEngine(context, maps.barIndex, maps.userOrderIndex, maps.decimalScale);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
