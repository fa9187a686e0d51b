// Evaluator of the script language. Expressions run as whole-value operator
// calls (OperatorImp kernels over entire columns), never row by row; queries
// filter, group and sort through index vectors.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_ast.h"
#include "lib/script_lib.h"

namespace krv {
namespace script {
namespace {

[[noreturn]] void fail(const Node& at, const std::string& message) {
    throw ScriptError(message + positionText(at.line, at.column));
}

std::string withoutFullStop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Adds the node's position to an error from a function or operator.
[[noreturn]] void rethrowPositioned(const Node& at) {
    try {
        throw;
    } catch (const ScriptError&) {
        throw;
    } catch (const ScriptTypeError&) {
        throw;
    } catch (const IncompatibleTypeException& e) {
        throw ScriptTypeError(withoutFullStop(e.what()) + positionText(at.line, at.column));
    } catch (const std::exception& e) {
        throw ScriptError(withoutFullStop(e.what()) + positionText(at.line, at.column));
    }
}

constexpr int MAX_CALL_DEPTH = 256;
thread_local int callDepth = 0;

struct DepthGuard {
    DepthGuard() {
        if (++callDepth > MAX_CALL_DEPTH) {
            --callDepth;
            throw RuntimeException("Function calls are nested too deeply (more than " + std::to_string(MAX_CALL_DEPTH) +
                              " levels).");
        }
    }
    ~DepthGuard() { --callDepth; }
};

FunctionDef* asFunction(const ConstantSP& value) {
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

class Evaluator;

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

ConstantSP logicalNot(const ConstantSP& value);
ConstantSP logical(bool isAnd, const ConstantSP& a, const ConstantSP& b);

SystemFunctionEntry operatorEntry(Op op) {
    switch (op) {
        case Op::Add: return &OperatorImp::add;
        case Op::Sub: return &OperatorImp::sub;
        case Op::Mul: return &OperatorImp::multiply;
        case Op::Divide: return &OperatorImp::divide;
        case Op::Ratio: return &OperatorImp::ratio;
        case Op::Mod: return &OperatorImp::mod;
        case Op::BitAnd: return &OperatorImp::bitAnd;
        case Op::BitOr: return &OperatorImp::bitOr;
        case Op::BitXor: return &OperatorImp::bitXor;
        case Op::Eq: return &OperatorImp::equal;
        case Op::Ne: return &OperatorImp::ne;
        case Op::Lt: return &OperatorImp::lt;
        case Op::Le: return &OperatorImp::le;
        case Op::Gt: return &OperatorImp::gt;
        case Op::Ge: return &OperatorImp::ge;
        case Op::In: return &OperatorImp::in;
        case Op::Pair: return &OperatorImp::pair;
        default: return nullptr;
    }
}

bool isComparison(Op op) {
    return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge ||
           op == Op::In;
}

class Evaluator {
public:
    Evaluator(Frame& frame, std::shared_ptr<const std::string> source)
        : frame_(frame), source_(std::move(source)) {}

    Heap* heap() const { return frame_.heap; }
    Flow flow() const { return flow_; }
    const ConstantSP& returned() const { return returned_; }

    // Runs statements; the value of the last expression statement (nothing otherwise).
    ConstantSP runStatements(const std::vector<NodePtr>& statements) {
        ConstantSP last = Expression::void_;
        for (const NodePtr& s : statements) {
            last = exec(*s);
            if (flow_ != Flow::Normal) break;
        }
        return last;
    }

    ConstantSP exec(const Node& n) {
        switch (n.kind) {
            case NodeKind::Assign: {
                ConstantSP value = evalOwned(*n.kids[0]);
                assign(n.name, value);
                return Expression::void_;
            }
            case NodeKind::AssignIndex: return assignIndex(n);
            case NodeKind::Def: {
                ConstantSP function = makeFunction(n);
                const std::string& name = n.func->name;
                if (frame_.top && frame_.heap && !frame_.locals.count(name)) {
                    frame_.heap->setVariable(name, function);
                } else {
                    static_cast<UserFunction*>(function.get())->bindSelf();
                    frame_.locals[name] = function;
                }
                return Expression::void_;
            }
            case NodeKind::Return:
                returned_ = n.kids.empty() ? Expression::void_ : eval(*n.kids[0]);
                flow_ = Flow::Return;
                return returned_;
            case NodeKind::If: {
                if (condition(*n.kids[0])) return exec(*n.kids[1]);
                if (n.kids[2]) return exec(*n.kids[2]);
                return Expression::void_;
            }
            case NodeKind::For: return loop(n);
            case NodeKind::Block: return runStatements(n.kids);
            case NodeKind::Break: flow_ = Flow::Break; return Expression::void_;
            case NodeKind::Continue: flow_ = Flow::Continue; return Expression::void_;
            default: return eval(n);
        }
    }

    ConstantSP eval(const Node& n) {
        switch (n.kind) {
            case NodeKind::Literal: return n.value;
            case NodeKind::Var: return lookup(n);
            case NodeKind::Vector: return vectorLiteral(n);
            case NodeKind::Call: return call(n);
            case NodeKind::Index: {
                std::vector<ConstantSP> args{eval(*n.kids[0]), eval(*n.kids[1])};
                try {
                    return OperatorImp::at(heap(), args);
                } catch (...) {
                    rethrowPositioned(n);
                }
            }
            case NodeKind::Unary: {
                ConstantSP v = eval(*n.kids[0]);
                try {
                    if (n.op == Op::Not) return logicalNot(v);
                    std::vector<ConstantSP> args{v, Expression::void_};
                    return OperatorImp::neg(heap(), args);
                } catch (...) {
                    rethrowPositioned(n);
                }
            }
            case NodeKind::Binary: return binary(n);
            case NodeKind::And:
            case NodeKind::Or: {
                bool isAnd = n.kind == NodeKind::And;
                ConstantSP a = eval(*n.kids[0]);
                // A scalar left side that decides the result skips the right side.
                if (a->isScalar() && !a->isNull() && (a->getBool() != 0) != isAnd) return new Bool(isAnd ? 0 : 1);
                ConstantSP b = eval(*n.kids[1]);
                try {
                    return logical(isAnd, a, b);
                } catch (...) {
                    rethrowPositioned(n);
                }
            }
            case NodeKind::Function: return makeFunction(n);
            case NodeKind::MetaCode: {
                const Node& inner = *n.kids[0];
                return new CodeValue(n.kids[0], source_->substr(inner.begin, inner.end - inner.begin), source_);
            }
            case NodeKind::Alias: return eval(*n.kids[0]);
            case NodeKind::Embedded:
                try {
                    return static_cast<const CodeObject*>(n.value.get())->evaluate(heap());
                } catch (...) {
                    rethrowPositioned(n);
                }
            case NodeKind::Query: return query(n);
            default: fail(n, "A statement cannot be used as a value");
        }
    }

private:
    // A value to store under a name: literals and other variables are copied
    // so that a later in-place change does not reach them.
    ConstantSP evalOwned(const Node& n) {
        ConstantSP v = eval(n);
        if (n.kind == NodeKind::Literal || n.kind == NodeKind::Var) {
            if (!asFunction(v) && !v->isTable()) return v->getValue();
        }
        return v;
    }

    void assign(const std::string& name, const ConstantSP& value) {
        if (!frame_.borrowed.empty()) frame_.borrowed.erase(name);
        auto it = frame_.locals.find(name);
        if (it != frame_.locals.end()) {
            it->second = value;
        } else if (frame_.top && frame_.heap) {
            frame_.heap->setVariable(name, value);
        } else {
            frame_.locals.emplace(name, value);
        }
    }

    ConstantSP variable(const std::string& name) const {
        auto it = frame_.locals.find(name);
        if (it != frame_.locals.end()) return it->second;
        return frame_.heap ? frame_.heap->getVariable(name) : ConstantSP();
    }

    ConstantSP assignIndex(const Node& n) {
        ConstantSP target = variable(n.name);
        if (!target) fail(n, "Variable '" + n.name + "' is not defined");
        if (frame_.borrowed.count(n.name)) {
            target = target->getValue();
            frame_.locals[n.name] = target;
            frame_.borrowed.erase(n.name);
        }
        ConstantSP index = eval(*n.kids[0]);
        ConstantSP value = eval(*n.kids[1]);
        std::vector<ConstantSP> args{target, index, value};
        try {
            OperatorImp::fillInPlace(heap(), args);
        } catch (...) {
            rethrowPositioned(n);
        }
        return Expression::void_;
    }

    bool condition(const Node& n) {
        ConstantSP v = eval(n);
        if (!v->isScalar()) {
            if (v->size() != 1) fail(n, "A condition must be a scalar");
            v = v->get(0);
        }
        try {
            return !v->isNull() && v->getBool() != 0;
        } catch (...) {
            rethrowPositioned(n);
        }
    }

    ConstantSP loop(const Node& n) {
        ConstantSP range = eval(*n.kids[0]);
        const Node& body = *n.kids[1];
        auto step = [&](const ConstantSP& item) {
            assign(n.name, item);
            exec(body);
            if (flow_ == Flow::Continue) flow_ = Flow::Normal;
        };
        if (range->isPair() && (range->getCategory() == INTEGRAL || range->getCategory() == LOGICAL)) {
            long long lo = range->getLong(0), hi = range->getLong(1);
            if (range->isNull(0) || range->isNull(1)) fail(*n.kids[0], "A loop range cannot have a null bound");
            bool wide = range->getType() == DT_LONG;
            for (long long i = lo; i < hi && flow_ == Flow::Normal; ++i) {
                step(wide ? ConstantSP(new Long(i)) : ConstantSP(new Int(static_cast<int>(i))));
            }
        } else if (range->isScalar()) {
            step(range);
        } else if (range->isArray() && !range->isMatrix()) {
            INDEX size = range->size();
            for (INDEX i = 0; i < size && flow_ == Flow::Normal; ++i) step(range->get(i));
        } else {
            fail(*n.kids[0], "A loop can run over a pair, a vector or a scalar only");
        }
        if (flow_ == Flow::Break) flow_ = Flow::Normal;
        return Expression::void_;
    }

    ConstantSP lookup(const Node& n) {
        if (query_ && !(preferLocal_ && frame_.locals.count(n.name))) {
            ConstantSP col = query_->column(n.name);
            if (col) return col;
        }
        ConstantSP v = variable(n.name);
        if (v) return v;
        FunctionDefSP function = Util::getFuncDefFromHeap(heap(), n.name);
        if (function) return function;
        fail(n, "Variable '" + n.name + "' is not defined");
    }

    FunctionDefSP resolveFunction(const Node& callee) {
        if (callee.kind == NodeKind::Var) {
            ConstantSP v = variable(callee.name);
            if (FunctionDef* f = asFunction(v)) return FunctionDefSP(f);
            FunctionDefSP function = Util::getFuncDefFromHeap(heap(), callee.name);
            if (function) return function;
            if (v) fail(callee, "'" + callee.name + "' is not a function");
            fail(callee, "Function '" + callee.name + "' is not defined");
        }
        ConstantSP v = eval(callee);
        if (FunctionDef* f = asFunction(v)) return FunctionDefSP(f);
        fail(callee, "The value called is not a function");
    }

    ConstantSP call(const Node& n) {
        FunctionDefSP function = resolveFunction(*n.kids[0]);
        if (function.get() == tableBuiltin().get()) return tableCall(n);
        std::vector<ConstantSP> args;
        args.reserve(n.kids.size() - 1);
        for (size_t i = 1; i < n.kids.size(); ++i) {
            if (n.kids[i]) {
                args.push_back(eval(*n.kids[i]));
            } else {
                // A left-out argument takes the parameter's default, else the nothing value.
                ParamSP param = function->getParam(static_cast<int>(i - 1));
                args.push_back(param && param->hasDefault() ? Expression::default_ : Expression::void_);
            }
        }
        try {
            ConstantSP result = function->call(heap(), args);
            return result ? result : Expression::void_;
        } catch (...) {
            rethrowPositioned(n);
        }
    }

    static const FunctionDefSP& tableBuiltin() {
        static const FunctionDefSP table = KalveroLib::getBuiltin("table");
        return table;
    }

    // table(a, b as name, ...): columns named by their alias or variable name.
    ConstantSP tableCall(const Node& n) {
        std::vector<std::string> names;
        std::vector<ConstantSP> values;
        for (size_t i = 1; i < n.kids.size(); ++i) {
            if (!n.kids[i]) fail(n, "table: a column is missing");
            const Node& arg = *n.kids[i];
            names.push_back(arg.kind == NodeKind::Alias || arg.kind == NodeKind::Var ? arg.name
                                                                                       : "col" + std::to_string(i));
            values.push_back(eval(arg));
        }
        try {
            return lib::tableOf(names, values);
        } catch (...) {
            rethrowPositioned(n);
        }
    }

    ConstantSP binary(const Node& n) {
        ConstantSP a = eval(*n.kids[0]);
        ConstantSP b;
        if (query_ && isComparison(n.op)) {
            // Inside a query the right side of a comparison prefers locals
            // over columns: `where schema=schema` compares the column with
            // the parameter.
            bool saved = preferLocal_;
            preferLocal_ = true;
            try {
                b = eval(*n.kids[1]);
            } catch (...) {
                preferLocal_ = saved;
                throw;
            }
            preferLocal_ = saved;
        } else {
            b = eval(*n.kids[1]);
        }
        std::vector<ConstantSP> args{std::move(a), std::move(b)};
        try {
            return operatorEntry(n.op)(heap(), args);
        } catch (...) {
            rethrowPositioned(n);
        }
    }

    ConstantSP vectorLiteral(const Node& n);
    ConstantSP makeFunction(const Node& n);
    ConstantSP query(const Node& n);

    Frame& frame_;
    std::shared_ptr<const std::string> source_;
    Flow flow_ = Flow::Normal;
    ConstantSP returned_;
    QueryScope* query_ = nullptr;
    bool preferLocal_ = false;

    friend class QueryGuard;
};

// ---- function definitions -------------------------------------------------------------

ConstantSP UserFunction::call(Heap* heap, std::vector<ConstantSP>& args) {
    DepthGuard depth;
    prepareArguments(args);
    Frame frame;
    frame.heap = heap;
    for (const auto& c : captured_) {
        frame.locals[c.first] = c.second;
        frame.borrowed.insert(c.first);
    }
    if (bindsSelf_) frame.locals[getName()] = ConstantSP(this);
    const std::vector<ParamSP>& params = getParams();
    for (size_t i = 0; i < params.size(); ++i) {
        frame.locals[params[i]->getName()] = i < args.size() ? args[i] : Expression::void_;
        frame.borrowed.insert(params[i]->getName());
    }
    Evaluator evaluator(frame, source_);
    ConstantSP result;
    if (decl_->lambda) {
        result = evaluator.eval(*decl_->body);
    } else {
        evaluator.exec(*decl_->body);
        result = evaluator.flow() == Flow::Return ? evaluator.returned() : Expression::void_;
    }
    // The caller gets its own value, never an object the definition keeps (a
    // literal of the body, a default) or one an argument holds.
    if (result && result != Expression::void_ && !result->isTable() && !asFunction(result)) {
        bool shared = result->isScalar() && result->getType() != DT_CODE;
        for (const std::string& name : frame.borrowed) {
            auto it = frame.locals.find(name);
            shared = shared || (it != frame.locals.end() && it->second.get() == result.get());
        }
        if (shared) result = result->getValue();
    }
    return result;
}

ConstantSP Evaluator::makeFunction(const Node& n) {
    std::vector<ParamSP> params;
    for (const ParamDecl& p : n.func->params) {
        ConstantSP def = p.defaultValue ? eval(*p.defaultValue) : ConstantSP();
        params.push_back(ParamSP(new Param(p.name, false, def)));
    }
    UserFunction* function = new UserFunction(n.func->name, std::move(params), n.func, source_);
    ConstantSP result(function);
    if (!frame_.locals.empty()) {
        for (const std::string& name : n.func->names) {
            auto it = frame_.locals.find(name);
            if (it == frame_.locals.end()) continue;
            function->capture(name, it->second);
            // The value is shared now: a later change in place here copies it first.
            frame_.borrowed.insert(name);
        }
    }
    return result;
}

// ---- vectors ---------------------------------------------------------------------------

bool isNumber(DATA_TYPE t) {
    return t == DT_CHAR || t == DT_SHORT || t == DT_INT || t == DT_LONG || t == DT_FLOAT || t == DT_DOUBLE;
}

int numberRank(DATA_TYPE t) {
    switch (t) {
        case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT: return 3;
        case DT_LONG: return 4;
        case DT_FLOAT: return 5;
        default: return 6;
    }
}

// The element type of a vector literal: one type (nulls aside), or the
// widest of several number types; DT_ANY otherwise.
DATA_TYPE commonType(const std::vector<ConstantSP>& items, int& scale) {
    DATA_TYPE type = DT_VOID;
    scale = 0;
    for (const ConstantSP& item : items) {
        if (!item->isScalar()) return DT_ANY;
        DATA_TYPE t = item->getType();
        if (t == DT_VOID) continue;
        if (type == DT_VOID) {
            type = t;
            scale = item->getExtraParamForType();
        } else if (t != type) {
            if (!isNumber(t) || !isNumber(type)) return DT_ANY;
            if (numberRank(t) > numberRank(type)) type = t;
        } else if (item->getExtraParamForType() != scale) {
            return DT_ANY;
        }
    }
    if (type == DT_FLOAT) {
        for (const ConstantSP& item : items) {
            if (item->getType() == DT_LONG || item->getType() == DT_INT) return DT_DOUBLE;
        }
    }
    return type == DT_VOID ? DT_ANY : type;
}

ConstantSP Evaluator::vectorLiteral(const Node& n) {
    std::vector<ConstantSP> items;
    items.reserve(n.kids.size());
    for (const NodePtr& k : n.kids) items.push_back(eval(*k));
    INDEX size = static_cast<INDEX>(items.size());
    int scale = 0;
    DATA_TYPE type = items.empty() ? DT_ANY : commonType(items, scale);
    VectorSP vec;
    if (type != DT_ANY) vec = Util::createVector(type, size, 0, true, scale);
    if (vec) {
        bool ok = true;
        for (INDEX i = 0; i < size && ok; ++i) {
            if (items[i]->getType() == DT_VOID) {
                vec->setNull(i);
            } else {
                ok = vec->set(i, items[i]);
            }
        }
        if (ok) return vec;
    }
    vec = Util::createVector(DT_ANY, size);
    for (INDEX i = 0; i < size; ++i) {
        if (!vec->set(i, items[i])) fail(*n.kids[i], "Cannot put this value into a vector");
    }
    return vec;
}

// ---- logical operators ------------------------------------------------------------------

constexpr INDEX CHUNK = 1024;

// Three-valued: false wins for and, true wins for or; otherwise a null gives null.
ConstantSP logical(bool isAnd, const ConstantSP& a, const ConstantSP& b) {
    auto combine = [isAnd](char x, char y) -> char {
        bool xNull = x == NULL_BOOL, yNull = y == NULL_BOOL;
        bool xTrue = !xNull && x != 0, yTrue = !yNull && y != 0;
        if (isAnd) {
            if ((!xNull && !xTrue) || (!yNull && !yTrue)) return 0;
            return xNull || yNull ? NULL_BOOL : 1;
        }
        if (xTrue || yTrue) return 1;
        return xNull || yNull ? NULL_BOOL : 0;
    };
    if (a->isScalar() && b->isScalar()) {
        char x = a->isNull() ? NULL_BOOL : a->getBool();
        char y = b->isNull() ? NULL_BOOL : b->getBool();
        return new Bool(combine(x, y));
    }
    if ((!a->isScalar() && !a->isArray()) || (!b->isScalar() && !b->isArray())) {
        throw RuntimeException(std::string(isAnd ? "and" : "or") + ": the operands must be scalars or vectors.");
    }
    INDEX size = a->isScalar() ? b->size() : a->size();
    if (!a->isScalar() && !b->isScalar() && a->size() != b->size()) {
        throw RuntimeException(std::string(isAnd ? "and" : "or") + ": the operands have different sizes (" +
                               std::to_string(a->size()) + " and " + std::to_string(b->size()) + ").");
    }
    VectorSP out = Util::createVector(DT_BOOL, size);
    char* dst = static_cast<char*>(out->getDataArray());
    char bufA[CHUNK], bufB[CHUNK];
    char scalarA = a->isScalar() ? (a->isNull() ? NULL_BOOL : a->getBool()) : 0;
    char scalarB = b->isScalar() ? (b->isNull() ? NULL_BOOL : b->getBool()) : 0;
    bool anyNull = false;
    for (INDEX start = 0; start < size; start += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, size - start));
        const char* pa = a->isScalar() ? nullptr : static_cast<Vector*>(a.get())->getBoolConst(start, len, bufA);
        const char* pb = b->isScalar() ? nullptr : static_cast<Vector*>(b.get())->getBoolConst(start, len, bufB);
        for (int i = 0; i < len; ++i) {
            char r = combine(pa ? pa[i] : scalarA, pb ? pb[i] : scalarB);
            anyNull |= r == NULL_BOOL;
            dst[start + i] = r;
        }
    }
    out->setNullFlag(anyNull);
    return out;
}

ConstantSP logicalNot(const ConstantSP& value) {
    if (value->isScalar()) return new Bool(value->isNull() ? NULL_BOOL : static_cast<char>(value->getBool() == 0));
    if (!value->isArray()) throw RuntimeException("not: the operand must be a scalar or a vector.");
    INDEX size = value->size();
    VectorSP out = Util::createVector(DT_BOOL, size);
    char* dst = static_cast<char*>(out->getDataArray());
    char buf[CHUNK];
    const Vector* vec = static_cast<const Vector*>(value.get());
    bool anyNull = false;
    for (INDEX start = 0; start < size; start += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, size - start));
        const char* p = vec->getBoolConst(start, len, buf);
        for (int i = 0; i < len; ++i) {
            char r = p[i] == NULL_BOOL ? NULL_BOOL : static_cast<char>(p[i] == 0);
            anyNull |= r == NULL_BOOL;
            dst[start + i] = r;
        }
    }
    out->setNullFlag(anyNull);
    return out;
}

