// Meta code: parsing and evaluating code, building calls, column references,
// aliases, operator expressions and queries from values (OperatorImp's meta
// operators and the built-ins over them), and the MetaCode, CaseWhen and
// table-joiner code values.
#include <algorithm>

#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/meta_code.h"
#include "krv/operator_imp.h"
#include "krv/output.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "script/script_ast.h"
#include "script/script_depth.h"

namespace krv {
namespace script {

// How many code objects (MetaCode, CaseWhen, table joiners) nest in a value
// (0 for any other value; an ANY vector, its deepest element).
int nestingOf(const ConstantSP& value);
// Refuses code objects nested more deeply than the bound.
void checkNesting(int nesting);
// Refuses to go deeper when the thread's stack is as deep as evaluation may go.
void checkEvaluationStack();

namespace {

// The node gets a default-constructed Token because it comes from a value, not from source text:
// there is no lexer position to give it.
NodePtr makeNode(NodeKind kind) { return std::make_shared<Node>(kind, Token()); }

// The result is borrowed from `v` and lives only as long as the value does. A vector of functions
// is refused by the isScalar() test, so callers can treat null as "not a single function".
FunctionDef* asFunction(const ConstantSP& v) {
    if (!v || v->getType() != DT_FUNCTIONDEF || !v->isScalar()) return nullptr;
    return dynamic_cast<FunctionDef*>(v.get());
}

// The node a value stands for inside built code: code keeps its expression,
// other code objects are evaluated in place, anything else is a constant.
NodePtr nodeOf(const ConstantSP& value) {
    if (value && value->getType() == DT_CODE) {
        // The node is put into the new tree as the value hands it out, with no copy made here.
        // Builders therefore wrap such a node in a new one and never change its fields.
        if (auto* code = dynamic_cast<CodeValue*>(value.get())) return code->node();
        if (dynamic_cast<CodeObject*>(value.get())) {
            NodePtr n = makeNode(NodeKind::Embedded);
            n->value = value;
            return n;
        }
    }
    NodePtr n = makeNode(NodeKind::Literal);
    // An empty pointer becomes the NULL constant, so a Literal node made here has a value to
    // render and evaluate.
    n->value = value ? value : Expression::null_;
    return n;
}

// The text is rendered at once, so a tree beyond the depth bound throws here and no code value is
// made from it.
ConstantSP codeOf(const NodePtr& node) { return new CodeValue(node, renderNode(*node)); }

// The elements of an ANY vector (or a single value) as a list.
std::vector<ConstantSP> listOf(const ConstantSP& value) {
    std::vector<ConstantSP> out;
    // An empty pointer, Nothing and a scalar NULL give no elements, which lets sqlBody report an
    // empty select list. A typed vector is not split here: [1, 2, 3] of type INT comes back as one
    // element.
    if (!value || value->isNothing() || (value->getType() == DT_VOID && value->isScalar())) return out;
    if (value->isVector() && value->getType() == DT_ANY) {
        for (INDEX i = 0; i < value->size(); ++i) out.push_back(value->get(i));
    } else {
        out.push_back(value);
    }
    return out;
}

// The elements of any vector (or a single value) as a list.
std::vector<ConstantSP> elementsOf(const ConstantSP& value) {
    // Differs from listOf only for typed vectors: the INT vector [1, 2, 3] gives three elements
    // here. A scalar or an ANY vector takes listOf's path, so a scalar NULL still gives an empty
    // list.
    if (!value || !value->isVector() || value->getType() == DT_ANY) return listOf(value);
    std::vector<ConstantSP> out;
    for (INDEX i = 0; i < value->size(); ++i) out.push_back(value->get(i));
    return out;
}

// A position past the end counts as void, so callers can ask for a fixed position without testing
// the size: sqlBody asks for position 10 even when it got two arguments.
bool isVoidArgument(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || (args[i]->getType() == DT_VOID && args[i]->isScalar());
}

// ---- rendering ----------------------------------------------------------------------

const char* opText(Op op) {
    // Reached only through infix() for Binary nodes. The words and, or and not, and the minus sign
    // of a negation, are written from the node kind elsewhere.
    switch (op) {
        case Op::Add: return "+";
        case Op::Sub: return "-";
        case Op::Mul: return "*";
        case Op::Divide: return "/";
        case Op::Ratio: return "\\";
        case Op::Mod: return "%";
        case Op::BitAnd: return "&";
        case Op::BitOr: return "|";
        case Op::BitXor: return "^";
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
        case Op::In: return "in";
        case Op::Pair: return ":";
        default: return "?";
    }
}

std::string literalText(const ConstantSP& v) {
    if (!v) return "NULL";
    if (v->isScalar()) {
        // Strings and symbols get back the marks the lexer reads them by, so "abc" and `abc stay
        // distinct in the text of the code.
        switch (v->getType()) {
            case DT_VOID: return "NULL";
            case DT_STRING: return "\"" + v->getString() + "\"";
            case DT_SYMBOL: return "`" + v->getString();
            case DT_FUNCTIONDEF: {
                std::string name = v->getString();
                // A function without a name prints the same placeholder as a Function node in
                // renderNode.
                return name.empty() ? "def(...){...}" : name;
            }
            default: return v->getString();
        }
    }
    if (v->isTable()) {
        const Table* t = static_cast<const Table*>(v.get());
        // A table stands in the text by its name or the word table; its rows are not printed.
        return t->hasName() ? t->getName() : "table";
    }
    return v->getString();
}

// The operator of a built-in operator function ("+_2" -> "+"), or empty.
// Rendering recurses over the tree, and code built from values (makeCall,
// binaryExpr, ...) nests without the parser's bound: deeper code is refused,
// and so is code too deep for the thread's stack.
constexpr int MAX_RENDER_DEPTH = 1000;
// Number of renderNode calls active on this thread. renderInfix reads it too, since the operator
// calls it walks in a loop add no calls of renderNode.
thread_local int renderDepth = 0;

class RenderDepth {
public:
    RenderDepth() {
        // Level 1000 passes and level 1001 throws. The stack is tested as well because a thread
        // with a small stack, or one already deep in evaluation, can run out long before the count
        // does.
        if (++renderDepth > MAX_RENDER_DEPTH || belowStackFloor(stackFloor())) {
            // A constructor that throws gets no destructor call, so the count is taken back by
            // hand. Without this each refusal would leave the thread's limit one lower for later
            // renderings.
            --renderDepth;
            throw RuntimeException("The expression is nested too deeply.");
        }
    }
    ~RenderDepth() { --renderDepth; }
    RenderDepth(const RenderDepth&) = delete;
    RenderDepth& operator=(const RenderDepth&) = delete;
};

}  // namespace

// Code objects holding code nest no deeper than rendered code: each level of
// them is a level of the recursion of their text and their evaluation.
void checkNesting(int nesting) {
    // A nesting of 1000 is accepted and 1001 refused. The constructors of MetaCode, CaseWhen and
    // TableJoinerCode call this, so an object over the bound never comes to exist.
    if (nesting > MAX_RENDER_DEPTH) throw RuntimeException("The expression is nested too deeply.");
}

// Called on entry to the evaluation of a case or a joiner, before their parts are evaluated, so
// that deep recursion ends in an exception instead of running off the stack.
void checkEvaluationStack() {
    if (belowStackFloor(stackFloor()))
        throw RuntimeException("The nesting of expressions and calls is too deep for the thread's stack.");
}

namespace {

// The suffix must agree with the number of arguments: "-_2" with two gives "-", "-_1" with one
// gives "-", but "-_1" with two gives an empty string and is rendered as an ordinary call.
std::string operatorName(const Node& callee, size_t argCount) {
    if (callee.kind != NodeKind::Literal) return std::string();
    FunctionDef* f = asFunction(callee.value);
    if (!f) return std::string();
    const std::string& name = f->getName();
    std::string suffix = argCount == 2 ? "_2" : argCount == 1 ? "_1" : "";
    // The size is tested before the comparison because name.size() - 2 is unsigned and would wrap
    // round for a one-letter name. The test also refuses a bare "_2", which would leave an empty
    // operator.
    if (suffix.empty() || name.size() <= 2 || name.compare(name.size() - 2, 2, suffix) != 0) return std::string();
    return name.substr(0, name.size() - 2);
}

bool isOperatorNode(const Node& n) {
    if (n.kind == NodeKind::Binary || n.kind == NodeKind::And || n.kind == NodeKind::Or) return true;
    // The first child of a Call is the callee, so the arguments number one less than the children.
    return n.kind == NodeKind::Call && !operatorName(*n.kids[0], n.kids.size() - 1).empty();
}

// An operator inside another expression gets parentheses whatever its precedence, so the text
// shows the grouping of the tree: a product inside a sum prints as (a * b) + c.
std::string child(const Node& n) {
    std::string text = renderNode(n);
    return isOperatorNode(n) ? "(" + text + ")" : text;
}

std::string joined(const std::vector<NodePtr>& nodes, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < nodes.size(); ++i) {
        if (i > from) out += ", ";
        // A null node is an omitted argument. Its comma is still written, so the arguments after
        // it keep their positions: f(1, , 3).
        if (nodes[i]) out += renderNode(*nodes[i]);
    }
    return out;
}

std::string renderQuery(const QueryDecl& q) {
    std::string out = q.exec ? "exec " : "select ";
    if (q.selectAll) {
        out += "*";
    } else {
        for (size_t i = 0; i < q.columns.size(); ++i) {
            if (i > 0) out += ", ";
            out += renderNode(*q.columns[i]);
            if (i < q.aliases.size() && !q.aliases[i].empty()) out += " as " + q.aliases[i];
        }
    }
    out += " from " + renderNode(*q.from);
    if (q.where) out += " where " + renderNode(*q.where);
    if (!q.groupBy.empty()) {
        out += q.contextBy ? " context by " : " group by ";
        for (size_t i = 0; i < q.groupBy.size(); ++i) {
            if (i > 0) out += ", ";
            out += renderNode(*q.groupBy[i]);
            if (i < q.groupAliases.size() && !q.groupAliases[i].empty()) out += " as " + q.groupAliases[i];
        }
    }
    if (q.having) out += " having " + renderNode(*q.having);
    // The sort within groups has one direction for all its keys, so desc is written once after the
    // list, whereas each order by key below carries its own.
    if (!q.groupSort.empty()) out += " csort " + joined(q.groupSort) + (q.groupSortAscending ? "" : " desc");
    if (!q.orderBy.empty()) {
        out += " order by ";
        for (size_t i = 0; i < q.orderBy.size(); ++i) {
            if (i > 0) out += ", ";
            // `ascending` runs parallel to `orderBy` and is read without a bounds test: whoever
            // adds a sort key must add its direction too.
            out += renderNode(*q.orderBy[i]) + (q.ascending[i] ? "" : " desc");
        }
    }
    if (q.limit) out += " limit " + renderNode(*q.limit);
    return out;
}

// A node shown as `left op right`: a binary operator, and, or, or a call of
// a built-in operator function with two arguments.
struct Infix {
    const Node* left = nullptr;
    const Node* right = nullptr;
    const char* op = nullptr;
    std::string callOp;  // the operator of such a call
};

// Fills `out` and returns true only for a node that prints between two operands. For a call `op`
// stays null and `callOp` holds the text, and renderInfix tells calls from parsed operators by
// that null. The operand pointers are borrowed from the node, so the tree must outlive the Infix.
bool infix(const Node& n, Infix& out) {
    switch (n.kind) {
        case NodeKind::Binary: out.op = opText(n.op); break;
        case NodeKind::And: out.op = "and"; break;
        case NodeKind::Or: out.op = "or"; break;
        case NodeKind::Call: {
            // Three children are the callee and two operands. An operand of a call may be null,
            // when it was omitted, and childOrNothing then prints nothing for it.
            if (n.kids.size() != 3) return false;
            out.callOp = operatorName(*n.kids[0], 2);
            if (out.callOp.empty()) return false;
            out.op = nullptr;
            out.left = n.kids[1].get();
            out.right = n.kids[2].get();
            return true;
        }
        default: return false;
    }
    if (n.kids.size() != 2 || !n.kids[0] || !n.kids[1]) return false;
    out.left = n.kids[0].get();
    out.right = n.kids[1].get();
    return true;
}

std::string childOrNothing(const Node* n) { return n ? child(*n) : std::string(); }

// `top` and the operators down its left operands ((a + b) + c) + ...: the
// chain is walked in a loop, so its length costs no stack (code built from
// a parsed chain of a million terms prints).
std::string renderInfix(const Infix& top) {
    // For (a + b) + c the chain is the outer operator, then the inner one. Writing starts with one
    // "(" and the innermost left operand a, then goes back up the chain: " + b)" and " + c", which
    // gives (a + b) + c.
    std::vector<Infix> chain{top};
    // Calls of operator functions come from code built from values, which
    // is evaluated by recursion: they count against the bound of depth as
    // if rendered by recursion too.
    int calls = 0;
    // The walk ends at a left operand that is omitted or is no infix node; that operand is
    // rendered by childOrNothing. Right operands are rendered by recursion, so nesting on that
    // side does use the stack.
    while (chain.back().left) {
        Infix next;
        if (!infix(*chain.back().left, next)) break;
        // With renderDepth at 1 for the top node, 999 operator calls below it pass (999 + 1 =
        // 1000) and the next one throws.
        if (!next.op && ++calls + renderDepth > MAX_RENDER_DEPTH) throw RuntimeException("The expression is nested too deeply.");
        chain.push_back(std::move(next));
    }
    // Each operator below the top is an operand of the one above: in parentheses.
    std::string out(chain.size() - 1, '(');
    out += childOrNothing(chain.back().left);
    for (size_t i = chain.size(); i-- > 0;) {
        const Infix& part = chain[i];
        out += ' ';
        out += part.op ? part.op : part.callOp.c_str();
        out += ' ';
        out += childOrNothing(part.right);
        if (i > 0) out += ')';
    }
    return out;
}

}  // namespace

std::string renderNode(const Node& n) {
    // Must come first, since the recursion through children, queries and embedded objects passes
    // through here and is counted by this object.
    RenderDepth depth;
    Infix top;
    // Handles operator calls with two arguments before the switch, so the Call case below meets
    // only one-argument operators and ordinary calls.
    if (infix(n, top)) return renderInfix(top);
    switch (n.kind) {
        case NodeKind::Literal: return literalText(n.value);
        case NodeKind::Var: return n.name;
        case NodeKind::Vector: return "[" + joined(vectorElements(n)) + "]";
        case NodeKind::Call: {
            std::string op = operatorName(*n.kids[0], n.kids.size() - 1);
            // A one-argument operator is written in front of its operand: a call of "-_1" on a + b
            // prints as -(a + b).
            if (!op.empty() && n.kids.size() == 2) return op + child(*n.kids[1]);
            const Node& callee = *n.kids[0];
            // A plain name or constant is written bare before the argument list. A callee of
            // another kind goes through child(), which puts parentheses round it if it is an
            // operator expression.
            std::string name = callee.kind == NodeKind::Var || callee.kind == NodeKind::Literal ? renderNode(callee)
                                                                                                  : child(callee);
            return name + "(" + joined(n.kids, 1) + ")";
        }
        case NodeKind::Index: return child(*n.kids[0]) + "[" + renderNode(*n.kids[1]) + "]";
        case NodeKind::Member: return child(*n.kids[0]) + "." + n.name;
        case NodeKind::Unary: return (n.op == Op::Neg ? "-" : "not ") + child(*n.kids[0]);
        case NodeKind::Function: return "def(...){...}";
        case NodeKind::MetaCode: return "<" + renderNode(*n.kids[0]) + ">";
        case NodeKind::Query: return renderQuery(*n.query);
        case NodeKind::Alias: return renderNode(*n.kids[0]) + " as " + n.name;
        // A case or a joiner makes its own text and calls renderNode for its parts, so the depth
        // count carries on through embedded objects.
        case NodeKind::Embedded: return n.value->getString();
        case NodeKind::Update: {
            std::string out = "update " + renderNode(*n.query->from) + " set ";
            // In an update, columns[i] is the new value and aliases[i] the name of the column it
            // is assigned to, so the two lists must have equal length.
            for (size_t i = 0; i < n.query->columns.size(); ++i)
                out += (i ? ", " : "") + n.query->aliases[i] + " = " + renderNode(*n.query->columns[i]);
            return n.query->where ? out + " where " + renderNode(*n.query->where) : out;
        }
        case NodeKind::Delete: {
            std::string out = "delete from " + renderNode(*n.query->from);
            return n.query->where ? out + " where " + renderNode(*n.query->where) : out;
        }
        default: return "";
    }
}

namespace {

// ---- builders --------------------------------------------------------------------------

NodePtr callNode(const ConstantSP& function, const std::vector<ConstantSP>& args) {
    NodePtr call = makeNode(NodeKind::Call);
    call->kids.push_back(nodeOf(function));
    // Nothing marks an argument left out and becomes a null child, while NULL is a real argument
    // and becomes a Literal node. The callee goes in first because the renderer expects it as
    // child 0.
    for (const ConstantSP& a : args) call->kids.push_back(a && a->isNothing() ? nullptr : nodeOf(a));
    return call;
}

FunctionDefSP functionArgument(Heap* heap, const ConstantSP& v, const char* function, size_t arity) {
    if (FunctionDef* f = asFunction(v)) return FunctionDefSP(f);
    // An operator given as text: "+" means the operator function "+_2".
    if (v && v->isScalar() && v->getCategory() == LITERAL) {
        std::string name = v->getString();
        // The name with the arity is tried first, since the operators are registered only that
        // way: "-" finds "-_1" for one argument and "-_2" for two. A name such as "sum" is looked
        // up as "sum_1" and then, if that is not found, as "sum".
        FunctionDefSP f = Util::getFuncDefFromHeap(heap, name + "_" + std::to_string(arity));
        if (!f) f = Util::getFuncDefFromHeap(heap, name);
        if (f) return f;
        throw RuntimeException(std::string(function) + ": unknown function " + name + ".");
    }
    throw RuntimeException(std::string(function) + ": the operator must be a function.");
}

std::string textArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a string.");
    }
    return v->getString();
}

