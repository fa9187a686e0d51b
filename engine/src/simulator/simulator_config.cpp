// Configuration and input-column readers and the table checks of the
// matching engine simulator.
#include <climits>
#include <cmath>
#include <cstddef>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

// Turns the config dictionary, the dummy tables and the column maps given to the engine factory
// into a filled Config and column positions in index structs, and rejects tables whose columns
// have the wrong type. Each table reader validates its arguments, lists the roles it needs with
// pointers into an index struct, and lets resolveRoles write the positions and run
// checkColumnsType. The stock snapshot reader looks at the matching mode in the argument's config,
// so the config has to be filled before it runs. Problems are reported by exceptions, which can
// leave the argument partly written.
const char* const FACTORY = "createMatchEngine";

// The non-null value of `key`, when the dictionary has one.
bool readKey(const Dictionary& dict, const ConstantSP& key, double& out) {
    if (!dict.contains(key)) return false;
    ConstantSP v = dict.get(key);
    // Only a numeric or boolean scalar counts as a value. A missing key, a null, a string or a
    // vector all give false, so the caller cannot tell them apart and treats the key as not given.
    // The content of out is meaningful only when the result is true.
    if (v.isNull() || !v->isScalar() || v->isNull()) return false;
    DATA_CATEGORY c = v->getCategory();
    if (c != LOGICAL && c != INTEGRAL && c != FLOATING && c != DENARY) return false;
    out = v->getDouble();
    return !std::isnan(out);
}

// Describes one Config member so that a single loop can fill members of different types. The kind
// must agree with the member's real C++ type, because getConfigFromArgument writes through a
// pointer cast chosen by kind alone.
struct ConfigField {
    const char* name;
    enum Kind { INT32, INT64, DOUBLE, BOOL } kind;
    size_t offset;
};

// Stringizing the member name makes the dictionary key and the member identical by construction.
// Renaming a Config member therefore also renames the key that users have to pass; to keep an old
// key working, add it to CONFIG_ALIASES.
#define KRV_CONFIG_FIELD(field, kind) {#field, ConfigField::kind, offsetof(Config, field)}
const ConfigField CONFIG_FIELDS[] = {
    KRV_CONFIG_FIELD(dataType, INT32),
    KRV_CONFIG_FIELD(latency, INT32),
    KRV_CONFIG_FIELD(orderBookMatchingRatio, DOUBLE),
    KRV_CONFIG_FIELD(matchingRatio, DOUBLE),
    KRV_CONFIG_FIELD(depth, INT32),
    KRV_CONFIG_FIELD(outputInterval, INT64),
    KRV_CONFIG_FIELD(outputOrderBook, BOOL),
    KRV_CONFIG_FIELD(outputOrderDetailsAndSnapshot, BOOL),
    KRV_CONFIG_FIELD(outputTimeInfo, BOOL),
    KRV_CONFIG_FIELD(matchingMode, INT32),
    KRV_CONFIG_FIELD(registerStreamEngine, BOOL),
    KRV_CONFIG_FIELD(outputOrderAcknowledgement, BOOL),
    KRV_CONFIG_FIELD(outputQueuePosition, INT32),
    KRV_CONFIG_FIELD(outputRejectDetails, BOOL),
    KRV_CONFIG_FIELD(bondYieldColumn, BOOL),
    KRV_CONFIG_FIELD(outputTradeRole, BOOL),
    KRV_CONFIG_FIELD(outputUserOrderId, BOOL),
    KRV_CONFIG_FIELD(bondQuoteByPrice, BOOL),
};
// Second names of fields. A field's own name is read after them, so it wins
// when both are given.
const ConfigField CONFIG_ALIASES[] = {
    {"outputOrderTradeFlag", ConfigField::BOOL, offsetof(Config, outputTradeRole)},
};
#undef KRV_CONFIG_FIELD


// One logical column that a reader looks for. The position pointer aims into an index struct owned
// by the caller, so that struct must stay in place until resolveRoles has run. A category of
// NOTHING means the position is looked up but the column type is left unchecked.
struct Role {
    const char* name;  // alternative names separated by '|'; the first is reported
    int* position;
    DATA_CATEGORY category;
    bool allowArray;
    bool required;
};

