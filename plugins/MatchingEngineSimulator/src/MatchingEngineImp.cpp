/*
 * Guards the engine's locks, work memory and input tables. OutputsThenEngine takes the output
 * tables' locks and then the engine's mutex, and gives them back in reverse. Scratch memory is
 * reserved at construction for the data types and matching modes listed there. The three table
 * getters first shape the input with createTableWithDataExtra and then check column types, and the
 * two for quotes also refuse nulls in required prices. The setters and finalize change shared
 * state under the engine's mutex.
 */
#include "MatchingEngineImp.h"

#include <sys/mman.h>

#include <algorithm>

#include "MESUtil.h"
#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/symbol_base.h"
#include "krv/table_lock_writes.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

// ---- holding an engine to write its outputs ----

OutputsThenEngine::OutputsThenEngine(MatchingEngineImp& engine) {
    const EngineArgument& arg = engine.getArgument();
    const Config& config = arg.config;
    const OutputTableList& out = arg.outputTables;
    // The tables the engine's handlers may write, in this order: the order
    // details always, the composite and snapshot tables when the
    // configuration asks for them. The order details come first: a
    // statement that holds them (the table users read and update) and feeds
    // the engine finds the others free, whereas a feed that held another
    // output while it waited for the order details would close a circle with
    // it. (A circle of waits for these tables, such as two engines sharing
    // them in other roles, is refused here, before anything changed.)
    const TableSP* written[3] = {&out.orderDetailsOutput,
                                 config.outputOrderDetailsAndSnapshot ? &out.orderDetailsAndSnapshotOutput : nullptr,
                                 config.outputOrderBook ? &out.snapshotOutput : nullptr};
    int count = 0;
    for (const TableSP* table : written) {
        TableLock* lock = table == nullptr || table->isNull() ? nullptr : (*table)->getLock();
        // A table used in two roles must be locked once. If the order details and snapshot outputs
        // are the same table, its lock is found in the list and count stays at 1.
        if (lock != nullptr && std::find(tables_, tables_ + count, lock) == tables_ + count) tables_[count++] = lock;
    }
    try {
        // held_ grows after each successful lock. If the second lock throws, held_ is 1 and
        // releaseTables gives back just the first.
        for (; held_ < count; ++held_) tables_[held_]->lock();
        engine.mutex.lock();
    } catch (...) {
        // A destructor does not run for an object whose constructor throws, so the locks must be
        // released here.
        releaseTables();
        throw;
    }
    engine_ = &engine.mutex;
}

// Runs only after a complete construction, so engine_ is set and its mutex is held.
OutputsThenEngine::~OutputsThenEngine() {
    engine_->unlock();
    releaseTables();
}

void OutputsThenEngine::releaseTables() noexcept {
    // The appends told the statement of their writes as they were made.
    while (held_ > 0) {
        TableLock* lock = tables_[--held_];
        // This must come before the unlock, while the table still belongs to this holder.
        tableWriteUnchanged(lock);
        lock->unlock();
    }
}

// Carves all buffers out of one mapping. Three long buffers and the int buffer take 28 bytes per
// scratch row, four long buffers take 32. The ints come last, so every long buffer starts on a
// multiple of eight.
ScratchBuffers::ScratchBuffers(int longBuffers, bool intBuffer) : longCount_(longBuffers) {
    bytes_ = SCRATCH_ROWS * (sizeof(long long) * longBuffers + (intBuffer ? sizeof(int) : 0));
    // An anonymous mapping reads as zeros and gets physical pages as they are first touched, so
    // unused rows cost address space rather than memory.
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, not as a null pointer.
    if (p == MAP_FAILED) throw MemoryException("Cannot reserve the matching engine's work buffers.");
    base_ = p;
    char* cursor = static_cast<char*>(p);
    for (int i = 0; i < longBuffers; ++i) {
        longs_[i] = reinterpret_cast<long long*>(cursor);
        cursor += SCRATCH_ROWS * sizeof(long long);
    }
    if (intBuffer) ints_ = reinterpret_cast<int*>(cursor);
}

ScratchBuffers::~ScratchBuffers() {
    // munmap needs the full mapped length, which is why bytes_ is kept.
    if (base_ != nullptr) munmap(base_, bytes_);
}