// Builds the node and its text side by side, from the inside out: the name, then the function
// round it, then the alias. The name price with the function avg and the alias p becomes an Alias
// over a Call over a Var, with the text avg(price) as p.
ConstantSP columnReference(Heap* heap, const std::string& name, const std::vector<ConstantSP>& args) {
    NodePtr node = makeNode(NodeKind::Var);
    node->name = name;
    std::string text = name;
    if (!isVoidArgument(args, 3)) {
        std::string qualifier = args[3]->getString();
        if (!qualifier.empty()) text = qualifier + "." + name;
    }
    if (!isVoidArgument(args, 1)) {
        FunctionDefSP f = functionArgument(heap, args[1], "sqlCol", 1);
        NodePtr call = makeNode(NodeKind::Call);
        call->kids.push_back(nodeOf(ConstantSP(f)));
        call->kids.push_back(node);
        node = call;
        text = f->getName() + "(" + text + ")";
    }
    if (!isVoidArgument(args, 2)) {
        NodePtr alias = makeNode(NodeKind::Alias);
        alias->name = textArgument(args[2], "sqlCol", "alias");
        alias->kids.push_back(node);
        node = alias;
        text += " as " + alias->name;
    }
    return new CodeValue(node, text);
}

ConstantSP aliasOf(const ConstantSP& expr, const std::string& alias) {
    NodePtr node = makeNode(NodeKind::Alias);
    node->name = alias;
    node->kids.push_back(nodeOf(expr));
    // A new alias replaces an old one instead of stacking on it: "x as a" given the alias b
    // becomes "x as b". Only the new node's child is changed, so the value passed in keeps its own
    // alias.
    if (node->kids[0]->kind == NodeKind::Alias) node->kids[0] = node->kids[0]->kids[0];
    return codeOf(node);
}

