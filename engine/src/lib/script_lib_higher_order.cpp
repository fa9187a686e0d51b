// Higher-order built-ins: folds (accumulate, reduce), the each family
// (eachLeft, eachRight, eachPre, eachPost, loop), row and column maps (byRow,
// byColumn), calls with arguments from values (partial, unifiedCall,
// unifiedExpr) and the element and identity accessors (eachAt, asis).
//
// The cost of these functions is the call per element; the loops reuse one
// argument list and, where the calls are independent, hand the whole loop to
// FunctionDef::callEach, so that a function defined in another language does
// its per-call set-up (taking its interpreter's lock) once.
#include "lib/script_lib_higher_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/ownership.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_datasource.h"
#include "ops/decimal_meet.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace higher_order {

FunctionDefSP functionArgument(const ConstantSP& value, const char* function, const char* which) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": the " + which + " argument must be a function.");
    return FunctionDefSP(def);
}

bool given(const std::vector<ConstantSP>& args, size_t index) {
    if (index >= args.size() || !args[index]) return false;
    const ConstantSP& v = args[index];
    return !(v->isNothing() || v->isDefault() || (v->isScalar() && v->getType() == DT_VOID));
}

Elements::Elements(const ConstantSP& value, const char* function, const char* which) : value_(value) {
    if (!value) throw RuntimeException(std::string(function) + ": the " + which + " argument is empty.");
    if (value->isMatrix()) {
        columns_ = true;
        count_ = value->columns();
    } else if (value->isVector() || value->isPair()) {
        count_ = value->size();
    } else if (value->isScalar()) {
        scalar_ = true;
        count_ = 1;
    } else {
        throw RuntimeException(std::string(function) + ": the " + which +
                               " argument must be a scalar, a vector, a tuple or a matrix.");
    }
}

ConstantSP Elements::at(INDEX i) const {
    if (scalar_) return value_;
    if (columns_) return static_cast<const Vector&>(*value_).getColumn(i);
    return value_->get(i);
}

namespace {

ConstantSP anyVector(const std::vector<ConstantSP>& results) {
    VectorSP any = Util::createVector(DT_ANY, 0, static_cast<INDEX>(results.size()));
    for (const ConstantSP& r : results) any->append(r ? r : Util::createNullConstant(DT_VOID));
    return any;
}

// Vectors of one type and one length as a matrix (one column or one row
// each); empty when they are not.
ConstantSP matrixOf(const std::vector<ConstantSP>& results, bool byRows) {
    if (results.empty() || !results[0] || !results[0]->isVector()) return ConstantSP();
    const DATA_TYPE type = results[0]->getType();
    const INDEX length = results[0]->size();
    if (type == DT_ANY || type == DT_VOID || isArrayType(type) || length == 0) return ConstantSP();
    for (const ConstantSP& r : results) {
        if (!r || !r->isVector() || r->getType() != type || r->size() != length) return ConstantSP();
    }
    const auto count = static_cast<INDEX>(results.size());
    if (static_cast<long long>(count) * length > MAX_VECTOR_SIZE) return ConstantSP();
    VectorSP flat = Util::createVector(type, 0, count * length, true, results[0]->getExtraParamForType());
    if (!flat) return ConstantSP();
    if (!byRows) {
        for (const ConstantSP& r : results)
            if (!flat->append(r)) return ConstantSP();
        flat->reshape(count, length);
    } else {
        // Column-major storage: column k gathers element k of every row.
        for (INDEX k = 0; k < length; ++k)
            for (const ConstantSP& r : results)
                if (!flat->append(r->get(k))) return ConstantSP();
        flat->reshape(length, count);
    }
    return flat;
}

}  // namespace