// The layout is read through getArgument(), which works in the initializer list because the base
// class is constructed first.
MatchingEngineImp::MatchingEngineImp(const std::string& engineType, const std::string& engineName,
                                     const std::string& creatorUser, const TableSP& dummyTable,
                                     EngineArgument& argument, const ExtraType::MESExtraConfig& extra)
    : MatchEngine(engineType, engineName, creatorUser, dummyTable, argument),
      extraConfig(extra),
      orderDetailsLayout(std::make_shared<const OrderDetailsLayout>(getArgument().config, getArgument().exchange, extra)) {
    const Config& c = getArgument().config;
    bool stockOrBond = c.dataType == STOCK_TICK || c.dataType == STOCK_SNAPSHOT || c.dataType == XBOND_SNAPSHOT ||
                       c.dataType == STOCK_MINUTE || c.dataType == STOCK_DAY;
    // While an engine is built, a configured mode 2 reads as 6 for every data type but 1.
    bool mode2 = c.matchingMode == 2 || c.matchingMode == 6;
    // The first branch wins for XBOND_SNAPSHOT whatever its mode, so mode 4 does not give it a
    // fourth long buffer. Combinations outside both branches leave scratch empty.
    if (c.dataType == XBOND_SNAPSHOT || (stockOrBond && mode2))
        scratch.reset(new ScratchBuffers(3, true));
    else if (stockOrBond && c.matchingMode == 4)
        scratch.reset(new ScratchBuffers(4, false));
}

MatchingEngineImp::~MatchingEngineImp() = default;

void MatchingEngineImp::finalize() {
    // The engine leaves the registry before the wait for its mutex, so that it can no longer be
    // looked up there while its handlers are being dropped.
    SimulatorManager::removeEngine(SimulatorManager::identity(this));
    // A drop does not fail half done: a cycle through this wait gives up another wait in it.
    mutex.lockNoFail();
    // The guard starts empty and adopts the mutex that is already held. It does not lock again,
    // but it unlocks on every way out, even if dropHandlers throws.
    LockGuard<GraphMutex> guard(nullptr, false);
    guard.adopt(&mutex);
    dropHandlers();
}

bool MatchingEngineImp::snapshotState(const DataOutputStreamSP&) { return false; }

bool MatchingEngineImp::restoreState(const DataInputStreamSP&) { return false; }

void MatchingEngineImp::updateEngineStat() {}

void MatchingEngineImp::setOrderEventSink(OrderEventSink* sink) {
    LockGuard<GraphMutex> guard(&mutex);
    MatchEngine::setOrderEventSink(sink);
    // The sink is kept in two places, which must change together. Handlers hold a pointer to their
    // extra configuration, so one built on this object sees the new sink.
    extraConfig.orderEventSink = sink;
}

void MatchingEngineImp::setPrevCloseDict(const DictionarySP& dict) {
    LockGuard<GraphMutex> guard(&mutex);
    // Replaced under the mutex, so code that holds the engine sees one dictionary throughout.
    prevCloseDict = dict;
}

TableSP MatchingEngineImp::createTableWithDataExtra(const ConstantSP& data, const std::vector<std::string>& names) {
    // The namespace must be spelled out: inside the class the plain name finds this member, which
    // would call itself without end.
    return MatchingEnginePlugin::createTableWithDataExtra(data, names);
}

TableSP MatchingEngineImp::getStockTableForSnapshot(const ConstantSP& data, const EngineArgument& argument) const {
    // Positions, categories and arrays run in parallel: entry i of each describes the same column,
    // so every insertion must extend all three equally. Nine columns are checked in the plain
    // case, eleven in mode 2 and thirteen in mode 4.
    TableSP table = createTableWithDataExtra(data, argument.quoteColumnNames);
    const SnapshotQuoteTableIndex& x = argument.snapshotQuoteIndex;
    // The lists are borrowed for reuse, so each is filled with assign, which discards what an
    // earlier call left.
    auto check = columnChecks_.lend();
    std::vector<int>& positions = check->positions;
    std::vector<int>& prices = check->prices;
    std::vector<DATA_CATEGORY>& categories = check->categories;
    std::vector<bool>& arrays = check->arrays;
    positions.assign({x.symbol, x.timestamp, x.bidPrice, x.bidQty, x.offerPrice, x.offerQty});
    categories.assign({LITERAL, TEMPORAL, FLOATING, INTEGRAL, FLOATING, INTEGRAL});
    arrays.assign({false, false, true, true, true, true});
    int mode = argument.config.matchingMode;
    if (mode == 2) {
        positions.insert(positions.end(), {x.tradePrice, x.tradeQty});
        categories.insert(categories.end(), {FLOATING, INTEGRAL});
        arrays.insert(arrays.end(), {true, true});
    } else if (mode == 4) {
        // In mode 4 the first price and quantity are arrays, the second pair single values.
        positions.insert(positions.end(), {x.mode4Price1, x.mode4Qty1, x.mode4Price2, x.mode4Qty2});
        categories.insert(categories.end(), {FLOATING, INTEGRAL, FLOATING, INTEGRAL});
        arrays.insert(arrays.end(), {true, true, false, false});
    }
    positions.insert(positions.end(), {x.totalBidQty, x.totalOfferQty, x.lastPrice});
    categories.insert(categories.end(), {INTEGRAL, INTEGRAL, FLOATING});
    arrays.insert(arrays.end(), {false, false, false});
    // Types come first, because the null check below relies on each position naming a suitable
    // column.
    checkColumnsType(table, positions, categories, arrays, -1);
    // Level prices end their side at a null and null limits mean none; the
    // last price and the trade prices have no such meaning.
    if (mode == 2)
        prices.assign({x.lastPrice, x.tradePrice});
    else
        prices.assign({x.lastPrice});
    checkRequiredPrices(table, prices, x.symbol);
    return table;
}

