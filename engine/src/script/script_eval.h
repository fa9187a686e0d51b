// The evaluator of the script language, shared by its parts: statements and
// expressions (script_eval.cpp), function calls and functions defined by
// script code (script_eval_call.cpp), queries (script_eval_query.cpp), and
// vector literals, the logical operators and the interpreter's own built-ins
// (script_eval_value.cpp). Private to the engine.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "krv/table.h"
#include "script/script_ast.h"
#include "script/script_depth.h"

// Hidden from the library's exported symbols: calls between the parts stay
// direct and the compiler may inline them as within one file.
#pragma GCC visibility push(hidden)

namespace krv {
namespace script {

// Throws ScriptError: the message followed by the node's position.
[[noreturn]] void fail(const Node& at, const std::string& message);

// Called inside a catch block: adds the node's position to an error from a
// function or operator; errors that already carry a position pass unchanged.
[[noreturn]] void rethrowPositioned(const Node& at);

// Runs f() and returns its result; an error it throws gets the node's position.
template <class F>
[[gnu::always_inline]] inline auto positioned(const Node& at, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        rethrowPositioned(at);
    }
}

inline FunctionDef* asFunction(const ConstantSP& value) {
    if (!value || value->getType() != DT_FUNCTIONDEF || !value->isScalar()) return nullptr;
    return dynamic_cast<FunctionDef*>(value.get());
}

// ---- evaluation state ------------------------------------------------------------------

struct Frame {
    Heap* heap = nullptr;
    bool top = false;  // new names go to the session
    std::unordered_map<std::string, ConstantSP> locals;
    // Locals whose values belong to the caller (arguments, variables given
    // for a run): copied before the first change in place.
    std::unordered_set<std::string> borrowed;
};

// The rows of a query's table that expressions currently see.
struct QueryScope {
    TableSP table;
    ConstantSP rows;  // INT positions into the table; empty for all rows
    std::unordered_map<std::string, ConstantSP> cache;
    // Names that are not columns of `table` are looked up here (the input
    // rows behind a result's rows, one for one).
    QueryScope* fallback = nullptr;

    INDEX size() const { return rows ? rows->size() : table->rows(); }

    ConstantSP column(const std::string& name) {
        auto it = cache.find(name);
        if (it != cache.end()) return it->second;
        INDEX index = table->getColumnIndex(name);
        if (index < 0) return fallback ? fallback->column(name) : ConstantSP();
        ConstantSP col = table->getColumn(index);
        if (rows) {
            std::vector<ConstantSP> args{col, rows};
            col = OperatorImp::at(nullptr, args);
        }
        cache.emplace(name, col);
        return col;
    }
    void setRows(ConstantSP r) {
        rows = std::move(r);
        cache.clear();
    }
};

enum class Flow { Normal, Return, Break, Continue };

// A function defined by script code.
class UserFunction : public FunctionDef {
public:
    UserFunction(const std::string& name, std::vector<ParamSP> params, std::shared_ptr<const FunctionDecl> decl,
                 std::shared_ptr<const std::string> source)
        : FunctionDef(USER_DEFINED_FUNC, name, std::move(params), true, false, false, false),
          decl_(std::move(decl)),
          source_(std::move(source)) {}

    ConstantSP getValue() const override { return new UserFunction(*this); }
    ConstantSP getInstance() const override { return new UserFunction(*this); }
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override;
    using FunctionDef::call;

    // Values of the enclosing function's locals the body refers to, as they
    // were when this function value was made; they are locals of each call.
    void capture(std::string name, ConstantSP value) { captured_.emplace_back(std::move(name), std::move(value)); }
    // A named function defined inside a function sees itself under its name.
    void bindSelf() { bindsSelf_ = true; }

private:
    UserFunction(const UserFunction&) = default;

