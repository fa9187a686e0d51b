// Evaluator of the script language: the aggregates of a group by query as
// parts of one pass over the rows (see script_eval_query_group_pass.h).
//
// Joined in part order, integer sums, counts, last, min and max are exactly
// a single thread's; a group's double sum is the sum, in part order, of the
// parts' sums, each added in row order as before. With P parts a group of
// n values then passes each value through at most n/2 + 1 + (P - 1)
// additions instead of n/2 + 1 (n + P - 1 past SPLIT_TOTALS groups, where
// the parts keep no accumulators apart for the rows at odd positions), so
// both results are within (n + P) u sum|x| of the exact sum (u = 2^-53, to
// first order) and within twice that of each other; P is fixed by the
// pool's size, so a given size always gives the same bits, with one
// aggregate in the query or several.
#include "script/script_eval_query_group_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/block_cache.h"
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

// Groups up to this many keep several accumulators each, taken by rows in
// turn, so that a group's next row rarely waits on the sum its last one is
// still writing.
constexpr INDEX SPLIT_GROUPS = 1 << 16;
// Integral sums keep four totals per group only up to this many groups
// (32 KiB of totals, within the first-level cache): past it a group's rows
// seldom follow each other closely, and four times the totals missed that
// cache (bench_query grp_sum_avg_5000's sum(qty) at 30M rows: 61 ms of
// CPU on one worker and 69 ms on eight with the totals split, 50 ms and
// 56 ms without). Double sums in parts of a split pass keep two
// accumulators per group up to as many (see GroupDoubleSums).
constexpr INDEX SPLIT_TOTALS = 1024;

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

// Calls f(from, to) for ranges of the entries [0, groups) that a join of
// `parts` parts' accumulators goes through, on the worker pool when the
// entries of all parts are many: each entry is joined in part order all
// the same, so the results do not depend on the ranges. (A join of 64
// parts of 5000 entries on one thread was a sixth of grp_sum_avg_5000's
// time with 8 workers.)
template <class F>
void forEntryRanges(INDEX groups, INDEX parts, F&& f) {
    constexpr INDEX RANGE = 1024;
    if (parts < 2 || static_cast<long long>(groups) * parts < (1 << 17) || groups < 2 * RANGE) {
        f(INDEX(0), groups);
        return;
    }
    pool::parallelFor((groups + RANGE - 1) / RANGE,
                      [&](INDEX t) { f(t * RANGE, std::min<INDEX>(groups, (t + 1) * RANGE)); });
}

const Vector& vectorOf(const ConstantSP& column) { return *static_cast<const Vector*>(column.get()); }

// Sums and counts of non-null values read as doubles, by group code. A
// group's sum and count sit side by side, so a row touches one place. With
// few groups, rows at even and at odd positions go to two accumulators,
// added at the end; each adds its values in row order.
class GroupDoubleSums {
public:
    struct Acc {
        double sum;
        long long count;
    };
    // Whether the rows at odd positions have accumulators of their own, in
    // a pass of `parts` parts: with few groups; with many, on one thread as
    // before, but in parts of a split pass only up to SPLIT_TOTALS groups,
    // since past that a group's rows seldom follow each other closely and
    // the second set of accumulators missed the first-level cache
    // (the whole of grp_sum_avg_5000 at 30M rows with 8 workers: 75 ms of
    // CPU with it, 67 ms without).
    static bool oddApart(INDEX groups, INDEX parts) {
        return groups <= (parts > 1 ? SPLIT_TOTALS : SPLIT_GROUPS);
    }
    static size_t bytes(INDEX groups, bool odd) { return sizeof(Acc) * static_cast<size_t>(groups) * (odd ? 2 : 1); }
    GroupDoubleSums() = default;
    // Accumulators of `groups` entries in `memory` (bytes(groups, odd)), zeroed here.
    GroupDoubleSums(INDEX groups, bool odd, void* memory)
        : acc_(static_cast<Acc*>(memory)), odd_(odd ? acc_ + groups : nullptr) {
        std::memset(memory, 0, bytes(groups, odd));
    }