ConstantSP collect(const std::vector<ConstantSP>& results, DATA_TYPE fallback, bool matrix, bool byRows) {
    const auto count = static_cast<INDEX>(results.size());
    if (matrix) {
        ConstantSP m = matrixOf(results, byRows);
        if (m) return m;
    }
    DATA_TYPE type = DT_VOID;
    int extra = 0;
    bool typed = true;
    // Decimal results of several types or scales meet in the widest type at
    // the greatest scale, every value exact.
    bool decimals = false;
    for (const ConstantSP& r : results) {
        if (!r) continue;
        if (r->isScalar() && type != DT_VOID && decimals && r->getCategory() == DENARY) {
            if (opimpl::decimalWidthRank(r->getType()) > opimpl::decimalWidthRank(type)) type = r->getType();
            extra = std::max(extra, r->getExtraParamForType());
            continue;
        }
        if (!r->isScalar() || r->getType() == DT_VOID || r->getType() == DT_ANY ||
            (type != DT_VOID && r->getType() != type)) {
            typed = false;
            break;
        }
        if (type == DT_VOID) {
            type = r->getType();
            extra = r->getExtraParamForType();
            decimals = r->getCategory() == DENARY;
        }
    }
    if (type == DT_VOID) {
        // No call was made (or none gave a scalar): slots only.
        if (!typed || fallback == DT_ANY || fallback == DT_VOID) return anyVector(results);
        type = fallback;
    }
    if (typed) {
        VectorSP out = Util::createVector(type, 0, count, true, extra);
        bool ok = static_cast<bool>(out);  // empty for types without a vector form
        ConstantSP null;
        for (const ConstantSP& r : results) {
            if (!ok) break;
            if (!r && !null) null = Util::createNullConstant(type, extra);
            ok = out->append(r ? (decimals ? opimpl::decimalAt("each", r, type, extra) : r) : null);
        }
        if (ok) return out;
    }
    return anyVector(results);
}

ConstantSP tupleOf(const std::vector<ConstantSP>& results) { return anyVector(results); }

ConstantSP call2(const FunctionDefSP& function, Heap* heap, std::vector<ConstantSP>& scratch, const ConstantSP& first,
                 const ConstantSP& second) {
    scratch.clear();  // call() may change its arguments: refilled for every call
    scratch.push_back(first);
    scratch.push_back(second);
    return function->call(heap, scratch);
}

}  // namespace higher_order

namespace {

using namespace higher_order;

// ---- folds ------------------------------------------------------------------------

// accumulate(func, X, [init]): the running results of func(previous, x_i).
// Without init the first result is x_0; with init the first is func(init, x_0),
// so the result has one entry per element either way.
ConstantSP accumulateBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args[0], "accumulate");
    Elements xs(args[1], "accumulate", "second");
    const INDEX n = xs.size();
    const bool hasInit = given(args, 2);
    if (n == 0) return args[1]->getValue();
    if (ConstantSP whole = foldOperator(function, args[1], hasInit ? args[2] : ConstantSP(), true)) return whole;
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(n));
    std::vector<ConstantSP> scratch;
    scratch.reserve(2);
    ConstantSP running = hasInit ? args[2] : xs.at(0);
    INDEX i = 0;
    if (!hasInit) {
        results.push_back(running);
        i = 1;
    }
    for (; i < n; ++i) {
        running = call2(function, heap, scratch, running, xs.at(i));
        results.push_back(running);
    }
    if (args[1]->isScalar()) return results[0];
    return collect(results, DT_ANY, xs.columns());
}

// reduce(func, X, [init]): the last of accumulate's results.
ConstantSP reduceBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args[0], "reduce");
    Elements xs(args[1], "reduce", "second");
    const INDEX n = xs.size();
    const bool hasInit = given(args, 2);
    if (n == 0) {
        if (hasInit) return args[2];
        throw RuntimeException("reduce: an empty input needs an initial value.");
    }
    if (ConstantSP whole = foldOperator(function, args[1], hasInit ? args[2] : ConstantSP(), false)) return whole;
    std::vector<ConstantSP> scratch;
    scratch.reserve(2);
    ConstantSP running = hasInit ? args[2] : xs.at(0);
    for (INDEX i = hasInit ? 0 : 1; i < n; ++i) running = call2(function, heap, scratch, running, xs.at(i));
    return running;
}