    std::shared_ptr<const FunctionDecl> decl_;
    std::shared_ptr<const std::string> source_;
    std::vector<std::pair<std::string, ConstantSP>> captured_;
    bool bindsSelf_ = false;
};

// Three-valued and/or of scalars or vectors; not of a scalar or a vector.
ConstantSP logical(bool isAnd, const ConstantSP& a, const ConstantSP& b);
ConstantSP logicalNot(const ConstantSP& value);

struct QueryRun;
struct GroupedRows;

class Evaluator {
public:
    // `floor`: the thread's stackFloor(), when the caller has it at hand.
    Evaluator(Frame& frame, std::shared_ptr<const std::string> source, std::uintptr_t floor = stackFloor())
        : frame_(frame), source_(std::move(source)), stackFloor_(floor) {}

    Heap* heap() const { return frame_.heap; }
    Flow flow() const { return flow_; }
    const ConstantSP& returned() const { return returned_; }

    // Runs statements; the value of the last expression statement (nothing otherwise).
    ConstantSP runStatements(const std::vector<NodePtr>& statements);
    ConstantSP exec(const Node& n);
    ConstantSP eval(const Node& n);

private:
    // ---- statements and expressions (script_eval.cpp) ----
    ConstantSP evalOwned(const Node& n);
    void assign(const std::string& name, const ConstantSP& value);
    ConstantSP variable(const std::string& name) const {
        auto it = frame_.locals.find(name);
        if (it != frame_.locals.end()) return it->second;
        return frame_.heap ? frame_.heap->getVariable(name) : ConstantSP();
    }
    ConstantSP assignIndex(const Node& n);
    bool condition(const Node& n);
    ConstantSP loop(const Node& n);
    // Inline: the hot cases of eval(), defined (and used) in script_eval.cpp only.
    inline ConstantSP lookup(const Node& n);
    inline ConstantSP binary(const Node& n);

    // ---- calls and function values (script_eval_call.cpp) ----
    FunctionDefSP resolveFunction(const Node& callee);
    ConstantSP call(const Node& n);
    ConstantSP tableCall(const Node& n);
    ConstantSP makeFunction(const Node& n);

    // ---- values (script_eval_value.cpp) ----
    ConstantSP vectorLiteral(const Node& n);

    // ---- queries (script_eval_query.cpp), one stage each ----
    ConstantSP query(const Node& n);
    void queryFilter(QueryRun& run);
    void queryProject(QueryRun& run);
    void queryReadLimit(QueryRun& run);
    void queryOrderAndLimitRows(QueryRun& run);
    void queryColumns(QueryRun& run);
    GroupedRows queryGroupRows(QueryRun& run);
    void queryGroup(QueryRun& run, GroupedRows& grouped);
    void queryContext(QueryRun& run, GroupedRows& grouped);
    void queryOrderAndLimitResult(QueryRun& run);
    ConstantSP queryAssemble(QueryRun& run);

    // Fails at the node when the evaluation runs too deep for the thread's stack.
    void checkStack(const Node& n) const {
        if (__builtin_expect(belowStackFloor(stackFloor_), 0)) failTooDeep(n);
    }
    [[noreturn]] static void failTooDeep(const Node& n);

    Frame& frame_;
    std::shared_ptr<const std::string> source_;
    std::uintptr_t stackFloor_;
    Flow flow_ = Flow::Normal;
    ConstantSP returned_;
    QueryScope* query_ = nullptr;
    bool preferLocal_ = false;

    friend class QueryGuard;
};

// Evaluates expressions against `scope` (columns first) while it lives.
class QueryGuard {
public:
    QueryGuard(Evaluator& e, QueryScope* scope) : e_(e), saved_(e.query_), savedPrefer_(e.preferLocal_) {
        e.query_ = scope;
        e.preferLocal_ = false;
    }
    ~QueryGuard() {
        e_.query_ = saved_;
        e_.preferLocal_ = savedPrefer_;
    }
    QueryGuard(const QueryGuard&) = delete;
    QueryGuard& operator=(const QueryGuard&) = delete;

private:
    Evaluator& e_;
    QueryScope* saved_;
    bool savedPrefer_;
};

}  // namespace script
}  // namespace krv

#pragma GCC visibility pop
