// Syntax tree of the script language, and the lexer and parser that build it.
// Private to the engine: script_lexer.cpp, script_parser.cpp, script_eval.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/exceptions.h"
#include "krv/meta_code.h"

namespace krv {
namespace script {

// Errors that already carry their position in the text; they pass through
// enclosing calls unchanged.
class ScriptError : public RuntimeException {
public:
    explicit ScriptError(std::string message) : RuntimeException(std::move(message)) {}
};
class ScriptTypeError : public IncompatibleTypeException {
public:
    explicit ScriptTypeError(std::string message) : IncompatibleTypeException(std::move(message)) {}
};

// ---- tokens ---------------------------------------------------------------------------

// Vector: a vector literal whose elements are all constants, brackets
// included, read whole (its value is the vector; its text "[").
enum class TokenType { End, Newline, Literal, Name, Op, Vector };

struct Token {
    TokenType type = TokenType::End;
    std::string text;   // name, operator text, or the literal's source text
    ConstantSP value;   // literals: numbers, strings, symbols, temporal values; Vector: the vector
    int line = 1;
    int column = 1;
    size_t begin = 0;   // offsets into the source text
    size_t end = 0;
};

// The value `-value` of a negated literal, as the parser folds it: for a
// number (INT, LONG, DOUBLE) or a duration that is not null; null otherwise.
ConstantSP negatedLiteral(const ConstantSP& value);

// Splits source text into tokens; the last token is End. Throws
// RuntimeException with the position for text it cannot read.
std::vector<Token> tokenize(const std::string& source);

// " at line L, column C." (used by every positioned error message)
std::string positionText(int line, int column);

// ---- syntax tree ----------------------------------------------------------------------

enum class NodeKind {
    // expressions
    Literal,     // value
    Var,         // name
    Vector,      // kids: elements; or, for a literal of constants, value: the vector, no kids
    Call,        // kids[0]: callee, kids[1..]: arguments (null = left out)
    Index,       // kids[0][kids[1]]
    Unary,       // op (Neg or Not), kids[0]
    Binary,      // op, kids[0], kids[1]
    And,         // kids[0] and kids[1]
    Or,          // kids[0] or kids[1]
    Function,    // func: a function literal or lambda
    MetaCode,    // < kids[0] >
    Query,       // query
    Alias,       // kids[0] named `name` (a select-list column)
    Embedded,    // value: a CodeObject evaluated in place
    Member,      // kids[0].name: an attribute of a class instance
    // statements
    Assign,      // name = kids[0]
    AssignIndex, // name[kids[0]] = kids[1]
    AssignMember,// name.kids[0]->name = kids[1] (kids[0] is the Member node)
    // kids[0] = kids[1], kids[0] being two or more Index and Member steps
    // over the variable `name` (y[0][1] = v, d["k"][0] = v, ctx.a[0] = v)
    AssignPath,
    Def,         // def name(...) {...}: func
    Return,      // kids[0] (may be null)
    If,          // kids[0] condition, kids[1] then, kids[2] else (may be null)
    For,         // for (name in kids[0]) kids[1]
    Block,       // kids: statements
    Break,
    Continue,
    // update query->from set query->aliases[i] = query->columns[i] where query->where
    Update,
    // delete from query->from where query->where
    Delete,
};

enum class Op {
    None,
    Add, Sub, Mul, Divide, Ratio, Mod,
    BitAnd, BitOr, BitXor,
    Eq, Ne, Lt, Le, Gt, Ge, In,
    Pair,
    Neg, Not,
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct ParamDecl {
    std::string name;
    NodePtr defaultValue;  // may be null
};

struct FunctionDecl {
    std::string name;  // empty for literals and lambdas
    std::vector<ParamDecl> params;
    NodePtr body;      // a Block, or an expression for lambdas
    bool lambda = false;
    // Every variable name the body (nested functions included) refers to:
    // the locals of the enclosing function a new function value captures.
    std::vector<std::string> names;
};

struct QueryDecl {
    bool exec = false;     // exec: one column gives a vector
    bool selectAll = false;
    std::vector<NodePtr> columns;
    std::vector<std::string> aliases;  // "" when none was given
    NodePtr from;
    NodePtr where;         // may be null
    std::vector<NodePtr> groupBy;
    // The names given to group by keys (`group by bar(time, 1m) as minute`),
    // one per key, "" when none was given.
    std::vector<std::string> groupAliases;
    bool contextBy = false;
    // having: the groups kept (one BOOL per group); may be null.
    NodePtr having;
    std::vector<NodePtr> orderBy;
    std::vector<bool> ascending;
    NodePtr limit;         // may be null; for context by, rows per group
    // Context by only: the order of the rows within each group (before the
    // per-group evaluation and the limit); built by `sql`, not by the parser.
    std::vector<NodePtr> groupSort;
    bool groupSortAscending = true;
};

struct Node {
    NodeKind kind;
    Op op = Op::None;
    int line = 1;
    int column = 1;
    size_t begin = 0;  // source range of the node
    size_t end = 0;
    std::string name;
    ConstantSP value;
    std::vector<NodePtr> kids;
    std::shared_ptr<FunctionDecl> func;
    std::shared_ptr<QueryDecl> query;

