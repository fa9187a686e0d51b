// Evaluator of the script language: the sums and averages of a group by
// query as shares of its aggregates' pass (see script_eval_query_group_pass.cpp
// for how the parts' sums join and the bound on their error).
#include "script/script_eval_query_group_pass.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/block_cache.h"
#include "core/int_overflow.h"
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
        // Row j's value into its group's entry of `into`.
        const auto add = [&](Acc* into, int j) {
            Acc& a = into[ids[j]];
            a.sum += p[j];
            ++a.count;
        };
        if (!nulls) {
            int k = 0;
            if (odd_ != nullptr) {
                // BLOCK is even: a row's parity is the same within a block and in the column.
                Acc* odd = odd_;
                for (; k + 8 <= len; k += 8) {
                    vecimpl::prefetchAhead(p + k);
                    vecimpl::prefetchAhead(ids + k);
                    for (int j = k; j < k + 8; j += 2) {
                        add(acc, j);
                        add(odd, j + 1);
                    }
                }
                for (; k + 2 <= len; k += 2) {
                    add(acc, k);
                    add(odd, k + 1);
                }
            }
            for (; k + 8 <= len; k += 8) {
                vecimpl::prefetchAhead(p + k);
                vecimpl::prefetchAhead(ids + k);
                for (int j = k; j < k + 8; ++j) add(acc, j);
            }
            for (; k < len; ++k) add(acc, k);
            return;
        }
        for (int k = 0; k < len; ++k)
            if (p[k] != NULL_DOUBLE) add(acc, k);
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
// (as 64-bit integers), a block of rows at a time. LONG values may wrap a
// total: their adds OR the overflow bits into flag(), and the pass then
// adds the column again exactly (IntegralSumPass::result). `nulls`: whether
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
    // `more`: moreBytes(groups), zeroed here. `flag`: the part's overflow
    // bits, in its own memory (a member written by every block would share
    // a cache line with the other parts' and slow them all).
    IntegralSums(INDEX groups, long long* totals, char* any, void* more, unsigned long long* flag)
        : groups_(groups), t_(reinterpret_cast<unsigned long long*>(totals)), any_(any),
          more_(groups <= SPLIT_TOTALS ? static_cast<unsigned long long*>(more) : nullptr), flag_(flag) {
        if (more_) std::memset(more_, 0, moreBytes(groups));
        *flag_ = 0;
    }

    template <class U>
    void add(const U* p, INDEX rows, const INDEX* ids, bool nulls) {
        if constexpr (sizeof(U) == sizeof(long long)) addUnits<U, true>(p, rows, ids, nulls);
        else addUnits<U, false>(p, rows, ids, nulls);
    }
    void finish() {
        if (more_ == nullptr) return;
        unsigned long long flag = 0;
        for (INDEX g = 0; g < groups_; ++g) {
            lib::agg::addWatched(t_[g], more_[g], flag);
            lib::agg::addWatched(t_[g], more_[groups_ + g], flag);
            lib::agg::addWatched(t_[g], more_[2 * groups_ + g], flag);
        }
        *flag_ |= flag;
    }
    // Whether a total may have wrapped (the sign bit set).
    unsigned long long flag() const { return *flag_; }

private:
    // WATCH: the adds gather their overflow bits.
    template <class U, bool WATCH>
    void addUnits(const U* p, INDEX rows, const INDEX* ids, bool nulls) {
        auto value = [](U v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
        bool wrapped = false;
        auto plus = [&wrapped](unsigned long long& total, unsigned long long x) {
            if constexpr (WATCH) lib::agg::addChecked(total, x, wrapped);
            else total += x;
        };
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
                        plus(t[ids[j]], value(p[j]));
                        plus(t1[ids[j + 1]], value(p[j + 1]));
                        plus(t2[ids[j + 2]], value(p[j + 2]));
                        plus(t3[ids[j + 3]], value(p[j + 3]));
                    }
                }
            }
            for (; i + 16 <= rows; i += 16) {
                vecimpl::prefetchAhead(p + i);
                vecimpl::prefetchAhead(ids + i);
                for (INDEX j = i; j < i + 16; ++j) plus(t[ids[j]], value(p[j]));
            }
            for (; i < rows; ++i) plus(t[ids[i]], value(p[i]));
        } else {
            for (INDEX i = 0; i < rows; ++i) {
                if (p[i] == nullOf<U>()) continue;
                plus(t[ids[i]], value(p[i]));
                any_[ids[i]] = 1;
            }
        }
        *flag_ |= static_cast<unsigned long long>(wrapped) << 63;
    }

    INDEX groups_ = 0;
    unsigned long long* t_ = nullptr;
    char* any_ = nullptr;
    unsigned long long* more_ = nullptr;
    unsigned long long* flag_ = nullptr;
};

