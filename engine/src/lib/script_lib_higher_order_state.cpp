// Built-ins over the states of a sequence: the neighbouring states of runs of
// equal values (prevState, nextState), a filter whose accepted values depend
// on a condition (conditionalFilter), and a series fed back through a
// function (stateIterate).
#include <cmath>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_higher_order.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using namespace higher_order;

// Whether element i equals element i - 1, for i in [1, n): fixed-width values
// compared in blocks of CHUNK, others by their text.
std::vector<char> sameAsPrevious(const Vector& v) {
    const INDEX n = v.size();
    std::vector<char> same(static_cast<size_t>(n > 0 ? n : 0), 0);
    const DATA_CATEGORY category = v.getCategory();
    const DATA_TYPE type = v.getType();
    if (category == INTEGRAL || category == TEMPORAL || category == LOGICAL) {
        long long buf[CHUNK];
        long long previous = 0;
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            const long long* p = v.getLongConst(start, len, buf);
            for (int k = 0; k < len; ++k) {
                if (start + k > 0) same[start + k] = p[k] == previous;
                previous = p[k];
            }
        }
    } else if (category == FLOATING && (type == DT_DOUBLE || type == DT_FLOAT)) {
        double buf[CHUNK];
        double previous = 0;
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            const double* p = v.getDoubleConst(start, len, buf);
            for (int k = 0; k < len; ++k) {
                if (start + k > 0) same[start + k] = p[k] == previous || (std::isnan(p[k]) && std::isnan(previous));
                previous = p[k];
            }
        }
    } else {
        std::string previous;
        for (INDEX i = 0; i < n; ++i) {
            std::string text = v.isNull(i) ? std::string() : v.getString(i);
            const bool null = v.isNull(i);
            if (i > 0) same[i] = text == previous && null == v.isNull(i - 1);
            previous.swap(text);
        }
    }
    return same;
}

// prevState(X) / nextState(X): consecutive equal values form one state; each
// element gets the value of the state before (after) its own, null for the
// first (last) state. A null is a value like the others: a run of nulls is a
// state.
ConstantSP neighbourState(const ConstantSP& x, const char* function, bool previous) {
    if (!x || !x->isVector() || x->getType() == DT_ANY || isArrayType(x->getType()))
        throw RuntimeException(std::string(function) + ": the argument must be a vector.");
    const Vector& v = static_cast<const Vector&>(*x);
    const INDEX n = v.size();
    const std::vector<char> same = sameAsPrevious(v);
    std::vector<int> index(static_cast<size_t>(n));
    if (previous) {
        INDEX runStart = 0, before = -1;
        for (INDEX i = 0; i < n; ++i) {
            if (i > 0 && !same[i]) {
                before = runStart;
                runStart = i;
            }
            index[i] = static_cast<int>(before);
        }
    } else {
        INDEX after = -1;  // walking back: the first element of the next run
        for (INDEX i = n - 1; i >= 0; --i) {
            if (i < n - 1 && !same[i + 1]) after = i + 1;
            index[i] = static_cast<int>(after);
        }
    }
    VectorSP positions = Util::createVector(DT_INT, 0, n);
    if (n > 0) positions->appendInt(index.data(), static_cast<int>(n));
    return v.get(positions);  // -1 gathers a null
}

ConstantSP prevStateBody(Heap*, std::vector<ConstantSP>& args) { return neighbourState(args[0], "prevState", true); }
ConstantSP nextStateBody(Heap*, std::vector<ConstantSP>& args) { return neighbourState(args[0], "nextState", false); }

// conditionalFilter(X, condition, filterMap): true where x_i is one of the
// values filterMap holds for condition_i (a scalar or a vector of accepted
// values per key), false elsewhere, for a condition that is no key and for a
// null x_i or condition_i.
ConstantSP conditionalFilterBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& condition = args[1];
    const ConstantSP& map = args[2];
    if (!x || !(x->isScalar() || x->isVector()) || x->getType() == DT_ANY)
        throw RuntimeException("conditionalFilter: the first argument must be a scalar or a vector.");
    if (!condition || !(condition->isScalar() || condition->isVector()) || condition->getType() == DT_ANY)
        throw RuntimeException("conditionalFilter: the condition must be a scalar or a vector.");
    if (!map || !map->isDictionary())
        throw RuntimeException("conditionalFilter: the filter map must be a dictionary.");
    if (x->isVector() && condition->isVector() && x->size() != condition->size())
        throw RuntimeException("conditionalFilter: X and the condition must have the same length.");
    const INDEX n = x->isVector() ? x->size() : condition->isVector() ? condition->size() : 1;
    std::vector<char> accepted(static_cast<size_t>(n), 0);
    ConstantSP keys = map->keys();
    const Dictionary& dict = static_cast<const Dictionary&>(*map);
    for (INDEX k = 0; k < keys->size(); ++k) {
        ConstantSP key = keys->get(k);
        std::vector<ConstantSP> eqArgs{condition, key};
        ConstantSP matches = OperatorImp::equal(heap, eqArgs);
        std::vector<ConstantSP> inArgs{x, dict.get(key)};
        ConstantSP member = OperatorImp::in(heap, inArgs);
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            for (int j = 0; j < len; ++j) {
                const INDEX i = start + j;
                const bool match = matches->isScalar() ? matches->getBool() == 1 : matches->getBool(i) == 1;
                const bool in = member->isScalar() ? member->getBool() == 1 : member->getBool(i) == 1;
                if (match && in) accepted[i] = 1;
            }
        }
    }
    for (INDEX i = 0; i < n; ++i)
        if (accepted[i] && ((x->isVector() ? x->isNull(i) : x->isNull()) ||
                            (condition->isVector() ? condition->isNull(i) : condition->isNull())))
            accepted[i] = 0;
    if (!x->isVector() && !condition->isVector()) return new Bool(accepted[0]);
    VectorSP out = Util::createVector(DT_BOOL, 0, n);
    if (n > 0) out->appendBool(accepted.data(), static_cast<int>(n));
    return out;
}

