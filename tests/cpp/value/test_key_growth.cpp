// Dictionaries and sets filled in many batches: the key store grows through
// many rebuilds, tombstones and compactions while a model of the expected
// keys (in insertion order) and values is kept beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

// A key of each kind made from a number: distinct numbers give distinct keys.
struct KeyKind {
    const char* name;
    DATA_TYPE type;
    std::function<VectorSP(const std::vector<long long>&)> make;
    std::function<std::string(long long)> text;
};

std::string textKey(long long id) {
    // Long keys (past a text's inline storage) beside short ones, and a NUL inside.
    std::string t = "k" + std::to_string(id);
    if (id % 3 == 0) t += std::string("\0-long-suffix-past-inline-storage", 33);
    return t;
}

const std::vector<KeyKind>& kinds() {
    static const std::vector<KeyKind> all = {
        {"LONG", DT_LONG,
         [](const std::vector<long long>& ids) {
             std::vector<long long> v;
             for (long long id : ids) v.push_back(id * 7919 - 5000000);
             return krvtest::longs(v);
         },
         [](long long id) { return std::to_string(id * 7919 - 5000000); }},
        {"STRING", DT_STRING,
         [](const std::vector<long long>& ids) {
             std::vector<std::string> t;
             for (long long id : ids) t.push_back(textKey(id));
             return krvtest::strings(t);
         },
         [](long long id) { return textKey(id); }},
        {"DOUBLE", DT_DOUBLE,
         [](const std::vector<long long>& ids) {
             std::vector<double> d;
             for (long long id : ids) d.push_back(id * 0.5 - 1000.25);
             return krvtest::doubles(d);
         },
         [](long long id) { return Double(id * 0.5 - 1000.25).getString(); }},
    };
    return all;
}

VectorSP keysOf(const KeyKind& kind, const std::vector<long long>& ids) { return kind.make(ids); }

std::vector<std::string> textsOf(const ConstantSP& v) {
    std::vector<std::string> out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

// The model: ids in insertion order and the value of each.
struct Model {
    std::vector<long long> order;
    std::map<long long, long long> values;
    void set(long long id, long long value) {
        if (!values.count(id)) order.push_back(id);
        values[id] = value;
    }
    void erase(long long id) {
        if (values.erase(id)) order.erase(std::find(order.begin(), order.end(), id));
    }
};

}  // namespace

// Batches of new keys (some repeated within a batch, some already held),
// removals of a third and of nearly all, and re-inserts: after each round the
// keys come back in insertion order, every value is the last one set, and
// removed keys are absent.
TEST(KeyGrowth, DictionaryBatchesEraseAndReinsertKeepOrderAndValues) {
    for (const KeyKind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        DictionarySP d = Util::createDictionary(kind.type, SymbolBaseSP(), DT_LONG, SymbolBaseSP());
        ASSERT_TRUE(d);
        Model model;
        std::mt19937 rng(5);
        long long next = 0, stamp = 0;
        auto setBatch = [&](const std::vector<long long>& ids) {
            std::vector<long long> vals;
            for (long long id : ids) {
                vals.push_back(++stamp);
                model.set(id, stamp);
            }
            ASSERT_TRUE(d->set(keysOf(kind, ids), krvtest::longs(vals)));
        };
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            std::vector<std::string> want;
            for (long long id : model.order) want.push_back(kind.text(id));
            ASSERT_EQ(d->size(), static_cast<INDEX>(model.order.size()));
            ASSERT_EQ(textsOf(d->keys()), want);
            ConstantSP vals = d->values();
            for (size_t i = 0; i < model.order.size(); ++i)
                ASSERT_EQ(vals->getLong(static_cast<INDEX>(i)), model.values[model.order[i]]) << i;
        };
        for (int round = 0; round < 3; ++round) {
            // Batches of 700 new keys with a few repeats and a few held keys.
            for (int b = 0; b < 12; ++b) {
                std::vector<long long> ids;
                for (int i = 0; i < 700; ++i) ids.push_back(next++);
                for (int i = 0; i < 20; ++i) ids.push_back(ids[rng() % ids.size()]);
                for (int i = 0; i < 20 && !model.order.empty(); ++i)
                    ids.push_back(model.order[rng() % model.order.size()]);
                setBatch(ids);
            }
            check("after the batches");
            // A third removed one vector at a time: tombstones, then compactions.
            std::vector<long long> gone;
            for (size_t i = 0; i < model.order.size(); i += 3) gone.push_back(model.order[i]);
            for (size_t i = 0; i < gone.size(); i += 500) {
                std::vector<long long> part(gone.begin() + i, gone.begin() + std::min(gone.size(), i + 500));
                ASSERT_TRUE(d->remove(keysOf(kind, part)));
                for (long long id : part) model.erase(id);
            }
            check("after the removals");
            for (long long id : gone) ASSERT_FALSE(d->contains(keysOf(kind, {id})->get(0))) << id;
            // Some removed keys come back, at the end.
            std::vector<long long> back(gone.begin(), gone.begin() + std::min<size_t>(gone.size(), 300));
            setBatch(back);
            check("after the re-inserts");
        }
        // Nearly everything removed, then one more batch.
        std::vector<long long> all(model.order.begin(), model.order.end() - 5);
        ASSERT_TRUE(d->remove(keysOf(kind, all)));
        for (long long id : all) model.erase(id);
        check("after removing nearly all");
        setBatch({next, next + 1, model.order[0]});
        check("after the last batch");
    }
}

