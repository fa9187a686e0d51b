/*
 * Feeds order-book snapshots and user orders to per-symbol handlers, reading the quote columns in
 * blocks instead of row by row through a ResultSet. For each quote row handleQuote refills the one
 * member record_ and passes it to the symbol's handler before the next row overwrites it. Orders
 * take the shared intakeUserOrders path, with a callback for price, quantity and time in force.
 * The limit helpers at namespace level, decimalLimit and setCryptoDecimalLimits, also serve the
 * bar engine.
 */
#include "Crypto/CryptoSnapshotEngine.h"

#include <cmath>

#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const EngineTexts TEXTS = {"CryptoSnapshotEngine invalid Quote symbol vector",
                           "CryptoSnapshotEngine invalid UserOrder symbol vector"};

// The scalar decimal columns read per block, in the order of their scratch buffers.
enum ScalarColumn { LAST, HIGH, LOW, UP, DOWN, TOTAL_BID, TOTAL_OFFER, SCALAR_COLUMNS };

// Returns the column as an array vector, or throws with the column's name when it is a plain one.
// The result is a reference and does not own the column, so the table must be kept alive while it
// is used.
const FastArrayVector& levelColumn(const TableSP& table, int col) {
    ConstantSP v = table->getColumn(col);
    const FastArrayVector* av = dynamic_cast<const FastArrayVector*>(v.get());
    if (av == nullptr)
        throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: " + table->getColumnName(col) +
                               " must be an array vector.");
    return *av;
}

// The values [begin, begin + count) of a level column into `out`; a null becomes 0.
void readLevels(const Vector& values, INDEX begin, int count, int scale, std::vector<ScaledDecimal>& out) {
    // Resizing comes first so that out.data() has room for the read, and so that levels of the
    // previous row disappear: after a row of 10 levels, a row of 3 leaves exactly 3. With a count
    // of 0 the result is an empty vector and the column is not read.
    out.resize(count);
    if (count == 0) return;
    values.getDecimal128(begin, count, scale, out.data());
    for (ScaledDecimal& v : out)
        if (v == NULL_INT128_DECIMAL) v = 0;
}

ScaledDecimal zeroIfNull(ScaledDecimal v) { return v == NULL_INT128_DECIMAL ? 0 : v; }

}  // namespace

// Brings a limit given as a double to the engine's integer form: 101.5 at scale 2 becomes 10150.
// Null and NaN both become 0, the same value a null limit in a quote row gets. A value that does
// not fit throws instead of being cut off.
ScaledDecimal decimalLimit(double value, int scale) {
    if (value == NULL_DOUBLE || std::isnan(value)) return 0;
    int128 raw = 0;
    if (!decimal_util::fromDouble(value, scale, raw))
        throw RuntimeException("The limit price " + std::to_string(value) + " cannot be held at scale " +
                               std::to_string(scale) + ".");
    return raw;
}

CryptoSnapshotEngine::CryptoSnapshotEngine(EngineBuildContext& c, const CryptoSnapshotQuoteTableIndex& quoteIndex,
                                           const CryptoUserOrderTableIndex& orderIndex, int scale)
    : FuturesCryptoEngine("MATCHING_ENGINE_CRYPTO_SNAPSHOT", c, TEXTS),
      quoteColumns_(quoteIndex),
      orderColumns_(orderIndex) {
    const CryptoSnapshotQuoteTableIndex& x = quoteColumns_;
    // The order here must match levelCategories and levelArrays in handleQuote, which pair a type
    // and an array flag with each position. The list is built once because the positions do not
    // change between quote tables.
    levelColumns_ = {x.symbol, x.symbolSource, x.timestamp, x.bidPrice, x.bidQty, x.offerPrice, x.offerQty};
    scalarColumns_ = {x.totalBidQty, x.totalOfferQty, x.lastPrice, x.downLimitPrice, x.upLimitPrice};
    lastPriceColumn_ = {x.lastPrice};
    // With queue positions switched on, the open orders need the wider list of types; any non-zero
    // setting counts as on.
    const bool withPosition = getArgument().config.outputQueuePosition != 0;
    openOrderTypes = withPosition ? SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION
                                  : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    finishDecimalSetup(scale);
}

CryptoSnapshotEngine::~CryptoSnapshotEngine() = default;

CryptoSnapshotEngine::HandlerSP CryptoSnapshotEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    return std::make_shared<CryptoSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables,
                                                   decimalScale_, extraConfig, orderDetailsLayout);
}