// Nodes of a list argument of `sql` (a code value or an ANY vector of them).
std::vector<NodePtr> nodesOf(const ConstantSP& value) {
    std::vector<NodePtr> out;
    for (const ConstantSP& v : listOf(value)) out.push_back(nodeOf(v));
    return out;
}

bool flagArgument(const std::vector<ConstantSP>& args, size_t i, bool otherwise) {
    if (isVoidArgument(args, i)) return otherwise;
    return args[i]->getBool() != 0;
}

// sql(select, from, where, groupBy, groupFlag, csort, ascSort, -, orderBy, -, limit):
// a query (CODE) run by eval. groupFlag 0 evaluates within groups one row per
// input row (context by), 1 gives one row per group; csort orders the rows of
// each group (ascSort 0 = descending) before the per-group limit.
ConstantSP sqlBody(Heap*, std::vector<ConstantSP>& args) {
    auto q = std::make_shared<QueryDecl>();
    for (const NodePtr& column : nodesOf(args[0])) {
        // The star is recognised as a column reference named "*", which is what sqlCol("*")
        // builds. The string "*" itself would arrive as a Literal and count as an ordinary column.
        if (column->kind == NodeKind::Var && column->name == "*") {
            q->selectAll = true;
            continue;
        }
        q->columns.push_back(column);
        q->aliases.push_back(std::string());  // an Alias node carries its own name
    }
    if (q->selectAll && !q->columns.empty()) throw RuntimeException("sql: \"*\" cannot be combined with other columns.");
    if (!q->selectAll && q->columns.empty()) throw RuntimeException("sql: the select list is empty.");
    if (isVoidArgument(args, 1)) throw RuntimeException("sql: the from argument is missing.");
    q->from = nodeOf(args[1]);
    for (const NodePtr& condition : isVoidArgument(args, 2) ? std::vector<NodePtr>() : nodesOf(args[2])) {
        if (!q->where) {
            q->where = condition;
            continue;
        }
        // Several conditions are joined from the left: c1, c2, c3 become (c1 and c2) and c3.
        NodePtr both = makeNode(NodeKind::And);
        both->kids = {q->where, condition};
        q->where = both;
    }
    if (!isVoidArgument(args, 3)) {
        // A missing groupFlag counts as true, which means group by.
        q->contextBy = !flagArgument(args, 4, true);
        for (const NodePtr& key : nodesOf(args[3])) {
            // A key given as sqlColAlias(...) names its column of a group by.
            const bool named = key->kind == NodeKind::Alias && !q->contextBy && !key->kids.empty();
            // For a group by, an aliased key is split: the expression goes into groupBy and the
            // name into groupAliases at the same index. In a context by the Alias node stays
            // whole. Both lists grow together, with an empty string for a key without a name.
            q->groupBy.push_back(named ? key->kids[0] : key);
            q->groupAliases.push_back(named ? key->name : std::string());
        }
    }
    if (!isVoidArgument(args, 5)) {
        // Testing contextBy alone would not do: an empty ANY vector of keys is not a void
        // argument, so with groupFlag 0 it sets contextBy and still leaves groupBy empty.
        if (!q->contextBy || q->groupBy.empty()) throw RuntimeException("sql: csort needs a context by (groupFlag 0).");
        q->groupSort = nodesOf(args[5]);
        q->groupSortAscending = flagArgument(args, 6, true);
    }
    if (!isVoidArgument(args, 8)) {
        q->orderBy = nodesOf(args[8]);
        // All keys given here sort ascending; the list gets one entry per key because renderQuery
        // indexes it by key.
        q->ascending.assign(q->orderBy.size(), true);
    }
    if (!isVoidArgument(args, 10)) q->limit = nodeOf(args[10]);
    NodePtr node = makeNode(NodeKind::Query);
    node->query = q;
    return codeOf(node);
}

