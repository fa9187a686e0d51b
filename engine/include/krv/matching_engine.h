// The matching engine simulator's framework: configuration and creation
// records, the registry of simulator engines and their script operations,
// the engine base, and the readers and checks of input and output tables.
// The simulator add-on builds its engines and its factory on top of this.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "krv/mutex.h"
#include "krv/stream_engine.h"

namespace krv {
namespace MatchingEnginePlugin {

// Kinds of market data an engine replays (Config::dataType).
enum QuotationDataType : int {
    STOCK_TICK = 0,
    STOCK_SNAPSHOT = 1,
    XBOND_SNAPSHOT = 3,
    STOCK_MINUTE = 4,
    STOCK_DAY = 5,
    FUTURES_SNAPSHOT = 6,
    FUTURES_MINUTE = 7,
    FUTURES_DAY = 8,
    CRYPTO_SNAPSHOT = 13,
    CRYPTO_MINUTE = 14,
    CRYPTO_DAY = 15,
};

// Latency the user gives as -1 (orders are not delayed) is stored as this.
constexpr int LATENCY_NONE = 2147483647;

// One engine's configuration. Each field is read from the configuration key
// of the same name.
struct Config {
    int dataType = 0;
    int latency = 0;
    double orderBookMatchingRatio = 1.0;
    double matchingRatio = 1.0;
    int depth = 10;
    long long outputInterval = 1000;
    bool outputOrderBook = false;
    bool outputOrderDetailsAndSnapshot = false;
    bool outputTimeInfo = false;
    int matchingMode = 1;
    bool registerStreamEngine = true;
    bool outputOrderAcknowledgement = true;
    int outputQueuePosition = 0;
    bool outputRejectDetails = false;
    bool bondYieldColumn = true;
    bool outputTradeRole = false;
    bool outputUserOrderId = false;
    bool bondQuoteByPrice = true;
};

// Column positions of the input tables by role; -1 for a role not mapped.
struct TickQuoteTableIndex {
    int symbol = -1, symbolSource = -1, timestamp = -1, sourceType = -1, orderType = -1, price = -1, qty = -1,
        buyNo = -1, sellNo = -1, direction = -1, seqNum = -1;
};

struct SnapshotQuoteTableIndex {
    int symbol = -1, symbolSource = -1, timestamp = -1, lastPrice = -1, upLimitPrice = -1, downLimitPrice = -1,
        totalBidQty = -1, totalOfferQty = -1, bidPrice = -1, bidQty = -1, reserved1 = -1, offerPrice = -1,
        offerQty = -1, reserved2 = -1, tradePrice = -1, tradeQty = -1, reserved3 = -1,
        // matching mode 4: two price and quantity pairs
        mode4Price1 = -1, mode4Qty1 = -1, mode4Price2 = -1, mode4Qty2 = -1, reserved4 = -1;
};

struct MidLowFreqTableIndex {
    int symbol = -1, tradeTime = -1, open = -1, low = -1, high = -1, close = -1, volume = -1, amount = -1,
        upLimitPrice = -1, downLimitPrice = -1;
};

struct UserOrderTableIndex {
    int symbol = -1, timestamp = -1, orderType = -1, price = -1, qty = -1, direction = -1, orderId = -1;
    int extra[6] = {-1, -1, -1, -1, -1, -1};
};

struct FuturesSnapshotQuoteTableIndex {
    int symbol = -1, timestamp = -1, lastPrice = -1, upLimitPrice = -1, downLimitPrice = -1, totalBidQty = -1,
        totalOfferQty = -1, bidPrice = -1, bidQty = -1, offerPrice = -1, offerQty = -1, highPrice = -1,
        lowPrice = -1;
};

struct FuturesUserOrderTableIndex {
    int symbol = -1, timestamp = -1, orderType = -1, direction = -1, orderId = -1, price = -1, qty = -1,
        timeInForce = -1;
};

struct CryptoSnapshotQuoteTableIndex {
    int symbol = -1, symbolSource = -1, timestamp = -1, lastPrice = -1, upLimitPrice = -1, downLimitPrice = -1,
        totalBidQty = -1, totalOfferQty = -1, bidPrice = -1, bidQty = -1, offerPrice = -1, offerQty = -1,
        highPrice = -1, lowPrice = -1;
};

struct CryptoMidLowFreqTableIndex {
    int symbol = -1, symbolSource = -1, tradeTime = -1, open = -1, low = -1, high = -1, close = -1, volume = -1,
        amount = -1, upLimitPrice = -1, downLimitPrice = -1;
};

struct CryptoUserOrderTableIndex {
    int symbol = -1, symbolSource = -1, timestamp = -1, orderType = -1, price = -1, qty = -1, direction = -1,
        orderId = -1, timeInForce = -1, stopPrice = -1;
    int reserved[3] = {-1, -1, -1};
};

// An engine's output tables, in this order.
struct OutputTableList {
    TableSP orderDetailsAndSnapshotOutput;
    TableSP orderDetailsOutput;
    TableSP snapshotOutput;
    TableSP reserved;
};

// Everything one creation call gathers; the engine keeps a copy.
struct EngineArgument {
    std::string name;
    std::string exchange;
    Config config;
    SnapshotQuoteTableIndex snapshotQuoteIndex;
    TickQuoteTableIndex tickQuoteIndex;
    MidLowFreqTableIndex midLowQuoteIndex;
    UserOrderTableIndex userOrderIndex;
    FuturesUserOrderTableIndex futuresUserOrderIndex;
    FuturesSnapshotQuoteTableIndex futuresQuoteIndex;
    OutputTableList outputTables;
    std::vector<std::string> quoteColumnNames;
    std::vector<std::string> userOrderColumnNames;
    std::vector<int> quoteColumnIndexes;
    std::vector<DATA_CATEGORY> quoteColumnCategories;
    std::vector<int> userOrderColumnIndexes;
    std::vector<DATA_CATEGORY> userOrderColumnCategories;
};

// One user order or cancel request, whatever the market: the fields of one
// row of a user-order table. Prices are as the table holds them (a missing
// price is NULL_DOUBLE); `userOrderId` is the row's orderId: the caller's id,
// written to the order-detail rows when the engine outputs user order ids.
struct UserOrder {
    std::string symbol;
    std::string symbolSource;
    long long time = 0;
    int orderType = 0;
    double price = NULL_DOUBLE;
    double stopPrice = NULL_DOUBLE;
    long long qty = 0;
    int direction = 1;
    int timeInForce = 0;
    long long userOrderId = 0;
    // bond orders: settlement type, the two sides and the quote channel
    int settlType = 0;
    double bidPrice = NULL_DOUBLE;
    long long bidQty = 0;
    double askPrice = NULL_DOUBLE;
    long long askQty = 0;
    std::string channel;
};

// What happens to a user order, as one order-detail row tells it.
enum class OrderEventKind : int { ACKNOWLEDGED, FILL, CANCELLED, REJECTED, CANCEL_REJECTED };

// One order-detail row as typed fields. Texts are views into the engine's
// buffers, valid for the call that hands the event over.
struct OrderEvent {
    OrderEventKind kind = OrderEventKind::ACKNOWLEDGED;
    long long orderId = 0;
    std::string_view symbol;
    int direction = 1;
    long long sendTime = 0;
    double orderPrice = 0;
    long long orderQty = 0;
    long long tradeTime = 0;
    double tradePrice = 0;
    long long tradeQty = 0;
    // the row's orderStatus code: 0 partially filled, 1 filled, 2 cancelled,
    // 4 acknowledged, -1 rejected, -2 cancel rejected
    int orderStatus = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    std::string_view message;
    double yield = NULL_DOUBLE;
    std::string_view quoteParty;
    long long openVolumeWithBetterPrice = NULL_LONG;
    long long openVolumeWithWorsePrice = NULL_LONG;
    long long openVolumeAtOrderPrice = NULL_LONG;
    long long priorOpenVolumeAtOrderPrice = NULL_LONG;
    int depthWithBetterPrice = NULL_INT;
    int tradeRole = 0;
    long long seqNum = 0;
    long long insertTime = 0;
    long long startMatchTime = 0;
    long long endMatchTime = 0;

