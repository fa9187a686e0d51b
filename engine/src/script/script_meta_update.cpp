// Meta code of the update and delete statements: sqlUpdate and sqlDelete
// build them as code that eval runs.
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "runtime/builtin_table.h"
#include "script/script_ast.h"

namespace krv {
namespace script {
namespace {

NodePtr makeNode(NodeKind kind) { return std::make_shared<Node>(kind, Token()); }

bool omitted(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || args[i]->isNothing() || (args[i]->getType() == DT_VOID && args[i]->isScalar());
}

// The node of a code value (its expression), or a constant.
NodePtr nodeOf(const ConstantSP& value) {
    if (value && value->getType() == DT_CODE) {
        if (auto* code = dynamic_cast<CodeValue*>(value.get())) {
            NodePtr n = code->node();
            while (n->kind == NodeKind::MetaCode && !n->kids.empty()) n = n->kids[0];
            return n;
        }
        NodePtr n = makeNode(NodeKind::Embedded);
        n->value = value;
        return n;
    }
    NodePtr n = makeNode(NodeKind::Literal);
    n->value = value;
    return n;
}

std::vector<ConstantSP> listOf(const ConstantSP& value) {
    std::vector<ConstantSP> out;
    if (value->isVector() && value->getType() == DT_ANY) {
        for (INDEX i = 0; i < value->size(); ++i) out.push_back(value->get(i));
    } else {
        out.push_back(value);
    }
    return out;
}

// The table a statement changes: a table value, or the name of a variable
// holding one (looked up when the code runs).
NodePtr tableNode(const ConstantSP& value, const char* function) {
    if (value && value->isTable()) return nodeOf(value);
    if (value && value->isScalar() && value->getCategory() == LITERAL && !value->getString().empty()) {
        NodePtr n = makeNode(NodeKind::Var);
        n->name = value->getString();
        return n;
    }
    throw RuntimeException(std::string(function) + ": the table must be a table or the name of one.");
}

// The where conditions (code, or a tuple of code), joined by and.
NodePtr whereNode(const ConstantSP& value) {
    NodePtr where;
    for (const ConstantSP& c : listOf(value)) {
        NodePtr condition = nodeOf(c);
        if (!where) {
            where = condition;
            continue;
        }
        NodePtr both = makeNode(NodeKind::And);
        both->kids = {where, condition};
        where = both;
    }
    return where;
}

void refuse(const std::vector<ConstantSP>& args, size_t i, const char* function, const char* what) {
    if (!omitted(args, i))
        throw RuntimeException(std::string(function) + ": " + what + " is not supported; give a where condition only.");
}

ConstantSP codeOf(const NodePtr& node) { return new CodeValue(node, renderNode(*node)); }

// sqlUpdate(table, updates, [from], [where], [contextBy], [csort], [ascSort],
// [having]): `update table set ... where ...` as code. Each update is a
// column expression with its column's name as alias (sqlColAlias).
ConstantSP sqlUpdateBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "sqlUpdate";
    auto q = std::make_shared<QueryDecl>();
    q->from = tableNode(args[0], fn);
    if (omitted(args, 1)) throw RuntimeException("sqlUpdate: the updates are missing.");
    for (const ConstantSP& u : listOf(args[1])) {
        NodePtr n = nodeOf(u);
        if (n->kind != NodeKind::Alias || n->name.empty() || n->kids.empty())
            throw RuntimeException("sqlUpdate: each update must be an expression named by the column it sets, e.g. sqlColAlias(<x + 1>, \"x\").");
        q->aliases.push_back(n->name);
        q->columns.push_back(n->kids[0]);
    }
    refuse(args, 2, fn, "from (a join)");
    if (!omitted(args, 3)) q->where = whereNode(args[3]);
    refuse(args, 4, fn, "contextBy");
    refuse(args, 5, fn, "csort");
    refuse(args, 6, fn, "ascSort");
    refuse(args, 7, fn, "having");
    NodePtr node = makeNode(NodeKind::Update);
    node->query = q;
    return codeOf(node);
}

// sqlDelete(table, [where], [from]): `delete from table where ...` as code.
ConstantSP sqlDeleteBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "sqlDelete";
    auto q = std::make_shared<QueryDecl>();
    q->selectAll = true;
    q->from = tableNode(args[0], fn);
    if (!omitted(args, 1)) q->where = whereNode(args[1]);
    refuse(args, 2, fn, "from (a join)");
    NodePtr node = makeNode(NodeKind::Delete);
    node->query = q;
    return codeOf(node);
}

const bool registeredScriptMetaUpdate = [] {
    const lib::BuiltinEntry entries[] = {
        {"sqlUpdate", &sqlUpdateBody, 2, 8},  // as SQLAlchemy `update(t).values(...).where(...)`
        {"sqlDelete", &sqlDeleteBody, 1, 3},  // as SQLAlchemy `delete(t).where(...)`
    };
    return lib::registerBuiltins(entries);
}();

}  // namespace
}  // namespace script
}  // namespace krv