    // Adds the values p[0..len) of rows whose group codes are ids[0..len);
    // `nulls`: whether p may hold the null (NULL_DOUBLE), which adds nothing.
    void add(const double* p, const INDEX* ids, int len, bool nulls) {
        Acc* acc = acc_;
        if (!nulls) {
            int k = 0;
            if (odd_ != nullptr) {
                // BLOCK is even: a row's parity is the same within a block and in the column.
                Acc* odd = odd_;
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

    // Adds each entry's count of values to counts[0 .. groups).
    void addCounts(INDEX groups, INDEX* counts) const {
        for (INDEX c = 0; c < groups; ++c)
            counts[c] += static_cast<INDEX>(acc_[c].count + (odd_ != nullptr ? odd_[c].count : 0));
    }

    // The groups' sums (averages: sum / count) in group order, over the
    // parts' sums in order; the null for a group without a value. The
    // parts are joined one after another into the first (each group's
    // additions in part order, as before), so the join streams through
    // each part's accumulators once.
    static VectorSP result(std::vector<GroupDoubleSums>& parts, INDEX groups, const GroupedRows& grouped, bool average) {
        GroupDoubleSums& all = parts[0];
        forEntryRanges(groups, static_cast<INDEX>(parts.size()), [&](INDEX from, INDEX to) {
            if (all.odd_ != nullptr) {
                for (INDEX c = from; c < to; ++c) {
                    all.acc_[c].sum += all.odd_[c].sum;
                    all.acc_[c].count += all.odd_[c].count;
                }
            }
            for (size_t k = 1; k < parts.size(); ++k) {
                const GroupDoubleSums& part = parts[k];
                for (INDEX c = from; c < to; ++c) {
                    Acc a = part.acc_[c];
                    if (part.odd_ != nullptr) {
                        a.sum += part.odd_[c].sum;
                        a.count += part.odd_[c].count;
                    }
                    all.acc_[c].sum += a.sum;
                    all.acc_[c].count += a.count;
                }
            }
        });
        double* p;
        VectorSP out = lib::doubleVector(grouped.groupCount, p);
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const Acc& total = all.acc_[grouped.accumulatorOf(g)];
            p[g] = total.count == 0 ? NULL_DOUBLE : average ? total.sum / total.count : total.sum;
        }
        return out;
    }

private:
    Acc* acc_ = nullptr;
    Acc* odd_ = nullptr;  // rows at odd positions, with few groups
};

class DoubleSumPass : public GroupPass {
public:
    DoubleSumPass(const ConstantSP& column, bool average)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column), vec_(vectorOf(column)),
          average_(average), nulls_(lib::agg::mayHoldNull(vec_)) {}
    size_t partBytes(INDEX groups) const override { return GroupDoubleSums::bytes(groups, odd_); }
    void begin(INDEX parts, INDEX groups) override {
        sums_.assign(static_cast<size_t>(parts), GroupDoubleSums());
        groups_ = groups;
        odd_ = GroupDoubleSums::oddApart(groups, parts);
    }
    void open(INDEX part, void* memory) override {
        sums_[static_cast<size_t>(part)] = GroupDoubleSums(groups_, odd_, memory);
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        double buf[BLOCK];
        sums_[static_cast<size_t>(part)].add(vec_.getDoubleConst(start, len, buf), codes, len, nulls_);
    }
    ConstantSP result(const GroupedRows& grouped) override {
        return GroupDoubleSums::result(sums_, groups_, grouped, average_);
    }
    // Without nulls every row's value is counted.
    bool countsRows() const override { return !nulls_; }
    void addRowCounts(INDEX part, INDEX* counts) const override {
        sums_[static_cast<size_t>(part)].addCounts(groups_, counts);
    }

private:
    ConstantSP column_;
    const Vector& vec_;
    bool average_, nulls_, odd_ = false;
    INDEX groups_ = 0;
    std::vector<GroupDoubleSums> sums_;
};

class ExpressionSumPass : public GroupPass {
public:
    ExpressionSumPass(BlockExpression&& e, bool average) : GroupPass(e.splits()), e_(std::move(e)), average_(average) {}
    size_t partBytes(INDEX groups) const override { return GroupDoubleSums::bytes(groups, odd_); }
    void begin(INDEX parts, INDEX groups) override {
        // Each part after the first with its own copy of the expression's buffers.
        copies_.assign(static_cast<size_t>(parts - 1), e_);
        sums_.assign(static_cast<size_t>(parts), GroupDoubleSums());
        groups_ = groups;
        odd_ = GroupDoubleSums::oddApart(groups, parts);
    }
    void open(INDEX part, void* memory) override {
        sums_[static_cast<size_t>(part)] = GroupDoubleSums(groups_, odd_, memory);
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        BlockExpression& mine = part == 0 ? e_ : copies_[static_cast<size_t>(part - 1)];
        bool nulls = false;
        const double* p = mine.values(start, len, nulls);
        sums_[static_cast<size_t>(part)].add(p, codes, len, nulls);
    }
    ConstantSP result(const GroupedRows& grouped) override {
        return GroupDoubleSums::result(sums_, groups_, grouped, average_);
    }

private:
    BlockExpression e_;
    std::vector<BlockExpression> copies_;
    bool average_, odd_ = false;
    INDEX groups_ = 0;
    std::vector<GroupDoubleSums> sums_;
};

// Sums by group code of the values of an integral column held as units U
// (wrapping as 64-bit integers), a block of rows at a time. `nulls`: whether
// p may hold the null; when not, every group (all have rows) has a value
// and `any` is left alone. With few groups there are four totals per
// group, for rows in turn (integer sums in any order are the same), added
// together by finish().
class IntegralSums {
public:
    static size_t moreBytes(INDEX groups) {
        return groups <= SPLIT_TOTALS ? sizeof(unsigned long long) * 3 * static_cast<size_t>(groups) : 0;
    }
    IntegralSums() = default;
    // `more`: moreBytes(groups), zeroed here.
    IntegralSums(INDEX groups, long long* totals, char* any, void* more)
        : groups_(groups), t_(reinterpret_cast<unsigned long long*>(totals)), any_(any),
          more_(groups <= SPLIT_TOTALS ? static_cast<unsigned long long*>(more) : nullptr) {
        if (more_) std::memset(more_, 0, moreBytes(groups));
    }