// U: the column's units read in place; long long with `units` null: the
// column's values read as LONG a block at a time.
template <class U>
class IntegralSumPass : public GroupPass {
public:
    IntegralSumPass(const ConstantSP& column, const U* units)
        : GroupPass(units != nullptr), column_(column), vec_(vectorOf(column)), units_(units),
          nulls_(units == nullptr || vec_.getNullFlag()) {}
    // The totals, the sums' more totals, whether any value was added, then
    // the overflow bits (at the next multiple of 8 bytes).
    size_t partBytes(INDEX groups) const override { return flagOffset(groups) + sizeof(unsigned long long); }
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
        auto* flag = reinterpret_cast<unsigned long long*>(static_cast<unsigned char*>(memory) + flagOffset(groups_));
        p.sums = IntegralSums(groups_, p.totals, p.any, more, flag);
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
        // Totals by part added together, watching for a wrap as the parts do.
        Part& all = parts_[0];
        auto* t = reinterpret_cast<unsigned long long*>(all.totals);
        std::atomic<bool> wrapped{false};
        for (const Part& p : parts_) {
            if (lib::agg::overflowed(p.sums.flag())) wrapped = true;
        }
        if (!wrapped) {
            forEntryRanges(groups_, static_cast<INDEX>(parts_.size()), [&](INDEX from, INDEX to) {
                unsigned long long flag = 0;
                for (size_t k = 1; k < parts_.size(); ++k) {
                    const Part& p = parts_[k];
                    for (INDEX g = from; g < to; ++g) {
                        lib::agg::addWatched(t[g], static_cast<unsigned long long>(p.totals[g]), flag);
                        all.any[g] |= p.any[g];
                    }
                }
                if (lib::agg::overflowed(flag)) wrapped.store(true, std::memory_order_relaxed);
            });
        }
        if (wrapped.load()) return exactResult(grouped);
        VectorSP out = Util::createVector(DT_LONG, grouped.groupCount);
        auto* p = static_cast<long long*>(out->getDataArray());
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const INDEX code = grouped.accumulatorOf(g);
            p[g] = !nulls_ || all.any[code] ? all.totals[code] : NULL_LONG;
        }
        out->setNullFlag(true);
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            if (p[g] == NULL_LONG && (!nulls_ || all.any[grouped.accumulatorOf(g)])) {
                throwIntegerOverflow("sum", vec_.getType());
            }
        }
        return out;
    }

private:
    static size_t flagOffset(INDEX groups) {
        const size_t used =
            (sizeof(long long) + sizeof(char)) * static_cast<size_t>(groups) + IntegralSums::moreBytes(groups);
        return (used + 7) & ~size_t(7);
    }
    // A total wrapped somewhere (a rare case): the column added again on
    // this thread, each group's sum in 128 bits, so a group's sum is exact
    // or refused whatever order its values came in.
    ConstantSP exactResult(const GroupedRows& grouped) const {
        const size_t g = static_cast<size_t>(groups_);
        std::vector<lib::agg::Wide> totals(g, 0);
        std::vector<char> any(g, 0);
        INDEX codeBuf[BLOCK];
        long long buf[BLOCK];
        for (INDEX start = 0; start < grouped.rows; start += BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK, grouped.rows - start));
            const INDEX* codes = grouped.codes(start, len, codeBuf);
            const long long* p = vec_.getLongConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                if (p[i] == NULL_LONG) continue;
                totals[static_cast<size_t>(codes[i])] += p[i];
                any[static_cast<size_t>(codes[i])] = 1;
            }
        }
        VectorSP out = Util::createVector(DT_LONG, grouped.groupCount);
        auto* o = static_cast<long long*>(out->getDataArray());
        for (INDEX k = 0; k < grouped.groupCount; ++k) {
            const size_t code = static_cast<size_t>(grouped.accumulatorOf(k));
            o[k] = lib::agg::longOrOverflow(totals[code], any[code] != 0, "sum", vec_.getType());
        }
        out->setNullFlag(true);
        return out;
    }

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

}  // namespace script
}  // namespace krv
