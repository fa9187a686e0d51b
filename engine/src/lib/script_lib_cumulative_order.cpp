// Cumulative order statistics and first/last values over the order of a
// vector: running median and percentile (two heaps, O(n log n)), running
// rank (a Fenwick tree over the sorted distinct values), running count of
// distinct values (one hash table), and the first and last value that is not
// null (or not a given value). A matrix is computed column by column.
// A run that was interrupted (krv/interrupt.h) stops the O(n log n) ones
// between blocks of their rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <queue>
#include <unordered_set>

#include "core/key_set.h"
#include "krv/interrupt.h"
#include "lib/cumulative_state.h"
#include "lib/script_lib_cumulative.h"
#include "runtime/builtin_table.h"
#include "vector/sort_kernels.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace cum {
namespace {

// The q-quantile (0 <= q <= 1) of each prefix: a max-heap holds the k + 1
// smallest values (k = floor(q * (count - 1))), a min-heap the others, so
// the order statistics k and k + 1 are the two tops.
ConstantSP runningQuantile(const ConstantSP& v, const char* name, double q, Interpolation how) {
    Doubles x(v, name);
    INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<double> lowStore, highStore;
    lowStore.reserve(static_cast<size_t>(n / 2 + 1));
    highStore.reserve(static_cast<size_t>(n / 2 + 1));
    std::priority_queue<double, std::vector<double>, std::less<double>> low(std::less<double>(), std::move(lowStore));
    std::priority_queue<double, std::vector<double>, std::greater<double>> high(std::greater<double>(),
                                                                              std::move(highStore));
    INDEX count = 0;
    double result = NULL_DOUBLE;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            double a = x[i];
            if (a != NULL_DOUBLE) {
                ++count;
                if (!low.empty() && a <= low.top()) {
                    low.push(a);
                } else {
                    high.push(a);
                }
                INDEX k = 0;
                const double pos = quantilePosition(q, count, k);
                size_t target = static_cast<size_t>(k) + 1;
                while (low.size() > target) {
                    high.push(low.top());
                    low.pop();
                }
                while (low.size() < target) {
                    low.push(high.top());
                    high.pop();
                }
                double lower = low.top();
                double upper = high.empty() ? lower : high.top();
                result = quantileOf(lower, upper, pos, k, how);
            }
            o[i] = result;
        }
    }
    return out;
}

ConstantSP cummedBody(Heap*, std::vector<ConstantSP>& args) {
    return columnwise(args[0], "cummed", [](const ConstantSP& v) {
        return runningQuantile(v, "cummed", 0.5, Interpolation::Linear);
    });
}

ConstantSP cumpercentileBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "cumpercentile";
    const ConstantSP& p = args[1];
    if (!p || !p->isScalar() || !isNumeric(*p) || p->isNull() || !(p->getDouble() >= 0 && p->getDouble() <= 100)) {
        throw RuntimeException(std::string(name) + ": the percent must be a number between 0 and 100.");
    }
    double q = p->getDouble() / 100.0;
    Interpolation how = interpolationOf(textArgument(args, 2, "linear", name, "the interpolation"), name);
    return columnwise(args[0], name, [&](const ConstantSP& v) { return runningQuantile(v, name, q, how); });
}

// ---- rank ------------------------------------------------------------------------------

// Rank (from 1) of each element among the non-null elements up to it; null
// at a null. `percent` divides by the number of non-null elements so far
// (distinct values for dense ranks).
//
// The counts of earlier elements below and equal to each one come from a
// merge sort by value of the elements in their order (each merge adds, to
// every element of its later half, the elements of the earlier half that are
// not above it), which reads memory in sequence; dense ranks count the
// distinct values seen with a Fenwick tree over the sorted distinct values.
struct RankItem {
    double key;
    INDEX at;  // position among the non-null elements
};

// notAbove[p]: earlier elements whose key is not above element p's; `items`
// ends sorted by (key, position).
void countNotAbove(std::vector<RankItem>& items, std::vector<INDEX>& notAbove) {
    const INDEX m = static_cast<INDEX>(items.size());
    std::vector<RankItem> merged(items.size());
    for (INDEX width = 1; width < m; width *= 2) {
        for (INDEX lo = 0; lo < m; lo += 2 * width) {
            if (lo % INTERRUPT_BLOCK == 0) checkInterrupt();
            INDEX mid = std::min(lo + width, m), hi = std::min(lo + 2 * width, m);
            INDEX i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                if (items[i].key <= items[j].key) {
                    merged[k++] = items[i++];
                } else {
                    notAbove[items[j].at] += i - lo;
                    merged[k++] = items[j++];
                }
            }
            while (i < mid) merged[k++] = items[i++];
            while (j < hi) {
                notAbove[items[j].at] += mid - lo;
                merged[k++] = items[j++];
            }
        }
        items.swap(merged);
    }
}