TableSP MatchingEngineImp::getTableForStockFuturesMinuteSnapshot(const ConstantSP& data,
                                                                 const EngineArgument& argument) const {
    TableSP table = createTableWithDataExtra(data, argument.quoteColumnNames);
    const MidLowFreqTableIndex& x = argument.midLowQuoteIndex;
    static const std::vector<DATA_CATEGORY> categories = {LITERAL,  TEMPORAL, FLOATING, FLOATING, FLOATING,
                                                          FLOATING, INTEGRAL, FLOATING, FLOATING};
    static const std::vector<bool> arrays(categories.size(), false);
    auto check = columnChecks_.lend();
    std::vector<int>& positions = check->positions;
    std::vector<int>& prices = check->prices;
    // The order must match the nine fixed categories above: a position added here needs its
    // category at the same place.
    positions.assign({x.symbol, x.tradeTime, x.open, x.low, x.high, x.close, x.volume, x.upLimitPrice,
                      x.downLimitPrice});
    checkColumnsType(table, positions, categories, arrays, -1);
    // Volume and the two limit prices may be null; the four bar prices may not.
    prices.assign({x.open, x.low, x.high, x.close});
    checkRequiredPrices(table, prices, x.symbol);
    return table;
}

TableSP MatchingEngineImp::getTableForStockFuturesUserOrder(const ConstantSP& data,
                                                            const EngineArgument& argument) const {
    TableSP table = createTableWithDataExtra(data, argument.userOrderColumnNames);
    const UserOrderTableIndex& x = argument.userOrderIndex;
    static const std::vector<DATA_CATEGORY> categories = {LITERAL,  TEMPORAL, INTEGRAL, INTEGRAL,
                                                          INTEGRAL, FLOATING, INTEGRAL};
    static const std::vector<bool> arrays(categories.size(), false);
    auto check = columnChecks_.lend();
    std::vector<int>& positions = check->positions;
    positions.assign({x.symbol, x.timestamp, x.orderType, x.direction, x.orderId, x.price, x.qty});
    // Orders get the type check alone, so a null price passes at this point.
    checkColumnsType(table, positions, categories, arrays, -1);
    return table;
}

void MatchingEngineImp::checkRequiredPrices(const TableSP& table, const std::vector<int>& priceColumns,
                                            int symbolColumn) {
    for (int col : priceColumns) {
        ConstantSP column = table->getColumn(col);
        const Vector& v = static_cast<const Vector&>(*column);
        // Columns without nulls are skipped at once. The searches below have no bound of their own
        // and count on a null being there.
        if (!v.hasNull()) continue;
        INDEX row = 0;
        // With row ends {3, 5, 9} and the first null at value 4, row 0 is passed because 3 <= 4,
        // and the search stops at row 1, where 5 > 4. The row in the message counts from 0.
        if (const FastArrayVector* av = dynamic_cast<const FastArrayVector*>(&v)) {
            // The row of the first null value: the first row whose end offset lies past it.
            VectorSP values = av->getValueVector(), ends = av->getIndexVector();
            INDEX first = 0;
            while (!values->isNull(first)) ++first;
            while (row + 1 < v.size() && ends->getInt(row) <= first) ++row;
        } else {
            while (!v.isNull(row)) ++row;
        }
        throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: The quote of " +
                               table->getColumn(symbolColumn)->getString(row) + " in row " + std::to_string(row) +
                               " has a null " + table->getColumnName(col) + "; the quote table is refused.");
    }
}

// A symbol column stores indexes into its symbol base. Checking them here keeps later lookups
// inside the base; columns of other types return at once.
void MatchingEngineImp::checkSymbolColumn(const Vector& v, const char* message) {
    if (v.getType() != DT_SYMBOL) return;
    SymbolBaseSP base = v.getSymbolBase();
    // Without a base the limit is 0, so any row at all is refused and an empty column passes.
    const int limit = base.isNull() ? 0 : base->size();
    constexpr int CHUNK = MatchEngine::SCRATCH_ROWS;
    int buf[CHUNK];
    for (INDEX start = 0, n = v.size(); start < n; start += CHUNK) {
        // The last piece may be shorter: a column of CHUNK + 5 rows is read as CHUNK rows and then
        // 5.
        int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        const int* idx = v.getIntConst(start, len, buf);
        for (int i = 0; i < len; ++i)
            if (idx[i] < 0 || idx[i] >= limit) throw RuntimeException(message);
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
