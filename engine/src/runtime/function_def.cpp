/*
 * Carries a function call from its arguments to its result: the count is checked, omitted
 * arguments are filled from the parameters' defaults, the native body runs, and failures come out
 * as engine exceptions that name the function. FunctionDef holds the name, bounds and flags and
 * turns its other forms of call into the one that takes a vector of constants, which subclasses
 * override. SystemFunction overrides it to run a native entry, between an interrupt check and the
 * clearing of non-finite values from the result. Pair calls reuse argument vectors kept per
 * thread, so their frames must end in reverse order.
 */
#include "krv/function_def.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "runtime/builtin_table.h"
#include "value/finite_values.h"
#include "value/ownership.h"

namespace krv {

// Gives a call its own copy of a default, so that a body changing the argument in place does not
// change the default that later calls get. Null and scalars are returned as they are, and so are
// shared tables and table types other than the two named here.
ConstantSP freshDefault(const ConstantSP& value) {
    if (!value || value->isScalar()) return value;
    if (value->isTable()) {
        const auto& table = static_cast<const Table&>(*value);
        const TABLE_TYPE type = table.getTableType();
        return (type == BASICTBL || type == SUBTBL) && !table.isShared() ? value->getValue() : value;
    }
    if (sharedByDesign(*value)) return value;
    ConstantSP copy = value->getValue();
    // A value that returns itself as its copy is still the stored default, so it must leave before
    // the flags and elements below are changed.
    if (!copy || copy.get() == value.get()) return copy;
    // The copy belongs to this call alone, so marks that came over from the stored value no longer
    // hold.
    copy->setFlag(Constant::FLAG_REUSED | Constant::FLAG_SHARED, false);
    if (!holdsObjects(*copy)) return copy;
    if (copy->getForm() == DF_DICTIONARY) {
        auto& d = static_cast<Dictionary&>(*copy);
        // Elements that are objects are copied in turn: a default dictionary holding a vector
        // would otherwise still share that vector between calls. Slots without a live entry are
        // skipped.
        for (INDEX s = 0; s < d.entrySlots(); ++s)
            if (d.entryLive(s)) d.setEntryValue(s, freshDefault(d.entryValue(s)));
    } else {
        auto& v = static_cast<Vector&>(*copy);
        for (INDEX i = 0; i < v.size(); ++i) v.set(i, freshDefault(v.get(i)));
    }
    return copy;
}

namespace {

// How the engine's allocation failures begin (MemoryException).
constexpr char OUT_OF_MEMORY[] = "Out of memory";

// Counts the parameters without a default wherever they stand: (a, b=1, c) gives 2. An empty
// parameter pointer counts as required.
int countRequired(const std::vector<ParamSP>& params) {
    int required = 0;
    for (const ParamSP& p : params) {
        if (!p || !p->hasDefault()) ++required;
    }
    return required;
}

// Argument vectors for call(heap, a, b), one per nesting level of such calls
// on a thread, so the steady path allocates nothing. Deeper nesting than the
// kept levels uses a vector of its own.
struct PairArgs {
    // Depths 0 to 7 use the kept vectors; the ninth nested call is the first to use the frame's
    // own.
    static constexpr int LEVELS = 8;
    std::vector<ConstantSP> levels[LEVELS];
    int depth = 0;
};
thread_local PairArgs pairArgs;

class PairFrame {
public:
    PairFrame(const ConstantSP& a, const ConstantSP& b) : owner_(&pairArgs) {
        // The level is chosen before the depth is raised, so a pair call made from inside this one
        // takes the next vector and leaves these arguments alone.
        args_ = owner_->depth < PairArgs::LEVELS ? &owner_->levels[owner_->depth] : &own_;
        ++owner_->depth;
        args_->push_back(a);
        args_->push_back(b);
    }
    ~PairFrame() {
        // Drops the arguments, with any defaults the call appended, but keeps the capacity for the
        // next call. The depth falls afterwards, so a pair call started by an argument's
        // destruction does not use the vector being cleared.
        args_->clear();
        --owner_->depth;
    }
    std::vector<ConstantSP>& args() { return *args_; }

private:
    PairArgs* owner_;
    std::vector<ConstantSP>* args_;
    std::vector<ConstantSP> own_;
};

// The copy FunctionDef::getValue makes of a subclass that gives no copy of
// its own: its own name, bounds and flags, while calls and the JIT hooks go
// to the original, so the copy keeps the original's body.
class ForwardingCopy : public FunctionDef {
public:
    // The base is copied from `flags` while the body comes from `original`; the counted pointer
    // keeps the original alive as long as the copy.
    ForwardingCopy(const FunctionDef& flags, FunctionDefSP original)
        : FunctionDef(flags), original_(std::move(original)) {}

