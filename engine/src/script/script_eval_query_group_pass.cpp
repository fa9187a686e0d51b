// Evaluator of the script language: the aggregates of a group by query as
// parts of one pass over the rows (see script_eval_query_group_pass.h).
//
// Joined in part order, integer sums, counts, last, min and max are exactly
// a single thread's; a group's double sum is the sum, in part order, of the
// parts' sums, each added in row order as before. With P parts a group of
// n values then passes each value through at most n/2 + 1 + (P - 1)
// additions instead of n/2 + 1, so both results are within
// (n/2 + P) u sum|x| of the exact sum (u = 2^-53, to first order) and
// within twice that of each other; P is fixed by the pool's size, so a
// given size always gives the same bits, with one aggregate in the query
// or several.
#include "script/script_eval_query_group_pass.h"

#include <algorithm>
#include <limits>
#include <type_traits>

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

const Vector& vectorOf(const ConstantSP& column) { return *static_cast<const Vector*>(column.get()); }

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

class DoubleSumPass : public GroupPass {
public:
    DoubleSumPass(const ConstantSP& column, bool average)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column), vec_(vectorOf(column)),
          average_(average), nulls_(lib::agg::mayHoldNull(vec_)) {}
    void begin(INDEX parts, INDEX groups) override {
        sums_.clear();
        sums_.resize(static_cast<size_t>(parts));
        groups_ = groups;
    }
    void open(INDEX part) override { sums_[static_cast<size_t>(part)].reset(new GroupDoubleSums(groups_)); }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        double buf[BLOCK];
        sums_[static_cast<size_t>(part)]->add(vec_.getDoubleConst(start, len, buf), codes, len, nulls_);
    }
    ConstantSP result(const GroupedRows& grouped) override { return GroupDoubleSums::result(sums_, grouped, average_); }

private:
    ConstantSP column_;
    const Vector& vec_;
    bool average_, nulls_;
    INDEX groups_ = 0;
    std::vector<std::unique_ptr<GroupDoubleSums>> sums_;
};

class ExpressionSumPass : public GroupPass {
public:
    ExpressionSumPass(BlockExpression&& e, bool average) : GroupPass(e.splits()), e_(std::move(e)), average_(average) {}
    void begin(INDEX parts, INDEX groups) override {
        // Each part after the first with its own copy of the expression's buffers.
        copies_.assign(static_cast<size_t>(parts - 1), e_);
        sums_.clear();
        sums_.resize(static_cast<size_t>(parts));
        groups_ = groups;
    }
    void open(INDEX part) override { sums_[static_cast<size_t>(part)].reset(new GroupDoubleSums(groups_)); }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        BlockExpression& mine = part == 0 ? e_ : copies_[static_cast<size_t>(part - 1)];
        bool nulls = false;
        const double* p = mine.values(start, len, nulls);
        sums_[static_cast<size_t>(part)]->add(p, codes, len, nulls);
    }
    ConstantSP result(const GroupedRows& grouped) override { return GroupDoubleSums::result(sums_, grouped, average_); }

