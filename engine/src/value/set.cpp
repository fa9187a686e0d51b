// The key store shared by sets and dictionaries, and the Set value.

#include "krv/set.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/iterator.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "core/block_cache.h"
#include "core/hash_mix.h"
#include "value/set_keys.h"

namespace krv {
namespace detail {

namespace {

// The bytes a text holds beside its own object (none while it is short
// enough to live inside it).
size_t heapBytesOf(const std::string& text) {
    // An empty string's capacity is what fits inside the object, so anything larger is on the
    // heap; the added byte is the terminator.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// A bucket's slot is either the index of a key or one of these two negative marks, so `slot >= 0`
// is the test for a bucket in use.
constexpr INDEX EMPTY_BUCKET = -1;
// Marks an erased key's bucket. A lookup must go on past it, because keys that collided with the
// erased one may lie further along.
constexpr INDEX TOMBSTONE = -2;
// Keys of a batch whose home buckets are asked for ahead of their probe: far
// enough for the memory to answer meanwhile, near enough to stay cached.
constexpr INDEX PREFETCH_AHEAD = 16;

// The smallest power of two, from 16 up, that can take one more entry than asked at a load of at
// most three quarters. For 11 entries 16 * 3 = 48 meets 11 * 4 + 4 = 48, so 16 will do; 12 entries
// need 52 and get 32.
size_t bucketCountFor(INDEX entries) {
    size_t n = 16;
    while (n * 3 < static_cast<size_t>(entries) * 4 + 4) n <<= 1;
    return n;
}

// Gives the exact exponent for a power of two, such as 4 for 16; rebuildBuckets and takeBack
// derive shift_ from it.
int log2Of(size_t powerOfTwo) {
    int bits = 0;
    while ((static_cast<size_t>(1) << bits) < powerOfTwo) ++bits;
    return bits;
}

}  // namespace

// The scale is kept for decimal keys only and is 0 for the rest. An unsupported type throws here,
// so no store with such keys can exist.
KeyStore::KeyStore(DATA_TYPE keyType, int keyScale, bool withValues)
    : keyType_(keyType), keyScale_(keyKindOf(keyType) == KIND_DECIMAL ? keyScale : 0), kind_(keyKindOf(keyType)),
      wide_(keyKindIsWide(keyKindOf(keyType))), withValues_(withValues) {
    if (!supportsKeyType(keyType, keyScale))
        throw RuntimeException("Keys of type " + Util::getDataTypeString(keyType) + " are not supported.");
}

void KeyStore::reserve(INDEX capacity) {
    if (capacity <= 0) return;
    // Callers ask for their size plus a batch: growing by the batch alone
    // would copy every slot on each batch (quadratic over many batches), so
    // a growth at least doubles what is held.
    size_t want = static_cast<size_t>(capacity);
    // With room for 100 slots, a request for 110 takes 200, while a request for 500 takes 500.
    if (want > alive_.capacity()) want = std::max(want, 2 * alive_.capacity());
    alive_.reserve(want);
    if (kind_ == KIND_TEXT) texts_.reserve(want);
    else if (wide_) wides_.reserve(want);
    else words_.reserve(want);
    if (withValues_) values_.reserve(want);
    // The buckets are sized from the capacity asked for, not from the doubled one, and are never
    // made fewer here.
    const size_t buckets = bucketCountFor(capacity);
    if (buckets > buckets_.size()) rebuildBuckets(buckets);
}

void KeyStore::clear() {
    words_.clear();
    wides_.clear();
    texts_.clear();
    textHeapBytes_ = 0;
    alive_.clear();
    values_.clear();
    // The bucket array keeps its size and is only marked empty, so a store that is refilled need
    // not build it again. Tombstones go too, which is why usedBuckets_ returns to zero.
    std::fill(buckets_.begin(), buckets_.end(), Bucket{0, EMPTY_BUCKET});
    usedBuckets_ = 0;
    live_ = 0;
}

uint64_t KeyStore::hashNum(int128 num) const {
    const auto u = static_cast<unsigned __int128>(num);
    // A narrow key is hashed from its low 64 bits alone; a wide key mixes in its upper half as
    // well, so keys that differ only there still get different input.
    if (!wide_) return mix64(static_cast<uint64_t>(u));
    return mix64(static_cast<uint64_t>(u) ^ mix64(static_cast<uint64_t>(u >> 64)));
}

// std::hash gives a text and its view the same hash.
uint64_t KeyStore::hashText(std::string_view text) { return mix64(std::hash<std::string_view>()(text)); }

// Returns the index of the bucket, not of the slot, or -1. It probes one bucket at a time from the
// home and wraps at the end; only an empty bucket ends a failed search, so the table must always
// have one. freeBucketFor sees to that with its load limit.
template <class Same>
INDEX KeyStore::findBucket(uint64_t hash, Same same) const {
    if (buckets_.empty()) return -1;
    const size_t mask = buckets_.size() - 1;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = homeOf(hash);; i = (i + 1) & mask) {
        const Bucket b = buckets_[i];
        if (b.slot == EMPTY_BUCKET) return -1;
        // The slot is tested first because a tombstone keeps its old tag and has no key to
        // compare. The tag then spares most full key comparisons.
        if (b.slot >= 0 && b.tag == tag && same(b.slot)) return static_cast<INDEX>(i);
    }
}

// Finds where a new key may go: the first empty or tombstone bucket from its home. The key must
// already be known to be absent, since a copy beyond a tombstone would not be noticed. A rebuild
// here invalidates any bucket index the caller holds.
size_t KeyStore::freeBucketFor(uint64_t hash) {
    // Tombstones count towards the load but not towards the new size. With 16 buckets and 12 used,
    // 13 * 4 = 52 exceeds 48: 12 live keys lead to 32 buckets, while 3 live keys lead to 16 again,
    // with the tombstones gone. A store without buckets gets its first 16 here.
    if ((usedBuckets_ + 1) * 4 > buckets_.size() * 3) rebuildBuckets(bucketCountFor(live_ + 1));
    const size_t mask = buckets_.size() - 1;
    size_t i = homeOf(hash);
    while (buckets_[i].slot >= 0) i = (i + 1) & mask;
    return i;
}

// The single insertion path: `same` compares a slot with the key, and `push` appends the key to
// whichever key array is in use. Returns the slot of the key whether it was there or is new, and
// `added` tells which.
template <class Same, class Push>
INDEX KeyStore::insertWith(uint64_t hash, Same same, Push push, bool& added) {
    const INDEX b = findBucket(hash, same);
    if (b >= 0) {
        added = false;
        return buckets_[b].slot;
    }
    const size_t i = freeBucketFor(hash);
    const INDEX slot = slotCount();
    // A reused tombstone is already counted in usedBuckets_, so only an empty bucket raises it.
    if (buckets_[i].slot == EMPTY_BUCKET) ++usedBuckets_;
    buckets_[i] = Bucket{static_cast<uint32_t>(hash >> 32), slot};
    push();
    pushSlot();
    added = true;
    return slot;
}

// Runs right after the key itself is appended, so the key array, alive_ and, if present, values_
// keep the same length and one slot number indexes them all.
void KeyStore::pushSlot() {
    alive_.push_back(1);
    if (withValues_) values_.emplace_back();
    ++live_;
}

void KeyStore::prefetchHome(uint64_t hash) const {
    if (!buckets_.empty()) __builtin_prefetch(&buckets_[homeOf(hash)]);
}

bool KeyStore::keyIs(INDEX slot, const Constant& key) const {
    // A STRING key is compared in place: encoding it would copy its text,
    // and a walk of a message dictionary asks this of every entry (1% of
    // bench/backtest/bench_bar_backtest.py's per-symbol run, callgrind).
    if (kind_ == KIND_TEXT && key.isScalar() && key.getType() == DT_STRING) return texts_[slot] == key.getStringRef();
    Key k;
    // A key that cannot be encoded as this store's type equals no slot.
    if (!encode(key, k)) return false;
    return kind_ == KIND_TEXT ? texts_[slot] == k.text : slotIs(slot, k.num);
}

// The text is looked up through a view, without making a string; a store of non-text keys has no
// match for it.
INDEX KeyStore::findText(std::string_view text) const {
    if (kind_ != KIND_TEXT) return -1;
    const INDEX b = findBucket(hashText(text), [&](INDEX s) { return texts_[s] == text; });
    return b < 0 ? -1 : buckets_[b].slot;
}

INDEX KeyStore::find(const Key& key) const {
    INDEX b;
    if (kind_ == KIND_TEXT) b = findBucket(hashText(key.text), [&](INDEX s) { return texts_[s] == key.text; });
    else b = findBucket(hashNum(key.num), [&](INDEX s) { return slotIs(s, key.num); });
    return b < 0 ? -1 : buckets_[b].slot;
}

// The key's text is moved from only when it is new; for a key already present `push` does not run
// and the caller's text stays as it was.
INDEX KeyStore::insert(Key&& key, bool& added) {
    if (kind_ == KIND_TEXT)
        return insertWith(hashText(key.text), [&](INDEX s) { return texts_[s] == key.text; },
                          [&] {
                              texts_.push_back(std::move(key.text));
                              // Measured on the stored string, after the move, so the count
                              // matches what eraseWith will later subtract.
                              textHeapBytes_ += heapBytesOf(texts_.back());
                          }, added);
    const int128 num = key.num;
    return insertWith(hashNum(num), [&](INDEX s) { return slotIs(s, num); },
                      [&] {
                          if (wide_) wides_.push_back(num); else words_.push_back(static_cast<long long>(num));
                      },
                      added);
}

// Hashes the n keys from `from` on; result i belongs to key from + i. Only the first few home
// buckets are prefetched here, and the callers' loops keep the hints going from there.
std::vector<uint64_t> KeyStore::batchHashes(const Batch& keys, INDEX from, INDEX n) const {
    const bool text = kind_ == KIND_TEXT;
    std::vector<uint64_t> hashes(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) hashes[i] = text ? hashText(keys.texts[from + i]) : hashNum(keys.nums[from + i]);
    for (INDEX i = 0; i < std::min(n, PREFETCH_AHEAD); ++i) prefetchHome(hashes[i]);
    return hashes;
}

// Looks up keys [from, to) and writes to - from results: out[i] is the slot of key from + i, or
// -1.
void KeyStore::findAll(const Batch& keys, INDEX from, INDEX to, INDEX* out) const {
    const INDEX n = to - from;
    if (n <= 0) return;
    const bool text = kind_ == KIND_TEXT;
    const std::vector<uint64_t> hashes = batchHashes(keys, from, n);
    for (INDEX i = 0; i < n; ++i) {
        // While key i is probed, the home of key i + 16 is being fetched; the first 16 were
        // covered by batchHashes.
        if (i + PREFETCH_AHEAD < n) prefetchHome(hashes[i + PREFETCH_AHEAD]);
        INDEX b;
        if (text) {
            const std::string_view t = keys.texts[from + i];
            b = findBucket(hashes[i], [&](INDEX s) { return texts_[s] == t; });
        } else {
            const int128 num = keys.nums[from + i];
            b = findBucket(hashes[i], [&](INDEX s) { return slotIs(s, num); });
        }
        out[i] = b < 0 ? -1 : buckets_[b].slot;
    }
}

// Keys go in one after another, so a key repeated within the batch finds the slot of its first
// copy and both outputs are equal. `out` must have room for to - from slots.
void KeyStore::insertAll(const Batch& keys, INDEX from, INDEX to, INDEX* out) {
    const INDEX n = to - from;
    if (n <= 0) return;
    const bool text = kind_ == KIND_TEXT;
    const std::vector<uint64_t> hashes = batchHashes(keys, from, n);
    bool added;
    for (INDEX i = 0; i < n; ++i) {
        // A growth of the table in this loop only wastes the hints already given.
        if (i + PREFETCH_AHEAD < n) prefetchHome(hashes[i + PREFETCH_AHEAD]);
        if (text) {
            const std::string_view t = keys.texts[from + i];
            out[i] = insertWith(hashes[i], [&](INDEX s) { return texts_[s] == t; },
                                [&] {
                                    // The batch holds only a view, so the store makes its own
                                    // copy, and does so only for a key that is new.
                                    texts_.emplace_back(t);
                                    textHeapBytes_ += heapBytesOf(texts_.back());
                                }, added);
        } else {
            const int128 num = keys.nums[from + i];
            out[i] = insertWith(hashes[i], [&](INDEX s) { return slotIs(s, num); },
                                [&] {
                                    if (wide_) wides_.push_back(num); else words_.push_back(static_cast<long long>(num));
                                },
                                added);
        }
    }
}

// The slot stays behind as a dead one, so the other slot numbers hold until a compaction. Slots
// kept from before an erase may therefore be out of date after it.
template <class Same>
bool KeyStore::eraseWith(uint64_t hash, Same same) {
    const INDEX b = findBucket(hash, same);
    if (b < 0) return false;
    const INDEX slot = buckets_[b].slot;
    buckets_[b].slot = TOMBSTONE;
    alive_[slot] = 0;
    // The value is released now, not when the slot is compacted away.
    if (withValues_) values_[slot] = nullptr;
    if (kind_ == KIND_TEXT) {
        // The size must be taken before the swap empties the string. Swapping with a fresh string
        // gives the heap block back, which clear() on the string would not do.
        textHeapBytes_ -= heapBytesOf(texts_[slot]);
        std::string().swap(texts_[slot]);
    }
    --live_;
    // With no key left all slots are dropped at once, and numbering starts again from the first.
    if (live_ == 0) {
        clear();
    } else {
        const INDEX dead = slotCount() - live_;
        // Compaction waits until dead slots outnumber live ones, which spreads its cost over many
        // erases: of 40 slots, 20 dead and 20 live are left alone, 21 dead and 19 live are
        // compacted. The floor of 16 spares small stores.
        if (dead > 16 && dead > live_) compact();
    }
    return true;
}

bool KeyStore::erase(const Key& key) {
    if (kind_ == KIND_TEXT) return eraseWith(hashText(key.text), [&](INDEX s) { return texts_[s] == key.text; });
    return eraseWith(hashNum(key.num), [&](INDEX s) { return slotIs(s, key.num); });
}

// Only a scalar can be a key; anything else, or a scalar that does not encode, is reported as not
// found.
INDEX KeyStore::findScalar(const Constant& key) const {
    if (!key.isScalar()) return -1;
    // A STRING or BLOB key is looked up in place, without a copy of its text.
    const DATA_TYPE st = key.getType();
    if (kind_ == KIND_TEXT && (st == DT_STRING || st == DT_BLOB)) return findText(key.getStringRef());
    Key k;
    return encode(key, k) ? find(k) : -1;
}

bool KeyStore::contains(const ConstantSP& key) const { return key && findScalar(*key) >= 0; }

bool KeyStore::eraseAll(const ConstantSP& keys) {
    if (!keys) return false;
    Batch batch;
    // The whole batch is encoded before the first erase, so a batch that fails to encode removes
    // nothing.
    if (!encodeAll(*keys, batch)) return false;
    bool removed = false;
    const INDEX n = batch.size();
    for (INDEX i = 0; i < n; ++i) {
        if (kind_ == KIND_TEXT) {
            const std::string_view t = batch.texts[i];
            // The erase stands on the left of `||` so that it runs for each key; the other way
            // round, the first success would skip the rest.
            removed = eraseWith(hashText(t), [&](INDEX s) { return texts_[s] == t; }) || removed;
        } else {
            const int128 num = batch.nums[i];
            removed = eraseWith(hashNum(num), [&](INDEX s) { return slotIs(s, num); }) || removed;
        }
    }
    return removed;
}

// Builds a table of bucketCount buckets, a power of two, and puts the live ones in it. `renumber`
// maps old slots to new ones after a compaction; without it slots keep their numbers.
void KeyStore::rebuildBuckets(size_t bucketCount, const INDEX* renumber) {
    // The old buckets are walked in order: their homes are the top bits of
    // their tags, so the new table is written front to back too.
    std::vector<Bucket> old;
    old.reserve(bucketCount);
    // Huge pages before its first write, for a large array (8 MiB on).
    if (bucketCount * sizeof(Bucket) >= blockcache::LARGE) blockcache::adviseHugePages(old.data(), bucketCount * sizeof(Bucket));
    if (live_ == 0 && slotCount() == 0 && bucketCount > static_cast<size_t>(INTERRUPT_BLOCK)) {
        // A store sized at once for all that will go in (set(x), dict(keys,
        // values)): filling a large array's fresh pages is the longest step
        // of its build, so a stop is checked between its blocks. Stopped,
        // the store has not changed.
        const BlockChecks checks;
        for (size_t from = 0, to = 0; from < bucketCount; from = to) {
            to = checks.blockEnd(from, bucketCount, static_cast<size_t>(INTERRUPT_BLOCK) * 16);
            old.insert(old.end(), to - from, Bucket{0, EMPTY_BUCKET});
        }
    } else {
        old.assign(bucketCount, Bucket{0, EMPTY_BUCKET});
    }
    // From here `old` holds the previous buckets and buckets_ the new empty ones. Allocating and
    // filling came first, so if either throws the store is unchanged.
    old.swap(buckets_);
    // Leaves just enough top bits of the 32-bit tag to index the table: 16 buckets give a shift of
    // 28, so tag 0xA0000000 has home 10.
    shift_ = 32 - log2Of(bucketCount);
    const size_t mask = bucketCount - 1;
    for (const Bucket& b : old) {
        if (b.slot < 0) continue;
        // The tag alone gives the new home, so no key is read or hashed again.
        size_t i = b.tag >> shift_;
        while (buckets_[i].slot != EMPTY_BUCKET) i = (i + 1) & mask;
        buckets_[i] = Bucket{b.tag, renumber ? renumber[b.slot] : b.slot};
    }
    // Tombstones were not carried over, so the used buckets are exactly the live keys.
    usedBuckets_ = static_cast<size_t>(live_);
}

// Slides the live slots down over the dead ones and keeps their order. With alive_ 1, 0, 1, 1 the
// map becomes 0, -1, 1, 2 and three slots remain.
void KeyStore::compact() {
    const INDEX slots = slotCount();
    std::vector<INDEX> renumber(static_cast<size_t>(slots), -1);
    INDEX to = 0;
    for (INDEX from = 0; from < slots; ++from) {
        if (!alive_[from]) continue;
        // Until the first dead slot both indexes agree, and moving a string or pointer onto itself
        // could lose it.
        if (to != from) {
            if (kind_ == KIND_TEXT) texts_[to] = std::move(texts_[from]);
            else if (wide_) wides_[to] = wides_[from];
            else words_[to] = words_[from];
            if (withValues_) values_[to] = std::move(values_[from]);
        }
        alive_[to] = 1;
        renumber[from] = to++;
    }
    if (kind_ == KIND_TEXT) texts_.resize(to);
    else if (wide_) wides_.resize(to);
    else words_.resize(to);
    alive_.resize(to);
    if (withValues_) values_.resize(to);
    // The buckets still hold the old slot numbers, so they must be rebuilt with the map before the
    // next lookup. Their number is chosen afresh and may shrink.
    rebuildBuckets(bucketCountFor(live_), renumber.data());
}

namespace {

// The first n entries of `v` in a block of exactly `room`: the block is
// taken first, the entries moved in by cut() (which cannot fail).
template <class T>
struct Cut {
    std::vector<T>& v;
    size_t n;
    bool moves;
    std::vector<T> kept;
    Cut(std::vector<T>& from, size_t count, size_t room)
        : v(from), n(std::min(count, from.size())), moves(from.capacity() != room) {
        if (moves) kept.reserve(room);
    }
    void cut() noexcept {
        // The tail goes first, so what is left fits in the room reserved and the insert below does
        // not allocate.
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
        if (!moves) return;
        kept.insert(kept.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
        v.swap(kept);
    }
};

}  // namespace

// Records lengths and capacities only, no keys. That is enough for takeBack because new keys are
// added at the end of the arrays.
KeyStore::Mark KeyStore::mark() const {
    Mark m;
    m.slots = slotCount();
    m.live = live_;
    m.wordsRoom = words_.capacity();
    m.widesRoom = wides_.capacity();
    m.textsRoom = texts_.capacity();
    m.aliveRoom = alive_.capacity();
    m.valuesRoom = values_.capacity();
    m.buckets = buckets_.size();
    m.textHeapBytes = textHeapBytes_;
    return m;
}

// Undoes the insertions made since the mark by cutting the arrays back to their old length and
// room. The slots from before the mark must not have been erased or renumbered in between, as
// their contents are not recorded.
void KeyStore::takeBack(const Mark& m) {
    if (slotCount() < m.slots) throw RuntimeException("A key store cannot be taken back past a removal.");
    // Neither slots nor buckets have grown, so there is nothing to undo.
    if (slotCount() == m.slots && buckets_.size() == m.buckets) return;
    const auto n = static_cast<size_t>(m.slots);
    // Every block first: a refused allocation leaves the store as it is.
    std::vector<Bucket> fresh;
    fresh.reserve(m.buckets);
    fresh.assign(m.buckets, Bucket{0, EMPTY_BUCKET});
    // The constructors reserve the blocks and may throw; the cut() calls after them cannot.
    // Keeping all five constructors ahead of the first cut() is what makes the step all or
    // nothing.
    Cut<long long> words(words_, n, m.wordsRoom);
    Cut<int128> wides(wides_, n, m.widesRoom);
    Cut<std::string> texts(texts_, n, m.textsRoom);
    Cut<unsigned char> alive(alive_, n, m.aliveRoom);
    Cut<ConstantSP> values(values_, n, m.valuesRoom);
    words.cut();
    wides.cut();
    texts.cut();
    alive.cut();
    values.cut();
    textHeapBytes_ = m.textHeapBytes;
    live_ = m.live;
    // The buckets again as many as then, holding the slots kept.
    fresh.swap(buckets_);
    // A store marked before its first insertion had no buckets; findBucket returns early for such
    // a table, and the next insertion builds one.
    shift_ = m.buckets == 0 ? 32 : 32 - log2Of(m.buckets);
    const size_t mask = m.buckets == 0 ? 0 : m.buckets - 1;
    for (const Bucket& b : fresh) {
        // After the swap `fresh` holds the later buckets. Tombstones and slots added since the
        // mark are left out; the rest are placed again by their tags.
        if (b.slot < 0 || b.slot >= m.slots) continue;
        size_t i = b.tag >> shift_;
        while (buckets_[i].slot != EMPTY_BUCKET) i = (i + 1) & mask;
        buckets_[i] = b;
    }
    usedBuckets_ = static_cast<size_t>(live_);
}

// Counts reserved room, not just what is filled, plus the heap blocks of long texts. For values it
// counts the pointers, not the objects behind them.
size_t KeyStore::memoryBytes() const {
    size_t bytes = words_.capacity() * sizeof(long long) + wides_.capacity() * sizeof(int128) +
                   texts_.capacity() * sizeof(std::string) + alive_.capacity() + values_.capacity() * sizeof(ConstantSP) +
                   buckets_.capacity() * sizeof(Bucket);
    return bytes + textHeapBytes_;
}

// Returns the live keys in slot order, which is the order of insertion, since compact() keeps it.
// Each kind of key is turned back from its stored form into the column's element type.
ConstantSP KeyStore::keys() const {
    const INDEX n = live_;
    const INDEX slots = slotCount();
    VectorSP vec = Util::createVector(keyType_, 0, n, true, keyScale_);
    if (!vec) throw RuntimeException("Can't create a vector of " + Util::getDataTypeString(keyType_) + " keys.");
    if (n == 0) return vec;
    bool ok = true;

    // Live slots as raw values of the element type T, nulls mapped by `conv`.
    auto gather = [&](auto zero, auto conv) {
        // The type of the first argument, not its value, picks the element type. All numeric kinds
        // are widened to int128 so that one converter signature serves both key arrays.
        std::vector<decltype(zero)> buf;
        buf.reserve(n);
        for (INDEX s = 0; s < slots; ++s)
            if (alive_[s]) buf.push_back(conv(wide_ ? wides_[s] : static_cast<int128>(words_[s])));
        return buf;
    };
    auto narrow = [](auto zero, auto null) {
        // Integral nulls are stored as NULL_LONG whatever the key's width, so they are exchanged
        // for the narrow type's own null before the cast.
        return [null](int128 v) { return v == NULL_LONG ? null : static_cast<decltype(zero)>(v); };
    };

    switch (kind_) {
        case KIND_INTEGRAL:
            switch (widthOf(keyType_)) {
                case 1: {
                    auto buf = gather(char(), narrow(char(), NULL_CHAR));
                    ok = keyType_ == DT_BOOL ? vec->appendBool(buf.data(), n) : vec->appendChar(buf.data(), n);
                    break;
                }
                case 2: {
                    auto buf = gather(short(), narrow(short(), NULL_SHORT));
                    ok = vec->appendShort(buf.data(), n);
                    break;
                }
                case 4: {
                    auto buf = gather(int(), narrow(int(), NULL_INT));
                    ok = vec->appendInt(buf.data(), n);
                    break;
                }
                default: {
                    // The stored null is already the long null, so no mapping is needed.
                    auto buf = gather(0LL, [](int128 v) { return static_cast<long long>(v); });
                    ok = vec->appendLong(buf.data(), n);
                    break;
                }
            }
            break;
        case KIND_FLOATING:
            if (keyType_ == DT_FLOAT) {
                auto buf = gather(0.0f, [](int128 v) {
                    // Float keys are stored as the bits of a double, so the null is recognised as
                    // a double before the value is narrowed.
                    const double d = bitsDouble(v);
                    return d == NULL_DOUBLE ? NULL_FLOAT : static_cast<float>(d);
                });
                ok = vec->appendFloat(buf.data(), n);
            } else {
                auto buf = gather(0.0, [](int128 v) { return bitsDouble(v); });
                ok = vec->appendDouble(buf.data(), n);
            }
            break;
        case KIND_TEXT:
            // Runs of consecutive live slots go in one call each.
            for (INDEX s = 0; s < slots && ok;) {
                // A dead slot ends a run: with alive_ 1, 1, 0, 1 the texts go in as a call for two
                // and a call for one.
                if (!alive_[s]) { ++s; continue; }
                INDEX e = s;
                while (e < slots && alive_[e]) ++e;
                ok = vec->appendString(texts_.data() + s, e - s);
                s = e;
            }
            break;
        case KIND_BINARY: {
            auto buf = gather(int128(), [](int128 v) { return v; });
            ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 16);
            break;
        }
        case KIND_DECIMAL:
            if (keyType_ == DT_DECIMAL32) {
                // Decimal keys are stored with the 128-bit decimal null, not NULL_LONG, so the
                // narrower decimals need their own mapping; the 16-byte case passes it through
                // unchanged.
                auto buf = gather(int(), [](int128 v) { return v == NULL_INT128_DECIMAL ? NULL_INT : static_cast<int>(v); });
                ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 4);
            } else if (keyType_ == DT_DECIMAL64) {
                auto buf = gather(0LL, [](int128 v) { return v == NULL_INT128_DECIMAL ? NULL_LONG : static_cast<long long>(v); });
                ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 8);
            } else {
                auto buf = gather(int128(), [](int128 v) { return v; });
                ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 16);
            }
            break;
        default:
            ok = false;
    }
    // An append that fails in one of the cases ends here, so a partly filled vector is not
    // returned.
    if (!ok) throw RuntimeException("Can't build the vector of " + Util::getDataTypeString(keyType_) + " keys.");
    return vec;
}

}  // namespace detail

