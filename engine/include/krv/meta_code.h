// Meta code: values of type CODE that stand for an expression and are
// evaluated later (OperatorImp::evaluate, the built-in `eval`).
//
// Parsed expressions, calls built by OperatorImp::makeCall, column references
// and queries are CodeObjects made by the script interpreter; the classes
// below wrap values into code directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "krv/scalar.h"

namespace krv {

// Base of every CODE value: getString() is its script text.
class CodeObject : public Scalar {
public:
    CodeObject() : Scalar(DT_CODE) {}
    // Runs the code on `heap` and returns its value.
    virtual ConstantSP evaluate(Heap* heap) const = 0;
};

// Code over one value: its text is "< " + the value's text + " >" and it
// evaluates to the value (or, for code, to the code's value).
//
// Code objects that hold other code (MetaCode, CaseWhen, table joiners) nest
// at most a thousand deep: a deeper one is refused when it is made
// ("The expression is nested too deeply."), so that no pass over it runs out
// of stack.
class MetaCode : public CodeObject {
public:
    explicit MetaCode(ConstantSP code);
    std::string getString() const override;
    ConstantSP getValue() const override { return new MetaCode(code_); }
    ConstantSP evaluate(Heap* heap) const override;
    const ConstantSP& getCode() const { return code_; }
    // How many code objects nest here, this one included.
    int nesting() const { return nesting_; }

private:
    ConstantSP code_;
    int nesting_;
};

// case when conditions[0] then values[0] ... else default end, element by
// element. Conditions and values are vectors (ANY or typed) of values or
// code; the lengths of the two are not compared: pairs beyond the shorter
// one are ignored.
class CaseWhen : public CodeObject {
public:
    CaseWhen(ConstantSP conditions, ConstantSP values, ConstantSP defaultValue);
    std::string getString() const override;
    ConstantSP getValue() const override { return new CaseWhen(conditions_, values_, default_); }
    ConstantSP evaluate(Heap* heap) const override;
    // The same, with `part` giving the value of each condition, value and
    // the default: code placed in a larger expression runs in that
    // expression's context (a query's columns).
    ConstantSP evaluate(Heap* heap, const std::function<ConstantSP(const ConstantSP&)>& part) const;
    // How many code objects nest here, this one included.
    int nesting() const { return nesting_; }

private:
    ConstantSP conditions_;
    ConstantSP values_;
    ConstantSP default_;
    int nesting_;
};

// Makes table-joiner code: a call of the joiner function over the
// arguments (code among them is evaluated first), run when evaluated.
class TableJoinerFactoryImp {
public:
    // `joiner` is the function the name means (e.g. found with
    // Util::getFuncDefFromHeap); throws RuntimeException when it is empty.
    ConstantSP create(const std::string& name, const FunctionDefSP& joiner, const std::vector<ConstantSP>& args) const;
};

}  // namespace krv
