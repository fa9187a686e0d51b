// Strategy callback objects: the engine hands its events to one of these
// (option and cryptocurrency engines), which calls the strategy in the
// interpreted or the JIT form.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "callbacks/Timers.h"
#include "core/JitCallback.h"
#include "feed/DataSource.h"
#include "indicators/IndicatorUtil.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/kalv_class.h"
#include "krv/jit/vortan_value.h"
#include "krv/table.h"
#include "krvplugin/FieldSchema.h"

namespace krv {
namespace BacktestPlugin {

// What a callback object asks of the engine it serves; the engine
// implements it, so that the callback objects need no engine header.
class PolicyEngine {
public:
    // The engine's id: the context's "engine" value.
    virtual long long policyEngineId() const = 0;
    // Whether a quotation call hands the batch table itself (msgAsTable).
    virtual bool messagesAsTable() const = 0;
    // The empty output table of an indicator dictionary.
    virtual TableSP indicatorOutput(Heap* heap, const DictionarySP& metricDict) const = 0;

protected:
    ~PolicyEngine() = default;
};

// One indicator slot of a callback object.
struct Indicator {
    bool batchMode = false;
    ConstantSP engine;
    std::string name;
    TableSP outputTable;
    TableSP savedRows;
    TableSP realtimeTable;
    IndicatorComputation computation;
    std::string kind;
    KalvClassSP jitClass;
};

// The strategy callback kinds of a user policy, the keys of PolicyCallbacks
// (also the order of a cryptocurrency engine's positional callbacks).
enum UserCallbackType : int {
    CB_INITIALIZE = 0,
    CB_FINALIZE = 1,
    CB_BEFORE_TRADING = 2,
    CB_AFTER_TRADING = 3,
    CB_ON_BAR = 4,
    CB_ON_SNAPSHOT = 5,
    CB_ON_ORDER = 6,
    CB_ON_TRADE = 7,
};

// Callback kind (UserCallbackType value) -> function.
using PolicyCallbacks = std::map<int, FunctionDefSP>;

class UserPolicy {
public:
    explicit UserPolicy(PolicyEngine* engine);
    virtual ~UserPolicy();
    UserPolicy(const UserPolicy&) = delete;
    UserPolicy& operator=(const UserPolicy&) = delete;

    virtual ConstantSP getContext() = 0;
    virtual void setTradeDate(int date) = 0;
    virtual void setTradeTime(long long time) = 0;
    virtual void setBarTime(long long time) = 0;
    virtual void prepareTable(Heap* heap, const TableSP& quotation, bool flag) = 0;
    virtual void selectRows(const VectorSP& rows, const VectorSP& indicatorRows, bool bar, IndicatorType type) = 0;
    virtual void saveRows() = 0;
    virtual void setCallbacks(PolicyCallbacks& callbacks, const ConstantSP& context) = 0;
    virtual void setRealtimeIndicatorTable(const TableSP& snapshot, const TableSP& bar, const TableSP& barFromSnapshot);
    virtual void setIndicator(const ConstantSP& engineHandle, const TableSP& outputTable,
                              const IndicatorComputation& computation, IndicatorType type, const std::string& name,
                              const TableSP& realtimeTable, const std::string& kind);
    virtual void setFields(std::vector<Field>& msgFields, std::vector<Field>& secondMsgFields,
                           std::vector<Field>& orderFields, std::vector<Field>& tradeFields);
    virtual void initialize(Heap* heap) = 0;
    virtual void finalize(Heap* heap) = 0;
    virtual void beforeTrade(Heap* heap) = 0;
    virtual void afterTrade(Heap* heap) = 0;
    virtual void onOrder(Heap* heap, const ConstantSP& order) = 0;
    virtual void onTrade(Heap* heap, const ConstantSP& trade) = 0;
    virtual void onBar(Heap* heap, BarMsgDict* msgs, long long time) = 0;
    virtual void onSnapshot(Heap* heap, SnapshotMsgDict* msgs, bool perMessage, long long time) = 0;

    // Drops the reactive state engines of both indicator slots.
    void dropIndicators(Heap* heap);

    Heap* heap = nullptr;
    PolicyEngine* engine;
    std::shared_ptr<Indicator> barIndicator;
    std::shared_ptr<Indicator> snapshotIndicator;
    OnTimeData onTime;
    std::vector<FunctionDefSP> dueTimers;
    // The column of the appended table that keys a dictionary message (its
    // symbol column, whatever its place), set by prepareTable.
    INDEX keyColumn = 0;
};

class UserPolicyInterpreter : public UserPolicy {
public:
    explicit UserPolicyInterpreter(PolicyEngine* engine);
    ~UserPolicyInterpreter() override;