// The first of the role's names that the map has, or "" when none.
std::string mappedName(const DictionarySP& map, const char* names) {
    ConstantSP key(new String(""));
    // The order of the alternatives is their priority. With "qty|orderQty" and a map holding both
    // keys, qty is used and orderQty is ignored.
    for (const std::string& name : Util::split(names, '|')) {
        key->setString(name);
        if (map->contains(key)) return name;
    }
    return std::string();
}

// Resolves the roles into their positions, checks the dummy table's column
// categories (decimals at `scale` unless -1) and records the positions and
// categories of the mapped roles.
void resolveRoles(const TableSP& dummy, const DictionarySP& map, std::vector<Role>& roles, const std::string& label,
                  std::vector<int>& positions, std::vector<DATA_CATEGORY>& categories, int scale = -1) {
    // The flags, positions and categories grow together, one entry per checked role, so index i
    // means the same role in all three. They follow the order of the role list, not the column
    // order of the table, and unmapped optional roles leave no gap.
    std::vector<bool> flags;
    positions.clear();
    categories.clear();
    for (Role& r : roles) {
        std::string name = mappedName(map, r.name);
        if (name.empty()) {
            *r.position = -1;
            // An optional role without a mapping ends here with position -1. A required one goes
            // on with its first name, which the map is known not to have, so the lookup below
            // throws and names that role. An optional role that is mapped gets no leniency: its
            // column must exist and pass the type check.
            if (!r.required) continue;
            name = Util::split(r.name, '|')[0];
        }
        *r.position = getColumnIndexFromDummyTable(dummy, map, name, label);
        if (r.category == NOTHING) continue;  // position only, not checked
        positions.push_back(*r.position);
        categories.push_back(r.category);
        flags.push_back(r.allowArray);
    }
    // The check runs after the loop, so a missing column is reported before a wrong type, and the
    // positions have already been written to the index struct when it throws.
    checkColumnsType(dummy, positions, categories, flags, scale);
}

// The decimal scale of the column that plays `role`.
int decimalScaleOf(const TableSP& dummy, const DictionarySP& map, const char* role, const std::string& label) {
    // The role is looked up as given, without splitting on '|', so callers must pass a single
    // name.
    int pos = getColumnIndexFromDummyTable(dummy, map, role, label);
    if (Util::getCategory(dummy->getColumnType(pos)) != DENARY)
        throw RuntimeException("The column " + dummy->getColumnName(pos) + " of the " + label +
                               " table must be a DECIMAL128 column.");
    return dummy->getColumnExtraParam(pos);
}

// Shared by both crypto readers, which differ only in whether timeInForce must be mapped. The
// returned roles point into u, so u must outlive them. When both quantity names are mapped
// orderQty wins here, while the stock and futures order tables prefer qty. An unmapped stopPrice
// is accepted and leaves its position at -1.
std::vector<Role> cryptoUserOrderRoles(CryptoUserOrderTableIndex& u, bool withTimeInForce) {
    return {{"symbol", &u.symbol, LITERAL, false, true},
            {"symbolSource", &u.symbolSource, LITERAL, false, true},
            {"timestamp", &u.timestamp, TEMPORAL, false, true},
            {"orderType", &u.orderType, INTEGRAL, false, true},
            {"price", &u.price, DENARY, false, true},
            {"orderQty|qty", &u.qty, DENARY, false, true},
            {"direction", &u.direction, INTEGRAL, false, true},
            {"orderId", &u.orderId, INTEGRAL, false, true},
            {"timeInForce", &u.timeInForce, INTEGRAL, false, withTimeInForce},
            {"stopPrice", &u.stopPrice, DENARY, false, false}};
}

TableSP checkDummyTable(const ConstantSP& dummy, const char* what) {
    if (dummy.isNull() || !dummy->isTable())
        throw IllegalArgumentException(FACTORY, std::string(what) + " must be a table object.");
    return dummy.staticCast<Table>();
}

std::vector<std::string> columnNames(const TableSP& table) {
    std::vector<std::string> names;
    for (INDEX i = 0; i < table->columns(); ++i) names.push_back(table->getColumnName(i));
    return names;
}

