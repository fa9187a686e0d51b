#include "runtime/random_source.h"
#include "krv/session.h"

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/util.h"

namespace krv {

namespace {

const char* objectKindName(int objType) {
    switch (objType) {
        case Constant::DEF: return "Function";
        case Constant::VAR: return "Variable";
        case Constant::SHARED: return "Shared object";
        default: return "Object";
    }
}

}  // namespace

Session::Session() : heap_(new Heap(this)), output_(new DummyOutput()), user_("admin") {}

Session::~Session() = default;

RandomSource& Session::random() {
    if (!random_) random_ = std::make_unique<RandomSource>();
    return *random_;
}

OutputSP Session::getOutput() const {
    LockGuard<Mutex> guard(&outputMutex_);
    return output_;
}

void Session::setOutput(const OutputSP& output) {
    OutputSP replaced;  // released after the lock
    LockGuard<Mutex> guard(&outputMutex_);
    replaced = std::move(output_);
    output_ = output;
}

FunctionDefSP Session::getFunctionDef(const std::string& name) const { return BuiltinRegistry::find(name); }

FunctionDefSP Session::getFunctionDefByName(const std::string& name) const {
    ConstantSP value = heap_->getVariable(name);
    if (value && value->getType() == DT_FUNCTIONDEF && value->isScalar()) {
        if (auto* function = dynamic_cast<FunctionDef*>(value.get())) return FunctionDefSP(function);
    }
    return BuiltinRegistry::find(name);
}

bool Session::run(const std::string& name, std::vector<ConstantSP>& args) {
    lastError_.clear();
    FunctionDefSP function = getFunctionDefByName(name);
    if (!function) {
        lastError_ = "Function " + name + " is not defined.";
        return false;
    }
    try {
        RunScope run;
        ConstantSP result = Script::call(heap_.get(), *function, args);
        if (!result) result = new Void();
        OutputSP output = getOutput();  // held for the write, whatever the function did to the output
        if (output && !output->write(result)) {
            lastError_ = "The session output refused the result of " + name + ".";
            return false;
        }
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    } catch (...) {
        lastError_ = "Function " + name + " failed with an unknown error.";
        return false;
    }
    return true;
}

void Session::setVariable(const std::string& name, const ConstantSP& value) {
    if (!Util::isVariableCandidate(name)) throw RuntimeException("'" + name + "' is not a valid variable name.");
    if (!value) throw RuntimeException("The value of variable " + name + " is empty.");
    heap_->setVariable(name, value);
}

bool Session::upload(const std::vector<std::string>& names, const std::vector<ConstantSP>& values) {
    if (names.size() != values.size()) {
        lastError_ = "Upload got " + std::to_string(names.size()) + " names but " + std::to_string(values.size()) +
                     " values.";
        return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!Util::isVariableCandidate(names[i])) {
            lastError_ = "'" + names[i] + "' is not a valid variable name.";
            return false;
        }
        if (!values[i]) {
            lastError_ = "The value of variable " + names[i] + " is empty.";
            return false;
        }
    }
    for (size_t i = 0; i < names.size(); ++i) heap_->setVariable(names[i], values[i]);
    return true;
}

void Session::undefine(const std::string& name, int objType, int flags) {
    // A shared name lives in the engine-wide registry of OperatorImp::share, not in the heap.
    const bool removed =
        objType == Constant::SHARED ? OperatorImp::undefShared(name) : heap_->removeVariable(name, objType);
    if (removed) return;
    if (flags & UNDEFINE_STRICT) {
        throw RuntimeException(std::string(objectKindName(objType)) + " " + name + " is not defined.");
    }
}

void Session::setSelfReference(const SmartPointer<Session>& self) {
    if (self.get() != this) throw RuntimeException("A session's self reference must refer to the session itself.");
    // The first record stays: it is the one that owns the session.
    if (!selfRecord_) selfRecord_ = self.record();
}

SmartPointer<Session> Session::getSelfReference() {
    if (!selfRecord_ || !selfRecord_->target) return SmartPointer<Session>();
    return SmartPointer<Session>(selfRecord_, this);
}

void Session::setUser(const std::string& user) { user_ = user; }

}  // namespace krv