// ---- queries --------------------------------------------------------------------------------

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

private:
    Evaluator& e_;
    QueryScope* saved_;
    bool savedPrefer_;
};

// One sort or group key read once into a typed array.
struct KeyColumn {
    enum Kind { Integer, Floating, Text } kind = Integer;
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;

    int compare(INDEX i, INDEX j) const {
        switch (kind) {
            case Integer: return ints[i] < ints[j] ? -1 : ints[i] > ints[j] ? 1 : 0;
            case Floating: return doubles[i] < doubles[j] ? -1 : doubles[i] > doubles[j] ? 1 : 0;
            default: return texts[i].compare(texts[j]) < 0 ? -1 : texts[i] == texts[j] ? 0 : 1;
        }
    }
};

KeyColumn readKey(const Node& at, const ConstantSP& value, INDEX rows) {
    KeyColumn key;
    if (value->isScalar() || !value->isArray() || value->size() != rows) {
        fail(at, "A sort or group key must be a vector with one value per row");
    }
    const Vector* vec = static_cast<const Vector*>(value.get());
    DATA_CATEGORY cat = value->getCategory();
    if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        key.kind = KeyColumn::Integer;
        key.ints.resize(rows);
        if (rows > 0) vec->getLong(0, rows, key.ints.data());
    } else if (cat == FLOATING || cat == DENARY) {
        key.kind = KeyColumn::Floating;
        key.doubles.resize(rows);
        if (rows > 0) vec->getDouble(0, rows, key.doubles.data());
    } else if (cat == LITERAL) {
        key.kind = KeyColumn::Text;
        key.texts.resize(rows);
        if (rows > 0) vec->getString(0, rows, key.texts.data());
    } else {
        fail(at, "Values of type " + Util::getDataTypeString(value->getType()) + " cannot be sorted or grouped");
    }
    return key;
}

