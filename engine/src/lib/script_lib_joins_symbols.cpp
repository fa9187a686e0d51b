// SYMBOL keys by their dictionary positions (join_keys.h): one id space for
// two columns, so that the joins compare integers instead of texts. Both
// columns on one dictionary: its positions are the ids. Two dictionaries:
// the texts the smaller one's column uses are matched once with the larger
// one's (O(distinct texts)), and the larger one's positions are the ids.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_mix.h"
#include "core/text_codes.h"
#include "krv/interrupt.h"
#include "krv/symbol_base.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/join_keys.h"
#include "lib/script_lib.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace lib {
namespace {

// A SYMBOL column and its dictionary, read once: positions from 0 to
// size - 1 are texts, any other (the null among them) reads as "".
struct SymbolKeyColumn {
    explicit SymbolKeyColumn(const Vector& v) : vec(v), base(v.getSymbolBase()) {
        if (!base.isNull()) {
            texts = base->packedTexts();
            for (const auto& range : texts) size += range->count();
            empty = base->find(std::string());
            if (empty >= size) empty = -1;
        }
    }
    const Vector& vec;
    SymbolBaseSP base;
    SymbolBase::PackedRanges texts;  // a snapshot of the dictionary's texts
    int size = 0;
    int empty = -1;  // the position of "", if the dictionary holds it
    bool valid(int p) const { return p >= 0 && p < size && p != empty; }
    std::string_view text(int p) const {
        return texts[static_cast<size_t>(p >> SymbolBase::PackedRange::BITS)]->at(p & (SymbolBase::PackedRange::RANGE - 1));
    }
};

// Calls f(from, to, positions) for the column's rows [from, to) by
// morsels, on the query workers when the storage is one array.
template <class F>
void forSymbolPositions(const Vector& vec, F&& f) {
    const INDEX n = vec.size();
    if (const auto* all = static_cast<const int*>(vec.getDataArray())) {
        pool::forMorselsChecked(n, [&](INDEX from, INDEX to) { f(from, to, all + from); });
        return;
    }
    int buf[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
        const int len = static_cast<int>(std::min(CHUNK, n - start));
        f(start, start + len, vec.getIntConst(start, len, buf));
    }
}

// The ids of a column on the id space's own dictionary: position + 1, and
// 0 for the null and "".
void ownSymbolIds(const SymbolKeyColumn& c, int* out) {
    forSymbolPositions(c.vec, [&](INDEX from, INDEX to, const int* p) {
        for (INDEX r = from; r < to; ++r) {
            const int x = p[r - from];
            out[r] = c.valid(x) ? x + 1 : 0;
        }
    });
}

uint64_t symbolTextHash(std::string_view text) { return mix64(std::hash<std::string_view>()(text)); }

// matched[j] = the position + 1 in `large` of the text at small position
// used[j], or 0: through the larger dictionary's own lookup.
void matchByLookup(const SymbolKeyColumn& small, const SymbolKeyColumn& large, const std::vector<int>& used,
                   std::vector<int>& matched) {
    constexpr int LOOKUPS = 4096;
    std::string_view views[LOOKUPS];
    int found[LOOKUPS];
    for (size_t from = 0; from < used.size(); from += LOOKUPS) {
        checkInterrupt();
        const int len = static_cast<int>(std::min<size_t>(LOOKUPS, used.size() - from));
        for (int i = 0; i < len; ++i) views[i] = small.text(used[from + static_cast<size_t>(i)]);
        large.base->find(views, len, found);
        for (int i = 0; i < len; ++i)
            matched[from + static_cast<size_t>(i)] = found[i] >= 0 && found[i] < large.size ? found[i] + 1 : 0;
    }
}

// The same by a partitioned hash join of the two sets of texts, on the
// query workers: both sets hashed by morsels; then each lane takes the
// partitions of its own (by the hashes' top bits), copies their texts in
// one read of each set in order, and matches each partition's small texts
// against its large ones in a table the size of the partition. A
// dictionary holds each text once: a small text matches at most once, by
// its partition alone.
struct alignas(64) TextPart {  // a line of its own: lanes fill their parts at once
    struct Entry {
        uint64_t hash;
        INDEX entry;
        uint32_t start;  // the text is bytes[start, the next entry's start)
    };
    std::vector<Entry> entries;
    std::string bytes;
    std::string_view text(size_t k) const {
        const size_t end = k + 1 < entries.size() ? entries[k + 1].start : bytes.size();
        return std::string_view(bytes.data() + entries[k].start, end - entries[k].start);
    }
    void add(uint64_t h, INDEX e, std::string_view t) {
        entries.push_back(Entry{h, e, static_cast<uint32_t>(bytes.size())});
        bytes.append(t.data(), t.size());
    }
};

void matchByPartitions(const SymbolKeyColumn& small, const SymbolKeyColumn& large, const std::vector<int>& used,
                       std::vector<int>& matched) {
    constexpr int BITS = 6;
    constexpr INDEX PARTS = 1 << BITS;
    const auto nu = static_cast<INDEX>(used.size());
    const INDEX nl = large.size;
    std::vector<uint64_t> smallHash(static_cast<size_t>(nu)), largeHash(static_cast<size_t>(nl));
    pool::forMorselsChecked(nu, [&](INDEX from, INDEX to) {
        for (INDEX j = from; j < to; ++j) smallHash[j] = symbolTextHash(small.text(used[j]));
    });
    pool::forMorselsChecked(nl, [&](INDEX from, INDEX to) {
        for (INDEX i = from; i < to; ++i) largeHash[i] = symbolTextHash(large.text(i));
    });
    const INDEX lanes = pool::parallel(nu + nl) ? std::min<INDEX>(pool::workerCount(), PARTS) : 1;
    std::vector<TextPart> smallParts(PARTS), largeParts(PARTS);
    const auto lane = [&](INDEX k) {
        const auto mine = [&](uint64_t h) {
            const auto p = static_cast<INDEX>(h >> (64 - BITS));
            return p % lanes == k ? p : -1;
        };
        const BlockChecks checks;
        // Each partition's room taken once: its entries and bytes counted first.
        std::vector<size_t> counts(2 * PARTS, 0);
        for (INDEX j = 0; j < nu; ++j)
            if (const INDEX p = mine(smallHash[j]); p >= 0) {
                ++counts[2 * p];
                counts[2 * p + 1] += small.text(used[j]).size();
            }
        for (INDEX p = k; p < PARTS; p += lanes) {
            smallParts[p].entries.reserve(counts[2 * p]);
            smallParts[p].bytes.reserve(counts[2 * p + 1]);
        }
        std::fill(counts.begin(), counts.end(), 0);
        for (INDEX i = 0; i < nl; ++i)
            if (const INDEX p = mine(largeHash[i]); p >= 0) {
                ++counts[2 * p];
                counts[2 * p + 1] += large.text(i).size();
            }
        for (INDEX p = k; p < PARTS; p += lanes) {
            largeParts[p].entries.reserve(counts[2 * p]);
            largeParts[p].bytes.reserve(counts[2 * p + 1]);
        }
        checks.check();
        for (INDEX from = 0, to = 0; from < nu; from = to) {
            to = checks.blockEnd(from, nu);
            for (INDEX j = from; j < to; ++j)
                if (const INDEX p = mine(smallHash[j]); p >= 0) smallParts[p].add(smallHash[j], j, small.text(used[j]));
        }
        for (INDEX from = 0, to = 0; from < nl; from = to) {
            to = checks.blockEnd(from, nl);
            for (INDEX i = from; i < to; ++i)
                if (const INDEX p = mine(largeHash[i]); p >= 0) largeParts[p].add(largeHash[i], i, large.text(i));
        }
        std::vector<INDEX> slots;
        for (INDEX p = k; p < PARTS; p += lanes) {
            checks.check();
            const TextPart& sp = smallParts[p];
            const TextPart& lp = largeParts[p];
            size_t size = 16;
            while (size < 2 * sp.entries.size()) size *= 2;
            const size_t mask = size - 1;
            slots.assign(size, -1);
            for (size_t m = 0; m < sp.entries.size(); ++m) {
                size_t at = sp.entries[m].hash & mask;
                while (slots[at] >= 0) at = (at + 1) & mask;
                slots[at] = static_cast<INDEX>(m);
            }
            for (size_t m = 0; m < lp.entries.size(); ++m) {
                const uint64_t h = lp.entries[m].hash;
                for (size_t at = h & mask; slots[at] >= 0; at = (at + 1) & mask) {
                    const auto c = static_cast<size_t>(slots[at]);
                    if (sp.entries[c].hash == h && sp.text(c) == lp.text(m)) {
                        matched[static_cast<size_t>(sp.entries[c].entry)] = lp.entries[m].entry + 1;
                        break;
                    }
                }
            }
        }
    };
    if (lanes > 1) pool::parallelFor(lanes, lane);
    else lane(0);
}

// For each position of `small`'s dictionary that its column uses, the id
// of its text in `large`'s space (a text `large` lacks: an id past that
// dictionary, one per text); returns the id space's size (past INT_MAX:
// not every id written).
long long translateSymbols(const SymbolKeyColumn& small, const SymbolKeyColumn& large, std::vector<int>& ids) {
    ids.assign(static_cast<size_t>(small.size), -1);
    forSymbolPositions(small.vec, [&](INDEX from, INDEX to, const int* p) {
        // Every writer writes the same value (0: used).
        for (INDEX r = from; r < to; ++r)
            if (small.valid(p[r - from])) __atomic_store_n(&ids[static_cast<size_t>(p[r - from])], 0, __ATOMIC_RELAXED);
    });
    std::vector<int> used;
    for (int s = 0; s < small.size; ++s)
        if (ids[static_cast<size_t>(s)] == 0) used.push_back(s);
    long long next = static_cast<long long>(large.size) + 1;
    if (next + static_cast<long long>(used.size()) > std::numeric_limits<int>::max())
        return next + static_cast<long long>(used.size());
    std::vector<int> matched(used.size(), 0);
    // Every text of the larger dictionary is read when it is not far larger
    // than the texts to match and the work is worth the workers; else each
    // text is looked up in it.
    const long long work = static_cast<long long>(used.size()) + large.size;
    if (large.size > 0 && work >= pool::PARALLEL_MIN && large.size <= 4LL * static_cast<long long>(used.size()) + pool::PARALLEL_MIN)
        matchByPartitions(small, large, used, matched);
    else if (large.size > 0)
        matchByLookup(small, large, used, matched);
    for (size_t j = 0; j < used.size(); ++j)
        ids[static_cast<size_t>(used[j])] = matched[j] > 0 ? matched[j] : static_cast<int>(next++);
    return next;
}

}  // namespace

