// Equality joins on one integral key (see hash_join.h). A run that was
// interrupted (krv/interrupt.h) stops the join between blocks of rows, and
// within a long chain of equal keys.
#include "ops/hash_join.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/hash_mix.h"
#include "krv/interrupt.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace opimpl {
namespace {

constexpr INDEX JOIN_BLOCK = 1024;

// The right rows of each key, by position in a table of the key's range:
// slot 0 for the null, 1 + (key - lo) for the others.
class DirectRows {
public:
    // `unique` tells (and is set to) whether no key has two rows.
    DirectRows(const long long* keys, INDEX n, long long lo, unsigned long long span, std::vector<INDEX>& next,
               bool& unique)
        : heads_(static_cast<size_t>(span) + 2, -1), lo_(lo), span_(span), next_(next.data()) {
        if (pool::parallel(n)) {
            // Each slot takes its least row by morsels at once; a slot met
            // twice means chains, built below as one thread builds them.
            std::atomic<bool> twice{false};
            INDEX* heads = heads_.data();
            pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
                bool met = false;
                for (INDEX r = from; r < to; ++r) {
                    INDEX* head = heads + slot(keys[r]);
                    INDEX cur = __atomic_load_n(head, __ATOMIC_RELAXED);
                    while (true) {
                        if (cur >= 0) met = true;
                        if (cur >= 0 && cur < r) break;
                        if (__atomic_compare_exchange_n(head, &cur, r, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
                    }
                }
                if (met) twice.store(true, std::memory_order_relaxed);
            });
            if (!twice.load()) {
                unique = true;
                pool::forMorsels(n, [&](INDEX from, INDEX to) { std::fill(next.begin() + from, next.begin() + to, -1); });
                return;
            }
            std::fill(heads_.begin(), heads_.end(), -1);
        }
        // Rows taken last to first and put at the head of their chains,
        // so every chain runs in row order.
        for (INDEX r = n - 1; r >= 0; --r) {
            if (r % INTERRUPT_BLOCK == 0) checkInterrupt();
            INDEX& head = heads_[slot(keys[r])];
            next[static_cast<size_t>(r)] = head;
            head = r;
        }
        unique = std::find_if(next.begin(), next.end(), [](INDEX x) { return x >= 0; }) == next.end();
    }
    INDEX first(long long key) const {
        if (key == NULL_LONG) return heads_[0];
        const unsigned long long u = static_cast<unsigned long long>(key) - static_cast<unsigned long long>(lo_);
        return u > span_ ? -1 : heads_[static_cast<size_t>(u) + 1];
    }
    INDEX next(INDEX row) const { return next_[row]; }

private:
    size_t slot(long long key) const {
        return key == NULL_LONG ? 0
                                : static_cast<size_t>(static_cast<unsigned long long>(key) -
                                                      static_cast<unsigned long long>(lo_)) + 1;
    }
    std::vector<INDEX> heads_;
    long long lo_;
    unsigned long long span_;
    const INDEX* next_;
};

// Open addressing over the distinct right keys: each slot holds a key and
// the first right row with it; next[row] is the key's next row.
class HashRows {
public:
    HashRows(const long long* keys, INDEX n, std::vector<INDEX>& next) : next_(next.data()) {
        size_t size = 16;
        while (size < static_cast<size_t>(n) * 2) size *= 2;
        slots_.assign(size, Slot{0, -1});
        mask_ = size - 1;
        for (INDEX r = n - 1; r >= 0; --r) {
            if (r % INTERRUPT_BLOCK == 0) checkInterrupt();
            Slot& s = find(keys[r]);
            s.key = keys[r];
            next[static_cast<size_t>(r)] = s.first;
            s.first = r;
        }
    }
    INDEX first(long long key) const {
        size_t h = mix64(static_cast<uint64_t>(key)) & mask_;
        while (true) {
            const Slot& s = slots_[h];
            if (s.first < 0) return -1;
            if (s.key == key) return s.first;
            h = (h + 1) & mask_;
        }
    }
    INDEX next(INDEX row) const { return next_[row]; }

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
    size_t mask_ = 0;
    const INDEX* next_;
};

// Probes the left keys through `table`: each morsel's first matches noted
// and its pairs counted, then the pairs written at the morsel's place.
template <class Table>
void probe(const Vector& left, const Table& table, bool unique, bool outer, JoinRows& out) {
    const INDEX n = left.size();
    Scratch<INDEX> firsts(static_cast<size_t>(n));
    INDEX* first = firsts.data();
    const INDEX morsels = (n + pool::MORSEL - 1) / pool::MORSEL;
    std::vector<long long> counts(static_cast<size_t>(morsels) + 1, 0);
    std::vector<char> misses(static_cast<size_t>(morsels), 0);
    auto count = [&](INDEX from, INDEX to) {
        long long buf[JOIN_BLOCK];
        for (INDEX start = from; start < to; start += JOIN_BLOCK) {
            checkInterrupt();
            const int len = static_cast<int>(std::min(JOIN_BLOCK, to - start));
            const long long* k = left.getLongConst(start, len, buf);
            long long c = 0;
            for (int i = 0; i < len; ++i) {
                INDEX m = table.first(k[i]);
                first[start + i] = m;
                if (m < 0) {
                    c += outer;
                    misses[static_cast<size_t>(start / pool::MORSEL)] = 1;
                } else if (unique) {
                    ++c;
                } else {
                    for (; m >= 0; m = table.next(m)) {
                        if ((++c & (INTERRUPT_BLOCK - 1)) == 0) checkInterrupt();
                    }
                }
            }
            counts[static_cast<size_t>(start / pool::MORSEL) + 1] += c;
        }
    };
    pool::forMorselsChecked(n, count);
    for (INDEX m = 0; m < morsels; ++m) counts[static_cast<size_t>(m) + 1] += counts[static_cast<size_t>(m)];
    const long long total = counts.back();
    out.pairs = total;
    out.oneEach = unique;
    out.unmatched = std::find(misses.begin(), misses.end(), 1) != misses.end();
    if (total > 2147483647LL) return;  // past the longest vector: the caller refuses it
    out.count = static_cast<INDEX>(total);
    out.leftRows.reset(static_cast<size_t>(total));
    out.rightRows.reset(static_cast<size_t>(total));
    INDEX* l = out.leftRows.data();
    INDEX* r = out.rightRows.data();
    auto write = [&](INDEX from, INDEX to) {
        for (INDEX start = from; start < to; start += pool::MORSEL) {
            const INDEX end = std::min(to, start + pool::MORSEL);
            long long at = counts[static_cast<size_t>(start / pool::MORSEL)];
            for (INDEX i = start; i < end; ++i) {
                if (i % JOIN_BLOCK == 0) checkInterrupt();
                INDEX m = first[i];
                if (m < 0) {
                    if (outer) {
                        l[at] = i;
                        r[at++] = -1;
                    }
                    continue;
                }
                do {
                    l[at] = i;
                    r[at++] = m;
                    m = unique ? -1 : table.next(m);
                } while (m >= 0);
            }
        }
    };
    pool::forMorselsChecked(n, write);
}

}  // namespace