// Error messages include the table's name only when it has one; otherwise they say just "table".
std::string describeTable(const TableSP& table) { return table->hasName() ? "table " + table->getName() : "table"; }

}  // namespace

// The map goes from role name to column name, so both sides must be strings. Checking this once up
// front lets the later lookups read keys and values as strings without testing each entry.
DictionarySP checkColumnMap(const ConstantSP& map, const char* what) {
    if (map.isNull() || !map->isDictionary())
        throw IllegalArgumentException(FACTORY, std::string(what) + " must be a dictionary.");
    DictionarySP dict = map.staticCast<Dictionary>();
    if (dict->getKeyType() != DT_STRING || dict->getType() != DT_STRING)
        throw IllegalArgumentException(FACTORY,
                                       std::string(what) + " must be a dictionary with string key and string value.");
    return dict;
}

// An argument that is null, not a dictionary or not keyed by strings is ignored rather than
// rejected, and the config keeps its values. The same holds for each absent or unusable key, so
// the defaults are whatever the caller put in config beforehand. Keys that match no known field
// are not reported.
void getConfigFromArgument(const ConstantSP& dict, Config& config) {
    if (dict.isNull() || !dict->isDictionary()) return;
    const Dictionary& d = static_cast<const Dictionary&>(*dict);
    if (d.getKeyType() != DT_STRING) return;
    ConstantSP key(new String(""));
    char* base = reinterpret_cast<char*>(&config);
    auto read = [&](const ConfigField& f) {
        key->setString(f.name);
        double v;
        if (!readKey(d, key, v)) return;
        void* p = base + f.offset;
        switch (f.kind) {
            case ConfigField::INT32: {
                // The range test has to come before the cast, since converting an out-of-range
                // double to int is undefined behavior in C++.
                if (v > INT_MAX || v < INT_MIN)
                    throw IllegalArgumentException(FACTORY, std::string("The config value of ") + f.name + " is out of range.");
                // The cast drops any fraction toward zero, so 2.9 is stored as 2.
                int iv = static_cast<int>(v);
                // For latency alone, -1 is a special input that is replaced by the LATENCY_NONE
                // constant. The field is recognized by its offset, so an alias for latency would
                // get the same treatment.
                if (f.offset == offsetof(Config, latency) && iv == -1) iv = LATENCY_NONE;
                *static_cast<int*>(p) = iv;
                break;
            }
            case ConfigField::INT64:
                // The upper bound is 2 to the power 63 and is tested with >=, because the largest
                // long long, one less, has no exact double and would round up to this value. The
                // lower bound is exactly representable and itself valid, hence the plain < there.
                if (v >= 9223372036854775808.0 || v < -9223372036854775808.0)
                    throw IllegalArgumentException(FACTORY, std::string("The config value of ") + f.name + " is out of range.");
                *static_cast<long long*>(p) = static_cast<long long>(v);
                break;
            case ConfigField::DOUBLE:
                *static_cast<double*>(p) = v;
                break;
            case ConfigField::BOOL:
                *static_cast<bool*>(p) = v != 0;
                break;
        }
    };
    for (const ConfigField& f : CONFIG_ALIASES) read(f);
    for (const ConfigField& f : CONFIG_FIELDS) read(f);
}

// Resolves in two steps, from role to column name through the map and from column name to position
// through the dummy table. If the map sends price to a column px that is third in the table, the
// result is 2. Each step has its own error message, and the returned position is never negative.
int getColumnIndexFromDummyTable(const TableSP& dummy, const DictionarySP& map, const std::string& role,
                                 const std::string& label) {
    ConstantSP key(new String(role));
    if (!map->contains(key))
        throw RuntimeException("The column map of " + label + " must map the role " + role + " to a column.");
    std::string name = map->get(key)->getString();
    INDEX pos = dummy->getColumnIndex(name);
    if (pos < 0)
        throw RuntimeException("The column " + name + " mapped to " + role + " is not a column of the " + label +
                               " table.");
    return pos;
}

