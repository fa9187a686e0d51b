// The column-map readers that the engine builders call, one per family of
// input tables, and the bond readers of the manager.
#include "SimulatorPlugin.h"

#include "OrderDetailsLayout.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {
// Passed to the argument exceptions below, so that they all name the same function.
const char* const FACTORY = "createMatchEngine";
}  // namespace

// Reads an optional flag and reports whether the dictionary supplied one. A missing key or a null
// value leaves the flag as it was, so the caller's default stands. Any non-zero number means true:
// 1, 2 and -1 all switch the flag on, and 0 switches it off.
bool readConfigFlag(const Dictionary& dict, const char* name, bool& flag) {
    ConstantSP key(new String(name));
    if (!dict.contains(key)) return false;
    ConstantSP v = dict.get(key);
    if (v->isNull()) return false;
    flag = v->getDouble() != 0;
    return true;
}

void readStockColumnMaps(EngineBuildContext& c) {
    // Arguments 3 and 4 are the quote table and its column map, 5 and 6 the order table and its
    // map. The positions are written into c.argument, so this must run before an engine is built
    // from the context.
    getQuoteTableIndex(c.argument.config.dataType, c.args[3], c.args[4], c.argument);
    getUserOrderTableIndex(c.args[5], c.args[6], c.argument);
}

void readFuturesSnapshotColumnMaps(EngineBuildContext& c) {
    getFutureSnapshotTableIndex(c.args[3], c.args[4], c.args[5], c.args[6], c.argument);
}

// Collects the bond column positions and three optional flags. The positions and flags are
// returned, while the column names go straight into the context's argument.
XBondColumnMaps readXBondColumnMaps(EngineBuildContext& c) {
    XBondColumnMaps maps;
    EngineArgument& argument = c.argument;
    // This call has to stay ahead of the dictionary below: it throws when there are fewer than
    // seven arguments, so args[2] is known to exist afterwards.
    MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(argument.quoteColumnNames, argument.userOrderColumnNames,
                                                              maps.quoteIndex, maps.userOrderIndex, c.args,
                                                              argument.config, argument);
    // The cast does not check the type, so the caller must already have made sure that this
    // argument is a dictionary.
    const Dictionary& dict = static_cast<const Dictionary&>(*c.args[2]);
    // The results of these calls are ignored on purpose of the defaults: an absent or null key
    // simply leaves the value that maps.config started with.
    readConfigFlag(dict, "immediateOrderConfirmation", maps.config.immediateOrderConfirmation);
    readConfigFlag(dict, "immediateCancel", maps.config.immediateCancel);
    readConfigFlag(dict, "tradeInLots", maps.config.tradeInLots);
    return maps;
}

namespace {

// Every DECIMAL128 column of the order details must hold the engine's
// decimals exactly: its scale may not be below the engine's.
void checkOrderDetailScales(const EngineBuildContext& c, int scale) {
    const TableSP& details = c.argument.outputTables.orderDetailsOutput;
    // The order details table is optional; without one there is no scale to compare.
    if (details.isNull()) return;
    // The expected layout depends on config, exchange and extra config, so it is worked out here
    // to learn which columns are to hold decimals.
    const OrderDetailsLayout layout(c.argument.config, c.argument.exchange, c.extraConfig);
    // Stops at the shorter of layout and table, so that neither is read past its end when their
    // column counts differ.
    for (int i = 0; i < layout.columns() && i < details->columns(); ++i) {
        if (layout.types()[i] != DT_DECIMAL128) continue;
        const int columnScale = details->getColumnExtraParam(i);
        // For an engine of scale 8, a column of scale 8 or 10 passes, and one of scale 6 is
        // refused because it would lose the last two digits.
        if (columnScale < scale)
            throw IllegalArgumentException(
                FACTORY, "The column " + std::to_string(i) + " (" + details->getColumnName(i) +
                             ") of orderDetailsOutput has scale " + std::to_string(columnScale) +
                             ", which cannot hold the engine's decimals of scale " + std::to_string(scale) + ".");
    }
}

}  // namespace

// Fills either the snapshot index or the bar index, depending on the data type; the other keeps
// its initial state, so a builder must use the one that belongs to its engine.
CryptoColumnMaps readCryptoColumnMaps(EngineBuildContext& c) {
    CryptoColumnMaps maps;
    if (c.argument.config.dataType == CRYPTO_SNAPSHOT)
        maps.decimalScale = getCryptoSnapshotTableIndex(c.args[3], c.args[4], c.args[5], c.args[6], c.argument,
                                                        maps.snapshotIndex, maps.userOrderIndex);
    else
        maps.decimalScale = getCryptoMidLowTableIndex(c.args[3], c.args[4], c.args[5], c.args[6], c.argument,
                                                      maps.barIndex, maps.userOrderIndex);
    // The check needs the scale found above, and it runs before any engine exists, so an
    // unsuitable output table stops the creation.
    checkOrderDetailScales(c, maps.decimalScale);
    return maps;
}

// Looks up each role and stores its column position through the pointer at the same place in
// positions. Literal columns and columns of type ANY are accepted. The position is stored before
// the type is checked, so after a throw the earlier results remain written.
void MatchingEngineSimulatorPlugin::setIndexAndCheckColumnTupleType(const std::vector<int*>& positions,
                                                                    const std::vector<std::string>& roles,
                                                                    const TableSP& dummyTable,
                                                                    const DictionarySP& columnMap,
                                                                    const std::string& label) {
    // The two lists are paired by index; without equal sizes the loop would read past the end of
    // positions.
    if (positions.size() != roles.size())
        throw RuntimeException(label + " tableIndex and columnName must have the same size");
    for (size_t i = 0; i < roles.size(); ++i) {
        int pos = getColumnIndexFromDummyTable(dummyTable, columnMap, roles[i], label);
        *positions[i] = pos;
        DATA_TYPE t = dummyTable->getColumnType(pos);
        if (!(Util::getCategory(t) == LITERAL || t == DT_ANY))
            throw RuntimeException(roles[i] + " in " + label + " must be a table column");
    }
}