private:
    BlockExpression e_;
    std::vector<BlockExpression> copies_;
    bool average_;
    INDEX groups_ = 0;
    std::vector<std::unique_ptr<GroupDoubleSums>> sums_;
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
        auto value = [](U v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
        unsigned long long* t = t_;
        if (!nulls) {
            INDEX i = 0;
            if (!more_.empty()) {
                unsigned long long* t1 = more_.data();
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
        if (more_.empty()) return;
        for (INDEX g = 0; g < groups_; ++g) t_[g] += more_[g] + more_[groups_ + g] + more_[2 * groups_ + g];
        std::fill(more_.begin(), more_.end(), 0);
    }

private:
    INDEX groups_;
    unsigned long long* t_;
    char* any_;
    std::vector<unsigned long long> more_;
};

// U: the column's units read in place; long long with `units` null: the
// column's values read as LONG a block at a time.
template <class U>
class IntegralSumPass : public GroupPass {
public:
    IntegralSumPass(const ConstantSP& column, const U* units)
        : GroupPass(units != nullptr), column_(column), vec_(vectorOf(column)), units_(units),
          nulls_(units == nullptr || vec_.getNullFlag()) {}
    void begin(INDEX parts, INDEX groups) override {
        parts_.clear();
        parts_.resize(static_cast<size_t>(parts));
        groups_ = groups;
    }
    void open(INDEX part) override {
        Part& p = parts_[static_cast<size_t>(part)];
        p.totals.assign(static_cast<size_t>(groups_), 0);
        p.any.assign(static_cast<size_t>(groups_), 0);
        p.sums.reset(new IntegralSums(groups_, p.totals.data(), p.any.data()));
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        IntegralSums& sums = *parts_[static_cast<size_t>(part)].sums;
        if (units_ != nullptr) {
            sums.add(units_ + start, len, codes, nulls_);
            return;
        }
        long long buf[BLOCK];
        sums.add(vec_.getLongConst(start, len, buf), len, codes, true);
    }
    void close(INDEX part) override {
        Part& p = parts_[static_cast<size_t>(part)];
        p.sums->finish();
        p.sums.reset();
    }
    ConstantSP result(const GroupedRows& grouped) override {
        // Totals by part added together (wrapping, as one pass adds).
        Part& all = parts_[0];
        auto* t = reinterpret_cast<unsigned long long*>(all.totals.data());
        for (size_t k = 1; k < parts_.size(); ++k) {
            const Part& p = parts_[k];
            for (INDEX g = 0; g < groups_; ++g) {
                t[g] += static_cast<unsigned long long>(p.totals[static_cast<size_t>(g)]);
                all.any[static_cast<size_t>(g)] |= p.any[static_cast<size_t>(g)];
            }
        }
        VectorSP out = Util::createVector(DT_LONG, grouped.groupCount);
        auto* p = static_cast<long long*>(out->getDataArray());
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const size_t code = static_cast<size_t>(grouped.accumulatorOf(g));
            p[g] = !nulls_ || all.any[code] ? all.totals[code] : NULL_LONG;
        }
        out->setNullFlag(true);
        return out;
    }

private:
    struct Part {
        std::vector<long long> totals;
        std::vector<char> any;
        std::unique_ptr<IntegralSums> sums;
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
    void begin(INDEX parts, INDEX groups) override {
        counts_.clear();
        counts_.resize(static_cast<size_t>(parts));
        groups_ = groups;
    }
    void open(INDEX part) override { counts_[static_cast<size_t>(part)].assign(static_cast<size_t>(groups_), 0); }
    void add(INDEX part, INDEX start, int len, const INDEX* ids) override {
        int* c = counts_[static_cast<size_t>(part)].data();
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
        std::vector<int>& all = counts_[0];
        for (size_t k = 1; k < counts_.size(); ++k)
            for (INDEX g = 0; g < groups_; ++g) all[static_cast<size_t>(g)] += counts_[k][static_cast<size_t>(g)];
        VectorSP out = Util::createVector(DT_INT, grouped.groupCount);
        auto* p = static_cast<int*>(out->getDataArray());
        for (INDEX g = 0; g < grouped.groupCount; ++g) p[g] = all[static_cast<size_t>(grouped.accumulatorOf(g))];
        return out;
    }

private:
    ConstantSP column_;
    const Vector& vec_;
    bool symbol_;
    INDEX groups_ = 0;
    std::vector<std::vector<int>> counts_;
};

class LastPass : public GroupPass {
public:
    explicit LastPass(const ConstantSP& column)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column) {}
    void begin(INDEX parts, INDEX groups) override {
        last_.clear();
        last_.resize(static_cast<size_t>(parts));
        groups_ = groups;
    }
    void open(INDEX part) override { last_[static_cast<size_t>(part)].assign(static_cast<size_t>(groups_), -1); }
    void add(INDEX part, INDEX start, int len, const INDEX* ids) override {
        INDEX* l = last_[static_cast<size_t>(part)].data();
        for (int i = 0; i < len; ++i) l[ids[i]] = start + i;
    }
    ConstantSP result(const GroupedRows& grouped) override {
        // Each part's last rows; a later part's win.
        std::vector<INDEX>& all = last_[0];
        for (size_t k = 1; k < last_.size(); ++k)
            for (INDEX c = 0; c < groups_; ++c)
                if (last_[k][static_cast<size_t>(c)] >= 0) all[static_cast<size_t>(c)] = last_[k][static_cast<size_t>(c)];
        std::vector<INDEX> at(static_cast<size_t>(grouped.groupCount));
        for (INDEX g = 0; g < grouped.groupCount; ++g) at[static_cast<size_t>(g)] = all[static_cast<size_t>(grouped.accumulatorOf(g))];
        return takeRows(column_, indexVector(at));
    }

private:
    ConstantSP column_;
    INDEX groups_ = 0;
    std::vector<std::vector<INDEX>> last_;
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
    void begin(INDEX parts, INDEX groups) override {
        found_.clear();
        found_.resize(static_cast<size_t>(parts));
        groups_ = groups;
    }
    void open(INDEX part) override {
        Part& p = found_[static_cast<size_t>(part)];
        p.best.assign(static_cast<size_t>(groups_), -1);
        p.value.resize(static_cast<size_t>(groups_));
        if (part > 0) p.firstNaN.assign(static_cast<size_t>(groups_), -1);
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        Part& found = found_[static_cast<size_t>(part)];
        INDEX* best = found.best.data();
        T* bestValue = found.value.data();
        T buf[BLOCK];
        const T* p = read(start, len, buf);
        const T null = nullUnit(T());
        for (int i = 0; i < len; ++i) {
            if (p[i] == null) continue;
            const INDEX g = codes[i];
            if (part > 0 && p[i] != p[i]) {
                if (best[g] < 0 && found.firstNaN[static_cast<size_t>(g)] < 0) found.firstNaN[static_cast<size_t>(g)] = start + i;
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
        for (size_t k = 1; k < found_.size(); ++k) {
            const Part& part = found_[k];
            for (size_t g = 0; g < static_cast<size_t>(groups_); ++g) {
                if (all.best[g] < 0 && part.firstNaN[g] >= 0) {
                    all.best[g] = part.firstNaN[g];
                    all.value[g] = std::numeric_limits<T>::quiet_NaN();
                } else if (part.best[g] >= 0 && (all.best[g] < 0 || better(part.value[g], all.value[g]))) {
                    all.best[g] = part.best[g];
                    all.value[g] = part.value[g];
                }
            }
        }
        std::vector<INDEX> at(static_cast<size_t>(grouped.groupCount));
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const INDEX row = all.best[static_cast<size_t>(grouped.accumulatorOf(g))];
            at[static_cast<size_t>(g)] = row >= 0 ? row : grouped.firstRows[static_cast<size_t>(g)];
        }
        return takeRows(column_, indexVector(at));
    }

private:
    struct Part {
        std::vector<INDEX> best;
        std::vector<T> value;
        std::vector<INDEX> firstNaN;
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

}  // namespace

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

void runGroupPasses(const GroupedRows& grouped, INDEX parts, const std::vector<GroupPass*>& passes) {
    if (passes.empty()) return;
    for (GroupPass* pass : passes) pass->begin(parts, grouped.codeSpace());
    forParts(grouped.rows, parts, [&](INDEX k, INDEX from, INDEX to) {
        for (GroupPass* pass : passes) pass->open(k);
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
