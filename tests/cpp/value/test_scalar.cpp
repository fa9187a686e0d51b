// Scalar values: null sentinels, conversions between getters, in-place
// setters, text forms, 16-byte values, durations and the VOID marks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// A scalar built from its type's stored null sentinel is null, and reads every
// primitive as that primitive's sentinel.
TEST(ScalarNulls, SentinelsAgreeWithIsNull) {
    // Backs the Int128(zeros) case further down: a value built from sixteen explicit zero bytes
    // has to be the same null as a default-constructed Int128.
    const unsigned char zeros[16] = {0};
    struct {
        const char* name;
        ConstantSP value;
    } rows[] = {
        {"BOOL", new Bool(NULL_BOOL)},
        {"CHAR", new Char(NULL_CHAR)},
        {"SHORT", new Short(NULL_SHORT)},
        {"INT", new Int(NULL_INT)},
        {"LONG", new Long(NULL_LONG)},
        {"DATE", new Date(NULL_INT)},
        {"MONTH", new Month(NULL_INT)},
        {"TIME", new Time(NULL_INT)},
        {"MINUTE", new Minute(NULL_INT)},
        {"SECOND", new Second(NULL_INT)},
        {"DATETIME", new DateTime(NULL_INT)},
        {"DATEHOUR", new DateHour(NULL_INT)},
        {"TIMESTAMP", new Timestamp(NULL_LONG)},
        {"NANOTIME", new NanoTime(NULL_LONG)},
        {"NANOTIMESTAMP", new NanoTimestamp(NULL_LONG)},
        {"FLOAT", new Float(-3.4028234663852886e38f)},
        {"DOUBLE", new Double(-1.7976931348623157e308)},
        {"ENUM", new EnumInt("NONE", NULL_INT)},
        {"DECIMAL32", new Decimal32(2, NULL_INT)},
        {"DECIMAL64", new Decimal64(2, NULL_LONG)},
        {"DECIMAL128", new Decimal128(2, NULL_INT128_DECIMAL)},
        {"DURATION", new Duration(NULL_INT)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const ConstantSP& v = r.value;
        EXPECT_TRUE(v->isNull());
        // These two reads come before the DURATION skip because they are the numeric getters that
        // a DURATION row answers as well. Moving them below it would drop that coverage.
        EXPECT_EQ(v->getLong(), NULL_LONG);
        EXPECT_EQ(v->getIndex(), NULL_INT);
        if (v->getType() == DT_DURATION) continue;  // reads only as a count
        if (std::string(r.name) != "ENUM") {        // an EnumInt prints its name
            EXPECT_EQ(v->getString(), "");
        }
        // Each getter has to return the sentinel of its own return type, not a cut-down copy of
        // the stored one. The low 32 bits of NULL_LONG are all zero, so plain narrowing in
        // getInt() would turn a null LONG into the ordinary value 0.
        EXPECT_EQ(v->getBool(), NULL_BOOL);
        EXPECT_EQ(v->getChar(), NULL_CHAR);
        EXPECT_EQ(v->getShort(), NULL_SHORT);
        EXPECT_EQ(v->getInt(), NULL_INT);
        EXPECT_EQ(v->getFloat(), NULL_FLOAT);
        EXPECT_EQ(v->getDouble(), NULL_DOUBLE);
        // The decimal rows are stored at scale 2 but read here at scale 3, so the null has to be
        // recognised before any rescaling. Multiplying the sentinel by ten would overflow or give
        // some other number.
        EXPECT_EQ(v->getDecimal64(3), NULL_LONG);
    }
    // These types stay out of the table above because their null is an empty text or a 16-byte
    // value, and a String throws from getInt() instead of converting. Only isNull() and the empty
    // text are common ground.
    for (ConstantSP v : {ConstantSP(new String("")), ConstantSP(new String("", true)), ConstantSP(new Uuid(false)),
                         ConstantSP(new Int128()), ConstantSP(new IPAddr()), ConstantSP(new Int128(zeros))}) {
        SCOPED_TRACE(Util::getDataTypeString(v->getType()));
        EXPECT_TRUE(v->isNull());
        EXPECT_EQ(v->getString(), "");
    }
    // One bit away from a sentinel is a value.
    EXPECT_FALSE(Int(NULL_INT + 1).isNull());
    EXPECT_FALSE(Bool(-127).isNull());
    // Near FLT_MAX neighbouring floats lie about 2.03e31 apart, and this literal rounds to the one
    // right next to the sentinel. The null test therefore has to be an exact comparison; one with
    // a tolerance would fail here.
    EXPECT_FALSE(Float(-3.4028232e38f).isNull());
}

TEST(ScalarConversions, GettersConvertLikeTheEngine) {
    // Integers narrow by dropping high bits: 300 becomes CHAR 300 - 256 = 44, and 2^40 + 7 becomes
    // INT 7. Floating values round half away from zero instead, and one that does not fit gives
    // the null of the target type, as 1e12 does for INT, SHORT and CHAR. A decimal rounds like a
    // double: -25 at scale 1 is -2.5, read as -3.
    struct {
        const char* what;
        ConstantSP v;
        long long asLong;
        int asInt;
        short asShort;
        char asChar;
        // A char rather than a bool, because getBool() returns a byte. Most rows are reduced to 0
        // or 1, but a Bool hands back the byte it holds, so Bool(5) reads 5.
        char asBool;
        double asDouble;
    } rows[] = {
        {"Int(3)", new Int(3), 3, 3, 3, 3, 1, 3.0},
        {"Int(0)", new Int(0), 0, 0, 0, 0, 0, 0.0},
        {"Char sign-extended", new Char(static_cast<char>(0xE9)), -23, -23, -23, -23, 1, -23.0},
        {"Bool keeps its byte", new Bool(5), 5, 5, 5, 5, 5, 5.0},
        {"Short low bits to CHAR", new Short(300), 300, 300, 300, 44, 1, 300.0},
        {"Long low bits to INT", new Long((1LL << 40) + 7), (1LL << 40) + 7, 7, 7, 7, 1, 1099511627783.0},
        {"Double rounds half away", new Double(2.5), 3, 3, 3, 3, 1, 2.5},
        {"negative Double rounds", new Double(-2.5), -3, -3, -3, -3, 1, -2.5},
        {"Double beyond INT", new Double(1e12), 1000000000000LL, NULL_INT, NULL_SHORT, NULL_CHAR, 1, 1e12},
        {"Float", new Float(1.5f), 2, 2, 2, 2, 1, 1.5},
        {"Date count", new Date(19724), 19724, 19724, 19724, static_cast<char>(19724), 1, 19724.0},
        {"Decimal rounds", new Decimal32(1, -25), -3, -3, -3, -3, 1, -2.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.v->getLong(), r.asLong);
        EXPECT_EQ(r.v->getInt(), r.asInt);
        EXPECT_EQ(r.v->getShort(), r.asShort);
        EXPECT_EQ(r.v->getChar(), r.asChar);
        EXPECT_EQ(r.v->getBool(), r.asBool);
        EXPECT_DOUBLE_EQ(r.v->getDouble(), r.asDouble);
        // Scalars broadcast: element reads answer for the scalar.
        EXPECT_EQ(r.v->getLong(12), r.asLong);
        // The index is ignored for a scalar, so an index past 0 is no error and gives the same
        // answer as no index.
        EXPECT_FALSE(r.v->isNull(3));
    }
}

TEST(ScalarConversions, NanAndInfinitiesStoreTheDoubleNull) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf}) {
        EXPECT_TRUE(Double(bad).isNull());
        // Starting from an ordinary value shows that setDouble() does the replacement itself,
        // apart from the constructor checked just above.
        Double d(1.0);
        d.setDouble(bad);
        EXPECT_TRUE(d.isNull());
        // The stored value is the sentinel and not the NaN that was passed in. A NaN would fail
        // this check, since it never compares equal to anything.
        EXPECT_EQ(d.getDouble(), NULL_DOUBLE);
    }
    // A double beyond the float range is no FLOAT.
    EXPECT_TRUE(Float(0).getFloat() == 0.0f);
    Float f(1.0f);
    // 1e300 is far above the largest float, about 3.4e38. Narrowing it unchecked would typically
    // give infinity, which a FLOAT scalar keeps as a value, so setDouble() has to store the null
    // itself. Double::getFloat() below follows the same rule.
    f.setDouble(1e300);
    EXPECT_TRUE(f.isNull());
    EXPECT_EQ(Double(1e300).getFloat(), NULL_FLOAT);
}