void CryptoSnapshotEngine::handleQuote(const ConstantSP& msg) {
    // Declared first, so it is destroyed last, after the table and the column pointers below have
    // been released, and also when a check throws.
    QuoteIntake intake(*this, readingQuotes_);
    const CryptoSnapshotQuoteTableIndex& x = quoteColumns_;
    const int scale = decimalScale_;
    TableSP table = createTableWithDataExtra(msg, getArgument().quoteColumnNames);
    // These lists are the same for every engine and are built once. The scale is not among them,
    // since it differs from engine to engine.
    static const std::vector<DATA_CATEGORY> levelCategories = {LITERAL, LITERAL, TEMPORAL, DENARY,
                                                               DENARY,  DENARY,  DENARY};
    static const std::vector<bool> levelArrays = {false, false, false, true, true, true, true};
    static const std::vector<DATA_CATEGORY> scalarCategories(5, DENARY);
    static const std::vector<bool> scalarArrays(5, false);
    checkColumnsType(table, levelColumns_, levelCategories, levelArrays, scale);
    checkColumnsType(table, scalarColumns_, scalarCategories, scalarArrays, scale);
    ConstantSP symbols = table->getColumn(x.symbol);
    checkSymbolColumn(static_cast<const Vector&>(*symbols), TEXTS.badQuoteSymbols);
    // A null last price would cross every order at no price: the table is refused.
    checkRequiredPrices(table, lastPriceColumn_, x.symbol);
    const FastArrayVector* levels[4] = {&levelColumn(table, x.bidPrice), &levelColumn(table, x.bidQty),
                                        &levelColumn(table, x.offerPrice), &levelColumn(table, x.offerQty)};
    VectorSP levelValues[4], levelEnds[4];
    for (int k = 0; k < 4; ++k) {
        // An array column is stored as one flat vector of values plus the running end of each row.
        // With ends 3 and 5, row 0 owns values 0 to 2 and row 1 owns values 3 and 4.
        levelValues[k] = levels[k]->getValueVector();
        levelEnds[k] = levels[k]->getIndexVector();
    }
    // The order must follow the ScalarColumn enum, because the loop below reads scalars[LAST],
    // scalars[HIGH] and so on by those indices.
    const int scalarCols[SCALAR_COLUMNS] = {x.lastPrice, x.highPrice, x.lowPrice, x.upLimitPrice, x.downLimitPrice,
                                            x.totalBidQty, x.totalOfferQty};
    const Vector& times = static_cast<const Vector&>(*table->getColumn(x.timestamp));
    const INDEX rows = times.size();
    const MESUtil::LongBlockReader readTimes = MESUtil::timeReaderOf(times);
    // The symbol reader moves in step with the rows: it is attached once here and advanced exactly
    // once per row, across block borders too.
    symbol_.setVector(symbols);
    // Scratch columns: 0..6 the scalar decimals, 7 the times, 8..11 the level row ends.
    constexpr int TIME_SCRATCH = SCALAR_COLUMNS, ENDS_SCRATCH = SCALAR_COLUMNS + 1;
    CryptoSnapshotInfoExtra& r = record_;
    // The row loop never fills the trade lists, so clearing them once per table is enough; the
    // fields it does assign are overwritten in each row.
    r.tradePrice.clear();
    r.tradeQty.clear();
    // Remembers the handler of the previous row, so a run of rows with the same symbol needs a
    // single lookup. The epoch tells when that pointer may no longer be used.
    CryptoSnapshotHandler* last = nullptr;
    long long epoch = handlerEpoch_;
    // Works through the table in blocks that fit the scratch buffers. If a block held 1024 rows, a
    // table of 2500 would be read at 0, 1024 and 2048, the last block having 452 rows.
    for (INDEX start = 0; start < rows; start += MatchEngine::SCRATCH_ROWS) {
        const int len = static_cast<int>(std::min<INDEX>(MatchEngine::SCRATCH_ROWS, rows - start));
        const long long* t = readTimes(times, start, len, columnScratch<long long>(TIME_SCRATCH));
        const int128* scalars[SCALAR_COLUMNS];
        // Each column has a scratch buffer of its own, because all the pointers are in use
        // together while the rows of the block are read.
        for (int k = 0; k < SCALAR_COLUMNS; ++k)
            scalars[k] = static_cast<const Vector&>(*table->getColumn(scalarCols[k]))
                             .getDecimal128Const(start, len, scale, columnScratch<int128>(k));
        const int* ends[4];
        int begins[4];
        for (int k = 0; k < 4; ++k) {
            ends[k] = levelEnds[k]->getIntConst(start, len, columnScratch<int>(ENDS_SCRATCH + k));
            // A block starts where the row before it ended, so the last end of the previous block
            // is read again; the first block has no such row and starts at 0.
            begins[k] = start == 0 ? 0 : levelEnds[k]->getInt(start - 1);
        }
        for (int i = 0; i < len; ++i) {
            symbol_.next();
            int count[4];
            for (int k = 0; k < 4; ++k) {
                // The number of levels is the row's end less its begin: with begin 3 and end 5 the
                // row has 2 levels. Bid and offer sides may differ in depth, but price and
                // quantity of one side may not.
                count[k] = ends[k][i] - begins[k];
            }
            if (count[0] != count[1]) throw RuntimeException("the number of bidPrice and bidQty must be equal. ");
            if (count[2] != count[3]) throw RuntimeException("the number of offerPrice and offerQty must be equal. ");
            // Exactly MAX_LEVELS levels are accepted. These checks run row by row, so the rows
            // ahead of a refused one have already reached their handlers.
            if (count[0] > MAX_LEVELS || count[2] > MAX_LEVELS)
                throw RuntimeException("the number of bidPrice, offerPrice, bidQty, offerQty must be less than " +
                                       std::to_string(MAX_LEVELS));
            readLevels(*levelValues[0], begins[0], count[0], scale, r.bidPrice);
            readLevels(*levelValues[1], begins[1], count[1], scale, r.bidQty);
            readLevels(*levelValues[2], begins[2], count[2], scale, r.offerPrice);
            readLevels(*levelValues[3], begins[3], count[3], scale, r.offerQty);
            // Moves on to the next row only after all four columns were read, since readLevels
            // needs the old begins.
            for (int k = 0; k < 4; ++k) begins[k] = ends[k][i];
            r.timestamp = t[i];
            r.lastPrice = scalars[LAST][i];
            // A null high or low (no trade yet) stays null; null limits and totals read as 0.
            r.highPrice = scalars[HIGH][i];
            r.lowPrice = scalars[LOW][i];
            r.upLimitPrice = zeroIfNull(scalars[UP][i]);
            r.downLimitPrice = zeroIfNull(scalars[DOWN][i]);
            r.totalBidQty = zeroIfNull(scalars[TOTAL_BID][i]);
            r.totalOfferQty = zeroIfNull(scalars[TOTAL_OFFER][i]);
            const KalvString& symbol = *symbol_.value();
            // A lookup is needed for the first row, after a change of symbol and after the epoch
            // check below has dropped the pointer.
            if (last == nullptr || last->getSymbol() != symbol) last = &handlerOf(symbol);
            {
                // The inner braces end this guard before the epoch is compared, so that a change
                // made while it is being destroyed is noticed as well.
                HandlerCall call(*this);
                last->insertQuote(r);
            }
            // When the epoch has moved during the call, the remembered handler may be gone;
            // dropping it forces a new lookup even if the next row has the same symbol.
            if (epoch != handlerEpoch_) {
                epoch = handlerEpoch_;
                last = nullptr;
            }
        }
    }
}