VectorSP indexVector(const std::vector<INDEX>& positions) {
    VectorSP v = Util::createVector(DT_INT, static_cast<INDEX>(positions.size()));
    if (!positions.empty()) std::memcpy(v->getDataArray(), positions.data(), positions.size() * sizeof(INDEX));
    return v;
}

// Dense group numbers of the rows by the key columns, numbered in key order.
std::vector<INDEX> groupIds(const std::vector<KeyColumn>& keys, INDEX rows, INDEX& groupCount) {
    std::vector<INDEX> ids(rows, 0);
    INDEX count = rows > 0 ? 1 : 0;
    for (const KeyColumn& key : keys) {
        std::unordered_map<long long, INDEX> codesInt;
        std::unordered_map<std::string, INDEX> codesText;
        std::vector<INDEX> codes(rows);
        INDEX distinct = 0;
        for (INDEX i = 0; i < rows; ++i) {
            INDEX code;
            if (key.kind == KeyColumn::Text) {
                code = codesText.emplace(key.texts[i], distinct).first->second;
            } else {
                long long bits;
                if (key.kind == KeyColumn::Integer) {
                    bits = key.ints[i];
                } else {
                    double d = key.doubles[i] == 0.0 ? 0.0 : key.doubles[i];
                    std::memcpy(&bits, &d, sizeof bits);
                }
                code = codesInt.emplace(bits, distinct).first->second;
            }
            if (code == distinct) ++distinct;
            codes[i] = code;
        }
        std::unordered_map<long long, INDEX> combined;
        INDEX next = 0;
        for (INDEX i = 0; i < rows; ++i) {
            long long k = static_cast<long long>(ids[i]) * distinct + codes[i];
            INDEX id = combined.emplace(k, next).first->second;
            if (id == next) ++next;
            ids[i] = id;
        }
        count = next;
    }
    // Renumber the groups in key order (by their first rows).
    std::vector<INDEX> first(count, -1);
    for (INDEX i = 0; i < rows; ++i) {
        if (first[ids[i]] < 0) first[ids[i]] = i;
    }
    std::vector<INDEX> order(count);
    for (INDEX g = 0; g < count; ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](INDEX x, INDEX y) {
        for (const KeyColumn& key : keys) {
            int c = key.compare(first[x], first[y]);
            if (c != 0) return c < 0;
        }
        return false;
    });
    std::vector<INDEX> rank(count);
    for (INDEX r = 0; r < count; ++r) rank[order[r]] = r;
    for (INDEX i = 0; i < rows; ++i) ids[i] = rank[ids[i]];
    groupCount = count;
    return ids;
}