void denseRank(const Doubles& x, bool ascending, bool percent, double* o) {
    INDEX n = x.size();
    std::vector<double> keys;
    keys.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NULL_DOUBLE) keys.push_back(ascending ? x[i] : -x[i]);
    }
    // By a radix sort on the query workers, which a run that was interrupted stops.
    std::vector<double> sorted(keys.size());
    if (vecimpl::sortValues(keys.data(), static_cast<INDEX>(keys.size()), true, sorted.data())) {
        keys.swap(sorted);
    } else {
        std::sort(keys.begin(), keys.end());
    }
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const size_t m = keys.size();
    std::vector<INDEX> tree(m + 1, 0);  // 1 per distinct value seen, by slot
    std::vector<char> seen(m, 0);
    INDEX distinct = 0;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            if (x[i] == NULL_DOUBLE) {
                o[i] = NULL_DOUBLE;
                continue;
            }
            double key = ascending ? x[i] : -x[i];
            size_t slot = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
            if (!seen[slot]) {
                seen[slot] = 1;
                ++distinct;
                for (size_t j = slot + 1; j <= m; j += j & (~j + 1)) ++tree[j];
            }
            INDEX rank = 0;
            for (size_t j = slot + 1; j > 0; j -= j & (~j + 1)) rank += tree[j];
            o[i] = percent ? static_cast<double>(rank) / static_cast<double>(distinct) : static_cast<double>(rank);
        }
    }
}

ConstantSP runningRank(const ConstantSP& v, bool ascending, Ties ties, bool percent) {
    Doubles x(v, "cumrank");
    INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    if (ties == Ties::Dense) {
        denseRank(x, ascending, percent, o);
        return out;
    }
    std::vector<RankItem> items;
    items.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NULL_DOUBLE) items.push_back(RankItem{ascending ? x[i] : -x[i], static_cast<INDEX>(items.size())});
    }
    const INDEX m = static_cast<INDEX>(items.size());
    std::vector<INDEX> notAbove(static_cast<size_t>(m), 0);
    countNotAbove(items, notAbove);
    // Earlier equal elements: the place within its run of equal keys.
    std::vector<INDEX> equalBefore(static_cast<size_t>(m), 0);
    for (INDEX a = 0; a < m;) {
        INDEX b = a;
        while (b < m && items[b].key == items[a].key) {
            equalBefore[items[b].at] = b - a;
            ++b;
        }
        a = b;
    }
    INDEX p = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] == NULL_DOUBLE) {
            o[i] = NULL_DOUBLE;
            continue;
        }
        INDEX equal = equalBefore[p];
        INDEX below = notAbove[p] - equal;
        const double rank = rankOf(below, equal, ties);
        ++p;
        o[i] = percent ? rank / static_cast<double>(p) : rank;
    }
    return out;
}

ConstantSP cumrankBody(Heap*, std::vector<ConstantSP>& args) {
    bool ascending = boolArgument(args, 1, true, "cumrank", "ascending");
    Ties ties = tiesOf(textArgument(args, 2, "average", "cumrank", "the ties method"));
    bool percent = boolArgument(args, 3, false, "cumrank", "percent");
    return columnwise(args[0], "cumrank", [&](const ConstantSP& v) {
        // Decimals by their order codes: ranks compare values exactly.
        return runningRank(deckeys::orderCodesOfDecimal(v), ascending, ties, percent);
    });
}

// ---- distinct values -------------------------------------------------------------------

ConstantSP cumnuniqueBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "cumnunique";
    return columnwise(args[0], name, [&](const ConstantSP& column) -> ConstantSP {
        // Decimals by their order codes: one code per distinct value.
        const ConstantSP v = deckeys::orderCodesOfDecimal(column);
        const Vector* vec = static_cast<const Vector*>(v.get());
        INDEX n = v->size();
        VectorSP out = Util::createVector(DT_INT, n);
        int* o = static_cast<int*>(out->getDataArray());
        int distinct = 0;
        DATA_CATEGORY cat = v->getCategory();
        if (cat == FLOATING || cat == DENARY) {
            Doubles x(v, name);
            double null = NULL_DOUBLE;
            unsigned long long nullBits;
            std::memcpy(&nullBits, &null, sizeof nullBits);
            KeySet set(nullBits);
            for (INDEX i = 0; i < n; ++i) {
                double a = x[i];
                if (a != NULL_DOUBLE) {
                    if (a == 0) a = 0;  // -0.0 and 0.0 are one value
                    unsigned long long bits;
                    std::memcpy(&bits, &a, sizeof bits);
                    distinct += set.insert(bits);
                }
                o[i] = distinct;
            }
        } else if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
            KeySet set(static_cast<unsigned long long>(NULL_LONG));
            long long buf[CHUNK];
            for (INDEX start = 0; start < n; start += CHUNK) {
                int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
                vec->getLong(start, len, buf);
                for (int k = 0; k < len; ++k) {
                    if (buf[k] != NULL_LONG) distinct += set.insert(static_cast<unsigned long long>(buf[k]));
                    o[start + k] = distinct;
                }
            }
        } else if (cat == LITERAL) {
            std::unordered_set<std::string> set;
            std::vector<std::string> buf(CHUNK);
            for (INDEX start = 0; start < n; start += CHUNK) {
                int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
                vec->getString(start, len, buf.data());
                for (int k = 0; k < len; ++k) {
                    if (!buf[k].empty()) distinct += set.insert(buf[k]).second;
                    o[start + k] = distinct;
                }
            }
        } else {
            throw RuntimeException(std::string(name) + ": the argument must be a numeric, temporal or text vector.");
        }
        return out;
    });
}

