#include "jit/JitBridge.h"

#include <exception>

#include "core/BacktestTypes.h"
#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/jit/jit_attribute.h"
#include "krv/jit/jit_compile.h"
#include "krv/ownership.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

Vortan::VortanValue jitNullIndicator() {
    Vortan::VortanValue value;
    value.setInteger(Vortan::BOOL, 0);
    value.setNull();
    return value;
}

Vortan::VortanValue jitObjectValue(const ConstantSP& object) {
    Vortan::VortanValue value;
    value.setObject(object);
    if (!object.isNull() && object->isNull()) value.setFlags(value.getFlags() | Vortan::VortanValue::FLAG_NULL);
    return value;
}

void callJitEntry(const JitCallback& entry, Heap* heap, Vortan::VortanValue* args) {
    if (entry == nullptr) return;
    Vortan::VortanValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 3);
}

void compileJITCallbacks(CommonContextInfo& context, const std::vector<FunctionDefSP>& callbacks, Heap* heap,
                         const Vortan::VortanValue& contextArg) {
    auto given = [&](size_t i) { return i < callbacks.size() && !callbacks[i].isNull(); };
    const KalvClassSP contextClass = context.contextInstance ? context.contextInstance->getClass() : KalvClassSP();
    context.initialize = getJITVersionFunction(callbacks[0], "initialize", contextClass);
    context.beforeTrading = getJITVersionFunction(callbacks[1], "beforeTrading", contextClass);
    if (given(3)) context.onSnapshot = getJITVersionFunction(callbacks[3], "onSnapshot", contextClass);
    context.afterTrading = getJITVersionFunction(callbacks[6], "afterTrading", contextClass);
    context.finalize = getJITVersionFunction(callbacks[7], "finalize", contextClass);
    if (given(2)) context.onBar = getJITVersionFunction(callbacks[2], "onBar", contextClass);
    if (context.initialize != nullptr) {
        Vortan::VortanValue result;
        Vortan::VortanValue argument(contextArg);
        context.initialize(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&argument), 1);
    }
}

using Vortan::JITKalvInstance;
using Vortan::JITKalvInstanceSP;
using Vortan::VortanValue;

void finishJITClass(KalvClass& cls) {
    cls.setReady(true);
    cls.setClassId(KalvClass::clsIdCnt_.fetch_add(1) + 1);
}

JITKalvInstanceSP createJITInstance(const KalvClassSP& cls, const std::vector<Field>& fields) {
    JITKalvInstanceSP instance = new JITKalvInstance(cls);
    for (size_t i = 0; i < fields.size(); ++i) {
        ConstantSP prototype = createConstantByTypeForm(fields[i].form, fields[i].type);
        if (prototype->isNull()) {
            instance->setNull(static_cast<int>(i));
            continue;
        }
        VortanValue value;
        value.setObject(prototype);
        instance->setAttribute(static_cast<int>(i), value);
    }
    return instance;
}

JITClassAndInstance createJITClass(const std::string& className, const std::vector<Field>& fields, bool withInstance) {
    KalvClassSP cls = new KalvClass("BacktestClass", className);
    for (const Field& field : fields)
        cls->addAttributeWithType(field.name, 0, createConstantByTypeForm(field.form, field.type));
    finishJITClass(*cls);
    JITClassAndInstance result(cls, JITKalvInstanceSP());
    if (withInstance) result.second = createJITInstance(cls, fields);
    return result;
}