// Stricter than the category check of checkColumnsType: the column must have exactly the given
// type. The exceptions are a SYMBOL column where STRING is asked for and, with allowArray, an
// array column whose elements have that type.
int setIndexAndCheckColumnType(const TableSP& dummy, const DictionarySP& map, const std::string& role,
                               DATA_TYPE type, bool allowArray, const std::string& label) {
    int pos = getColumnIndexFromDummyTable(dummy, map, role, label);
    DATA_TYPE t = dummy->getColumnType(pos);
    bool ok = t == type || (type == DT_STRING && t == DT_SYMBOL) ||
              (allowArray && isArrayType(t) && arrayElementType(t) == type);
    if (!ok) {
        std::string expected = Util::getDataTypeString(type);
        // Adding ARRAY_TYPE_BASE to an element type gives the matching array type, used here only
        // to print its name.
        if (allowArray) expected += " or " + Util::getDataTypeString(static_cast<DATA_TYPE>(type + ARRAY_TYPE_BASE));
        throw RuntimeException(role + " in " + label + " must be of type " + expected + ", not " +
                               Util::getDataTypeString(t) + ".");
    }
    return pos;
}

// Fills the index struct that belongs to dataType and leaves the others alone, while the quote
// column lists in the argument are shared by all data types and get replaced. Both inputs are
// validated before the data type is looked at, so a bad table or map is reported even for a type
// that is not handled here.
void getQuoteTableIndex(int dataType, const ConstantSP& dummyTable, const ConstantSP& columnMap,
                        EngineArgument& argument) {
    TableSP dummy = checkDummyTable(dummyTable, "dummyQuoteTable");
    DictionarySP map = checkColumnMap(columnMap, "quotationColMap");
    std::vector<Role> roles;
    std::string label;
    switch (dataType) {
        case STOCK_TICK: {
            TickQuoteTableIndex& x = argument.tickQuoteIndex;
            // Resetting in place clears positions left by an earlier call and keeps the addresses
            // that the roles below point to. A field without a role keeps the value its
            // constructor gives it.
            x = TickQuoteTableIndex();
            label = "tick quote";
            roles = std::vector<Role>{{"symbol", &x.symbol, LITERAL, false, true},
                     {"symbolSource", &x.symbolSource, LITERAL, false, false},
                     {"timestamp", &x.timestamp, TEMPORAL, false, true},
                     {"sourceType", &x.sourceType, INTEGRAL, false, true},
                     {"orderType", &x.orderType, INTEGRAL, false, true},
                     {"price", &x.price, FLOATING, false, true},
                     {"qty", &x.qty, INTEGRAL, false, true},
                     {"buyNo", &x.buyNo, INTEGRAL, false, true},
                     {"sellNo", &x.sellNo, INTEGRAL, false, true},
                     {"direction", &x.direction, INTEGRAL, false, true},
                     {"seqNum", &x.seqNum, INTEGRAL, false, true}};
            break;
        }
        case STOCK_SNAPSHOT: {
            SnapshotQuoteTableIndex& x = argument.snapshotQuoteIndex;
            x = SnapshotQuoteTableIndex();
            label = "snapshot quote";
            // The matching mode decides which extra columns are mandatory: trade prices and
            // quantities in mode 2, the mode4 pairs in mode 4. In other modes they may still be
            // mapped, and then they are resolved and type-checked like the rest; otherwise their
            // positions are -1.
            bool withTrades = argument.config.matchingMode == 2;
            bool mode4 = argument.config.matchingMode == 4;
            // The flag before the last marks columns that may hold array vectors, as the book
            // levels do. It permits arrays without demanding them, so a scalar column of the right
            // category also passes.
            roles = std::vector<Role>{{"symbol", &x.symbol, LITERAL, false, true},
                     {"symbolSource", &x.symbolSource, LITERAL, false, false},
                     {"timestamp", &x.timestamp, TEMPORAL, false, true},
                     {"lastPrice", &x.lastPrice, FLOATING, false, true},
                     {"upLimitPrice", &x.upLimitPrice, FLOATING, false, true},
                     {"downLimitPrice", &x.downLimitPrice, FLOATING, false, true},
                     {"totalBidQty", &x.totalBidQty, INTEGRAL, false, true},
                     {"totalOfferQty", &x.totalOfferQty, INTEGRAL, false, true},
                     {"bidPrice", &x.bidPrice, FLOATING, true, true},
                     {"bidQty", &x.bidQty, INTEGRAL, true, true},
                     {"offerPrice", &x.offerPrice, FLOATING, true, true},
                     {"offerQty", &x.offerQty, INTEGRAL, true, true},
                     {"tradePrice", &x.tradePrice, FLOATING, true, withTrades},
                     {"tradeQty", &x.tradeQty, INTEGRAL, true, withTrades},
                     // matching mode 4: two price and quantity pairs, named as their index fields
                     {"mode4Price1", &x.mode4Price1, FLOATING, true, mode4},
                     {"mode4Qty1", &x.mode4Qty1, INTEGRAL, true, mode4},
                     {"mode4Price2", &x.mode4Price2, FLOATING, false, mode4},
                     {"mode4Qty2", &x.mode4Qty2, INTEGRAL, false, mode4}};
            break;
        }
        case STOCK_MINUTE:
        case STOCK_DAY:
        case FUTURES_MINUTE:
        case FUTURES_DAY: {
            // All four bar types share one index struct and one set of roles, so a change here
            // affects stock and futures bars alike. Only amount may be left unmapped.
            MidLowFreqTableIndex& x = argument.midLowQuoteIndex;
            x = MidLowFreqTableIndex();
            label = "bar quote";
            roles = std::vector<Role>{{"symbol", &x.symbol, LITERAL, false, true},
                     {"tradeTime", &x.tradeTime, TEMPORAL, false, true},
                     {"open", &x.open, FLOATING, false, true},
                     {"low", &x.low, FLOATING, false, true},
                     {"high", &x.high, FLOATING, false, true},
                     {"close", &x.close, FLOATING, false, true},
                     {"volume", &x.volume, INTEGRAL, false, true},
                     {"amount", &x.amount, FLOATING, false, false},
                     {"upLimitPrice", &x.upLimitPrice, FLOATING, false, true},
                     {"downLimitPrice", &x.downLimitPrice, FLOATING, false, true}};
            break;
        }
        default:
            throw RuntimeException("getQuoteTableIndex does not read quote tables of data type " +
                                   std::to_string(dataType) + ".");
    }
    resolveRoles(dummy, map, roles, label, argument.quoteColumnIndexes, argument.quoteColumnCategories);
    // Takes in the names of all columns of the dummy table in table order, including those no role
    // maps to. A position from the index struct can therefore be used directly as an index into
    // this list, but an offset into quoteColumnIndexes cannot.
    argument.quoteColumnNames = columnNames(dummy);
}

