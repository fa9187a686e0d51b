// The reactive state engine's metrics, compiled once at creation: every call
// of an order-dependent function becomes a step with per-key state (its own
// state node, or for any other function the key's history of the columns it
// reads), and the rest of each metric an expression over whole columns, in
// which a step's values appear as a column.
#include <algorithm>
#include <climits>
#include <unordered_set>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/meta_code.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "script/script_depth.h"
#include "stream/reactive_state_cumulative.h"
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
        "cast", "int", "long", "double", "string", "pow", "sqrt", "log", "exp", "floor", "ceil", "round", "signum",
        "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "exp2",
        "expm1", "log2", "log10", "log1p", "cbrt", "square", "reciprocal", "deg2rad", "rad2deg", "clip", "eq",
        "ne", "lt", "le", "gt", "ge", "and", "or", "not", "eqFloat", "eqPercent", "between", "ifNull", "ifValid",
        "nullIf", "coalesce", "maxIgnoreNull", "minIgnoreNull", "bitAnd", "bitOr", "bitXor", "isNanInf",
        "nanInfFill", "distance", "trueRange", "char", "short", "symbol", "blob", "decimal32", "decimal64",
        "decimal128", "cdfKolmogorov", "hashBucket", "bar", "rowAnd", "rowOr", "rowXor", "rowAvg", "rowCount",
        "rowMax", "rowMin", "rowImax", "rowImin", "rowImaxLast", "rowIminLast", "rowProd", "rowSum", "rowSum2",
        "rowStd", "rowStdp", "rowVar", "rowVarp", "rowSkew", "rowKurtosis", "rowBeta", "rowCorr", "rowCovar",
        "rowDot", "rowEuclidean", "rowTanimoto", "rowWavg", "rowWsum"};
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
        checkStack(*n);
        switch (n->kind) {
            case NodeKind::Literal: return n;
            case NodeKind::Var:
                if (dummy_->getColumnIndex(n->name) < 0) {
                    throw RuntimeException(std::string(FN) + "the column " + n->name +
                                           " in metrics is not a column of dummyTable.");
                }
                return n;
            case NodeKind::Unary: return rebuilt(n, 0);
            case NodeKind::Binary:
            case NodeKind::And:
            case NodeKind::Or: return operatorChain(n);
            case NodeKind::Call: return call(n);
            default:
                throw RuntimeException(std::string(FN) + "the expression " + script::renderNode(*n) +
                                       " is not supported in metrics.");
        }
    }