// ---- the each family ---------------------------------------------------------------

// The engine's element-wise binary operators: a call on whole vectors gives
// what the calls on their elements give, element by element, so the each
// family hands them whole vectors instead of calling once per element.
bool elementWiseOperator(const FunctionDefSP& function) {
    if (function->getFunctionDefType() != SYSTEM_FUNC) return false;
    auto* system = dynamic_cast<SystemFunction*>(function.get());
    if (!system) return false;
    static const SystemFunctionEntry operators[] = {
        &OperatorImp::add, &OperatorImp::sub,   &OperatorImp::multiply, &OperatorImp::ratio,
        &OperatorImp::divide, &OperatorImp::mod, &OperatorImp::power,   &OperatorImp::lt,
        &OperatorImp::le,  &OperatorImp::equal, &OperatorImp::ne,       &OperatorImp::gt,
        &OperatorImp::ge,
    };
    for (SystemFunctionEntry entry : operators)
        if (system->getEntry() == entry) return true;
    return false;
}

// A vector whose elements are plain scalars (no tuple, no array vector).
bool plainVector(const ConstantSP& v) {
    return v->isVector() && v->getType() != DT_ANY && v->getType() != DT_VOID && !isArrayType(v->getType());
}

// The operator on whole operands when that gives a plain vector of `count`
// elements; empty otherwise (the caller then calls per element).
ConstantSP wholeVectorCall(const FunctionDefSP& function, Heap* heap, const ConstantSP& a, const ConstantSP& b,
                           INDEX count) {
    std::vector<ConstantSP> operands{a, b};
    ConstantSP r;
    try {
        r = function->call(heap, operands);
    } catch (const TraceableException&) {
        return ConstantSP();  // the per-element calls report the element's own error
    }
    if (!r || !plainVector(r) || r->size() != count) return ConstantSP();
    return r;
}

void checkPresent(const std::vector<ConstantSP>& args, const char* function) {
    for (size_t k = 1; k < args.size(); ++k)
        if (!args[k]) throw RuntimeException(std::string(function) + ": argument " + std::to_string(k + 1) + " is empty.");
}

// func(x_i, Y) per element of X (side 0) or func(X, y_i) per element of Y
// (side 1); a non-vector on the walked side gives one call.
ConstantSP eachSide(Heap* heap, std::vector<ConstantSP>& args, const char* name, size_t side) {
    FunctionDefSP function = functionArgument(args[0], name);
    checkPresent(args, name);
    std::vector<ConstantSP> rest{args[1], args[2]};
    const ConstantSP& walked = rest[side];
    if (!walked->isVector()) return function->call(heap, rest);
    if (plainVector(walked) && walked->size() > 0 && rest[1 - side]->isScalar() && elementWiseOperator(function)) {
        ConstantSP whole = wholeVectorCall(function, heap, rest[0], rest[1], walked->size());
        if (whole) return whole;
    }
    std::vector<bool> perElement{side == 0, side == 1};
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(walked->size()));
    function->callEach(heap, rest, perElement, walked->size(), results);
    return collect(results);
}

ConstantSP eachLeftBody(Heap* heap, std::vector<ConstantSP>& args) { return eachSide(heap, args, "eachLeft", 0); }
ConstantSP eachRightBody(Heap* heap, std::vector<ConstantSP>& args) { return eachSide(heap, args, "eachRight", 1); }

