// Time-based windows that apply a function: tmoving(func, T, funcArgs,
// window) calls func on each row's window (T[i] - window, T[i]];
// twindow(func, funcArgs, T, range) on the rows whose time lies in
// [T[i] + range[0], T[i] + range[1]], later rows included. funcArgs is one
// vector or a tuple of them, each of T's length; a scalar goes whole to
// every call. Each call gives one scalar of the result.
#include <numeric>
#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "lib/range_aggregates.h"
#include "lib/script_lib_timewindow.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace timewindow {
namespace {

FunctionDefSP functionArgument(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": func must be a function.");
    return FunctionDefSP(def);
}

// The function's arguments: a tuple spreads into several, anything else is one.
std::vector<ConstantSP> functionArguments(const ConstantSP& value, const char* function) {
    if (!value) throw RuntimeException(std::string(function) + ": funcArgs is empty.");
    std::vector<ConstantSP> out;
    if (value->isVector() && value->getType() == DT_ANY) {
        for (INDEX k = 0; k < value->size(); ++k) out.push_back(value->get(k));
    } else {
        out.push_back(value);
    }
    return out;
}

// The length every vector argument shares (-1 without vector arguments).
INDEX sharedLength(const std::vector<ConstantSP>& values, const char* function) {
    INDEX length = -1;
    for (const ConstantSP& v : values) {
        if (!v->isVector()) continue;
        if (length >= 0 && v->size() != length) {
            throw RuntimeException(std::string(function) + ": the vectors of funcArgs must have the same length.");
        }
        length = v->size();
    }
    if (length < 0) throw RuntimeException(std::string(function) + ": funcArgs must hold a vector.");
    return length;
}

// func on the rows [from[i], to[i]) of each vector argument, for each row i:
// a built-in aggregate with a running form computes every window at a cost
// that does not grow with the window's rows; any other function is called
// once per row.
ConstantSP applyOverWindows(Heap* heap, const FunctionDefSP& func, const std::vector<ConstantSP>& arguments,
                            const std::vector<INDEX>& from, const std::vector<INDEX>& to, const char* function) {
    const INDEX rows = static_cast<INDEX>(from.size());
    std::vector<ConstantSP> call(arguments.size());
    auto callOn = [&](INDEX i) {
        for (size_t k = 0; k < arguments.size(); ++k) {
            call[k] = arguments[k]->isVector()
                          ? static_cast<const Vector*>(arguments[k].get())->getSubVector(from[i], to[i] - from[i])
                          : arguments[k];
        }
        std::vector<ConstantSP> args(call);
        return func->call(heap, args);
    };
    if (func->getFunctionDefType() == SYSTEM_FUNC)
        if (ConstantSP out = ranges::aggregate(func->getName(), arguments, from, to, callOn)) return out;
    std::vector<ConstantSP> results(static_cast<size_t>(rows));
    const BlockChecks checks;
    for (INDEX i = 0; i < rows; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        results[i] = callOn(i);
    }
    return scalarResults(results, function);
}

ConstantSP tmovingBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP func = functionArgument(args[0], "tmoving");
    std::vector<ConstantSP> arguments = functionArguments(args[2], "tmoving");
    const INDEX n = sharedLength(arguments, "tmoving");
    Times t(args[1], args[3], n, "tmoving");
    std::vector<INDEX> first(static_cast<size_t>(n)), last(static_cast<size_t>(n));
    scan(
        t, [](INDEX) {}, [](INDEX) {}, [&](INDEX i, INDEX start) { first[i] = start; });
    std::iota(last.begin(), last.end(), 1);
    return applyOverWindows(heap, func, arguments, first, last, "tmoving");
}

ConstantSP twindowBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP func = functionArgument(args[0], "twindow");
    std::vector<ConstantSP> arguments = functionArguments(args[1], "twindow");
    const INDEX n = sharedLength(arguments, "twindow");
    Times t(args[2], ConstantSP(), n, "twindow");
    const ConstantSP& range = args[3];
    if (!range || !(range->isPair() || range->isVector()) || range->size() != 2) {
        throw RuntimeException("twindow: range must be a pair of two offsets.");
    }
    const long long low = durationInUnit(range->get(0), t.type(), "twindow", false);
    const long long high = durationInUnit(range->get(1), t.type(), "twindow", false);
    if (low > high) throw RuntimeException("twindow: the range's first offset must not pass its second.");
    const long long* time = t.data();
    // Both bounds only move forward as the times grow.
    INDEX begin = 0, end = 0;
    std::vector<INDEX> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        const __int128 lo = static_cast<__int128>(time[i]) + low, hi = static_cast<__int128>(time[i]) + high;
        while (begin < n && time[begin] < lo) ++begin;
        if (end < begin) end = begin;
        while (end < n && time[end] <= hi) ++end;
        from[i] = begin;
        to[i] = end;
    }
    return applyOverWindows(heap, func, arguments, from, to, "twindow");
}

const bool registeredTimewindowCall = [] {
    const BuiltinEntry entries[] = {
        {"tmoving", &tmovingBody, 4, 4},  // as pandas `Series.rolling('5s').apply(func)`
        {"twindow", &twindowBody, 4, 4},  // as pandas `rolling` with a forward-looking indexer over [t + a, t + b]
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace timewindow
}  // namespace lib
}  // namespace krv