private:
    // Fails at n when compiling it would run the thread's stack too low: the
    // compiler recurses into calls and operands, and code may be nested more
    // deeply than this thread's stack takes (parsed on another thread, say).
    void checkStack(const Node& n) const {
        if (script::belowStackFloor(stackFloor_))
            throw RuntimeException("The nesting of expressions and calls is too deep for the thread's stack" +
                                   script::positionText(n.line, n.column));
    }

    static bool isOperator(const Node& n) {
        return (n.kind == NodeKind::Binary || n.kind == NodeKind::And || n.kind == NodeKind::Or) && n.kids.size() == 2 &&
               n.kids[0];
    }

    // An operator and the operators down its left operands (a + b + c + ...,
    // parsed as ((a + b) + c) + ...): the chain is walked in a loop and
    // rebuilt from its foot up, each right operand compiled in the order the
    // recursion would compile it, so a chain of any length takes no stack
    // per term.
    NodePtr operatorChain(const NodePtr& n) {
        std::vector<const NodePtr*> chain{&n};
        while (isOperator(**chain.back()) && isOperator(*(*chain.back())->kids[0]))
            chain.push_back(&(*chain.back())->kids[0]);
        if (!isOperator(**chain.back())) return rebuilt(n, 0);
        NodePtr value = expression((*chain.back())->kids[0]);
        for (size_t i = chain.size(); i-- > 0;) {
            NodePtr copy = std::make_shared<Node>(**chain[i]);
            copy->kids[0] = std::move(value);
            copy->kids[1] = expression(copy->kids[1]);
            value = std::move(copy);
        }
        return value;
    }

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
        if (const lib::state_iterate::Shape* shape = lib::state_iterate::shapeOf(name)) {
            // iterate whose initial values or coefficients read the columns
            // runs over the key's history; one of constants only is the same for every row.
            const bool fixedArgs = name != "iterate" || (argc == 3 && !readsAnyColumn(n->kids[1]) &&
                                                         !readsAnyColumn(n->kids[2]) && readsAnyColumn(n->kids[3]));
            if (!inFilter && fixedArgs && function(name) == BuiltinRegistry::find(name)) return recursion(n, name, *shape);
        }
        if (const CumulativeShape* shape = cumulativeShapeOf(name)) {
            if (!inFilter && function(name) == BuiltinRegistry::find(name) && argc >= shape->minArgs &&
                argc <= shape->maxArgs && readsColumns(*n, shape->columns)) {
                return cumulative(n, name, *shape);
            }
        }
        bool windowed = false;
        if (isStateFunction(name, windowed) && function(name) == BuiltinRegistry::find(name)) {
            if (inFilter) throw RuntimeException(std::string(FN) + "the function " + name + " is not supported in filter.");
            size_t want = windowed ? 2 : 1;
            // With minPeriods, the moving functions run as their batch
            // built-ins over each key's last rows (their window bounds them).
            if (windowed && argc == 3 && name != "move" && name != "ema") return history(n, name, function(name));
            if (argc != want) {
                throw RuntimeException(std::string(FN) + name + " in metrics takes " + std::to_string(want) +
                                       (want == 1 ? " argument." : " arguments."));
            }
            int window = windowed ? windowOf(name, n->kids[2]) : 1;
            NodePtr input = expression(n->kids[1]);
            if (name == "deltas" || name == "ratios" || name == "percentChange") {
                // x - prev(x), x / prev(x), x / prev(x) - 1, as the batch built-ins compute them
                // (the ratios of DOUBLE values, a decimal's too).
                if (name != "deltas" && mayBeDecimal(*input)) input = callNode("double", {input}, *n);
                NodePtr previous = step("prev", 1, input, *n);
                NodePtr ratio = callNode(name == "deltas" ? "sub" : "ratio", {input, previous}, *n);
                if (name != "percentChange") return ratio;
                NodePtr one = makeNode(NodeKind::Literal, *n);
                one->value = new Int(1);
                return callNode("sub", {ratio, one}, *n);
            }
            return step(name, window, input, *n);
        }
        if (elementWise().count(name) && function(name) == BuiltinRegistry::find(name)) return rebuilt(n, 1);
        FunctionDefSP f = function(name);
        if (!f) throw RuntimeException(std::string(FN) + "the function " + name + " in metrics is not defined.");
        if (f->isAggregation()) {
            throw RuntimeException(std::string(FN) + "the aggregate function " + name +
                                   " is not supported in metrics.");
        }
        if (inFilter) throw RuntimeException(std::string(FN) + "the function " + name + " is not supported in filter.");
        return history(n, name, f);
    }

    // The function a name calls: the session's (a script function) first,
    // then the built-in.
    FunctionDefSP function(const std::string& name) {
        FunctionDefSP f = Util::getFuncDefFromHeap(heap_, name);
        if (!f) f = BuiltinRegistry::find(name);
        return f;
    }

    // An argument of a call kept by history: besides expressions over the
    // columns, a function named or written in place, a vector of arguments
    // and a left-out argument.
    NodePtr historyArgument(const NodePtr& n) {
        if (!n) return n;
        checkStack(*n);
        switch (n->kind) {
            case NodeKind::Function: return n;
            case NodeKind::Vector: {
                NodePtr copy = std::make_shared<Node>(*n);
                for (NodePtr& k : copy->kids) k = historyArgument(k);
                return copy;
            }
            case NodeKind::Var:
                if (dummy_->getColumnIndex(n->name) < 0) {
                    if (FunctionDefSP f = function(n->name)) {
                        NodePtr literal = makeNode(NodeKind::Literal, *n);
                        literal->value = ConstantSP(f.get());
                        return literal;
                    }
                }
                return expression(n);
            default: return expression(n);
        }
    }

    // The names of the columns (inputs and steps' values) a compiled node
    // reads, outside the functions written in it.
    // Walked without recursion (a metric may be a chain of any length), in
    // the order of the text.
    static void columnsOf(const NodePtr& root, std::vector<std::string>& names) {
        std::vector<const Node*> pending{root.get()};
        while (!pending.empty()) {
            const Node* n = pending.back();
            pending.pop_back();
            if (!n || n->kind == NodeKind::Function) continue;
            if (n->kind == NodeKind::Var) {
                if (std::find(names.begin(), names.end(), n->name) == names.end()) names.push_back(n->name);
                continue;
            }
            // A call's callee names a function, not a column.
            const size_t first = n->kind == NodeKind::Call ? 1 : 0;
            for (size_t i = n->kids.size(); i-- > first;) pending.push_back(n->kids[i].get());
        }
    }

    // Literal argument i of a call, or null.
    static ConstantSP literalArgument(const Node& call, size_t i) {
        const size_t at = i + 1;
        if (at >= call.kids.size() || !call.kids[at] || call.kids[at]->kind != NodeKind::Literal) return ConstantSP();
        return call.kids[at]->value;
    }

    // How far back a built-in's values reach: the window argument of the
    // functions whose value at a row reads only the rows of its window.
    HistoryNode::Bound boundOf(const std::string& name, const FunctionDefSP& f, const Node& call) {
        HistoryNode::Bound bound;
        bound.function = name;
        if (f->getFunctionDefType() != SYSTEM_FUNC) return bound;
        const size_t argc = call.kids.size() - 1;
        if (name == "valueChanged" && argc >= 1) {
            bound.tail = 1;  // each row is compared with its neighbours
            return bound;
        }
        if (name == "bfill" && argc == 1) {
            bound.tail = 0;  // each row looks only at the rows after it
            return bound;
        }
        if (name == "ffill" && argc == 1 && call.kids[1]) {
            bound.nulls = callNode("isNull", {call.kids[1]}, call);
            return bound;
        }
        struct RowWindow {
            const char* name;
            size_t window;
        };
        static const RowWindow rowWindows[] = {
            {"mavg", 1}, {"msum", 1}, {"mcount", 1}, {"mstd", 1}, {"mvar", 1}, {"mmax", 1}, {"mmin", 1},
            {"mimax", 1}, {"mimin", 1}, {"mfirst", 1}, {"mlast", 1}, {"mmed", 1}, {"mprod", 1}, {"mstdp", 1},
            {"mvarp", 1}, {"mskew", 1}, {"mkurtosis", 1}, {"msum2", 1}, {"mTopRange", 1}, {"mLowRange", 1},
            {"mmaxPositiveStreak", 1}, {"mmad", 1}, {"mfirstNot", 1}, {"mlastNot", 1}, {"mifirstNot", 1},
            {"milastNot", 1}, {"mimaxLast", 1}, {"miminLast", 1}, {"mcovar", 2}, {"mcorr", 2}, {"mbeta", 2},
            {"mwsum", 2}, {"mwavg", 2}, {"mmse", 2}, {"mpercentile", 2}, {"mrank", 2}, {"moving", 2},
            {"mavgTopN", 2}, {"msumTopN", 2}, {"mstdTopN", 2}, {"mstdpTopN", 2}, {"mvarTopN", 2},
            {"mvarpTopN", 2}, {"mcorrTopN", 3}, {"mcovarTopN", 3}, {"mbetaTopN", 3}, {"mwsumTopN", 3},
            {"mpercentileTopN", 3},
        };
        for (const RowWindow& w : rowWindows) {
            if (name != w.name) continue;
            ConstantSP v = literalArgument(call, w.window);
            if (v && v->isScalar() && v->getCategory() == INTEGRAL && !v->isNull() && v->getLong() > 0 &&
                v->getLong() < INT_MAX / 4) {
                bound.rows = static_cast<int>(v->getLong());
            }
            return bound;
        }
        struct TimeWindow {
            const char* name;
            size_t time, window;
        };
        static const TimeWindow timeWindows[] = {
            {"tmavg", 0, 2}, {"tmsum", 0, 2}, {"tmsum2", 0, 2}, {"tmcount", 0, 2}, {"tmstd", 0, 2},
            {"tmstdp", 0, 2}, {"tmvar", 0, 2}, {"tmvarp", 0, 2}, {"tmskew", 0, 2}, {"tmkurtosis", 0, 2},
            {"tmmax", 0, 2}, {"tmmin", 0, 2}, {"tmmed", 0, 2}, {"tmprod", 0, 2}, {"tmfirst", 0, 2},
            {"tmlast", 0, 2}, {"tmove", 0, 2}, {"tmTopRange", 0, 2}, {"tmLowRange", 0, 2}, {"tmcorr", 0, 3},
            {"tmcovar", 0, 3}, {"tmbeta", 0, 3}, {"tmwsum", 0, 3}, {"tmwavg", 0, 3}, {"tmpercentile", 0, 3},
            {"tmrank", 0, 3}, {"tmoving", 1, 3},
        };
        for (const TimeWindow& w : timeWindows) {
            if (name != w.name) continue;
            ConstantSP v = literalArgument(call, w.window);
            const size_t at = w.time + 1;
            if (v && v->isScalar() && at < call.kids.size() && call.kids[at]) {
                bound.time = call.kids[at];
                bound.window = v;
            }
            return bound;
        }
        return bound;
    }

    // A call evaluated over each key's history (see HistoryNode).
    NodePtr history(const NodePtr& n, const std::string& name, const FunctionDefSP& f) {
        NodePtr call = std::make_shared<Node>(*n);
        NodePtr callee = makeNode(NodeKind::Literal, *n->kids[0]);
        callee->value = ConstantSP(f.get());
        call->kids[0] = callee;
        for (size_t i = 1; i < call->kids.size(); ++i) call->kids[i] = historyArgument(call->kids[i]);
        std::vector<std::string> columns;
        columnsOf(call, columns);
        if (columns.empty()) return call;  // constants only: the same for every key
        HistoryNode::Bound bound = boundOf(name, f, *call);
        Step s;
        s.history = std::make_unique<HistoryNode>(call, std::move(columns), std::move(bound));
        s.column = "\x01step" + std::to_string(program_.steps.size());
        program_.steps.push_back(std::move(s));
        return varNode(program_.steps.back().column, *n);
    }

    // A recursion over its own outputs (genericStateIterate, ...): its per-row
    // arguments compiled as expressions over the columns (X written as a
    // vector of them is a tuple), the others evaluated once here, and the
    // recursion keeping each key's state from append to append.
    NodePtr recursion(const NodePtr& n, const std::string& name, const lib::state_iterate::Shape& shape) {
        const size_t argc = n->kids.size() - 1;
        if (argc < shape.minArgs || argc > shape.maxArgs) {
            throw RuntimeException(std::string(FN) + name + " in metrics takes " + std::to_string(shape.minArgs) +
                                   (shape.maxArgs > shape.minArgs ? " to " + std::to_string(shape.maxArgs) : "") +
                                   " arguments.");
        }
        Step s;
        std::vector<ConstantSP> fixed(argc);
        for (size_t i = 0; i < argc; ++i) {
            const NodePtr& arg = n->kids[i + 1];
            const bool perRow =
                std::find(shape.rowArguments.begin(), shape.rowArguments.end(), i) != shape.rowArguments.end();
            if (perRow) {
                std::vector<NodePtr> parts;
                const bool tuple = i == shape.tupleArgument && arg && arg->kind == NodeKind::Vector;
                if (tuple) {
                    for (const NodePtr& k : script::vectorElements(*arg)) parts.push_back(expression(k));
                } else {
                    parts.push_back(expression(arg));
                }
                s.recursionInputs.push_back(std::move(parts));
                s.recursionTuples.push_back(tuple);
                continue;
            }
            fixed[i] = fixedArgument(arg, name, i);
        }
        s.recursion = lib::state_iterate::makeRecursion(name, fixed);
        s.column = "\x01step" + std::to_string(program_.steps.size());
        program_.steps.push_back(std::move(s));
        return varNode(program_.steps.back().column, *n);
    }

    // True when the expression reads a column of the input.
    bool readsAnyColumn(const NodePtr& arg) const {
        if (!arg) return false;
        std::vector<std::string> names;
        columnsOf(arg, names);
        for (const std::string& c : names)
            if (dummy_->getColumnIndex(c) >= 0) return true;
        return false;
    }

    // True when each of the call's first `count` arguments reads a column of
    // the input (else the call is kept by history, as a call of constants).
    bool readsColumns(const Node& call, size_t count) const {
        for (size_t i = 1; i <= count; ++i) {
            if (!call.kids[i]) return false;
            std::vector<std::string> names;
            columnsOf(call.kids[i], names);
            bool any = false;
            for (const std::string& c : names) any = any || dummy_->getColumnIndex(c) >= 0;
            if (!any) return false;
        }
        return true;
    }

    // A cumulative function with a state of its own (reactive_state_cumulative.h):
    // its per-row arguments compiled as expressions over the columns, the
    // others fixed for the stream and checked here.
    NodePtr cumulative(const NodePtr& n, const std::string& name, const CumulativeShape& shape) {
        const size_t argc = n->kids.size() - 1;
        Step s;
        std::vector<ConstantSP> fixed(argc);
        for (size_t i = 0; i < argc; ++i) {
            const NodePtr& arg = n->kids[i + 1];
            if (i < shape.columns) {
                s.recursionInputs.push_back({expression(arg)});
                s.recursionTuples.push_back(false);
            } else {
                fixed[i] = fixedArgument(arg, name, i);
            }
        }
        s.recursion = makeCumulativeState(name, fixed);
        checkSkipValue(s, name, *n);
        s.column = "\x01step" + std::to_string(program_.steps.size());
        program_.steps.push_back(std::move(s));
        return varNode(program_.steps.back().column, *n);
    }

    // The value to skip of cumfirstNot / cumlastNot over an input column is
    // checked against the column's type now: a bad one refuses the engine,
    // not every batch (over an expression the first batch checks it).
    void checkSkipValue(Step& s, const std::string& name, const Node& call) {
        if ((name != "cumfirstNot" && name != "cumlastNot") || call.kids.size() < 3) return;
        const NodePtr& input = call.kids[1];
        if (!input || input->kind != NodeKind::Var) return;
        const INDEX c = dummy_->getColumnIndex(input->name);
        if (c < 0) return;
        ConstantSP column = dummy_->getColumn(c);
        if (!column || !column->isVector()) return;
        std::vector<ConstantSP> rows{static_cast<Vector*>(column.get())->getInstance(0)};
        try {
            s.recursion->apply(heap_, rows, nullptr, 0, 0);
        } catch (const std::exception& e) {
            throw RuntimeException(std::string(FN) + e.what());
        }
        s.recursion->undo();
    }

    // An argument fixed for the whole stream: a literal, a function named or
    // written in place, or an expression of them that reads no column.
    ConstantSP fixedArgument(const NodePtr& arg, const std::string& name, size_t i) {
        if (!arg) return ConstantSP();
        if (arg->kind == NodeKind::Literal) return arg->value;
        if (arg->kind == NodeKind::Var && dummy_->getColumnIndex(arg->name) < 0) {
            if (FunctionDefSP f = function(arg->name)) return ConstantSP(f.get());
        }
        std::vector<std::string> columns;
        columnsOf(arg, columns);
        for (const std::string& c : columns) {
            if (dummy_->getColumnIndex(c) >= 0) {
                throw RuntimeException(std::string(FN) + "argument " + std::to_string(i + 1) + " of " + name +
                                       " must not read the columns.");
            }
        }
        script::Frame frame;
        script::Evaluator evaluator(frame, nullptr);
        return evaluator.eval(*arg);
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
        keepDecimals(s, name, window, at);
        program_.steps.push_back(std::move(s));
        return varNode(program_.steps.back().column, at);
    }

    // False for a column of the input whose type is not a decimal (an
    // expression may give one).
    bool mayBeDecimal(const Node& input) const {
        if (input.kind != NodeKind::Var) return true;
        const INDEX c = dummy_->getColumnIndex(input.name);
        return c < 0 || isDecimalType(dummy_->getColumnType(c));
    }

    // The state functions whose batch built-ins give a decimal input's type
    // and exact digits (or, for mavg, mstd, ..., compute from its exact
    // units): over a decimal input, the built-in itself runs over each key's
    // last rows, so the values and their type are those of `context by`.
    void keepDecimals(Step& s, const std::string& name, int window, const Node& at) {
        static const char* const kept[] = {"prev", "move", "msum", "mavg", "mcount", "mstd",
                                           "mvar", "mmax", "mmin", "mfirst", "mlast"};
        if (std::find_if(std::begin(kept), std::end(kept), [&](const char* k) { return name == k; }) ==
            std::end(kept))
            return;
        s.decimalInput = s.column + "\x01in";
        NodePtr call = makeNode(NodeKind::Call, at);
        NodePtr callee = makeNode(NodeKind::Literal, at);
        callee->value = ConstantSP(s.batch.get());
        call->kids.push_back(callee);
        call->kids.push_back(varNode(s.decimalInput, at));
        if (name != "prev") {
            NodePtr w = makeNode(NodeKind::Literal, at);
            w->value = new Int(window);
            call->kids.push_back(w);
        }
        HistoryNode::Bound bound;
        bound.function = name;
        // prev reads the row before; move(x, w) the row w before.
        bound.rows = name == "prev" ? 2 : name == "move" ? window + 1 : window;
        s.decimals = std::make_unique<HistoryNode>(call, std::vector<std::string>{s.decimalInput}, std::move(bound));
    }

    Heap* heap_;
    TableSP dummy_;
    Program& program_;
    std::uintptr_t stackFloor_ = script::stackFloor();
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