// A FLOAT scalar keeps NaN and the infinities as values apart from its null;
// a FLOAT vector stores them as its null (set element, set a scalar, read
// back), as every vector does.
TEST(ScalarConversions, FloatKeepsNanAndInfinities) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {std::nanf(""), inf, -inf}) {
        Float f(v);
        EXPECT_FALSE(f.isNull());
        // NaN is unequal to itself, so it is checked through isnan() on both sides; only the
        // infinities can be compared directly.
        EXPECT_EQ(std::isnan(f.getFloat()), std::isnan(v));
        if (!std::isnan(v)) {
            EXPECT_EQ(f.getFloat(), v);
        }
        EXPECT_EQ(std::isnan(f.getValue()->getFloat()), std::isnan(v));
        Float g(1.0f);
        g.setFloat(v);
        EXPECT_FALSE(g.isNull());

        // A FLOAT vector stores the null, so no function reads it as a number.
        VectorSP vector = Util::createVector(DT_FLOAT, 3);
        // Three ways to reach a null element: a raw float, a Float scalar that is itself not null,
        // and setNull(). The loop below requires all three to look alike through isNull(),
        // getFloat() and get().
        vector->setFloat(0, v);
        vector->set(1, new Float(v));
        vector->setNull(2);
        for (INDEX i = 0; i < 3; ++i) {
            EXPECT_TRUE(vector->isNull(i)) << i;
            EXPECT_EQ(vector->getFloat(i), NULL_FLOAT) << i;
            EXPECT_TRUE(vector->get(i)->isNull()) << i;
        }
        // DOUBLE keeps its rule: the same value is the DOUBLE null.
        EXPECT_TRUE(Double(v).isNull());
    }
    EXPECT_TRUE(Float(NULL_FLOAT).isNull());
}