// ---- Set --------------------------------------------------------------------------

Set::Set(DATA_TYPE keyType, int keyScale, INDEX capacity)
    : Constant(keyType, DF_SET), store_(keyType, keyScale, false) {
    // A capacity of zero or less reserves nothing; the first insertion then makes the buckets.
    store_.reserve(capacity);
}

// Encodes the members before adding them, so a null pointer or members that do not encode return
// false with the set unchanged. An empty batch succeeds, and members already present are not added
// twice.
bool Set::append(const ConstantSP& members) {
    if (!members) return false;
    detail::KeyStore::Batch keys;
    if (!store_.encodeAll(*members, keys)) return false;
    const INDEX n = keys.size();
    if (n == 0) return true;
    // A set has no use for the slots, but insertAll writes one per key and needs the space.
    std::vector<INDEX> slots(static_cast<size_t>(n));
    store_.insertAll(keys, 0, n, slots.data());
    return true;
}

bool Set::contains(const ConstantSP& member) const { return store_.contains(member); }

// True if at least one member was there and has been removed.
bool Set::remove(const ConstantSP& members) { return store_.eraseAll(members); }

// Copies the whole set, key store included, into a new object.
ConstantSP Set::getValue() const { return ConstantSP(new Set(*this)); }

std::string Set::getString() const {
    // The text follows the order of keys(), so equal sets filled in a different order can print
    // differently.
    ConstantSP k = keys();
    std::string text = "set(";
    const INDEX n = k->size();
    for (INDEX i = 0; i < n; ++i) {
        if (i) text += ',';
        text += k->getString(i);
    }
    text += ')';
    return text;
}

ConstantSP Set::getIterator(const ConstantSP& self) const { return ConstantSP(new Iterator(self)); }

}  // namespace krv