JitCallback getJITVersionFunction(const FunctionDefSP& function, const std::string& name,
                                  const KalvClassSP& contextClass) {
    if (auto* empty = dynamic_cast<JITEmptyFunctionDef*>(function.get()))
        return JitCallback(empty->getVortanJitFuncPtr(), name);
    std::string reason;
    try {
        VortanJitEntry entry = function.isNull() ? nullptr : function->getVortanJitFuncPtr();
        if (entry != nullptr) {
            // Every callback takes the context first.
            if (contextClass) jit::checkParameterClasses(function, {contextClass});
            return JitCallback(entry, name);
        }
        reason = name + " does not have a JIT version";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    throw RuntimeException("compile function " + name + " fail, reason: " + reason);
}

void setJITLong(JITKalvInstance& instance, int index, long long value) {
    VortanValue v;
    v.setInteger(Vortan::LONG, value);
    instance.setAttribute(index, v);
}

void setJITInt(JITKalvInstance& instance, int index, int value) {
    VortanValue v;
    v.setInteger(Vortan::INT, value);
    instance.setAttribute(index, v);
}

void setJITDouble(JITKalvInstance& instance, int index, double value) {
    VortanValue v;
    v.setFloating(Vortan::DOUBLE, value);
    instance.setAttribute(index, v);
}

void setJITTimestamp(JITKalvInstance& instance, int index, long long value) {
    VortanValue v;
    v.setInteger(Vortan::TIMESTAMP, value);
    instance.setAttribute(index, v);
}

void setJITString(JITKalvInstance& instance, int index, const std::string& value) {
    VortanValue& slot = instance.attributeSlot(index);
    Constant* held = slot.getKind() == Vortan::COUNTER && !slot.isNull() ? slot.getObjectPointer() : nullptr;
    if (held != nullptr && madeForInstance(*held) && held->getType() == DT_STRING && held->getForm() == DF_SCALAR) {
        held->setString(value);
        return;
    }
    setJITNewString(instance, index, value);
    // The value the attribute now holds (the new one, or its cast) is the instance's own.
    VortanValue& now = instance.attributeSlot(index);
    if (now.getKind() == Vortan::COUNTER && !now.isNull()) markMadeForInstance(*now.getObjectPointer());
}

void setJITNewString(JITKalvInstance& instance, int index, const std::string& value) {
    VortanValue v;
    v.setObject(new String(value));
    instance.setAttribute(index, v);
}

void callJITEntry(const JitCallback& entry, Heap* heap, const VortanValue& context, const JITKalvInstanceSP& instance) {
    VortanValue args[2];
    args[0] = context;
    if (instance.isNull() || instance->isNull())
        args[1].setObject(ConstantSP());
    else
        args[1].setObject(instance);
    VortanValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 2);
}

// ---- classes ----------------------------------------------------------------------------

void setJITClassAttriute(KalvClass& cls, const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    for (size_t i = 0; i < names.size(); ++i) {
        DATA_TYPE type = types[i];
        ConstantSP prototype = type > ARRAY_TYPE_BASE
                                   ? ConstantSP(Util::createVector(static_cast<DATA_TYPE>(type - ARRAY_TYPE_BASE), 0))
                                   : Util::createNullConstant(type, 0);
        cls.addAttributeWithType(names[i], 0, prototype);
    }
}

KalvClassSP initJITClass(const std::string& className, const std::vector<std::string>& names,
                         const std::vector<DATA_TYPE>& types, bool withBarColumns, const std::string& scopeName) {
    KalvClassSP cls = new KalvClass(scopeName, className);
    setJITClassAttriute(*cls, names, types);
    if (withBarColumns)
        setJITClassAttriute(*cls, {"open", "close", "low", "high", "volume"},
                            {DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG});
    finishJITClass(*cls);
    return cls;
}

namespace {

KalvClassSP resultClass(const char* name, const NameTypeList& columns) {
    return initJITClass(name, columns.names, columns.types, false, "BacktestClass");
}

}  // namespace

KalvClassSP getPositionClass() {
    static const KalvClassSP cls = resultClass("NormalPosition", positionCols());
    return cls;
}

KalvClassSP getStockTotalPortfoliosClass() {
    static const KalvClassSP cls = resultClass("StockTotalPortfolios", stockPortfoliosCols());
    return cls;
}

KalvClassSP getFuturesOptionTotalPortfoliosClass(bool futures) {
    static const std::pair<KalvClassSP, KalvClassSP> classes(resultClass("FuturesPortfolios", futuresPortfoliosCols()),
                                                             resultClass("OptionPortfolios", optionPortfoliosCols()));
    return futures ? classes.first : classes.second;
}

