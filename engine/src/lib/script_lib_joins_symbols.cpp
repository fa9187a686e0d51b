// SYMBOL keys by their dictionary positions (join_keys.h): one id space for
// two columns, so that the joins compare integers instead of texts. Both
// columns on one dictionary: its positions are the ids. Two dictionaries:
// the texts the smaller one's column uses are matched once with the larger
// one's (O(distinct texts)), and the larger one's positions are the ids.
#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The same by a partitioned hash join of the two sets of texts, every pass
// by morsels or partitions on the query workers: each set's texts hashed
// and counted by partition (the hashes' top bits), then copied in
// partition order, each morsel to the places its counts gave it; then each
// partition's small texts put in a table the size of the partition, which
// its large texts are looked up in. A dictionary holds each text once: a
// small text matches at most once, by its partition alone.
constexpr int SYMBOL_PART_BITS = 6;
constexpr INDEX SYMBOL_PARTS = 1 << SYMBOL_PART_BITS;

struct PartitionedTexts {
    struct Text {
        uint64_t hash;
        size_t start;  // the text is bytes[start, the next one's start)
        INDEX entry;   // the entry it stands for
    };
    std::vector<Text> texts;   // and one past the last, for its end
    std::vector<char> bytes;
    std::vector<INDEX> parts;  // partition p holds texts [parts[p], parts[p + 1])
    std::string_view text(INDEX k) const {
        const size_t b = texts[static_cast<size_t>(k)].start;
        return std::string_view(bytes.data() + b, texts[static_cast<size_t>(k) + 1].start - b);
    }
};

template <class TextOf>
void partitionTexts(INDEX n, const TextOf& textOf, PartitionedTexts& out) {
    const auto partOf = [](uint64_t h) { return static_cast<INDEX>(h >> (64 - SYMBOL_PART_BITS)); };
    const auto morsels = static_cast<size_t>(std::max<INDEX>(1, (n + pool::MORSEL - 1) / pool::MORSEL));
    std::vector<uint64_t> hashes(static_cast<size_t>(n));
    // Per morsel and partition: texts, then bytes; made offsets below.
    std::vector<size_t> counts(morsels * SYMBOL_PARTS * 2, 0);
    pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
        size_t* c = counts.data() + static_cast<size_t>(from / pool::MORSEL) * SYMBOL_PARTS * 2;
        for (INDEX i = from; i < to; ++i) {
            const std::string_view t = textOf(i);
            const uint64_t h = symbolTextHash(t);
            hashes[static_cast<size_t>(i)] = h;
            c[2 * partOf(h)] += 1;
            c[2 * partOf(h) + 1] += t.size();
        }
    });
    out.parts.assign(SYMBOL_PARTS + 1, 0);
    size_t texts = 0, bytes = 0;
    for (INDEX p = 0; p < SYMBOL_PARTS; ++p) {
        out.parts[static_cast<size_t>(p)] = static_cast<INDEX>(texts);
        for (size_t m = 0; m < morsels; ++m) {
            size_t* c = counts.data() + (m * SYMBOL_PARTS + static_cast<size_t>(p)) * 2;
            const size_t t = c[0], b = c[1];
            c[0] = texts;
            c[1] = bytes;
            texts += t;
            bytes += b;
        }
    }
    out.parts[SYMBOL_PARTS] = static_cast<INDEX>(texts);
    out.texts.resize(static_cast<size_t>(n) + 1);
    out.texts[static_cast<size_t>(n)] = PartitionedTexts::Text{0, bytes, -1};
    out.bytes.resize(bytes);
    pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
        size_t* c = counts.data() + static_cast<size_t>(from / pool::MORSEL) * SYMBOL_PARTS * 2;
        for (INDEX i = from; i < to; ++i) {
            const uint64_t h = hashes[static_cast<size_t>(i)];
            size_t* at = c + 2 * partOf(h);
            const std::string_view t = textOf(i);
            out.texts[at[0]] = PartitionedTexts::Text{h, at[1], i};
            if (!t.empty()) std::memcpy(out.bytes.data() + at[1], t.data(), t.size());
            at[0] += 1;
            at[1] += t.size();
        }
    });
}

void matchByPartitions(const SymbolKeyColumn& small, const SymbolKeyColumn& large, const std::vector<int>& used,
                       std::vector<int>& matched) {
    PartitionedTexts sp, lp;
    partitionTexts(static_cast<INDEX>(used.size()), [&](INDEX j) { return small.text(used[static_cast<size_t>(j)]); }, sp);
    partitionTexts(large.size, [&](INDEX i) { return large.text(i); }, lp);
    const auto matchPart = [&](INDEX p) {
        checkInterrupt();
        const INDEX s0 = sp.parts[static_cast<size_t>(p)], s1 = sp.parts[static_cast<size_t>(p) + 1];
        size_t size = 16;
        while (size < 2 * static_cast<size_t>(s1 - s0)) size *= 2;
        const size_t mask = size - 1;
        std::vector<INDEX> slots(size, -1);
        for (INDEX k = s0; k < s1; ++k) {
            size_t at = sp.texts[static_cast<size_t>(k)].hash & mask;
            while (slots[at] >= 0) at = (at + 1) & mask;
            slots[at] = k;
        }
        for (INDEX k = lp.parts[static_cast<size_t>(p)]; k < lp.parts[static_cast<size_t>(p) + 1]; ++k) {
            const uint64_t h = lp.texts[static_cast<size_t>(k)].hash;
            for (size_t at = h & mask; slots[at] >= 0; at = (at + 1) & mask) {
                const INDEX c = slots[at];
                if (sp.texts[static_cast<size_t>(c)].hash == h && sp.text(c) == lp.text(k)) {
                    matched[static_cast<size_t>(sp.texts[static_cast<size_t>(c)].entry)] =
                        lp.texts[static_cast<size_t>(k)].entry + 1;
                    break;
                }
            }
        }
    };
    if (pool::parallel(static_cast<INDEX>(used.size()) + large.size)) pool::parallelFor(SYMBOL_PARTS, matchPart);
    else for (INDEX p = 0; p < SYMBOL_PARTS; ++p) matchPart(p);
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
    const BlockChecks checks;
    for (int from = 0, to = 0; from < small.size; from = to) {
        to = checks.blockEnd(from, small.size);
        for (int s = from; s < to; ++s)
            if (ids[static_cast<size_t>(s)] == 0) used.push_back(s);
    }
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