    template <class U>
    void add(const U* p, INDEX rows, const INDEX* ids, bool nulls) {
        auto value = [](U v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
        unsigned long long* t = t_;
        if (!nulls) {
            INDEX i = 0;
            if (more_ != nullptr) {
                unsigned long long* t1 = more_;
                unsigned long long* t2 = t1 + groups_;
                unsigned long long* t3 = t2 + groups_;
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
            any_[ids[i]] = 1;
        }
    }
    void finish() {
        if (more_ == nullptr) return;
        for (INDEX g = 0; g < groups_; ++g) t_[g] += more_[g] + more_[groups_ + g] + more_[2 * groups_ + g];
    }

private:
    INDEX groups_ = 0;
    unsigned long long* t_ = nullptr;
    char* any_ = nullptr;
    unsigned long long* more_ = nullptr;
};

// U: the column's units read in place; long long with `units` null: the
// column's values read as LONG a block at a time.
template <class U>
class IntegralSumPass : public GroupPass {
public:
    IntegralSumPass(const ConstantSP& column, const U* units)
        : GroupPass(units != nullptr), column_(column), vec_(vectorOf(column)), units_(units),
          nulls_(units == nullptr || vec_.getNullFlag()) {}
    // The totals, the sums' more totals, then whether any value was added.
    size_t partBytes(INDEX groups) const override {
        return (sizeof(long long) + sizeof(char)) * static_cast<size_t>(groups) + IntegralSums::moreBytes(groups);
    }
    void begin(INDEX parts, INDEX groups) override {
        parts_.assign(static_cast<size_t>(parts), Part());
        groups_ = groups;
    }
    void open(INDEX part, void* memory) override {
        Part& p = parts_[static_cast<size_t>(part)];
        const size_t g = static_cast<size_t>(groups_);
        p.totals = static_cast<long long*>(memory);
        unsigned char* more = reinterpret_cast<unsigned char*>(p.totals + g);
        p.any = reinterpret_cast<char*>(more + IntegralSums::moreBytes(groups_));
        std::memset(p.totals, 0, sizeof(long long) * g);
        std::memset(p.any, 0, g);
        p.sums = IntegralSums(groups_, p.totals, p.any, more);
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        IntegralSums& sums = parts_[static_cast<size_t>(part)].sums;
        if (units_ != nullptr) {
            sums.add(units_ + start, len, codes, nulls_);
            return;
        }
        long long buf[BLOCK];
        sums.add(vec_.getLongConst(start, len, buf), len, codes, true);
    }
    void close(INDEX part) override { parts_[static_cast<size_t>(part)].sums.finish(); }
    ConstantSP result(const GroupedRows& grouped) override {
        // Totals by part added together (wrapping, as one pass adds).
        Part& all = parts_[0];
        auto* t = reinterpret_cast<unsigned long long*>(all.totals);
        forEntryRanges(groups_, static_cast<INDEX>(parts_.size()), [&](INDEX from, INDEX to) {
            for (size_t k = 1; k < parts_.size(); ++k) {
                const Part& p = parts_[k];
                for (INDEX g = from; g < to; ++g) {
                    t[g] += static_cast<unsigned long long>(p.totals[g]);
                    all.any[g] |= p.any[g];
                }
            }
        });
        VectorSP out = Util::createVector(DT_LONG, grouped.groupCount);
        auto* p = static_cast<long long*>(out->getDataArray());
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const INDEX code = grouped.accumulatorOf(g);
            p[g] = !nulls_ || all.any[code] ? all.totals[code] : NULL_LONG;
        }
        out->setNullFlag(true);
        return out;
    }

private:
    struct Part {
        long long* totals = nullptr;
        char* any = nullptr;
        IntegralSums sums;
    };
    ConstantSP column_;
    const Vector& vec_;
    const U* units_;
    bool nulls_;
    INDEX groups_ = 0;
    std::vector<Part> parts_;
};

class CountPass : public GroupPass {
public:
    explicit CountPass(const ConstantSP& column)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column), vec_(vectorOf(column)),
          symbol_(column->getType() == DT_SYMBOL) {}
    size_t partBytes(INDEX groups) const override { return sizeof(int) * static_cast<size_t>(groups); }
    void begin(INDEX parts, INDEX groups) override {
        counts_.assign(static_cast<size_t>(parts), nullptr);
        groups_ = groups;
    }
    void open(INDEX part, void* memory) override {
        counts_[static_cast<size_t>(part)] = static_cast<int*>(memory);
        std::memset(memory, 0, partBytes(groups_));
    }
    void add(INDEX part, INDEX start, int len, const INDEX* ids) override {
        int* c = counts_[static_cast<size_t>(part)];
        if (symbol_) {
            int buf[BLOCK];
            const int* p = vec_.getIntConst(start, len, buf);
            for (int i = 0; i < len; ++i) c[ids[i]] += p[i] != NULL_INT;
            return;
        }
        double buf[BLOCK];
        const double* p = vec_.getDoubleConst(start, len, buf);
        for (int i = 0; i < len; ++i) c[ids[i]] += p[i] != NULL_DOUBLE;
    }
    ConstantSP result(const GroupedRows& grouped) override {
        int* all = counts_[0];
        forEntryRanges(groups_, static_cast<INDEX>(counts_.size()), [&](INDEX from, INDEX to) {
            for (size_t k = 1; k < counts_.size(); ++k)
                for (INDEX g = from; g < to; ++g) all[g] += counts_[k][g];
        });
        VectorSP out = Util::createVector(DT_INT, grouped.groupCount);
        auto* p = static_cast<int*>(out->getDataArray());
        for (INDEX g = 0; g < grouped.groupCount; ++g) p[g] = all[grouped.accumulatorOf(g)];
        return out;
    }

private:
    ConstantSP column_;
    const Vector& vec_;
    bool symbol_;
    INDEX groups_ = 0;
    std::vector<int*> counts_;
};

class LastPass : public GroupPass {
public:
    explicit LastPass(const ConstantSP& column)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column) {}
    size_t partBytes(INDEX groups) const override { return sizeof(INDEX) * static_cast<size_t>(groups); }
    void begin(INDEX parts, INDEX groups) override {
        last_.assign(static_cast<size_t>(parts), nullptr);
        groups_ = groups;
    }
    void open(INDEX part, void* memory) override {
        INDEX* l = static_cast<INDEX*>(memory);
        std::fill(l, l + groups_, INDEX(-1));
        last_[static_cast<size_t>(part)] = l;
    }
    void add(INDEX part, INDEX start, int len, const INDEX* ids) override {
        INDEX* l = last_[static_cast<size_t>(part)];
        for (int i = 0; i < len; ++i) l[ids[i]] = start + i;
    }
    ConstantSP result(const GroupedRows& grouped) override {
        // Each part's last rows; a later part's win.
        INDEX* all = last_[0];
        forEntryRanges(groups_, static_cast<INDEX>(last_.size()), [&](INDEX from, INDEX to) {
            for (size_t k = 1; k < last_.size(); ++k)
                for (INDEX c = from; c < to; ++c)
                    if (last_[k][c] >= 0) all[c] = last_[k][c];
        });
        std::vector<INDEX> at(static_cast<size_t>(grouped.groupCount));
        for (INDEX g = 0; g < grouped.groupCount; ++g) at[static_cast<size_t>(g)] = all[grouped.accumulatorOf(g)];
        return takeRows(column_, indexVector(at));
    }

private:
    ConstantSP column_;
    INDEX groups_ = 0;
    std::vector<INDEX*> last_;
};