    ConstantSP getContext() override;
    void setTradeDate(int date) override;
    void setTradeTime(long long time) override;
    void setBarTime(long long time) override;
    void prepareTable(Heap* heap, const TableSP& quotation, bool flag) override;
    void selectRows(const VectorSP& rows, const VectorSP& indicatorRows, bool bar, IndicatorType type) override;
    void saveRows() override;
    void setCallbacks(PolicyCallbacks& callbacks, const ConstantSP& context) override;
    void initialize(Heap* heap) override;
    void finalize(Heap* heap) override;
    void beforeTrade(Heap* heap) override;
    void afterTrade(Heap* heap) override;
    void onOrder(Heap* heap, const ConstantSP& order) override;
    void onTrade(Heap* heap, const ConstantSP& trade) override;
    void onBar(Heap* heap, BarMsgDict* msgs, long long time) override;
    void onSnapshot(Heap* heap, SnapshotMsgDict* msgs, bool perMessage, long long time) override;

    FunctionDefSP initializeCallback;
    FunctionDefSP finalizeCallback;
    FunctionDefSP beforeTradingCallback;
    FunctionDefSP afterTradingCallback;
    FunctionDefSP onOrderCallback;
    FunctionDefSP onTradeCallback;
    FunctionDefSP onBarCallback;
    FunctionDefSP onSnapshotCallback;
    ConstantSP context;
    ConstantSP tradeDateValue;
    ConstantSP tradeTimeValue;
    ConstantSP barTimeValue;
    std::vector<ConstantSP> callArgs;
    bool msgAsTable = false;
    TableSP appendedTable;
    TableSP savedRows;
    TableSP rowsView;
    // Builds the dictionary message of a quotation call from its rows; when
    // unset, parseTableMsgToDict makes a new one.
    std::function<ConstantSP(const TableSP& rows)> messageOf;
    // The VOID argument of a call without a message or an indicator.
    ConstantSP voidArg;
    // The [context, message] argument vectors of order and trade events, one
    // per nesting level (a callback may raise another event), kept for reuse.
    std::deque<std::vector<ConstantSP>> eventArgs;
    size_t eventDepth = 0;
};

class UserPolicyJIT : public UserPolicy {
public:
    explicit UserPolicyJIT(PolicyEngine* engine);
    ~UserPolicyJIT() override;

    ConstantSP getContext() override;
    void setTradeDate(int date) override;
    void setTradeTime(long long time) override;
    void setBarTime(long long time) override;
    void prepareTable(Heap* heap, const TableSP& quotation, bool flag) override;
    void selectRows(const VectorSP& rows, const VectorSP& indicatorRows, bool bar, IndicatorType type) override;
    void saveRows() override;
    void setCallbacks(PolicyCallbacks& callbacks, const ConstantSP& context) override;
    void setIndicator(const ConstantSP& engineHandle, const TableSP& outputTable,
                      const IndicatorComputation& computation, IndicatorType type, const std::string& name,
                      const TableSP& realtimeTable, const std::string& kind) override;
    void initialize(Heap* heap) override;
    void finalize(Heap* heap) override;
    void beforeTrade(Heap* heap) override;
    void afterTrade(Heap* heap) override;
    void onOrder(Heap* heap, const ConstantSP& order) override;
    void onTrade(Heap* heap, const ConstantSP& trade) override;
    void onBar(Heap* heap, BarMsgDict* msgs, long long time) override;
    void onSnapshot(Heap* heap, SnapshotMsgDict* msgs, bool perMessage, long long time) override;

    // The fields of a table's columns.
    void getFieldsFromTable(const TableSP& table, std::vector<Field>& fields);

    JitCallback initializeEntry;
    JitCallback finalizeEntry;
    JitCallback beforeTradingEntry;
    JitCallback afterTradingEntry;
    JitCallback onOrderEntry;
    JitCallback onTradeEntry;
    JitCallback onBarEntry;
    JitCallback onSnapshotEntry;
    ConstantSP context;
    int tradeDateIndex = 1;
    int tradeTimeIndex = 0;
    int barTimeIndex = 2;
    Schema barSchema;
    Schema snapshotSchema;
    Vortan::VortanValue resultValue;
    TableSP appendedTable;
    std::vector<Vortan::JITKalvInstanceSP> barInstances;
    std::vector<Vortan::JITKalvInstanceSP> snapshotInstances;
    std::vector<Vortan::JITKalvInstanceSP> indicatorInstances;
    int pendingBars = 0;
    int pendingSnapshots = 0;
    Vortan::VortanValue contextArg;
};

// An engine output table as a dictionary of JIT instances of `cls`.
ConstantSP convertEngineOutputTableToDictOfClass(const TableSP& table, const KalvClassSP& cls);

}  // namespace BacktestPlugin
}  // namespace krv