ConstantSP evalBody(Heap* heap, std::vector<ConstantSP>& args) { return Script::evaluate(heap, args[0]); }

ConstantSP funcByNameBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string name = textArgument(args[0], "funcByName", "name");
    FunctionDefSP f = Util::getFuncDefFromHeap(heap, name);
    if (!f) throw RuntimeException("funcByName: function " + name + " is not defined.");
    return f;
}

ConstantSP definedBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string name = textArgument(args[0], "defined", "name");
    // The lookup stops at the first hit: a variable, then a function, then a shared table. A null
    // heap skips only the search for a variable.
    bool found = (heap && heap->contains(name)) || Util::getFuncDefFromHeap(heap, name) ||
                 OperatorImp::getSharedTable(name);
    return new Bool(found ? 1 : 0);
}

// undef(name[, objectType]): without a kind, a variable or else a function
// definition of that name; SHARED forgets a shared table's name (admin
// only). A name nothing of its kind holds is no error, but a shared table's
// name given without SHARED is refused: the form cannot remove it.
ConstantSP undefBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string name = textArgument(args[0], "undef", "name");
    bool removed = false;
    // An empty pointer, Nothing or a scalar NULL as the kind counts as no kind given. An integer
    // null is different: it enters this branch and is refused below.
    if (args.size() > 1 && args[1] && !args[1]->isNothing() && !(args[1]->isScalar() && args[1]->getType() == DT_VOID)) {
        const ConstantSP& kind = args[1];
        if (!kind->isScalar() || kind->getCategory() != INTEGRAL || kind->isNull())
            throw RuntimeException("undef: the object type must be VAR, SHARED or DEF.");
        const int objType = kind->getInt();
        // Shared names are not held by the heap, so this case is settled before the heap is looked
        // at. The check of the user's rights must stay ahead of the removal.
        if (objType == Constant::SHARED) {
            files::adminOnly(heap, "undef");
            OperatorImp::undefShared(name);
            return Expression::void_;
        }
        if (objType != Constant::VAR && objType != Constant::DEF)
            throw RuntimeException("undef: the object type must be VAR, SHARED or DEF.");
        removed = heap != nullptr && heap->removeVariable(name, objType);
    } else if (heap) {
        // The || stops after the first success: if both a variable and a function are called f,
        // one call removes the variable and a second one the function.
        removed = heap->removeVariable(name, Constant::VAR) || heap->removeVariable(name, Constant::DEF);
    }
    // Reached with `removed` false also when there is no heap. If a variable of the same name was
    // removed, the call succeeds and the shared table stays.
    if (!removed && OperatorImp::getSharedTable(name))
        throw RuntimeException("undef: '" + name + "' is a shared table; undefine it with undef(`" + name +
                               ", SHARED).");
    return Expression::void_;
}

