// The strategy callback object of JIT mode: calls the native entries of the
// compiled strategy with arrays of JIT values. The context is an instance of
// class "Context"; bar and snapshot messages are pooled instances of classes
// made from the appended table's columns, indicator rows instances of a class
// made from the indicator table's columns.
#include <algorithm>
#include <string>

#include "callbacks/UserPolicy.h"
#include "core/EngineState.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using Vortan::JITKalvInstance;
using Vortan::VortanValue;

constexpr int BLOCK = 1024;

JitCallback entryOf(const PolicyCallbacks& callbacks, int kind, const KalvClassSP& contextClass) {
    auto found = callbacks.find(kind);
    if (found == callbacks.end() || found->second.isNull()) return nullptr;
    return getJITVersionFunction(found->second, callbackNames.at(kind), contextClass);
}

void callEntry(const JitCallback& entry, VortanValue& result, Heap* heap, VortanValue* args, int count) {
    if (entry == nullptr) return;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), count);
}

void callWithContext(const JitCallback& entry, UserPolicyJIT& policy, Heap* heap) {
    callEntry(entry, policy.resultValue, heap, &policy.contextArg, 1);
}

// The three arguments of a quotation entry before their message and
// indicator are set: the context, an empty value and the BOOL null marker.
void quotationArgs(const VortanValue& contextArg, VortanValue (&args)[3]) {
    args[0] = contextArg;
    args[1].clear();
    args[2].clear();
    args[2].setInteger(Vortan::BOOL, static_cast<signed char>(0x80));
}

TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

void writeInt(JITKalvInstance& instance, int index, int value) {
    *static_cast<int*>(instance.attributeSlot(index).payloadAddress()) = value;
}

void writeLong(JITKalvInstance& instance, int index, long long value) {
    *static_cast<long long*>(instance.attributeSlot(index).payloadAddress()) = value;
}

}  // namespace

UserPolicyJIT::UserPolicyJIT(PolicyEngine* owner) : UserPolicy(owner) {}

UserPolicyJIT::~UserPolicyJIT() = default;

ConstantSP UserPolicyJIT::getContext() { return context; }

void UserPolicyJIT::setTradeDate(int date) {
    writeInt(*static_cast<JITKalvInstance*>(context.get()), tradeDateIndex, date);
}
void UserPolicyJIT::setTradeTime(long long time) {
    writeLong(*static_cast<JITKalvInstance*>(context.get()), tradeTimeIndex, time);
}
void UserPolicyJIT::setBarTime(long long time) {
    writeLong(*static_cast<JITKalvInstance*>(context.get()), barTimeIndex, time);
}

void UserPolicyJIT::setCallbacks(PolicyCallbacks& callbacks, const ConstantSP& contextValue) {
    Vortan::JITKalvInstanceSP instance = convertDictToJITClassInstance(contextValue, "Context");
    context = instance;
    VortanValue engineId;
    engineId.setInteger(Vortan::LONG, engine->policyEngineId());
    instance->setAttribute(instance->getClass()->getAttributeIndex("engine"), engineId);
    constantToJITValue(context, contextArg, false);
    tradeDateIndex = 1;
    tradeTimeIndex = 0;
    barTimeIndex = 2;
    initializeEntry = entryOf(callbacks, CB_INITIALIZE, instance->getClass());
    finalizeEntry = entryOf(callbacks, CB_FINALIZE, instance->getClass());
    beforeTradingEntry = entryOf(callbacks, CB_BEFORE_TRADING, instance->getClass());
    afterTradingEntry = entryOf(callbacks, CB_AFTER_TRADING, instance->getClass());
    onOrderEntry = entryOf(callbacks, CB_ON_ORDER, instance->getClass());
    onTradeEntry = entryOf(callbacks, CB_ON_TRADE, instance->getClass());
    onBarEntry = entryOf(callbacks, CB_ON_BAR, instance->getClass());
    onSnapshotEntry = entryOf(callbacks, CB_ON_SNAPSHOT, instance->getClass());
}

void UserPolicyJIT::initialize(Heap* callHeap) { callWithContext(initializeEntry, *this, callHeap); }
void UserPolicyJIT::beforeTrade(Heap* callHeap) { callWithContext(beforeTradingEntry, *this, callHeap); }
void UserPolicyJIT::afterTrade(Heap* callHeap) { callWithContext(afterTradingEntry, *this, callHeap); }

