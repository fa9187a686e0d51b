// Evaluator of the script language: the aggregates of a group by query
// that decompose over the rows (sum, avg, count, first, last, min, max of a
// column; sum and avg of arithmetic over the columns), computed in one pass
// into per-group accumulators instead of gathering each group's rows.
//
// Long inputs are split into contiguous parts (a number fixed by the pool's
// size) run on the worker pool, each with its own accumulators, joined in
// part order: integer sums, counts, first, last, min and max are exactly a
// single thread's; a group's double sum is the sum, in part order, of the
// parts' sums, each added in row order as before. With P parts a group of
// n values then passes each value through at most n/2 + 1 + (P - 1)
// additions instead of n/2 + 1, so both results are within
// (n/2 + P) u sum|x| of the exact sum (u = 2^-53, to first order) and
// within twice that of each other; P is fixed by the pool's size, so a
// given size always gives the same bits.
#include <algorithm>
#include <memory>
#include <limits>
#include <type_traits>

#include "krv/builtin_registry.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/script_lib.h"
#include "runtime/worker_pool.h"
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

// How many parts to split `rows` rows into for accumulators of `groups`
// entries per part (1: all on the calling thread); `split`: the columns
// may be read from several threads.
INDEX partsOf(INDEX rows, INDEX groups, bool split = true) {
    if (!split || !pool::parallel(rows)) return 1;
    const INDEX parts = pool::partsFor(rows, static_cast<long long>(groups) * 4);
    return static_cast<long long>(groups) * parts * 4 > MAX_SPLIT_STATE ? 1 : parts;
}