    // Prices and quantities of a decimal engine (crypto), exact: unscaled
    // values at `scale`. Such an engine leaves the price and quantity fields
    // above 0 and the open volumes above null, since a double or a whole
    // number cannot carry them; every other engine leaves scale at -1.
    struct Decimals {
        int scale = -1;
        int128 orderPrice = 0;
        int128 orderQty = 0;
        int128 tradePrice = 0;
        int128 tradeQty = 0;
        int128 openVolumeWithBetterPrice = NULL_INT128_DECIMAL;
        int128 openVolumeWithWorsePrice = NULL_INT128_DECIMAL;
        int128 openVolumeAtOrderPrice = NULL_INT128_DECIMAL;
    };
    Decimals decimals;

    // The kind of an orderStatus code.
    static OrderEventKind kindOf(int orderStatus) {
        switch (orderStatus) {
            case 0:
            case 1: return OrderEventKind::FILL;
            case 2: return OrderEventKind::CANCELLED;
            case -1: return OrderEventKind::REJECTED;
            case -2: return OrderEventKind::CANCEL_REJECTED;
            default: return OrderEventKind::ACKNOWLEDGED;
        }
    }
};

// Takes an engine's order events in place of rows of its order-detail table.
class OrderEventSink {
public:
    virtual ~OrderEventSink();
    virtual void onOrderEvent(const OrderEvent& event) = 0;
};

// The base of every simulator engine: a named stream engine whose messages
// are market data (code 1) and user orders (code 2).
class MatchEngine : public AbstractStreamEngine {
public:
    MatchEngine(const std::string& engineType, const std::string& engineName, const std::string& creatorUser,
                const TableSP& dummyTable, EngineArgument& argument);
    ~MatchEngine() override;

