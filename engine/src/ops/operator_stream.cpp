// The streaming operators: stream tables, their properties, persistence and
// cache purge, subscriptions and their statistics.
#include <climits>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/stream/persistence.h"
#include "krv/stream/stream_table.h"
#include "krv/stream/subscription.h"
#include "krv/table_lock_writes.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/operator_kernels.h"

namespace krv {

using opimpl::argument;

namespace {

// Decides whether an optional argument takes its default: a position past the end, an empty
// pointer, a VOID scalar and a typed null scalar all count as omitted. A vector is never void
// here, whatever it holds.
bool isVoidArg(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || (args[i]->getType() == DT_VOID && args[i]->isScalar()) ||
           (args[i]->isScalar() && args[i]->isNull());
}

// The returned pointer is borrowed: the table is kept alive by args, so it must not outlive them.
// An ordinary table passes isTable but fails the cast, and gets the same error as a non-table.
StreamTable* streamTableArg(const std::vector<ConstantSP>& args, const char* op) {
    const ConstantSP& v = argument(args, 0, op);
    auto* t = v->isTable() ? dynamic_cast<StreamTable*>(v.get()) : nullptr;
    if (!t) throw RuntimeException(std::string(op) + ": the first argument must be a stream table.");
    return t;
}

std::string textArg(const std::vector<ConstantSP>& args, size_t i, const char* op, const char* what) {
    const ConstantSP& v = argument(args, i, op);
    // The type is checked before reading, so a number is refused instead of being turned into its
    // text.
    if (!v->isScalar() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL))
        throw RuntimeException(std::string(op) + ": " + what + " must be a STRING.");
    return v->getString();
}

// A type argument element: an INT code (Util::encodeType) or a type name.
void typeOf(const ConstantSP& types, INDEX i, const std::string& column, DATA_TYPE& type, int& scale) {
    const DATA_TYPE t = types->getType();
    if (t == DT_STRING || t == DT_SYMBOL) {
        // Upper-casing first makes type names case-insensitive.
        std::string name = Util::upper(types->getString(i));
        scale = 0;
        auto open = name.find('(');
        // A scale in parentheses is cut out while an array suffix is kept. For "decimal32(4)[]",
        // atoi stops at the closing parenthesis and gives 4, and the name looked up becomes
        // "DECIMAL32[]".
        if (open != std::string::npos) {
            scale = std::atoi(name.c_str() + open + 1);
            name = name.substr(0, open) + (name.find("[]") != std::string::npos ? "[]" : "");
        }
        type = Util::getDataType(name);
        if (type == DT_VOID) throw RuntimeException("streamTable: column " + column + " has an unknown type " + name + ".");
        return;
    }
    // Any type argument that is not text is read as an integer code, which yields the type and
    // scale together.
    Util::decodeType(types->getInt(i), type, scale);
}

}  // namespace