    Node(NodeKind k, const Token& at) : kind(k), line(at.line), column(at.column), begin(at.begin), end(at.end) {}
    Node(const Node&) = default;
    Node& operator=(const Node&) = default;
    // A long chain (a + b + c + ..., a million terms) would free its nodes
    // one nested destructor per level: the kids go without recursion.
    ~Node() {
        if (!kids.empty()) releaseKids();
    }

private:
    void releaseKids();
};

// The elements of a Vector node as nodes: its kids, or a Literal node for
// each element of a literal of constants.
std::vector<NodePtr> vectorElements(const Node& vector);

// Calls visit(node) for `root` and every node under it (kids, the defaults
// and bodies of functions, the parts of queries), parents before their
// kids, without recursion: a tree may be a chain a million nodes deep.
template <class Visit>
void visitNodes(const Node* root, Visit&& visit) {
    std::vector<const Node*> pending{root};
    auto push = [&pending](const NodePtr& n) {
        if (n) pending.push_back(n.get());
    };
    while (!pending.empty()) {
        const Node* n = pending.back();
        pending.pop_back();
        if (!n) continue;
        visit(*n);
        if (const QueryDecl* q = n->query.get()) {
            for (auto it = q->groupSort.rbegin(); it != q->groupSort.rend(); ++it) push(*it);
            push(q->limit);
            for (auto it = q->orderBy.rbegin(); it != q->orderBy.rend(); ++it) push(*it);
            push(q->having);
            for (auto it = q->groupBy.rbegin(); it != q->groupBy.rend(); ++it) push(*it);
            push(q->where);
            push(q->from);
            for (auto it = q->columns.rbegin(); it != q->columns.rend(); ++it) push(*it);
        }
        if (n->func) {
            push(n->func->body);
            for (auto it = n->func->params.rbegin(); it != n->func->params.rend(); ++it) push(it->defaultValue);
        }
        for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) push(*it);
    }
}

// A parsed script: its statements and the text they came from.
struct Program {
    std::shared_ptr<const std::string> source;
    std::vector<NodePtr> statements;
};

// A parsed or built expression (type CODE) with its text. `source` is the
// script text a parsed node came from (null for built code).
class CodeValue : public CodeObject {
public:
    CodeValue(NodePtr node, std::string text, std::shared_ptr<const std::string> source = nullptr)
        : node_(std::move(node)), text_(std::move(text)), source_(std::move(source)) {}
    std::string getString() const override { return text_; }
    ConstantSP getValue() const override { return new CodeValue(node_, text_, source_); }
    ConstantSP evaluate(Heap* heap) const override;
    const NodePtr& node() const { return node_; }
    const std::shared_ptr<const std::string>& source() const { return source_; }

private:
    NodePtr node_;
    std::string text_;
    std::shared_ptr<const std::string> source_;
};

// Evaluates an expression node on `heap` as a top-level expression.
ConstantSP evaluateNode(Heap* heap, const NodePtr& node, const std::shared_ptr<const std::string>& source);
// Script text of a node (for code built from values rather than parsed).
std::string renderNode(const Node& node);

// True for `count(*)`: the number of rows (of the query, or of its group).
inline bool isCountAll(const Node& n) {
    return n.kind == NodeKind::Call && n.kids.size() == 2 && n.kids[0] && n.kids[0]->kind == NodeKind::Var &&
           n.kids[0]->name == "count" && n.kids[1] && n.kids[1]->kind == NodeKind::Var && n.kids[1]->name == "*";
}

// Parses a whole script. Throws RuntimeException with the position of the
// first error.
Program parseProgram(const std::string& source);
// Parses text holding one expression (a single statement of it).
Program parseExpressionText(const std::string& source);

}  // namespace script
}  // namespace krv
