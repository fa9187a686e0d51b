/*
 * Exercises Dictionary from creation through lookup to direct slot access. Entries go in through
 * set(), which converts key and value to the declared types or refuses the pair, and come back
 * through get(), keys() and values() in insertion order. A second group of calls addresses entries
 * by slot number, where numbers can also be held without a scalar object until somebody reads them
 * as one. Two version counters tell what changed, and a witness preserves the keys of one moment
 * for walks that outlast a change. Pointer comparisons are deliberate throughout: they tell a
 * stored object from an equal copy.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Makes an ordered dictionary with key scale 0; valueScale matters for decimal values. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
DictionarySP makeDict(DATA_TYPE key, DATA_TYPE value, int valueScale = 0) {
    DictionarySP d = Util::createDictionary(key, SymbolBaseSP(), value, SymbolBaseSP(), true, 0, valueScale);
    EXPECT_TRUE(d);
    return d;
}

ConstantSP str(const std::string& s) { return ConstantSP(new String(s)); }

// Reads the keys as text in the order keys() gives them, so comparing the result checks order as
// well as content.
std::vector<std::string> keyTexts(const DictionarySP& d) {
    ConstantSP k = d->keys();
    std::vector<std::string> out;
    for (INDEX i = 0; i < k->size(); ++i) out.push_back(k->getString(i));
    return out;
}

}  // namespace

TEST(Dictionary, KeepsInsertionOrderAndReturnsTheStoredObjects) {
    DictionarySP d = makeDict(DT_STRING, DT_ANY);
    ConstantSP b(new Int(2)), a(new Double(1.5)), c = Util::createVector(DT_INT, 3);
    ASSERT_TRUE(d->set(str("b"), b));
    ASSERT_TRUE(d->set(str("a"), a));
    ASSERT_TRUE(d->set(str("c"), c));
    // The keys were added as b, a, c; a sorted container would give a, b, c here.
    EXPECT_EQ(keyTexts(d), (std::vector<std::string>{"b", "a", "c"}));
    // Comparing addresses proves that the very object passed to set() is returned, which the
    // in-place change further down relies on.
    EXPECT_EQ(d->get(str("a")).get(), a.get());
    EXPECT_EQ(d->getMember(str("c")).get(), c.get());

    ConstantSP values = d->values();
    ASSERT_EQ(values->getType(), DT_ANY);
    ASSERT_EQ(values->size(), 3);
    EXPECT_EQ(values->get(0).get(), b.get());
    EXPECT_EQ(values->get(2).get(), c.get());

    // In-place changes are seen through the dictionary.
    a->setDouble(9.25);
    EXPECT_EQ(d->get(str("a"))->getDouble(), 9.25);

    // Replacing keeps the position; removing and re-adding moves to the end.
    ConstantSP a2(new Long(7));
    ASSERT_TRUE(d->set(str("a"), a2));
    EXPECT_EQ(d->get(str("a")).get(), a2.get());
    EXPECT_EQ(keyTexts(d), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(d->remove(str("b")));
    EXPECT_FALSE(d->remove(str("b")));
    // The removed key comes back as a new entry, so b moves from first to last.
    ASSERT_TRUE(d->set(str("b"), b));
    EXPECT_EQ(keyTexts(d), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(d->size(), 3);
    EXPECT_TRUE(d->contains(str("c")));
    EXPECT_FALSE(d->contains(str("z")));

    d->clear();
    EXPECT_EQ(d->size(), 0);
    EXPECT_EQ(d->keys()->size(), 0);
    // A lookup after clear() still returns an object that can be asked isNull(), not an empty
    // pointer.
    EXPECT_TRUE(d->get(str("a"))->isNull());
}

TEST(Dictionary, TypedValuesKeepTheObjectWhenTheTypeMatches) {
    DictionarySP d = makeDict(DT_STRING, DT_DOUBLE);
    ConstantSP v(new Double(2.5));
    ASSERT_TRUE(d->set(str("x"), v));
    // A DOUBLE going into a DOUBLE dictionary needs no conversion, so no new scalar may be made.
    EXPECT_EQ(d->get(str("x")).get(), v.get());
    ConstantSP values = d->values();
    // With a declared value type, values() gives a vector of that type and not one of ANY as in
    // the test above.
    EXPECT_EQ(values->getType(), DT_DOUBLE);
    EXPECT_EQ(values->getDouble(0), 2.5);
}

TEST(Dictionary, AbsentKeyGivesANullOfTheValueType) {
    // nullType differs from the value type only for ANY, which has no null of its own and answers
    // with VOID.
    struct Case { DATA_TYPE value; int scale; DATA_TYPE nullType; };
    const Case cases[] = {
        {DT_ANY, 0, DT_VOID}, {DT_DOUBLE, 0, DT_DOUBLE}, {DT_STRING, 0, DT_STRING},
        {DT_INT, 0, DT_INT}, {DT_DATE, 0, DT_DATE}, {DT_DECIMAL64, 4, DT_DECIMAL64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Util::getDataTypeString(c.value));
        DictionarySP d = makeDict(DT_STRING, c.value, c.scale);
        ConstantSP v = d->get(str("missing"));
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->isNull());
        EXPECT_EQ(v->getType(), c.nullType);
        // The null of a decimal dictionary must also carry the declared scale, 4 in the DECIMAL64
        // row; the other rows report 0.
        EXPECT_EQ(v->getExtraParamForType(), c.scale);
        EXPECT_EQ(d->size(), 0);  // reading does not insert
    }
}

TEST(Dictionary, ValueConversions) {
    // When null is true, expected is not compared; when accepted is false, neither of them is.
    struct Case { DATA_TYPE valueType; ConstantSP value; bool accepted; bool null; double expected; };
    const Case cases[] = {
        // A STRING -> DOUBLE dictionary takes BOOL as 1.0 / 0.0, keeping null.
        {DT_DOUBLE, ConstantSP(new Bool(1)), true, false, 1.0},
        {DT_DOUBLE, ConstantSP(new Bool(5)), true, false, 1.0},
        {DT_DOUBLE, ConstantSP(new Bool(0)), true, false, 0.0},
        {DT_DOUBLE, ConstantSP(new Bool(NULL_BOOL)), true, true, 0},
        {DT_DOUBLE, ConstantSP(new Int(3)), true, false, 3.0},
        {DT_DOUBLE, ConstantSP(new Long(NULL_LONG)), true, true, 0},
        {DT_DOUBLE, ConstantSP(new Float(0.5f)), true, false, 0.5},
        {DT_DOUBLE, ConstantSP(new Decimal32(2, 125)), true, false, 1.25},
        {DT_DOUBLE, ConstantSP(new String("1.0")), false, false, 0},
        {DT_DOUBLE, ConstantSP(new Date(3)), false, false, 0},
        {DT_DOUBLE, Util::createVector(DT_DOUBLE, 2), false, false, 0},
        {DT_DOUBLE, ConstantSP(new Void(true, false)), true, true, 0},
        {DT_INT, ConstantSP(new Long(5)), true, false, 5},
        {DT_INT, ConstantSP(new Long(5000000000LL)), false, false, 0},
        {DT_INT, ConstantSP(new Double(1.5)), false, false, 0},
        {DT_FLOAT, ConstantSP(new Double(1e300)), false, false, 0},
        {DT_DECIMAL64, ConstantSP(new Int(7)), true, false, 7},
        {DT_DECIMAL64, ConstantSP(new Decimal32(1, 15)), true, false, 1.5},
        {DT_DATE, ConstantSP(new Int(3)), false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Util::getDataTypeString(c.valueType) + " <- " + Util::getDataTypeString(c.value->getType()));
        // DECIMAL64 gets scale 2, so the row with 15 at scale 1 is stored as raw 150 and still
        // reads as 1.5.
        DictionarySP d = makeDict(DT_STRING, c.valueType, c.valueType == DT_DECIMAL64 ? 2 : 0);
        EXPECT_EQ(d->set(str("k"), c.value), c.accepted);
        // A refused value must not leave its key behind, so the dictionary has to stay empty.
        if (!c.accepted) {
            EXPECT_EQ(d->size(), 0);
            continue;
        }
        ConstantSP v = d->get(str("k"));
        // The stored value has the dictionary's type whatever came in; even a VOID reads back as a
        // null DOUBLE.
        EXPECT_EQ(v->getType(), c.valueType);
        EXPECT_EQ(v->isNull(), c.null);
        if (!c.null) {
            EXPECT_DOUBLE_EQ(v->getDouble(), c.expected);
        }
    }
}

TEST(Dictionary, KeysOfManyTypesMatchByValue) {
    // INT keys accept DATE numbers; the lookup is by value, not by object.
    DictionarySP byInt = makeDict(DT_INT, DT_ANY);
    // The date is held as its day number, so an INT or a LONG of 19724 finds the same entry.
    ASSERT_TRUE(byInt->set(ConstantSP(new Date(19724)), str("day")));
    EXPECT_EQ(byInt->get(ConstantSP(new Int(19724)))->getString(), "day");
    EXPECT_EQ(byInt->get(ConstantSP(new Long(19724)))->getString(), "day");
    // A LONG beyond the INT range is refused, since cutting it to 32 bits could make it meet an
    // unrelated key. Text is refused even when it looks like a number.
    EXPECT_FALSE(byInt->set(ConstantSP(new Long(5000000000LL)), str("x")));
    EXPECT_FALSE(byInt->set(str("1"), str("x")));

    // DATE keys refuse another temporal type; keys() gives DATE values back.
    DictionarySP byDate = makeDict(DT_DATE, DT_DOUBLE);
    ASSERT_TRUE(byDate->set(ConstantSP(new Date(2024, 1, 2)), ConstantSP(new Double(1))));
    EXPECT_FALSE(byDate->set(ConstantSP(new Timestamp(0)), ConstantSP(new Double(1))));
    ConstantSP dates = byDate->keys();
    EXPECT_EQ(dates->getType(), DT_DATE);
    // Day 19724 counted from 1970-01-01 is 2024-01-02, the date set above.
    EXPECT_EQ(dates->getInt(0), 19724);

    DictionarySP bySecond = makeDict(DT_SECOND, DT_INT);
    ASSERT_TRUE(bySecond->set(ConstantSP(new Second(10, 0, 0)), ConstantSP(new Int(1))));
    EXPECT_EQ(bySecond->keys()->getType(), DT_SECOND);
    // 10:00:00 is 10 * 3600 = 36000 seconds, so both ways of building the key must meet.
    EXPECT_EQ(bySecond->get(ConstantSP(new Second(36000)))->getInt(), 1);

    // -0.0 and 0.0 are one DOUBLE key.
    DictionarySP byDouble = makeDict(DT_DOUBLE, DT_INT);
    ASSERT_TRUE(byDouble->set(ConstantSP(new Double(-0.0)), ConstantSP(new Int(1))));
    // The two zeros have different bit patterns, so hashing or comparing raw bytes would make two
    // entries. The second set() replaces the value 1 with 2 instead.
    ASSERT_TRUE(byDouble->set(ConstantSP(new Double(0.0)), ConstantSP(new Int(2))));
    EXPECT_EQ(byDouble->size(), 1);
    EXPECT_EQ(byDouble->get(ConstantSP(new Int(0)))->getInt(), 2);

    // Decimal keys compare at the key scale, whatever the scale given.
    DictionarySP byDecimal = Util::createDictionary(DT_DECIMAL64, SymbolBaseSP(), DT_INT, SymbolBaseSP(), true, 2, 0);
    ASSERT_TRUE(byDecimal);
    // 15 at scale 1 is 1.5, which becomes raw 150 at the key scale of 2. The lookup below with 150
    // at scale 2 therefore finds it, and the key prints as "1.50".
    ASSERT_TRUE(byDecimal->set(ConstantSP(new Decimal32(1, 15)), ConstantSP(new Int(1))));
    EXPECT_EQ(byDecimal->get(ConstantSP(new Decimal64(2, 150)))->getInt(), 1);
    EXPECT_EQ(byDecimal->keys()->getExtraParamForType(), 2);
    EXPECT_EQ(byDecimal->keys()->getString(0), "1.50");

    // SYMBOL and STRING keys meet; keys() keeps the key type.
    DictionarySP bySymbol = makeDict(DT_SYMBOL, DT_INT);
    ASSERT_TRUE(bySymbol->set(str("IBM"), ConstantSP(new Int(1))));
    EXPECT_EQ(bySymbol->get(ConstantSP(new String(DT_SYMBOL, "IBM")))->getInt(), 1);
    EXPECT_EQ(bySymbol->keys()->getType(), DT_SYMBOL);
    EXPECT_EQ(bySymbol->keys()->getString(0), "IBM");

    // 16-byte keys.
    DictionarySP byUuid = makeDict(DT_UUID, DT_INT);
    ConstantSP u(new Uuid(true));
    ASSERT_TRUE(byUuid->set(u, ConstantSP(new Int(3))));
    EXPECT_EQ(byUuid->get(u->getValue())->getInt(), 3);
    EXPECT_EQ(byUuid->keys()->getString(0), u->getString());
}

TEST(Dictionary, BulkSetIsAllOrNothing) {
    DictionarySP d = makeDict(DT_STRING, DT_DOUBLE);
    VectorSP keys = Util::createVector(DT_STRING, 0, 3);
    std::string k[] = {"x", "y", "z"};
    keys->appendString(k, 3);
    VectorSP good = Util::createVector(DT_INT, 0, 3);
    // The INT values are converted one by one to DOUBLE, and the null among them must arrive as a
    // null and not as a large negative number.
    int gv[] = {1, 2, NULL_INT};
    good->appendInt(gv, 3);
    ASSERT_TRUE(d->set(keys, good));
    EXPECT_EQ(keyTexts(d), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(d->get(str("y"))->getDouble(), 2.0);
    EXPECT_TRUE(d->get(str("z"))->isNull());

    DictionarySP e = makeDict(DT_STRING, DT_DOUBLE);
    // The unusable value stands last on purpose: the first two could be stored, so an empty
    // dictionary afterwards proves that all of them are checked before the first is written.
    VectorSP bad = Util::createVector(DT_ANY, 3);
    bad->set(0, ConstantSP(new Double(1)));
    bad->set(1, ConstantSP(new Double(2)));
    bad->set(2, str("not a number"));
    EXPECT_FALSE(e->set(keys, bad));
    EXPECT_EQ(e->size(), 0);
    // Three keys with two values are refused as a whole; the two pairs that would match are not
    // stored.
    EXPECT_FALSE(e->set(keys, Util::createVector(DT_DOUBLE, 2)));  // lengths differ
    EXPECT_EQ(e->size(), 0);
}

TEST(Dictionary, GetValueIsAShallowCopy) {
    DictionarySP d = makeDict(DT_STRING, DT_ANY);
    ConstantSP v(new Int(1));
    d->set(str("a"), v);
    // getValue() returns a general constant, so a cast is needed to reach the dictionary calls.
    DictionarySP copy = d->getValue().dynamicCast<Dictionary>();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), d.get());
    // The copy has its own entries but shares the value objects. Adding a key to one does not show
    // in the other, while a change made inside a shared object would.
    EXPECT_EQ(copy->get(str("a")).get(), v.get());
    copy->set(str("b"), v);
    EXPECT_EQ(d->size(), 1);
    EXPECT_EQ(copy->size(), 2);
    EXPECT_EQ(copy->getKeyType(), DT_STRING);
    // getType() of a dictionary is its value type; the key type has its own getter.
    EXPECT_EQ(copy->getType(), DT_ANY);
}

TEST(Dictionary, CreationRefusesUnsupportedTypes) {
    // ANY is refused as a key type though it is allowed for values, and types outside the
    // supported set are refused as well. Creation answers with an empty pointer and does not
    // throw.
    const DATA_TYPE badKeys[] = {DT_VOID, DT_ANY, DT_DICTIONARY, DT_DURATION, DT_FUNCTIONDEF,
                                 static_cast<DATA_TYPE>(26), static_cast<DATA_TYPE>(42), static_cast<DATA_TYPE>(80)};
    for (DATA_TYPE k : badKeys) EXPECT_FALSE(Util::createDictionary(k, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0)) << k;
    const DATA_TYPE badValues[] = {DT_VOID, DT_DICTIONARY, static_cast<DATA_TYPE>(42), static_cast<DATA_TYPE>(99)};
    for (DATA_TYPE v : badValues) EXPECT_FALSE(Util::createDictionary(DT_STRING, SymbolBaseSP(), v, SymbolBaseSP(), true, 0, 0)) << v;
    // A decimal key scale is held to the same range as a DECIMAL32 scalar, so 10 is one too many.
    EXPECT_FALSE(Util::createDictionary(DT_DECIMAL32, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 10, 0));

    // Without the ordered flag the dictionary still reports its types and form as usual; only
    // isOrdered() differs here.
    DictionarySP unordered = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_STRING, SymbolBaseSP(), false, 0, 0);
    ASSERT_TRUE(unordered);
    EXPECT_FALSE(unordered->isOrdered());
    EXPECT_EQ(unordered->getKeyType(), DT_INT);
    EXPECT_EQ(unordered->getType(), DT_STRING);
    EXPECT_EQ(unordered->getForm(), DF_DICTIONARY);
    EXPECT_TRUE(makeDict(DT_INT, DT_ANY)->isOrdered());
}

TEST(Dictionary, VersionCountsChangesOfKeysAndStoredObjects) {
    DictionarySP d = makeDict(DT_STRING, DT_ANY);
    ConstantSP one(new Int(1));
    uint64_t v = d->version(), k = d->keysVersion();
    // Whether the version and the keys' version moved since the last call.
    auto changed = [&] {
        const std::pair<bool, bool> moved{d->version() != v, d->keysVersion() != k};
        v = d->version();
        k = d->keysVersion();
        return moved;
    };
    // A change of keys moves both counters, while a new value under an existing key moves only the
    // first. A cache built from the keys alone can therefore outlive changes of values.
    const std::pair<bool, bool> NONE{false, false}, VALUES{true, false}, KEYS{true, true};
    ASSERT_TRUE(d->set(str("a"), one));
    EXPECT_EQ(changed(), KEYS);
    one->setInt(5);  // in place: the stored object stays the same
    EXPECT_EQ(changed(), NONE);
    // An INT is no key for a STRING dictionary, so the call fails before anything is touched.
    EXPECT_FALSE(d->set(ConstantSP(new Int(3)), one));  // refused: nothing changes
    EXPECT_EQ(changed(), NONE);
    ASSERT_TRUE(d->set(str("a"), ConstantSP(new Int(2))));
    EXPECT_EQ(changed(), VALUES);
    // Writing by slot or by key order must count like set() does, or readers that watch the
    // version would miss it.
    ASSERT_TRUE(d->setEntryValue(0, ConstantSP(new Int(4))));
    EXPECT_EQ(changed(), VALUES);
    ASSERT_TRUE(d->setValuesInKeyOrder({ConstantSP(new Int(6))}));
    EXPECT_EQ(changed(), VALUES);
    EXPECT_EQ(d->entryKeyText(0), "a");
    VectorSP keys = Util::createVector(DT_STRING, 0, 2);
    ASSERT_TRUE(keys->append(str("a")) && keys->append(str("b")));
    VectorSP values = Util::createVector(DT_ANY, 0, 2);
    ASSERT_TRUE(values->append(one) && values->append(one));
    // "a" is already there and "b" is new; one added key is enough for the bulk call to count as a
    // change of keys.
    ASSERT_TRUE(d->set(keys, values));
    EXPECT_EQ(changed(), KEYS);
    // Removing an absent key must leave both counters alone, so that caches are not dropped for
    // nothing.
    EXPECT_FALSE(d->remove(str("zz")));
    EXPECT_EQ(changed(), NONE);
    EXPECT_TRUE(d->remove(str("a")));
    EXPECT_EQ(changed(), KEYS);
    d->clear();
    EXPECT_EQ(changed(), KEYS);
    // A copy starts without the cache of the original.
    ASSERT_TRUE(d->set(str("b"), one));
    // The cached object is only a marker here; what counts is that it stays on the original and is
    // not carried over by getValue().
    d->setCache(ObjectPtr<RefCounted>(new Int(0)));
    DictionarySP copy = d->getValue().staticCast<Dictionary>();
    EXPECT_NE(d->cache(), nullptr);
    EXPECT_EQ(copy->cache(), nullptr);
}

// A witness handed out at one key set gives those keys after any change of
// the key set (added, removed, cleared, set in bulk), and the current keys
// while only values changed; walks started at the same key set share it.
TEST(Dictionary, KeysWitnessKeepsTheKeysOfItsVersion) {
    auto texts = [](const ConstantSP& keys) {
        std::vector<std::string> out;
        for (INDEX i = 0; i < keys->size(); ++i) out.push_back(keys->get(i)->getString());
        return out;
    };
    // The keys each dictionary below holds when its witness is taken, and so what the witness must
    // give back whatever happens next.
    const std::vector<std::string> AB{"a", "b"};
    using Change = std::function<void(Dictionary&)>;
    // The callbacks return void because ASSERT_TRUE leaves the enclosing function with a plain
    // return. That ends only the callback, not the test.
    const std::vector<std::pair<const char*, Change>> changes{
        {"a value", [](Dictionary& d) { ASSERT_TRUE(d.set(str("a"), ConstantSP(new Int(9)))); }},
        {"a key added", [](Dictionary& d) { ASSERT_TRUE(d.set(str("c"), ConstantSP(new Int(3)))); }},
        {"a key removed", [](Dictionary& d) { ASSERT_TRUE(d.remove(str("a"))); }},
        {"cleared", [](Dictionary& d) { d.clear(); }},
        {"keys set in bulk",
         [](Dictionary& d) {
             VectorSP keys = Util::createVector(DT_STRING, 0, 1);
             VectorSP values = Util::createVector(DT_ANY, 0, 1);
             ASSERT_TRUE(keys->append(str("z")) && values->append(ConstantSP(new Int(1))));
             ASSERT_TRUE(d.set(keys, values));
         }},
    };
    for (const auto& [name, change] : changes) {
        DictionarySP d = makeDict(DT_STRING, DT_ANY);
        ASSERT_TRUE(d->set(str("a"), ConstantSP(new Int(1))) && d->set(str("b"), ConstantSP(new Int(2))));
        ObjectPtr<Dictionary::KeysWitness> witness = d->keysWitness();
        // Asking again without a change of keys gives the same object, so several walks can share
        // one saved list.
        EXPECT_EQ(d->keysWitness().get(), witness.get()) << name;
        change(*d);
        // A later change of the key set leaves the witness as the first left it.
        ASSERT_TRUE(d->set(str("later"), ConstantSP(new Int(7))));
        EXPECT_EQ(texts(d->keysWitnessed(*witness)), AB) << name;
    }
    // A witness handed out after a change is a new one, for the new keys.
    DictionarySP d = makeDict(DT_STRING, DT_ANY);
    ASSERT_TRUE(d->set(str("a"), ConstantSP(new Int(1))));
    ObjectPtr<Dictionary::KeysWitness> first = d->keysWitness();
    ASSERT_TRUE(d->set(str("b"), ConstantSP(new Int(2))));
    ObjectPtr<Dictionary::KeysWitness> second = d->keysWitness();
    EXPECT_NE(first.get(), second.get());
    ASSERT_TRUE(d->remove(str("a")));
    // By now the dictionary holds only "b". The first witness still answers "a" and the second
    // "a", "b", so each one needs its own saved keys.
    EXPECT_EQ(texts(d->keysWitnessed(*first)), std::vector<std::string>{"a"});
    EXPECT_EQ(texts(d->keysWitnessed(*second)), AB);
}

TEST(Dictionary, EntriesWalkInKeyOrderSkippingRemovedSlots) {
    DictionarySP d = makeDict(DT_STRING, DT_ANY);
    std::vector<ConstantSP> values{ConstantSP(new Int(1)), ConstantSP(new Int(2)), ConstantSP(new Int(3))};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->set(str(std::string(1, char('a' + i))), values[i]));
    // Takes out the middle of slots 0, 1 and 2, which leaves a gap that a walk has to step over.
    ASSERT_TRUE(d->remove(str("b")));
    std::vector<Constant*> seen;
    std::vector<bool> keyMatches;
    // entrySlots() bounds the slot numbers and is not the count of entries: removed slots are
    // included, so entryLive() must be asked before a slot is read.
    for (INDEX s = 0; s < d->entrySlots(); ++s) {
        if (!d->entryLive(s)) continue;
        seen.push_back(d->entryValue(s).get());
        // The value was pushed just before, so seen.size() is 1 at the first live slot, which
        // expects "a", and 2 at the next, which expects "c".
        keyMatches.push_back(d->entryKeyIs(s, String(seen.size() == 1 ? "a" : "c")));
    }
    EXPECT_EQ(seen, (std::vector<Constant*>{values[0].get(), values[2].get()}));
    EXPECT_EQ(keyMatches, (std::vector<bool>{true, true}));
    // A key of the wrong type simply does not match; the comparison neither converts nor throws.
    EXPECT_FALSE(d->entryKeyIs(0, Int(1)));  // not a key of this type
}

TEST(Dictionary, SetValuesInKeyOrder) {
    DictionarySP d = makeDict(DT_STRING, DT_DOUBLE);
    for (const char* k : {"x", "y", "z"}) ASSERT_TRUE(d->set(str(k), ConstantSP(new Double(0))));
    // Removing y and then adding w makes the order x, z, w, so values given by position must skip
    // the removed entry and reach the one added last.
    ASSERT_TRUE(d->remove(str("y")));
    ASSERT_TRUE(d->set(str("w"), ConstantSP(new Double(0))));
    const uint64_t before = d->version();
    ConstantSP first(new Double(1.5));
    // Keys in order: x, z, w; an INT converts to the value type; a longer list stops at the size.
    ASSERT_TRUE(d->setValuesInKeyOrder({first, ConstantSP(new Int(2)), ConstantSP(new Double(3)),
                                        ConstantSP(new Double(4))}));
    EXPECT_NE(d->version(), before);
    // The DOUBLE is stored as the object itself, while the INT beside it had to be converted.
    EXPECT_EQ(d->get(str("x")).get(), first.get());
    EXPECT_EQ(d->get(str("z"))->getDouble(), 2.0);
    EXPECT_EQ(d->get(str("w"))->getDouble(), 3.0);
    EXPECT_EQ(d->size(), 3);
    // A shorter list sets the first keys only; a value that cannot be stored changes nothing.
    ASSERT_TRUE(d->setValuesInKeyOrder({ConstantSP(new Double(9))}));
    EXPECT_EQ(d->get(str("x"))->getDouble(), 9.0);
    EXPECT_EQ(d->get(str("z"))->getDouble(), 2.0);
    // 7 could be stored under x, but the text after it cannot. x keeps 9, so the whole list is
    // checked before the first write.
    EXPECT_FALSE(d->setValuesInKeyOrder({ConstantSP(new Double(7)), str("text")}));
    EXPECT_EQ(d->get(str("x"))->getDouble(), 9.0);
}

TEST(Dictionary, EntrySlotOfAndSetEntryValue) {
    DictionarySP d = makeDict(DT_STRING, DT_DOUBLE);
    for (const char* k : {"x", "y", "z"}) ASSERT_TRUE(d->set(str(k), ConstantSP(new Double(0))));
    // The keys took slots 0, 1 and 2 in order, so removing x leaves slot 0 dead while y and z
    // remain at 1 and 2.
    ASSERT_TRUE(d->remove(str("x")));
    // Slots keep their places after a removal; absent keys and keys of another type have none.
    EXPECT_EQ(d->entrySlotOf(String("z")), 2);
    EXPECT_EQ(d->entrySlotOf(String("x")), -1);
    EXPECT_EQ(d->entrySlotOf(Int(1)), -1);
    const uint64_t before = d->version();
    // Stored as set() stores: an INT converts to the value type.
    ASSERT_TRUE(d->setEntryValue(2, ConstantSP(new Int(4))));
    EXPECT_NE(d->version(), before);
    EXPECT_EQ(d->get(str("z"))->getType(), DT_DOUBLE);
    EXPECT_EQ(d->get(str("z"))->getDouble(), 4.0);
    // A removed or out-of-range slot, or a value that cannot be stored, changes nothing.
    const uint64_t after = d->version();
    // Three separate reasons to refuse: slot 0 was removed, slot 7 does not exist, and slot 1 is
    // live but text does not convert to DOUBLE. None of them may move the version, as checked
    // below.
    EXPECT_FALSE(d->setEntryValue(0, ConstantSP(new Double(1))));
    EXPECT_FALSE(d->setEntryValue(7, ConstantSP(new Double(1))));
    EXPECT_FALSE(d->setEntryValue(1, str("text")));
    EXPECT_EQ(d->version(), after);
    EXPECT_EQ(d->get(str("y"))->getDouble(), 0.0);
    EXPECT_EQ(d->size(), 2);
}

TEST(Dictionary, UnboxedNumbersReadBackAsScalarsEverywhere) {
    DictionarySP d = makeDict(DT_STRING, DT_DOUBLE);
    for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(d->set(str(k), ConstantSP(new Double(1))));
    const uint64_t before = d->version();
    // setEntryDouble writes the bare number into the slot without making a scalar. It still counts
    // as a change of value, so the version has to move.
    ASSERT_TRUE(d->setEntryDouble(0, 2.5));
    ASSERT_TRUE(d->setEntryDouble(2, -4.0));
    ASSERT_TRUE(d->setEntryDouble(2, 6.0));  // a slot written twice is counted once
    EXPECT_NE(d->version(), before);
    double x = 0;
    // entryDouble succeeds only while the slot holds a bare number; its result must be checked
    // before x is used.
    EXPECT_TRUE(d->entryDouble(2, x));
    EXPECT_EQ(x, 6.0);
    EXPECT_FALSE(d->entryDouble(1, x));  // holds its object
    // Read as objects: the same scalar on each read, of the value type.
    ConstantSP a = d->get(str("a"));
    EXPECT_EQ(a->getType(), DT_DOUBLE);
    EXPECT_EQ(a->getDouble(), 2.5);
    // The first read as an object makes the scalar and keeps it in the slot. Making a new one each
    // time would lose changes written through the returned object.
    EXPECT_EQ(d->get(str("a")).get(), a.get());
    EXPECT_EQ(d->entryValue(0).get(), a.get());
    // After that read the slot holds an object, so the bare number is no longer available.
    EXPECT_FALSE(d->entryDouble(0, x));
    // A copy keeps the numbers; the copy and the original go their own ways.
    ConstantSP copy = d->getValue();
    // b becomes 9 in the original only, and the copy still reads 1. Slot 2 had not been read as an
    // object before the copy, so its 6 had to be carried over as a bare number.
    ASSERT_TRUE(d->setEntryDouble(1, 9.0));
    EXPECT_EQ(copy->get(str("c"))->getDouble(), 6.0);
    EXPECT_EQ(copy->get(str("b"))->getDouble(), 1.0);
    // Whole-dictionary reads must mix both kinds of slot: 2.5 is boxed by now, 9 and 6 were
    // written bare, and 1 is still the object from set().
    EXPECT_EQ(d->values()->getString(), "[2.5,9,6,1]");
    EXPECT_NE(d->getString().find("c->6"), std::string::npos);
    // A removal compacts slots: the numbers stay with their keys.
    ASSERT_TRUE(d->setEntryDouble(3, 8.0));
    ASSERT_TRUE(d->remove(str("a")));
    ASSERT_TRUE(d->remove(str("b")));
    ASSERT_TRUE(d->remove(str("c")));
    EXPECT_EQ(d->get(str("d"))->getDouble(), 8.0);
    // set() over an unboxed slot stores its object again.
    ASSERT_TRUE(d->set(str("e"), ConstantSP(new Double(0))));
    // Asks for the slot afresh, because numbers known before the removals may no longer be right.
    const INDEX e = d->entrySlotOf(String("e"));
    ASSERT_TRUE(d->setEntryDouble(e, 3.0));
    ASSERT_TRUE(d->set(str("e"), ConstantSP(new Int(5))));
    // The slot must stop counting as bare once set() has stored an object, or the old 3 would hide
    // the new 5.
    EXPECT_FALSE(d->entryDouble(e, x));
    EXPECT_EQ(d->get(str("e"))->getDouble(), 5.0);
    d->clear();
    EXPECT_EQ(d->size(), 0);
}

TEST(Dictionary, UnboxedNumbersRefuseWhatTheyCannotHold) {
    DictionarySP dbl = makeDict(DT_STRING, DT_DOUBLE);
    DictionarySP lng = makeDict(DT_STRING, DT_LONG);
    DictionarySP in = makeDict(DT_STRING, DT_INT);
    DictionarySP any = makeDict(DT_STRING, DT_ANY);
    // The INT converts to each value type, so all four start with a live slot 0 and the refusals
    // below are due to the type or the number, not to a missing entry.
    for (const DictionarySP& d : {dbl, lng, in, any}) ASSERT_TRUE(d->set(str("k"), ConstantSP(new Int(1))));
    // A bare number has no separate null flag, so the value that stands for null cannot be written
    // this way.
    EXPECT_FALSE(dbl->setEntryDouble(0, -DBL_MAX));  // the null form
    EXPECT_FALSE(dbl->setEntryDouble(1, 1.0));       // no such slot
    // The integer call does not convert for a DOUBLE dictionary; the caller has to choose the call
    // that fits the value type.
    EXPECT_FALSE(dbl->setEntryInteger(0, 1));
    EXPECT_FALSE(lng->setEntryInteger(0, LLONG_MIN));
    // INT_MIN does fit 32 bits, so a plain range check would let it through. 2^40 below is the
    // true range case, and the LONG dictionary accepts that same number.
    EXPECT_FALSE(in->setEntryInteger(0, INT_MIN));
    EXPECT_FALSE(in->setEntryInteger(0, 1LL << 40));
    // An ANY dictionary has no single type to box a bare number into later, so it refuses both
    // calls.
    EXPECT_FALSE(any->setEntryDouble(0, 1.0));
    EXPECT_FALSE(any->setEntryInteger(0, 1));
    ASSERT_TRUE(lng->setEntryInteger(0, 1LL << 40));
    ASSERT_TRUE(in->setEntryInteger(0, -7));
    // Reading back makes a scalar of the dictionary's own type: the integer call leads to a LONG
    // here and an INT below.
    EXPECT_EQ(lng->get(str("k"))->getType(), DT_LONG);
    EXPECT_EQ(lng->get(str("k"))->getLong(), 1LL << 40);
    EXPECT_EQ(in->get(str("k"))->getType(), DT_INT);
    EXPECT_EQ(in->get(str("k"))->getInt(), -7);
    // A synchronized dictionary keeps objects only: numbers written before are boxed.
    ASSERT_TRUE(dbl->setEntryDouble(0, 2.0));
    // Boxing up front means that a later read does not have to change the slot, as a first read of
    // a bare number would. The 2.0 survives, but from here on bare reads and writes are both
    // refused.
    dbl->makeSynchronized();
    double x;
    EXPECT_FALSE(dbl->entryDouble(0, x));
    EXPECT_EQ(dbl->get(str("k"))->getDouble(), 2.0);
    EXPECT_FALSE(dbl->setEntryDouble(0, 3.0));
}