// ---- first and last value ------------------------------------------------------------

// For each element, the position of the first (or last) element up to it
// that is not null and, when `k` is given, not equal to k; null before any.
ConstantSP edgeNot(std::vector<ConstantSP>& args, const char* name, bool first) {
    ConstantSP k = absent(args, 1) ? ConstantSP() : args[1];
    if (k && !k->isScalar()) throw RuntimeException(std::string(name) + ": the value to skip must be a scalar.");
    return columnwise(args[0], name, [&](const ConstantSP& v) -> ConstantSP {
        const Vector* vec = static_cast<const Vector*>(v.get());
        INDEX n = v->size();
        DATA_CATEGORY cat = v->getCategory();
        if (k && !k->isNull() && (cat == LITERAL) != (k->getCategory() == LITERAL)) {
            throw RuntimeException(std::string(name) + ": the value to skip must be of the same kind as the values.");
        }
        if (v->getType() == DT_DOUBLE) {
            Doubles x(v, name);
            double skip = k ? k->getDouble() : NULL_DOUBLE;
            double* o;
            VectorSP out = doubleVector(n, o);
            double at = NULL_DOUBLE;
            for (INDEX i = 0; i < n; ++i) {
                double a = x[i];
                if (a != NULL_DOUBLE && a != skip && (!first || at == NULL_DOUBLE)) at = a;
                o[i] = at;
            }
            return out;
        }
        if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
            // The values as LONG, written back in the input's type.
            long long skip = k ? k->getLong() : NULL_LONG;
            std::vector<long long> values(static_cast<size_t>(n));
            if (n > 0) vec->getLong(0, n, values.data());
            long long at = NULL_LONG;
            for (INDEX i = 0; i < n; ++i) {
                long long a = values[i];
                if (a != NULL_LONG && a != skip && (!first || at == NULL_LONG)) at = a;
                values[i] = at;
            }
            VectorSP out = Util::createVector(v->getType(), n, 0, true, v->getExtraParamForType());
            if (n > 0) out->setLong(0, n, values.data());
            out->setNullFlag(true);
            return out;
        }
        std::vector<char> keep(static_cast<size_t>(n));
        if (cat == FLOATING || cat == DENARY) {
            Doubles x(v, name);
            double skip = k ? k->getDouble() : NULL_DOUBLE;
            for (INDEX i = 0; i < n; ++i) keep[i] = x[i] != NULL_DOUBLE && x[i] != skip;
        } else {
            std::string skip = k && !k->isNull() ? k->getString() : std::string();
            if (cat == LITERAL) {
                // Texts in blocks; the empty text is the null.
                std::vector<std::string> buf(CHUNK);
                for (INDEX start = 0; start < n; start += CHUNK) {
                    int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
                    vec->getString(start, len, buf.data());
                    for (int j = 0; j < len; ++j) keep[start + j] = !buf[j].empty() && !(k && buf[j] == skip);
                }
            } else {
                for (INDEX i = 0; i < n; ++i) keep[i] = !vec->isNull(i) && !(k && vec->getString(i) == skip);
            }
        }
        VectorSP index = Util::createVector(DT_INT, n);
        int* p = static_cast<int*>(index->getDataArray());
        int at = NULL_INT;
        for (INDEX i = 0; i < n; ++i) {
            if (keep[i] && (!first || at == NULL_INT)) at = static_cast<int>(i);
            p[i] = at;
        }
        index->setNullFlag(true);
        return vec->get(ConstantSP(index));
    });
}

ConstantSP cumfirstNotBody(Heap*, std::vector<ConstantSP>& args) { return edgeNot(args, "cumfirstNot", true); }
ConstantSP cumlastNotBody(Heap*, std::vector<ConstantSP>& args) { return edgeNot(args, "cumlastNot", false); }

const bool registeredCumulativeOrder = [] {
    const BuiltinEntry entries[] = {
        {"cummed", &cummedBody, 1, 1},                // as pandas `Series.expanding().median()`
        {"cumpercentile", &cumpercentileBody, 2, 3},  // as pandas `Series.expanding().quantile(p / 100, interpolation)`
        {"cumrank", &cumrankBody, 1, 4},              // as pandas `Series.expanding().rank(method, ascending, pct)`
        {"cumnunique", &cumnuniqueBody, 1, 1},        // as pandas `(~s.duplicated() & s.notna()).cumsum()`
        {"cumfirstNot", &cumfirstNotBody, 1, 2},      // as pandas `s.where(s != k)`: its first valid value, carried forward
        {"cumlastNot", &cumlastNotBody, 1, 2},        // as pandas `s.where(s != k).ffill()`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace cum
}  // namespace lib
}  // namespace krv