    // The result of operations that return nothing.
    static ConstantSP void_;

    const EngineArgument& getArgument() const { return argument_; }
    EngineArgument& getArgument() { return argument_; }

    // ---- operations every engine supplies --------------------------------------
    virtual void reset(bool cancelOpenOrders) = 0;
    // STRING vector of the symbols that have a handler.
    virtual ConstantSP getAllSymbol() = 0;
    virtual void stopMatchEngine(const std::string& symbol) = 0;
    // Open orders of one symbol, or of all symbols when `symbol` is empty.
    virtual ConstantSP getOpenOrders(const std::string& symbol) = 0;
    virtual void setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice, double downLimitPrice) = 0;
    virtual void handleQuote(const ConstantSP& msg) = 0;
    // One LONG order id per order row when `returnIds`, else void_.
    virtual ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) = 0;
    // Takes one user order as a row of a user-order message would be taken,
    // and returns its engine order id. A cancel request (orderType 6) names
    // the engine order it cancels in userOrderId, as a row's orderId does,
    // and returns that id. Engines that take no typed orders refuse.
    virtual long long submit(const UserOrder& order);
    // Asks to cancel the engine order `orderId` of `symbol` at `time`; the
    // outcome is an order event (or row) like that of a cancel row.
    virtual void cancel(long long orderId, const std::string& symbol, long long time);
    // Order events go to `sink` (null: to the order-detail table again). The
    // caller keeps the sink alive while the engine may match.
    virtual void setOrderEventSink(OrderEventSink* sink) { orderEventSink_ = sink; }
    OrderEventSink* orderEventSink() const { return orderEventSink_; }
    // Replaces prevCloseDict; engines that read it under their own lock override this.
    virtual void setPrevCloseDict(const DictionarySP& dict);
    // Snapshots of the given symbols (all when `allSymbols`); tick engines only.
    virtual ConstantSP getSnapshotTable(const ConstantSP& symbols, bool allSymbols);

