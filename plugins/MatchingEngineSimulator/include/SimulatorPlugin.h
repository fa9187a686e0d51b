// The simulator's manager, its engine factory and its script entry points.
#pragma once

#include <string>
#include <vector>

#include "MESExtraType.h"
#include "krv/matching_engine.h"

// The simulator's log level, copied from the engine logger at load.
extern int PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL;

namespace krv {
namespace MatchingEnginePlugin {

// Simulator log lines: errors while the level is below 4, info below 2.
void simulatorLogError(const std::string& text);
void simulatorLogInfo(const std::string& text);

// matchingMode 2 reads as 6 while an engine of any dataType but 1 is built.
void convertConfig(Config& config);
void revertConfig(Config& config);

// Column positions of the interbank bond quote table: the twelve quote roles,
// the yield (with bondYieldColumn) and the two parties (exchange "CFFEX").
struct XBondSnapshotQuoteTableExtraIndex {
    int symbol = -1, symbolSource = -1, timestamp = -1, bidPrice = -1, bidQty = -1, bidSettlType = -1,
        askPrice = -1, askQty = -1, askSettlType = -1, tradePrice = -1, tradeQty = -1, settlType = -1;
    int yield = -1;
    int bidParty = -1, askParty = -1;
};

// Column positions of the interbank bond user-order table.
struct XBondUserOrderTableIndex {
    int symbol = -1, timestamp = -1, orderType = -1, direction = -1, orderId = -1, settlType = -1, bidPrice = -1,
        bidQty = -1, askPrice = -1, askQty = -1, channel = -1;
};

// What an engine builder gets from the factory, after the common checks.
struct EngineBuildContext {
    Heap* heap;
    std::vector<ConstantSP>& args;  // the factory's arguments
    std::string creatorUser;
    TableSP dummyTable;  // the engine's table face
    EngineArgument& argument;
    const ExtraType::MESExtraConfig& extraConfig;
};

// Builds the engine of one data type: reads its own column maps (factory
// arguments 4 to 7) with the readers below, then constructs the engine.
using EngineBuilder = MatchEngineSP (*)(EngineBuildContext& context);

// ---- column-map readers of the engine builders ----

// Stock and futures-bar tables (dataType 0, 1, 4, 5, 7, 8): fills the
// EngineArgument's stock index records and column lists.
void readStockColumnMaps(EngineBuildContext& context);
// Futures snapshot tables (dataType 6).
void readFuturesSnapshotColumnMaps(EngineBuildContext& context);

// What the bond engine takes beside the EngineArgument.
struct XBondColumnMaps {
    XBondSnapshotQuoteTableExtraIndex quoteIndex;
    XBondUserOrderTableIndex userOrderIndex;
    XBondExtraConfig config;
};
// Bond tables (dataType 3) and the bond options of the config dictionary.
XBondColumnMaps readXBondColumnMaps(EngineBuildContext& context);

// What the crypto engines take beside the EngineArgument.
struct CryptoColumnMaps {
    CryptoSnapshotQuoteTableIndex snapshotIndex;  // dataType 13
    CryptoMidLowFreqTableIndex barIndex;          // dataType 14, 15
    CryptoUserOrderTableIndex userOrderIndex;
    int decimalScale = 0;
};
// Crypto snapshot or bar tables by the data type (13 to 15); also checks
// that the decimal columns of the order details can hold the engine's scale.
CryptoColumnMaps readCryptoColumnMaps(EngineBuildContext& context);

// A present, non-null key of the config dictionary sets the flag to whether it is non-zero.
bool readConfigFlag(const Dictionary& dict, const char* name, bool& flag);

class MatchingEngineSimulatorPlugin : public SimulatorManager {
public:
    static MatchingEngineSimulatorPlugin& getInstance();

    // The engine factory: ten arguments (name, exchange, config, dummy quote
    // table, quote column map, dummy user-order table, user-order column map,
    // orderDetailsOutput[, orderDetailsAndSnapshotOutput[, snapshotOutput]]).
    ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) override;
    ConstantSP dropMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
    // Stops one symbol of an engine, or with no symbol drops the whole engine.
    ConstantSP stopEngineOrSymbol(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args);

    // Replaces the builder of a data type (null removes it); returns the
    // builder it replaces, or null. The factory starts from its registration list.
    static EngineBuilder setEngineBuilder(int dataType, EngineBuilder builder);
    // Sets per-symbol decimal limits of the crypto engines (data tables of
    // symbol, upLimitPrice, downLimitPrice); plugged in by the crypto engines.
    // Returns the setter it replaces, or null.
    using DecimalLimitSetter = void (*)(MatchEngine& engine, const TableSP& table);
    static DecimalLimitSetter setDecimalLimitSetter(DecimalLimitSetter setter);

    // Fills argument.outputTables from arguments 8 to 10; may clear
    // outputOrderDetailsAndSnapshot.
    static void getOutputTables(EngineArgument& argument, std::vector<ConstantSP>& args,
                                const ExtraType::MESExtraConfig& extraConfig);
    // The expected types of orderDetailsOutput for a configuration.
    static std::vector<DATA_TYPE> getOrderDetailsTypes(const Config& config, const std::string& exchange,
                                                       const ExtraType::MESExtraConfig& extraConfig);
    static ExtraType::MESExtraConfig getExtraConfig(const ConstantSP& argument, const Config& config);
    // Bond tables (arguments 4 to 7): column names "col0", "col1", ... and
    // the positions of the bond roles.
    static void getXBondSnapshotTableIndex(std::vector<std::string>& quoteColumnNames,
                                           std::vector<std::string>& userOrderColumnNames,
                                           XBondSnapshotQuoteTableExtraIndex& quoteIndex,
                                           XBondUserOrderTableIndex& userOrderIndex, std::vector<ConstantSP>& args,
                                           const Config& config, const EngineArgument& argument);
    // Resolves each role to its position and checks that the dummy table's
    // column is a text column.
    static void setIndexAndCheckColumnTupleType(const std::vector<int*>& positions,
                                                const std::vector<std::string>& roles, const TableSP& dummyTable,
                                                const DictionarySP& columnMap, const std::string& label);

    // Types of the snapshot output (13 columns).
    static const std::vector<DATA_TYPE> SNAPSHOT_OUTPUT_TYPES;
};

// ---- script entry points (heap, arguments) ------------------------------------------
ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP resetMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getEngineList(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getSymbolList(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP extractInfo(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP insertMsg(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setPrevClose(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getSnapshotTable(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP dropMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP stopMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP pluginInfo(Heap* heap, std::vector<ConstantSP>& args);

}  // namespace MatchingEnginePlugin
}  // namespace krv