// Works like the quote reader but has a fixed role list, independent of data type and matching
// mode. The quantity may be mapped as qty or orderQty, and every role is required.
void getUserOrderTableIndex(const ConstantSP& dummyTable, const ConstantSP& columnMap, EngineArgument& argument) {
    TableSP dummy = checkDummyTable(dummyTable, "dummyUserOrderTable");
    DictionarySP map = checkColumnMap(columnMap, "userOrderColMap");
    UserOrderTableIndex& x = argument.userOrderIndex;
    x = UserOrderTableIndex();
    std::vector<Role> roles = {{"symbol", &x.symbol, LITERAL, false, true},
                               {"timestamp", &x.timestamp, TEMPORAL, false, true},
                               {"orderType", &x.orderType, INTEGRAL, false, true},
                               {"price", &x.price, FLOATING, false, true},
                               {"qty|orderQty", &x.qty, INTEGRAL, false, true},
                               {"direction", &x.direction, INTEGRAL, false, true},
                               {"orderId", &x.orderId, INTEGRAL, false, true}};
    resolveRoles(dummy, map, roles, "user order", argument.userOrderColumnIndexes,
                 argument.userOrderColumnCategories);
    argument.userOrderColumnNames = columnNames(dummy);
}

// Reads the quote and the order table in one call. All four inputs are validated before the
// argument is touched, but the quote half is already stored when a column of the order table turns
// out to be wrong.
void getFutureSnapshotTableIndex(const ConstantSP& dummyQuoteTable, const ConstantSP& quoteColumnMap,
                                 const ConstantSP& dummyUserOrderTable, const ConstantSP& userOrderColumnMap,
                                 EngineArgument& argument) {
    TableSP quotes = checkDummyTable(dummyQuoteTable, "dummyQuoteTable");
    DictionarySP quoteMap = checkColumnMap(quoteColumnMap, "quotationColMap");
    TableSP orders = checkDummyTable(dummyUserOrderTable, "dummyUserOrderTable");
    DictionarySP orderMap = checkColumnMap(userOrderColumnMap, "userOrderColMap");
    FuturesSnapshotQuoteTableIndex& q = argument.futuresQuoteIndex;
    q = FuturesSnapshotQuoteTableIndex();
    // The highPrice and lowPrice roles must be mapped to existing columns, yet their category
    // NOTHING keeps them out of the type check and out of quoteColumnIndexes. Code that walks that
    // list will not meet them; their positions are only in the index struct.
    std::vector<Role> quoteRoles = {{"symbol", &q.symbol, LITERAL, false, true},
                                    {"timestamp", &q.timestamp, TEMPORAL, false, true},
                                    {"lastPrice", &q.lastPrice, FLOATING, false, true},
                                    {"upLimitPrice", &q.upLimitPrice, FLOATING, false, true},
                                    {"downLimitPrice", &q.downLimitPrice, FLOATING, false, true},
                                    {"totalBidQty", &q.totalBidQty, INTEGRAL, false, true},
                                    {"totalOfferQty", &q.totalOfferQty, INTEGRAL, false, true},
                                    {"bidPrice", &q.bidPrice, FLOATING, true, true},
                                    {"bidQty", &q.bidQty, INTEGRAL, true, true},
                                    {"offerPrice", &q.offerPrice, FLOATING, true, true},
                                    {"offerQty", &q.offerQty, INTEGRAL, true, true},
                                    {"highPrice", &q.highPrice, NOTHING, false, true},
                                    {"lowPrice", &q.lowPrice, NOTHING, false, true}};
    resolveRoles(quotes, quoteMap, quoteRoles, "futures snapshot quote", argument.quoteColumnIndexes,
                 argument.quoteColumnCategories);
    argument.quoteColumnNames = columnNames(quotes);

    FuturesUserOrderTableIndex& u = argument.futuresUserOrderIndex;
    u = FuturesUserOrderTableIndex();
    std::vector<Role> orderRoles = {{"symbol", &u.symbol, LITERAL, false, true},
                                    {"timestamp", &u.timestamp, TEMPORAL, false, true},
                                    {"orderType", &u.orderType, INTEGRAL, false, true},
                                    {"direction", &u.direction, INTEGRAL, false, true},
                                    {"orderId", &u.orderId, INTEGRAL, false, true},
                                    {"price", &u.price, FLOATING, false, true},
                                    {"qty|orderQty", &u.qty, INTEGRAL, false, true},
                                    {"timeInForce", &u.timeInForce, INTEGRAL, false, true}};
    resolveRoles(orders, orderMap, orderRoles, "futures user order", argument.userOrderColumnIndexes,
                 argument.userOrderColumnCategories);
    argument.userOrderColumnNames = columnNames(orders);
}