void hashJoinRows(const Vector& left, const Vector& right, bool outer, JoinRows& out) {
    const INDEX nr = right.size();
    std::vector<long long> keys(static_cast<size_t>(nr));
    // The right keys read, and the range of the non-null ones found, by morsels.
    struct Range {
        long long lo = 0, hi = 0;
        bool any = false;
    };
    std::vector<Range> ranges(static_cast<size_t>((nr + pool::MORSEL - 1) / pool::MORSEL));
    pool::forMorselsChecked(nr, [&](INDEX from, INDEX to) {
        for (INDEX s = from; s < to; s += pool::MORSEL) {
            const INDEX e = std::min(to, s + pool::MORSEL);
            right.getLong(s, e - s, keys.data() + s);
            Range& r = ranges[static_cast<size_t>(s / pool::MORSEL)];
            for (INDEX i = s; i < e; ++i) {
                const long long k = keys[static_cast<size_t>(i)];
                if (k == NULL_LONG) continue;
                if (!r.any || k < r.lo) r.lo = k;
                if (!r.any || k > r.hi) r.hi = k;
                r.any = true;
            }
        }
    });
    long long lo = 0, hi = 0;
    bool any = false;
    for (const Range& r : ranges) {
        if (!r.any) continue;
        if (!any || r.lo < lo) lo = r.lo;
        if (!any || r.hi > hi) hi = r.hi;
        any = true;
    }
    std::vector<INDEX> next(static_cast<size_t>(nr));
    const unsigned long long span = any ? static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) : 0;
    bool unique = false;
    // A direct table costs at most about four entries per right row.
    if (span < static_cast<unsigned long long>(nr) * 4 + 4096) {
        const DirectRows table(keys.data(), nr, lo, span, next, unique);
        probe(left, table, unique, outer, out);
    } else {
        const HashRows table(keys.data(), nr, next);
        unique = std::find_if(next.begin(), next.end(), [](INDEX x) { return x >= 0; }) == next.end();
        probe(left, table, unique, outer, out);
    }
}

}  // namespace opimpl
}  // namespace krv