// Positions of each group's rows, in row order.
std::vector<std::vector<INDEX>> groupPositions(const std::vector<INDEX>& ids, INDEX groupCount) {
    std::vector<std::vector<INDEX>> groups(groupCount);
    std::vector<INDEX> counts(groupCount, 0);
    for (INDEX id : ids) ++counts[id];
    for (INDEX g = 0; g < groupCount; ++g) groups[g].reserve(counts[g]);
    for (INDEX i = 0; i < static_cast<INDEX>(ids.size()); ++i) groups[ids[i]].push_back(i);
    return groups;
}

// Stable permutation of `rows` rows by the keys.
std::vector<INDEX> sortPermutation(const std::vector<KeyColumn>& keys, const std::vector<bool>& ascending, INDEX rows) {
    std::vector<INDEX> perm(rows);
    for (INDEX i = 0; i < rows; ++i) perm[i] = i;
    std::stable_sort(perm.begin(), perm.end(), [&](INDEX x, INDEX y) {
        for (size_t k = 0; k < keys.size(); ++k) {
            int c = keys[k].compare(x, y);
            if (c != 0) return ascending[k] ? c < 0 : c > 0;
        }
        return false;
    });
    return perm;
}

ConstantSP take(const ConstantSP& value, const ConstantSP& positions) {
    std::vector<ConstantSP> args{value, positions};
    return OperatorImp::at(nullptr, args);
}