    // A copy of a copy points straight at the first original, so forwarders do not form a chain.
    ConstantSP getValue() const override { return new ForwardingCopy(*this, original_); }
    int serialize(Heap* heap, const SmartPointer<ByteArrayCodeBuffer>& buffer) const override {
        return original_->serialize(heap, buffer);
    }
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override { return original_->call(heap, args); }
    using FunctionDef::call;
    void registerVortanImplementation(VortanJitEntry entry) override { original_->registerVortanImplementation(entry); }
    VortanJitEntry getVortanJitFuncPtr() override { return original_->getVortanJitFuncPtr(); }
    void registerVortanElementsImplementation(int position, VortanElementsEntry entry) override {
        original_->registerVortanElementsImplementation(position, entry);
    }
    VortanElementsEntry getVortanElementsEntry(int& position) override {
        return original_->getVortanElementsEntry(position);
    }
    void setJitResultClass(const ObjectPtr<KalvClass>& resultClass) override {
        original_->setJitResultClass(resultClass);
    }

private:
    FunctionDefSP original_;
};

}  // namespace

// The bounds come from the list: (a, b=2, c=3) takes 1 to 3 arguments. countRequired reads the
// member, not the moved-from argument, so params_ has to be declared before minParams_ in the
// class.
FunctionDef::FunctionDef(int defType, std::string name, std::vector<ParamSP> params, bool hasReturnValue,
                         bool aggregation, bool sequential, bool pure)
    : Constant(DT_FUNCTIONDEF, DF_SCALAR),
      name_(std::move(name)),
      params_(std::move(params)),
      defType_(defType),
      minParams_(countRequired(params_)),
      maxParams_(static_cast<int>(params_.size())),
      hasReturnValue_(hasReturnValue),
      aggregation_(aggregation),
      sequential_(sequential),
      pure_(pure) {}

// Leaves params_ empty, so a call with fewer arguments than the maximum is not padded: the body
// sees the number that was given.
FunctionDef::FunctionDef(int defType, std::string name, int minParamCount, int maxParamCount,
                         bool hasReturnValue, bool aggregation, bool sequential, bool pure)
    : Constant(DT_FUNCTIONDEF, DF_SCALAR),
      name_(std::move(name)),
      defType_(defType),
      minParams_(minParamCount),
      maxParams_(maxParamCount),
      hasReturnValue_(hasReturnValue),
      aggregation_(aggregation),
      sequential_(sequential),
      pure_(pure) {
    if (minParamCount < 0 || maxParamCount < minParamCount) {
        throw RuntimeException("Function " + name_ + " has invalid parameter bounds " +
                               std::to_string(minParamCount) + " to " + std::to_string(maxParamCount) + ".");
    }
}

FunctionDef::FunctionDef(const FunctionDef& other) = default;

FunctionDef::~FunctionDef() = default;

std::string FunctionDef::getScript() const { return module_.empty() ? name_ : module_ + "::" + name_; }

int FunctionDef::serialize(Heap*, const SmartPointer<ByteArrayCodeBuffer>&) const {
    throw RuntimeException("Function " + getScript() + " can't be serialized.");
}

std::string FunctionDef::getString() const { return name_; }

ConstantSP FunctionDef::getInstance() const { return getValue(); }

// The forwarder takes a counted reference to this object, which is right only if a pointer holds
// it already. For an unheld object, such as one on the stack, the forwarder's release would delete
// it, hence the test of the count.
ConstantSP FunctionDef::getValue() const {
    // A subclass held by a pointer is copied as a forwarder to itself; a plain
    // copy would lose the subclass's body.
    if (typeid(*this) != typeid(FunctionDef) && refCount() > 0)
        return new ForwardingCopy(*this, FunctionDefSP(const_cast<FunctionDef*>(this)));
    return ConstantSP(new FunctionDef(*this));
}

ConstantSP FunctionDef::call(Heap*, std::vector<ConstantSP>&) {
    throw RuntimeException("Function " + getScript() + " has no body to call.");
}

ConstantSP FunctionDef::call(Heap* heap, const ConstantSP& a, const ConstantSP& b) {
    PairFrame frame(a, b);
    return call(heap, frame.args());
}

// Evaluates the arguments from left to right. An empty one throws before the function is called,
// though those before it have been evaluated by then.
ConstantSP FunctionDef::call(Heap* heap, std::vector<ObjectSP>& args) {
    std::vector<ConstantSP> values;
    values.reserve(args.size());
    for (const ObjectSP& object : args) {
        if (!object) throw RuntimeException("Function " + getScript() + " got an empty argument.");
        values.push_back(object->getValue(heap));
    }
    return call(heap, values);
}

// Needs perElement to be at least as long as args. Marked arguments give their element i, the
// others are passed whole: f(v, 10) with v marked and a count of 2 calls f(v[0], 10) and f(v[1],
// 10). Results are appended, so what `results` held before stays in front.
void FunctionDef::callEach(Heap* heap, const std::vector<ConstantSP>& args, const std::vector<bool>& perElement,
                           INDEX count, std::vector<ConstantSP>& results) {
    std::vector<ConstantSP> callArgs;
    callArgs.reserve(args.size());
    for (INDEX i = 0; i < count; ++i) {
        callArgs.clear();  // call() may change its arguments: a fresh list each time
        for (size_t k = 0; k < args.size(); ++k) callArgs.push_back(perElement[k] ? args[k]->get(i) : args[k]);
        results.push_back(call(heap, callArgs));
    }
}

void FunctionDef::registerVortanImplementation(VortanJitEntry entry) { jitEntry_ = entry; }

VortanJitEntry FunctionDef::getVortanJitFuncPtr() { return jitEntry_; }

void FunctionDef::registerVortanElementsImplementation(int position, VortanElementsEntry entry) {
    // Removing the entry also resets the position to -1, so the two stay in step.
    elementsAt_ = entry ? position : -1;
    elementsEntry_ = entry;
}

VortanElementsEntry FunctionDef::getVortanElementsEntry(int& position) {
    position = elementsAt_;
    return elementsEntry_;
}

void FunctionDef::setJitResultClass(const ObjectPtr<KalvClass>&) {}

// An index out of range gives an empty pointer. For a function made from bounds alone that is the
// answer to each index, so callers must test it.
ParamSP FunctionDef::getParam(int index) const {
    if (index < 0 || index >= static_cast<int>(params_.size())) return ParamSP();
    return params_[index];
}

// Fills `args` in place. The count is tested first; the vector is rewritten only if it is shorter
// than the parameter list or holds a default marker, so a complete call pays just for the scan.
// Empty pointers are passed over here and left for the body.
void FunctionDef::prepareArguments(std::vector<ConstantSP>& args) const {
    const size_t count = args.size();
    if (count < static_cast<size_t>(minParams_) || count > static_cast<size_t>(maxParams_)) {
        throwArgumentCount(count);
    }
    if (count < params_.size()) {
        fillDefaults(args);
        return;
    }
    for (const ConstantSP& arg : args) {
        if (arg && arg->isDefault()) {
            fillDefaults(args);
            return;
        }
    }
}

void FunctionDef::fillDefaults(std::vector<ConstantSP>& args) const {
    // A position with no declared default, or past the parameter list, gets the void constant, so
    // a skipped argument still reaches the body as an object.
    auto defaultOf = [this](size_t i) -> ConstantSP {
        if (i < params_.size() && params_[i] && params_[i]->hasDefault()) return freshDefault(params_[i]->getDefault());
        return Expression::void_;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] && args[i]->isDefault()) args[i] = defaultOf(i);
    }
    // For (a, b=2, c=3) called with one argument this appends 2 and then 3. Arguments left out in
    // the middle were replaced by the loop above.
    for (size_t i = args.size(); i < params_.size(); ++i) args.push_back(defaultOf(i));
}

