// The common aggregates of the grouping functions (sum, avg, count, min,
// max, first, last) in one pass over all rows: over given group codes, or,
// for groupby of one integral key of a small range, over the key's values
// directly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"
#include "lib/script_lib_grouping.h"

namespace krv {
namespace lib {

// The common aggregates of one numeric (or, for count/first/last, any)
// vector per group, in one pass over the rows; empty when not one of them.
ConstantSP fastAggregate(const std::string& f, const ConstantSP& x, const std::vector<INDEX>& codes, INDEX groups,
                         const CodeRows& members) {
    // x must have no more rows than codes, as both are read by the same row number. An empty
    // result is not an error: it tells the caller to call the function group by group.
    const DATA_CATEGORY c = x->getCategory();
    const bool isNum = c == INTEGRAL || c == LOGICAL || c == FLOATING || c == DENARY;
    const bool integral = (c == INTEGRAL || c == LOGICAL) && x->getType() != DT_SYMBOL;
    if (f == "first" || f == "last") {
        std::vector<INDEX> at(static_cast<size_t>(groups));
        for (INDEX g = 0; g < groups; ++g) {
            const INDEX b = members.offsets[g], e = members.offsets[g + 1];
            // Reads members, so the caller must have filled it for first and last; the other
            // aggregates use only the codes. Rows are in row order within a group, so its two ends
            // are the first and last rows, nulls included. An empty group gives -1, which
            // gatherRows turns into a null.
            at[g] = b == e ? -1 : members.rows[f == "first" ? b : e - 1];
        }
        return gatherRows(x, at);
    }
    if (f == "count" && !isNum) {
        VectorSP out = Util::createVector(DT_INT, groups);
        auto* p = static_cast<INDEX*>(out->getDataArray());
        std::fill(p, p + groups, 0);
        const INDEX n = x->size();
        for (INDEX r = 0; r < n; ++r)
            if (codes[r] >= 0 && !x->isNull(r)) ++p[codes[r]];
        return out;
    }
    if (!isNum) return ConstantSP();
    const Vector& v = static_cast<const Vector&>(*x);
    const INDEX n = v.size();
    // Decimal sums and extremes by the units: exact, in the values' type and scale.
    if (c == DENARY && !x->isMatrix() && (f == "sum" || f == "min" || f == "max")) {
        if (f == "sum") return dec::groupSums(v, codes, groups);
        return gatherRows(x, dec::groupExtremeRows(v, codes, groups, f == "max"));
    }
    std::vector<INDEX> counts(static_cast<size_t>(groups), 0);
    if (f == "sum" && integral) {
        // Totals are kept unsigned, where overflow wraps modulo 2^64 instead of being undefined,
        // and are read back as signed at the end. addChecked reports through wrapped, one flag for
        // all groups, so a single overflowing group sends every group through the second pass.
        std::vector<unsigned long long> sums(static_cast<size_t>(groups), 0);
        bool wrapped = false;
        long long buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min(CHUNK, n - start));
            const long long* p = v.getLongConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                // p[i] is row start + i of the vector: the pointer restarts with each chunk, while
                // codes is indexed over the whole length.
                const INDEX g = codes[start + i];
                if (g < 0 || p[i] == NULL_LONG) continue;
                agg::addChecked(sums[g], static_cast<unsigned long long>(p[i]), wrapped);
                ++counts[g];
            }
        }
        VectorSP out = Util::createVector(DT_LONG, groups);
        auto* p = static_cast<long long*>(out->getDataArray());
        if (wrapped) {
            // A running total wrapped: the sums again in 128 bits, exact or refused.
            std::vector<agg::Wide> wide(static_cast<size_t>(groups), 0);
            for (INDEX start = 0; start < n; start += CHUNK) {
                const int len = static_cast<int>(std::min(CHUNK, n - start));
                const long long* q = v.getLongConst(start, len, buf);
                for (int i = 0; i < len; ++i) {
                    const INDEX g = codes[start + i];
                    if (g >= 0 && q[i] != NULL_LONG) wide[g] += q[i];
                }
            }
            for (INDEX g = 0; g < groups; ++g) p[g] = agg::longOrOverflow(wide[g], counts[g] > 0, "sum", x->getType());
        } else {
            for (INDEX g = 0; g < groups; ++g)
                p[g] = agg::longOrOverflow(static_cast<long long>(sums[g]), counts[g] > 0, "sum", x->getType());
        }
        // The values were written straight into the array, and a group without values has no sum,
        // so the vector is marked as possibly holding nulls without looking for one.
        out->setNullFlag(true);
        return out;
    }
    if (f == "sum" || f == "avg" || f == "count") {
        // Handles sums of floating values, and avg and count of all numeric values. Nulls and NaN
        // are both skipped: 2, null, 4 in one group gives sum 6, count 2 and avg 3. A group with
        // nothing counted gets a null for sum and avg, but 0 for count.
        std::vector<double> sums(static_cast<size_t>(groups), 0.0);
        double buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min(CHUNK, n - start));
            const double* p = v.getDoubleConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                const INDEX g = codes[start + i];
                if (g < 0 || p[i] == NULL_DOUBLE || std::isnan(p[i])) continue;
                sums[g] += p[i];
                ++counts[g];
            }
        }
        if (f == "count") {
            VectorSP out = Util::createVector(DT_INT, groups);
            if (groups > 0) std::copy(counts.begin(), counts.end(), static_cast<INDEX*>(out->getDataArray()));
            return out;
        }
        double* p;
        VectorSP out = doubleVector(groups, p);
        for (INDEX g = 0; g < groups; ++g)
            p[g] = counts[g] == 0 ? NULL_DOUBLE : (f == "sum" ? sums[g] : sums[g] / counts[g]);
        return out;
    }
    if (f == "min" || f == "max") {
        const bool isMax = f == "max";
        // Remembers the row of the extreme, not just its value, so that gatherRows can return it
        // in x's own type. best[g] < 0 marks a group that has no value yet; without that test the
        // starting 0.0 would compete as a value. The comparison is strict, so the earliest row
        // wins a tie.
        std::vector<INDEX> best(static_cast<size_t>(groups), -1);
        std::vector<double> bestValue(static_cast<size_t>(groups), 0.0);
        double buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min(CHUNK, n - start));
            const double* p = v.getDoubleConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                const INDEX g = codes[start + i];
                if (g < 0 || p[i] == NULL_DOUBLE || std::isnan(p[i])) continue;
                if (best[g] < 0 || (isMax ? p[i] > bestValue[g] : p[i] < bestValue[g])) {
                    best[g] = start + i;
                    bestValue[g] = p[i];
                }
            }
        }
        return gatherRows(x, best);
    }
    return ConstantSP();
}