ConstantSP printBody(Heap* heap, std::vector<ConstantSP>& args) {
    Session* session = heap ? heap->getSession() : nullptr;
    // Without a heap, a session or an output, printing does nothing and raises no error. Each
    // argument is written on its own.
    if (session && session->getOutput()) {
        for (const ConstantSP& a : args) session->getOutput()->write(a);
    }
    return Expression::void_;
}

ConstantSP negOperator(Heap* heap, std::vector<ConstantSP>& args) {
    // The function registered as "-_1" takes one argument, while neg is handed a list of two, so
    // the second place is filled with void.
    std::vector<ConstantSP> a{args[0], Expression::void_};
    return OperatorImp::neg(heap, a);
}

// The initializer of this constant does the registering, so it runs during static initialization
// and nothing has to call it. The numbers in an entry are the least and the most arguments; bodies
// such as sqlBody rely on the least when they read their first arguments without a size test. The
// suffixes _1 and _2 are part of the contract: functionArgument appends them to find an operator
// and operatorName strips them to print it.
const bool registeredScriptMeta = [] {
    const lib::BuiltinEntry entries[] = {
        {"eval", &evalBody, 1, 1},
        {"sql", &sqlBody, 2, 11},
        {"sqlCol", &OperatorImp::sqlCol, 1, 4},
        {"sqlColAlias", &OperatorImp::sqlColAlias, 1, 2},
        {"makeCall", &OperatorImp::makeCall, 1, 128},
        {"expr", &OperatorImp::expression, 2, 3},
        {"binaryExpr", &OperatorImp::binaryExpr, 3, 3},
        {"funcByName", &funcByNameBody, 1, 1},
        {"defined", &definedBody, 1, 1},
        {"undef", &undefBody, 1, 2},
        {"print", &printBody, 1, 128},
        // The operator functions that code built from operators calls.
        {"-_1", &negOperator, 1, 1},
        {"+_2", &OperatorImp::add, 2, 2},
        {"-_2", &OperatorImp::sub, 2, 2},
        {"*_2", &OperatorImp::multiply, 2, 2},
        {"\\_2", &OperatorImp::ratio, 2, 2},
        {"/_2", &OperatorImp::divide, 2, 2},
        {"%_2", &OperatorImp::mod, 2, 2},
        {"<_2", &OperatorImp::lt, 2, 2},
        {"<=_2", &OperatorImp::le, 2, 2},
        {"==_2", &OperatorImp::equal, 2, 2},
        {"!=_2", &OperatorImp::ne, 2, 2},
        {">_2", &OperatorImp::gt, 2, 2},
        {">=_2", &OperatorImp::ge, 2, 2},
        {"&_2", &OperatorImp::bitAnd, 2, 2},
        {"^_2", &OperatorImp::bitXor, 2, 2},
        {"|_2", &OperatorImp::bitOr, 2, 2},
    };
    return lib::registerBuiltins(entries);
}();

}  // namespace
}  // namespace script