// func(x_i, x_{i-1}) (pre) or func(x_i, x_{i+1}) (post) for every neighbouring
// pair; the element without a neighbour pairs with the optional third
// argument, or gets null without it (as deltas and next do).
ConstantSP eachNeighbour(Heap* heap, std::vector<ConstantSP>& args, const char* name, bool pre) {
    FunctionDefSP function = functionArgument(args[0], name);
    checkPresent(args, name);
    const ConstantSP& x = args[1];
    if (!x->isVector()) throw RuntimeException(std::string(name) + ": the second argument must be a vector or a tuple.");
    const INDEX n = x->size();
    if (n == 0) return x->getValue();
    const bool hasEdge = given(args, 2);
    const Vector& v = static_cast<const Vector&>(*x);
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(n));
    std::vector<ConstantSP> scratch;
    if (n > 1 && plainVector(x) && elementWiseOperator(function)) {
        ConstantSP whole = wholeVectorCall(function, heap, v.getSubVector(pre ? 1 : 0, n - 1),
                                           v.getSubVector(pre ? 0 : 1, n - 1), n - 1);
        if (whole) {
            const DATA_TYPE type = whole->getType();
            const int extra = whole->getExtraParamForType();
            ConstantSP edge = hasEdge ? call2(function, heap, scratch, v.get(pre ? 0 : n - 1), args[2])
                                      : Util::createNullConstant(type, extra);
            if (edge->isScalar() && edge->getType() == type) {
                VectorSP out = Util::createVector(type, 0, n, true, extra);
                if (out && (pre ? out->append(edge) && out->append(whole) : out->append(whole) && out->append(edge)))
                    return out;
            }
        }
    }
    if (pre) results.push_back(hasEdge ? call2(function, heap, scratch, v.get(0), args[2]) : ConstantSP());
    if (n > 1) {
        std::vector<ConstantSP> pairs{v.getSubVector(pre ? 1 : 0, n - 1), v.getSubVector(pre ? 0 : 1, n - 1)};
        const std::vector<bool> perElement{true, true};
        function->callEach(heap, pairs, perElement, n - 1, results);
    }
    if (!pre) results.push_back(hasEdge ? call2(function, heap, scratch, v.get(n - 1), args[2]) : ConstantSP());
    return collect(results, x->getType());
}

ConstantSP eachPreBody(Heap* heap, std::vector<ConstantSP>& args) { return eachNeighbour(heap, args, "eachPre", true); }
ConstantSP eachPostBody(Heap* heap, std::vector<ConstantSP>& args) {
    return eachNeighbour(heap, args, "eachPost", false);
}

// The calls of each(func, args...), always gathered into a tuple.
std::vector<ConstantSP> eachCalls(Heap* heap, std::vector<ConstantSP>& args, const char* name, bool& single) {
    FunctionDefSP function = functionArgument(args[0], name);
    checkPresent(args, name);
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    std::vector<bool> perElement(rest.size(), false);
    INDEX count = -1;
    for (size_t k = 0; k < rest.size(); ++k) {
        if (!rest[k]->isVector()) continue;
        perElement[k] = true;
        if (count >= 0 && rest[k]->size() != count)
            throw RuntimeException(std::string(name) + ": the vector arguments must have the same length.");
        count = rest[k]->size();
    }
    std::vector<ConstantSP> results;
    single = count < 0;
    if (single) {
        results.push_back(function->call(heap, rest));
        return results;
    }
    results.reserve(static_cast<size_t>(count));
    function->callEach(heap, rest, perElement, count, results);
    return results;
}

// loop(func, args...): each's calls, the results always as a tuple.
ConstantSP loopBody(Heap* heap, std::vector<ConstantSP>& args) {
    bool single = false;
    return tupleOf(eachCalls(heap, args, "loop", single));
}