namespace {

// groupby of one integral key of a small range with a common aggregate:
// the groups are the key's values less the smallest (so in key order),
// aggregated in the same pass that finds them, with no hashing. False when
// it does not apply.
template <class U>
bool slotAggregate(const U* p, INDEX n, const std::string& f, const ConstantSP& x, DATA_TYPE keyType,
                   ConstantSP& keys, ConstantSP& values) {
    const U null = nullOf<U>();
    // The null is the smallest unit: it never wins the maximum, and reads
    // as the largest for the minimum (branch-free, so the loop vectorises).
    const U top = std::numeric_limits<U>::max();
    // For keys 5, null, 3 this ends with lo 3 and hi 5. When there are no rows or only null keys,
    // hi stays at the null, which is how the lines below see that there is nothing to group.
    U lo = top, hi = null;
    for (INDEX i = 0; i < n; ++i) {
        const U v = p[i];
        lo = std::min(lo, v == null ? top : v);
        hi = std::max(hi, v);
    }
    // The difference is taken in unsigned arithmetic because hi - lo can exceed the signed range
    // when the keys lie far apart on both sides of zero.
    const bool any = hi != null;
    const unsigned long long span =
        any ? static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) : 0;
    // Bounds the memory: there are at most as many slots as rows, or 65536 for shorter inputs. Ten
    // rows with keys 0 and 65535 are accepted, with keys 0 and 65536 they are refused and the
    // caller groups by hashing.
    if (span >= static_cast<unsigned long long>(std::max<INDEX>(n, 1 << 16))) return false;
    const size_t slots = any ? static_cast<size_t>(span) + 1 : 0;
    const Vector& v = static_cast<const Vector&>(*x);
    const DATA_CATEGORY c = x->getCategory();
    const bool integral = (c == INTEGRAL || c == LOGICAL) && x->getType() != DT_SYMBOL;
    const bool longSum = f == "sum" && integral;
    const bool extreme = f == "min" || f == "max", isMax = f == "max";
    // rowsIn counts the rows of a key and counts only those with a usable value. Both are needed:
    // a key whose values are all null must still appear in the result, with a null or a count of
    // 0. For min and max, sums holds the best value so far.
    std::vector<INDEX> rowsIn(slots, 0), counts(slots, 0), best(extreme ? slots : 0, -1);
    std::vector<double> sums(longSum ? 0 : slots, 0.0);
    std::vector<unsigned long long> longSums(longSum ? slots : 0, 0);
    bool wrapped = false;
    // Key less smallest key: with lo 3, key 5 goes to slot 2. Null keys must be skipped before
    // calling this, as the null lies below lo and would give an index far outside the slots.
    const auto slotOf = [&](U k) { return static_cast<size_t>(static_cast<long long>(k) - static_cast<long long>(lo)); };
    double dbuf[CHUNK];
    long long lbuf[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min(CHUNK, n - start));
        const U* k = p + start;
        if (longSum) {
            const long long* q = v.getLongConst(start, len, lbuf);
            for (int i = 0; i < len; ++i) {
                if (k[i] == null) continue;
                const size_t slot = slotOf(k[i]);
                ++rowsIn[slot];
                if (q[i] == NULL_LONG) continue;
                agg::addChecked(longSums[slot], static_cast<unsigned long long>(q[i]), wrapped);
                ++counts[slot];
            }
            continue;
        }
        const double* q = v.getDoubleConst(start, len, dbuf);
        if (!extreme) {
            for (int i = 0; i < len; ++i) {
                if (k[i] == null) continue;
                const size_t slot = slotOf(k[i]);
                ++rowsIn[slot];
                const double d = q[i];
                const bool valid = d != NULL_DOUBLE && d == d;  // d == d: not NaN
                // Adds 0.0 and a count of 0 for a null or NaN instead of branching around it, so
                // sums and counts stay in step.
                sums[slot] += valid ? d : 0.0;
                counts[slot] += valid;
            }
            continue;
        }
        for (int i = 0; i < len; ++i) {
            if (k[i] == null) continue;
            const size_t slot = slotOf(k[i]);
            ++rowsIn[slot];
            if (q[i] == NULL_DOUBLE || std::isnan(q[i])) continue;
            if (extreme) {
                // counts[slot] is still 0 at the first usable value, which is therefore taken
                // whatever it is; later ones must be strictly better, so the earliest row wins a
                // tie.
                if (counts[slot] == 0 || (isMax ? q[i] > sums[slot] : q[i] < sums[slot])) {
                    sums[slot] = q[i];
                    best[slot] = start + i;
                }
            } else {
                sums[slot] += q[i];
            }
            ++counts[slot];
        }
    }
    // Slots are scanned upwards, so the keys come out ascending. Keys 5, null, 3 have three slots,
    // of which 0 and 2 are used; adding lo gives back 3 and 5, and slot 1 is left out.
    std::vector<size_t> used;
    for (size_t s = 0; s < slots; ++s)
        if (rowsIn[s] > 0) used.push_back(s);
    const auto m = static_cast<INDEX>(used.size());
    VectorSP keyOut = Util::createVector(keyType, m);
    // Gives up before keys or values is assigned, so the caller's variables are untouched when the
    // result is false.
    if (!keyOut || !keyOut->getDataArray()) return false;
    U* kp = static_cast<U*>(keyOut->getDataArray());
    for (INDEX i = 0; i < m; ++i) kp[i] = static_cast<U>(static_cast<long long>(lo) + static_cast<long long>(used[i]));
    keys = keyOut;
    if (extreme) {
        std::vector<INDEX> at(static_cast<size_t>(m));
        // best is -1 for a key that had no usable value, and gatherRows then gives a null.
        for (INDEX i = 0; i < m; ++i) at[i] = best[used[i]];
        values = gatherRows(x, at);
    } else if (f == "count") {
        VectorSP out = Util::createVector(DT_INT, m);
        auto* o = static_cast<INDEX*>(out->getDataArray());
        for (INDEX i = 0; i < m; ++i) o[i] = counts[used[i]];
        values = out;
    } else if (longSum) {
        VectorSP out = Util::createVector(DT_LONG, m);
        auto* o = static_cast<long long*>(out->getDataArray());
        std::vector<agg::Wide> wide;
        if (wrapped) {
            // A running total wrapped: the sums again in 128 bits, exact or refused.
            wide.assign(slots, 0);
            for (INDEX start = 0; start < n; start += CHUNK) {
                const int len = static_cast<int>(std::min(CHUNK, n - start));
                const long long* q = v.getLongConst(start, len, lbuf);
                for (int i = 0; i < len; ++i)
                    if (p[start + i] != null && q[i] != NULL_LONG) wide[slotOf(p[start + i])] += q[i];
            }
        }
        for (INDEX i = 0; i < m; ++i) {
            const size_t s = used[i];
            // The cast to long long comes first to recover the sign: a total of -5 is stored as
            // 18446744073709551611 and would stay that large number if widened directly. An empty
            // wide means that no running total overflowed.
            const agg::Wide total = wide.empty() ? static_cast<agg::Wide>(static_cast<long long>(longSums[s])) : wide[s];
            o[i] = agg::longOrOverflow(total, counts[s] > 0, "sum", x->getType());
        }
        out->setNullFlag(true);
        values = out;
    } else {
        double* o;
        values = doubleVector(m, o);
        for (INDEX i = 0; i < m; ++i) {
            const size_t s = used[i];
            o[i] = counts[s] == 0 ? NULL_DOUBLE : (f == "sum" ? sums[s] : sums[s] / counts[s]);
        }
    }
    return true;
}

}  // namespace