// ---- OperatorImp's meta operators ---------------------------------------------------------

ConstantSP OperatorImp::parseExpression(Heap*, std::vector<ConstantSP>& args) {
    if (args.empty()) throw RuntimeException("parseExpression: the text is missing.");
    return Script::parseExpression(script::textArgument(args[0], "parseExpression", "text"));
}

ConstantSP OperatorImp::evaluate(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.empty()) throw RuntimeException("evaluate: the code is missing.");
    return Script::evaluate(heap, args[0]);
}

ConstantSP OperatorImp::makeCall(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.empty()) throw RuntimeException("makeCall: the function is missing.");
    // Code standing for a function (a parsed name, say) gives the function it evaluates to.
    ConstantSP callee = args[0];
    if (callee && callee->getType() == DT_CODE) {
        std::vector<ConstantSP> code{callee};
        callee = evaluate(heap, code);
    }
    // The arity counts the arguments after the function, so makeCall("+", a, b) looks for "+_2".
    // Unlike the function, the arguments are not evaluated here: they go into the call as nodes.
    FunctionDefSP f = script::functionArgument(heap, callee, "makeCall", args.size() - 1);
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    return script::codeOf(script::callNode(f, rest));
}

ConstantSP OperatorImp::sqlCol(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.empty() || !args[0] || args[0]->getCategory() != LITERAL) {
        throw RuntimeException("sqlCol: the column name must be a string or a vector of strings.");
    }
    if (args[0]->isScalar()) return script::columnReference(heap, args[0]->getString(), args);
    // The arguments are shared by all the columns, so an alias would give each of them the same
    // name. A function or a qualifier can apply to every column and is allowed.
    if (!script::isVoidArgument(args, 2)) {
        throw RuntimeException("sqlCol: an alias needs a single column name.");
    }
    INDEX n = args[0]->size();
    // The result is an ANY vector of code values, the form that listOf splits, so it can be passed
    // as it is as the select list of sql.
    VectorSP out = Util::createVector(DT_ANY, n);
    for (INDEX i = 0; i < n; ++i) out->set(i, script::columnReference(heap, args[0]->getString(i), args));
    return out;
}