// pcall and ploop: the calls of each and loop, on the worker threads when
// the function may run there (results in input order, the same as each's and
// loop's).
std::vector<ConstantSP> parallelCalls(Heap* heap, std::vector<ConstantSP>& args, const char* name, bool& single) {
    FunctionDefSP function = functionArgument(args[0], name);
    if (!runsOnWorkers(function)) return eachCalls(heap, args, name, single);
    checkPresent(args, name);
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    INDEX count = -1;
    for (const ConstantSP& a : rest) {
        if (!a->isVector()) continue;
        if (count >= 0 && a->size() != count)
            throw RuntimeException(std::string(name) + ": the vector arguments must have the same length.");
        count = a->size();
    }
    single = count < 0;
    if (single) return {function->call(heap, rest)};
    std::vector<ConstantSP> results(static_cast<size_t>(count));
    forTasks(count, true, [&](INDEX i) {
        std::vector<ConstantSP> callArgs;
        callArgs.reserve(rest.size());
        for (const ConstantSP& a : rest) callArgs.push_back(a->isVector() ? a->get(i) : a);
        results[static_cast<size_t>(i)] = function->call(heap, callArgs);
    });
    return results;
}

ConstantSP pcallBody(Heap* heap, std::vector<ConstantSP>& args) {
    bool single = false;
    std::vector<ConstantSP> results = parallelCalls(heap, args, "pcall", single);
    return single ? results[0] : collect(results);
}

ConstantSP ploopBody(Heap* heap, std::vector<ConstantSP>& args) {
    bool single = false;
    return tupleOf(parallelCalls(heap, args, "ploop", single));
}

// ---- rows and columns --------------------------------------------------------------

// byRow(func, m): func on each row of a matrix (each row of an array vector);
// byColumn(func, m): func on each column of a matrix (each column of a
// table). Scalar results form a vector, vector results of one type and
// length a matrix (a row or a column each), other results a tuple.
ConstantSP byRowBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args[0], "byRow");
    const ConstantSP& m = args[1];
    if (!m || !(m->isMatrix() || (m->isVector() && m->isArrayVector())))
        throw RuntimeException("byRow: the second argument must be a matrix or an array vector.");
    const INDEX rows = m->isMatrix() ? m->rows() : m->size();
    const Vector& v = static_cast<const Vector&>(*m);
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(rows));
    std::vector<ConstantSP> scratch;
    for (INDEX r = 0; r < rows; ++r) {
        scratch.clear();
        scratch.push_back(m->isMatrix() ? v.getRow(r) : v.get(r));
        results.push_back(function->call(heap, scratch));
    }
    return collect(results, DT_ANY, true, true);
}

ConstantSP byColumnBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args[0], "byColumn");
    const ConstantSP& m = args[1];
    if (!m || !(m->isMatrix() || m->isTable()))
        throw RuntimeException("byColumn: the second argument must be a matrix or a table.");
    const INDEX columns = m->columns();
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(columns));
    std::vector<ConstantSP> scratch;
    for (INDEX c = 0; c < columns; ++c) {
        scratch.clear();
        scratch.push_back(m->isMatrix() ? static_cast<const Vector&>(*m).getColumn(c)
                                        : static_cast<const Table&>(*m).getColumn(c));
        results.push_back(function->call(heap, scratch));
    }
    return collect(results, DT_ANY, true, false);
}

// ---- calls with arguments from values ----------------------------------------------

// partial(func, args...): func with its leading arguments fixed.
ConstantSP partialBody(Heap*, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args[0], "partial");
    checkPresent(args, "partial");
    std::vector<ConstantSP> fixed(args.begin() + 1, args.end());
    // The function keeps copies of its own of the containers it is given.
    for (ConstantSP& value : fixed)
        if (value && !value->isScalar()) value = ownedCopy(value);
    return Util::createPartialFunction(function, fixed);
}

// unifiedCall(func, args): func called with the elements of a tuple or vector
// as its arguments (a scalar is the one argument).
ConstantSP unifiedCallBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args[0], "unifiedCall");
    const ConstantSP& list = args[1];
    if (!list || !(list->isScalar() || list->isVector()))
        throw RuntimeException("unifiedCall: the second argument must be a tuple, a vector or a scalar.");
    std::vector<ConstantSP> callArgs;
    if (list->isScalar()) {
        callArgs.push_back(list);
    } else {
        callArgs.reserve(static_cast<size_t>(list->size()));
        for (INDEX i = 0; i < list->size(); ++i) callArgs.push_back(list->get(i));
    }
    return function->call(heap, callArgs);
}

