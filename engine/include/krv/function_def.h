// Function definitions: engine values of type FUNCTIONDEF that can be called.
//
// A FunctionDef is called with the caller's heap and a vector of argument
// values and returns a value. The base class keeps what every definition has
// (name, module, parameter bounds, flags, parameters) and checks argument
// counts and defaults; subclasses supply the body by overriding call().
// SystemFunction runs a native entry point; Util::createPartialFunction and
// Util::createSystemProcedure make other kinds (krv/util.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krv/jit/kalv_class.h"

namespace krv {

// Kind of a function definition. PythonFunctionDef and other add-on classes
// may use codes of their own.
enum FUNCTIONDEF_TYPE : int {
    SYSTEM_FUNC = 0,         // a built-in function of the engine
    SYSTEM_PROC = 1,         // a built-in procedure (no result)
    USER_DEFINED_FUNC = 2,   // defined by script code
    PLUGIN_SYSTEM_FUNC = 3,  // made from a native entry point by Util::createSystemFunction
    PLUGIN_SYSTEM_PROC = 4,  // made from a native entry point by Util::createSystemProcedure
    PARTIAL_FUNC = 5,        // a partial application (Util::createPartialFunction)
};

// Native entry points of system functions and procedures.
using SystemFunctionEntry = ConstantSP (*)(Heap* heap, std::vector<ConstantSP>& args);
using SystemProcedureEntry = void (*)(Heap* heap, std::vector<ConstantSP>& args);
// A native entry that compiled code calls: (result slot, heap, argument slots, count).
using VortanJitEntry = void (*)(char* result, Heap* heap, char* args, int count);
// A second native entry that compiled code calls where the argument at the
// position registered with it is written as a vector literal: that
// argument's slot holds nothing (an empty COUNTER) and the literal's
// elements come as `elementCount` slots of their own, so no vector is made
// for a call that only reads them.
// Returns false, having done nothing, for a call it does not take that way;
// compiled code then makes the vector and calls the usual native entry.
// `result` is null where the caller does not read the call's value (a
// statement of the call alone): the entry need make none.
using VortanElementsEntry = bool (*)(char* result, Heap* heap, char* args, int count, char* elements,
                                     int elementCount);

// An argument that has not been evaluated yet; getValue evaluates it on a heap.
class Object : public RefCounted {
public:
    virtual ConstantSP getValue(Heap* heap) const = 0;
};
using ObjectSP = ObjectPtr<Object>;

// Target of FunctionDef::serialize; the format arrives with serialisation.
class ByteArrayCodeBuffer {
public:
    virtual ~ByteArrayCodeBuffer() = default;
};

// One parameter. A null default, or a default that is the nothing value,
// means the parameter has no default.
class Param {
public:
    Param(std::string name, bool readOnly, ConstantSP defaultValue = ConstantSP())
        : name_(std::move(name)), readOnly_(readOnly), default_(std::move(defaultValue)) {}

    const std::string& getName() const { return name_; }
    // The function does not change this argument in place.
    bool isReadOnly() const { return readOnly_; }
    bool hasDefault() const { return default_ && !default_->isNothing(); }
    // The default as given (may be empty or the nothing value).
    const ConstantSP& getDefault() const { return default_; }

private:
    std::string name_;
    bool readOnly_;
    ConstantSP default_;
};
using ParamSP = SmartPointer<Param>;

// The value a call takes for an argument left out: a default holds as a
// literal of the body does, so each call gets a value of its own (a copy of
// a container, of its containers too, and of a table no one shares), which
// no write of the call, by script or by a Python callable, takes back into
// the definition. Scalars and objects shared by design (functions, handles,
// shared and stream tables) are taken as they are.
ConstantSP freshDefault(const ConstantSP& value);

class FunctionDef : public Constant {
public:
    // Bounds from the parameters: minimum = parameters without a default,
    // maximum = all parameters.
    FunctionDef(int defType, std::string name, std::vector<ParamSP> params, bool hasReturnValue,
                bool aggregation, bool sequential, bool pure);
    FunctionDef(int defType, std::string name, int minParamCount, int maxParamCount, bool hasReturnValue,
                bool aggregation, bool sequential, bool pure);
    ~FunctionDef() override;