inline long long nullUnit(long long) { return NULL_LONG; }
inline double nullUnit(double) { return NULL_DOUBLE; }

// The row of each group's first extreme non-null value (its first row when
// it has none, whose value is then null). Comparing each value with the
// best so far, in row order: a NaN first in its group stays the answer
// (nothing compares above or below it), a later NaN is passed over. Parts
// after the first note where a group's first value there is a NaN, so the
// parts join as that one pass would. T: long long or double, the values
// read as that type.
template <class T>
class ExtremePass : public GroupPass {
public:
    ExtremePass(const ConstantSP& column, bool wantMax)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column), vec_(vectorOf(column)),
          wantMax_(wantMax) {}
    // The best rows, their values, then where a NaN came first.
    size_t partBytes(INDEX groups) const override {
        return (2 * sizeof(INDEX) + sizeof(T)) * static_cast<size_t>(groups);
    }
    void begin(INDEX parts, INDEX groups) override {
        found_.assign(static_cast<size_t>(parts), Part());
        groups_ = groups;
    }
    void open(INDEX part, void* memory) override {
        Part& p = found_[static_cast<size_t>(part)];
        p.value = static_cast<T*>(memory);
        p.best = reinterpret_cast<INDEX*>(p.value + groups_);
        p.firstNaN = p.best + groups_;
        std::fill(p.best, p.best + groups_, INDEX(-1));
        if (part > 0) std::fill(p.firstNaN, p.firstNaN + groups_, INDEX(-1));
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        Part& found = found_[static_cast<size_t>(part)];
        INDEX* best = found.best;
        T* bestValue = found.value;
        T buf[BLOCK];
        const T* p = read(start, len, buf);
        const T null = nullUnit(T());
        for (int i = 0; i < len; ++i) {
            if (p[i] == null) continue;
            const INDEX g = codes[i];
            if (part > 0 && p[i] != p[i]) {
                if (best[g] < 0 && found.firstNaN[g] < 0) found.firstNaN[g] = start + i;
                continue;
            }
            if (best[g] < 0 || better(p[i], bestValue[g])) {
                best[g] = start + i;
                bestValue[g] = p[i];
            }
        }
    }
    ConstantSP result(const GroupedRows& grouped) override {
        Part& all = found_[0];
        forEntryRanges(groups_, static_cast<INDEX>(found_.size()), [&](INDEX from, INDEX to) {
            for (size_t k = 1; k < found_.size(); ++k) {
                const Part& part = found_[k];
                for (INDEX g = from; g < to; ++g) {
                    if (all.best[g] < 0 && part.firstNaN[g] >= 0) {
                        all.best[g] = part.firstNaN[g];
                        all.value[g] = std::numeric_limits<T>::quiet_NaN();
                    } else if (part.best[g] >= 0 && (all.best[g] < 0 || better(part.value[g], all.value[g]))) {
                        all.best[g] = part.best[g];
                        all.value[g] = part.value[g];
                    }
                }
            }
        });
        std::vector<INDEX> at(static_cast<size_t>(grouped.groupCount));
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const INDEX row = all.best[static_cast<size_t>(grouped.accumulatorOf(g))];
            at[static_cast<size_t>(g)] = row >= 0 ? row : grouped.firstRows[static_cast<size_t>(g)];
        }
        return takeRows(column_, indexVector(at));
    }