TEST(ScalarText, TextForms) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a LONG must be printed without
    // passing through one. Float(0.1f) must print at float precision, since widened to double it
    // is 0.10000000149. A Duration built from a count alone is in nanoseconds, and 12345 at scale
    // 2 prints as 123.45.
    struct {
        ConstantSP v;
        const char* text;
    } rows[] = {
        {new Bool(1), "true"},
        {new Bool(0), "false"},
        {new Char(97), "97"},
        {new Int(-42), "-42"},
        {new Long(9007199254740993LL), "9007199254740993"},
        {new Double(0.1), "0.1"},
        {new Double(3), "3"},
        {new Double(1e-7), "1e-07"},
        {new Float(0.1f), "0.1"},
        {new String("abc"), "abc"},
        {new EnumInt("FIRST", 1), "FIRST"},
        {new Duration(5), "5ns"},
        {new Duration(DU_HOUR, -3), "-3H"},
        {new Point(1.5, -2), "(1.5, -2)"},
        {new Resource(7, "conn"), "conn"},
        {new Handle(3, "file.txt"), "file.txt"},
        {new Decimal32(2, 12345), "123.45"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.v->getString(), r.text);
        // A copy is independent and of the same kind.
        ConstantSP copy = r.v->getValue();
        // getValue() has to allocate a new object. Handing back the same pointer would let an
        // in-place setter on the copy change the source.
        EXPECT_NE(copy.get(), r.v.get());
        EXPECT_EQ(copy->getType(), r.v->getType());
        EXPECT_EQ(copy->getString(), r.text);
        EXPECT_EQ(copy->hash(), r.v->hash());
    }
}

TEST(ScalarText, StringsKeepExactBytesAndDoNotParse) {
    // The length is passed explicitly because a construction from the literal alone would stop at
    // the embedded zero byte and keep just "a".
    const std::string bytes("a\0b\xff", 4);
    String blob(bytes, true);
    EXPECT_EQ(blob.getType(), DT_BLOB);
    EXPECT_EQ(blob.getStringRef(), bytes);
    EXPECT_EQ(blob.getString().size(), 4u);
    String digits("12");
    // Digits in a String are not read as a number: the numeric getters throw, rather than
    // returning 12 or a null.
    EXPECT_THROW(digits.getInt(), RuntimeException);
    EXPECT_THROW(digits.getDouble(), RuntimeException);
    EXPECT_THROW(String(DT_INT, "1"), RuntimeException);
}

