// Evaluator of the script language: statements and expressions, and running
// programs and code. Expressions run as whole-value operator calls
// (OperatorImp kernels over entire columns), never row by row.
#include "script/script_eval.h"
#include "script/script_cache.h"

#include <new>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/jit/jit_attribute.h"
#include "krv/meta_code.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/util.h"
#include "ops/operand_reuse.h"
#include "value/ownership.h"

namespace krv {
namespace script {

void fail(const Node& at, const std::string& message) {
    throw ScriptError(message + positionText(at.line, at.column));
}

// The element-wise binary operators: the node's operator and the name of
// its function, in OperatorImp and in opimpl alike.
#define KRV_ELEMENTWISE_OPERATORS(X)                                                                       \
    X(Add, add) X(Sub, sub) X(Mul, multiply) X(Divide, divide) X(Ratio, ratio) X(Mod, mod) X(BitAnd, bitAnd) \
    X(BitOr, bitOr) X(BitXor, bitXor) X(Eq, equal) X(Ne, ne) X(Lt, lt) X(Le, le) X(Gt, gt) X(Ge, ge)

SystemFunctionEntry operatorEntry(Op op) {
#define KRV_OPERATOR_CASE(op, name) \
    case Op::op: return &OperatorImp::name;
    switch (op) {
        KRV_ELEMENTWISE_OPERATORS(KRV_OPERATOR_CASE)
        case Op::In: return &OperatorImp::in;
        case Op::Pair: return &OperatorImp::pair;
        default: return nullptr;
    }
#undef KRV_OPERATOR_CASE
}

namespace {

// The argument list of an operator: the operands moved in (a braced list
// would copy them, two reference count changes each).
inline std::vector<ConstantSP> operands(ConstantSP a, ConstantSP b) {
    std::vector<ConstantSP> args(2);
    args[0] = std::move(a);
    args[1] = std::move(b);
    return args;
}

std::string withoutFullStop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The operator of a binary node as one that takes handed-over operands
// (ops/operand_reuse.h): the element-wise operators; null for the others.
opimpl::HandingOperator handingOperator(Op op) {
#define KRV_HANDING_CASE(op, name) \
    case Op::op: return &opimpl::name;
    switch (op) {
        KRV_ELEMENTWISE_OPERATORS(KRV_HANDING_CASE)
        default: return nullptr;
    }
#undef KRV_HANDING_CASE
}
#undef KRV_ELEMENTWISE_OPERATORS

// Applies the operator of the binary node n to args, handing over the
// operands marked in `handed`.
ConstantSP applyBinary(const Node& n, Heap* heap, std::vector<ConstantSP>& args, opimpl::Handed handed) {
    if (opimpl::HandingOperator op = handingOperator(n.op)) return op(args, handed);
    return operatorEntry(n.op)(heap, args);
}

bool isComparison(Op op) {
    return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge ||
           op == Op::In;
}

// Sets a flag for its lifetime and restores the earlier value after.
class FlagScope {
public:
    FlagScope(bool& flag, bool value) : flag_(flag), saved_(flag) { flag = value; }
    ~FlagScope() { flag_ = saved_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    bool saved_;
};

}  // namespace

bool freshResult(const Node& n) {
    if (n.kind == NodeKind::Binary) return handingOperator(n.op) != nullptr;
    return n.kind == NodeKind::Unary && n.op == Op::Neg;
}

void rethrowPositioned(const Node& at) {
    try {
        throw;
    } catch (const ScriptError&) {
        throw;
    } catch (const ScriptTypeError&) {
        throw;
    } catch (const ForeignException&) {
        throw;  // the embedding program's own error, kept as it is
    } catch (const IncompatibleTypeException& e) {
        throw ScriptTypeError(withoutFullStop(e.what()) + positionText(at.line, at.column));
    } catch (const std::bad_alloc&) {
        // Its own text is "std::bad_alloc".
        throw ScriptError("Out of memory" + positionText(at.line, at.column));
    } catch (const std::exception& e) {
        throw ScriptError(withoutFullStop(e.what()) + positionText(at.line, at.column));
    }
}

void Evaluator::failTooDeep(const Node& n) {
    fail(n, "The nesting of expressions and calls is too deep for the thread's stack");
}

// ---- statements --------------------------------------------------------------------------

ConstantSP Evaluator::runStatements(const std::vector<NodePtr>& statements) {
    ConstantSP last = Expression::void_;
    for (const NodePtr& s : statements) {
        last = exec(*s);
        if (flow_ != Flow::Normal) break;
    }
    return last;
}

ConstantSP Evaluator::exec(const Node& n) {
    checkStack(n);
    switch (n.kind) {
        case NodeKind::Assign: {
            ConstantSP value = ownedValue(*n.kids[0]);
            assign(n.name, value);
            return Expression::void_;
        }
        case NodeKind::AssignIndex: return assignIndex(n);
        case NodeKind::AssignPath: return assignPath(n);
        case NodeKind::AssignMember: {
            // x.a = v writes the attribute of the instance x names, in place.
            ConstantSP target = eval(*n.kids[0]->kids[0]);
            ConstantSP value = ownedValue(*n.kids[1]);
            positioned(n, [&] { Vortan::writeAttribute(target, n.kids[0]->name, value); });
            return Expression::void_;
        }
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
            returnedMade_ = false;
            if (n.kids.empty()) returned_ = Expression::void_;
            else returned_ = trackMade_ ? evalMade(*n.kids[0], returnedMade_) : eval(*n.kids[0]);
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

// ---- expressions ---------------------------------------------------------------------------

ConstantSP Evaluator::findName(const Node& n) {
    if (query_ && !(preferLocal_ && frame_.locals.count(n.name))) {
        ConstantSP col = query_->column(n.name);
        if (col) return col;
    }
    ConstantSP v = variable(n.name);
    if (v) return v;
    // A name no variable holds: the table shared under it, in every session.
    if (TableSP shared = OperatorImp::getSharedTable(n.name)) return shared;
    if (FunctionDefSP f = Util::getFuncDefFromHeap(heap(), n.name)) return f;
    return objectTypeConstant(n.name);
}

// The names of the object types undef takes (VAR, SHARED, DEF), where no
// variable, shared table or function holds the name.
ConstantSP Evaluator::objectTypeConstant(const std::string& name) {
    if (name.size() < 3 || name.size() > 6) return ConstantSP();
    if (name == "VAR") return new Int(Constant::VAR);
    if (name == "SHARED") return new Int(Constant::SHARED);
    if (name == "DEF") return new Int(Constant::DEF);
    return ConstantSP();
}

ConstantSP Evaluator::lookup(const Node& n) {
    ConstantSP v = findName(n);
    if (v) return v;
    if (query_) fail(n, missingColumnText(n.name, *query_));
    fail(n, "Variable '" + n.name + "' is not defined");
}

// A name a query reads that is neither a column nor a variable: most often
// a mistyped column, so the message lists the columns there are.
std::string Evaluator::missingColumnText(const std::string& name, const QueryScope& scope) {
    const QueryScope* s = &scope;
    // The result of a group by or context by, ordered: the input table's
    // columns can be read as well.
    while (s->fallback) s = s->fallback;
    const Table& table = *scope.table;
    std::string columns;
    const INDEX count = table.columns();
    constexpr INDEX SHOWN = 30;
    for (INDEX c = 0; c < count && c < SHOWN; ++c) columns += (c ? ", " : "") + table.getColumnName(c);
    if (count > SHOWN) columns += ", ... (" + std::to_string(count) + " columns)";
    if (s != &scope) {
        for (INDEX c = 0; c < s->table->columns() && c < SHOWN; ++c) {
            const std::string& other = s->table->getColumnName(c);
            if (table.getColumnIndex(other) < 0) columns += ", " + other;
        }
    }
    if (name == "*") return "'*' is not a column: count(*) counts rows, select * takes every column";
    return "Column '" + name + "' is not in the table (columns: " + (columns.empty() ? "none" : columns) +
           ") and no variable has that name";
}

ConstantSP Evaluator::binary(const Node& n) {
    ConstantSP tree = arithmeticTree(n);
    if (tree) return tree;
    if (n.kids[0]->kind == NodeKind::Binary) return binaryChain(n);
    return binaryRight(n, eval(*n.kids[0]));
}

ConstantSP Evaluator::applyOperators(const Node& n, ConstantSP*& leaf) {
    if (n.kind == NodeKind::Unary) {
        ConstantSP v = applyOperators(*n.kids[0], leaf);
        return positioned(n, [&] {
            std::vector<ConstantSP> args{v, Expression::void_};
            return OperatorImp::neg(heap(), args);
        });
    }
    if (n.kind != NodeKind::Binary) return std::move(*leaf++);
    ConstantSP a = applyOperators(*n.kids[0], leaf);
    ConstantSP b = applyOperators(*n.kids[1], leaf);
    std::vector<ConstantSP> args = operands(std::move(a), std::move(b));
    // The operators' results are handed over; the leaves (names and literals) never.
    const opimpl::Handed handed{freshResult(*n.kids[0]), freshResult(*n.kids[1])};
    return positioned(n, [&] { return applyBinary(n, heap(), args, handed); });
}

namespace {

// The most operators and operands an arithmetic tree may have.
constexpr int TREE_MOST = 32;

// + - * / and the ratio, and unary minus: the operators of an arithmetic tree.
inline bool treeOperator(const Node& n) {
    if (n.kind == NodeKind::Binary)
        return n.op == Op::Add || n.op == Op::Sub || n.op == Op::Mul || n.op == Op::Ratio || n.op == Op::Divide;
    return n.kind == NodeKind::Unary && n.op == Op::Neg;
}

}  // namespace

// The values of a tree's operands (names and literals) in order, held for
// the tree's evaluation; only the slots taken are constructed.
class TreeLeaves {
public:
    TreeLeaves() = default;
    TreeLeaves(const TreeLeaves&) = delete;
    TreeLeaves& operator=(const TreeLeaves&) = delete;
    ~TreeLeaves() {
        for (int i = 0; i < count_; ++i) values()[i].~ConstantSP();
    }
    int count() const { return count_; }
    bool full() const { return count_ == TREE_MOST; }
    ConstantSP& add(ConstantSP v) { return *new (&slots_[count_++]) ConstantSP(std::move(v)); }
    ConstantSP* values() { return reinterpret_cast<ConstantSP*>(slots_); }

private:
    alignas(ConstantSP) unsigned char slots_[TREE_MOST][sizeof(ConstantSP)];
    int count_ = 0;
};

// Takes the operands of the tree at n in order, looking names up: false when
// n holds another kind of node, the tree is too large, or a name is not
// defined (the tree is then left to eval(), which reports it after the
// operators before it). `rows`: the length of the first vector taken.
bool Evaluator::treeLeaves(const Node& n, TreeLeaves& leaves, INDEX& rows, int& operators) {
    if (n.kind == NodeKind::Literal) {
        if (leaves.full()) return false;
        leaves.add(n.value);
        return true;
    }
    if (n.kind == NodeKind::Var) {
        if (leaves.full()) return false;
        const ConstantSP& v = leaves.add(findName(n));
        if (!v) return false;
        if (rows < 0 && v->isVector()) rows = v->size();
        return true;
    }
    if (!treeOperator(n) || ++operators + leaves.count() >= TREE_MOST) return false;
    for (const NodePtr& kid : n.kids)
        if (!treeLeaves(*kid, leaves, rows, operators)) return false;
    return true;
}

ConstantSP Evaluator::arithmeticTree(const Node& n) {
    // Two operators at least: one of the operands is an operator itself.
    if (!treeOperator(n) || !(treeOperator(*n.kids[0]) || (n.kids.size() > 1 && treeOperator(*n.kids[1])))) return {};
    TreeLeaves leaves;
    INDEX rows = -1;
    int operators = 0;
    if (!treeLeaves(n, leaves, rows, operators)) return {};
    if (rows >= BlockExpression::MIN_ROWS) {
        ConstantSP v = blockTree(n, rows, leaves.values());
        if (v) return v;
    }
    ConstantSP* leaf = leaves.values();
    return applyOperators(n, leaf);
}

// A left operand that is itself an operator (a + b + c + ..., parsed as
// ((a + b) + c) + ...): the chain is walked down in a loop and its operators
// applied on the way back up, in the order the recursion would apply them,
// so a chain of a million terms takes no more stack than one of two.
ConstantSP Evaluator::binaryChain(const Node& n) {
    std::vector<const Node*> chain{&n};
    for (const Node* left = n.kids[0].get(); left->kind == NodeKind::Binary; left = left->kids[0].get())
        chain.push_back(left);
    // An arithmetic tree has fewer than TREE_MOST operators: only one of the
    // operators nearest the foot of the chain may head one (tried from the
    // top down, as the recursion would try them).
    size_t applied = chain.size();
    ConstantSP value;
    const size_t most = TREE_MOST;
    for (size_t i = chain.size() >= most ? chain.size() - (most - 1) : 1; i < chain.size(); ++i) {
        value = arithmeticTree(*chain[i]);
        if (value) {
            applied = i;
            break;
        }
    }
    if (!value) value = eval(*chain.back()->kids[0]);
    while (applied-- > 0) value = binaryRight(*chain[applied], std::move(value));
    return value;
}

ConstantSP Evaluator::binaryRight(const Node& n, ConstantSP a) {
    ConstantSP b;
    if (query_ && isComparison(n.op)) {
        // Inside a query the right side of a comparison prefers locals
        // over columns: `where schema=schema` compares the column with
        // the parameter.
        FlagScope preferLocal(preferLocal_, true);
        b = eval(*n.kids[1]);
    } else {
        b = eval(*n.kids[1]);
    }
    std::vector<ConstantSP> args = operands(std::move(a), std::move(b));
    // An operand that is an earlier operator's result is this evaluation's
    // own, dropped after the call: it may take the result.
    const opimpl::Handed handed{freshResult(*n.kids[0]), freshResult(*n.kids[1])};
    return positioned(n, [&] { return applyBinary(n, heap(), args, handed); });
}

namespace {

inline bool isLogical(const Node& n) { return n.kind == NodeKind::And || n.kind == NodeKind::Or; }

}  // namespace

// `and` and `or`; a chain of them (a and b and c ...) is walked in a loop, as binaryChain walks one of operators.
ConstantSP Evaluator::andOr(const Node& n) {
    const Node* left = n.kids[0].get();
    if (!isLogical(*left)) return andOrRight(n, eval(*left));
    std::vector<const Node*> chain{&n};
    while (isLogical(*left)) {
        chain.push_back(left);
        left = left->kids[0].get();
    }
    ConstantSP value = eval(*left);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) value = andOrRight(**it, std::move(value));
    return value;
}

ConstantSP Evaluator::andOrRight(const Node& n, ConstantSP a) {
    bool isAnd = n.kind == NodeKind::And;
    // A scalar left side that decides the result skips the right side.
    if (a->isScalar() && !a->isNull() && (a->getBool() != 0) != isAnd) return new Bool(isAnd ? 0 : 1);
    ConstantSP b = eval(*n.kids[1]);
    return positioned(n, [&] { return script::logical(isAnd, a, b); });
}

ConstantSP Evaluator::eval(const Node& n) {
    checkStack(n);
    switch (n.kind) {
        case NodeKind::Literal: return n.value;
        case NodeKind::Var: return lookup(n);
        case NodeKind::Vector: return vectorLiteral(n);
        case NodeKind::Call: return call(n);
        case NodeKind::Index: {
            std::vector<ConstantSP> args{eval(*n.kids[0]), eval(*n.kids[1])};
            // Columns or rows of a stored table: of one state of it, as a
            // built-in given it reads (TableReads).
            if (args[0]->isTable())
                if (TableSP view = static_cast<const Table&>(*args[0]).viewForReads()) args[0] = view;
            return positioned(n, [&] { return OperatorImp::at(heap(), args); });
        }
        case NodeKind::Unary: {
            ConstantSP v = eval(*n.kids[0]);
            return positioned(n, [&] {
                if (n.op == Op::Not) return logicalNot(v);
                std::vector<ConstantSP> args{v, Expression::void_};
                return OperatorImp::neg(heap(), args);
            });
        }
        case NodeKind::Binary: return binary(n);
        case NodeKind::Member: {
            ConstantSP object = eval(*n.kids[0]);
            return positioned(n, [&] { return Vortan::readAttribute(object, n.name); });
        }
        case NodeKind::And:
        case NodeKind::Or: return andOr(n);
        case NodeKind::Function: return makeFunction(n);
        case NodeKind::MetaCode: {
            const Node& inner = *n.kids[0];
            return new CodeValue(n.kids[0], source_->substr(inner.begin, inner.end - inner.begin), source_);
        }
        case NodeKind::Alias: return eval(*n.kids[0]);
        case NodeKind::Embedded:
            return positioned(n, [&] { return embedded(n.value); });
        case NodeKind::Query: return query(n);
        case NodeKind::Update: return updateRows(n);
        case NodeKind::Delete: return deleteRows(n);
        default: fail(n, "A statement cannot be used as a value");
    }
}

// Code placed inside built code (a case-when among a query's columns, meta
// code over a parsed expression) runs in this evaluator, so that its names
// resolve as the surrounding expression's do: a query's columns first, then
// the locals, then the session. Other code objects run on the heap.
ConstantSP Evaluator::embedded(const ConstantSP& code) {
    if (!code || code->getType() != DT_CODE) return code;
    if (auto* parsed = dynamic_cast<const CodeValue*>(code.get())) {
        // Nested meta code takes its text from the source the node came from.
        std::shared_ptr<const std::string> outer = source_;
        source_ = parsed->source() ? parsed->source() : std::make_shared<const std::string>();
        struct Restore {
            std::shared_ptr<const std::string>& slot;
            std::shared_ptr<const std::string>& saved;
            ~Restore() { slot = std::move(saved); }
        } restore{source_, outer};
        return eval(*parsed->node());
    }
    if (auto* meta = dynamic_cast<const MetaCode*>(code.get())) return embedded(meta->getCode());
    if (auto* cases = dynamic_cast<const CaseWhen*>(code.get())) {
        return cases->evaluate(heap(), [this](const ConstantSP& part) { return embedded(part); });
    }
    return static_cast<const CodeObject*>(code.get())->evaluate(heap());
}

void Evaluator::assign(const std::string& name, const ConstantSP& value) {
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

bool Evaluator::condition(const Node& n) {
    ConstantSP v = eval(n);
    if (!v->isScalar()) {
        if (v->size() != 1) fail(n, "A condition must be a scalar");
        v = v->get(0);
    }
    return positioned(n, [&] { return !v->isNull() && v->getBool() != 0; });
}

ConstantSP Evaluator::loop(const Node& n) {
    ConstantSP range = eval(*n.kids[0]);
    const Node& body = *n.kids[1];
    auto step = [&](const ConstantSP& item) {
        checkInterrupt();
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
        // The variable holds a copy of its own of an element that is a container.
        const bool tuple = holdsObjects(*range);
        INDEX size = range->size();
        for (INDEX i = 0; i < size && flow_ == Flow::Normal; ++i) {
            ConstantSP item = range->get(i);
            step(tuple && !item->isScalar() ? ownedCopy(item) : item);
        }
    } else {
        fail(*n.kids[0], "A loop can run over a pair, a vector or a scalar only");
    }
    if (flow_ == Flow::Break) flow_ = Flow::Normal;
    return Expression::void_;
}

// ---- programs ---------------------------------------------------------------------------

namespace {

ConstantSP runProgram(Heap* heap, const Program& program, const std::unordered_map<std::string, ConstantSP>* vars) {
    Frame frame;
    frame.heap = heap;
    frame.top = true;
    // The variables given hold the caller's values themselves: an index
    // write or an in-place built-in through one changes the caller's value
    // (Python hands over the values its wrappers share).
    if (vars) frame.locals = *vars;
    Evaluator evaluator(frame, program.source);
    // A run that was interrupted ends between its statements (inside them:
    // at each step of a loop, each call, and between blocks of a long
    // built-in's work).
    ConstantSP last = Expression::void_;
    for (const NodePtr& statement : program.statements) {
        checkInterrupt();
        last = evaluator.exec(*statement);
        if (evaluator.flow() != Flow::Normal) break;
    }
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

}  // namespace script

ConstantSP Script::run(Heap* heap, const std::string& text, const std::unordered_map<std::string, ConstantSP>* vars) {
    std::shared_ptr<const script::ParsedScript> parsed = script::parsedScript(text);
    ConstantSP result = script::runProgram(heap, parsed->program, vars);
    // The caller gets its own value, never a literal the kept tree holds.
    if (result && result->isScalar() && parsed->isLiteral(result.get())) result = result->getValue();
    return result;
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