private:
    struct Part {
        T* value = nullptr;
        INDEX* best = nullptr;
        INDEX* firstNaN = nullptr;  // parts after the first
    };
    bool better(T a, T b) const { return wantMax_ ? a > b : a < b; }
    const T* read(INDEX start, int len, T* buf) const {
        if constexpr (std::is_same<T, double>::value) {
            return vec_.getDoubleConst(start, len, buf);
        } else {
            return vec_.getLongConst(start, len, buf);
        }
    }
    ConstantSP column_;
    const Vector& vec_;
    bool wantMax_;
    INDEX groups_ = 0;
    std::vector<Part> found_;
};

// The rows of each key code, by part: from the counts of another pass when
// it keeps them, else four counters per key code for rows in turn (the key
// codes are few), added together when the part ends.
class PendingGroupsPass : public GroupPass {
public:
    explicit PendingGroupsPass(const GroupPass* counter) : GroupPass(true), counter_(counter) {}
    size_t partBytes(INDEX groups) const override {
        return (counter_ ? 1 : 4) * sizeof(INDEX) * static_cast<size_t>(groups);
    }
    void begin(INDEX parts, INDEX groups) override {
        counts_.assign(static_cast<size_t>(parts), nullptr);
        groups_ = groups;
    }
    void open(INDEX part, void* memory) override {
        counts_[static_cast<size_t>(part)] = static_cast<INDEX*>(memory);
        std::memset(memory, 0, partBytes(groups_));
    }
    void add(INDEX part, INDEX, int len, const INDEX* codes) override {
        if (counter_) return;
        INDEX* c0 = counts_[static_cast<size_t>(part)];
        INDEX* c1 = c0 + groups_;
        INDEX* c2 = c1 + groups_;
        INDEX* c3 = c2 + groups_;
        int i = 0;
        for (; i + 4 <= len; i += 4) {
            ++c0[codes[i]];
            ++c1[codes[i + 1]];
            ++c2[codes[i + 2]];
            ++c3[codes[i + 3]];
        }
        for (; i < len; ++i) ++c0[codes[i]];
    }
    void close(INDEX part) override {
        INDEX* c = counts_[static_cast<size_t>(part)];
        if (counter_) {
            // The counter's part is done: the runner closes a part's passes after all its rows.
            counter_->addRowCounts(part, c);
            return;
        }
        for (INDEX g = 0; g < groups_; ++g) c[g] += c[groups_ + g] + c[2 * groups_ + g] + c[3 * groups_ + g];
    }
    ConstantSP result(const GroupedRows&) override { return {}; }
    void finish(GroupedRows& grouped) const {
        grouped.finishPending(static_cast<INDEX>(counts_.size()),
                              std::vector<const INDEX*>(counts_.begin(), counts_.end()));
    }

private:
    const GroupPass* counter_;
    INDEX groups_ = 0;
    std::vector<INDEX*> counts_;
};

}  // namespace