bool symbolIds(const ConstantSP& a, const ConstantSP& b, SymbolIds& out) {
    if (!a || !b || !a->isVector() || !b->isVector() || a->getType() != DT_SYMBOL || b->getType() != DT_SYMBOL ||
        a->isArrayVector() || b->isArrayVector() || a->isMatrix() || b->isMatrix())
        return false;
    const SymbolKeyColumn ca(static_cast<const Vector&>(*a)), cb(static_cast<const Vector&>(*b));
    const bool aLarge = ca.size >= cb.size;
    const SymbolKeyColumn& large = aLarge ? ca : cb;
    const SymbolKeyColumn& small = aLarge ? cb : ca;
    std::vector<int> ids;
    const bool shared = ca.base.get() == cb.base.get();
    if (shared) {
        out.space = static_cast<INDEX>(std::max(ca.size, cb.size)) + 1;
    } else {
        const long long space = translateSymbols(small, large, ids);
        if (space > std::numeric_limits<int>::max()) return false;
        out.space = static_cast<INDEX>(space);
    }
    out.a = Util::createVector(DT_INT, a->size());
    out.b = Util::createVector(DT_INT, b->size());
    int* ia = static_cast<int*>(out.a->getDataArray());
    int* ib = static_cast<int*>(out.b->getDataArray());
    out.a->setNullFlag(false);
    out.b->setNullFlag(false);
    if (shared) {
        ownSymbolIds(ca, ia);
        ownSymbolIds(cb, ib);
        return true;
    }
    // The larger dictionary keeps its positions; the smaller one's texts were matched in it.
    ownSymbolIds(large, aLarge ? ia : ib);
    int* smallOut = aLarge ? ib : ia;
    forSymbolPositions(small.vec, [&](INDEX from, INDEX to, const int* p) {
        for (INDEX r = from; r < to; ++r) {
            const int x = p[r - from];
            smallOut[r] = small.valid(x) ? ids[static_cast<size_t>(x)] : 0;
        }
    });
    return true;
}

}  // namespace lib
}  // namespace krv
