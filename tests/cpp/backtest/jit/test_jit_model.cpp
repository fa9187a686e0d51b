/*
 * Tests the JIT value layer at three levels: class layouts, single values tagged with a kind, and
 * instances whose slots store such values. Prototype constants passed to readyClass fix the type,
 * form and scale of the attributes, and small factories wrap numbers or objects in a VortanValue.
 * The instance tests push those values through setAttribute, which converts them to the declared
 * type or refuses them, and read them back as constants. A class must be marked ready before an
 * instance is made from it, and it accepts no further attributes after that.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>
#include <vector>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/jit/jit_instance.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::Vortan;

namespace {

// The constant in each pair acts as a prototype: a vector gives the attribute vector form and a
// Decimal128 passes on its scale, so an empty or null constant is enough.
KalvClassSP readyClass(const std::string& name, const std::vector<std::pair<std::string, ConstantSP>>& attrs) {
    KalvClassSP cls(new KalvClass("Backtest", name));
    for (auto& a : attrs) cls->addAttributeWithType(a.first, 0, a.second);
    // The counter is shared and incremented before use, so a class built later has the larger id
    // even when both carry the same name.
    cls->setClassId(++KalvClass::clsIdCnt_);
    // Must follow the loop, because addAttributeWithType throws once the class is ready.
    cls->setReady(true);
    return cls;
}

// The number is cut to the width of the kind: integer(SHORT, 70000) holds 4464, which is 70000 -
// 65536.
VortanValue integer(int kind, long long v) {
    VortanValue out;
    out.setInteger(kind, v);
    return out;
}
VortanValue floating(int kind, double v) {
    VortanValue out;
    out.setFloating(kind, v);
    return out;
}
// Shares the constant instead of copying it, which adds one reference for as long as the value
// holds it.
VortanValue object(const ConstantSP& v) {
    VortanValue out;
    out.setObject(v);
    return out;
}

}  // namespace

TEST(JitClass, AttributesKeepOrderAndReadyClassesRefuseMore) {
    KalvClassSP cls = readyClass("bar", {{"symbol", Util::createNullConstant(DT_STRING)},
                                         {"price", Util::createNullConstant(DT_DOUBLE)},
                                         {"qty", Util::createVector(DT_LONG, 0)},
                                         {"amount", new Decimal128(8, 0)}});
    EXPECT_EQ(cls->getAttributeNames(), (std::vector<std::string>{"symbol", "price", "qty", "amount"}));
    // For a vector attribute this list gives the element type, so qty shows as DT_LONG; only its
    // form tells it from a scalar.
    EXPECT_EQ(cls->getAttributeTypes(), (std::vector<DATA_TYPE>{DT_STRING, DT_DOUBLE, DT_LONG, DT_DECIMAL128}));
    EXPECT_EQ(cls->getAttributeIndex("qty"), 2);
    EXPECT_EQ(cls->getAttribute(2).form, DF_VECTOR);
    EXPECT_EQ(cls->getAttribute(3).scale, 8);
    EXPECT_EQ(cls->getAttributeIndex("missing"), -1);
    EXPECT_THROW(cls->addAttributeWithType("late", 0, new Int(1)), RuntimeException);
    // The refused attribute must leave no trace in the count.
    EXPECT_EQ(cls->getAttributeCount(), 4);

    // Two classes of one name are separate objects with their own attributes and ids.
    KalvClassSP other = readyClass("bar", {{"x", new Int(0)}});
    EXPECT_NE(other.get(), cls.get());
    EXPECT_GT(other->getClassId(), cls->getClassId());
    EXPECT_EQ(other->getAttributeIndex("symbol"), -1);
    JITKalvInstance a(cls), b(other);
    EXPECT_EQ(a.getAttributeCount(), 4);
    EXPECT_EQ(b.getAttributeCount(), 1);

    KalvClassSP unfinished(new KalvClass("Backtest", "open"));
    // Readiness is checked by the constructor, so the error appears before any slot can be used.
    EXPECT_EQ(krvtest::errorOf([&] { JITKalvInstance i(unfinished); }), "JIT: class 'open' is not ready.");
}

TEST(JitValue, NullFormsPerKind) {
    // A row gives the expected null sentinel in the field its kind is read through; the other
    // field stays 0 and is not compared. Floating nulls are the most negative finite values, not
    // FLT_MIN or DBL_MIN, which are tiny positive numbers.
    struct Row {
        int kind;
        long long integer;
        double floating;
    } rows[] = {
        {BOOL, CHAR_MIN, 0},     {CHAR, CHAR_MIN, 0},  {SHORT, SHRT_MIN, 0},     {INT, INT_MIN, 0},
        {LONG, LLONG_MIN, 0},    {TIME, INT_MIN, 0},   {TIMESTAMP, LLONG_MIN, 0}, {SECOND, INT_MIN, 0},
        {DATE, INT_MIN, 0},      {DECIMAL64, LLONG_MIN, 0}, {FLOAT, 0, -FLT_MAX}, {DOUBLE, 0, -DBL_MAX},
    };
    for (const Row& r : rows) {
        // Starts from a real value, so isNull can hold afterwards only if setNull replaced the
        // payload.
        VortanValue v = isFloatingKind(r.kind) ? floating(r.kind, 1.5) : integer(r.kind, 7);
        v.setNull();
        EXPECT_TRUE(v.isNull()) << ValueTypeToString(r.kind);
        if (isFloatingKind(r.kind)) {
            EXPECT_EQ(v.getFloating(), r.floating) << ValueTypeToString(r.kind);
        }
        else EXPECT_EQ(v.getInteger(), r.integer) << ValueTypeToString(r.kind);
        // The null must survive conversion with its type intact: a null DATE becomes a DATE
        // constant, not a plain integer.
        ConstantSP c = v.toConstantSP(false);
        EXPECT_TRUE(c->isNull());
        EXPECT_EQ(c->getType(), valueTypeToDataType(r.kind));
    }
    // A held value becomes a null of its own type.
    VortanValue s = object(new String("abc"));
    s.setNull();
    EXPECT_TRUE(s.isNull());
    EXPECT_EQ(s.toConstantSP(false)->getType(), DT_STRING);
    EXPECT_TRUE(s.toConstantSP(false)->isNull());

    VortanValue bad = integer(INT, 1);
    // setInteger accepts a kind that has no name; the failure comes only when setNull has to pick
    // a sentinel for it.
    bad.setInteger(13, 0);
    EXPECT_EQ(krvtest::errorOf([&] { bad.setNull(); }), "VortanValue::setNull not support type: UNKNOWN");
    EXPECT_EQ(ValueTypeToString(COUNTER), "COUNTER");
    EXPECT_EQ(ValueTypeToString(TIMESTAMP), "TIMESTAMP");
}

TEST(JitValue, ToConstantGivesScalarsOfTheKind) {
    EXPECT_EQ(integer(INT, 42).toConstantSP(false)->getInt(), 42);
    ConstantSP ts = integer(TIMESTAMP, 1700000000123LL).toConstantSP(false);
    EXPECT_EQ(ts->getType(), DT_TIMESTAMP);
    EXPECT_EQ(ts->getLong(), 1700000000123LL);
    EXPECT_EQ(integer(DATE, 19000).toConstantSP(false)->getType(), DT_DATE);
    EXPECT_EQ(floating(DOUBLE, 2.5).toConstantSP(false)->getDouble(), 2.5);
    EXPECT_EQ(integer(SHORT, 70000).getInteger(), static_cast<short>(70000));  // stored at the kind's width
    ConstantSP held(new String("x"));
    VortanValue v = object(held);
    // With false the caller gets the held constant itself, so changing the result would change the
    // value too; with true it gets a separate constant of equal content.
    EXPECT_EQ(v.toConstantSP(false).get(), held.get());
    EXPECT_NE(v.toConstantSP(true).get(), held.get());
    EXPECT_EQ(v.toConstantSP(true)->getString(), "x");
}

// The expected counts include the local s, so 1 means that no value or slot holds the string.
TEST(JitValue, CounterHoldsOneReferencePerSlot) {
    ConstantSP s(new String("abc"));
    EXPECT_EQ(s.count(), 1);
    {
        VortanValue a = object(s);
        EXPECT_EQ(s.count(), 2);
        VortanValue b = a;
        EXPECT_EQ(s.count(), 3);
        // Overwriting an object with a number gives up its reference, taking the count from 3 to
        // 2.
        b = integer(INT, 1);
        EXPECT_EQ(s.count(), 2);
        b = a;
        a = b;  // same object: unchanged
        EXPECT_EQ(s.count(), 3);
    }
    EXPECT_EQ(s.count(), 1);

    KalvClassSP cls = readyClass("c", {{"name", Util::createNullConstant(DT_STRING)}});
    JITKalvInstanceSP inst(new JITKalvInstance(cls));
    // The temporary value is gone when the statement ends, so the count of 2 below is s plus the
    // slot.
    inst->setAttribute(0, object(s));
    EXPECT_EQ(s.count(), 2);  // alive while the slot holds it
    inst->setAttribute(0, object(new String("other")));
    EXPECT_EQ(s.count(), 1);  // released when overwritten
    inst->setAttribute(0, object(s));
    // Drops the only pointer to the instance, whose destruction must release what its slots still
    // hold.
    inst = nullptr;
    EXPECT_EQ(s.count(), 1);
}

TEST(JitInstance, AttributesStartNullAndCastAssignmentConverts) {
    KalvClassSP cls = readyClass("row", {{"i", Util::createNullConstant(DT_INT)},
                                         {"l", Util::createNullConstant(DT_LONG)},
                                         {"d", Util::createNullConstant(DT_DOUBLE)},
                                         {"ts", Util::createNullConstant(DT_TIMESTAMP)},
                                         {"day", Util::createNullConstant(DT_DATE)},
                                         {"s", Util::createNullConstant(DT_STRING)},
                                         {"dec", new Decimal128(8, 0)},
                                         {"v", Util::createVector(DT_DOUBLE, 0, 0, true, 8)}});
    JITKalvInstance inst(cls);
    // The vector attribute counts as null here too, although it converts to a constant of vector
    // form.
    for (int i = 0; i < inst.getAttributeCount(); ++i) EXPECT_TRUE(inst.getAttribute(i).isNull()) << i;
    EXPECT_EQ(inst.getAttribute(0).getKind(), INT);
    EXPECT_EQ(inst.getAttribute(5).getKind(), COUNTER);
    EXPECT_EQ(inst.getAttribute(7).toConstantSP(false)->getForm(), DF_VECTOR);

    ConstantSP symbol(new String(DT_SYMBOL, "IBM"));
    VortanValue nullLong = integer(LONG, 0);
    nullLong.setNull();
    // The cases run in order on one instance, so a refusal is compared with what the last accepted
    // case left: the string refused for i must leave 9. For i, 4294967301 is 2^32 + 5 and keeps 5,
    // while halves round away from zero. For dec, 150000000 at scale 8 reads as 1.50000000.
    struct Case {
        const char* attribute;
        VortanValue value;
        const char* expected;  // the attribute's text afterwards, "null", or "refused"
    } cases[] = {
        {"i", integer(LONG, 5), "5"},
        {"i", integer(TIMESTAMP, 4294967301LL), "5"},  // raw integer, low bits
        {"i", floating(DOUBLE, 2.5), "3"},
        {"i", floating(DOUBLE, -2.5), "-3"},
        {"i", nullLong, "null"},
        {"i", object(new Long(9)), "9"},
        {"i", object(new String("x")), "refused"},
        {"i", object(Util::createVector(DT_INT, 2)), "refused"},
        {"l", integer(DATE, 3), "3"},
        {"d", integer(INT, 7), "7"},
        {"d", object(new Double(1.25)), "1.25"},
        {"ts", integer(LONG, 86400000), "1970.01.02T00:00:00.000"},
        {"ts", floating(DOUBLE, 1.0), "refused"},
        {"day", integer(INT, 1), "1970.01.02"},
        {"s", object(new String("abc")), "abc"},
        {"s", object(symbol), "IBM"},
        {"s", integer(INT, 1), "refused"},
        {"s", object(new Double(1.0)), "refused"},
        {"dec", object(new Decimal128(8, 150000000)), "1.50000000"},
        {"dec", object(new Double(1.5)), "refused"},
        {"v", object(krvtest::doubles({1.0, 2.0})), "[1,2]"},
        {"v", object(krvtest::ints({1})), "refused"},
    };
    for (Case& c : cases) {
        const int index = cls->getAttributeIndex(c.attribute);
        const std::string before = inst.getAttributeValue(index)->getString();
        // errorOf returns "<no error>" when nothing is thrown, so one string covers both outcomes.
        const std::string err = krvtest::errorOf([&] { inst.setAttribute(index, c.value); });
        const ConstantSP now = inst.getAttributeValue(index);
        if (std::string(c.expected) == "refused") {
            EXPECT_EQ(err, std::string("JIT: Data type does not match when assign value to attribute '") +
                               c.attribute + "' in class 'row'.");
            EXPECT_EQ(now->getString(), before) << "unchanged after a refusal";
        } else {
            EXPECT_EQ(err, "<no error>") << c.attribute << " <- " << c.expected;
            EXPECT_EQ(now->isNull() ? "null" : now->getString(), std::string(c.expected)) << c.attribute;
            // The slot keeps its declared type whatever came in; a symbol assigned to s reads back
            // as a string.
            EXPECT_EQ(now->getType(), cls->getAttributeType(index)) << c.attribute;
        }
    }
    // The class has eight attributes, so 8 is the first index out of range.
    EXPECT_THROW(inst.setAttribute(8, integer(INT, 1)), RuntimeException);
    // Numeric payloads may be written in place.
    *static_cast<long long*>(inst.attributeSlot(3).payloadAddress()) = 1000;
    // The direct write skips the conversion in setAttribute, so the pointer type has to match the
    // slot's own storage, here the long long of a timestamp.
    EXPECT_EQ(inst.getAttributeValue(3)->getLong(), 1000);
}
