// The registry of built-in functions.
//
// The registry is created on first use and never destroyed, so that it works
// during any library's static initialisation and while statics are destroyed
// at exit. The basic built-ins (lib/builtins_basic.cpp) are added on the
// first use as well.
#include "krv/builtin_registry.h"

#include <unordered_map>
#include <unordered_set>

#include "krv/exceptions.h"
#include "krv/mutex.h"
#include "runtime/builtin_table.h"

namespace krv {

// Defined in lib/builtins_basic.cpp; adds its functions with BuiltinRegistry::add.
void registerBasicBuiltins();

namespace {

struct Registry {
    Mutex mutex;  // recursive: seeding registers while the mutex is held
    bool seeded = false;
    std::unordered_map<std::string, FunctionDefSP> functions;
};

Registry& registry() {
    static Registry* instance = new Registry();
    LockGuard<Mutex> guard(&instance->mutex);
    if (!instance->seeded) {
        instance->seeded = true;
        registerBasicBuiltins();
    }
    return *instance;
}

}  // namespace

void BuiltinRegistry::add(const FunctionDefSP& function) {
    if (!function) throw RuntimeException("Can't register an empty function definition.");
    Registry& r = registry();
    std::string key = function->getScript();
    FunctionDefSP replaced;  // declared before the guard: released after the lock
    LockGuard<Mutex> guard(&r.mutex);
    FunctionDefSP& slot = r.functions[key];
    replaced = std::move(slot);
    slot = function;
}

FunctionDefSP BuiltinRegistry::add(const std::string& name, SystemFunctionEntry entry, int minParamCount,
                                   int maxParamCount, bool aggregation) {
    FunctionDefSP function(new SystemFunction(SYSTEM_FUNC, name, entry, minParamCount, maxParamCount, true, aggregation));
    add(function);
    return function;
}

FunctionDefSP BuiltinRegistry::find(const std::string& name) {
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    auto it = r.functions.find(name);
    return it == r.functions.end() ? FunctionDefSP() : it->second;
}

namespace lib {

namespace {

// The declared bodies; never erased.
struct MadeResults {
    Mutex mutex;
    std::unordered_set<SystemFunctionEntry> bodies;
};

MadeResults& madeResults() {
    static MadeResults* instance = new MadeResults();
    return *instance;
}

// The bodies declared to give finite results; never erased.
MadeResults& finiteResults() {
    static MadeResults* instance = new MadeResults();
    return *instance;
}

}  // namespace

namespace {

void declareIn(MadeResults& m, SystemFunctionEntry body) {
    LockGuard<Mutex> guard(&m.mutex);
    m.bodies.insert(body);
}

bool declaredIn(MadeResults& m, SystemFunctionEntry body) {
    LockGuard<Mutex> guard(&m.mutex);
    return m.bodies.find(body) != m.bodies.end();
}

}  // namespace

void declareMadeResult(SystemFunctionEntry body) { declareIn(madeResults(), body); }
bool makesResult(SystemFunctionEntry body) { return declaredIn(madeResults(), body); }
void declareFiniteResult(SystemFunctionEntry body) { declareIn(finiteResults(), body); }
bool givesFiniteResults(SystemFunctionEntry body) { return declaredIn(finiteResults(), body); }

}  // namespace lib
}  // namespace krv