// unifiedExpr(objs, ops): objs[0] ops[0] objs[1] ops[1] objs[2] ..., applied
// left to right (no precedence among the operators).
ConstantSP unifiedExprBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& objs = args[0];
    const ConstantSP& ops = args[1];
    if (!objs || !objs->isVector() || objs->size() == 0)
        throw RuntimeException("unifiedExpr: the first argument must be a non-empty tuple or vector of operands.");
    if (!ops || !(ops->isVector() || ops->isScalar()))
        throw RuntimeException("unifiedExpr: the second argument must be a tuple of binary functions.");
    const INDEX n = objs->size();
    const INDEX opCount = ops->isScalar() ? 1 : ops->size();
    if (opCount != n - 1)
        throw RuntimeException("unifiedExpr: " + std::to_string(n) + " operands need " + std::to_string(n - 1) +
                               " operators, not " + std::to_string(opCount) + ".");
    std::vector<ConstantSP> scratch;
    scratch.reserve(2);
    ConstantSP value = objs->get(0);
    for (INDEX i = 0; i + 1 < n; ++i) {
        FunctionDefSP op = functionArgument(ops->isScalar() ? ops : ops->get(i), "unifiedExpr", "operator");
        value = call2(op, heap, scratch, value, objs->get(i + 1));
    }
    return value;
}

// ---- accessors ---------------------------------------------------------------------

// eachAt(X, index): X[index] as indexing in a script gives it: the element(s)
// of a vector, tuple or matrix at the given positions (negative ones count
// from the end; one out of range is an error), the value(s) of a dictionary
// at the given keys, the column or row of a table.
ConstantSP eachAtBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || x->isScalar() || x->isSet())
        throw RuntimeException("eachAt: the first argument must be a vector, a tuple, a matrix, a dictionary or a table.");
    if (!args[1]) throw RuntimeException("eachAt: the index is empty.");
    std::vector<ConstantSP> operands{args[0], args[1]};
    return OperatorImp::at(heap, operands);
}

// asis(X): X itself, not copied.
ConstantSP asisBody(Heap*, std::vector<ConstantSP>& args) { return args[0]; }

const bool registeredHigherOrder = [] {
    const BuiltinEntry entries[] = {
        {"accumulate", &accumulateBody, 2, 3},      // as itertools.accumulate(X, func, initial=init)[1:] when init is given
        {"reduce", &reduceBody, 2, 3},              // as functools.reduce(func, X, init)
        {"eachLeft", &eachLeftBody, 3, 3},          // as [func(x, Y) for x in X]
        {"eachRight", &eachRightBody, 3, 3},        // as [func(X, y) for y in Y]
        {"eachPre", &eachPreBody, 2, 3},            // as [func(X[i], X[i-1]) ...], first pairs with pre
        {"eachPost", &eachPostBody, 2, 3},          // as [func(X[i], X[i+1]) ...], last pairs with post
        {"eachAt", &eachAtBody, 2, 2},              // as X[index]
        {"loop", &loopBody, 1, 128},                // as tuple(map(func, *args))
        {"pcall", &pcallBody, 1, 128},              // as each, on the worker threads
        {"ploop", &ploopBody, 1, 128},              // as loop, on the worker threads
        {"byRow", &byRowBody, 2, 2},                // as numpy.apply_along_axis(func, 1, m)
        {"byColumn", &byColumnBody, 2, 2},          // as numpy.apply_along_axis(func, 0, m)
        {"partial", &partialBody, 1, 128},          // as functools.partial(func, *args)
        {"unifiedCall", &unifiedCallBody, 2, 2},    // as func(*args)
        {"unifiedExpr", &unifiedExprBody, 2, 2},    // as functools.reduce over (operator, operand) pairs
        {"asis", &asisBody, 1, 1},                  // the argument itself
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