void UserPolicyJIT::finalize(Heap* callHeap) {
    callWithContext(finalizeEntry, *this, callHeap);
    dropIndicators(callHeap);
}

void UserPolicyJIT::onOrder(Heap* callHeap, const ConstantSP& order) {
    VortanValue args[2];
    args[0] = contextArg;
    constantToJITValue(order, args[1], false);
    VortanValue result;
    callEntry(onOrderEntry, result, callHeap, args, 2);
}

void UserPolicyJIT::onTrade(Heap* callHeap, const ConstantSP& trade) {
    VortanValue args[2];
    args[0] = contextArg;
    constantToJITValue(trade, args[1], false);
    VortanValue result;
    callEntry(onTradeEntry, result, callHeap, args, 2);
}

void UserPolicyJIT::getFieldsFromTable(const TableSP& table, std::vector<Field>& fields) {
    for (INDEX c = 0; c < table->columns(); ++c) {
        const int type = table->getColumnType(c);
        Field field;
        field.name = table->getColumnName(c);
        field.type = static_cast<DATA_TYPE>(type > ARRAY_TYPE_BASE ? type - ARRAY_TYPE_BASE : type);
        field.form = type > ARRAY_TYPE_BASE ? 1 : 0;
        fields.push_back(field);
    }
}

void UserPolicyJIT::prepareTable(Heap* callHeap, const TableSP& quotation, bool) {
    std::vector<Field> fields;
    getFieldsFromTable(quotation, fields);
    barSchema.setFields(fields, "bar");
    snapshotSchema.setFields(fields, "snapshot");
    appendedTable = quotation;
    keyColumn = messageKeyColumn(*quotation);
    barSchema.setTable(quotation);
    snapshotSchema.setTable(quotation);
    for (const std::shared_ptr<Indicator>& slot : {barIndicator, snapshotIndicator})
        if (slot && slot->batchMode) batchComputeIndicatorHelper(callHeap, slot->computation, quotation, 4);
}

void UserPolicyJIT::selectRows(const VectorSP& rows, const VectorSP& indicatorRows, bool bar, IndicatorType) {
    const int n = static_cast<int>(rows->size());
    if (bar) {
        barSchema.getInstances(barInstances, pendingBars, rows.get());
        pendingBars += n;
    } else {
        snapshotSchema.getInstances(snapshotInstances, pendingSnapshots, rows.get());
        pendingSnapshots += n;
    }
    const std::shared_ptr<Indicator>& slot = bar ? barIndicator : snapshotIndicator;
    if (!slot) return;
    const VectorSP& indicatorIndex = indicatorRows.isNull() ? rows : indicatorRows;
    if (slot->batchMode) {
        resetIndicatorComputeTb(slot->computation, indicatorIndex);
        return;
    }
    appendTable(asTable(slot->engine), new SubTable(appendedTable, indicatorIndex));
}

void UserPolicyJIT::saveRows() {}

void UserPolicyJIT::onBar(Heap* callHeap, BarMsgDict*, long long) {
    VortanValue args[3];
    quotationArgs(contextArg, args);
    DictionarySP bars = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // By symbol: an instance's attributes are the appended table's columns in order.
    const int key = static_cast<int>(keyColumn);
    for (int i = 0; i < pendingBars; ++i) bars->set(barInstances[i]->getAttributeValue(key), barInstances[i]);
    constantToJITValue(bars, args[1], false);
    if (barIndicator) {
        TableSP indicator;
        IndicatorComputation& computation = barIndicator->computation;
        if (!barIndicator->batchMode) {
            indicator = barIndicator->outputTable;
        } else if (!computation.lastTb.isNull() && computation.lastTb->rows() > 0) {
            indicator = asTable(computation.lastTb->getValue());
            appendTable(indicator, computation.computeTb);
            computation.lastTb->clear();
        } else {
            indicator = computation.computeTb;
        }
        // One indicator row per pending bar; the dictionary has fewer
        // entries when a symbol repeats.
        if (indicator->rows() != pendingBars) throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed.");
        appendRealtimeTable(barIndicator->realtimeTable, indicator);
        constantToJITValue(convertEngineOutputTableToDictOfClass(indicator, barIndicator->jitClass), args[2], false);
    }
    VortanValue result;
    callEntry(onBarEntry, result, callHeap, args, 3);
    pendingBars = 0;
    if (barIndicator && !barIndicator->batchMode) barIndicator->outputTable->clear();
}

