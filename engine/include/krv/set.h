// Sets of scalar values, and the key store that sets and dictionaries share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krv/constant.h"

namespace krv {

namespace detail {

// An insertion-ordered hash index over scalar keys of one data type (the
// members of a set, the keys of a dictionary, with an optional value per key).
// Keys are held in a canonical form: a number (integral and temporal counts
// and float bits in 64 bits; 16-byte values and unscaled decimals at the key
// scale in 128) or a text (STRING, SYMBOL, BLOB); a store holds only the form
// of its kind. A removed slot is tombstoned and the slots are compacted once
// the tombstones outnumber the live ones, so lookups, inserts and removals
// stay O(1) and iteration keeps insertion order.
//
// The bucket array is open addressing with linear probing. Each bucket holds
// 32 bits of its key's hash beside the slot, and a key's home bucket is the
// top bits of those 32: a probe rejects a wrong slot without reading its key,
// and a rebuild walks the old buckets in order and writes the new ones almost
// in order. Batches are hashed first and probed with the buckets of the keys
// ahead already requested from memory, so a large store costs a new key
// about what a small one does.
class KeyStore {
public:
    struct Key {
        int128 num = 0;
        std::string text;
    };

    // The canonical forms of a batch of keys: numbers for a store of numeric
    // keys, texts for one of text keys. The texts view the source vector's
    // storage (or `owned`), so a batch is used while its source is unchanged.
    struct Batch {
        std::vector<int128> nums;
        std::vector<std::string_view> texts;
        std::vector<std::string> owned;
        INDEX size() const { return static_cast<INDEX>(nums.empty() ? texts.size() : nums.size()); }
    };

    // Whether `type` (with decimal `scale`) can be a key type.
    static bool supportsKeyType(DATA_TYPE type, int scale);

    KeyStore(DATA_TYPE keyType, int keyScale, bool withValues);

    DATA_TYPE keyType() const { return keyType_; }
    int keyScale() const { return keyScale_; }
    INDEX size() const { return live_; }
    void reserve(INDEX capacity);
    void clear();

    // Canonical form of a scalar key; false when it cannot be a key of this type.
    bool encode(const Constant& key, Key& out) const;
    // Canonical forms of a scalar or of every element of a vector; false when any cannot.
    bool encodeAll(const Constant& keys, Batch& out) const;

    // The slot of `key`, or -1.
    INDEX find(const Key& key) const;
    // The slot of `key`, added at the end when absent (`added` tells which).
    INDEX insert(Key&& key, bool& added);
    // Removes `key`; false when it was absent.
    bool erase(const Key& key);

    // The slots of batch keys [from, to) into out[0, to - from): -1 for an absent key.
    void findAll(const Batch& keys, INDEX from, INDEX to, INDEX* out) const;
    // The same, each absent key added at the end in batch order: a slot at
    // or past slotCount() before the call is a new one.
    void insertAll(const Batch& keys, INDEX from, INDEX to, INDEX* out);

    // The slot of a scalar key, or -1 when it is absent or cannot be a key here.
    INDEX findScalar(const Constant& key) const;
    // Whether `key` is a scalar held here (false for anything else).
    bool contains(const ConstantSP& key) const;
    // Whether `key` is the key of the live `slot`.
    bool keyIs(INDEX slot, const Constant& key) const;
    // A text key given as its characters, for a store of text keys: its
    // slot or -1, and whether it is the key of the live `slot`.
    INDEX findText(std::string_view text) const;
    bool keyTextIs(INDEX slot, std::string_view text) const { return texts_[slot] == text; }
    // The characters of the key of the live `slot`, for a store of text keys.
    std::string_view keyText(INDEX slot) const { return texts_[slot]; }
    // Removes every element of `keys` (a scalar or a vector) that is held;
    // false when none was, or when any element cannot be a key of this type
    // (then nothing is removed).
    bool eraseAll(const ConstantSP& keys);

    // Slots run from 0 to slotCount(); removed ones are not live.
    INDEX slotCount() const { return static_cast<INDEX>(alive_.size()); }
    bool isLive(INDEX slot) const { return alive_[slot] != 0; }
    ConstantSP& value(INDEX slot) { return values_[slot]; }
    const ConstantSP& value(INDEX slot) const { return values_[slot]; }
    // Every value slot (removed ones hold nothing), for a release that frees
    // nested values in a loop.
    std::vector<ConstantSP>& valueSlots() { return values_; }

