// The simulator engine registry, its script operations and the engine base.
#include <atomic>
#include <exception>
#include <map>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

// Constant-initialised: usable from any library's static initialisation.
Mutex g_managerMutex;
// Counts registry changes, so holders of an engine pointer know when to look again.
std::atomic<unsigned long long> g_registryVersion{0};

// Takes no lock itself. registerEngine, removeEngine, findEngine and getEngines hold
// g_managerMutex around each use of the map, and new code touching it must do the same.
std::map<long long, MatchEngineSP>& registry() {
    // Never destroyed, so engines dropped by other statics at exit find it.
    static auto* map = new std::map<long long, MatchEngineSP>();
    return *map;
}

// Resolves args[0] through the registry instead of casting it, so an object that is not
// registered, an engine already removed among them, ends in the exception. The engine returned is
// never null.
MatchEngineSP requireEngine(const std::vector<ConstantSP>& args, const char* function) {
    MatchEngineSP engine = args.empty() ? MatchEngineSP() : SimulatorManager::findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException(std::string("must pass a engine to ") + function);
    return engine;
}

// Treats an argument as omitted when it is past the end, a null pointer or a "nothing" value. The
// pointer test must precede the isNothing call, which dereferences it.
bool isGiven(const std::vector<ConstantSP>& args, size_t i) {
    return args.size() > i && !args[i].isNull() && !args[i]->isNothing();
}

}  // namespace

// Names and types are paired by position: OPEN_ORDER_TYPES and CRYPTO_OPEN_ORDER_TYPES both follow
// this order of eight columns, so an added or moved column has to change in all three lists.
const std::vector<std::string> SimulatorManager::OPEN_ORDER_NAMES = {
    "orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction", "isMatching"};
const std::vector<DATA_TYPE> SimulatorManager::OPEN_ORDER_TYPES = {DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DOUBLE,
                                                                   DT_LONG, DT_LONG,      DT_INT,    DT_BOOL};
// The first eight entries repeat OPEN_ORDER_NAMES in the same order and the six queue-position
// columns follow. Both 14-entry type lists depend on this order.
const std::vector<std::string> SimulatorManager::OPEN_ORDER_NAMES_WITH_POSITION = {
    "orderId",          "timestamp",
    "symbol",           "price",
    "totalQty",         "openQty",
    "direction",        "isMatching",
    "openVolumeWithBetterPrice", "openVolumeWithWorsePrice",
    "openVolumeAtOrderPrice",    "priorOpenVolumeAtOrderPrice",
    "depthWithBetterPrice",      "updateTime"};
const std::vector<DATA_TYPE> SimulatorManager::OPEN_ORDER_TYPES_WITH_POSITION = {
    DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DOUBLE, DT_LONG, DT_LONG, DT_INT,
    DT_BOOL, DT_LONG,      DT_LONG,   DT_LONG,   DT_LONG, DT_INT,  DT_TIMESTAMP};
// Differs from OPEN_ORDER_TYPES only at price, totalQty and openQty, which are DECIMAL128 here
// instead of DOUBLE and LONG.
const std::vector<DATA_TYPE> SimulatorManager::CRYPTO_OPEN_ORDER_TYPES = {
    DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT, DT_BOOL};
const std::vector<DATA_TYPE> SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION = {
    DT_LONG,       DT_TIMESTAMP,  DT_STRING,     DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT,
    DT_BOOL,       DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT,        DT_TIMESTAMP};
const std::vector<std::string> SimulatorManager::SNAPSHOT_OUTPUT_NAMES = {
    "symbol",   "timestamp", "avgBidPrice", "avgOfferPrice", "totalBidQty", "totalOfferQty", "bidPrice",
    "bidQty",   "offerPrice", "offerQty",   "lastPrice",     "highPrice",   "lowPrice"};

SimulatorManager::~SimulatorManager() = default;

