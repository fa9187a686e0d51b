// The bridge between the backtest engines and the host's JIT facility: classes
// with typed attributes, their instances, and the native entry of a callback.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krvplugin/FieldSchema.h"

namespace krv {
namespace BacktestPlugin {

using JITClassAndInstance = std::pair<KalvClassSP, Vortan::JITKalvInstanceSP>;

// A finished class in scope "BacktestClass" with one attribute per field
// (prototypes by createConstantByTypeForm) and, when asked, an instance of it.
JITClassAndInstance createJITClass(const std::string& className, const std::vector<Field>& fields, bool withInstance);
// An instance whose attribute i holds field i's prototype.
Vortan::JITKalvInstanceSP createJITInstance(const KalvClassSP& cls, const std::vector<Field>& fields);
// The native JIT entry of a strategy callback; the empty placeholder gives its
// own empty entry. Failures read "compile function <name> fail, reason: ...".
VortanJitEntry getJITVersionFunction(const FunctionDefSP& function, const std::string& name);

// Marks a class ready and gives it the next class id.
void finishJITClass(KalvClass& cls);

// Writers of one attribute slot. A text reuses the STRING scalar the slot
// already holds alone, so refilling an instance allocates nothing.
void setJITLong(Vortan::JITKalvInstance& instance, int index, long long value);
void setJITInt(Vortan::JITKalvInstance& instance, int index, int value);
void setJITDouble(Vortan::JITKalvInstance& instance, int index, double value);
void setJITTimestamp(Vortan::JITKalvInstance& instance, int index, long long value);
void setJITString(Vortan::JITKalvInstance& instance, int index, const std::string& value);

// Calls a native JIT entry with (context, instance); a null instance goes as a null value.
void callJITEntry(VortanJitEntry entry, Heap* heap, const Vortan::VortanValue& context,
                  const Vortan::JITKalvInstanceSP& instance);

}  // namespace BacktestPlugin
}  // namespace krv
