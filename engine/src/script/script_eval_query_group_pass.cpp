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
#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/script_lib.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "script/script_eval_query_group_pass_parts.h"
#include "vector/unit_scan.h"

namespace krv {
namespace script {
namespace {

using namespace passimpl;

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
inline int128 nullUnit(int128) { return NULL_INT128_DECIMAL; }

// The row of each group's first extreme non-null value (its first row when
// it has none, whose value is then null). Comparing each value with the
// best so far, in row order: a NaN first in its group stays the answer
// (nothing compares above or below it), a later NaN is passed over. Parts
// after the first note where a group's first value there is a NaN, so the
// parts join as that one pass would. T: long long or double, the values
// read as that type, or int128, a decimal column's units at its scale.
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
        } else if constexpr (std::is_same<T, int128>::value) {
            return vec_.getDecimal128Const(start, len, vec_.getExtraParamForType(), buf);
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

std::unique_ptr<GroupPass> countPass(const ConstantSP& column) { return std::unique_ptr<GroupPass>(new CountPass(column)); }

std::unique_ptr<GroupPass> lastPass(const ConstantSP& column) { return std::unique_ptr<GroupPass>(new LastPass(column)); }

std::unique_ptr<GroupPass> extremePass(const ConstantSP& column, bool wantMax) {
    if (column->getCategory() == FLOATING) return std::unique_ptr<GroupPass>(new ExtremePass<double>(column, wantMax));
    if (column->getCategory() == DENARY) return std::unique_ptr<GroupPass>(new ExtremePass<int128>(column, wantMax));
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
            if ((start - from) % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min(BLOCK, to - start));
            const INDEX* codes = grouped.codes(start, len, buf);
            for (GroupPass* pass : passes) pass->add(k, start, len, codes);
        }
        for (GroupPass* pass : passes) pass->close(k);
    });
}

}  // namespace script
}  // namespace krv
