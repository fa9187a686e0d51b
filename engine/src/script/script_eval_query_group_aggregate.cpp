// Evaluator of the script language: the aggregates of a group by query
// that decompose over the rows (sum, avg, count, first, last, min, max of a
// column; sum and avg of arithmetic over the columns), computed in one pass
// into per-group accumulators instead of gathering each group's rows.
#include <algorithm>
#include <type_traits>

#include "krv/builtin_registry.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/script_lib.h"
#include "script/script_eval.h"
#include "vector/unit_scan.h"

namespace krv {
namespace script {
namespace {

constexpr INDEX BLOCK = 1024;

enum class Aggregate { None, Sum, Avg, Count, First, Last, Min, Max };

Aggregate aggregateNamed(const std::string& name) {
    static const std::pair<const char*, Aggregate> names[] = {
        {"sum", Aggregate::Sum},     {"avg", Aggregate::Avg},   {"mean", Aggregate::Avg},
        {"count", Aggregate::Count}, {"first", Aggregate::First}, {"last", Aggregate::Last},
        {"min", Aggregate::Min},     {"max", Aggregate::Max},
    };
    for (const auto& n : names) {
        if (name == n.first) return n.second;
    }
    return Aggregate::None;
}

// Groups up to this many keep several accumulators each, taken by rows in
// turn, so that a group's next row rarely waits on the sum its last one is
// still writing.
constexpr INDEX SPLIT_GROUPS = 1 << 16;

// Sums and counts of non-null values read as doubles, by group code. A
// group's sum and count sit side by side, so a row touches one place. With
// few groups, rows at even and at odd positions go to two accumulators,
// added at the end; each adds its values in row order.
class GroupDoubleSums {
public:
    explicit GroupDoubleSums(INDEX groups)
        : acc_(static_cast<size_t>(groups)), odd_(groups <= SPLIT_GROUPS ? static_cast<size_t>(groups) : 0) {}

    // Adds the values p[0..len) of rows whose group codes are ids[0..len);
    // `nulls`: whether p may hold the null (NULL_DOUBLE), which adds nothing.
    void add(const double* p, const INDEX* ids, int len, bool nulls) {
        Acc* acc = acc_.data();
        if (!nulls) {
            int k = 0;
            if (!odd_.empty()) {
                // BLOCK is even: a row's parity is the same within a block and in the column.
                Acc* odd = odd_.data();
                for (; k + 8 <= len; k += 8) {
                    vecimpl::prefetchAhead(p + k);
                    vecimpl::prefetchAhead(ids + k);
                    for (int j = k; j < k + 8; j += 2) {
                        Acc& a = acc[ids[j]];
                        a.sum += p[j];
                        ++a.count;
                        Acc& b = odd[ids[j + 1]];
                        b.sum += p[j + 1];
                        ++b.count;
                    }
                }
                for (; k + 2 <= len; k += 2) {
                    Acc& a = acc[ids[k]];
                    a.sum += p[k];
                    ++a.count;
                    Acc& b = odd[ids[k + 1]];
                    b.sum += p[k + 1];
                    ++b.count;
                }
            }
            for (; k + 8 <= len; k += 8) {
                vecimpl::prefetchAhead(p + k);
                vecimpl::prefetchAhead(ids + k);
                for (int j = k; j < k + 8; ++j) {
                    Acc& a = acc[ids[j]];
                    a.sum += p[j];
                    ++a.count;
                }
            }
            for (; k < len; ++k) {
                Acc& a = acc[ids[k]];
                a.sum += p[k];
                ++a.count;
            }
            return;
        }
        for (int k = 0; k < len; ++k) {
            if (p[k] == NULL_DOUBLE) continue;
            Acc& a = acc[ids[k]];
            a.sum += p[k];
            ++a.count;
        }
    }

    // Adds every value of a numeric column (one per row) read as doubles.
    void addColumn(const Vector& column, const INDEX* ids) {
        const bool nulls = lib::agg::mayHoldNull(column);
        double buf[BLOCK];
        const INDEX rows = column.size();
        for (INDEX start = 0; start < rows; start += BLOCK) {
            const int len = static_cast<int>(std::min(BLOCK, rows - start));
            add(column.getDoubleConst(start, len, buf), ids + start, len, nulls);
        }
    }