ConstantSP OperatorImp::sqlColAlias(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() < 2 || script::isVoidArgument(args, 1)) {
        if (args.empty() || !args[0]) throw RuntimeException("sqlColAlias: the column is missing.");
        // Without an alias, code is returned unchanged and any other value is wrapped as constant
        // code, so the result is code either way.
        return args[0]->getType() == DT_CODE ? args[0] : script::codeOf(script::nodeOf(args[0]));
    }
    const ConstantSP& exprs = args[0];
    const ConstantSP& names = args[1];
    if (names->isScalar()) return script::aliasOf(exprs, script::textArgument(names, "sqlColAlias", "alias"));
    std::vector<ConstantSP> list = script::listOf(exprs);
    // Columns and aliases are paired by index below, so a difference is refused beforehand. The
    // columns are counted by listOf: a typed vector is a single expression, and needs a single
    // alias.
    if (static_cast<INDEX>(list.size()) != names->size()) {
        throw RuntimeException("sqlColAlias: the columns and the aliases differ in number (" +
                               std::to_string(list.size()) + " and " + std::to_string(names->size()) + ").");
    }
    VectorSP out = Util::createVector(DT_ANY, names->size());
    for (INDEX i = 0; i < names->size(); ++i) out->set(i, script::aliasOf(list[i], names->getString(i)));
    return out;
}

ConstantSP OperatorImp::expression(Heap* heap, std::vector<ConstantSP>& args) {
    // The operator's place depends on the count: first when there are two arguments, in the middle
    // when there are three. ("-", x) looks up "-_1" and gives -x, while (a, "-", b) looks up "-_2"
    // and gives a - b.
    if (args.size() == 2) {
        FunctionDefSP f = script::functionArgument(heap, args[0], "expression", 1);
        return script::codeOf(script::callNode(f, {args[1]}));
    }
    if (args.size() != 3) throw RuntimeException("expression: takes (a, operator, b) or (operator, a).");
    FunctionDefSP f = script::functionArgument(heap, args[1], "expression", 2);
    return script::codeOf(script::callNode(f, {args[0], args[2]}));
}

// The same result as the three-argument form of expression, but with the operator last: (a, b,
// "*") gives a * b.
ConstantSP OperatorImp::binaryExpr(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() != 3) throw RuntimeException("binaryExpr: takes (a, b, operator).");
    FunctionDefSP f = script::functionArgument(heap, args[2], "binaryExpr", 2);
    return script::codeOf(script::callNode(f, {args[0], args[1]}));
}

// ---- code values ----------------------------------------------------------------------------

// Code over code (< < x > >) is walked in a loop, the text of the innermost
// value made once.
std::string MetaCode::getString() const {
    // The count starts at 1 for this object itself. Over x with one further level inside, it
    // reaches 2 and the text is "< < x > >"; each level adds four characters, hence the 4 * levels
    // reserved below.
    size_t levels = 1;
    const ConstantSP* inner = &code_;
    while (auto* meta = dynamic_cast<const MetaCode*>(inner->get())) {
        ++levels;
        inner = &meta->code_;
    }
    const std::string text = *inner ? (*inner)->getString() : std::string();
    std::string out;
    out.reserve(text.size() + 4 * levels);
    for (size_t i = 0; i < levels; ++i) out += "< ";
    out += text;
    for (size_t i = 0; i < levels; ++i) out += " >";
    return out;
}

// The value of code over code is the innermost code's value.
ConstantSP MetaCode::evaluate(Heap* heap) const {
    const ConstantSP* inner = &code_;
    while (auto* meta = dynamic_cast<const MetaCode*>(inner->get())) inner = &meta->code_;
    return Script::evaluate(heap, *inner);
}

std::string CaseWhen::getString() const {
    std::string out = "case";
    std::vector<ConstantSP> conditions = script::elementsOf(conditions_), values = script::elementsOf(values_);
    // Conditions and values are paired by index, and the surplus of the longer list is left out,
    // here as in evaluate.
    for (size_t i = 0; i < std::min(conditions.size(), values.size()); ++i) {
        out += " when " + script::renderNode(*script::nodeOf(conditions[i])) + " then " +
               script::renderNode(*script::nodeOf(values[i]));
    }
    return out + " else " + script::renderNode(*script::nodeOf(default_)) + " end";
}

ConstantSP CaseWhen::evaluate(Heap* heap) const {
    // Evaluates the parts as ordinary script code. The other overload takes the evaluator as a
    // parameter, so a caller can decide how the conditions, values and default are computed.
    return evaluate(heap, [heap](const ConstantSP& part) { return Script::evaluate(heap, part); });
}