std::string defaultColumnName(const Node& n, size_t index) {
    if (n.kind == NodeKind::Var) return n.name;
    if (n.kind == NodeKind::Call && n.kids[0]->kind == NodeKind::Var) {
        std::string name = n.kids[0]->name;
        if (n.kids.size() > 1 && n.kids[1] && n.kids[1]->kind == NodeKind::Var) name += "_" + n.kids[1]->name;
        return name;
    }
    return "col" + std::to_string(index + 1);
}

void makeNamesDistinct(std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        std::string base = names[i];
        for (int k = 1;; ++k) {
            bool clash = false;
            for (size_t j = 0; j < i; ++j) clash |= names[j] == names[i];
            if (!clash) break;
            names[i] = base + "_" + std::to_string(k);
        }
    }
}

// A vector of `rows` rows from a column result: vectors must have that
// length, scalars are repeated.
ConstantSP columnOf(const Node& at, const ConstantSP& value, INDEX rows) {
    if (value->isScalar()) {
        DATA_TYPE type = value->getType() == DT_VOID ? DT_DOUBLE : value->getType();
        VectorSP vec = Util::createVector(type, rows, 0, true, value->getExtraParamForType());
        if (!vec) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(type));
        if (rows > 0) vec->fill(0, rows, value);
        return vec;
    }
    if (!value->isVector() || value->size() != rows) {
        fail(at, "A column must give one value per row (" + std::to_string(rows) + ")");
    }
    return value;
}