// Two call forms are told apart by the argument count: one table, whose columns and rows are
// copied into a new stream table, or a capacity, names and types that describe a fresh one.
ConstantSP OperatorImp::streamTable(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() == 1) {
        const ConstantSP& v = argument(args, 0, "streamTable");
        if (!v->isTable()) throw RuntimeException("streamTable: a single argument must be a table.");
        const Table& src = static_cast<const Table&>(*v);
        std::vector<std::string> names;
        std::vector<DATA_TYPE> types;
        std::vector<int> scales;
        for (INDEX c = 0; c < src.columns(); ++c) {
            names.push_back(src.getColumnName(c));
            types.push_back(src.getColumnType(c));
            scales.push_back(src.getColumnExtraParam(c));
        }
        if (names.empty()) throw RuntimeException("streamTable: a stream table needs at least one column.");
        // The new table starts with size 0 and only reserves room for the source rows, because the
        // append below adds them; starting at src.rows() would leave that many extra rows in
        // front.
        StreamTableSP out(new StreamTable(names, types, scales, 0, src.rows()));
        std::vector<ConstantSP> whole{v};
        INDEX added = 0;
        std::string err;
        // A failed append is reported through err and becomes an exception, so a partly filled
        // table is never returned. An empty source skips the append.
        if (src.rows() > 0 && !out->append(whole, added, err)) throw RuntimeException("streamTable: " + err);
        return out;
    }
    if (args.size() != 3) throw RuntimeException("streamTable: give (capacity:size, names, types) or a table.");
    const ConstantSP& sizes = argument(args, 0, "streamTable");
    // A pair 100:10 means capacity 100 and size 10. A plain integer sets only the capacity and
    // leaves the size at 0.
    long long capacity = 0, size = 0;
    if (sizes->isPair()) {
        capacity = sizes->getLong(0);
        size = sizes->getLong(1);
    } else if (sizes->isScalar()) {
        capacity = sizes->getLong();
    } else {
        throw RuntimeException("streamTable: the first argument must be a pair capacity:size or an integer.");
    }
    // Checked while the values are still long long, since the casts to INDEX at the end could
    // otherwise wrap a large number into a wrong but plausible one.
    if (capacity < 0 || size < 0 || capacity > INT_MAX || size > INT_MAX)
        throw RuntimeException("streamTable: the capacity and the size must be from 0 to 2147483647.");
    const ConstantSP& names = argument(args, 1, "streamTable");
    const ConstantSP& types = argument(args, 2, "streamTable");
    if (!(names->isVector() || names->isScalar()) || (names->getType() != DT_STRING && names->getType() != DT_SYMBOL))
        throw RuntimeException("streamTable: the column names must be a STRING vector.");
    // A scalar name or type counts as one column, so a single-column table can be described
    // without vectors.
    const INDEX n = names->isScalar() ? 1 : names->size();
    const INDEX nt = types->isScalar() ? 1 : types->size();
    if (n == 0) throw RuntimeException("streamTable: a stream table needs at least one column.");
    if (n != nt)
        throw RuntimeException("streamTable: " + std::to_string(n) + " column names but " + std::to_string(nt) +
                               " types were given.");
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    std::vector<int> scales;
    for (INDEX i = 0; i < n; ++i) {
        std::string name = names->isScalar() ? names->getString() : names->getString(i);
        DATA_TYPE t;
        int scale;
        if (types->isScalar()) {
            // typeOf reads its element by index, so a scalar type is first wrapped in a
            // one-element vector.
            VectorSP one = Util::createVector(types->getType(), 0, 1);
            one->append(types);
            typeOf(one, 0, name, t, scale);
        } else {
            typeOf(types, i, name, t, scale);
        }
        if (t == 42) throw RuntimeException("streamTable: column " + name + " has no type.");
        // INT_MIN as a scale is replaced by 0, so the table's constructor is not handed that
        // marker.
        if (scale == INT_MIN) scale = 0;
        colNames.push_back(name);
        colTypes.push_back(t);
        scales.push_back(scale);
    }
    // Capacity never falls below size: 10:50 gives 50 for both. Note that the constructor takes
    // the size before the capacity, the reverse of the script's order.
    if (size > capacity) capacity = size;
    return StreamTableSP(new StreamTable(colNames, colTypes, scales, static_cast<INDEX>(size), static_cast<INDEX>(capacity)));
}

ConstantSP OperatorImp::setStreamTableFilterColumn(Heap*, std::vector<ConstantSP>& args) {
    StreamTable* t = streamTableArg(args, "setStreamTableFilterColumn");
    t->setFilterColumn(textArg(args, 1, "setStreamTableFilterColumn", "the column name"));
    // Returning the same table object, not a copy, lets the result be used directly in a further
    // call.
    return args[0];
}

ConstantSP OperatorImp::setStreamTableTimestamp(Heap*, std::vector<ConstantSP>& args) {
    StreamTable* t = streamTableArg(args, "setStreamTableTimestamp");
    t->setTimestampColumn(textArg(args, 1, "setStreamTableTimestamp", "the column name"));
    return args[0];
}

// Purging goes by row count or by time, and a positive cache size takes precedence over the time
// settings.
ConstantSP OperatorImp::enableTableCachePurge(Heap*, std::vector<ConstantSP>& args) {
    StreamTable* t = streamTableArg(args, "enableTableCachePurge");
    const long long cacheSize = isVoidArg(args, 1) ? 0 : args[1]->getLong();
    // The time column, interval and retention count only as a complete set. If one is missing, the
    // others are ignored when a cache size is given and the call fails when it is not.
    const bool timed = !isVoidArg(args, 2) && !isVoidArg(args, 3) && !isVoidArg(args, 4);
    if (cacheSize <= 0 && !timed)
        throw RuntimeException(
            "enableTableCachePurge: give a cache size, or a time column, a purge interval and a retention time.");
    // An empty column name goes with purging by size. With a cache size of 1000 and all three time
    // arguments, the call passes 1000 and an empty name, though the interval and retention are
    // still handed over.
    t->enableCachePurge(cacheSize > 0 ? cacheSize : 0, timed && cacheSize <= 0 ? args[2]->getString() : std::string(),
                        timed ? args[3] : ConstantSP(), timed ? args[4] : ConstantSP());
    return args[0];
}