SimulatorManager& SimulatorManager::getInstance() {
    static SimulatorManager* inst = new SimulatorManager();
    return *inst;
}

// This is the same mutex the registry operations lock, so holding it keeps engines from being
// registered, removed or looked up on other threads.
Mutex& SimulatorManager::getMutex() { return g_managerMutex; }

ConstantSP SimulatorManager::createMatchEngine(Heap*, std::vector<ConstantSP>&) {
    throw RuntimeException("createMatchEngine method in SimulatorManager not supported.");
}

// A null engine is ignored and leaves the version as it was. Registering the same engine twice
// keeps one entry, because the key is its identity, but still raises the version.
void SimulatorManager::registerEngine(const MatchEngineSP& engine) {
    if (engine.isNull()) return;
    LockGuard<Mutex> guard(&g_managerMutex);
    registry()[identity(engine.get())] = engine;
    // Raised while the mutex is held, after the map has changed. A holder that noted version 5 and
    // now reads 6 knows that its engine pointer may be out of date and can call findEngine again.
    g_registryVersion.fetch_add(1, std::memory_order_release);
}

// The id is the engine's identity, the key registerEngine used. An unknown id returns false and
// does not raise the version, so removing an engine twice does no more than removing it once.
bool SimulatorManager::removeEngine(long long id) {
    MatchEngineSP released;  // released after the lock, so a destructor may lock again
    LockGuard<Mutex> guard(&g_managerMutex);
    auto it = registry().find(id);
    if (it == registry().end()) return false;
    // Copied before the erase, which invalidates the iterator and drops the map's own reference.
    released = it->second;
    registry().erase(it);
    g_registryVersion.fetch_add(1, std::memory_order_release);
    guard.unlock();
    return true;
}

// The acquire load pairs with the release increments above. It takes no mutex, so a caller can
// poll it often and go to the registry only when the number has changed.
unsigned long long SimulatorManager::registryVersion() {
    return g_registryVersion.load(std::memory_order_acquire);
}

// Returns an owning pointer copied under the lock, so the engine stays alive for the caller even
// if it is removed from the registry straight afterwards. A null or unregistered value gives a
// null pointer.
MatchEngineSP SimulatorManager::findEngine(const ConstantSP& value) {
    if (value.isNull()) return MatchEngineSP();
    LockGuard<Mutex> guard(&g_managerMutex);
    auto it = registry().find(identity(value.get()));
    return it == registry().end() ? MatchEngineSP() : it->second;
}

// The copy lets callers work on the engines without holding the mutex, and keeps each engine alive
// while they do. The order is ascending by identity, not by time of registration.
std::vector<MatchEngineSP> SimulatorManager::getEngines() {
    LockGuard<Mutex> guard(&g_managerMutex);
    std::vector<MatchEngineSP> engines;
    for (auto& kv : registry()) engines.push_back(kv.second);
    return engines;
}

void SimulatorManager::dropAll() {
    // The simulator's finalize removes the engine's own entry (taking the
    // manager mutex), so the engines are taken from a copy. Every engine is
    // dropped even when one fails; the first failure is reported at the end.
    std::exception_ptr failure;
    for (const MatchEngineSP& engine : getEngines()) {
        engine->markDropped();
        try {
            engine->finalize();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        // Does nothing when finalize has already removed the entry. It matters when finalize threw
        // before getting that far, since the engine would otherwise stay registered.
        removeEngine(identity(engine.get()));
    }
    if (failure) std::rethrow_exception(failure);
}

ConstantSP SimulatorManager::insertMsg(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() != 3) throw IllegalArgumentException("insertMsg", "insertMsg takes an engine, a message and a message type.");
    MatchEngineSP engine = requireEngine(args, "insertMsg");
    const ConstantSP& type = args[2];
    // The pointer is tested before anything is called through it, and the last test refuses a null
    // integer. A floating-point 1.0 fails on its category, while an integer 3 passes here and is
    // refused by the switch.
    if (type.isNull() || !type->isScalar() || type->getCategory() != INTEGRAL || type->isNull())
        throw IllegalArgumentException("insertMsg", "msgType must be an integer scalar: 1 for market data, 2 for user orders.");
    switch (type->getInt()) {
        case 1:
            engine->handleQuote(args[1]);
            return MatchEngine::void_;
        case 2:
            // Only user orders give the script a result; quotes return void_. The flag is true
            // here and false in appendMsg, which discards the result.
            return engine->handleUserOrder(args[1], true);
        default:
            throw IllegalArgumentException("insertMsg", "msgType must be 1 (market data) or 2 (user orders).");
    }
}

