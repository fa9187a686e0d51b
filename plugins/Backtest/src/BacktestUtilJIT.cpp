#include "BacktestUtilJIT.h"

#include <exception>

#include "BacktestUtilTables.h"
#include "PluginTypeUtils.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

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

VortanJitEntry getJITVersionFunction(const FunctionDefSP& function, const std::string& name) {
    if (auto* empty = dynamic_cast<JITEmptyFunctionDef*>(function.get())) return empty->getVortanJitFuncPtr();
    std::string reason;
    try {
        VortanJitEntry entry = function.isNull() ? nullptr : function->getVortanJitFuncPtr();
        if (entry != nullptr) return entry;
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
    // A scalar held by the slot alone can be rewritten without anyone else seeing it.
    if (held != nullptr && held->getType() == DT_STRING && held->getForm() == DF_SCALAR && held->refCount() == 1) {
        held->setString(value);
        return;
    }
    VortanValue v;
    v.setObject(new String(value));
    instance.setAttribute(index, v);
}

void callJITEntry(VortanJitEntry entry, Heap* heap, const VortanValue& context, const JITKalvInstanceSP& instance) {
    VortanValue args[2];
    args[0] = context;
    if (instance.isNull() || instance->isNull())
        args[1].setObject(ConstantSP());
    else
        args[1].setObject(instance);
    VortanValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 2);
}

}  // namespace BacktestPlugin
}  // namespace krv
