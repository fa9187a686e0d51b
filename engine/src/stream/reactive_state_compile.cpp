// The reactive state engine's metrics, compiled once at creation: every call
// of an order-dependent function becomes a step with per-key state, and the
// rest of each metric an expression over whole columns, in which a step's
// values appear as a column.
#include <climits>
#include <unordered_set>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/meta_code.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "stream/reactive_state_internal.h"

namespace krv {
namespace reactive {
namespace {

using script::Node;
using script::NodeKind;
using script::NodePtr;

const char* const FN = "createReactiveStateEngine: ";

// Functions applied element by element, evaluated over whole columns.
const std::unordered_set<std::string>& elementWise() {
    static const std::unordered_set<std::string> names{
        "add", "sub", "mul", "div", "ratio", "mod", "neg", "abs", "iif", "isNull", "isValid", "nullFill",
        "cast", "int", "long", "double", "string", "pow", "sqrt", "log", "exp", "floor", "ceil", "round", "signum"};
    return names;
}

NodePtr makeNode(NodeKind kind, const Node& at) {
    NodePtr n = std::make_shared<Node>(kind, script::Token());
    n->line = at.line;
    n->column = at.column;
    n->begin = at.begin;
    n->end = at.end;
    return n;
}

NodePtr varNode(const std::string& name, const Node& at) {
    NodePtr n = makeNode(NodeKind::Var, at);
    n->name = name;
    return n;
}

NodePtr callNode(const std::string& function, std::vector<NodePtr> args, const Node& at) {
    NodePtr n = makeNode(NodeKind::Call, at);
    n->kids.push_back(varNode(function, at));
    for (NodePtr& a : args) n->kids.push_back(std::move(a));
    return n;
}

class Compiler {
public:
    Compiler(Heap* heap, const TableSP& dummy, Program& program) : heap_(heap), dummy_(dummy), program_(program) {}

    // The filter sees every row, so it may not keep per-key state.
    bool inFilter = false;

    NodePtr expression(const NodePtr& n) {
        if (!n) throw RuntimeException(std::string(FN) + "a metric has an empty argument.");
        switch (n->kind) {
            case NodeKind::Literal: return n;
            case NodeKind::Var:
                if (dummy_->getColumnIndex(n->name) < 0) {
                    throw RuntimeException(std::string(FN) + "the column " + n->name +
                                           " in metrics is not a column of dummyTable.");
                }
                return n;
            case NodeKind::Unary:
            case NodeKind::Binary:
            case NodeKind::And:
            case NodeKind::Or: return rebuilt(n, 0);
            case NodeKind::Call: return call(n);
            default:
                throw RuntimeException(std::string(FN) + "the expression " + script::renderNode(*n) +
                                       " is not supported in metrics.");
        }
    }

private:
    // The node with its kids from `first` on compiled.
    NodePtr rebuilt(const NodePtr& n, size_t first) {
        NodePtr copy = std::make_shared<Node>(*n);
        for (size_t i = first; i < copy->kids.size(); ++i) copy->kids[i] = expression(copy->kids[i]);
        return copy;
    }

    NodePtr call(const NodePtr& n) {
        const Node& callee = *n->kids[0];
        if (callee.kind != NodeKind::Var) {
            throw RuntimeException(std::string(FN) + "the call " + script::renderNode(*n) +
                                   " is not supported in metrics.");
        }
        const std::string& name = callee.name;
        size_t argc = n->kids.size() - 1;
        bool windowed = false;
        if (isStateFunction(name, windowed)) {
            if (inFilter) throw RuntimeException(std::string(FN) + "the function " + name + " is not supported in filter.");
            size_t want = windowed ? 2 : 1;
            if (argc != want) {
                throw RuntimeException(std::string(FN) + name + " in metrics takes " + std::to_string(want) +
                                       (want == 1 ? " argument." : " arguments."));
            }
            int window = windowed ? windowOf(name, n->kids[2]) : 1;
            NodePtr input = expression(n->kids[1]);
            if (name == "deltas" || name == "ratios" || name == "percentChange") {
                // x - prev(x), x / prev(x), x / prev(x) - 1, as the batch built-ins compute them.
                NodePtr previous = step("prev", 1, input, *n);
                NodePtr ratio = callNode(name == "deltas" ? "sub" : "ratio", {input, previous}, *n);
                if (name != "percentChange") return ratio;
                NodePtr one = makeNode(NodeKind::Literal, *n);
                one->value = new Int(1);
                return callNode("sub", {ratio, one}, *n);
            }
            return step(name, window, input, *n);
        }
        if (elementWise().count(name)) return rebuilt(n, 1);
        FunctionDefSP f = Util::getFuncDefFromHeap(heap_, name);
        if (!f) f = BuiltinRegistry::find(name);
        if (!f) throw RuntimeException(std::string(FN) + "the function " + name + " in metrics is not defined.");
        if (f->getFunctionDefType() == USER_DEFINED_FUNC) {
            throw RuntimeException(std::string(FN) + "the user function " + name + " is not supported in metrics.");
        }
        if (f->isAggregation()) {
            throw RuntimeException(std::string(FN) + "the aggregate function " + name +
                                   " is not supported in metrics.");
        }
        throw RuntimeException(std::string(FN) + "the function " + name + " is not supported in metrics.");
    }

    int windowOf(const std::string& name, const NodePtr& arg) {
        const char* what = name == "move" ? "the steps of move" : nullptr;
        std::string text = what ? what : "the window of " + name;
        const ConstantSP v = arg && arg->kind == NodeKind::Literal ? arg->value : ConstantSP();
        if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() <= 0 ||
            v->getLong() > INT_MAX) {
            throw RuntimeException(std::string(FN) + text + " must be a positive integer literal.");
        }
        return static_cast<int>(v->getLong());
    }

    // A new step over the compiled input; the node that reads its values.
    NodePtr step(const std::string& name, int window, const NodePtr& input, const Node& at) {
        Step s;
        s.node = makeStateNode(name, window);
        s.input = input;
        s.column = "\x01step" + std::to_string(program_.steps.size());
        s.batch = BuiltinRegistry::find(name);
        s.window = new Int(window);
        program_.steps.push_back(std::move(s));
        return varNode(program_.steps.back().column, at);
    }

    Heap* heap_;
    TableSP dummy_;
    Program& program_;
};

}  // namespace

NodePtr codeNode(const ConstantSP& code) {
    ConstantSP c = code;
    while (c && c->getType() == DT_CODE) {
        if (auto* value = dynamic_cast<script::CodeValue*>(c.get())) return value->node();
        auto* meta = dynamic_cast<MetaCode*>(c.get());
        if (!meta) return NodePtr();
        c = meta->getCode();
    }
    return NodePtr();
}

Program compile(Heap* heap, const std::vector<ConstantSP>& metrics, const ConstantSP& filter, const TableSP& dummy) {
    Program program;
    Compiler compiler(heap, dummy, program);
    for (const ConstantSP& m : metrics) {
        NodePtr node = codeNode(m);
        if (!node) throw RuntimeException(std::string(FN) + "metrics must be metacode or a tuple of metacode.");
        program.metrics.push_back(compiler.expression(node));
    }
    if (filter) {
        NodePtr node = codeNode(filter);
        if (!node) throw RuntimeException(std::string(FN) + "filter must be metacode.");
        compiler.inFilter = true;
        program.filter = compiler.expression(node);
    }
    return program;
}

}  // namespace reactive
}  // namespace krv