ConstantSP SimulatorManager::resetMatchEngine(Heap*, std::vector<ConstantSP>& args) {
    MatchEngineSP engine = requireEngine(args, "resetMatchEngine");
    bool cancel = false;
    if (isGiven(args, 1)) {
        const ConstantSP& flag = args[1];
        if (!flag->isScalar() || flag->getType() != DT_BOOL)
            throw IllegalArgumentException("resetMatchEngine", "the second argument must be a BOOL scalar.");
        // A null BOOL counts as false, the same as leaving the argument out.
        cancel = !flag->isNull() && flag->getBool() != 0;
    }
    engine->reset(cancel);
    return new Bool(true);
}

ConstantSP SimulatorManager::setPrevClose(Heap*, std::vector<ConstantSP>& args) {
    MatchEngineSP engine = requireEngine(args, "setPrevClose");
    if (args.size() < 2 || args[1].isNull() || !args[1]->isDictionary())
        throw IllegalArgumentException("setPrevClose", "prevClose must be a dictionary with STRING key and DOUBLE value.");
    DictionarySP dict = args[1].staticCast<Dictionary>();
    // Both types must match exactly, so a dictionary from STRING to FLOAT or INT is refused, not
    // converted.
    if (dict->getKeyType() != DT_STRING || dict->getType() != DT_DOUBLE)
        throw IllegalArgumentException("setPrevClose", "prevClose must be a dictionary with STRING key and DOUBLE value.");
    engine->setPrevCloseDict(dict);
    return new Bool(true);
}

ConstantSP SimulatorManager::getOpenOrders(Heap*, std::vector<ConstantSP>& args) {
    MatchEngineSP engine = requireEngine(args, "getOpenOrders");
    std::string symbol;
    if (isGiven(args, 1)) {
        // Either string type is accepted, but only as a scalar: a vector of symbols is refused.
        if (!args[1]->isScalar() || (args[1]->getType() != DT_STRING && args[1]->getType() != DT_SYMBOL))
            throw IllegalArgumentException("getOpenOrders", "symbol must be a scalar string");
        symbol = args[1]->getString();
    }
    return engine->getOpenOrders(symbol);
}

ConstantSP SimulatorManager::getSnapshotTable(Heap*, std::vector<ConstantSP>& args) {
    MatchEngineSP engine = requireEngine(args, "getSnapshotTable");
    // The flag carries the difference between "no filter" and a given one, so the engine need not
    // work it out from the null pointer passed with it.
    bool all = !isGiven(args, 1);
    return engine->getSnapshotTable(all ? ConstantSP() : args[1], all);
}

ConstantSP SimulatorManager::getAllSymbol(Heap*, std::vector<ConstantSP>& args) {
    return requireEngine(args, "getSymbolList")->getAllSymbol();
}