// Bounds 1 to 3 and no argument give "takes 1 to 3 arguments but 0 were given."; bounds 1 to 1 and
// two arguments give "takes 1 argument but 2 were given."
void FunctionDef::throwArgumentCount(size_t given) const {
    std::string expected = std::to_string(minParams_);
    if (maxParams_ != minParams_) expected += " to " + std::to_string(maxParams_);
    const bool one = minParams_ == 1 && maxParams_ == 1;
    throw RuntimeException("Function " + getScript() + " takes " + expected + (one ? " argument" : " arguments") +
                           " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given.");
}

void FunctionDef::rethrowAsEngineException() const { krv::rethrowAsEngineException(getScript()); }

// Must be called while an exception is being handled, since a bare throw outside a handler ends
// the program. It does not return. Handlers are tried in order, so the narrower types stand before
// std::exception; something thrown that is not a std::exception passes through unchanged.
void rethrowAsEngineException(const std::string& name) {
    try {
        throw;
    } catch (const MemoryException& e) {
        // A failed allocation that does not say where gets the function's name
        // ("til: out of memory"); one that does passes unchanged.
        std::string message = e.what();
        // The size less one leaves out the terminating zero, so 13 characters are compared. A
        // message that begins otherwise already says where it failed.
        if (message.compare(0, sizeof(OUT_OF_MEMORY) - 1, OUT_OF_MEMORY) != 0) throw;
        message[0] = 'o';
        throw MemoryException(name + ": " + message);
    } catch (const TraceableException&) {
        // Passed on as it is, so an engine exception is not given a further name at each level of
        // nested calls.
        throw;
    } catch (const std::bad_alloc&) {
        throw MemoryException(name + ": out of memory");
    } catch (const std::exception& e) {
        throw RuntimeException(name + ": " + e.what());
    }
}