ConstantSP Evaluator::query(const Node& n) {
    const QueryDecl& q = *n.query;
    ConstantSP from = eval(*q.from);
    if (!from->isTable()) fail(*q.from, "The from clause must give a table");
    QueryScope scope;
    scope.table = TableSP(static_cast<Table*>(from.get()));
    QueryGuard guard(*this, &scope);

    if (q.where) {
        ConstantSP mask = eval(*q.where);
        if (mask->isScalar()) {
            if (mask->isNull() || mask->getBool() == 0) scope.setRows(Util::createVector(DT_INT, 0));
        } else {
            if (mask->getType() != DT_BOOL || mask->size() != scope.size()) {
                fail(*q.where, "The where clause must give a BOOL value per row");
            }
            std::vector<ConstantSP> args{mask, Expression::void_};
            scope.setRows(OperatorImp::at(heap(), args));
        }
    }
    INDEX rows = scope.size();
    auto allRows = [&]() -> ConstantSP { return scope.rows ? scope.rows : ConstantSP(Util::createIndexVector(0, rows)); };

    // Select list: names and nodes (or every column for `*`).
    std::vector<std::string> names;
    std::vector<const Node*> nodes;
    const bool selectAll = q.selectAll || (q.columns.size() == 1 && q.columns[0]->kind == NodeKind::Var &&
                                           q.columns[0]->name == "*");
    if (selectAll) {
        for (INDEX c = 0; c < scope.table->columns(); ++c) names.push_back(scope.table->getColumnName(c));
    } else {
        for (size_t i = 0; i < q.columns.size(); ++i) {
            const Node* column = q.columns[i].get();
            std::string alias = i < q.aliases.size() ? q.aliases[i] : std::string();
            if (column->kind == NodeKind::Alias) {
                if (alias.empty()) alias = column->name;
                column = column->kids[0].get();
            }
            nodes.push_back(column);
            names.push_back(alias.empty() ? defaultColumnName(*column, i) : alias);
        }
    }
    auto evalColumn = [&](size_t i) -> ConstantSP {
        if (selectAll) return scope.column(names[i]);
        return eval(*nodes[i]);
    };

    long long limit = 0;
    bool hasLimit = false;
    if (q.limit) {
        ConstantSP l = eval(*q.limit);
        if (!l->isScalar() || l->isNull() || (l->getCategory() != INTEGRAL)) fail(*q.limit, "The limit must be an integer");
        limit = l->getLong();
        hasLimit = true;
    }
    auto limited = [&](INDEX size) -> std::pair<INDEX, INDEX> {
        if (!hasLimit) return {0, size};
        if (limit >= 0) return {0, static_cast<INDEX>(std::min<long long>(limit, size))};
        INDEX n2 = static_cast<INDEX>(std::min<long long>(-limit, size));
        return {size - n2, n2};
    };

    std::vector<ConstantSP> columns;
    if (q.groupBy.empty()) {
        if (!q.orderBy.empty()) {
            std::vector<KeyColumn> keys;
            for (const NodePtr& k : q.orderBy) keys.push_back(readKey(*k, eval(*k), rows));
            scope.setRows(take(allRows(), indexVector(sortPermutation(keys, q.ascending, rows))));
        }
        if (hasLimit) {
            std::pair<INDEX, INDEX> range = limited(rows);
            scope.setRows(take(allRows(), Util::createIndexVector(range.first, range.second)));
            rows = range.second;
        }
        for (size_t i = 0; i < names.size(); ++i) columns.push_back(evalColumn(i));
        // A result column held elsewhere too (a column of the from table, a
        // variable, a literal) is copied, so that changing the result in
        // place never changes its source.
        scope.cache.clear();
        for (ConstantSP& c : columns) {
            if (c.count() > 1 && !c->isTable() && !asFunction(c)) c = c->getValue();
        }
        if (q.exec && columns.size() == 1) return columns[0];
        bool allScalar = true;
        for (const ConstantSP& c : columns) allScalar &= c->isScalar();
        INDEX outRows = allScalar ? 1 : rows;
        for (size_t i = 0; i < columns.size(); ++i) {
            columns[i] = columnOf(selectAll ? n : *nodes[i], columns[i], outRows);
        }
    } else {
        std::vector<KeyColumn> keys;
        std::vector<ConstantSP> keyValues;
        for (const NodePtr& k : q.groupBy) {
            keyValues.push_back(eval(*k));
            keys.push_back(readKey(*k, keyValues.back(), rows));
        }
        INDEX groupCount = 0;
        ConstantSP inputRows;  // context by: the input row behind each result row
        std::vector<INDEX> ids = groupIds(keys, rows, groupCount);
        std::vector<std::vector<INDEX>> groups = groupPositions(ids, groupCount);
        ConstantSP baseRows = allRows();
        std::vector<VectorSP> out(names.size());
        if (!q.contextBy) {
            // group by: the keys, then one value per group for each column.
            std::vector<INDEX> firsts;
            for (const auto& g : groups) firsts.push_back(g.front());
            VectorSP firstRows = indexVector(firsts);
            std::vector<std::string> keyNames;
            for (size_t k = 0; k < q.groupBy.size(); ++k) {
                keyNames.push_back(defaultColumnName(*q.groupBy[k], k));
                columns.push_back(take(keyValues[k], firstRows));
            }
            for (INDEX g = 0; g < groupCount; ++g) {
                QueryScope groupScope;
                groupScope.table = scope.table;
                groupScope.rows = take(baseRows, indexVector(groups[g]));
                QueryGuard inner(*this, &groupScope);
                for (size_t i = 0; i < names.size(); ++i) {
                    ConstantSP v = selectAll ? groupScope.column(names[i]) : eval(*nodes[i]);
                    const Node& at = selectAll ? n : *nodes[i];
                    if (!v->isScalar()) fail(at, "A column of a group by query must give one value per group");
                    if (!out[i]) {
                        DATA_TYPE type = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
                        out[i] = Util::createVector(type, groupCount, 0, true, v->getExtraParamForType());
                        if (!out[i]) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(type));
                    }
                    if (v->getType() == DT_VOID ? (out[i]->setNull(g), false) : !out[i]->set(g, v)) {
                        fail(at, "The values of a column differ in type between groups");
                    }
                }
            }
            std::vector<std::string> allNames = keyNames;
            allNames.insert(allNames.end(), names.begin(), names.end());
            names = allNames;
            for (size_t i = 0; i < out.size(); ++i) {
                columns.push_back(out[i] ? ConstantSP(out[i]) : ConstantSP(Util::createVector(DT_DOUBLE, 0)));
            }
            rows = groupCount;
        } else {
            // context by: one row per input row, each column evaluated within its group.
            if (!q.groupSort.empty()) {
                // Rows of each group in the order of the group sort keys.
                std::vector<KeyColumn> sortKeys;
                for (const NodePtr& k : q.groupSort) sortKeys.push_back(readKey(*k, eval(*k), rows));
                for (auto& g : groups) {
                    std::stable_sort(g.begin(), g.end(), [&](INDEX x, INDEX y) {
                        for (const KeyColumn& key : sortKeys) {
                            int c = key.compare(x, y);
                            if (c != 0) return q.groupSortAscending ? c < 0 : c > 0;
                        }
                        return false;
                    });
                }
            }
            for (INDEX g = 0; g < groupCount; ++g) {
                VectorSP positions = indexVector(groups[g]);
                QueryScope groupScope;
                groupScope.table = scope.table;
                groupScope.rows = take(baseRows, positions);
                INDEX groupRows = positions->size();
                QueryGuard inner(*this, &groupScope);
                for (size_t i = 0; i < names.size(); ++i) {
                    const Node& at = selectAll ? n : *nodes[i];
                    ConstantSP v = selectAll ? groupScope.column(names[i]) : eval(*nodes[i]);
                    ConstantSP col = columnOf(at, v, groupRows);
                    if (!out[i]) {
                        out[i] = Util::createVector(col->getType(), rows, 0, true, col->getExtraParamForType());
                        if (!out[i]) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(col->getType()));
                    }
                    std::vector<ConstantSP> args{out[i], positions, col};
                    try {
                        OperatorImp::fillInPlace(heap(), args);
                    } catch (...) {
                        rethrowPositioned(at);
                    }
                }
            }
            for (size_t i = 0; i < out.size(); ++i) {
                columns.push_back(out[i] ? ConstantSP(out[i]) : ConstantSP(Util::createVector(DT_DOUBLE, 0)));
            }
            inputRows = baseRows;
            if (hasLimit) {
                // The limit applies within each group.
                std::vector<INDEX> keep;
                for (const auto& g : groups) {
                    std::pair<INDEX, INDEX> range = limited(static_cast<INDEX>(g.size()));
                    keep.insert(keep.end(), g.begin() + range.first, g.begin() + range.first + range.second);
                }
                std::sort(keep.begin(), keep.end());
                VectorSP kept = indexVector(keep);
                for (ConstantSP& c : columns) c = take(c, kept);
                inputRows = take(baseRows, kept);
                rows = kept->size();
                hasLimit = false;
            }
        }
        if (!q.orderBy.empty() || hasLimit) {
            // Order and limit apply to the result's columns and, for context
            // by, to the columns of the input row behind each result row.
            makeNamesDistinct(names);
            TableSP result = Util::createTable(names, columns);
            QueryScope inputScope;
            inputScope.table = scope.table;
            inputScope.rows = inputRows;
            QueryScope resultScope;
            resultScope.table = result;
            if (inputRows) resultScope.fallback = &inputScope;
            QueryGuard inner(*this, &resultScope);
            std::vector<INDEX> perm;
            if (!q.orderBy.empty()) {
                std::vector<KeyColumn> sortKeys;
                for (const NodePtr& k : q.orderBy) sortKeys.push_back(readKey(*k, eval(*k), rows));
                perm = sortPermutation(sortKeys, q.ascending, rows);
            } else {
                for (INDEX i = 0; i < rows; ++i) perm.push_back(i);
            }
            std::pair<INDEX, INDEX> range = limited(rows);
            perm = std::vector<INDEX>(perm.begin() + range.first, perm.begin() + range.first + range.second);
            VectorSP kept = indexVector(perm);
            for (ConstantSP& c : columns) c = take(c, kept);
        }
        if (q.exec && columns.size() == 1 + (q.contextBy ? 0 : q.groupBy.size()) && !columns.empty()) {
            return columns.back();
        }
    }
    if (q.exec && columns.size() == 1) return columns[0];
    makeNamesDistinct(names);
    return Util::createTable(names, columns);
}