    // Sets limits from a table (symbol, upper limit, lower limit by position),
    // one setLimitDataWithSymbol per row; a null limit is passed as 0 (none).
    void setLimitData(const TableSP& table);
    // Code 1 feeds handleQuote, code 2 handleUserOrder.
    void appendMsg(const ConstantSP& msg, int code) override;
    // The columns of a tick quote message (a table, or a tuple of columns and
    // scalars) in table order, after checking the categories of the mapped
    // tick roles (argument.quoteColumnIndexes and quoteColumnCategories).
    static void getColumnForTick(std::vector<ConstantSP>& columns, const ConstantSP& message,
                                 const EngineArgument& argument);

    // Rows of one per-column scratch buffer.
    static constexpr int SCRATCH_ROWS = 1024;
    // A buffer of SCRATCH_ROWS values of T (at most 16 bytes) for the typed
    // block reads of message column `column`, which may return a pointer into
    // it. Made on first use and kept; callers hold the engine's lock.
    template <class T>
    T* columnScratch(int column) {
        static_assert(sizeof(T) <= sizeof(int128), "scratch cells hold at most 16 bytes");
        return reinterpret_cast<T*>(scratchBlock(column));
    }

    // Next id given to a user order; starts at 1.
    long long nextOrderId = 1;
    // Nanoseconds to add to UTC epoch nanoseconds to get local time.
    long long localTimeOffset = 0;
    std::vector<std::string> openOrderNames;
    std::vector<DATA_TYPE> openOrderTypes;
    // STRING -> DOUBLE previous close prices; null until set.
    DictionarySP prevCloseDict;

protected:
    EngineArgument argument_;
    OrderEventSink* orderEventSink_ = nullptr;

private:
    int128* scratchBlock(int column);
    std::vector<std::unique_ptr<int128[]>> columnScratch_;
};

using MatchEngineSP = ObjectPtr<MatchEngine>;

// The registry of simulator engines and the script operations over it. There
// is one registry and one manager mutex per process, shared by every manager
// object (the add-on subclasses this class); the mutex is recursive.
class SimulatorManager {
public:
    SimulatorManager() = default;
    virtual ~SimulatorManager();
    SimulatorManager(const SimulatorManager&) = delete;
    SimulatorManager& operator=(const SimulatorManager&) = delete;

    static SimulatorManager& getInstance();
    static Mutex& getMutex();

    // The factory; the base refuses.
    virtual ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args);

    // ---- registry ----------------------------------------------------------------
    static long long identity(const Constant* engine) { return static_cast<long long>(reinterpret_cast<intptr_t>(engine)); }
    // Adds or replaces the entry of the engine's identity.
    static void registerEngine(const MatchEngineSP& engine);
    // Erases the identity's entry; false when there was none. Takes the manager mutex.
    static bool removeEngine(long long identity);
    // The registered engine that `value` is, or null.
    static MatchEngineSP findEngine(const ConstantSP& value);
    // Changes whenever an engine is registered or removed.
    static unsigned long long registryVersion();
    static std::vector<MatchEngineSP> getEngines();
    // Drops and finalizes every registered engine (the runtime's stop).
    static void dropAll();

    // ---- script operations (heap, arguments) ---------------------------------------
    // (engine, message, INT 1 market data | 2 user orders)
    ConstantSP insertMsg(Heap* heap, std::vector<ConstantSP>& args);
    // (engine[, BOOL cancel open orders = false]); BOOL true
    ConstantSP resetMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
    // (engine, STRING -> DOUBLE dictionary); BOOL true
    ConstantSP setPrevClose(Heap* heap, std::vector<ConstantSP>& args);
    // (engine[, STRING symbol])
    ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args);
    // (engine[, symbols])
    ConstantSP getSnapshotTable(Heap* heap, std::vector<ConstantSP>& args);
    // (engine)
    ConstantSP getAllSymbol(Heap* heap, std::vector<ConstantSP>& args);
    // () -> LONG -> ANY dictionary of engine identity to engine: every
    // registered engine, whatever its name
    ConstantSP getAllMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
    // Refused: the simulator has no information to extract.
    ConstantSP extractInfo(Heap* heap, std::vector<ConstantSP>& args);

    // Open-order table schemas (8 columns, or 14 with queue positions).
    static const std::vector<std::string> OPEN_ORDER_NAMES;
    static const std::vector<DATA_TYPE> OPEN_ORDER_TYPES;
    static const std::vector<std::string> OPEN_ORDER_NAMES_WITH_POSITION;
    static const std::vector<DATA_TYPE> OPEN_ORDER_TYPES_WITH_POSITION;
    static const std::vector<DATA_TYPE> CRYPTO_OPEN_ORDER_TYPES;
    static const std::vector<DATA_TYPE> CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION;
    static const std::vector<std::string> SNAPSHOT_OUTPUT_NAMES;
};