// Checks an order table in three steps because only price and quantity depend on the engine's
// scale. Unlike the bar engine, this one also requires an integral time-in-force column.
TableSP CryptoSnapshotEngine::getCryptoTableForUserOrder(const ConstantSP& msg) {
    const CryptoUserOrderTableIndex& x = orderColumns_;
    TableSP table = createTableWithDataExtra(msg, getArgument().userOrderColumnNames);
    checkColumnsType(table, {x.symbol, x.symbolSource, x.timestamp, x.orderType, x.direction, x.orderId},
                     {LITERAL, LITERAL, TEMPORAL, INTEGRAL, INTEGRAL, INTEGRAL},
                     {false, false, false, false, false, false}, -1);
    checkColumnsType(table, {x.price, x.qty}, {DENARY, DENARY}, {false, false}, decimalScale_);
    checkColumnsType(table, {x.timeInForce}, {INTEGRAL}, {false}, -1);
    return table;
}

ConstantSP CryptoSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    OutputsThenEngine hold(*this);
    const CryptoUserOrderTableIndex& x = orderColumns_;
    TableSP table = getCryptoTableForUserOrder(msg);
    return intakeUserOrders(table, {x.symbol, x.orderType, x.timestamp, x.direction, x.orderId}, returnIds,
                            [&](ResultSet& rs, CryptoUserOrderInfo& order) {
                                // Only the price is turned from null into 0; quantity and time in
                                // force are handed over as read.
                                order.price = zeroIfNull(rs.getDecimal128(x.price));
                                order.orderQty = rs.getDecimal128(x.qty);
                                order.timeInForce = rs.getInt(x.timeInForce);
                            });
}

void CryptoSnapshotEngine::setLimitDataWithSymbol(const std::string& symbol, double up, double down) {
    // The conversions run before the call, so a limit that cannot be held leaves the symbol's band
    // untouched.
    setPriceBand(symbol, decimalLimit(up, decimalScale_), decimalLimit(down, decimalScale_));
}

void CryptoSnapshotEngine::updatePrice(const std::string& symbol, CryptoSnapshotInfoExtra& quote) {
    deliver(symbol, quote);
}

// Finds the concrete engine by trying the two crypto types in turn, as the caller has only the
// base class. A new crypto engine needs a branch here, or its limits end in the exception.
void setCryptoDecimalLimits(MatchEngine& engine, const TableSP& table) {
    if (auto* snapshot = dynamic_cast<CryptoSnapshotEngine*>(&engine))
        snapshot->setDecimalLimitData(table);
    else if (auto* bars = dynamic_cast<CryptoMidLowSnapshotEngine*>(&engine))
        bars->setDecimalLimitData(table);
    else
        throw RuntimeException("The engine " + engine.getEngineName() + " is not a crypto engine.");
}

MatchEngineSP buildCryptoSnapshotEngine(EngineBuildContext& context) {
    // The maps come first: the constructor needs both the column positions and the decimal scale
    // that they carry.
    CryptoColumnMaps maps = readCryptoColumnMaps(context);
    MatchingEngineSimulatorPlugin::setDecimalLimitSetter(setCryptoDecimalLimits);
    return new CryptoSnapshotEngine(context, maps.snapshotIndex, maps.userOrderIndex, maps.decimalScale);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