TEST(ScalarSetters, WriteInPlaceAndConvert) {
    ConstantSP v = new Int(1);
    // Kept to show at the end of this sequence that the setters changed the object in place, so
    // other holders of the pointer see the new value.
    Constant* same = v.get();
    v->setDouble(2.5);
    EXPECT_EQ(v->getInt(), 3);
    // The LONG null has to be translated into the INT null. Keeping its low 32 bits would store 0.
    v->setLong(NULL_LONG);
    EXPECT_TRUE(v->isNull());
    v->setShort(-7);
    EXPECT_EQ(v->getInt(), -7);
    v->setBool(5);  // the byte as a number
    EXPECT_EQ(v->getInt(), 5);
    v->setNull();
    EXPECT_TRUE(v->isNull());
    EXPECT_EQ(v.get(), same);

    Bool b(0);
    // The setter decides what a Bool keeps: setInt() reduces 7 to the truth value 1, while
    // setChar() stores the byte 9 as it is.
    b.setInt(7);
    EXPECT_EQ(b.getBool(), 1);
    b.setChar(9);
    EXPECT_EQ(b.getBool(), 9);
    b.setDouble(std::nan(""));
    EXPECT_TRUE(b.isNull());

    ConstantSP date = new Date(0);
    // A DATE counts days from 1970.01.01. Day 19723 is 2024.01.01, so 19724 prints as the day
    // after.
    date->setInt(19724);
    EXPECT_EQ(date->getString(), "2024.01.02");

    ConstantSP text = new String("a");
    text->setString("tradeDate");
    EXPECT_EQ(text->getString(), "tradeDate");
    text->setNull();
    EXPECT_TRUE(text->isNull());

    Double d(0);
    // Without null translation this would store the ordinary number -2147483648.0.
    d.setInt(NULL_INT);
    EXPECT_TRUE(d.isNull());
    d.setFloat(1.25f);
    EXPECT_EQ(d.getDouble(), 1.25);
}

TEST(ScalarHash, EqualValuesHashAlike) {
    EXPECT_EQ(Int(42).hash(), Int(42).hash());
    // Different values may share a hash in general, so the inequality checks hold for these chosen
    // pairs only. A new hash function could break them without being wrong, whereas the equality
    // checks are a firm rule for hashed lookups.
    EXPECT_NE(Int(42).hash(), Int(43).hash());
    EXPECT_EQ(String("IBM").hash(), String("IBM").hash());
    EXPECT_NE(String("IBM").hash(), String("IBN").hash());
    // The two zeros compare equal but differ in their sign bit, so hashing the raw bytes would
    // separate equal values.
    EXPECT_EQ(Double(0.0).hash(), Double(-0.0).hash());
    EXPECT_EQ(Date(5).hash(), Date(5).hash());
    // 150 at scale 2 and 15 at scale 1 are both 1.5, so the hash must not depend on the scale or
    // on the raw integer alone.
    EXPECT_EQ(Decimal64(2, 150).hash(), Decimal64(1, 15).hash());
    EXPECT_NE(Decimal64(2, 150).hash(), Decimal64(2, 151).hash());
}

TEST(VoidValues, FlagsOfTheThreeMarks) {
    // The first argument marks the null and the second the default; with neither set the object
    // means nothing at all. All three read as null through the getters, so only the flags tell
    // them apart.
    Void nothing(false, false), null(true, false), dflt(false, true);
    for (Void* v : {&nothing, &null, &dflt}) {
        EXPECT_TRUE(v->isNull());
        EXPECT_EQ(v->getType(), DT_VOID);
        EXPECT_EQ(v->getInt(), NULL_INT);
        EXPECT_EQ(v->getDouble(), NULL_DOUBLE);
        EXPECT_EQ(v->getString(), "");
    }
    EXPECT_EQ(nothing.getFlags(), Constant::FLAG_NOTHING);
    EXPECT_EQ(null.getFlags(), Constant::FLAG_NULL);
    EXPECT_EQ(dflt.getFlags(), Constant::FLAG_DEFAULT);
    EXPECT_TRUE(nothing.isNothing());
    EXPECT_FALSE(null.isNothing());
    EXPECT_TRUE(dflt.isDefault());

    EXPECT_TRUE(Expression::void_->isNothing());
    EXPECT_TRUE(Expression::null_->hasFlag(Constant::FLAG_NULL));
    EXPECT_TRUE(Expression::default_->isDefault());
    // A copy has to keep its mark, or a default argument would turn into a plain null once copied.
    EXPECT_TRUE(Expression::default_->getValue()->isDefault());
}

