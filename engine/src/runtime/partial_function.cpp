// Partial application: a function with some arguments bound in advance.
#include <algorithm>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/util.h"

namespace krv {

namespace {

bool isOpenSlot(const ConstantSP& value) { return value == Expression::void_ || value->isNothing(); }

// The parameters a call of the partial function supplies: those of the open
// slots, then those after the bound entries. Empty when the target declares none.
std::vector<ParamSP> openParams(const FunctionDef& target, const std::vector<ConstantSP>& bound) {
    std::vector<ParamSP> params;
    if (target.getParamCount() == 0) return params;
    for (size_t i = 0; i < bound.size(); ++i) {
        if (isOpenSlot(bound[i])) params.push_back(target.getParam(static_cast<int>(i)));
    }
    for (int i = static_cast<int>(bound.size()); i < target.getParamCount(); ++i) params.push_back(target.getParam(i));
    return params;
}

// Argument bounds of a partial over a target without declared parameters:
// every required position of the target must be filled, by a bound value or
// by an argument.
int openMin(const FunctionDef& target, const std::vector<ConstantSP>& bound, int fixed) {
    int openBelowMin = 0;
    for (size_t i = 0; i < bound.size() && static_cast<int>(i) < target.getMinParamCount(); ++i) {
        if (isOpenSlot(bound[i])) ++openBelowMin;
    }
    return std::max(target.getMinParamCount() - fixed, openBelowMin);
}

class PartialFunction : public FunctionDef {
public:
    // Declared parameters of the target carry over (open ones only).
    PartialFunction(const FunctionDefSP& target, std::vector<ConstantSP> bound, std::vector<ParamSP> params)
        : FunctionDef(PARTIAL_FUNC, target->getName(), std::move(params), target->hasReturnValue(), false,
                      target->isSequential(), target->isPure()),
          target_(target),
          bound_(std::move(bound)) {
        setModule(target->getModule());
    }
    PartialFunction(const FunctionDefSP& target, std::vector<ConstantSP> bound, int minParams, int maxParams)
        : FunctionDef(PARTIAL_FUNC, target->getName(), minParams, maxParams, target->hasReturnValue(), false,
                      target->isSequential(), target->isPure()),
          target_(target),
          bound_(std::move(bound)) {
        setModule(target->getModule());
    }

    ConstantSP getValue() const override { return ConstantSP(new PartialFunction(*this)); }

    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override {
        prepareArguments(args);
        std::vector<ConstantSP> full;
        full.reserve(bound_.size() + args.size());
        size_t next = 0;
        for (const ConstantSP& value : bound_) {
            // An open slot without an argument left stays the nothing value.
            if (isOpenSlot(value) && next < args.size()) {
                full.push_back(args[next++]);
            } else {
                full.push_back(value);
            }
        }
        for (; next < args.size(); ++next) full.push_back(args[next]);
        return target_->call(heap, full);
    }
    using FunctionDef::call;

private:
    PartialFunction(const PartialFunction& other) = default;

    FunctionDefSP target_;
    std::vector<ConstantSP> bound_;
};

}  // namespace

FunctionDefSP Util::createPartialFunction(const FunctionDefSP& func, const std::vector<ConstantSP>& args) {
    if (!func) throw RuntimeException("A partial application needs a function.");
    for (const ConstantSP& value : args) {
        if (!value) throw RuntimeException("A partial application of " + func->getScript() + " got an empty argument.");
    }
    const int count = static_cast<int>(args.size());
    if (count > func->getMaxParamCount()) {
        throw RuntimeException("Function " + func->getScript() + " takes at most " +
                               std::to_string(func->getMaxParamCount()) + " arguments but " + std::to_string(count) +
                               " were bound.");
    }
    if (func->getParamCount() == func->getMaxParamCount() && func->getParamCount() > 0) {
        return new PartialFunction(func, args, openParams(*func, args));
    }
    const int open = static_cast<int>(std::count_if(args.begin(), args.end(), isOpenSlot));
    const int fixed = count - open;
    return new PartialFunction(func, args, openMin(*func, args, fixed), func->getMaxParamCount() - fixed);
}

}  // namespace krv