std::unique_ptr<GroupPass> pendingGroupsPass(const GroupPass* counter) {
    return std::unique_ptr<GroupPass>(new PendingGroupsPass(counter));
}

void finishGroups(GroupPass& pendingGroups, GroupedRows& grouped) {
    static_cast<PendingGroupsPass&>(pendingGroups).finish(grouped);
}

void findPendingGroups(GroupedRows& grouped) {
    if (!grouped.pending()) return;
    std::unique_ptr<GroupPass> pass = pendingGroupsPass(nullptr);
    GroupPassMemory memory;
    runGroupPasses(grouped, groupPassParts(grouped.rows, grouped.codeSpace(), true), {pass.get()}, memory);
    finishGroups(*pass, grouped);
}

std::unique_ptr<GroupPass> doubleSumPass(const ConstantSP& column, bool average) {
    return std::unique_ptr<GroupPass>(new DoubleSumPass(column, average));
}

std::unique_ptr<GroupPass> expressionSumPass(BlockExpression&& e, bool average) {
    return std::unique_ptr<GroupPass>(new ExpressionSumPass(std::move(e), average));
}

std::unique_ptr<GroupPass> integralSumPass(const ConstantSP& column) {
    std::unique_ptr<GroupPass> pass;
    if (const void* units = vectorOf(column).getDataArray()) {
        visitRawType(column->getType(), [&](auto tag) {
            using U = typename decltype(tag)::type;
            if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                          std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                pass.reset(new IntegralSumPass<U>(column, static_cast<const U*>(units)));
            }
        });
    }
    if (!pass) pass.reset(new IntegralSumPass<long long>(column, nullptr));
    return pass;
}

