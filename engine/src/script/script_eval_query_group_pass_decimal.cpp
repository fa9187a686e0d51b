// Evaluator of the script language: the sums of a decimal column in a
// group by query as a share of its aggregates' pass. Each group's sum is
// exact (the units added into a wide total, the parts' totals joined in
// part order) and keeps the column's type and scale; a group's sum the type
// cannot hold is the decimal overflow error, as for sum.
#include "script/script_eval_query_group_pass.h"

#include <memory>
#include <vector>

#include "lib/decimal_folds.h"
#include "script/script_eval.h"
#include "script/script_eval_query_group_pass_parts.h"

namespace krv {
namespace script {
namespace {

using namespace passimpl;

// U: the column's units (int, long long, int128 for DECIMAL32/64/128).
template <class U>
class DecimalSumPass : public GroupPass {
public:
    explicit DecimalSumPass(const ConstantSP& column)
        : GroupPass(vectorOf(column).getDataArray() != nullptr), column_(column), vec_(vectorOf(column)),
          nulls_(vec_.getNullFlag()) {}
    size_t partBytes(INDEX groups) const override { return sizeof(Acc) * static_cast<size_t>(groups); }
    void begin(INDEX parts, INDEX groups) override {
        acc_.assign(static_cast<size_t>(parts), nullptr);
        groups_ = groups;
    }
    void open(INDEX part, void* memory) override {
        Acc* a = static_cast<Acc*>(memory);
        std::uninitialized_fill_n(a, groups_, Acc());
        acc_[static_cast<size_t>(part)] = a;
    }
    void add(INDEX part, INDEX start, int len, const INDEX* codes) override {
        Acc* a = acc_[static_cast<size_t>(part)];
        U buf[BLOCK];
        const U* p = lib::dec::unitWindow<U>(vec_, start, len, buf);
        const U null = nullOf<U>();
        for (int i = 0; i < len; ++i) {
            if (p[i] == null) continue;
            Acc& to = a[codes[i]];
            to.total.add(p[i]);
            ++to.count;
        }
    }
    // Without nulls every row's value is counted.
    bool countsRows() const override { return !nulls_; }
    void addRowCounts(INDEX part, INDEX* counts) const override {
        const Acc* a = acc_[static_cast<size_t>(part)];
        for (INDEX g = 0; g < groups_; ++g) counts[g] += static_cast<INDEX>(a[g].count);
    }
    ConstantSP result(const GroupedRows& grouped) override {
        Acc* all = acc_[0];
        forEntryRanges(groups_, static_cast<INDEX>(acc_.size()), [&](INDEX from, INDEX to) {
            for (size_t k = 1; k < acc_.size(); ++k) {
                const Acc* part = acc_[k];
                for (INDEX g = from; g < to; ++g) {
                    all[g].total.add(part[g].total);
                    all[g].count += part[g].count;
                }
            }
        });
        const DATA_TYPE type = vec_.getType();
        const int scale = vec_.getExtraParamForType();
        VectorSP out = lib::dec::vectorOf(type, scale, grouped.groupCount);
        U* o = static_cast<U*>(out->getDataArray());
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            const Acc& a = all[grouped.accumulatorOf(g)];
            o[g] = a.count > 0 ? a.total.template value<U>(type, scale) : nullOf<U>();
        }
        return out;
    }

private:
    struct Acc {
        lib::dec::Total total;
        long long count = 0;
    };
    ConstantSP column_;
    const Vector& vec_;
    bool nulls_;
    INDEX groups_ = 0;
    std::vector<Acc*> acc_;
};

}  // namespace

std::unique_ptr<GroupPass> decimalSumPass(const ConstantSP& column) {
    return lib::dec::visitDecimal(column->getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        return std::unique_ptr<GroupPass>(new DecimalSumPass<U>(column));
    });
}

}  // namespace script
}  // namespace krv