// ---- programs ---------------------------------------------------------------------------

ConstantSP runProgram(Heap* heap, const Program& program, const std::unordered_map<std::string, ConstantSP>* vars) {
    Frame frame;
    frame.heap = heap;
    frame.top = true;
    if (vars) {
        frame.locals = *vars;
        for (const auto& v : *vars) frame.borrowed.insert(v.first);
    }
    Evaluator evaluator(frame, program.source);
    ConstantSP last = evaluator.runStatements(program.statements);
    if (evaluator.flow() == Flow::Return) return evaluator.returned();
    return last ? last : Expression::void_;
}

}  // namespace

ConstantSP CodeValue::evaluate(Heap* heap) const { return evaluateNode(heap, node_, source_); }

ConstantSP evaluateNode(Heap* heap, const NodePtr& node, const std::shared_ptr<const std::string>& source) {
    Frame frame;
    frame.heap = heap;
    frame.top = true;
    Evaluator evaluator(frame, source ? source : std::make_shared<const std::string>());
    return evaluator.eval(*node);
}

namespace {

// ---- built-ins of the interpreter ----------------------------------------------------------

ConstantSP parseExprBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isScalar() || args[0]->getCategory() != LITERAL) {
        throw RuntimeException("parseExpr: the argument must be a string.");
    }
    return Script::parseExpression(args[0]->getString());
}

