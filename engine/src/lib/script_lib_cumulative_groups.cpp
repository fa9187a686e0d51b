// Running totals and counts of groups whose members move: each row is an
// event of one item (an order, a position) that now belongs to a group with
// a cumulative value, and before it belonged to a previous group with a
// previous cumulative value. The item leaves its previous group and joins
// its new one, and every row gives the totals of all groups after it.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "krv/array_vector.h"
#include "core/int_overflow.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

int groupCountArgument(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 1 ||
        v->getLong() > 1000000)
        throw RuntimeException(std::string(function) + ": groupCount must be a positive integer (at most 1000000).");
    return static_cast<int>(v->getLong());
}

// Group numbers as LONG (nulls NULL_LONG): a vector of n rows or a scalar.
std::vector<long long> groupsOf(const ConstantSP& v, INDEX n, int groups, const char* function, const char* what) {
    if (!v || !(v->isScalar() || v->isVector()) || !(v->getCategory() == INTEGRAL || v->getType() == DT_VOID) ||
        isArrayType(v->getType()))
        throw RuntimeException(std::string(function) + ": " + what + " must be an integral scalar or vector.");
    std::vector<long long> out(static_cast<size_t>(n));
    if (v->isScalar()) {
        std::fill(out.begin(), out.end(), v->isNull() ? NULL_LONG : v->getLong());
    } else {
        if (v->size() != n)
            throw RuntimeException(std::string(function) + ": " + what + " must have the length of the other arguments.");
        const Vector& vec = static_cast<const Vector&>(*v);
        for (INDEX s = 0; s < n; s += CHUNK) vec.getLong(s, static_cast<int>(std::min<INDEX>(CHUNK, n - s)), out.data() + s);
    }
    for (long long g : out) {
        if (g != NULL_LONG && (g < 0 || g >= groups))
            throw RuntimeException(std::string(function) + ": " + what + " must hold group numbers from 0 to groupCount - 1.");
    }
    return out;
}

INDEX lengthOf(const std::vector<ConstantSP>& args, size_t count) {
    INDEX n = 1;
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (args[i] && args[i]->isVector()) {
            if (!any) n = args[i]->size();
            any = true;
        }
    }
    return n;
}

// An array vector of n rows of g values each from `values` (n * g of them).
ConstantSP rowsOfGroups(const VectorSP& values, INDEX n, int g) {
    VectorSP ends = Util::createVector(DT_INT, n);
    int* e = static_cast<int*>(ends->getDataArray());
    for (INDEX r = 0; r < n; ++r) e[r] = static_cast<int>((r + 1) * static_cast<long long>(g));
    return new FastArrayVector(ends, values);
}

void checkSize(INDEX n, int g, const char* function) {
    if (static_cast<long long>(n) * g > MAX_VECTOR_SIZE)
        throw RuntimeException(std::string(function) + ": the result would hold more values than a vector can.");
}

