// The bridge between the backtest engines and the host's JIT facility: classes
// with typed attributes, their instances, and the native entry of a callback.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/EngineRecords.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/table.h"
#include "krvplugin/FieldSchema.h"

namespace krv {
namespace BacktestPlugin {

using JITClassAndInstance = std::pair<KalvClassSP, Vortan::JITKalvInstanceSP>;

// A finished class in scope "BacktestClass" with one attribute per field
// (prototypes by createConstantByTypeForm) and, when asked, an instance of it.
JITClassAndInstance createJITClass(const std::string& className, const std::vector<Field>& fields, bool withInstance);
// An instance whose attribute i holds field i's prototype.
Vortan::JITKalvInstanceSP createJITInstance(const KalvClassSP& cls, const std::vector<Field>& fields);
// The compiled strategy callback `name`; the empty placeholder gives its own
// empty entry. With the context class given, the callback's reads and writes
// of the context's attributes are checked against it before any run.
// Failures read "compile function <name> fail, reason: ...".
JitCallback getJITVersionFunction(const FunctionDefSP& function, const std::string& name,
                                  const KalvClassSP& contextClass = KalvClassSP());
// The third argument of a compiled callback without indicators: a null BOOL.
Vortan::VortanValue jitNullIndicator();
// An engine value as a compiled callback's argument, null-marked when null.
Vortan::VortanValue jitObjectValue(const ConstantSP& object);
// Calls a compiled three-argument callback unless it is absent; the result is dropped.
void callJitEntry(const JitCallback& entry, Heap* heap, Vortan::VortanValue* args);
// The compiled entries of initialize, beforeTrading, onBar, onSnapshot,
// afterTrading and finalize (positions 0, 1, 2, 3, 6, 7 of the callbacks),
// then initialize called with the context.
void compileJITCallbacks(CommonContextInfo& context, const std::vector<FunctionDefSP>& callbacks, Heap* heap,
                         const Vortan::VortanValue& contextArg);

// A finished class `className` in `scopeName`: null prototypes of `types` (a
// code above ARRAY_TYPE_BASE an empty vector of its element type), then, when asked, the
// bar columns open, close, low, high (DOUBLE) and volume (LONG).
KalvClassSP initJITClass(const std::string& className, const std::vector<std::string>& names,
                         const std::vector<DATA_TYPE>& types, bool withBarColumns, const std::string& scopeName);
void setJITClassAttriute(KalvClass& cls, const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types);

// The result classes of the JIT queries, made once per process.
KalvClassSP getPositionClass();
KalvClassSP getStockTotalPortfoliosClass();
KalvClassSP getFuturesOptionTotalPortfoliosClass(bool futures);
KalvClassSP getBondPositionClass();
KalvClassSP getCryptocurrencyPositionClass();
KalvClassSP getCryptocurrencyEquityClass();

void initJITContextIndex(CommonContextInfo& contextInfo);
// The context instance: tradeTime, tradeDate, barTime, engine, then one
// attribute per entry of the caller's STRING -> ANY context dictionary.
Vortan::JITKalvInstanceSP convertDictToJITClassInstance(const ConstantSP& context, const std::string& className);
// Symbol -> instance for the rows of a message table; instance i of the pool
// (grown, never shrunk) takes row i.
DictionarySP convertEngineTableToDictOfClass(const TableSP& table,
                                             std::vector<Vortan::JITKalvInstanceSP>& instancePool,
                                             const KalvClassSP& cls);
// A class over the indicator table's columns and 1024 null instances of it.
void prepareIndicatorJIT(KalvClassSP& cls, const std::string& className, const TableSP& indicatorTable,
                         std::vector<Vortan::JITKalvInstanceSP>& instances);
// Open-order instances of the orders that match the filters (bilateral mothers excluded).
ConstantSP getOpenOrdersByJIT(const std::string& symbol, const std::vector<long long>& orderIds,
                              const std::string& label, int capacity, const OrderTable& orders, const KalvClassSP& cls,
                              const std::vector<Field>& fields);

// Marks a class ready and gives it the next class id.
void finishJITClass(KalvClass& cls);

// Writers of one attribute slot. A text reuses the STRING scalar the slot
// already holds alone, so refilling an instance allocates nothing.
void setJITLong(Vortan::JITKalvInstance& instance, int index, long long value);
void setJITInt(Vortan::JITKalvInstance& instance, int index, int value);
void setJITDouble(Vortan::JITKalvInstance& instance, int index, double value);
void setJITTimestamp(Vortan::JITKalvInstance& instance, int index, long long value);
// The text into the attribute's own STRING value, made by an earlier set
// (an instance is overwritten by its next fill, its values with it); an
// attribute holding anything else gets a new value of its own.
void setJITString(Vortan::JITKalvInstance& instance, int index, const std::string& value);
// The text as a new STRING value: for a message whose values are the
// strategy's to keep (a fill), though the instance carrying them is reused.
void setJITNewString(Vortan::JITKalvInstance& instance, int index, const std::string& value);

// The values the message and result writers make for an instance's
// attributes carry the engine's reuse mark; only those are rewritten in place
// by a later fill. A value that came from elsewhere (assigned by the strategy
// or shared with another owner) is replaced instead.
inline bool madeForInstance(const Constant& value) { return value.hasFlag(Constant::FLAG_REUSED); }
inline void markMadeForInstance(Constant& value) {
    value.setFlags(static_cast<unsigned short>(value.getFlags() | Constant::FLAG_REUSED));
}

// Calls a native JIT entry with (context, instance); a null instance goes as a null value.
void callJITEntry(const JitCallback& entry, Heap* heap, const Vortan::VortanValue& context,
                  const Vortan::JITKalvInstanceSP& instance);

}  // namespace BacktestPlugin
}  // namespace krv