ConstantSP andBody(Heap*, std::vector<ConstantSP>& args) { return logical(true, args[0], args[1]); }
ConstantSP orBody(Heap*, std::vector<ConstantSP>& args) { return logical(false, args[0], args[1]); }
ConstantSP notBody(Heap*, std::vector<ConstantSP>& args) { return logicalNot(args[0]); }

const bool registered = [] {
    KalveroLib::registerBuiltin("parseExpr", &parseExprBody, 1, 1);
    KalveroLib::registerBuiltin("and", &andBody, 2, 2);
    KalveroLib::registerBuiltin("or", &orBody, 2, 2);
    KalveroLib::registerBuiltin("not", &notBody, 1, 1);
    KalveroLib::registerBuiltin("ratio", &OperatorImp::ratio, 2, 2);
    KalveroLib::registerBuiltin("mod", &OperatorImp::mod, 2, 2);
    KalveroLib::registerBuiltin("pow", &OperatorImp::power, 2, 2);
    KalveroLib::registerBuiltin("eq", &OperatorImp::equal, 2, 2);
    KalveroLib::registerBuiltin("ne", &OperatorImp::ne, 2, 2);
    KalveroLib::registerBuiltin("lt", &OperatorImp::lt, 2, 2);
    KalveroLib::registerBuiltin("le", &OperatorImp::le, 2, 2);
    KalveroLib::registerBuiltin("gt", &OperatorImp::gt, 2, 2);
    KalveroLib::registerBuiltin("ge", &OperatorImp::ge, 2, 2);
    KalveroLib::registerBuiltin("in", &OperatorImp::in, 2, 2);
    KalveroLib::registerBuiltin("bitAnd", &OperatorImp::bitAnd, 2, 2);
    KalveroLib::registerBuiltin("bitOr", &OperatorImp::bitOr, 2, 2);
    KalveroLib::registerBuiltin("bitXor", &OperatorImp::bitXor, 2, 2);
    return true;
}();

}  // namespace
}  // namespace script

ConstantSP Script::run(Heap* heap, const std::string& text, const std::unordered_map<std::string, ConstantSP>* vars) {
    script::Program program = script::parseProgram(text);
    return script::runProgram(heap, program, vars);
}

ConstantSP Script::parseExpression(const std::string& text) {
    script::Program program = script::parseExpressionText(text);
    return new script::CodeValue(program.statements[0], text, program.source);
}

ConstantSP Script::evaluate(Heap* heap, const ConstantSP& code) {
    auto* value = code && code->getType() == DT_CODE ? dynamic_cast<CodeObject*>(code.get()) : nullptr;
    return value ? value->evaluate(heap) : code;
}

}  // namespace krv
