// Util helpers that make and find function definitions and resources.
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/builtin_registry.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"

namespace krv {

namespace {

class SystemProcedure : public FunctionDef {
public:
    SystemProcedure(std::string name, SystemProcedureEntry entry, int minParamCount, int maxParamCount)
        : FunctionDef(PLUGIN_SYSTEM_PROC, std::move(name), minParamCount, maxParamCount, false, false, false, false),
          entry_(entry) {
        if (!entry_) throw RuntimeException("Procedure " + getName() + " has no entry point.");
    }

    ConstantSP getValue() const override { return ConstantSP(new SystemProcedure(*this)); }

    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override {
        prepareArguments(args);
        try {
            entry_(heap, args);
        } catch (...) {
            rethrowAsEngineException();
        }
        return new Void();
    }
    using FunctionDef::call;

private:
    SystemProcedure(const SystemProcedure& other) = default;

    SystemProcedureEntry entry_;
};

// A resource whose close procedure runs when the last holder lets go.
class ClosableResource : public Resource {
public:
    ClosableResource(long long id, std::string name, FunctionDefSP onClose)
        : Resource(id, std::move(name)), onClose_(std::move(onClose)) {}

    ~ClosableResource() override {
        if (!onClose_) return;
        // The creating heap may be gone by now, so the procedure runs on none.
        // It gets a plain copy of the resource when it takes an argument. A
        // destructor must not throw: errors of the procedure are dropped.
        try {
            std::vector<ConstantSP> args;
            if (onClose_->getMaxParamCount() > 0) args.emplace_back(new Resource(getLong(), getString()));
            onClose_->call(nullptr, args);
        } catch (...) {
        }
    }

private:
    FunctionDefSP onClose_;
};

}  // namespace

FunctionDefSP Util::createSystemFunction(const std::string& name, SystemFunctionEntry entry, int minParamNum,
                                         int maxParamNum, bool hasReturnValue) {
    return new SystemFunction(PLUGIN_SYSTEM_FUNC, name, entry, minParamNum, maxParamNum, hasReturnValue);
}

FunctionDefSP Util::createSystemProcedure(const std::string& name, SystemProcedureEntry entry, int minParamNum,
                                          int maxParamNum) {
    return new SystemProcedure(name, entry, minParamNum, maxParamNum);
}

ConstantSP Util::createResource(long long id, const std::string& name, const FunctionDefSP& onClose, Heap*) {
    return new ClosableResource(id, name, onClose);
}

FunctionDefSP Util::getFuncDefFromHeap(Heap* heap, const std::string& name) {
    Session* session = heap ? heap->getSession() : nullptr;
    return session ? session->getFunctionDefByName(name) : BuiltinRegistry::find(name);
}

}  // namespace krv