    // What the store holds at one moment. takeBack(mark) takes out the keys
    // added since (none may have been removed in between): the store is
    // again what it was then, its arrays with the room they had.
    struct Mark {
        INDEX slots = 0;
        INDEX live = 0;
        size_t wordsRoom = 0, widesRoom = 0, textsRoom = 0, aliveRoom = 0, valuesRoom = 0;
        size_t buckets = 0;
        size_t textHeapBytes = 0;
    };
    Mark mark() const;
    void takeBack(const Mark& mark);

    // The live keys in insertion order, as a vector of the key type.
    ConstantSP keys() const;
    // The bytes the store holds (its arrays and the texts' own storage).
    size_t memoryBytes() const;

private:
    struct Bucket {
        uint32_t tag;  // the top 32 bits of the key's hash
        INDEX slot;    // a slot, EMPTY or TOMBSTONE
    };

    uint64_t hashNum(int128 num) const;
    static uint64_t hashText(std::string_view text);
    bool slotIs(INDEX slot, int128 num) const { return wide_ ? wides_[slot] == num : words_[slot] == static_cast<long long>(num); }
    size_t homeOf(uint64_t hash) const { return static_cast<uint32_t>(hash >> 32) >> shift_; }
    // The bucket holding the key of `hash` that `same(slot)` accepts, or -1.
    template <class Same> INDEX findBucket(uint64_t hash, Same same) const;
    // The bucket for a new key of `hash` (the first tombstone or empty one on
    // its path), the table grown first when full.
    size_t freeBucketFor(uint64_t hash);
    // The slot of the key `same` accepts, or a new slot made by `push` at a
    // free bucket of its path.
    template <class Same, class Push> INDEX insertWith(uint64_t hash, Same same, Push push, bool& added);
    template <class Same> bool eraseWith(uint64_t hash, Same same);
    void prefetchHome(uint64_t hash) const;
    // The hashes of keys [from, from + n) of a batch, the buckets of the
    // first ones asked for ahead of their probes.
    std::vector<uint64_t> batchHashes(const Batch& keys, INDEX from, INDEX n) const;
    void pushSlot();
    // Rebuilds the buckets at `bucketCount`, renumbering slots through
    // `renumber` when given (compaction).
    void rebuildBuckets(size_t bucketCount, const INDEX* renumber = nullptr);
    void compact();

    DATA_TYPE keyType_;
    int keyScale_;
    int kind_;
    bool wide_;  // numbers held in 128 bits (16-byte values, decimals)
    bool withValues_;
    INDEX live_ = 0;
    // Per slot, in insertion order; only the key form of the kind is filled.
    std::vector<long long> words_;
    std::vector<int128> wides_;
    std::vector<std::string> texts_;
    size_t textHeapBytes_ = 0;  // the texts' storage beside their objects
    std::vector<unsigned char> alive_;
    std::vector<ConstantSP> values_;
    std::vector<Bucket> buckets_;
    int shift_ = 32;  // 32 - log2(bucket count)
    size_t usedBuckets_ = 0;
};

}  // namespace detail

// A set (form SET) of distinct scalars; its type is the member type.
class Set : public Constant {
public:
    // Throws RuntimeException when `keyType` cannot be a member type
    // (Util::createSet refuses those by returning empty instead).
    explicit Set(DATA_TYPE keyType, int keyScale = 0, INDEX capacity = 0);

    // Adds a scalar or every element of a vector; nothing is added and false
    // is returned when any member cannot be converted to the member type.
    bool append(const ConstantSP& members);
    // The membership test of a scalar; false for a value of another kind.
    bool contains(const ConstantSP& member) const;
    // Removes a scalar or every element of a vector; false when nothing was removed.
    bool remove(const ConstantSP& members);
    void clear() { store_.clear(); }

    INDEX size() const override { return store_.size(); }
    int getExtraParamForType() const override { return store_.keyScale(); }
    // The members in insertion order, as a vector of the member type.
    ConstantSP keys() const override { return store_.keys(); }
    ConstantSP getValue() const override;
    std::string getString() const override;
    using Constant::getString;
    ConstantSP getIterator(const ConstantSP& self) const override;

private:
    detail::KeyStore store_;
};

}  // namespace krv