// Besides filling the argument's column lists, this writes the positions into the separate structs
// q and u and returns the decimal scale the two tables share. One scale covers prices and
// quantities alike: if lastPrice has scale 8, bidQty in the quotes and the order price must have
// scale 8 too.
int getCryptoSnapshotTableIndex(const ConstantSP& dummyQuoteTable, const ConstantSP& quoteColumnMap,
                                const ConstantSP& dummyUserOrderTable, const ConstantSP& userOrderColumnMap,
                                EngineArgument& argument, CryptoSnapshotQuoteTableIndex& q,
                                CryptoUserOrderTableIndex& u) {
    TableSP quotes = checkDummyTable(dummyQuoteTable, "dummyQuoteTable");
    DictionarySP quoteMap = checkColumnMap(quoteColumnMap, "quotationColMap");
    TableSP orders = checkDummyTable(dummyUserOrderTable, "dummyUserOrderTable");
    DictionarySP orderMap = checkColumnMap(userOrderColumnMap, "userOrderColMap");
    const std::string label = "crypto snapshot quote";
    // The scale must be known before the roles are resolved, since resolveRoles passes it on to
    // the column check. Reading it first also means a missing or non-decimal lastPrice throws
    // before q is reset.
    int scale = decimalScaleOf(quotes, quoteMap, "lastPrice", label);
    q = CryptoSnapshotQuoteTableIndex();
    std::vector<Role> quoteRoles = {{"symbol", &q.symbol, LITERAL, false, true},
                                    {"symbolSource", &q.symbolSource, LITERAL, false, true},
                                    {"timestamp", &q.timestamp, TEMPORAL, false, true},
                                    {"lastPrice", &q.lastPrice, DENARY, false, true},
                                    {"upLimitPrice", &q.upLimitPrice, DENARY, false, true},
                                    {"downLimitPrice", &q.downLimitPrice, DENARY, false, true},
                                    {"totalBidQty", &q.totalBidQty, DENARY, false, true},
                                    {"totalOfferQty", &q.totalOfferQty, DENARY, false, true},
                                    {"bidPrice", &q.bidPrice, DENARY, true, true},
                                    {"bidQty", &q.bidQty, DENARY, true, true},
                                    {"offerPrice", &q.offerPrice, DENARY, true, true},
                                    {"offerQty", &q.offerQty, DENARY, true, true},
                                    {"highPrice", &q.highPrice, NOTHING, false, true},
                                    {"lowPrice", &q.lowPrice, NOTHING, false, true}};
    resolveRoles(quotes, quoteMap, quoteRoles, label, argument.quoteColumnIndexes, argument.quoteColumnCategories,
                 scale);
    argument.quoteColumnNames = columnNames(quotes);
    u = CryptoUserOrderTableIndex();
    std::vector<Role> orderRoles = cryptoUserOrderRoles(u, true);
    // The quote table's scale is applied to the orders as well, including stopPrice when it is
    // mapped.
    resolveRoles(orders, orderMap, orderRoles, "crypto user order", argument.userOrderColumnIndexes,
                 argument.userOrderColumnCategories, scale);
    argument.userOrderColumnNames = columnNames(orders);
    return scale;
}