// stateIterate(X, initial, initialWindow, iterateFunc, combineCoeff): a
// series fed back through a function. The first initialWindow outputs are
// the first values of initial; after them y_k = a * f_k + b * x_k with
// (a, b) = combineCoeff and f_k the last value iterateFunc gives for the
// outputs y_0 .. y_{k-1} (a moving or cumulative function such as `v -> msum(v, 3)`;
// a scalar result is taken as it is). A null on either side gives a null
// output.
ConstantSP stateIterateBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "stateIterate";
    const ConstantSP& x = args[0];
    if (!x || !x->isVector() || x->isMatrix() || !isNumeric(*x) || isArrayType(x->getType()))
        throw RuntimeException("stateIterate: X must be a numeric vector.");
    Doubles xs(x, fn, "X");
    const INDEX n = xs.size();
    const ConstantSP& w = args[2];
    if (!w || !w->isScalar() || w->getCategory() != INTEGRAL || w->isNull() || w->getLong() < 1)
        throw RuntimeException("stateIterate: initialWindow must be a positive integer.");
    const INDEX window = static_cast<INDEX>(std::min<long long>(w->getLong(), n));
    const ConstantSP& initial = args[1];
    if (!initial || !(initial->isVector() || initial->isScalar()) || initial->isMatrix() || !isNumeric(*initial))
        throw RuntimeException("stateIterate: initial must be a numeric scalar or vector.");
    Doubles init(initial, fn, "initial");
    if (initial->isVector() && init.size() < window)
        throw RuntimeException("stateIterate: initial must hold at least initialWindow values.");
    FunctionDefSP f = functionArgument(args[3], fn, "fourth");
    const ConstantSP& coeff = args[4];
    if (!coeff || !coeff->isVector() || coeff->size() != 2 || !isNumeric(*coeff))
        throw RuntimeException("stateIterate: combineCoeff must be a numeric vector of two values.");
    Doubles c(coeff, fn, "combineCoeff");
    if (c[0] == NULL_DOUBLE || c[1] == NULL_DOUBLE) throw RuntimeException("stateIterate: combineCoeff must not hold nulls.");
    double* y;
    VectorSP out = doubleVector(n, y);
    for (INDEX i = 0; i < window; ++i) y[i] = init[initial->isScalar() ? 0 : i];
    std::vector<ConstantSP> callArgs(1);
    for (INDEX k = window; k < n; ++k) {
        double* prefix;
        VectorSP before = doubleVector(k, prefix);
        std::copy(y, y + k, prefix);
        callArgs.assign(1, before);
        ConstantSP r = f->call(heap, callArgs);
        double fk;
        if (r && r->isScalar() && isNumeric(*r)) {
            fk = r->isNull() ? NULL_DOUBLE : r->getDouble();
        } else if (r && r->isVector() && !r->isMatrix() && r->size() == k && isNumeric(*r)) {
            fk = r->isNull(k - 1) ? NULL_DOUBLE : r->getDouble(k - 1);
        } else {
            throw RuntimeException("stateIterate: iterateFunc must give a number or a numeric vector of its input's length.");
        }
        y[k] = fk == NULL_DOUBLE || xs[k] == NULL_DOUBLE ? NULL_DOUBLE : c[0] * fk + c[1] * xs[k];
    }
    return out;
}

const bool registeredHigherOrderState = [] {
    const BuiltinEntry entries[] = {
        {"prevState", &prevStateBody, 1, 1},                    // the value of the run of equal values before each run
        {"nextState", &nextStateBody, 1, 1},                    // the value of the run after each run
        {"conditionalFilter", &conditionalFilterBody, 3, 3},    // as [x in filterMap[c] for x, c in zip(X, condition)]
        {"stateIterate", &stateIterateBody, 5, 5},  // y_k = a * func(y[:k])[-1] + b * x_k after the initial outputs
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