namespace {

// For n = 3 this gives col0, col1 and col2; for n = 0 the list is empty.
std::vector<std::string> numberedNames(INDEX n) {
    std::vector<std::string> names;
    for (INDEX i = 0; i < n; ++i) names.push_back("col" + std::to_string(i));
    return names;
}

}  // namespace

void MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(std::vector<std::string>& quoteColumnNames,
                                                               std::vector<std::string>& userOrderColumnNames,
                                                               XBondSnapshotQuoteTableExtraIndex& q,
                                                               XBondUserOrderTableIndex& u,
                                                               std::vector<ConstantSP>& args, const Config& config,
                                                               const EngineArgument& argument) {
    // The size is tested first, which also covers the later use of args[4] to args[6].
    if (args.size() < 7 || args[3].isNull() || !args[3]->isTable())
        throw IllegalArgumentException(FACTORY, "dummyQuoteTable must be a table object.");
    TableSP quotes = args[3].staticCast<Table>();
    // Incoming columns are named by position, so the dummy table's own names matter only for
    // finding the roles.
    quoteColumnNames = numberedNames(quotes->columns());
    DictionarySP quoteMap = checkColumnMap(args[4], "quotationColMap");
    const std::string quoteLabel = "XBond snapshot";
    // Chooses between price and yield roles. Both are stored in the same fields, so with this flag
    // off q.bidPrice holds the position of the bidYield column.
    bool byPrice = config.bondQuoteByPrice;
    // Ties a role name to the field that receives its position, the type required and whether an
    // array column is allowed. A further column then needs just one more entry.
    struct Role {
        const char* name;
        int* position;
        DATA_TYPE type;
        bool allowArray;
    };
    const Role quoteRoles[] = {
        {"symbol", &q.symbol, DT_STRING, false},
        {"symbolSource", &q.symbolSource, DT_STRING, false},
        {"timestamp", &q.timestamp, DT_TIMESTAMP, false},
        {byPrice ? "bidMDEntryPx" : "bidYield", &q.bidPrice, DT_DOUBLE, true},
        {"bidMDEntrySize", &q.bidQty, DT_LONG, true},
        {"bidSettlType", &q.bidSettlType, DT_INT, true},
        {byPrice ? "askMDEntryPx" : "askYield", &q.askPrice, DT_DOUBLE, true},
        {"askMDEntrySize", &q.askQty, DT_LONG, true},
        {"askSettlType", &q.askSettlType, DT_INT, true},
        {byPrice ? "tradePrice" : "yield", &q.tradePrice, DT_DOUBLE, true},
        {"tradeQty", &q.tradeQty, DT_LONG, true},
        {"settlType", &q.settlType, DT_INT, true},
    };
    for (const Role& r : quoteRoles)
        *r.position = setIndexAndCheckColumnType(quotes, quoteMap, r.name, r.type, r.allowArray, quoteLabel);
    // When quotes are by yield, the table above has already used this role for tradePrice, and
    // both fields then point to the same column.
    if (config.bondYieldColumn)
        q.yield = setIndexAndCheckColumnType(quotes, quoteMap, "yield", DT_DOUBLE, true, quoteLabel);
    // Only this exchange needs the party columns; for others the two positions stay as they were
    // initialised.
    if (argument.exchange == "CFFEX")
        setIndexAndCheckColumnTupleType({&q.bidParty, &q.askParty}, {"bidParty", "askParty"}, quotes, quoteMap,
                                        quoteLabel);

    // Orders are examined after the quotes, so if both tables are wrong, the error about the
    // quotes is the one reported.
    if (args[5].isNull() || !args[5]->isTable())
        throw IllegalArgumentException(FACTORY, "dummyUserOrderTable must be a table object.");
    TableSP orders = args[5].staticCast<Table>();
    DictionarySP orderMap = checkColumnMap(args[6], "userOrderColMap");
    userOrderColumnNames = numberedNames(orders->columns());
    const std::string orderLabel = "XBond user order";
    // One order row carries both a bid and an ask side, each with price and quantity, and no role
    // here may be an array.
    const Role orderRoles[] = {
        {"symbol", &u.symbol, DT_STRING, false},
        {"timestamp", &u.timestamp, DT_TIMESTAMP, false},
        {"orderType", &u.orderType, DT_INT, false},
        {"direction", &u.direction, DT_INT, false},
        {"orderId", &u.orderId, DT_LONG, false},
        {"settlType", &u.settlType, DT_INT, false},
        {byPrice ? "bidPrice" : "bidYield", &u.bidPrice, DT_DOUBLE, false},
        {"bidQty", &u.bidQty, DT_LONG, false},
        {byPrice ? "askPrice" : "askYield", &u.askPrice, DT_DOUBLE, false},
        {"askQty", &u.askQty, DT_LONG, false},
        {"channel", &u.channel, DT_STRING, false},
    };
    for (const Role& r : orderRoles)
        *r.position = setIndexAndCheckColumnType(orders, orderMap, r.name, r.type, r.allowArray, orderLabel);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
