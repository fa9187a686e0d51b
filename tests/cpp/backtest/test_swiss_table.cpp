/*
 * Exercises the hash table krv::SwissTableImpl down to its slots: hash values, growth steps,
 * erasing, iteration and value copies that throw. To reach a rare state, the tests read the
 * control bytes and growthLeft(), ask find_first_non_full where a key would land, and then insert
 * that key. Which keys lead there therefore depends on the hasher and the probe order. Stored
 * values are ten times their key, so a value that ends up under the wrong key shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "krvplugin/SwissTable.h"

using krv::SwissTableImpl;

namespace {

// A value whose copies fail once a budget runs out; counts live objects.
struct Fragile {
    static int budget;  // copies left before one throws; negative: unlimited
    static int live;
    long long v = 0;
    explicit Fragile(long long x) : v(x) { ++live; }
    // Throws before live is raised, because a constructor that fails gets no destructor call.
    // Declaring this constructor also suppresses the implicit move, so moving a Fragile is a copy
    // that draws on the budget.
    Fragile(const Fragile& o) : v(o.v) {
        if (budget == 0) throw std::runtime_error("copy failed");
        if (budget > 0) --budget;
        ++live;
    }
    Fragile& operator=(const Fragile& o) {
        v = o.v;
        return *this;
    }
    ~Fragile() { --live; }
};
int Fragile::budget = -1;
int Fragile::live = 0;

using Table = SwissTableImpl<long long, long long>;
using FragileTable = SwissTableImpl<long long, Fragile>;

template <class T> size_t tombstones(const T& t) {
    size_t n = 0;
    for (size_t i = 0; i < t.capacity(); ++i) n += t.ctrlByte(i) == krv::swiss::CTRL_DELETED;
    return n;
}

// Every key of `keys` is found with value key * 10.
template <class T> void expectHolds(const T& t, const std::vector<long long>& keys) {
    ASSERT_EQ(t.size(), keys.size());
    for (long long k : keys) {
        size_t slot = t.find(k);
        ASSERT_NE(slot, T::npos) << k;
        long long v;
        if constexpr (std::is_same<T, FragileTable>::value) v = t.valueAt(slot).v;
        else v = t.valueAt(slot);
        EXPECT_EQ(v, k * 10) << k;
    }
}

// Churns keys through a capacity-15 table until it has no growth left and a
// new key would land on an empty slot, so that the next insert purges.
template <class T, class MakeValue>
std::pair<std::vector<long long>, long long> churnToPurge(T& t, MakeValue make) {
    std::vector<long long> live;
    long long next = 1;
    while (t.capacity() < 15) {
        t.insert(next, make(next));
        live.push_back(next++);
    }
    // Each round adds at most one key and then erases the oldest if more than five are held. The
    // size is thus at most 7 when a round starts, while tombstones use up the growth.
    for (int guard = 0; guard < 100000; ++guard) {
        if (t.growthLeft() == 0) {
            for (long long k = next; k < next + 1000; ++k) {
                size_t target = krv::find_first_non_full(t.controlBytes(), krv::murmur_hasher<long long>()(k),
                                                         t.capacity()).first;
                // A tombstone as target would be reused without a rebuild, so the slot has to be
                // empty. At most 7 entries in 15 slots is the load at which the purge test expects
                // the capacity to stay.
                if (t.ctrlByte(target) == krv::swiss::CTRL_EMPTY && t.size() <= 7) return {live, k};
            }
        }
        if (live.size() < 7 || t.growthLeft() > 0) {
            t.insert(next, make(next));
            live.push_back(next++);
        }
        if (live.size() > 5) {
            t.erase(live.front());
            live.erase(live.begin());
        }
    }
    ADD_FAILURE() << "no purge situation reached";
    return {live, 0};
}

}  // namespace

TEST(SwissTable, HashVectorsTakeTheUpperHalfFirst) {
    krv::murmur_hasher<long long> h;
    EXPECT_EQ(h(1), 0xBA106FCCu);
    EXPECT_EQ(h(1) & 0x7F, 0x4Cu);
    // 1 and 1LL << 32 are the same two 32-bit halves in opposite order, so the two values together
    // pin the order in which the halves enter the hash.
    EXPECT_EQ(h(1LL << 32), 0xC714A0C3u);
    EXPECT_EQ(h(0), 0x93B132BCu);
}

TEST(SwissTable, GrowsThreeSevenFifteen) {
    Table t;
    EXPECT_EQ(t.capacity(), 0u);
    t.resize(3);
    std::vector<size_t> capacities;
    for (long long k = 0; k < 8; ++k) {
        EXPECT_EQ(t.insert(k - 1, (k - 1) * 10), 0);  // -1 and 0 are ordinary keys
        capacities.push_back(t.capacity());
    }
    // Capacity 3 takes 3 keys, 7 takes 6 and 15 takes 14, so the fourth insert moves to 7 and the
    // seventh to 15. Eight keys then leave 14 - 8 = 6.
    EXPECT_EQ(capacities, (std::vector<size_t>{3, 3, 3, 7, 7, 7, 15, 15}));
    EXPECT_EQ(t.growthLeft(), 14 - 8);
    std::vector<long long> keys;
    for (long long k = -1; k < 7; ++k) keys.push_back(k);
    expectHolds(t, keys);
}

TEST(SwissTable, PresentAndAbsentKeysChangeNothing) {
    Table t;
    t.resize(3);
    EXPECT_EQ(t.insert(5, 50), 0);
    // insert returns 0 for a new key and 2 for one already present, whose value stays 50. erase
    // returns 1 if it removed the key and 0 if there was none.
    EXPECT_EQ(t.insert(5, 99), 2);
    EXPECT_EQ(t.valueAt(t.find(5)), 50);
    EXPECT_EQ(t.erase(6), 0);
    EXPECT_EQ(t.size(), 1u);
    // The only key of a small table leaves an empty slot and gives growth back.
    size_t slot = t.find(5);
    EXPECT_EQ(t.growthLeft(), 2);
    EXPECT_EQ(t.erase(5), 1);
    EXPECT_EQ(t.ctrlByte(slot), krv::swiss::CTRL_EMPTY);
    EXPECT_EQ(t.growthLeft(), 3);
    EXPECT_EQ(t.begin(), t.end());
    EXPECT_EQ(t.capacity(), 3u);
}

TEST(SwissTable, IterationVisitsFullSlotsInSlotOrder) {
    Table t;
    t.resize(3);
    std::set<long long> keys;
    for (long long k = 100; k < 140; ++k) {
        t.insert(k, k * 10);
        keys.insert(k);
    }
    for (long long k = 100; k < 140; k += 3) {
        t.erase(k);
        keys.erase(k);
    }
    std::set<long long> seen;
    size_t lastSlot = 0;
    // Slot 0 may be the first full one, so the first entry has no earlier slot to be compared
    // with.
    bool first = true;
    for (auto it = t.begin(); it != t.end(); ++it) {
        if (!first) {
            EXPECT_GT(it.slot(), lastSlot);
        }
        first = false;
        lastSlot = it.slot();
        EXPECT_EQ(it.value(), it.key() * 10);
        seen.insert(it.key());
    }
    EXPECT_EQ(seen, keys);
    size_t capacity = t.capacity();
    for (long long k : keys) t.erase(k);
    EXPECT_EQ(t.begin(), t.end());
    EXPECT_EQ(t.capacity(), capacity);
}

TEST(SwissTable, NewKeyOnATombstoneNeedsNoRebuild) {
    Table t;
    t.resize(3);
    long long k = 1;
    while (t.capacity() < 15 || t.growthLeft() > 0) t.insert(k, k * 10), ++k;
    const long long inserted = k - 1;
    bool found = false;
    for (long long key = 1; key <= inserted && !found; ++key) {
        size_t slot = t.find(key);
        t.erase(key);
        // Not every erase leaves a tombstone. A slot that became empty can't show this case, so
        // the key goes back and the next one is tried.
        if (t.ctrlByte(slot) != krv::swiss::CTRL_DELETED) {
            t.insert(key, key * 10);
            continue;
        }
        size_t target =
            krv::find_first_non_full(t.controlBytes(), krv::murmur_hasher<long long>()(key), t.capacity()).first;
        if (target != slot) {
            t.insert(key, key * 10);
            continue;
        }
        const size_t capacity = t.capacity();
        ASSERT_EQ(t.growthLeft(), 0);
        EXPECT_EQ(t.insert(key, key * 10), 0);
        EXPECT_EQ(t.capacity(), capacity);
        // The tombstone was already charged against the growth, so filling it costs nothing and
        // works even with 0 left.
        EXPECT_EQ(t.growthLeft(), 0);
        EXPECT_EQ(t.find(key), slot);
        found = true;
    }
    EXPECT_TRUE(found);
}

TEST(SwissTable, PurgeKeepsCapacityAndClearsTombstones) {
    Table t;
    t.resize(3);
    auto [live, key] = churnToPurge(t, [](long long k) { return k * 10; });
    ASSERT_GT(tombstones(t), 0u);
    ASSERT_EQ(t.growthLeft(), 0);
    EXPECT_EQ(t.insert(key, key * 10), 0);
    live.push_back(key);
    EXPECT_EQ(t.capacity(), 15u);
    EXPECT_EQ(tombstones(t), 0u);
    // Only live entries count against the growth after a purge: 7 keys plus the new one make 8,
    // which leaves 6.
    EXPECT_EQ(t.growthLeft(), static_cast<int>(14 - t.size()));
    expectHolds(t, live);
}

TEST(SwissTable, FailingCopiesLeaveTheTableAsItWas) {
    Fragile::live = 0;
    {
        // insert: the key stays unstored.
        FragileTable t;
        t.resize(3);
        t.insert(1, Fragile(10));
        // The temporary is built from a number and costs no budget, so the first copy made by
        // insert is the one that throws.
        Fragile::budget = 0;
        EXPECT_THROW(t.insert(2, Fragile(20)), std::runtime_error);
        Fragile::budget = -1;
        expectHolds(t, {1});
        EXPECT_EQ(t.find(2), FragileTable::npos);
    }
    {
        // resize: the second entry's copy fails; capacity and entries are kept.
        FragileTable t;
        t.resize(3);
        for (long long k = 1; k <= 3; ++k) t.insert(k, Fragile(k * 10));
        Fragile::budget = 1;
        EXPECT_THROW(t.insert(4, Fragile(40)), std::runtime_error);
        Fragile::budget = -1;
        EXPECT_EQ(t.capacity(), 3u);
        EXPECT_EQ(t.growthLeft(), 0);
        expectHolds(t, {1, 2, 3});
        EXPECT_EQ(t.insert(4, Fragile(40)), 0);
        expectHolds(t, {1, 2, 3, 4});
    }
    // purge: any copy may fail, in the backup or while moving entries.
    for (int budget = 0; budget < 20; ++budget) {
        // A fresh table per round repeats the same keys and layout, so only the point of failure
        // moves with the budget.
        FragileTable t;
        t.resize(3);
        auto [live, key] = churnToPurge(t, [](long long k) { return Fragile(k * 10); });
        const size_t capacity = t.capacity();
        const size_t deleted = tombstones(t);
        // Covers capacity + 8 = 23 control bytes, so those past the last slot are compared too.
        std::vector<signed char> ctrl(t.controlBytes(), t.controlBytes() + capacity + 8);
        Fragile::budget = budget;
        bool threw = false;
        try {
            t.insert(key, Fragile(key * 10));
        } catch (const std::runtime_error&) {
            threw = true;
        }
        Fragile::budget = -1;
        EXPECT_EQ(t.capacity(), capacity);
        if (threw) {
            // Either the purge failed and nothing changed, or it completed and
            // only the new key's own copy failed (the purge stays).
            if (tombstones(t) != 0) {
                EXPECT_EQ(tombstones(t), deleted);
                EXPECT_EQ(std::vector<signed char>(t.controlBytes(), t.controlBytes() + capacity + 8), ctrl);
            }
            EXPECT_EQ(t.find(key), FragileTable::npos);
            expectHolds(t, live);
        } else {
            live.push_back(key);
            EXPECT_EQ(tombstones(t), 0u);
            expectHolds(t, live);
        }
    }
    // The tables and temporaries are gone by now. A copy leaked on a failure path would leave the
    // count above 0, and one destroyed twice would push it below.
    EXPECT_EQ(Fragile::live, 0);
}