// The bar counterpart of getCryptoSnapshotTableIndex, with the same outputs and the same single
// scale for both tables. It takes that scale from close, and the order table may omit timeInForce,
// whose position is then -1.
int getCryptoMidLowTableIndex(const ConstantSP& dummyQuoteTable, const ConstantSP& quoteColumnMap,
                              const ConstantSP& dummyUserOrderTable, const ConstantSP& userOrderColumnMap,
                              EngineArgument& argument, CryptoMidLowFreqTableIndex& q, CryptoUserOrderTableIndex& u) {
    TableSP quotes = checkDummyTable(dummyQuoteTable, "dummyQuoteTable");
    DictionarySP quoteMap = checkColumnMap(quoteColumnMap, "quotationColMap");
    TableSP orders = checkDummyTable(dummyUserOrderTable, "dummyUserOrderTable");
    DictionarySP orderMap = checkColumnMap(userOrderColumnMap, "userOrderColMap");
    const std::string label = "crypto bar quote";
    int scale = decimalScaleOf(quotes, quoteMap, "close", label);
    q = CryptoMidLowFreqTableIndex();
    // The bar time may be mapped as tradeTime or timestamp, the former taking precedence. The
    // amount role is optional and of category NOTHING, so a mapped amount column may have any type
    // or scale and does not appear in quoteColumnIndexes.
    std::vector<Role> quoteRoles = {{"symbol", &q.symbol, LITERAL, false, true},
                                    {"symbolSource", &q.symbolSource, LITERAL, false, true},
                                    {"tradeTime|timestamp", &q.tradeTime, TEMPORAL, false, true},
                                    {"open", &q.open, DENARY, false, true},
                                    {"low", &q.low, DENARY, false, true},
                                    {"high", &q.high, DENARY, false, true},
                                    {"close", &q.close, DENARY, false, true},
                                    {"volume", &q.volume, DENARY, false, true},
                                    {"amount", &q.amount, NOTHING, false, false},
                                    {"upLimitPrice", &q.upLimitPrice, DENARY, false, true},
                                    {"downLimitPrice", &q.downLimitPrice, DENARY, false, true}};
    resolveRoles(quotes, quoteMap, quoteRoles, label, argument.quoteColumnIndexes, argument.quoteColumnCategories,
                 scale);
    argument.quoteColumnNames = columnNames(quotes);
    u = CryptoUserOrderTableIndex();
    std::vector<Role> orderRoles = cryptoUserOrderRoles(u, false);
    resolveRoles(orders, orderMap, orderRoles, "crypto user order", argument.userOrderColumnIndexes,
                 argument.userOrderColumnCategories, scale);
    argument.userOrderColumnNames = columnNames(orders);
    return scale;
}