bool slotGroupby(const std::string& fast, const ConstantSP& key, const ConstantSP& x, ConstantSP& keys,
                 ConstantSP& values) {
    // first and last are left to fastAggregate, which takes them from the row lists; slotAggregate
    // has no branch for them. An empty name means that the function is not one of the built-in
    // aggregates.
    if (fast.empty() || fast == "first" || fast == "last" || !key->isVector() || key->getType() == DT_SYMBOL)
        return false;
    const DATA_CATEGORY c = key->getCategory();
    const DATA_CATEGORY xc = x->getCategory();
    if (!(c == INTEGRAL || c == LOGICAL || c == TEMPORAL)) return false;
    if (!(xc == INTEGRAL || xc == LOGICAL || xc == FLOATING || xc == DENARY) || x->getType() == DT_SYMBOL ||
        !x->isVector())
        return false;
    // Decimal sums and extremes are exact over the groups' units (fastAggregate).
    if (xc == DENARY && fast != "avg" && fast != "count") return false;
    // slotAggregate walks the key through a raw pointer, so a key vector that offers no plain
    // array is left to the general way. x must be as long as the key; groupbyBody checks this
    // before calling.
    const void* units = static_cast<const Vector&>(*key).getDataArray();
    if (!units) return false;
    bool ok = false;
    visitRawType(key->getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        // if constexpr keeps slotAggregate from being instantiated for other raw types. For those
        // ok stays false, and the caller falls back to grouping by codes.
        if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value || std::is_same<U, int>::value ||
                      std::is_same<U, long long>::value)
            ok = slotAggregate(static_cast<const U*>(units), key->size(), fast, x, key->getType(), keys, values);
    });
    return ok;
}

}  // namespace lib
}  // namespace krv