ConstantSP OperatorImp::getStreamTableProperty(Heap*, std::vector<ConstantSP>& args) {
    StreamTable* t = streamTableArg(args, "getStreamTableProperty");
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto put = [&](const char* key, ConstantSP value) { d->set(ConstantSP(new String(key)), value); };
    // Stands in for the interval and retention when none is set, so those keys hold a null
    // duration instead of an empty pointer.
    ConstantSP nullDuration(new Duration(DU_NS, INT_MIN));
    put("name", ConstantSP(new String(t->getName())));
    put("shared", ConstantSP(new Bool(t->isShared())));
    put("persisted", ConstantSP(new Bool(t->persistence() != nullptr)));
    put("cachePurgeEnabled", ConstantSP(new Bool(t->cachePurgeEnabled())));
    put("filterColumn", ConstantSP(new String(t->filterColumn())));
    put("timeStampColumn", ConstantSP(new String(t->timestampColumn())));
    put("cacheSize", ConstantSP(new Long(t->cacheSize())));
    put("cachePurgeTimeColumn", ConstantSP(new String(t->purgeTimeColumn())));
    put("cachePurgeInterval", t->purgeInterval() ? t->purgeInterval() : nullDuration);
    put("cacheRetentionTime", t->purgeRetention() ? t->purgeRetention() : nullDuration);
    put("columns", ConstantSP(new Long(t->columns())));
    // Both counters are read under one lock so that they belong to the same moment; an append or
    // purge between two separate reads could make their difference wrong. With first 400 and total
    // 1000, rowsInMemory is 600 while totalRows stays 1000.
    long long first, total;
    {
        LockGuard<TableLock> guard(t->getLock());
        tableWriteUnchanged(guard.target());  // a read
        first = t->firstOffset();
        total = t->totalRows();
    }
    put("rowsInMemory", ConstantSP(new Long(total - first)));
    put("totalRows", ConstantSP(new Long(total)));
    put("memoryUsed", ConstantSP(new Long(t->memoryUsed())));
    return d;
}

// Each omitted or null option falls back to a default here, and the finished options are checked
// before persistence is switched on, so a negative value leaves the table as it was.
ConstantSP OperatorImp::enableTablePersistence(Heap*, std::vector<ConstantSP>& args) {
    StreamTable* t = streamTableArg(args, "enableTablePersistence");
    PersistenceOptions o;
    o.asynWrite = isVoidArg(args, 1) ? true : args[1]->getBool() != 0;
    o.compress = isVoidArg(args, 2) ? true : args[2]->getBool() != 0;
    o.cacheSize = isVoidArg(args, 3) ? 0 : args[3]->getLong();
    // The default of 1440 minutes is one day.
    o.retentionMinutes = isVoidArg(args, 4) ? 1440 : args[4]->getLong();
    // Only the value 1 turns this on; other numbers, like an omitted argument, leave it off.
    o.flushSync = !isVoidArg(args, 5) && args[5]->getLong() == 1;
    o.preCache = isVoidArg(args, 9) ? -1 : args[9]->getLong();
    if (o.cacheSize < 0 || o.retentionMinutes < 0)
        throw RuntimeException("enableTablePersistence: the cache size and the retention must not be negative.");
    enablePersistence(StreamTableSP(t), o);
    // Purging by time is set up only when no cache size was given and all three time arguments are
    // present; an incomplete set is passed over without an error. It comes after
    // enablePersistence, so a failure there leaves purging unchanged.
    if (o.cacheSize == 0 && !isVoidArg(args, 6) && !isVoidArg(args, 7) && !isVoidArg(args, 8))
        t->enableCachePurge(0, args[6]->getString(), args[7], args[8]);
    return args[0];
}

ConstantSP OperatorImp::disableTablePersistence(Heap*, std::vector<ConstantSP>& args) {
    // The flag is all that separates this from clearTablePersistence, which passes true to the
    // same function.
    disablePersistence(StreamTableSP(streamTableArg(args, "disableTablePersistence")), false);
    return args[0];
}