// Checks each listed column by category rather than exact type, so different integer widths pass
// as INTEGRAL. The three vectors are parallel, and columns that are not listed are ignored. A
// negative scale turns the decimal scale check off, which is what the stock and futures readers
// rely on through the default of resolveRoles.
void checkColumnsType(const TableSP& table, const std::vector<int>& positions,
                      const std::vector<DATA_CATEGORY>& categories, const std::vector<bool>& arrayFlags, int scale) {
    if (positions.size() != categories.size() || positions.size() != arrayFlags.size())
        throw RuntimeException("checkColumnsType needs one category and one array flag per column.");
    for (size_t i = 0; i < positions.size(); ++i) {
        int pos = positions[i];
        // A position of -1, the mark of an unmapped optional role, is an error here, so such roles
        // must be left out of the list as resolveRoles does.
        if (pos < 0 || pos >= table->columns())
            throw RuntimeException("The " + describeTable(table) + " has no column " + std::to_string(pos) + ".");
        DATA_TYPE t = table->getColumnType(pos);
        bool isArray = isArrayType(t);
        DATA_CATEGORY c = Util::getCategory(arrayElementType(t));
        // Array columns are judged by the category of their elements and need the flag as well: an
        // array of doubles passes as FLOATING only when arrays are allowed for that column.
        bool ok = c == categories[i] && (!isArray || arrayFlags[i]);
        // The scale is compared only once the category has matched, so a column of the wrong type
        // gets the type message below instead of one about its scale.
        if (ok && c == DENARY && scale >= 0 && table->getColumnExtraParam(pos) != scale) {
            throw RuntimeException("The scale of column " + table->getColumnName(pos) + " of the " +
                                   describeTable(table) + " must be " + std::to_string(scale) + ".");
        }
        if (!ok) {
            std::string expected = Util::getCategoryName(categories[i]);
            if (arrayFlags[i]) expected += " or an array vector of " + expected;
            throw RuntimeException("The column " + table->getColumnName(pos) + " of the " + describeTable(table) +
                                   " must be " + expected + ", not " + Util::getDataTypeString(t) + ".");
        }
    }
}

// Compares by position alone: column i must have types[i], and column names appear only in the
// messages. Unlike checkColumnsType it wants exact types and the exact number of columns. The
// count is checked first, which keeps every index in the loop within the table.
void checkTableStructure(const TableSP& table, const std::vector<DATA_TYPE>& types, const std::string& label) {
    if (table->columns() != static_cast<INDEX>(types.size()))
        throw RuntimeException(label + " must have " + std::to_string(types.size()) + " columns, not " +
                               std::to_string(table->columns()) + ".");
    for (size_t i = 0; i < types.size(); ++i) {
        DATA_TYPE t = table->getColumnType(static_cast<INDEX>(i));
        // SYMBOL is accepted where STRING is expected, but not the other way round.
        bool ok = t == types[i] || (types[i] == DT_STRING && t == DT_SYMBOL);
        if (!ok)
            throw RuntimeException("The column " + std::to_string(i) + " (" + table->getColumnName(static_cast<INDEX>(i)) +
                                   ") of " + label + " must be " + Util::getDataTypeString(types[i]) + ", not " +
                                   Util::getDataTypeString(t) + ".");
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