// dynamicGroupCumsum(cumValue, prevCumValue, membership, prevMembership, groupCount):
// before row i's totals, the item's previous cumulative value leaves its
// previous group and its cumulative value joins its group (a null group or
// value changes nothing). Integral values give LONG totals, others DOUBLE.
ConstantSP dynamicGroupCumsumBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "dynamicGroupCumsum";
    const int g = groupCountArgument(args[4], fn);
    const INDEX n = lengthOf(args, 4);
    checkSize(n, g, fn);
    std::vector<long long> to = groupsOf(args[2], n, g, fn, "membership");
    std::vector<long long> from = groupsOf(args[3], n, g, fn, "prevMembership");
    for (int k = 0; k < 2; ++k) {
        const ConstantSP& v = args[k];
        if (!v || !(v->isScalar() || v->isVector()) || !(isNumeric(*v) || v->getType() == DT_VOID) ||
            isArrayType(v->getType()) || (v->isVector() && v->size() != n))
            throw RuntimeException(std::string(fn) + ": " + (k == 0 ? "cumValue" : "prevCumValue") +
                                   " must be a numeric scalar or vector of the arguments' length.");
    }
    const bool integral = (args[0]->getCategory() == INTEGRAL || args[0]->getCategory() == LOGICAL) &&
                          (args[1]->getCategory() == INTEGRAL || args[1]->getCategory() == LOGICAL ||
                           args[1]->getType() == DT_VOID);
    auto column = [n](const ConstantSP& v, auto* out) {
        using T = std::remove_pointer_t<decltype(out)>;
        constexpr bool floating = std::is_same<T, double>::value;
        if (v->isScalar()) {
            T one = v->isNull() ? (floating ? NULL_DOUBLE : NULL_LONG)
                                : (floating ? static_cast<T>(v->getDouble()) : static_cast<T>(v->getLong()));
            std::fill(out, out + n, one);
            return;
        }
        const Vector& vec = static_cast<const Vector&>(*v);
        for (INDEX s = 0; s < n; s += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - s));
            if constexpr (floating)
                vec.getDouble(s, len, out + s);
            else
                vec.getLong(s, len, out + s);
        }
    };
    if (integral) {
        std::vector<long long> now(static_cast<size_t>(n)), before(static_cast<size_t>(n));
        column(args[0], now.data());
        column(args[1], before.data());
        VectorSP values = Util::createVector(DT_LONG, static_cast<INDEX>(static_cast<long long>(n) * g));
        long long* o = static_cast<long long*>(values->getDataArray());
        // Every total is exact or the call fails.
        std::vector<long long> totals(static_cast<size_t>(g), 0);
        for (INDEX r = 0; r < n; ++r) {
            bool wrapped = false;
            if (from[r] != NULL_LONG && before[r] != NULL_LONG) {
                long long& t = totals[from[r]];
                wrapped |= __builtin_sub_overflow(t, before[r], &t) | (t == NULL_LONG);
            }
            if (to[r] != NULL_LONG && now[r] != NULL_LONG) {
                long long& t = totals[to[r]];
                wrapped |= __builtin_add_overflow(t, now[r], &t) | (t == NULL_LONG);
            }
            if (wrapped) throwIntegerOverflow(fn, DT_LONG);
            std::copy(totals.begin(), totals.end(), o + static_cast<size_t>(r) * g);
        }
        return rowsOfGroups(values, n, g);
    }
    std::vector<double> now(static_cast<size_t>(n)), before(static_cast<size_t>(n));
    column(args[0], now.data());
    column(args[1], before.data());
    double* o;
    VectorSP values = doubleVector(static_cast<INDEX>(static_cast<long long>(n) * g), o);
    values->setNullFlag(false);
    std::vector<double> totals(static_cast<size_t>(g), 0.0);
    for (INDEX r = 0; r < n; ++r) {
        if (from[r] != NULL_LONG && before[r] != NULL_DOUBLE) totals[from[r]] -= before[r];
        if (to[r] != NULL_LONG && now[r] != NULL_DOUBLE) totals[to[r]] += now[r];
        std::copy(totals.begin(), totals.end(), o + static_cast<size_t>(r) * g);
    }
    return rowsOfGroups(values, n, g);
}

// dynamicGroupCumcount(membership, prevMembership, groupCount): the number
// of items in each group after each row (an item leaves its previous group
// and joins its group; null groups change nothing).
ConstantSP dynamicGroupCumcountBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "dynamicGroupCumcount";
    const int g = groupCountArgument(args[2], fn);
    const INDEX n = lengthOf(args, 2);
    checkSize(n, g, fn);
    std::vector<long long> to = groupsOf(args[0], n, g, fn, "membership");
    std::vector<long long> from = groupsOf(args[1], n, g, fn, "prevMembership");
    VectorSP values = Util::createVector(DT_INT, static_cast<INDEX>(static_cast<long long>(n) * g));
    int* o = static_cast<int*>(values->getDataArray());
    std::vector<int> counts(static_cast<size_t>(g), 0);
    for (INDEX r = 0; r < n; ++r) {
        if (from[r] != NULL_LONG) --counts[from[r]];
        if (to[r] != NULL_LONG) ++counts[to[r]];
        std::copy(counts.begin(), counts.end(), o + static_cast<size_t>(r) * g);
    }
    return rowsOfGroups(values, n, g);
}

const bool registeredCumulativeGroups = [] {
    const BuiltinEntry entries[] = {
        // as pandas `pivot(cumValue).diff()` summed by group: each group's running total of its members' values
        {"dynamicGroupCumsum", &dynamicGroupCumsumBody, 5, 5},
        // each group's running count of members, as a running `value_counts()` of the members' latest groups
        {"dynamicGroupCumcount", &dynamicGroupCumcountBody, 3, 3},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
