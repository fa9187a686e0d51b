// Higher-order built-ins over sequences and sources: the linear recursion
// iterate, and map-reduce over local data sources (mr, and imr, its iterative
// form).
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_datasource.h"
#include "lib/script_lib_higher_order.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace higher_order;

// iterate(init, coeffs, X): the linear recursion
//     y_i = x_i + coeffs[0] * y_{i-m} + ... + coeffs[m-1] * y_{i-1},
// whose window of the m previous outputs (oldest first) starts as init; a
// scalar init and coeffs make m = 1 (y_i = x_i + c * y_{i-1}). A null x_i
// gives a null y_i and leaves the window as it was. The result is a DOUBLE
// vector as long as X (a DOUBLE scalar for a scalar X).
ConstantSP iterateBody(Heap*, std::vector<ConstantSP>& args) {
    for (int k = 0; k < 3; ++k) {
        static const char* const names[] = {"initial values", "coefficients", "input"};
        const ConstantSP& a = args[k];
        if (!a || !(a->isScalar() || a->isVector()) || a->getType() == DT_VOID || !isNumeric(*a))
            throw RuntimeException(std::string("iterate: the ") + names[k] + " must be a numeric scalar or vector.");
    }
    Doubles init(args[0], "iterate", "initial values");
    Doubles coeffs(args[1], "iterate", "coefficients");
    Doubles x(args[2], "iterate", "input");
    const INDEX m = coeffs.size();
    if (m == 0) throw RuntimeException("iterate: the coefficients must not be empty.");
    if (init.size() != m)
        throw RuntimeException("iterate: the initial values and the coefficients must have the same length.");
    for (INDEX k = 0; k < m; ++k) {
        if (init[k] == NULL_DOUBLE) throw RuntimeException("iterate: the initial values must not be null.");
        if (coeffs[k] == NULL_DOUBLE) throw RuntimeException("iterate: the coefficients must not be null.");
    }
    // The window as a ring over the m previous outputs; `head` is the oldest.
    std::vector<double> window(init.data(), init.data() + m);
    INDEX head = 0;
    const INDEX n = x.size();
    double* out = nullptr;
    VectorSP result = doubleVector(n, out);
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] == NULL_DOUBLE) {
            out[i] = NULL_DOUBLE;
            continue;
        }
        double y = x[i];
        if (m == 1) {
            y += coeffs[0] * window[0];
            window[0] = y;
        } else {
            for (INDEX k = 0, slot = head; k < m; ++k, slot = slot + 1 == m ? 0 : slot + 1)
                y += coeffs[k] * window[slot];
            window[head] = y;  // the oldest leaves, the newest takes its place
            head = head + 1 == m ? 0 : head + 1;
        }
        out[i] = y;
    }
    if (args[2]->isScalar()) return result->get(0);
    return result;
}

// ---- map-reduce over local data sources ---------------------------------------------

// The data sources of mr and imr: the elements of a tuple or vector, or one
// data source, table (or other value) as the only source.
std::vector<ConstantSP> sourcesOf(const ConstantSP& ds, const char* function) {
    if (!ds) throw RuntimeException(std::string(function) + ": the data sources are empty.");
    std::vector<ConstantSP> sources;
    if (ds->isVector()) {
        sources.reserve(static_cast<size_t>(ds->size()));
        for (INDEX i = 0; i < ds->size(); ++i) sources.push_back(ds->get(i));
    } else {
        sources.push_back(ds);
    }
    if (sources.empty()) throw RuntimeException(std::string(function) + ": there is no data source.");
    return sources;
}

// The map results folded by reduceFunc (a tuple of them without one), then
// passed through finalFunc when there is one.
ConstantSP reduceAndFinish(Heap* heap, std::vector<ConstantSP>& mapped, const std::vector<ConstantSP>& args,
                           size_t reduceAt, size_t finalAt, const char* function) {
    ConstantSP value;
    if (given(args, reduceAt)) {
        FunctionDefSP reducer = functionArgument(args[reduceAt], function, "reduce function");
        std::vector<ConstantSP> scratch;
        scratch.reserve(2);
        value = mapped[0];
        for (size_t i = 1; i < mapped.size(); ++i) value = call2(reducer, heap, scratch, value, mapped[i]);
    } else {
        value = tupleOf(mapped);
    }
    if (given(args, finalAt)) {
        FunctionDefSP finisher = functionArgument(args[finalAt], function, "final function");
        std::vector<ConstantSP> one{value};
        value = finisher->call(heap, one);
    }
    return value;
}

// mapFunc on the rows of every source (a data source runs first; another
// value is passed as it is), on the worker threads when mapFunc may run
// there; the results in the sources' order.
std::vector<ConstantSP> mapSources(Heap* heap, const std::vector<ConstantSP>& sources, const FunctionDefSP& mapper,
                                   const ConstantSP* state) {
    std::vector<ConstantSP> mapped(sources.size());
    forTasks(static_cast<INDEX>(sources.size()), runsOnWorkers(mapper), [&](INDEX i) {
        std::vector<ConstantSP> callArgs{runSource(heap, sources[i])};
        if (state) callArgs.push_back(*state);
        mapped[i] = mapper->call(heap, callArgs);
    });
    return mapped;
}

// mr(ds, mapFunc, [reduceFunc], [finalFunc]): mapFunc on every data source,
// the results folded in the sources' order by reduceFunc and finished by
// finalFunc.
ConstantSP mrBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> sources = sourcesOf(args[0], "mr");
    FunctionDefSP mapper = functionArgument(args[1], "mr", "map function");
    std::vector<ConstantSP> mapped = mapSources(heap, sources, mapper, nullptr);
    return reduceAndFinish(heap, mapped, args, 2, 3, "mr");
}

// imr(ds, initValue, mapFunc, reduceFunc, finalFunc, terminateFunc): rounds
// of mr in which mapFunc(source, state) sees the state of the round before
// (initValue in the first); the round's finished value becomes the new state.
// The rounds end when terminateFunc(previous state, new state) is true, and
// the last state is the result. reduceFunc and finalFunc may be NULL.
ConstantSP imrBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> sources = sourcesOf(args[0], "imr");
    if (!args[1]) throw RuntimeException("imr: the initial value is empty.");
    FunctionDefSP mapper = functionArgument(args[2], "imr", "map function");
    FunctionDefSP terminate = functionArgument(args[5], "imr", "terminate function");
    ConstantSP state = args[1];
    std::vector<ConstantSP> scratch;
    for (;;) {
        std::vector<ConstantSP> mapped = mapSources(heap, sources, mapper, &state);
        ConstantSP next = reduceAndFinish(heap, mapped, args, 3, 4, "imr");
        ConstantSP done = call2(terminate, heap, scratch, state, next);
        if (!done || !done->isScalar() || done->getCategory() != LOGICAL)
            throw RuntimeException("imr: the terminate function must return a boolean scalar.");
        state = next;
        if (!done->isNull() && done->getBool()) return state;
    }
}

const bool registeredHigherOrderIterate = [] {
    const BuiltinEntry entries[] = {
        {"iterate", &iterateBody, 3, 3},  // as scipy.signal.lfilter([1], [1, -coeffs[::-1]...], X) from init
        {"mr", &mrBody, 2, 4},            // as functools.reduce(reduceFunc, pool.map(mapFunc, ds)), then finalFunc
        {"imr", &imrBody, 6, 6},          // rounds of mr feeding each round's result to the next
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
