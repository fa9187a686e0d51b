// The engine's script operators over values.
//
// Every operator takes the caller's heap (which may be null) and its
// arguments, and returns a new value; the arguments are never changed except
// by fillInPlace and share. Binary operators broadcast a scalar against a
// vector, pair or matrix; two non-scalars must have the same size. A pair of
// operand types an operator cannot combine throws IncompatibleTypeException;
// other refusals (sizes, indexes, casts) throw RuntimeException.
//
// Numbers: BOOL, CHAR, SHORT and INT compute as INT, LONG as LONG, FLOAT and
// DOUBLE as DOUBLE; a null operand gives a null; x/0 gives a null; integer
// + - * whose exact result does not fit (or lands on the null) throw the
// integer overflow error. `divide` (the script's `/`) floors a quotient of
// integers and gives the true quotient of a floating or decimal operand (as
// `ratio`); `floorDivide` (Python's //) and `mod` floor for every type;
// `ratio` and `power` give DOUBLE. A
// decimal with an integral keeps the decimal type, with a floating value gives
// DOUBLE. A temporal value plus or minus an integral keeps its type; the
// difference of two values of one temporal type is an INT or LONG count.
// Comparisons give BOOL; a null is lower than every value; two temporal types
// compare in the finer unit (a DATE with a TIMESTAMP as that day's midnight).
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"

