// Equality joins on one integral key (see hash_join.h).
#include "ops/hash_join.h"

#include <algorithm>
#include <cstring>

#include "core/hash_mix.h"
#include "krv/util.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace opimpl {
namespace {

// Open addressing over the distinct right keys: each slot holds a key and
// the first right row with it; next[row] is the key's next row.
class KeyRows {
public:
    KeyRows(const long long* keys, INDEX n) : next_(static_cast<size_t>(n), -1) {
        size_t size = 16;
        while (size < static_cast<size_t>(n) * 2) size *= 2;
        slots_.assign(size, Slot{0, -1});
        mask_ = size - 1;
        // Rows taken last to first and put at the head of their chains,
        // so every chain runs in row order.
        for (INDEX r = n - 1; r >= 0; --r) {
            Slot& s = find(keys[r]);
            s.key = keys[r];
            next_[static_cast<size_t>(r)] = s.first;
            s.first = r;
        }
    }
    // The first row with `key`, or -1.
    INDEX first(long long key) const {
        size_t h = mix64(static_cast<uint64_t>(key)) & mask_;
        while (true) {
            const Slot& s = slots_[h];
            if (s.first < 0) return -1;
            if (s.key == key) return s.first;
            h = (h + 1) & mask_;
        }
    }
    INDEX next(INDEX row) const { return next_[static_cast<size_t>(row)]; }

private:
    struct Slot {
        long long key;
        INDEX first;
    };
    Slot& find(long long key) {
        size_t h = mix64(static_cast<uint64_t>(key)) & mask_;
        while (slots_[h].first >= 0 && slots_[h].key != key) h = (h + 1) & mask_;
        return slots_[h];
    }
    std::vector<Slot> slots_;
    std::vector<INDEX> next_;
    size_t mask_ = 0;
};

}  // namespace

void hashJoinRows(const long long* left, INDEX leftCount, const long long* right, INDEX rightCount, bool outer,
                  VectorSP& leftRows, VectorSP& rightRows) {
    const KeyRows table(right, rightCount);
    auto probe = [&](INDEX from, INDEX to, std::vector<INDEX>& l, std::vector<INDEX>& r) {
        for (INDEX i = from; i < to; ++i) {
            INDEX m = table.first(left[i]);
            if (m < 0) {
                if (outer) {
                    l.push_back(i);
                    r.push_back(-1);
                }
                continue;
            }
            for (; m >= 0; m = table.next(m)) {
                l.push_back(i);
                r.push_back(m);
            }
        }
    };
    auto vectorOf = [](size_t n, INDEX*& data) {
        VectorSP v = Util::createVector(DT_INT, static_cast<INDEX>(n));
        v->setNullFlag(false);
        data = static_cast<INDEX*>(v->getDataArray());
        return v;
    };
    INDEX* l;
    INDEX* r;
    if (!pool::parallel(leftCount)) {
        std::vector<INDEX> ls, rs;
        probe(0, leftCount, ls, rs);
        leftRows = vectorOf(ls.size(), l);
        rightRows = vectorOf(rs.size(), r);
        if (!ls.empty()) {
            std::memcpy(l, ls.data(), ls.size() * sizeof(INDEX));
            std::memcpy(r, rs.data(), rs.size() * sizeof(INDEX));
        }
        return;
    }
    // Each morsel's pairs apart, then copied together in morsel order.
    const INDEX morsels = (leftCount + pool::MORSEL - 1) / pool::MORSEL;
    std::vector<std::vector<INDEX>> ls(static_cast<size_t>(morsels)), rs(static_cast<size_t>(morsels));
    pool::forMorsels(leftCount, [&](INDEX from, INDEX to) {
        const size_t m = static_cast<size_t>(from / pool::MORSEL);
        ls[m].reserve(static_cast<size_t>(to - from));
        rs[m].reserve(static_cast<size_t>(to - from));
        probe(from, to, ls[m], rs[m]);
    });
    std::vector<size_t> at(static_cast<size_t>(morsels) + 1, 0);
    for (INDEX m = 0; m < morsels; ++m) at[m + 1] = at[m] + ls[static_cast<size_t>(m)].size();
    leftRows = vectorOf(at.back(), l);
    rightRows = vectorOf(at.back(), r);
    pool::parallelFor(morsels, [&](INDEX m) {
        const size_t k = static_cast<size_t>(m);
        if (ls[k].empty()) return;
        std::memcpy(l + at[k], ls[k].data(), ls[k].size() * sizeof(INDEX));
        std::memcpy(r + at[k], rs[k].data(), rs[k].size() * sizeof(INDEX));
        std::vector<INDEX>().swap(ls[k]);
        std::vector<INDEX>().swap(rs[k]);
    });
    // Unmatched rows of an outer join hold -1: the right gathers make them null.
    rightRows->setNullFlag(false);
}

}  // namespace opimpl
}  // namespace krv