ConstantSP OperatorImp::clearTablePersistence(Heap*, std::vector<ConstantSP>& args) {
    disablePersistence(StreamTableSP(streamTableArg(args, "clearTablePersistence")), true);
    return args[0];
}

ConstantSP OperatorImp::getPersistenceMeta(Heap*, std::vector<ConstantSP>& args) {
    return persistenceMeta(StreamTableSP(streamTableArg(args, "getPersistenceMeta")));
}

// Gathers the positional arguments into one request and hands it to the subscription manager,
// whose returned string becomes the result.
ConstantSP OperatorImp::subscribeTable(Heap*, std::vector<ConstantSP>& args) {
    // The handler sits at index 4 and is read directly below, so a shorter list must be refused
    // first. The arguments after it go through isVoidArg and may be left out.
    if (args.size() < 5) throw RuntimeException("subscribeTable: a table name and a handler are required.");
    auto flag = [&](size_t i) { return !isVoidArg(args, i) && args[i]->getBool() != 0; };
    auto number = [&](size_t i, long long dflt) { return isVoidArg(args, i) ? dflt : args[i]->getLong(); };
    SubscriptionRequest r;
    // The pointer is tested before it is used, since the server may be absent; an empty or null
    // one becomes the empty string.
    r.server = args[0] && !(args[0]->isScalar() && args[0]->isNull()) ? args[0]->getString() : std::string();
    r.tableName = textArg(args, 1, "subscribeTable", "the table name");
    r.actionName = isVoidArg(args, 2) ? std::string() : args[2]->getString();
    r.offset = number(3, -1);
    r.handler = args[4];
    r.msgAsTable = flag(5);
    r.batchSize = number(6, 0);
    if (!isVoidArg(args, 7)) {
        const double th = args[7]->getDouble();
        // Written as a negated range so that NaN, which fails every comparison, is refused as
        // well. The bound lies just under 2^63, about 9.223e18, which keeps the cast defined; the
        // cast drops fractions, so 2.7 becomes 2.
        if (!(th >= -9.2e18 && th <= 9.2e18)) throw RuntimeException("subscribeTable: throttle must be a finite number.");
        r.throttle = static_cast<long long>(th);
    }
    r.hash = number(8, -1);
    r.filter = isVoidArg(args, 10) ? ConstantSP() : args[10];
    r.persistOffset = flag(11);
    r.timeTrigger = flag(12);
    r.handlerNeedMsgId = flag(13);
    r.udp = flag(17);
    return ConstantSP(new String(SubscriptionManager::instance().subscribe(r)));
}

ConstantSP OperatorImp::unsubscribeTable(Heap*, std::vector<ConstantSP>& args) {
    const std::string server = isVoidArg(args, 0) ? std::string() : args[0]->getString();
    // Refused before the table name is looked at, so a server name is reported first even when
    // other arguments are wrong too.
    if (!server.empty()) throw RuntimeException("remote nodes are not supported by this engine");
    const std::string table = textArg(args, 1, "unsubscribeTable", "the table name");
    const std::string action = isVoidArg(args, 2) ? std::string() : args[2]->getString();
    // The stored offset is removed unless the caller passes false.
    const bool removeOffset = isVoidArg(args, 3) ? true : args[3]->getBool() != 0;
    // The topic is built from the table and action names, so both must match those of the
    // subscription; an omitted action means the empty name, not every action on the table.
    SubscriptionManager::instance().unsubscribe(SubscriptionManager::topicOf(table, action), removeOffset);
    return Expression::void_;
}

ConstantSP OperatorImp::getTopicProcessedOffset(Heap*, std::vector<ConstantSP>& args) {
    // Takes the complete topic, unlike unsubscribeTable, which builds it from a table and an
    // action.
    return ConstantSP(new Long(
        SubscriptionManager::instance().processedOffset(textArg(args, 0, "getTopicProcessedOffset", "the topic"))));
}

ConstantSP OperatorImp::removeTopicOffset(Heap*, std::vector<ConstantSP>& args) {
    SubscriptionManager::instance().removeOffset(textArg(args, 0, "removeTopicOffset", "the topic"));
    return Expression::void_;
}

ConstantSP OperatorImp::getStreamingStat(Heap*, std::vector<ConstantSP>&) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // The worker statistics are nested under a key of their own instead of being returned bare.
    d->set(ConstantSP(new String("subWorkers")), SubscriptionManager::instance().workerStats());
    return d;
}

}  // namespace krv