// ---- SystemFunction -------------------------------------------------------------------

SystemFunction::SystemFunction(int defType, std::string name, SystemFunctionEntry entry, int minParamCount,
                               int maxParamCount, bool hasReturnValue, bool aggregation)
    : FunctionDef(defType, std::move(name), minParamCount, maxParamCount, hasReturnValue, aggregation, false,
                  false),
      entry_(entry), changesFirst_(!getName().empty() && getName().back() == '!') {
    if (!entry_) throw RuntimeException("Function " + getName() + " has no entry point.");
}

SystemFunction::SystemFunction(int defType, std::string name, SystemFunctionEntry entry,
                               std::vector<ParamSP> params, bool hasReturnValue, bool aggregation)
    : FunctionDef(defType, std::move(name), std::move(params), hasReturnValue, aggregation, false, false),
      entry_(entry), changesFirst_(!getName().empty() && getName().back() == '!') {
    if (!entry_) throw RuntimeException("Function " + getName() + " has no entry point.");
}

// A plain copy is enough here, without a forwarder, because the body is just the entry pointer,
// which is copied too.
ConstantSP SystemFunction::getValue() const { return ConstantSP(new SystemFunction(*this)); }

ConstantSP SystemFunction::call(Heap* heap, std::vector<ConstantSP>& args) {
    // A run that was interrupted ends before its next built-in starts, as
    // before its next script function (a loop over built-ins, each(f, ...)).
    checkInterrupt();
    // Runs before the try block: the error for a wrong count already names the function and needs
    // no wrapping.
    prepareArguments(args);
    ConstantSP result;
    try {
        // A built-in that changes its first argument in place, given a vector
        // that tables hold as a column, changes it under the tables' rules.
        const ConstantSP first = changesFirst_ && !args.empty() ? args[0] : ConstantSP();
        // `first` keeps the caller's vector alive while args[0] is swapped for the copy. If
        // changeHeldColumn returns false, the plain call below runs the entry instead.
        if (first && first->isArray() && changeHeldColumn(first, getName(),
                                                          [&](const ConstantSP& copy) {
                                                              args[0] = copy;
                                                              return entry_(heap, args);
                                                          },
                                                          result)) {
            // The caller gets its own vector back in the argument list, not the working copy the
            // body was given.
            args[0] = first;
        } else {
            result = entry_(heap, args);
        }
    } catch (...) {
        // Always throws, so the code below is reached only after the body has returned.
        rethrowAsEngineException();
    }
    // A body may return nothing; callers still get an object they can use without a null test.
    if (!result) return new Void();
    // A result the body computed holds no NaN or infinity: the null in their
    // place, as every vector stores them. An argument handed back, or changed
    // in place, holds only what its writes stored.
    if (!changesFirst_ && !result->isScalar() &&
        std::none_of(args.begin(), args.end(), [&](const ConstantSP& arg) { return arg.get() == result.get(); }) &&
        !lib::givesFiniteResults(entry_)) {
        // Reached only for a non-scalar that is none of the arguments. The lookup of the entry
        // comes last in the condition because it takes a mutex, which the cheaper tests often
        // spare.
        nullNonFiniteResult(result);
    }
    return result;
}

}  // namespace krv