KalvClassSP getBondPositionClass() {
    static const KalvClassSP cls = resultClass("BondPosition", bondPositionCols());
    return cls;
}

KalvClassSP getCryptocurrencyPositionClass() {
    static const KalvClassSP cls = createJitClass(gCryptocurrencyPositionFields(), "CryptocurrencyPosition");
    return cls;
}

KalvClassSP getCryptocurrencyEquityClass() {
    static const KalvClassSP cls = createJitClass(gCryptocurrencyEquityFields(), "CryptocurrencyTotalPortfolio");
    return cls;
}

// ---- context ------------------------------------------------------------------------------

void initJITContextIndex(CommonContextInfo& contextInfo) {
    contextInfo.barTimeIndex = 2;
    contextInfo.tradeDateIndex = 1;
    contextInfo.tradeTimeIndex = 0;
    contextInfo.engineIndex = 3;
}

namespace {

bool sharedTable(const ConstantSP& value) {
    if (value.isNull() || !value->isTable()) return false;
    const TABLE_TYPE type = static_cast<const Table*>(value.get())->getTableType();
    return type != BASICTBL && type != SUBTBL;
}

}  // namespace

JITKalvInstanceSP convertDictToJITClassInstance(const ConstantSP& context, const std::string& className) {
    DictionarySP dict;
    if (context.isNull() || context->isNull()) {
        dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
    } else {
        if (!context->isDictionary())
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: config context must be a dictionary");
        dict = DictionarySP(static_cast<Dictionary*>(context.get()));
        if (dict->getKeyType() != DT_STRING || dict->getType() != DT_ANY)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: config context must be a string->any dictionary");
    }
    for (const char* reserved : {"tradeTime", "tradeDate", "barTime", "engine"}) {
        ConstantSP value = dict->get(new String(reserved));
        if (!value.isNull() && !value->isNull())
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Invalid config: config context dictionary should't have these keys: tradeTime, "
                "tradeDate, barTime, engine.");
    }
    KalvClassSP cls = new KalvClass("BacktestClass", className);
    setJITClassAttriute(*cls, {"tradeTime", "tradeDate", "barTime", "engine"},
                        {DT_TIMESTAMP, DT_DATE, DT_TIMESTAMP, DT_LONG});
    ConstantSP keys = dict->keys();
    ConstantSP values = dict->values();
    for (INDEX i = 0; i < keys->size(); ++i) cls->addAttributeWithType(keys->getString(i), 0, values->get(i));
    finishJITClass(*cls);

    JITKalvInstanceSP instance = new JITKalvInstance(cls);
    setJITTimestamp(*instance, 0, 0);
    VortanValue date;
    date.setInteger(Vortan::DATE, 0);
    instance->setAttribute(1, date);
    setJITTimestamp(*instance, 2, 0);
    setJITLong(*instance, 3, 0);
    for (INDEX i = 0; i < keys->size(); ++i) {
        ConstantSP value = values->get(i);
        // A stream, store or catalog table is a shared object, as in the
        // interpreted context: the strategy writes into that table, not into
        // a copy of its rows. Every other value is the context's own copy,
        // the containers inside it too (the strategy writes into them in place).
        ConstantSP copy = sharedTable(value) ? ConstantSP() : value->isTable() ? value->getValue() : ownedCopy(value);
        VortanValue slot;
        slot.setObject(copy.isNull() ? value : copy);
        instance->setAttribute(static_cast<int>(i) + 4, slot);
    }
    return instance;
}

// ---- messages ------------------------------------------------------------------------------

