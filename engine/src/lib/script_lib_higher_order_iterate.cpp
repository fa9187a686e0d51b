// Higher-order built-ins over sequences and sources: the linear recursion
// iterate, and map-reduce over local data sources (mr, and imr, its iterative
// form).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/linear_recursion.h"
#include "lib/script_lib.h"
#include "lib/script_lib_datasource.h"
#include "lib/script_lib_higher_order.h"
#include "lib/state_iterate.h"
#include "lib/key_arrays.h"
#include "lib/touched_keys.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace higher_order;

void checkNumeric(const ConstantSP& a, const char* what) {
    if (!a || !(a->isScalar() || a->isVector()) || a->getType() == DT_VOID || !isNumeric(*a))
        throw RuntimeException(std::string("iterate: the ") + what + " must be a numeric scalar or vector.");
}

// The initial values and coefficients of a call, checked: m of each.
void linearArguments(const ConstantSP& initArg, const ConstantSP& coeffsArg, std::vector<double>& init,
                     std::vector<double>& coeffs) {
    checkNumeric(initArg, "initial values");
    checkNumeric(coeffsArg, "coefficients");
    Doubles i(initArg, "iterate", "initial values");
    Doubles c(coeffsArg, "iterate", "coefficients");
    const INDEX m = c.size();
    if (m == 0) throw RuntimeException("iterate: the coefficients must not be empty.");
    if (i.size() != m)
        throw RuntimeException("iterate: the initial values and the coefficients must have the same length.");
    for (INDEX k = 0; k < m; ++k) {
        if (i[k] == NULL_DOUBLE) throw RuntimeException("iterate: the initial values must not be null.");
        if (c[k] == NULL_DOUBLE) throw RuntimeException("iterate: the coefficients must not be null.");
    }
    init.assign(i.data(), i.data() + m);
    coeffs.assign(c.data(), c.data() + m);
}

// iterate(init, coeffs, X): the linear recursion
//     y_i = x_i + coeffs[0] * y_{i-m} + ... + coeffs[m-1] * y_{i-1},
// whose window of the m previous outputs (oldest first) starts as init; a
// scalar init and coeffs make m = 1 (y_i = x_i + c * y_{i-1}). A null x_i
// gives a null y_i and leaves the window as it was. The result is a DOUBLE
// vector as long as X (a DOUBLE scalar for a scalar X).
ConstantSP iterateBody(Heap*, std::vector<ConstantSP>& args) {
    checkNumeric(args[2], "input");
    std::vector<double> window, coeffs;
    linearArguments(args[0], args[1], window, coeffs);
    Doubles x(args[2], "iterate", "input");
    const INDEX m = static_cast<INDEX>(coeffs.size());
    // The window as a ring over the m previous outputs; `head` is the oldest.
    INDEX head = 0;
    const INDEX n = x.size();
    double* out = nullptr;
    VectorSP result = doubleVector(n, out);
    for (INDEX i = 0; i < n; ++i)
        out[i] = x[i] == NULL_DOUBLE ? NULL_DOUBLE : linearStep(x[i], coeffs.data(), window.data(), m, head);
    if (args[2]->isScalar()) return result->get(0);
    return result;
}

// iterate kept by key for the reactive state engine: each key's ring of its
// m last outputs (flat, m slots a key) and the ring's head, -1 before the
// key's first row. The undo of a batch puts back the rings its keys had.
class LinearRecursion : public state_iterate::Recursion {
public:
    explicit LinearRecursion(const std::vector<ConstantSP>& args) {
        linearArguments(args[0], args[1], init_, coeffs_);
        m_ = static_cast<INDEX>(coeffs_.size());
    }

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        savedKeys_.clear();
        savedValues_.clear();
        const ConstantSP& input = rows[0];
        checkNumeric(input, "input");
        if (input->isVector() && input->size() != n)
            throw RuntimeException("iterate: the input must have one value per row.");
        Doubles x(input, "iterate", "input");
        const bool scalar = input->isScalar();
        if (heads_.size() < static_cast<size_t>(keyCount)) {
            growKeys(heads_, static_cast<size_t>(keyCount), INDEX(-1));
            growKeys(windows_, static_cast<size_t>(keyCount) * static_cast<size_t>(m_));
        }
        unsigned* marks = touched_.begin(keyCount);
        const unsigned stamp = touched_.stamp();
        double* out = nullptr;
        VectorSP result = doubleVector(n, out);
        for (INDEX i = 0; i < n; ++i) {
            const int k = keys[i];
            double* window = windows_.data() + static_cast<size_t>(k) * static_cast<size_t>(m_);
            if (marks[k] != stamp) {
                marks[k] = stamp;
                savedKeys_.emplace_back(k, heads_[static_cast<size_t>(k)]);
                savedValues_.insert(savedValues_.end(), window, window + m_);
            }
            INDEX& head = heads_[static_cast<size_t>(k)];
            if (head < 0) {
                std::copy(init_.begin(), init_.end(), window);
                head = 0;
            }
            const double v = x[scalar ? 0 : i];
            out[i] = v == NULL_DOUBLE ? NULL_DOUBLE : linearStep(v, coeffs_.data(), window, m_, head);
        }
        return result;
    }

    void dropKeys(int keyCount) override {
        cutKeys(heads_, static_cast<size_t>(keyCount));
        cutKeys(windows_, static_cast<size_t>(keyCount) * static_cast<size_t>(m_));
        touched_.dropKeys(keyCount);
    }
    void undo() override {
        for (size_t j = 0; j < savedKeys_.size(); ++j) {
            const auto k = static_cast<size_t>(savedKeys_[j].first);
            heads_[k] = savedKeys_[j].second;
            std::copy(savedValues_.begin() + static_cast<std::ptrdiff_t>(j * static_cast<size_t>(m_)),
                      savedValues_.begin() + static_cast<std::ptrdiff_t>((j + 1) * static_cast<size_t>(m_)),
                      windows_.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(m_)));
        }
        // Only a refused batch is undone: its saves go with it.
        decltype(savedKeys_)().swap(savedKeys_);
        decltype(savedValues_)().swap(savedValues_);
    }

    size_t memoryBytes() const override {
        return heads_.capacity() * sizeof(INDEX) + (windows_.capacity() + savedValues_.capacity()) * sizeof(double) +
               savedKeys_.capacity() * sizeof(std::pair<int, INDEX>);
    }

private:
    std::vector<double> init_, coeffs_;
    INDEX m_ = 1;
    std::vector<INDEX> heads_;
    std::vector<double> windows_;
    TouchedKeys touched_;
    std::vector<std::pair<int, INDEX>> savedKeys_;
    std::vector<double> savedValues_;
};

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
        // The rounds are as many as terminate asks for: each checks for a stop.
        checkInterrupt();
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

namespace state_iterate {
std::unique_ptr<Recursion> makeLinearRecursion(const std::vector<ConstantSP>& args) {
    return std::make_unique<LinearRecursion>(args);
}
}  // namespace state_iterate

}  // namespace lib
}  // namespace krv