    // The groups' sums (averages: sum / count) in group order; the null for
    // a group without a value.
    VectorSP result(const GroupedRows& grouped, bool average) const {
        double* p;
        VectorSP out = lib::doubleVector(grouped.groupCount, p);
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const INDEX code = grouped.codeOf[g];
            Acc a = acc_[code];
            if (!odd_.empty()) {
                a.sum += odd_[code].sum;
                a.count += odd_[code].count;
            }
            p[g] = a.count == 0 ? NULL_DOUBLE : average ? a.sum / a.count : a.sum;
        }
        return out;
    }

private:
    struct Acc {
        double sum = 0;
        long long count = 0;
    };
    std::vector<Acc> acc_;
    std::vector<Acc> odd_;  // rows at odd positions, with few groups
};

// Sums by group code of the values of an integral column held as units U
// (wrapping as 64-bit integers). `nulls`: whether p may hold the null; when
// not, every group (all have rows) has a value and `any` is left alone.
template <class U>
void integralSums(const U* p, INDEX rows, const INDEX* ids, INDEX groups, long long* totals, char* any, bool nulls) {
    auto* t = reinterpret_cast<unsigned long long*>(totals);
    auto value = [](U v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
    if (!nulls) {
        INDEX i = 0;
        if (groups <= SPLIT_GROUPS) {
            // Four totals per group, for rows in turn (integer sums in any order are the same).
            std::vector<unsigned long long> more(static_cast<size_t>(groups) * 3, 0);
            unsigned long long* t1 = more.data();
            unsigned long long* t2 = t1 + groups;
            unsigned long long* t3 = t2 + groups;
            for (; i + 16 <= rows; i += 16) {
                vecimpl::prefetchAhead(p + i);
                vecimpl::prefetchAhead(ids + i);
                for (INDEX j = i; j < i + 16; j += 4) {
                    t[ids[j]] += value(p[j]);
                    t1[ids[j + 1]] += value(p[j + 1]);
                    t2[ids[j + 2]] += value(p[j + 2]);
                    t3[ids[j + 3]] += value(p[j + 3]);
                }
            }
            for (INDEX g = 0; g < groups; ++g) t[g] += t1[g] + t2[g] + t3[g];
        }
        for (; i + 16 <= rows; i += 16) {
            vecimpl::prefetchAhead(p + i);
            vecimpl::prefetchAhead(ids + i);
            for (INDEX j = i; j < i + 16; ++j) t[ids[j]] += value(p[j]);
        }
        for (; i < rows; ++i) t[ids[i]] += value(p[i]);
        return;
    }
    for (INDEX i = 0; i < rows; ++i) {
        if (p[i] == nullOf<U>()) continue;
        t[ids[i]] += value(p[i]);
        any[ids[i]] = 1;
    }
}

inline long long nullUnit(long long) { return NULL_LONG; }
inline double nullUnit(double) { return NULL_DOUBLE; }

// The row of each group's first extreme non-null value (its first row when
// it has none, whose value is then null).
template <class Read>
std::vector<INDEX> extremeRows(const GroupedRows& grouped, INDEX rows, bool wantMax, Read read) {
    const INDEX groups = grouped.groupCount;
    std::vector<INDEX> best(groups, -1);
    using T = typename std::remove_cv<typename std::remove_pointer<decltype(read(0, 0, nullptr))>::type>::type;
    std::vector<T> bestValue(groups);
    T buf[BLOCK];
    for (INDEX start = 0; start < rows; start += BLOCK) {
        int len = static_cast<int>(std::min(BLOCK, rows - start));
        const T* p = read(start, len, buf);
        for (int i = 0; i < len; ++i) {
            if (p[i] == nullUnit(T())) continue;
            INDEX g = grouped.ids[start + i];
            if (best[g] < 0 || (wantMax ? p[i] > bestValue[g] : p[i] < bestValue[g])) {
                best[g] = start + i;
                bestValue[g] = p[i];
            }
        }
    }
    std::vector<INDEX> byGroup(groups);
    for (INDEX g = 0; g < groups; ++g) {
        INDEX at = best[grouped.codeOf[g]];
        byGroup[g] = at >= 0 ? at : grouped.firstRows[g];
    }
    return byGroup;
}

}  // namespace

ConstantSP Evaluator::groupAggregate(QueryRun& run, GroupedRows& grouped, const Node& n) {
    if (n.kind != NodeKind::Call || n.kids.size() != 2 || !n.kids[1] || n.kids[0]->kind != NodeKind::Var) return {};
    const Node& arg = *n.kids[1];
    const std::string& name = n.kids[0]->name;
    Aggregate kind = aggregateNamed(name);
    if (kind == Aggregate::None) return {};
    const bool sumOrAvg = kind == Aggregate::Sum || kind == Aggregate::Avg;
    if (arg.kind != NodeKind::Var && !(sumOrAvg && BlockExpression::arithmetic(arg))) return {};
    // Only the built-in itself: a function of that name defined by script
    // code runs per group.
    if (resolveFunction(*n.kids[0]).get() != BuiltinRegistry::find(name).get()) return {};
    if (arg.kind != NodeKind::Var) {
        // sum or avg of arithmetic over the columns: a block of rows at a
        // time into the groups' sums, without the whole column of values.
        BlockExpression e;
        if (!blockExpression(arg, run.rows, e)) return {};
        GroupDoubleSums sums(grouped.groupCount);
        const INDEX* ids = grouped.ids.data();
        for (INDEX start = 0; start < run.rows; start += BLOCK) {
            const int len = static_cast<int>(std::min(BLOCK, run.rows - start));
            bool nulls = false;
            const double* p = e.values(start, len, nulls);
            sums.add(p, ids + start, len, nulls);
        }
        return sums.result(grouped, kind == Aggregate::Avg);
    }
    ConstantSP column = run.scope.column(n.kids[1]->name);
    if (!column || column->isScalar() || !column->isArray() || column->size() != run.rows) return {};
    const Vector* vec = static_cast<const Vector*>(column.get());
    const DATA_TYPE type = column->getType();
    const DATA_CATEGORY cat = column->getCategory();
    const INDEX groups = grouped.groupCount;
    const INDEX rows = run.rows;
    const INDEX* ids = grouped.ids.data();
    const bool integral = cat == INTEGRAL || cat == LOGICAL;
    const bool ordered = integral || cat == TEMPORAL || cat == FLOATING;
    switch (kind) {
        case Aggregate::Sum: {
            if (integral) {
                std::vector<long long> totals(groups, 0);
                std::vector<char> any(groups, 0);
                bool done = false;
                if (const void* units = vec->getDataArray()) {
                    visitRawType(type, [&](auto tag) {
                        using U = typename decltype(tag)::type;
                        if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                                      std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                            integralSums(static_cast<const U*>(units), rows, ids, groups, totals.data(), any.data(),
                                         vec->getNullFlag());
                            done = true;
                        }
                    });
                }
                long long buf[BLOCK];
                for (INDEX start = 0; start < rows && !done; start += BLOCK) {
                    int len = static_cast<int>(std::min(BLOCK, rows - start));
                    const long long* p = vec->getLongConst(start, len, buf);
                    integralSums(p, len, ids + start, groups, totals.data(), any.data(), true);
                }
                VectorSP out = Util::createVector(DT_LONG, groups);
                auto* p = static_cast<long long*>(out->getDataArray());
                const bool all = done && !vec->getNullFlag();
                for (INDEX g = 0; g < groups; ++g) {
                    INDEX code = grouped.codeOf[g];
                    p[g] = all || any[code] ? totals[code] : NULL_LONG;
                }
                out->setNullFlag(true);
                return out;
            }
            if (cat != FLOATING) return {};
            GroupDoubleSums sums(groups);
            sums.addColumn(*vec, ids);
            return sums.result(grouped, false);
        }
        case Aggregate::Avg: {
            if (!integral && cat != FLOATING) return {};
            GroupDoubleSums sums(groups);
            sums.addColumn(*vec, ids);
            return sums.result(grouped, true);
        }
        case Aggregate::Count: {
            std::vector<int> counts(groups, 0);
            if (!vec->getNullFlag() && (integral || cat == FLOATING || cat == TEMPORAL || cat == LITERAL)) {
                // No nulls: the groups' sizes.
                grouped.countRows();
                for (INDEX code = 0; code < groups; ++code) counts[code] = grouped.sizes[code];
            } else if (integral || cat == FLOATING) {
                double buf[BLOCK];
                for (INDEX start = 0; start < rows; start += BLOCK) {
                    int len = static_cast<int>(std::min(BLOCK, rows - start));
                    const double* p = vec->getDoubleConst(start, len, buf);
                    for (int i = 0; i < len; ++i) counts[ids[start + i]] += p[i] != NULL_DOUBLE;
                }
            } else if (type == DT_SYMBOL) {
                int buf[BLOCK];
                for (INDEX start = 0; start < rows; start += BLOCK) {
                    int len = static_cast<int>(std::min(BLOCK, rows - start));
                    const int* p = vec->getIntConst(start, len, buf);
                    for (int i = 0; i < len; ++i) counts[ids[start + i]] += p[i] != NULL_INT;
                }
            } else if (cat == TEMPORAL || cat == LITERAL) {
                for (INDEX i = 0; i < rows; ++i) counts[ids[i]] += !vec->isNull(i);
            } else {
                return {};
            }
            VectorSP out = Util::createVector(DT_INT, groups);
            auto* p = static_cast<int*>(out->getDataArray());
            for (INDEX g = 0; g < groups; ++g) p[g] = counts[grouped.codeOf[g]];
            return out;
        }
        case Aggregate::First:
        case Aggregate::Last: {
            if (!ordered && cat != LITERAL) return {};
            std::vector<INDEX> at = grouped.firstRows;
            if (kind == Aggregate::Last) {
                std::vector<INDEX> last(groups);
                for (INDEX i = 0; i < rows; ++i) last[ids[i]] = i;
                for (INDEX g = 0; g < groups; ++g) at[g] = last[grouped.codeOf[g]];
            }
            return takeRows(column, indexVector(at));
        }
        case Aggregate::Min:
        case Aggregate::Max: {
            bool wantMax = kind == Aggregate::Max;
            std::vector<INDEX> at;
            if (integral || cat == TEMPORAL) {
                at = extremeRows(grouped, rows, wantMax, [&](INDEX start, int len, long long* buf) {
                    return vec->getLongConst(start, len, buf);
                });
            } else if (cat == FLOATING) {
                at = extremeRows(grouped, rows, wantMax, [&](INDEX start, int len, double* buf) {
                    return vec->getDoubleConst(start, len, buf);
                });
            } else {
                return {};
            }
            return takeRows(column, indexVector(at));
        }
        default: return {};
    }
}

}  // namespace script
}  // namespace krv