    // Module name, "::" and name; the name alone when the module name is empty.
    virtual std::string getScript() const;
    // Writes the definition to `buffer`; returns the number of bytes written.
    // Throws RuntimeException: definitions are not serialisable yet.
    virtual int serialize(Heap* heap, const SmartPointer<ByteArrayCodeBuffer>& buffer) const;
    // The name.
    std::string getString() const override;
    // A fresh instance of the definition (by default a copy).
    virtual ConstantSP getInstance() const;
    // A copy of the definition; flags set on the copy leave the original alone.
    // A subclass without a copy of its own gets one whose calls and JIT hooks
    // go to this definition (which must be held by a pointer for that).
    ConstantSP getValue() const override;
    // Runs the function on the caller's heap. May change `args` (defaults are
    // filled in). The base definition has no body and throws RuntimeException.
    virtual ConstantSP call(Heap* heap, std::vector<ConstantSP>& args);
    virtual ConstantSP call(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    // Evaluates each object on `heap`, in order, then calls with the values.
    virtual ConstantSP call(Heap* heap, std::vector<ObjectSP>& args);
    // Calls the function `count` times, appending each result to `results`:
    // call i gets args[k] itself where `perElement[k]` is false, else element
    // i of the vector args[k]. The base runs call() once per element; a
    // definition whose calls share costly set-up (a callback into another
    // language) does that set-up once for the whole loop.
    virtual void callEach(Heap* heap, const std::vector<ConstantSP>& args, const std::vector<bool>& perElement,
                          INDEX count, std::vector<ConstantSP>& results);
    // Stores the native entry that compiled code calls for this function.
    virtual void registerVortanImplementation(VortanJitEntry entry);
    // The native entry, or null when the function has none.
    virtual VortanJitEntry getVortanJitFuncPtr();
    // Stores the entry compiled code calls with the vector literal at
    // argument `position` given as its elements (VortanElementsEntry).
    virtual void registerVortanElementsImplementation(int position, VortanElementsEntry entry);
    // That entry, or null; `position` receives its argument's position.
    virtual VortanElementsEntry getVortanElementsEntry(int& position);
    // Sets the class of the results the native entry returns; ignored by default.
    virtual void setJitResultClass(const ObjectPtr<KalvClass>& resultClass);

    int getObjectType() const override { return DEF; }

    const std::string& getName() const { return name_; }
    const std::string& getModule() const { return module_; }
    void setModule(const std::string& module) { module_ = module; }
    FUNCTIONDEF_TYPE getFunctionDefType() const { return static_cast<FUNCTIONDEF_TYPE>(defType_); }
    int getMinParamCount() const { return minParams_; }
    int getMaxParamCount() const { return maxParams_; }
    // Declared parameters (none for definitions made from bounds alone).
    int getParamCount() const { return static_cast<int>(params_.size()); }
    // Parameter i, or empty when there is no such parameter.
    ParamSP getParam(int index) const;
    const std::vector<ParamSP>& getParams() const { return params_; }

    bool hasReturnValue() const { return hasReturnValue_; }
    bool isAggregation() const { return aggregation_; }
    // Number of aggregated arguments; 0 means any number.
    uint8_t getAggregationCount() const { return aggregationCount_; }
    void setAggregationCount(uint8_t count) { aggregationCount_ = count; }
    bool isSequential() const { return sequential_; }
    void setSequential(bool on) { sequential_ = on; }
    // The result depends on the arguments alone (no side effects).
    bool isPure() const { return pure_; }

protected:
    FunctionDef(const FunctionDef& other);

    // Checks the argument count against the bounds (RuntimeException naming
    // the function) and fills in defaults: an argument that is the default
    // mark takes its parameter's default, or the nothing value when there is
    // none; missing trailing arguments of declared parameters likewise.
    void prepareArguments(std::vector<ConstantSP>& args) const;
    [[noreturn]] void throwArgumentCount(size_t given) const;
    // Call inside a catch block around a native body: engine exceptions pass
    // unchanged, except an allocation failure that does not name a function,
    // which becomes MemoryException "<function>: out of memory..." (as does
    // std::bad_alloc); any other std::exception becomes RuntimeException
    // "<function>: <message>".
    [[noreturn]] void rethrowAsEngineException() const;

private:
    void fillDefaults(std::vector<ConstantSP>& args) const;

    std::string name_;
    std::string module_;
    std::vector<ParamSP> params_;
    VortanJitEntry jitEntry_ = nullptr;
    VortanElementsEntry elementsEntry_ = nullptr;
    int elementsAt_ = -1;
    int defType_;
    int minParams_;
    int maxParams_;
    uint8_t aggregationCount_ = 0;
    bool hasReturnValue_;
    bool aggregation_;
    bool sequential_;
    bool pure_;
};

// Inside a catch block: rethrows the exception being handled as the engine
// reports a failure of the function `name` (a native exception gets the
// name in front; an engine exception passes unchanged, as does an
// out-of-memory failure that says where).
[[noreturn]] void rethrowAsEngineException(const std::string& name);

// A function whose body is a native entry point. Any std::exception thrown by
// the entry reaches the caller as an engine exception; an empty result becomes
// the nothing value.
class SystemFunction : public FunctionDef {
public:
    SystemFunction(int defType, std::string name, SystemFunctionEntry entry, int minParamCount,
                   int maxParamCount, bool hasReturnValue = true, bool aggregation = false);
    SystemFunction(int defType, std::string name, SystemFunctionEntry entry, std::vector<ParamSP> params,
                   bool hasReturnValue = true, bool aggregation = false);

    SystemFunctionEntry getEntry() const { return entry_; }
    ConstantSP getValue() const override;
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override;
    using FunctionDef::call;

private:
    SystemFunctionEntry entry_;
    bool changesFirst_;  // an in-place built-in (its name ends in '!'): changes its first argument
};

}  // namespace krv