void UserPolicyJIT::onSnapshot(Heap* callHeap, SnapshotMsgDict*, bool, long long) {
    VortanValue args[3];
    quotationArgs(contextArg, args);
    const int pending = pendingSnapshots;
    if (snapshotIndicator) {
        TableSP indicator;
        if (!snapshotIndicator->batchMode)
            indicator = snapshotIndicator->outputTable;
        else
            indicator = snapshotIndicator->savedRows.isNull() ? snapshotIndicator->computation.computeTb
                                                              : snapshotIndicator->savedRows;
        if (indicator->rows() != pending)
            throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed. msg size: " + std::to_string(pending) +
                                   ", indicator size " + std::to_string(indicator->rows()));
        appendRealtimeTable(snapshotIndicator->realtimeTable, indicator);
        convertEngineTableToDictOfClass(indicator, indicatorInstances, snapshotIndicator->jitClass);
    }
    for (int i = 0; i < pending; ++i) {
        constantToJITValue(snapshotInstances[i], args[1], false);
        if (snapshotIndicator) constantToJITValue(indicatorInstances[i], args[2], false);
        VortanValue result;
        callEntry(onSnapshotEntry, result, callHeap, args, 3);
    }
    pendingSnapshots = 0;
    if (snapshotIndicator && !snapshotIndicator->batchMode) snapshotIndicator->outputTable->clear();
}

void UserPolicyJIT::setIndicator(const ConstantSP& engineHandle, const TableSP& outputTable,
                                 const IndicatorComputation& computation, IndicatorType type,
                                 const std::string& name, const TableSP& realtimeTable, const std::string& kind) {
    if (type != BAR_INDICATOR && type != SNAPSHOT_INDICATOR) return;
    UserPolicy::setIndicator(engineHandle, outputTable, computation, type, name, realtimeTable, kind);
    // A batch slot has no output table: its rows take the columns of the
    // output schema of its indicator dictionary.
    TableSP columns = outputTable;
    if (columns.isNull()) columns = engine->indicatorOutput(heap, computation.indicators);
    std::vector<Field> fields;
    for (INDEX c = 0; c < columns->columns(); ++c) {
        Field field;
        field.name = columns->getColumnName(c);
        field.type = columns->getColumnType(c);
        fields.push_back(field);
    }
    std::shared_ptr<Indicator>& slot = type == BAR_INDICATOR ? barIndicator : snapshotIndicator;
    slot->jitClass = createJitClass(fields, type == BAR_INDICATOR ? "kline" : "snapshot");
}

ConstantSP convertEngineOutputTableToDictOfClass(const TableSP& table, const KalvClassSP& cls) {
    const INDEX rows = table->rows();
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    std::vector<Vortan::JITKalvInstanceSP> instances;
    instances.reserve(static_cast<size_t>(rows));
    for (INDEX i = 0; i < rows; ++i) instances.emplace_back(new JITKalvInstance(cls));
    VortanValue value;
    ConstantSP symbols = table->getColumn(0);
    for (INDEX i = 0; i < rows; ++i) {
        ConstantSP key = new String(symbols->getString(i));
        value.setObject(key);
        instances[i]->setAttribute(0, value);
        dict->set(key, instances[i]);
    }
    double doubles[BLOCK];
    long long longs[BLOCK];
    for (INDEX c = 1; c < table->columns(); ++c) {
        VectorSP column = table->getColumn(c).staticCast<Vector>();
        const bool isDouble = column->getType() == DT_DOUBLE;
        for (INDEX start = 0; start < rows; start += BLOCK) {
            const int count = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
            if (isDouble) {
                const double* block = column->getDoubleConst(start, count, doubles);
                for (int k = 0; k < count; ++k) {
                    value.setFloating(Vortan::DOUBLE, block[k]);
                    instances[start + k]->setAttribute(static_cast<int>(c), value);
                }
            } else {
                const long long* block = column->getLongConst(start, count, longs);
                for (int k = 0; k < count; ++k) {
                    value.setInteger(Vortan::TIMESTAMP, block[k]);
                    instances[start + k]->setAttribute(static_cast<int>(c), value);
                }
            }
        }
    }
    return dict;
}

}  // namespace BacktestPlugin
}  // namespace krv