std::unique_ptr<GroupPass> countPass(const ConstantSP& column) { return std::unique_ptr<GroupPass>(new CountPass(column)); }

std::unique_ptr<GroupPass> lastPass(const ConstantSP& column) { return std::unique_ptr<GroupPass>(new LastPass(column)); }

std::unique_ptr<GroupPass> extremePass(const ConstantSP& column, bool wantMax) {
    if (column->getCategory() == FLOATING) return std::unique_ptr<GroupPass>(new ExtremePass<double>(column, wantMax));
    return std::unique_ptr<GroupPass>(new ExtremePass<long long>(column, wantMax));
}

INDEX groupPassParts(INDEX rows, INDEX groups, bool split) {
    if (!split || !pool::parallel(rows)) return 1;
    const INDEX parts = pool::partsFor(rows, static_cast<long long>(groups) * 4);
    return static_cast<long long>(groups) * parts * 4 > MAX_SPLIT_STATE ? 1 : parts;
}

GroupPassMemory::~GroupPassMemory() { blockcache::deallocate(block_, kept_); }

unsigned char* GroupPassMemory::reset(size_t bytes) {
    if (bytes + 64 > kept_) {
        blockcache::deallocate(block_, kept_);
        block_ = nullptr;
        kept_ = 0;
        block_ = blockcache::allocate(bytes + 64, kept_);
    }
    const auto at = reinterpret_cast<std::uintptr_t>(block_);
    return reinterpret_cast<unsigned char*>((at + 63) & ~std::uintptr_t(63));
}

void runGroupPasses(const GroupedRows& grouped, INDEX parts, const std::vector<GroupPass*>& passes,
                    GroupPassMemory& memory) {
    if (passes.empty()) return;
    const INDEX groups = grouped.codeSpace();
    // Each part's accumulators together, each pass's on whole cache lines.
    std::vector<size_t> offsets;
    size_t stride = 0;
    for (GroupPass* pass : passes) {
        pass->begin(parts, groups);
        offsets.push_back(stride);
        stride += (pass->partBytes(groups) + 63) & ~size_t(63);
    }
    unsigned char* block = memory.reset(stride * static_cast<size_t>(parts));
    forParts(grouped.rows, parts, [&](INDEX k, INDEX from, INDEX to) {
        unsigned char* mine = block + stride * static_cast<size_t>(k);
        for (size_t j = 0; j < passes.size(); ++j) passes[j]->open(k, mine + offsets[j]);
        INDEX buf[BLOCK];
        for (INDEX start = from; start < to; start += BLOCK) {
            const int len = static_cast<int>(std::min(BLOCK, to - start));
            const INDEX* codes = grouped.codes(start, len, buf);
            for (GroupPass* pass : passes) pass->add(k, start, len, codes);
        }
        for (GroupPass* pass : passes) pass->close(k);
    });
}

}  // namespace script
}  // namespace krv
