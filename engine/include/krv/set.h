// Sets of scalar values, and the key store that sets and dictionaries share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krv/constant.h"

namespace krv {

namespace detail {

// An insertion-ordered hash index over scalar keys of one data type (the
// members of a set, the keys of a dictionary, with an optional value per key).
// Keys are held in a canonical form: one 128-bit number (integral and
// temporal counts, float bits, 16-byte values, unscaled decimals at the key
// scale) or a text (STRING, SYMBOL, BLOB). A removed slot is tombstoned and
// the slots are compacted once the tombstones outnumber the live ones, so
// lookups, inserts and removals stay O(1) and iteration keeps insertion order.
class KeyStore {
public:
    struct Key {
        int128 num = 0;
        std::string text;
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
    // Canonical forms of every element of a vector; false when any cannot.
    bool encodeAll(const Constant& keys, std::vector<Key>& out) const;

    // The slot of `key`, or -1.
    INDEX find(const Key& key) const;
    // The slot of `key`, added at the end when absent (`added` tells which).
    INDEX insert(Key&& key, bool& added);
    // Removes `key`; false when it was absent.
    bool erase(const Key& key);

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
    INDEX slotCount() const { return static_cast<INDEX>(hashes_.size()); }
    bool isLive(INDEX slot) const { return alive_[slot] != 0; }
    ConstantSP& value(INDEX slot) { return values_[slot]; }
    const ConstantSP& value(INDEX slot) const { return values_[slot]; }
    // Every value slot (removed ones hold nothing), for a release that frees
    // nested values in a loop.
    std::vector<ConstantSP>& valueSlots() { return values_; }

    // The live keys in insertion order, as a vector of the key type.
    ConstantSP keys() const;

private:
    uint64_t hashOf(const Key& key) const;
    bool equals(INDEX slot, const Key& key, uint64_t hash) const;
    // The bucket holding `key`, or -1.
    INDEX findBucket(const Key& key, uint64_t hash) const;
    void rebuildBuckets(size_t bucketCount);
    void compact();

    DATA_TYPE keyType_;
    int keyScale_;
    int kind_;
    bool withValues_;
    INDEX live_ = 0;
    // Per slot, in insertion order.
    std::vector<int128> nums_;
    std::vector<std::string> texts_;
    std::vector<uint64_t> hashes_;
    std::vector<unsigned char> alive_;
    std::vector<ConstantSP> values_;
    // Open addressing, linear probing: a slot number, EMPTY or TOMBSTONE.
    std::vector<INDEX> buckets_;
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