namespace krv {

class OperatorImp {
public:
    // ---- arithmetic (a, b) ---------------------------------------------------------
    static ConstantSP add(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP sub(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP multiply(Heap* heap, std::vector<ConstantSP>& args);
    // True division.
    static ConstantSP ratio(Heap* heap, std::vector<ConstantSP>& args);
    // The script's `/`: floor division of integers, the true quotient otherwise.
    static ConstantSP divide(Heap* heap, std::vector<ConstantSP>& args);
    // Floor division of every type (Python's //).
    static ConstantSP floorDivide(Heap* heap, std::vector<ConstantSP>& args);
    // The remainder of floor division (the sign of the divisor).
    static ConstantSP mod(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP power(Heap* heap, std::vector<ConstantSP>& args);

    // ---- bits (a, b): integral values; BOOL with BOOL is logical -------------------
    static ConstantSP bitAnd(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP bitOr(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP bitXor(Heap* heap, std::vector<ConstantSP>& args);

    // ---- comparisons (a, b) -> BOOL ------------------------------------------------
    static ConstantSP lt(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP le(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP equal(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP ne(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP gt(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP ge(Heap* heap, std::vector<ConstantSP>& args);

    // ---- unary (v, void) -------------------------------------------------------------
    static ConstantSP neg(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP abs(Heap* heap, std::vector<ConstantSP>& args);

    // ---- membership and indexing -------------------------------------------------------
    // (item, container): whether the item (or each of its elements) is an element
    // of a vector or pair, a member of a set, or a key of a dictionary.
    static ConstantSP in(Heap* heap, std::vector<ConstantSP>& args);
    // (container, index). Index forms: an integral scalar (negative counts from
    // the end); a pair of LONG bounds as a slice [start, stop), a null bound
    // open; a STRING (table column, or dictionary key: any scalar key); a vector
    // of positions; a BOOL vector mask; an ANY vector [row, col] whose parts may
    // be any of these. A position outside the container throws.
    // (boolScalarOrVector, void): the positions of the true elements (INT vector).
    static ConstantSP at(Heap* heap, std::vector<ConstantSP>& args);
    // (target, index, value): assigns in place with the index forms of `at`. A
    // scalar value fills every selected element; a vector gives one value per
    // selected element. Refusals throw RuntimeException before anything is written
    // when they concern positions or sizes. A vector that a table holds as a
    // column is written under the table's rules (checkHeldColumnWrite,
    // krv/table.h).
    static ConstantSP fillInPlace(Heap* heap, std::vector<ConstantSP>& args);
    // fillInPlace for a table's own write into its column, whose rules the
    // caller keeps (a keyed table's upsert writes its key columns).
    static ConstantSP fillColumnInPlace(Heap* heap, std::vector<ConstantSP>& args);

    // ---- copies and constructors --------------------------------------------------------
    // (v, void): a shallow copy (containers hold the same element objects).
    static ConstantSP copy(Heap* heap, std::vector<ConstantSP>& args);
    // (v, void): a copy that shares nothing with v.
    static ConstantSP deepCopy(Heap* heap, std::vector<ConstantSP>& args);
    // (a, b): a pair of two scalars; numbers of different types meet in the common type.
    static ConstantSP pair(Heap* heap, std::vector<ConstantSP>& args);
    // (v): a vector as a one-column matrix (a matrix gives a copy).
    static ConstantSP matrix(Heap* heap, std::vector<ConstantSP>& args);
    // (index, values): an array vector; index holds the cumulative row ends.
    static ConstantSP arrayVector(Heap* heap, std::vector<ConstantSP>& args);

    // ---- casts ----------------------------------------------------------------------------
    // (value, target): target is an INT holding the type as Util::encodeType
    // encodes it. Keeps the form (pairs, matrices); array vectors convert their
    // values. A value that does not convert throws RuntimeException.
    static ConstantSP cast(Heap* heap, std::vector<ConstantSP>& args);
    // Whole-column casts (column, void); a column already of the type is returned as it is.
    static ConstantSP asInt(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP asLong(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP date(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP timestamp(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP asDouble(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP asSymbol(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP asString(Heap* heap, std::vector<ConstantSP>& args);
    // (column, INT scale).
    static ConstantSP asDecimal128(Heap* heap, std::vector<ConstantSP>& args);

    // ---- sharing, server information, configuration ------------------------------------------
    // (table, STRING name, void, void, void, BOOL readonly): marks the table
    // shared under the name and returns it. A name held by another table is refused.
    static ConstantSP share(Heap* heap, std::vector<ConstantSP>& args);
    // The table shared under `name`, or empty.
    static TableSP getSharedTable(const std::string& name);
    // The user who shared `table` first ("admin" for a share of no user),
    // while a name holds it; empty when it is not shared.
    static std::string sharedTableMaker(const Table* table);
    // Forgets the shared name; the table is no longer marked shared unless
    // another name still holds it. False when the name is unknown.
    static bool undefShared(const std::string& name);
    // Forgets every shared name and unmarks the tables (the runtime's stop);
    // the tables that were shared.
    static std::vector<TableSP> undefAllShared();
    // Ignores its arguments (which may be empty pointers): "<version> <build date> LINUX x86_64".
    static ConstantSP version(Heap* heap, std::vector<ConstantSP>& args);
    // (STRING name, value): stores a copy of the value under the name (an empty
    // value pointer stores nothing and forgets the name). A name that is
    // missing, empty or not text is refused with RuntimeException.
    static ConstantSP setDynamicConfig(Heap* heap, std::vector<ConstantSP>& args);
    // The value stored under `name`, or empty.
    static ConstantSP getDynamicConfig(const std::string& name);

    // ---- meta code (krv/meta_code.h; implemented with the script interpreter) ----------
    // (STRING text): the parsed expression as CODE; parse errors throw.
    static ConstantSP parseExpression(Heap* heap, std::vector<ConstantSP>& args);
    // (code): the value of CODE run on the heap; any other value as it is.
    static ConstantSP evaluate(Heap* heap, std::vector<ConstantSP>& args);
    // (func, args...): CODE of the call, built but not run; code arguments run with it.
    static ConstantSP makeCall(Heap* heap, std::vector<ConstantSP>& args);
    // (name) or (name, func, alias, qualifier): a column reference ("*" selects
    // all); a STRING vector of names gives an ANY vector of references.
    static ConstantSP sqlCol(Heap* heap, std::vector<ConstantSP>& args);
    // (expr, alias) or (CODE vector, name vector): aliased columns, one per pair.
    static ConstantSP sqlColAlias(Heap* heap, std::vector<ConstantSP>& args);
    // (a, func, b) or (func, a): CODE applying an operator function ("+_2", "-_1", ...).
    static ConstantSP expression(Heap* heap, std::vector<ConstantSP>& args);
    // (a, b, func): CODE of a binary operator; func may also be its text ("+").
    static ConstantSP binaryExpr(Heap* heap, std::vector<ConstantSP>& args);
    // ---- streaming (krv/stream/; implemented in the stream layer) ---------------------------
    // (pair capacity:size, names, types) or (table): a new stream table; types
    // are INT codes as Util::encodeType encodes them, or type names.
    static ConstantSP streamTable(Heap* heap, std::vector<ConstantSP>& args);
    // (table, asynWrite, compress, cacheSize, retentionMinutes, flushMode,
    // purgeTimeColumn, purgeInterval, retentionTime, preCache).
    static ConstantSP enableTablePersistence(Heap* heap, std::vector<ConstantSP>& args);
    // (table): stops persisting, keeping the log.
    static ConstantSP disableTablePersistence(Heap* heap, std::vector<ConstantSP>& args);
    // (table): stops persisting and deletes the log.
    static ConstantSP clearTablePersistence(Heap* heap, std::vector<ConstantSP>& args);
    // (table, cacheSize) or (table, void, timeColumn, interval, retentionTime).
    static ConstantSP enableTableCachePurge(Heap* heap, std::vector<ConstantSP>& args);
    // (table, STRING column).
    static ConstantSP setStreamTableFilterColumn(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP setStreamTableTimestamp(Heap* heap, std::vector<ConstantSP>& args);
    // (table): dictionaries of the persistence settings and of the table's properties.
    static ConstantSP getPersistenceMeta(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP getStreamTableProperty(Heap* heap, std::vector<ConstantSP>& args);
    // The 18 subscription arguments (krv/stream/subscription.h); returns the topic text.
    static ConstantSP subscribeTable(Heap* heap, std::vector<ConstantSP>& args);
    // (server, tableName, actionName[, removeOffset]).
    static ConstantSP unsubscribeTable(Heap* heap, std::vector<ConstantSP>& args);
    // (STRING topic): LONG processed offset, -1 when unknown.
    static ConstantSP getTopicProcessedOffset(Heap* heap, std::vector<ConstantSP>& args);
    // (STRING topic): deletes the persisted offset.
    static ConstantSP removeTopicOffset(Heap* heap, std::vector<ConstantSP>& args);
    // (): a dictionary whose "subWorkers" is a table of one row per subscription.
    static ConstantSP getStreamingStat(Heap* heap, std::vector<ConstantSP>& args);
    // (): a dictionary from each of the five stream-engine type names
    // ("TimeSeriesEngine", "CrossSectionalEngine", "StreamBroadcastEngine",
    // "StreamFilter", "ReactiveStreamEngine") to a table with one row per
    // registered engine of that type; columns "name", "user", "status",
    // "lastErrMsg" and the kind's own (krv/stream/engines.h). Fields that mean
    // nothing for an engine are null or "".
    static ConstantSP getStreamEngineStat(Heap* heap, std::vector<ConstantSP>& args);

    // Remote nodes (krv/remote.h). xdb(host, port, userId, password): the
    // handle of a logged-in connection to the node. remoteRun(handle, script)
    // runs script text there; remoteRun(handle, function or name, args...)
    // calls the node's function of that name. The node's errors come back
    // prefixed "remote node host:port: ".
    static ConstantSP xdb(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP remoteRun(Heap* heap, std::vector<ConstantSP>& args);
    // runSQL(script[, options, vars]): runs the script in the calling session
    // with the STRING-keyed dictionary vars defined for that run only.
    static ConstantSP runSQL(Heap* heap, std::vector<ConstantSP>& args);
};

}  // namespace krv