TEST(EnumIntValues, ActsAsIntAndPrintsItsName) {
    EnumInt last("LAST", 2);
    EXPECT_EQ(last.getType(), DT_INT);
    EXPECT_EQ(last.getInt(), 2);
    EXPECT_EQ(last.getDouble(), 2.0);
    EXPECT_EQ(last.getString(), "LAST");
    EXPECT_EQ(last.getCategory(), INTEGRAL);
}

TEST(BinaryValues, UuidTextRoundTripAndRandom) {
    const std::string text = "5d212a78-cc48-e3b1-4235-b4d91473ee87";
    ConstantSP u = Uuid::parseUuid(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->getType(), DT_UUID);
    EXPECT_EQ(u->getString(), text);
    // The text reads most significant byte first.
    EXPECT_EQ(static_cast<int>(u->getInt128() >> 124), 5);
    unsigned char bytes[16];
    ASSERT_TRUE(Guid::fromGuid(text, bytes));
    EXPECT_EQ(Guid::toGuid(bytes), text);

    Uuid a(true), b(true);
    EXPECT_FALSE(a.isNull());
    EXPECT_NE(a.getString(), b.getString());
    // Eight digits, a dash, four digits and another dash fill positions 0 to 13, so position 14 is
    // the first digit of the third group, where a UUID carries its version.
    EXPECT_EQ(a.getString()[14], '4');  // version 4

    for (const char* bad : {"5d212a78cc48e3b14235b4d91473ee87", "5d212a78-cc48-e3b1-4235-b4d91473ee8g",
                            "5d212a78-cc48-e3b1-4235_b4d91473ee87", "x"}) {
        EXPECT_FALSE(Uuid::parseUuid(bad, static_cast<int>(strlen(bad)))) << bad;
    }
    // Empty text is not a parse failure. It gives a real object holding the null, while malformed
    // text gives an empty pointer, so callers have to test the pointer before the value.
    ConstantSP empty = Uuid::parseUuid("", 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isNull());
}

TEST(BinaryValues, Int128Text) {
    const std::string hex = "000102030405060708090a0b0c0d0e0f";
    ConstantSP v = Int128::parseInt128(hex.data(), 32);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->getString(), hex);
    EXPECT_EQ(v->getBinary()[0], 0x0f);  // little-endian storage
    EXPECT_EQ(static_cast<long long>(v->getInt128() & 0xff), 0x0f);
    EXPECT_FALSE(Int128::parseInt128(hex.data(), 31));
    EXPECT_FALSE(Int128::parseInt128("zz0102030405060708090a0b0c0d0e0f", 32));
    EXPECT_TRUE(Int128::parseInt128("", 0)->isNull());

    Int128 w;
    w.setBinary(v->getBinary(), 16);
    EXPECT_EQ(w.getString(), hex);
    // setBinary() insists on the full 16 bytes and throws for a shorter length instead of filling
    // part of the value.
    EXPECT_THROW(w.setBinary(v->getBinary(), 8), RuntimeException);
}