ConstantSP SimulatorManager::getAllMatchEngine(Heap*, std::vector<ConstantSP>&) {
    // Keyed like the registry, by identity: engines may share a name.
    DictionarySP dict = Util::createDictionary(DT_LONG, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    // The dictionary is filled from the copy, outside the manager mutex, and its values are the
    // engines themselves.
    for (const MatchEngineSP& engine : getEngines()) {
        dict->set(ConstantSP(new Long(identity(engine.get()))), ConstantSP(engine));
    }
    return dict;
}

ConstantSP SimulatorManager::extractInfo(Heap*, std::vector<ConstantSP>&) {
    throw RuntimeException("extractInfo is not supported by the matching engine simulator.");
}

// ---- MatchEngine ----------------------------------------------------------------

ConstantSP MatchEngine::void_(new Void());

MatchEngine::MatchEngine(const std::string& engineType, const std::string& engineName, const std::string& creatorUser,
                         const TableSP& dummyTable, EngineArgument& argument)
    : AbstractStreamEngine(engineType, engineName, creatorUser, dummyTable), argument_(argument) {
    long long now = Util::getNanoEpochTime();
    // The offset from UTC to local time in nanoseconds, taken once at construction. For a clock 8
    // hours ahead it is 28,800,000,000,000.
    localTimeOffset = Util::toLocalNanoTimestamp(now) - now;
    int dt = argument_.config.dataType;
    bool crypto = dt == CRYPTO_SNAPSHOT || dt == CRYPTO_MINUTE || dt == CRYPTO_DAY;
    bool withPosition = argument_.config.outputQueuePosition != 0;
    // The names depend only on withPosition, the types on the crypto flag as well. With CRYPTO_DAY
    // and outputQueuePosition 1, the 14 names go with CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION. Both
    // choices must use the same withPosition, or the two lists differ in length.
    openOrderNames = withPosition ? SimulatorManager::OPEN_ORDER_NAMES_WITH_POSITION : SimulatorManager::OPEN_ORDER_NAMES;
    if (crypto)
        openOrderTypes = withPosition ? SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION
                                      : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    else
        openOrderTypes = withPosition ? SimulatorManager::OPEN_ORDER_TYPES_WITH_POSITION : SimulatorManager::OPEN_ORDER_TYPES;
}

MatchEngine::~MatchEngine() = default;

OrderEventSink::~OrderEventSink() = default;

long long MatchEngine::submit(const UserOrder&) {
    throw RuntimeException("The engine " + getEngineName() + " takes no typed user orders.");
}

// A cancel travels as an order of type 6 through submit, with the id of the order in userOrderId.
// An engine that keeps the submit above therefore throws here too.
void MatchEngine::cancel(long long orderId, const std::string& symbol, long long time) {
    UserOrder request;
    request.symbol = symbol;
    request.time = time;
    request.orderType = 6;
    request.userOrderId = orderId;
    submit(request);
}

void MatchEngine::setPrevCloseDict(const DictionarySP& dict) { prevCloseDict = dict; }

ConstantSP MatchEngine::getSnapshotTable(const ConstantSP&, bool) {
    throw RuntimeException("getSnapshot is only be supported in tick matching. ");
}

// Columns are taken by position and their names are not looked at. All type checks come before the
// loop, so a table refused by them has changed no limits.
void MatchEngine::setLimitData(const TableSP& table) {
    if (table->columns() != 3)
        throw RuntimeException("The limit price table must have 3 columns: symbol, upLimitPrice and downLimitPrice.");
    ConstantSP symbols = table->getColumn(0);
    ConstantSP up = table->getColumn(1);
    ConstantSP down = table->getColumn(2);
    if (symbols->getCategory() != LITERAL)
        throw RuntimeException("The first column of the limit price table must be a string column.");
    DATA_CATEGORY cu = up->getCategory(), cd = down->getCategory();
    bool numeric = (cu == FLOATING || cu == INTEGRAL || cu == DENARY) && (cd == FLOATING || cd == INTEGRAL || cd == DENARY);
    if (!numeric) throw RuntimeException("The limit price columns of the limit price table must be numeric.");
    for (INDEX i = 0, n = table->rows(); i < n; ++i) {
        // A null limit is passed on as 0.0: a row "A", null, 9.5 sets 0.0 and 9.5 for A. Integer
        // and decimal columns are converted to double here.
        double u = up->isNull(i) ? 0.0 : up->getDouble(i);
        double d = down->isNull(i) ? 0.0 : down->getDouble(i);
        setLimitDataWithSymbol(symbols->getString(i), u, d);
    }
}

void MatchEngine::getColumnForTick(std::vector<ConstantSP>& columns, const ConstantSP& message,
                                   const EngineArgument& argument) {
    TableSP table;
    if (!message.isNull() && message->isTable()) {
        table = message.staticCast<Table>();
    } else if (!message.isNull() && message->isTuple()) {
        // A tuple carries no column names, so its items are matched by position to
        // quoteColumnNames and their number must agree. A table skips this step and goes straight
        // to checkColumnsType.
        const std::vector<std::string>& names = argument.quoteColumnNames;
        if (message->size() != static_cast<INDEX>(names.size()))
            throw RuntimeException("A tick quote message must have " + std::to_string(names.size()) +
                                   " columns, not " + std::to_string(message->size()) + ".");
        std::vector<ConstantSP> items;
        items.reserve(names.size());
        for (INDEX i = 0; i < message->size(); ++i) {
            ConstantSP item = message->get(i);
            if (item->isScalar()) {
                // A scalar becomes a column of one row. The extra parameter goes along because the
                // type alone does not describe some types, such as the scale of a decimal.
                VectorSP col = Util::createVector(item->getType(), 0, 1, true, item->getExtraParamForType());
                if (col.isNull() || !col->append(item))
                    throw RuntimeException("The value for column " + names[i] + " of a tick quote message is not a column value.");
                item = col;
            } else if (!item->isVector() || item->isTuple()) {
                throw RuntimeException("The items of a tick quote message must be scalars or vectors.");
            }
            // Each item is compared with the first, so scalars mix only with vectors of length
            // one: two scalars and a vector of two values throw at the vector.
            if (!items.empty() && item->size() != items[0]->size())
                throw RuntimeException("The columns of a tick quote message must have the same length.");
            items.push_back(item);
        }
        table = Util::createTable(names, items);
    } else {
        throw RuntimeException("A tick quote message must be a table or a tuple.");
    }
    // Reused per thread: every quote message passes here.
    thread_local std::vector<bool> noArrayColumns;
    // Engines with different schemas may share a thread, so the size and all the flags are set
    // afresh on each call.
    noArrayColumns.assign(argument.quoteColumnIndexes.size(), false);
    checkColumnsType(table, argument.quoteColumnIndexes, argument.quoteColumnCategories, noArrayColumns, -1);
    INDEX n = table->columns();
    columns.resize(n);
    for (INDEX i = 0; i < n; ++i) columns[i] = table->getColumn(i);
}

int128* MatchEngine::scratchBlock(int column) {
    // Without this check, -1 cast to size_t would exceed the size, resize(0) would free every
    // block, and the index after it would be out of range.
    if (column < 0) throw RuntimeException("A scratch buffer needs a column position of 0 or more.");
    if (static_cast<size_t>(column) >= columnScratch_.size()) columnScratch_.resize(column + 1);
    std::unique_ptr<int128[]>& block = columnScratch_[column];
    // Blocks are made on first use: asking for column 5 first makes six slots but one block. Later
    // growth moves the owning pointers, not the blocks, so pointers handed out stay valid. The
    // contents are not cleared, and a second call for the same column returns the same memory,
    // with room for SCRATCH_ROWS values.
    if (!block) block.reset(new int128[SCRATCH_ROWS]);
    return block.get();
}

void MatchEngine::appendMsg(const ConstantSP& msg, int code) {
    if (code == 1)
        handleQuote(msg);
    else if (code == 2)
        handleUserOrder(msg, false);
    else
        throw RuntimeException("A matching engine takes messages of kind 1 (market data) or 2 (user orders).");
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