// A key whose value is replaced in the batch that grows the store past
// several rebuilds keeps its slot and gets the new value; a key given twice
// in one batch keeps its first place and its last value.
TEST(KeyGrowth, ValueReplacedWhileTheStoreGrows) {
    for (const KeyKind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        DictionarySP d = Util::createDictionary(kind.type, SymbolBaseSP(), DT_LONG, SymbolBaseSP());
        ASSERT_TRUE(d->set(keysOf(kind, {1, 2}), krvtest::longs({10, 20})));
        const INDEX slot = d->entrySlotOf(*keysOf(kind, {2})->get(0));
        std::vector<long long> ids, vals;
        for (long long i = 100; i < 20100; ++i) {
            ids.push_back(i);
            vals.push_back(i);
            if (i == 15000) {
                ids.push_back(2);
                vals.push_back(-2);
            }
            if (i == 100 || i == 19000) {
                ids.push_back(7);
                vals.push_back(i == 100 ? -7 : -77);
            }
        }
        ASSERT_TRUE(d->set(keysOf(kind, ids), krvtest::longs(vals)));
        EXPECT_EQ(d->size(), 20003);
        EXPECT_EQ(d->entrySlotOf(*keysOf(kind, {2})->get(0)), slot);
        EXPECT_EQ(d->get(keysOf(kind, {2})->get(0))->getLong(), -2);
        EXPECT_EQ(d->get(keysOf(kind, {7})->get(0))->getLong(), -77);
        EXPECT_EQ(d->keys()->getString(3), kind.text(7));
        EXPECT_EQ(d->get(keysOf(kind, {1})->get(0))->getLong(), 10);
    }
}

// Texts that differ only past a NUL, the empty text and a null are kept
// apart where they should be (the null STRING is the empty text), found by
// their characters, and come back exactly.
TEST(KeyGrowth, TextKeysWithNulsAndTheEmptyText) {
    const std::vector<std::string> texts = {"", std::string("a\0b", 3), std::string("a\0c", 3), "a",
                                            std::string("\0", 1), std::string(40, 'x'),
                                            std::string(40, 'x') + std::string("\0", 1)};
    SetSP s = Util::createSet(DT_STRING, SymbolBaseSP(), 0);
    ASSERT_TRUE(s->append(krvtest::strings(texts)));
    ASSERT_TRUE(s->append(krvtest::strings(texts)));
    ASSERT_TRUE(s->append(ConstantSP(new String(""))));
    EXPECT_EQ(s->size(), static_cast<INDEX>(texts.size()));
    EXPECT_EQ(textsOf(s->keys()), texts);
    for (const std::string& t : texts) EXPECT_TRUE(s->contains(ConstantSP(new String(t)))) << t.size();
    EXPECT_FALSE(s->contains(ConstantSP(new String(std::string("a\0", 2)))));

    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_LONG, SymbolBaseSP());
    std::vector<long long> vals;
    for (size_t i = 0; i < texts.size(); ++i) vals.push_back(static_cast<long long>(i));
    ASSERT_TRUE(d->set(krvtest::strings(texts), krvtest::longs(vals)));
    for (size_t i = 0; i < texts.size(); ++i) {
        const INDEX slot = d->entrySlotOfText(texts[i]);
        ASSERT_GE(slot, 0) << i;
        EXPECT_EQ(d->entryKeyText(slot), texts[i]);
        EXPECT_EQ(d->entryValue(slot)->getLong(), static_cast<long long>(i));
    }
    EXPECT_EQ(d->entrySlotOfText(std::string("a\0d", 3)), -1);
    // A SYMBOL vector of the same texts finds the same keys.
    EXPECT_TRUE(d->contains(krvtest::strings({"a"}, DT_SYMBOL)->get(0)));
}

// DOUBLE keys: -0.0 is 0.0, and NaN, infinities and null are the one null key.
TEST(KeyGrowth, DoubleKeysFoldZerosAndNulls) {
    struct Case {
        std::vector<double> keys;
        std::vector<std::string> expected;  // keys() as texts ("null" for the null)
    };
    const double nan = std::nan(""), inf = HUGE_VAL;
    const std::vector<Case> cases = {
        {{0.0, -0.0, 1.5, -0.0}, {"0", "1.5"}},
        {{nan, NULL_DOUBLE, 2.0, -nan}, {"null", "2"}},
        {{-inf, 3.0, inf, nan}, {"null", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected[0]);
        SetSP s = Util::createSet(DT_DOUBLE, SymbolBaseSP(), 0);
        ASSERT_TRUE(s->append(krvtest::doubles(c.keys)));
        EXPECT_EQ(krvtest::texts(s->keys()), c.expected);
        for (double k : c.keys) EXPECT_TRUE(s->contains(ConstantSP(new Double(k))));
        ASSERT_TRUE(s->remove(krvtest::doubles({c.keys[0]})));
        EXPECT_EQ(s->size(), 1);
    }
}