TEST(BinaryValues, IpAddressTextRoundTrips) {
    // The longest run of zero groups is shortened to "::", so 1:0:0:2:0:0:0:3 loses its run of
    // three and keeps the run of two. A single zero group stays written out. A dotted tail fills
    // two groups: 1.2 is 0x0102 and 3.4 is 0x0304, printed as 102:304.
    struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"192.168.1.10", "192.168.1.10"},
        {"0.0.0.1", "0.0.0.1"},
        {"::1", "0.0.0.1"},  // upper 12 bytes zero: printed as IPv4
        {"2001:db8::8a2e:370:7334", "2001:db8::8a2e:370:7334"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"fe80::", "fe80::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
        {"::ffff:1.2.3.4", "::ffff:102:304"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        ConstantSP ip = IPAddr::parseIPAddr(r.in, static_cast<int>(strlen(r.in)));
        ASSERT_TRUE(ip);
        EXPECT_EQ(ip->getType(), DT_IPADDR);
        EXPECT_EQ(ip->getString(), r.out);
        // The printed form must be stable: read back through the constructor, it prints the same
        // again.
        EXPECT_EQ(IPAddr(r.out, static_cast<int>(strlen(r.out))).getString(), r.out);
    }
    // Among these, "12345::" has a group of five digits, and "1:2:3:4:5:6:7::8" already has eight
    // groups, leaving none for "::" to stand for.
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
                            ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "abc", "::1.2.3", "1:2:3:4:5:6:7::8"}) {
        EXPECT_FALSE(IPAddr::parseIPAddr(bad, static_cast<int>(strlen(bad)))) << bad;
        // The constructor cannot return an empty pointer, so it reports the same bad text by
        // becoming null.
        EXPECT_TRUE(IPAddr(bad, static_cast<int>(strlen(bad))).isNull()) << bad;
    }
    EXPECT_TRUE(IPAddr::parseIPAddr("", 0)->isNull());
    // Storage is little-endian, so the last octet comes first. The remaining twelve bytes are
    // zero-initialised, which is what makes toString() choose the IPv4 form.
    const unsigned char v4[16] = {4, 3, 2, 1};
    EXPECT_EQ(IPAddr::toString(v4), "1.2.3.4");
}

TEST(DurationValues, UnitsAndText) {
    EXPECT_EQ(Duration::getDuration("ns"), DU_NS);
    // Unit names are case-sensitive: "M" is a month and "m" a minute, so folding case would change
    // the meaning.
    EXPECT_EQ(Duration::getDuration("M"), DU_MONTH);
    EXPECT_EQ(Duration::getDuration("m"), DU_MINUTE);
    EXPECT_THROW(Duration::getDuration("xs"), RuntimeException);
    EXPECT_EQ(Duration(5).getUnit(), DU_NS);
    EXPECT_THROW(Duration(static_cast<DURATION_UNIT>(42), 1), RuntimeException);

    for (const char* text : {"5ns", "10us", "3ms", "1s", "-2m", "24H", "7d", "2w", "6M", "1y"}) {
        ConstantSP d = Duration::parseDuration(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->getString(), text);
        EXPECT_EQ(d->getType(), DT_DURATION);
    }
    // The plus sign is accepted but is not part of the printed form, so this case checks the count
    // and stays out of the round-trip list.
    EXPECT_EQ(Duration::parseDuration("+5ms")->getInt(), 5);
    // 99999999999 is larger than an INT count can hold and is refused rather than wrapped. A space
    // between count and unit, an upper-case "MS" and trailing characters are refused too.
    for (const char* bad : {"5", "ms", "5 ms", "5MS", "5msx", "99999999999ns", "-"})
        EXPECT_FALSE(Duration::parseDuration(bad)) << bad;
    ConstantSP null = Duration::parseDuration("");
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->isNull());
    EXPECT_EQ(static_cast<Duration*>(null.get())->getUnit(), DU_NS);
    EXPECT_EQ(Duration(DU_MS, 4).getCategory(), SYSTEM);
}

TEST(SpecialScalars, ResourceHandlePoint) {
    Resource r(99, "conn");
    EXPECT_EQ(r.getLong(), 99);
    EXPECT_EQ(r.getString(), "conn");
    EXPECT_EQ(r.getType(), DT_RESOURCE);
    Handle h(3, "h");
    EXPECT_EQ(h.getKind(), 3);
    EXPECT_EQ(h.getType(), DT_HANDLE);
    Point p(std::nan(""), std::nan(""));
    EXPECT_TRUE(p.isNull());
    EXPECT_EQ(Point(1, 2).getCategory(), COMPLEX);
}

}  // namespace