// Folds the branches into nested calls of iif: conditions c0, c1 with values v0, v1 and default d
// give iif(c0, v0, iif(c1, v1, d)). Conditions may be vectors, so the choice can differ by
// element. All the parts are evaluated, those of branches that do not apply included.
ConstantSP CaseWhen::evaluate(Heap* heap, const std::function<ConstantSP(const ConstantSP&)>& part) const {
    script::checkEvaluationStack();
    std::vector<ConstantSP> conditions = script::elementsOf(conditions_), values = script::elementsOf(values_);
    // The last branch is applied first so that earlier branches win.
    ConstantSP result = part(default_);
    FunctionDefSP iif = Util::getFuncDefFromHeap(heap, "iif");
    if (!iif) throw RuntimeException("case when: the function iif is not available.");
    size_t n = std::min(conditions.size(), values.size());
    FunctionDefSP nullFill;
    // Runs from n - 1 down to 0; testing before the decrement keeps the unsigned index from
    // wrapping, and with no branches the default is returned.
    for (size_t k = n; k-- > 0;) {
        ConstantSP condition = part(conditions[k]);
        // A null condition does not hold: the later branches decide (iif would give null).
        const bool nulls = condition->isScalar() ? condition->isNull()
                                                 : condition->isVector() && static_cast<Vector&>(*condition).hasNull();
        if (nulls) {
            // Looked up at the first condition with nulls and kept for the remaining branches, so
            // a case without null conditions does not need this function at all.
            if (!nullFill) nullFill = Util::getFuncDefFromHeap(heap, "nullFill");
            if (!nullFill) throw RuntimeException("case when: the function nullFill is not available.");
            // Nulls are replaced by false: a condition [true, NULL] becomes [true, false], and the
            // second element keeps the result of the later branches.
            std::vector<ConstantSP> fillArgs{condition, new Bool(false)};
            condition = nullFill->call(heap, fillArgs);
        }
        std::vector<ConstantSP> args{condition, part(values[k]), result};
        result = iif->call(heap, args);
    }
    return result;
}

namespace {

// A joiner call: the arguments' code is evaluated when the joiner runs.
class TableJoinerCode : public CodeObject {
public:
    TableJoinerCode(std::string name, FunctionDefSP joiner, std::vector<ConstantSP> args)
        : name_(std::move(name)), joiner_(std::move(joiner)), args_(std::move(args)) {
        // One more than the deepest argument: plain arguments leave the nesting at 1, and an
        // argument that is a case of nesting 2 makes it 3. The members are read, not the
        // parameters, which have been moved from.
        for (const ConstantSP& a : args_) nesting_ = std::max(nesting_, script::nestingOf(a) + 1);
        script::checkNesting(nesting_);
    }
    int nesting() const { return nesting_; }
    std::string getString() const override {
        std::string out = name_ + "(";
        for (size_t i = 0; i < args_.size(); ++i) {
            if (i > 0) out += ", ";
            out += script::renderNode(*script::nodeOf(args_[i]));
        }
        return out + ")";
    }
    // The new object copies the pointers to the arguments, not the arguments themselves, so both
    // objects refer to the same code.
    ConstantSP getValue() const override { return new TableJoinerCode(name_, joiner_, args_); }
    ConstantSP evaluate(Heap* heap) const override {
        script::checkEvaluationStack();
        std::vector<ConstantSP> values;
        // The arguments are evaluated in order against the heap of this run, so evaluating the
        // same joiner code again works from their values at that time.
        for (const ConstantSP& a : args_) values.push_back(Script::evaluate(heap, a));
        return joiner_->call(heap, values);
    }

private:
    std::string name_;
    FunctionDefSP joiner_;
    std::vector<ConstantSP> args_;
    int nesting_ = 1;
};

}  // namespace

namespace script {

// Each code object stores its nesting when it is built, so asking for it does not descend into the
// object and stays cheap however deep it is. Declared at the top and defined here because the
// joiner's constructor needs it, while its body needs the complete joiner class.
int nestingOf(const ConstantSP& value) {
    if (!value || (value->getType() != DT_CODE && value->getType() != DT_ANY)) return 0;
    if (auto* meta = dynamic_cast<const MetaCode*>(value.get())) return meta->nesting();
    if (auto* caseWhen = dynamic_cast<const CaseWhen*>(value.get())) return caseWhen->nesting();
    if (auto* joiner = dynamic_cast<const TableJoinerCode*>(value.get())) return joiner->nesting();
    int most = 0;
    if (value->isVector() && value->getType() == DT_ANY) {
        for (INDEX i = 0; i < value->size(); ++i) {
            ConstantSP element = value->get(i);
            if (element && element->getType() == DT_CODE) most = std::max(most, nestingOf(element));
        }
    }
    return most;
}

}  // namespace script

// Members are initialized in the order the class declares them, so code_ must be declared before
// nesting_: the nesting is read from code_ after the move.
MetaCode::MetaCode(ConstantSP code) : code_(std::move(code)), nesting_(script::nestingOf(code_) + 1) {
    script::checkNesting(nesting_);
}

CaseWhen::CaseWhen(ConstantSP conditions, ConstantSP values, ConstantSP defaultValue)
    : conditions_(std::move(conditions)), values_(std::move(values)), default_(std::move(defaultValue)) {
    // The parameters are empty after the moves, so the members are measured. Nestings of 0, 2 and
    // 1 give 3.
    nesting_ = std::max({script::nestingOf(conditions_), script::nestingOf(values_), script::nestingOf(default_)}) + 1;
    script::checkNesting(nesting_);
}

ConstantSP TableJoinerFactoryImp::create(const std::string& name, const FunctionDefSP& joiner,
                                         const std::vector<ConstantSP>& args) const {
    // A missing joiner is refused when the code is built, since evaluate calls joiner_ without a
    // test.
    if (!joiner) throw RuntimeException("The table joiner " + name + " is not defined.");
    return new TableJoinerCode(name, joiner, args);
}

}  // namespace krv