DictionarySP convertEngineTableToDictOfClass(const TableSP& table, std::vector<JITKalvInstanceSP>& instancePool,
                                             const KalvClassSP& cls) {
    constexpr int BLOCK = 1024;
    DictionarySP result = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
    const INDEX rows = table->rows();
    while (static_cast<INDEX>(instancePool.size()) < rows) instancePool.push_back(new JITKalvInstance(cls));
    const Vector& symbols = *static_cast<Vector*>(table->getColumn(0).get());
    KalvString* texts[BLOCK];
    for (INDEX start = 0; start < rows; start += BLOCK) {
        int n = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
        KalvString** block = symbols.getStringConst(start, n, texts);
        for (int k = 0; k < n; ++k) {
            ConstantSP symbol = new String(*block[k]);
            VortanValue v;
            v.setObject(symbol);
            instancePool[start + k]->setAttribute(0, v);
            result->set(symbol, instancePool[start + k]);
        }
    }
    double doubles[BLOCK];
    long long longs[BLOCK];
    for (INDEX c = 1; c < table->columns(); ++c) {
        const Vector& column = *static_cast<Vector*>(table->getColumn(c).get());
        const bool isDouble = column.getType() == DT_DOUBLE;
        for (INDEX start = 0; start < rows; start += BLOCK) {
            int n = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
            VortanValue v;
            if (isDouble) {
                const double* values = column.getDoubleConst(start, n, doubles);
                for (int k = 0; k < n; ++k) {
                    v.setFloating(Vortan::DOUBLE, values[k]);
                    instancePool[start + k]->setAttribute(static_cast<int>(c), v);
                }
            } else {
                const long long* values = column.getLongConst(start, n, longs);
                for (int k = 0; k < n; ++k) {
                    v.setInteger(Vortan::TIMESTAMP, values[k]);
                    instancePool[start + k]->setAttribute(static_cast<int>(c), v);
                }
            }
        }
    }
    return result;
}

void prepareIndicatorJIT(KalvClassSP& cls, const std::string& className, const TableSP& indicatorTable,
                         std::vector<JITKalvInstanceSP>& instances) {
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    for (INDEX i = 0; i < indicatorTable->columns(); ++i) {
        names.push_back(indicatorTable->getColumnName(i));
        types.push_back(indicatorTable->getColumnType(i));
    }
    KalvClassSP made = new KalvClass("BacktestClass", className);
    for (size_t i = 0; i < names.size(); ++i) made->addAttributeWithType(names[i], 0, Util::createNullConstant(types[i]));
    finishJITClass(*made);
    cls = made;
    instances.reserve(instances.size() + 1024);
    for (int i = 0; i < 1024; ++i) {
        JITKalvInstanceSP instance = new JITKalvInstance(made);
        for (int a = 0; a < instance->getAttributeCount(); ++a) instance->setNull(a);
        instances.push_back(instance);
    }
}

ConstantSP getOpenOrdersByJIT(const std::string& symbol, const std::vector<long long>& orderIds,
                              const std::string& label, int capacity, const OrderTable& orders, const KalvClassSP& cls,
                              const std::vector<Field>& fields) {
    VectorSP result = Util::createVector(DT_ANY, 0, capacity);
    auto add = [&](const GeneralOrderInfo& order) {
        if (!label.empty() && label != order.label) return;
        if (!symbol.empty() && symbol != order.symbol) return;
        if (order.algoType == AlgoType::BILATERAL) return;
        JITKalvInstanceSP instance = createJITInstance(cls, fields);
        setJITLong(*instance, 0, order.orderId);
        setJITTimestamp(*instance, 1, order.time);
        setJITString(*instance, 2, order.symbol);
        setJITDouble(*instance, 3, order.price);
        setJITLong(*instance, 4, order.qty);
        setJITLong(*instance, 5, order.qty - order.tradeQty);
        setJITInt(*instance, 6, toCode(order.direction));
        setJITString(*instance, 7, order.label);
        result->append(instance);
    };
    if (orderIds.empty()) {
        for (const auto& entry : orders) add(entry.second);
    } else {
        for (long long id : orderIds) {
            auto found = orders.find(id);
            if (found != orders.end()) add(found->second);
        }
    }
    return result;
}

}  // namespace BacktestPlugin
}  // namespace krv