// ---- configuration and input-column readers ----------------------------------------

// Fills `config` from a STRING -> DOUBLE (or BOOL) dictionary, each field from
// the key of its name; keys without a field and values that are null are
// ignored. A non-dictionary or non-STRING keys leave the defaults.
void getConfigFromArgument(const ConstantSP& dict, Config& config);

// The column map `map` (argument `what` of createMatchEngine) as a STRING ->
// STRING dictionary; throws IllegalArgumentException for anything else.
DictionarySP checkColumnMap(const ConstantSP& map, const char* what);

// The position of the dummy table's column that plays `role` in the map.
int getColumnIndexFromDummyTable(const TableSP& dummy, const DictionarySP& map, const std::string& role,
                                 const std::string& label);
// Resolves `role` and checks its column's type (an array vector of it when
// `allowArray`). Throws naming the role and label.
int setIndexAndCheckColumnType(const TableSP& dummy, const DictionarySP& map, const std::string& role,
                               DATA_TYPE type, bool allowArray, const std::string& label);

// Stock and futures-bar quote tables (dataType 0, 1, 4, 5, 7, 8) from the
// dummy quote table and its column map (args 4, 5 of the factory); fills the
// index record of the data type, quoteColumnNames, quoteColumnIndexes and
// quoteColumnCategories.
void getQuoteTableIndex(int dataType, const ConstantSP& dummyTable, const ConstantSP& columnMap,
                        EngineArgument& argument);
// User-order tables of the stock and futures-bar engines (args 6, 7).
void getUserOrderTableIndex(const ConstantSP& dummyTable, const ConstantSP& columnMap, EngineArgument& argument);

// Futures snapshot tables (dataType 6): fills futuresQuoteIndex,
// futuresUserOrderIndex and the column-name lists.
void getFutureSnapshotTableIndex(const ConstantSP& dummyQuoteTable, const ConstantSP& quoteColumnMap,
                                 const ConstantSP& dummyUserOrderTable, const ConstantSP& userOrderColumnMap,
                                 EngineArgument& argument);
// Crypto snapshot tables (dataType 13); returns the decimal scale of the
// engine, the scale of the quote table's lastPrice column, which every
// decimal column must have.
int getCryptoSnapshotTableIndex(const ConstantSP& dummyQuoteTable, const ConstantSP& quoteColumnMap,
                                const ConstantSP& dummyUserOrderTable, const ConstantSP& userOrderColumnMap,
                                EngineArgument& argument, CryptoSnapshotQuoteTableIndex& quoteIndex,
                                CryptoUserOrderTableIndex& userOrderIndex);
// Crypto bar tables (dataType 14, 15); the scale is that of the close column.
int getCryptoMidLowTableIndex(const ConstantSP& dummyQuoteTable, const ConstantSP& quoteColumnMap,
                              const ConstantSP& dummyUserOrderTable, const ConstantSP& userOrderColumnMap,
                              EngineArgument& argument, CryptoMidLowFreqTableIndex& quoteIndex,
                              CryptoUserOrderTableIndex& userOrderIndex);

// ---- table checks ------------------------------------------------------------------

// Checks the category of each listed column (an array vector of it where the
// flag is set); DENARY columns must have `scale` unless it is -1.
void checkColumnsType(const TableSP& table, const std::vector<int>& positions,
                      const std::vector<DATA_CATEGORY>& categories, const std::vector<bool>& arrayFlags, int scale);
// Checks that the table has exactly these column types.
void checkTableStructure(const TableSP& table, const std::vector<DATA_TYPE>& types, const std::string& label);

}  // namespace MatchingEnginePlugin
}  // namespace krv