// Calls f(part, from, to) for the parts of `rows` rows, on the worker pool
// when there are several.
template <class F>
void forParts(INDEX rows, INDEX parts, F&& f) {
    if (parts <= 1) {
        f(INDEX(0), INDEX(0), rows);
        return;
    }
    pool::parallelFor(parts, [&](INDEX k) { f(k, pool::partStart(rows, parts, k), pool::partStart(rows, parts, k + 1)); });
}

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

    // Adds the values of rows [from, to) of a numeric column (one per row)
    // read as doubles (from: a multiple of BLOCK).
    void addColumn(const Vector& column, const GroupedRows& grouped, INDEX from, INDEX to) {
        const bool nulls = lib::agg::mayHoldNull(column);
        double buf[BLOCK];
        INDEX codes[BLOCK];
        for (INDEX start = from; start < to; start += BLOCK) {
            const int len = static_cast<int>(std::min(BLOCK, to - start));
            add(column.getDoubleConst(start, len, buf), grouped.codes(start, len, codes), len, nulls);
        }
    }

    // The groups' sums (averages: sum / count) in group order, over the
    // parts' sums in order; the null for a group without a value.
    static VectorSP result(const std::vector<std::unique_ptr<GroupDoubleSums>>& parts, const GroupedRows& grouped,
                           bool average) {
        double* p;
        VectorSP out = lib::doubleVector(grouped.groupCount, p);
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const INDEX code = grouped.accumulatorOf(g);
            Acc total;
            for (size_t k = 0; k < parts.size(); ++k) {
                const GroupDoubleSums& part = *parts[k];
                Acc a = part.acc_[code];
                if (!part.odd_.empty()) {
                    a.sum += part.odd_[code].sum;
                    a.count += part.odd_[code].count;
                }
                if (k == 0) {
                    total = a;
                } else {
                    total.sum += a.sum;
                    total.count += a.count;
                }
            }
            p[g] = total.count == 0 ? NULL_DOUBLE : average ? total.sum / total.count : total.sum;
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
// (wrapping as 64-bit integers), a block of rows at a time. `nulls`: whether
// p may hold the null; when not, every group (all have rows) has a value
// and `any` is left alone. With few groups there are four totals per
// group, for rows in turn (integer sums in any order are the same), added
// together by finish().
class IntegralSums {
public:
    IntegralSums(INDEX groups, long long* totals, char* any)
        : groups_(groups), t_(reinterpret_cast<unsigned long long*>(totals)), any_(any),
          more_(groups <= SPLIT_GROUPS ? static_cast<size_t>(groups) * 3 : 0, 0) {}

    template <class U>
    void add(const U* p, INDEX rows, const INDEX* ids, bool nulls) {
        integralSums(p, rows, ids, groups_, t_, more_.empty() ? nullptr : more_.data(), any_, nulls);
    }
    void finish() {
        if (more_.empty()) return;
        for (INDEX g = 0; g < groups_; ++g) t_[g] += more_[g] + more_[groups_ + g] + more_[2 * groups_ + g];
        std::fill(more_.begin(), more_.end(), 0);
    }

private:
    template <class U>
    static void integralSums(const U* p, INDEX rows, const INDEX* ids, INDEX groups, unsigned long long* t,
                             unsigned long long* more, char* any, bool nulls);
    INDEX groups_;
    unsigned long long* t_;
    char* any_;
    std::vector<unsigned long long> more_;
};

template <class U>
void IntegralSums::integralSums(const U* p, INDEX rows, const INDEX* ids, INDEX groups, unsigned long long* t,
                                unsigned long long* more, char* any, bool nulls) {
    auto value = [](U v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
    if (!nulls) {
        INDEX i = 0;
        if (more) {
            unsigned long long* t1 = more;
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
// it has none, whose value is then null). Comparing each value with the
// best so far, in row order: a NaN first in its group stays the answer
// (nothing compares above or below it), a later NaN is passed over. Parts
// after the first note where a group's first value there is a NaN, so the
// parts join as that one pass would.
template <class Read>
std::vector<INDEX> extremeRows(const GroupedRows& grouped, INDEX rows, bool wantMax, INDEX parts, Read read) {
    const INDEX groups = grouped.codeSpace();
    using T = typename std::remove_cv<typename std::remove_pointer<decltype(read(0, 0, nullptr))>::type>::type;
    struct Part {
        std::vector<INDEX> best;
        std::vector<T> value;
        std::vector<INDEX> firstNaN;
    };
    auto better = [wantMax](T a, T b) { return wantMax ? a > b : a < b; };
    std::vector<Part> found(static_cast<size_t>(parts));
    forParts(rows, parts, [&](INDEX k, INDEX from, INDEX to) {
        Part& part = found[static_cast<size_t>(k)];
        part.best.assign(static_cast<size_t>(groups), -1);
        part.value.resize(static_cast<size_t>(groups));
        if (k > 0) part.firstNaN.assign(static_cast<size_t>(groups), -1);
        INDEX* best = part.best.data();
        T* bestValue = part.value.data();
        T buf[BLOCK];
        INDEX codeBuf[BLOCK];
        for (INDEX start = from; start < to; start += BLOCK) {
            int len = static_cast<int>(std::min(BLOCK, to - start));
            const T* p = read(start, len, buf);
            const INDEX* codes = grouped.codes(start, len, codeBuf);
            for (int i = 0; i < len; ++i) {
                if (p[i] == nullUnit(T())) continue;
                INDEX g = codes[i];
                if (k > 0 && p[i] != p[i]) {
                    if (best[g] < 0 && part.firstNaN[g] < 0) part.firstNaN[g] = start + i;
                    continue;
                }
                if (best[g] < 0 || better(p[i], bestValue[g])) {
                    best[g] = start + i;
                    bestValue[g] = p[i];
                }
            }
        }
    });
    Part& all = found[0];
    for (INDEX k = 1; k < parts; ++k) {
        const Part& part = found[static_cast<size_t>(k)];
        for (INDEX g = 0; g < groups; ++g) {
            if (all.best[g] < 0 && part.firstNaN[g] >= 0) {
                all.best[g] = part.firstNaN[g];
                all.value[g] = std::numeric_limits<T>::quiet_NaN();
            } else if (part.best[g] >= 0 && (all.best[g] < 0 || better(part.value[g], all.value[g]))) {
                all.best[g] = part.best[g];
                all.value[g] = part.value[g];
            }
        }
    }
    std::vector<INDEX> byGroup(grouped.groupCount);
    for (INDEX g = 0; g < grouped.groupCount; ++g) {
        INDEX at = all.best[grouped.accumulatorOf(g)];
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
        const INDEX parts = partsOf(run.rows, grouped.codeSpace(), e.splits());
        // Each part with its own copy of the expression's buffers.
        std::vector<BlockExpression> copies(static_cast<size_t>(parts - 1), e);
        std::vector<std::unique_ptr<GroupDoubleSums>> sums(static_cast<size_t>(parts));
        forParts(run.rows, parts, [&](INDEX k, INDEX from, INDEX to) {
            BlockExpression& mine = k == 0 ? e : copies[static_cast<size_t>(k - 1)];
            sums[static_cast<size_t>(k)].reset(new GroupDoubleSums(grouped.codeSpace()));
            GroupDoubleSums& part = *sums[static_cast<size_t>(k)];
            INDEX codes[BLOCK];
            for (INDEX start = from; start < to; start += BLOCK) {
                const int len = static_cast<int>(std::min(BLOCK, to - start));
                bool nulls = false;
                const double* p = mine.values(start, len, nulls);
                part.add(p, grouped.codes(start, len, codes), len, nulls);
            }
        });
        return GroupDoubleSums::result(sums, grouped, kind == Aggregate::Avg);
    }
    ConstantSP column = run.scope.column(n.kids[1]->name);
    if (!column || column->isScalar() || !column->isArray() || column->size() != run.rows) return {};
    const Vector* vec = static_cast<const Vector*>(column.get());
    const DATA_TYPE type = column->getType();
    const DATA_CATEGORY cat = column->getCategory();
    // Accumulators: one per entry of the code space; results: one per group.
    const INDEX groups = grouped.codeSpace();
    const INDEX groupCount = grouped.groupCount;
    const INDEX rows = run.rows;
    const bool integral = cat == INTEGRAL || cat == LOGICAL;
    const bool ordered = integral || cat == TEMPORAL || cat == FLOATING;
    // Parts for accumulators of a group each, when the column's blocks are
    // read in place.
    const INDEX parts = partsOf(rows, groups, vec->getDataArray() != nullptr);
    auto doubleSums = [&](bool average) {
        std::vector<std::unique_ptr<GroupDoubleSums>> sums(static_cast<size_t>(parts));
        forParts(rows, parts, [&](INDEX k, INDEX from, INDEX to) {
            sums[static_cast<size_t>(k)].reset(new GroupDoubleSums(groups));
            sums[static_cast<size_t>(k)]->addColumn(*vec, grouped, from, to);
        });
        return GroupDoubleSums::result(sums, grouped, average);
    };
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
                            const U* p = static_cast<const U*>(units);
                            auto sumRows = [&](INDEX from, INDEX to, long long* t, char* a) {
                                IntegralSums sums(groups, t, a);
                                INDEX codes[BLOCK];
                                for (INDEX start = from; start < to; start += BLOCK) {
                                    const int len = static_cast<int>(std::min(BLOCK, to - start));
                                    sums.add(p + start, len, grouped.codes(start, len, codes), vec->getNullFlag());
                                }
                                sums.finish();
                            };
                            if (parts == 1) {
                                sumRows(0, rows, totals.data(), any.data());
                            } else {
                                // Totals by part, added together (wrapping, as one pass adds).
                                std::vector<std::vector<long long>> partTotals(static_cast<size_t>(parts));
                                std::vector<std::vector<char>> partAny(static_cast<size_t>(parts));
                                forParts(rows, parts, [&](INDEX k, INDEX from, INDEX to) {
                                    partTotals[static_cast<size_t>(k)].assign(groups, 0);
                                    partAny[static_cast<size_t>(k)].assign(groups, 0);
                                    sumRows(from, to, partTotals[static_cast<size_t>(k)].data(),
                                            partAny[static_cast<size_t>(k)].data());
                                });
                                auto* t = reinterpret_cast<unsigned long long*>(totals.data());
                                for (INDEX k = 0; k < parts; ++k) {
                                    for (INDEX g = 0; g < groups; ++g) {
                                        t[g] += static_cast<unsigned long long>(partTotals[static_cast<size_t>(k)][g]);
                                        any[g] |= partAny[static_cast<size_t>(k)][g];
                                    }
                                }
                            }
                            done = true;
                        }
                    });
                }
                long long buf[BLOCK];
                INDEX codes[BLOCK];
                IntegralSums sums(groups, totals.data(), any.data());
                for (INDEX start = 0; start < rows && !done; start += BLOCK) {
                    int len = static_cast<int>(std::min(BLOCK, rows - start));
                    const long long* p = vec->getLongConst(start, len, buf);
                    sums.add(p, len, grouped.codes(start, len, codes), true);
                }
                VectorSP out = Util::createVector(DT_LONG, groupCount);
                auto* p = static_cast<long long*>(out->getDataArray());
                const bool all = done && !vec->getNullFlag();
                for (INDEX g = 0; g < groupCount; ++g) {
                    INDEX code = grouped.accumulatorOf(g);
                    p[g] = all || any[code] ? totals[code] : NULL_LONG;
                }
                out->setNullFlag(true);
                return out;
            }
            if (cat != FLOATING) return {};
            return doubleSums(false);
        }
        case Aggregate::Avg: {
            if (!integral && cat != FLOATING) return {};
            return doubleSums(true);
        }
        case Aggregate::Count: {
            if (!vec->getNullFlag() && (integral || cat == FLOATING || cat == TEMPORAL || cat == LITERAL)) {
                // No nulls: the groups' sizes.
                if (static_cast<INDEX>(grouped.sizes.size()) != groupCount) grouped.countRows();
                VectorSP out = Util::createVector(DT_INT, groupCount);
                auto* p = static_cast<int*>(out->getDataArray());
                for (INDEX g = 0; g < groupCount; ++g) p[g] = grouped.sizes[grouped.codeOf[g]];
                return out;
            }
            std::vector<int> counts(groups, 0);
            if (integral || cat == FLOATING || type == DT_SYMBOL) {
                // Counts by part, added together.
                std::vector<std::vector<int>> partCounts(static_cast<size_t>(parts - 1));
                forParts(rows, parts, [&](INDEX k, INDEX from, INDEX to) {
                    std::vector<int>& c = k == 0 ? counts : partCounts[static_cast<size_t>(k - 1)];
                    if (k > 0) c.assign(groups, 0);
                    INDEX codes[BLOCK];
                    if (type == DT_SYMBOL) {
                        int buf[BLOCK];
                        for (INDEX start = from; start < to; start += BLOCK) {
                            int len = static_cast<int>(std::min(BLOCK, to - start));
                            const int* p = vec->getIntConst(start, len, buf);
                            const INDEX* ids = grouped.codes(start, len, codes);
                            for (int i = 0; i < len; ++i) c[ids[i]] += p[i] != NULL_INT;
                        }
                        return;
                    }
                    double buf[BLOCK];
                    for (INDEX start = from; start < to; start += BLOCK) {
                        int len = static_cast<int>(std::min(BLOCK, to - start));
                        const double* p = vec->getDoubleConst(start, len, buf);
                        const INDEX* ids = grouped.codes(start, len, codes);
                        for (int i = 0; i < len; ++i) c[ids[i]] += p[i] != NULL_DOUBLE;
                    }
                });
                for (const std::vector<int>& c : partCounts)
                    for (INDEX g = 0; g < groups; ++g) counts[g] += c[g];
            } else if (cat == TEMPORAL || cat == LITERAL) {
                INDEX codes[BLOCK];
                for (INDEX start = 0; start < rows; start += BLOCK) {
                    const int len = static_cast<int>(std::min(BLOCK, rows - start));
                    const INDEX* ids = grouped.codes(start, len, codes);
                    for (int i = 0; i < len; ++i) counts[ids[i]] += !vec->isNull(start + i);
                }
            } else {
                return {};
            }
            VectorSP out = Util::createVector(DT_INT, groupCount);
            auto* p = static_cast<int*>(out->getDataArray());
            for (INDEX g = 0; g < groupCount; ++g) p[g] = counts[grouped.accumulatorOf(g)];
            return out;
        }
        case Aggregate::First:
        case Aggregate::Last: {
            if (!ordered && cat != LITERAL) return {};
            std::vector<INDEX> at = grouped.firstRows;
            if (kind == Aggregate::Last) {
                // Each part's last rows; a later part's win.
                std::vector<std::vector<INDEX>> last(static_cast<size_t>(parts));
                forParts(rows, parts, [&](INDEX k, INDEX from, INDEX to) {
                    std::vector<INDEX>& l = last[static_cast<size_t>(k)];
                    l.assign(groups, -1);
                    INDEX codes[BLOCK];
                    for (INDEX start = from; start < to; start += BLOCK) {
                        const int len = static_cast<int>(std::min(BLOCK, to - start));
                        const INDEX* ids = grouped.codes(start, len, codes);
                        for (int i = 0; i < len; ++i) l[ids[i]] = start + i;
                    }
                });
                for (INDEX k = 1; k < parts; ++k)
                    for (INDEX c = 0; c < groups; ++c)
                        if (last[static_cast<size_t>(k)][c] >= 0) last[0][c] = last[static_cast<size_t>(k)][c];
                for (INDEX g = 0; g < groupCount; ++g) at[g] = last[0][grouped.accumulatorOf(g)];
            }
            return takeRows(column, indexVector(at));
        }
        case Aggregate::Min:
        case Aggregate::Max: {
            bool wantMax = kind == Aggregate::Max;
            std::vector<INDEX> at;
            if (integral || cat == TEMPORAL) {
                at = extremeRows(grouped, rows, wantMax, parts, [&](INDEX start, int len, long long* buf) {
                    return vec->getLongConst(start, len, buf);
                });
            } else if (cat == FLOATING) {
                at = extremeRows(grouped, rows, wantMax, parts, [&](INDEX start, int len, double* buf) {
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
