// Vectors of every kind: nulls and the has-null flag, width-changing reads,
// conversions on append, windows, decimals, creation helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/iterator.h"
#include "krv/scalar.h"
#include "krv/symbol_base.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// An unsupported type gives an empty pointer. The failure is recorded with ADD_FAILURE because a
// fatal ASSERT needs a function that returns void, so the empty pointer is still handed back.
VectorSP make(DATA_TYPE type, INDEX size = 0, INDEX capacity = 0, int scale = 0) {
    VectorSP v = Util::createVector(type, size, capacity, true, scale);
    if (!v) ADD_FAILURE() << "no vector for type " << type;
    return v;
}

// Reads the whole vector through the bulk getter. Nulls arrive as NULL_LONG whatever the stored
// width, which is why the lists expected from INT vectors contain NULL_LONG and not NULL_INT.
std::vector<long long> longs(const VectorSP& v) {
    std::vector<long long> out(v->size());
    EXPECT_TRUE(v->getLong(0, v->size(), out.data()));
    return out;
}

// The text counterpart of longs; a null STRING or SYMBOL element comes back as an empty string.
std::vector<std::string> texts(const VectorSP& v) {
    std::vector<std::string> out(v->size());
    EXPECT_TRUE(v->getString(0, v->size(), out.data()));
    return out;
}

// ---- null sentinels agree with isNull, also after raw bulk appends --------------------

struct RawCase {
    // Used as the suffix of the test's name, so it must be unique and contain only letters, digits
    // and underscores, as gtest requires.
    const char* name;
    DATA_TYPE type;
    int scale;
    // Appends three elements; the middle one is the type's stored null when `withNull`.
    std::function<bool(Vector&, bool)> append3;
};

// Wraps a typed bulk append such as appendInt. Callers spell out T, because deducing it from both
// the member function and a literal would conflict: appendShort says short, while the literal 1
// says int.
template <class T>
std::function<bool(Vector&, bool)> rawOf(bool (Vector::*fn)(const T*, int), T a, T null, T b) {
    return [=](Vector& v, bool withNull) {
        // Without a null the middle slot repeats `a`, so both runs append three elements and
        // differ only in the sentinel.
        T buf[3] = {a, withNull ? null : a, b};
        return (v.*fn)(buf, 3);
    };
}

// Appends stored units as bytes, bypassing any typed conversion. T must have exactly the width of
// the type's storage: int for DECIMAL32, long long for DECIMAL64 and int128 for the 16-byte types.
template <class T>
std::function<bool(Vector&, bool)> unitsOf(T a, T null, T b) {
    return [=](Vector& v, bool withNull) {
        T buf[3] = {a, withNull ? null : a, b};
        return v.appendBinary(reinterpret_cast<const unsigned char*>(buf), 3, sizeof(T));
    };
}

// Text types have no separate sentinel: the empty string is their null.
std::function<bool(Vector&, bool)> stringsOf() {
    return [](Vector& v, bool withNull) {
        std::string buf[3] = {"a", withNull ? "" : "x", "b"};
        return v.appendString(buf, 3);
    };
}

class NullSentinel : public ::testing::TestWithParam<RawCase> {};

// A bulk append receives bare values, so it must look for the sentinel itself to keep the flag
// right. Each type runs once without and once with a null, since a flag that was set needlessly
// would be as wrong here as a missing one.
TEST_P(NullSentinel, RawAppendsSetTheFlagAndIsNullAgrees) {
    const RawCase& c = GetParam();
    for (bool withNull : {false, true}) {
        VectorSP v = make(c.type, 0, 0, c.scale);
        ASSERT_TRUE(c.append3(*v, withNull));
        ASSERT_EQ(v->size(), 3);
        EXPECT_EQ(v->getNullFlag(), withNull);
        EXPECT_EQ(v->hasNull(), withNull);
        for (INDEX i = 0; i < 3; ++i) {
            bool expectNull = withNull && i == 1;
            EXPECT_EQ(v->isNull(i), expectNull) << "element " << i;
            // The element is also fetched as a scalar, because the null has to survive the step
            // from stored unit to object.
            EXPECT_EQ(v->get(i)->isNull(), expectNull) << "element " << i;
        }
    }
}

// DECIMAL128 needs a sentinel of its own because zero is a real decimal value. For UUID, IPADDR
// and INT128 the zero below serves as the null.
const int128 kNullDec128 = NULL_INT128_DECIMAL;
const int128 kZero128 = 0;

// Temporal rows end in 0 to show that zero is a real date or time and not a null. Some rows append
// a value type that differs from the storage: DATETIME is fed 64-bit values although it is stored
// as INT, and DOUBLE_INTO_INT feeds a NaN that must become the INT null. DOUBLE_INF shows that
// infinity is stored as null too. A new vector type needs a row here with its own stored null in
// the middle position.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, NullSentinel,
    ::testing::Values(
        RawCase{"BOOL", DT_BOOL, 0, rawOf<char>(&Vector::appendBool, 1, NULL_BOOL, 0)},
        RawCase{"CHAR", DT_CHAR, 0, rawOf<char>(&Vector::appendChar, 'a', NULL_CHAR, 'b')},
        RawCase{"SHORT", DT_SHORT, 0, rawOf<short>(&Vector::appendShort, 1, NULL_SHORT, -2)},
        RawCase{"INT", DT_INT, 0, rawOf<int>(&Vector::appendInt, 1, NULL_INT, -2)},
        RawCase{"LONG", DT_LONG, 0, rawOf<long long>(&Vector::appendLong, 1, NULL_LONG, -2)},
        RawCase{"DATE", DT_DATE, 0, rawOf<int>(&Vector::appendInt, 19000, NULL_INT, 0)},
        RawCase{"MONTH", DT_MONTH, 0, rawOf<int>(&Vector::appendInt, 24290, NULL_INT, 0)},
        RawCase{"TIME", DT_TIME, 0, rawOf<int>(&Vector::appendInt, 48600000, NULL_INT, 0)},
        RawCase{"MINUTE", DT_MINUTE, 0, rawOf<int>(&Vector::appendInt, 810, NULL_INT, 0)},
        RawCase{"SECOND", DT_SECOND, 0, rawOf<int>(&Vector::appendInt, 48600, NULL_INT, 0)},
        RawCase{"DATETIME", DT_DATETIME, 0, rawOf<long long>(&Vector::appendLong, 1700000000, NULL_LONG, 0)},
        RawCase{"DATEHOUR", DT_DATEHOUR, 0, rawOf<int>(&Vector::appendInt, 470000, NULL_INT, 0)},
        RawCase{"TIMESTAMP", DT_TIMESTAMP, 0, rawOf<long long>(&Vector::appendLong, 1700000000000LL, NULL_LONG, 0)},
        RawCase{"NANOTIME", DT_NANOTIME, 0, rawOf<long long>(&Vector::appendLong, 1, NULL_LONG, 0)},
        RawCase{"NANOTIMESTAMP", DT_NANOTIMESTAMP, 0, rawOf<long long>(&Vector::appendLong, 1, NULL_LONG, 0)},
        RawCase{"FLOAT", DT_FLOAT, 0, rawOf<float>(&Vector::appendFloat, 1.5f, NULL_FLOAT, -2)},
        RawCase{"DOUBLE", DT_DOUBLE, 0, rawOf<double>(&Vector::appendDouble, 1.5, NULL_DOUBLE, -2)},
        RawCase{"DOUBLE_INF", DT_DOUBLE, 0, rawOf<double>(&Vector::appendDouble, 1.5, -INFINITY, -2)},
        RawCase{"DOUBLE_INTO_INT", DT_INT, 0, rawOf<double>(&Vector::appendDouble, 1.5, NAN, -2)},
        RawCase{"LONG_INTO_DATETIME", DT_DATETIME, 0, rawOf<long long>(&Vector::appendLong, 5, NULL_LONG, 7)},
        RawCase{"DECIMAL32", DT_DECIMAL32, 2, unitsOf<int>(150, NULL_INT, -1)},
        RawCase{"DECIMAL64", DT_DECIMAL64, 4, unitsOf<long long>(150, NULL_LONG, -1)},
        RawCase{"DECIMAL128", DT_DECIMAL128, 8, unitsOf<int128>(150, kNullDec128, -1)},
        RawCase{"UUID", DT_UUID, 0, unitsOf<int128>(7, kZero128, 9)},
        RawCase{"IPADDR", DT_IPADDR, 0, unitsOf<int128>(7, kZero128, 9)},
        RawCase{"INT128", DT_INT128, 0, unitsOf<int128>(7, kZero128, 9)},
        RawCase{"STRING", DT_STRING, 0, stringsOf()},
        RawCase{"BLOB", DT_BLOB, 0, stringsOf()},
        RawCase{"SYMBOL", DT_SYMBOL, 0, stringsOf()}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// ---- has-null flag rules ---------------------------------------------------------------

TEST(VectorNullFlag, KeptOnceSetAndRecomputedByFill) {
    VectorSP v = make(DT_INT);
    int plain[2] = {1, 2};
    // A true flag says only that a null may be present. Here it is set by hand on an empty vector,
    // and appending 1 and 2 leaves it alone, so code that needs certainty has to call hasNull.
    v->setNullFlag(true);
    ASSERT_TRUE(v->appendInt(plain, 2));
    EXPECT_TRUE(v->getNullFlag()) << "a flag set before stays set";
    EXPECT_FALSE(v->hasNull()) << "hasNull confirms the flag by a scan";

    VectorSP w = make(DT_INT, 4);
    EXPECT_FALSE(w->getNullFlag());
    // The arguments are start and count, so elements 1 and 2 become null and element 3 stays 0.
    w->fill(1, 2, Expression::null_);
    EXPECT_TRUE(w->getNullFlag());
    EXPECT_TRUE(w->isNull(1) && w->isNull(2) && !w->isNull(3));
    // This fill covers the whole vector and overwrites both nulls, so the flag can drop back to
    // false.
    w->fill(0, 4, ConstantSP(new Int(7)));
    EXPECT_FALSE(w->getNullFlag()) << "fill recomputes the flag";
    EXPECT_EQ(longs(w), (std::vector<long long>{7, 7, 7, 7}));

    w->setInt(2, NULL_INT);
    EXPECT_TRUE(w->getNullFlag()) << "a setter writing the sentinel sets the flag";
    EXPECT_TRUE(w->isNull(2));
}

// NaN and infinity never stay in a DOUBLE vector. Each way of writing used here, the single
// setter, append and the run setter, has to replace them with the sentinel.
TEST(VectorNullFlag, NanAndInfinityStoreTheNull) {
    VectorSP d = make(DT_DOUBLE, 3);
    d->setDouble(0, NAN);
    d->setDouble(1, INFINITY);
    ASSERT_TRUE(d->append(ConstantSP(new Double(-INFINITY))));
    double run[2] = {NAN, 2.5};
    // Start 2 and length 1 write only run[0], so the 2.5 is not stored. Element 3 is the one that
    // append added.
    ASSERT_TRUE(d->setDouble(2, 1, run));
    for (INDEX i : {0, 1, 2, 3}) {
        EXPECT_TRUE(d->isNull(i)) << i;
        // Comparing with == works because the stored value is the sentinel; a NaN would not equal
        // even itself.
        EXPECT_EQ(d->getDouble(i), NULL_DOUBLE) << i;
    }
}

// ---- width-changing reads map nulls to the target's sentinel ---------------------------

TEST(VectorReads, WidthChangesMapNulls) {
    VectorSP date = make(DT_DATE);
    // The null must be mapped, not merely widened: a plain cast of NULL_INT would give an ordinary
    // negative LONG. The -1 shows that real negative values do pass through unchanged.
    int days[3] = {19000, NULL_INT, -1};
    ASSERT_TRUE(date->appendInt(days, 3));
    EXPECT_EQ(longs(date), (std::vector<long long>{19000, NULL_LONG, -1}));

    VectorSP ints = make(DT_INT);
    int iv[3] = {3, NULL_INT, -4};
    ASSERT_TRUE(ints->appendInt(iv, 3));
    double dv[3];
    ASSERT_TRUE(ints->getDouble(0, 3, dv));
    EXPECT_EQ(dv[0], 3.0);
    EXPECT_EQ(dv[1], NULL_DOUBLE);
    float fv[3];
    ASSERT_TRUE(ints->getFloat(0, 3, fv));
    EXPECT_EQ(fv[1], NULL_FLOAT);
    short sv[3];
    ASSERT_TRUE(ints->getShort(0, 3, sv));
    EXPECT_EQ(sv[1], NULL_SHORT);
    char bv[3];
    ASSERT_TRUE(ints->getBool(0, 3, bv));
    EXPECT_EQ(bv[0], 1) << "non-BOOL vectors read as BOOL give 1 or 0";
    // The null has to be recognised before the test for non-zero, or NULL_INT would read as true.
    EXPECT_EQ(bv[1], NULL_BOOL);

    VectorSP dbl = make(DT_DOUBLE);
    // The values cover a tie on each side of zero, a null, and 1e30, which no int can hold.
    // Casting such a double directly would be undefined behaviour in C++, so the range check must
    // come first.
    double src[4] = {2.5, -2.5, NULL_DOUBLE, 1e30};
    ASSERT_TRUE(dbl->appendDouble(src, 4));
    int rounded[4];
    ASSERT_TRUE(dbl->getInt(0, 4, rounded));
    EXPECT_EQ(rounded[0], 3) << "half away from zero";
    EXPECT_EQ(rounded[1], -3);
    EXPECT_EQ(rounded[2], NULL_INT);
    EXPECT_EQ(rounded[3], NULL_INT) << "beyond the target's range reads as null";

    VectorSP bools = make(DT_BOOL);
    char raw[2] = {5, NULL_BOOL};
    ASSERT_TRUE(bools->appendBool(raw, 2));
    EXPECT_EQ(bools->getBool(0), 5) << "BOOL keeps its raw byte";
    EXPECT_EQ(bools->getInt(0), 5);
    EXPECT_EQ(bools->getInt(1), NULL_INT);

    // Elements 2 to 6 are requested from a vector of three. The null buffer shows that the range
    // is checked before anything is written; the bulk getter reports this by returning false and
    // not by throwing.
    EXPECT_FALSE(ints->getLong(2, 5, nullptr)) << "a range beyond the size is refused";
}

// ---- conversions on append(value) --------------------------------------------------------

struct AppendCase {
    DATA_TYPE target;
    // The smart pointer takes ownership of the objects created with `new` in the table below.
    ConstantSP value;
    bool accepted;
    std::string stored;  // text of the appended element
};

// Keeps test names short and readable in test listings.
void PrintTo(const AppendCase& c, std::ostream* os) {
    *os << Util::getDataTypeString(c.target) << " <- " << Util::getDataTypeString(c.value->getType()) << " "
        << c.value->getString();
}

class VectorAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(VectorAppend, ConvertsOrRefusesWithoutChange) {
    const AppendCase& c = GetParam();
    // The vector starts with one element, so a refusal leaves size 1 and an accepted value lands
    // at index 1.
    VectorSP v = make(c.target, 1);
    EXPECT_EQ(v->append(c.value), c.accepted) << Util::getDataTypeString(c.value->getType());
    ASSERT_EQ(v->size(), c.accepted ? 2 : 1);
    if (c.accepted) {
        EXPECT_EQ(v->getString(1), c.stored);
    }
}

// Numbers convert when the value fits: 70000 is too large for SHORT, and 2.5 goes into INT rounded
// to 3. Decimal32(2, 125) means 125 at scale 2, that is 1.25. A null of type VOID is accepted by
// INT as its own null. Meaning counts as well as storage: DATE refuses a plain INT, and UUID
// refuses INT128 although both take 16 bytes. Conversion is not symmetric either, as INT takes a
// BOOL but BOOL refuses an INT. STRING and SYMBOL accept each other.
INSTANTIATE_TEST_SUITE_P(
    Scalars, VectorAppend,
    ::testing::Values(AppendCase{DT_INT, new Long(5), true, "5"},
                      AppendCase{DT_INT, new Long(1LL << 40), false, ""},
                      AppendCase{DT_SHORT, new Int(70000), false, ""},
                      AppendCase{DT_LONG, new Short(-3), true, "-3"},
                      AppendCase{DT_INT, new Bool(1), true, "1"},
                      AppendCase{DT_INT, new Double(2.5), true, "3"},
                      AppendCase{DT_DOUBLE, new Int(4), true, "4"},
                      AppendCase{DT_DOUBLE, new Decimal32(2, 125), true, "1.25"},
                      AppendCase{DT_INT, new Int(NULL_INT), true, ""},
                      AppendCase{DT_INT, new Void(true, false), true, ""},
                      AppendCase{DT_BOOL, new Int(1), false, ""},
                      AppendCase{DT_INT, new String("1"), false, ""},
                      AppendCase{DT_DATE, new Date(2024, 1, 2), true, "2024.01.02"},
                      AppendCase{DT_DATE, new Int(5), false, ""},
                      AppendCase{DT_DATE, new Timestamp(0), false, ""},
                      AppendCase{DT_STRING, new String(DT_SYMBOL, "abc"), true, "abc"},
                      AppendCase{DT_SYMBOL, new String("abc"), true, "abc"},
                      AppendCase{DT_STRING, new Int(1), false, ""},
                      AppendCase{DT_UUID, new Int128(), false, ""}));

TEST(VectorAppendVector, ConvertsWholeVectorsOrNothing) {
    VectorSP wide = make(DT_LONG);
    long long values[3] = {1, NULL_LONG, 3};
    ASSERT_TRUE(wide->appendLong(values, 3));
    VectorSP narrow = make(DT_INT);
    // Each element is narrowed to 32 bits and the null changes sentinel on the way; longs then
    // widens it back to NULL_LONG.
    ASSERT_TRUE(narrow->append(wide));
    EXPECT_EQ(longs(narrow), (std::vector<long long>{1, NULL_LONG, 3}));
    EXPECT_TRUE(narrow->getNullFlag());

    long long big = 1LL << 40;
    ASSERT_TRUE(wide->appendLong(&big, 1));
    EXPECT_FALSE(narrow->append(wide)) << "one value that does not fit refuses the whole vector";
    EXPECT_EQ(narrow->size(), 3);
    // The range is start and length, so 1 and the null are taken and the large value at index 3 is
    // not looked at.
    EXPECT_TRUE(narrow->append(wide, 0, 2)) << "a range that fits is taken";
    EXPECT_EQ(narrow->size(), 5);

    VectorSP sym = make(DT_SYMBOL);
    VectorSP str = make(DT_STRING);
    std::string s[3] = {"x", "", "y"};
    ASSERT_TRUE(str->appendString(s, 3));
    // The texts go from STRING to SYMBOL and back, which doubles `str` to six elements and shows
    // that the empty text is null in both.
    ASSERT_TRUE(sym->append(str));
    ASSERT_TRUE(str->append(sym));
    EXPECT_EQ(texts(str), (std::vector<std::string>{"x", "", "y", "x", "", "y"}));
    EXPECT_TRUE(sym->isNull(1));

    // Source and target are the same object, so the length to copy must be fixed before the vector
    // grows. Five elements become exactly ten.
    EXPECT_TRUE(narrow->append(narrow)) << "a vector can append itself";
    const long long n = NULL_LONG;
    EXPECT_EQ(longs(narrow), (std::vector<long long>{1, n, 3, 1, n, 1, n, 3, 1, n}));
}

TEST(VectorAppendVector, RawNarrowingRefusesValuesThatDoNotFit) {
    // DATETIME is stored in 32 bits, so appendLong has to narrow. The null must be recognised
    // before the range check, because NULL_LONG itself does not fit an int.
    VectorSP dt = make(DT_DATETIME);
    long long ok[2] = {1700000000, NULL_LONG};
    ASSERT_TRUE(dt->appendLong(ok, 2));
    EXPECT_EQ(dt->getInt(1), NULL_INT) << "64-bit null narrows to the 32-bit null";
    // The 1 would fit, but 2^33 does not, and the append takes both values or neither.
    long long bad[2] = {1, 1LL << 33};
    EXPECT_FALSE(dt->appendLong(bad, 2));
    EXPECT_EQ(dt->size(), 2);
}

// ---- windows -----------------------------------------------------------------------------

TEST(VectorWindows, SameWidthPointsIntoStorageOtherwiseFillsBuffer) {
    VectorSP v = make(DT_DOUBLE, 100);
    // The address of the storage shows below whether a window points into the vector or into the
    // caller's buffer.
    auto* data = static_cast<double*>(v->getDataArray());
    ASSERT_NE(data, nullptr);
    double buf[10] = {};
    // The buffer may stay untouched, as it does here, so callers must read through the returned
    // pointer and never from the buffer they passed.
    EXPECT_EQ(v->getDoubleConst(20, 10, buf), data + 20);
    EXPECT_EQ(buf[0], 0.0);

    VectorSP ints = make(DT_DATE, 8);
    int ibuf[4];
    EXPECT_EQ(ints->getIntConst(2, 4, ibuf), static_cast<int*>(ints->getDataArray()) + 2);
    long long lbuf[4];
    const long long* w = ints->getLongConst(2, 4, lbuf);
    // DATE is held in 32 bits, so 64-bit values have to be converted and the window is the
    // caller's buffer.
    EXPECT_EQ(w, lbuf);

    // Writable window into own storage, written back with the run setter.
    VectorSP l = make(DT_LONG, 4);
    long long scratch[4];
    long long* p = l->getLongBuffer(0, 4, scratch);
    EXPECT_EQ(p, static_cast<long long*>(l->getDataArray()));
    // Writing through the pointer changes the element but not the has-null flag. The write-back
    // below is therefore needed even though the data is already in place, and setLong must cope
    // with a source that is its own storage.
    p[3] = NULL_LONG;
    ASSERT_TRUE(l->setLong(0, 4, p));
    EXPECT_TRUE(l->getNullFlag());

    // Elements 95 to 104 run past the size of 100. A window call throws here, while the bulk
    // getters return false for a bad range.
    EXPECT_THROW(v->getDoubleConst(95, 10, buf), RuntimeException);
}

TEST(VectorWindows, TextsAreZeroTerminatedAndBlobsKeepBytes) {
    VectorSP s = make(DT_STRING);
    std::string in[2] = {"alpha", ""};
    ASSERT_TRUE(s->appendString(in, 2));
    char* ptrs[2];
    // The caller provides an array of pointers, not of characters. A null element yields a pointer
    // to an empty text, so it can be read without a check.
    char** t = s->getStringConst(0, 2, ptrs);
    EXPECT_STREQ(t[0], "alpha");
    EXPECT_STREQ(t[1], "");

    VectorSP blob = make(DT_BLOB);
    // The length is given explicitly because construction from a plain literal would stop at the
    // embedded zero byte.
    std::string bytes("a\0b", 3);
    ASSERT_TRUE(blob->append(ConstantSP(new String(bytes, true))));
    KalvString* refs[1];
    // This overload hands out string objects that know their length; a char pointer would make the
    // blob appear to end after "a".
    EXPECT_EQ(*blob->getStringConst(0, 1, refs)[0], bytes);
    EXPECT_EQ(blob->get(0)->getType(), DT_BLOB);
    EXPECT_EQ(blob->get(0)->getString().size(), 3u);

    VectorSP sym = make(DT_SYMBOL);
    const char* raw[3] = {"b", "a", "b"};
    ASSERT_TRUE(sym->appendString(raw, 3));
    char* symPtrs[3];
    EXPECT_STREQ(sym->getStringConst(0, 3, symPtrs)[2], "b");
    SymbolBaseSP base = sym->getSymbolBase();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->size(), 2) << "each text is held once";
    // Elements 0 and 2 hold the same text and so share one position in the symbol base. These
    // numbers mean something only together with that base.
    EXPECT_EQ(sym->getInt(2), sym->getInt(0)) << "INT reads give positions";
    // The three elements use two distinct positions, so a limit of 2 holds and a limit of 1 does
    // not.
    EXPECT_TRUE(sym->validIndex(0, 3, 2));
    EXPECT_FALSE(sym->validIndex(0, 3, 1));
    VectorSP copy = sym->getValue().staticCast<Vector>();
    EXPECT_EQ(copy->getSymbolBase(), base) << "copies share the symbol base";
}

// ---- decimals ------------------------------------------------------------------------------

TEST(DecimalVector, KeepsItsScaleRescalesAndRefusesOverflow) {
    // The target's scale wins: each appended value is converted to two decimals whatever scale or
    // type it arrives with. The Int 7 becomes 700 units and prints as "7.00".
    VectorSP v = make(DT_DECIMAL64, 0, 0, 2);
    EXPECT_EQ(v->getExtraParamForType(), 2);
    ASSERT_TRUE(v->append(ConstantSP(new Decimal32(1, 15))));      // 1.5
    ASSERT_TRUE(v->append(ConstantSP(new Decimal128(4, 12345))));  // 1.2345 -> 1.23
    ASSERT_TRUE(v->append(ConstantSP(new Int(7))));
    // 0.125 is exact in binary, so 12.5 units is a true tie and shows the rounding rule without
    // floating-point noise.
    ASSERT_TRUE(v->append(ConstantSP(new Double(0.125))));  // rounds half away: 0.13
    EXPECT_EQ(texts(v), (std::vector<std::string>{"1.50", "1.23", "7.00", "0.13"}));
    EXPECT_EQ(v->get(0)->getExtraParamForType(), 2);

    // With scale 8 a 32-bit unit reaches only about 21.47, so even small whole numbers overflow.
    VectorSP d32 = make(DT_DECIMAL32, 0, 0, 8);
    EXPECT_FALSE(d32->append(ConstantSP(new Int(100)))) << "100 * 10^8 does not fit DECIMAL32";
    VectorSP ints = make(DT_INT);
    int iv[2] = {1, 100};
    ASSERT_TRUE(ints->appendInt(iv, 2));
    // The 1 alone would fit, but the 100 next to it must keep both out, through the vector append
    // as well as the raw one.
    EXPECT_FALSE(d32->append(ints));
    EXPECT_FALSE(d32->appendInt(iv, 2));
    EXPECT_EQ(d32->size(), 0) << "a refusal appends nothing";

    EXPECT_THROW(Util::createVector(DT_DECIMAL32, 0, 0, true, 10), RuntimeException);
}

TEST(DecimalVector, ReadsAtOtherScalesAndWindows) {
    VectorSP v = make(DT_DECIMAL64, 0, 0, 4);
    long long raw[3] = {12345, NULL_LONG, -12355};  // 1.2345, null, -1.2355
    // appendBinary takes units already at the vector's scale and does not rescale them, so 12345
    // means 1.2345 here.
    ASSERT_TRUE(v->appendBinary(reinterpret_cast<unsigned char*>(raw), 3, 8));
    long long at2[3];
    // The third argument is the scale wanted. Going from 4 to 2 divides by 100: 123.45 becomes 123
    // and -123.55 becomes -124, while the null is passed over and not divided.
    ASSERT_TRUE(v->getDecimal64(0, 3, 2, at2));
    EXPECT_EQ(at2[0], 123);
    EXPECT_EQ(at2[1], NULL_LONG);
    EXPECT_EQ(at2[2], -124);
    int128 wide[3];
    const int128* w = v->getDecimal128Const(0, 3, 4, wide);
    // The scale matches but the width does not, so the values are copied into the buffer and the
    // null changes to the 128-bit sentinel.
    EXPECT_EQ(w, wide);
    EXPECT_EQ(w[1], NULL_INT128_DECIMAL);
    long long same[3];
    // Only when both width and scale match does the window point straight into the storage.
    EXPECT_EQ(v->getDecimal64Const(0, 3, 4, same), static_cast<long long*>(v->getDataArray()));
    EXPECT_EQ(v->getInt(0), 1);
    EXPECT_DOUBLE_EQ(v->getDouble(2), -1.2355);
    EXPECT_EQ(v->getDouble(1), NULL_DOUBLE);

    // A writable window at another scale, written back unscaled.
    int buf[3];
    // At scale 1 the first unit is 12345 / 1000, rounded to 12. The window is a converted copy, so
    // changes to it reach the vector only through setDecimal32.
    int* p = v->getDecimal32Buffer(0, 3, 1, buf);
    EXPECT_EQ(p[0], 12);
    p[0] = 99;  // 9.9
    // Just one element is written back. 99 at scale 1 is rescaled to 99000 units at scale 4.
    ASSERT_TRUE(v->setDecimal32(0, 1, 1, p));
    EXPECT_EQ(v->getString(0), "9.9000");
    // The number fits a long long as it stands; scaling it to 10^20 is what overflows. The check
    // must therefore cover the rescaled value and come before the write.
    long long tooBig = 10000000000000000LL;
    EXPECT_FALSE(v->setDecimal64(0, 1, 0, &tooBig)) << "10^16 * 10^4 does not fit DECIMAL64";
    EXPECT_EQ(v->getString(0), "9.9000") << "a refused write changes nothing";
}

// ---- creation helpers ----------------------------------------------------------------------

TEST(CreateVector, EveryScalarTypeAndOnlyThose) {
    // ANY belongs here although createConstant refuses it: a vector can hold mixed elements, but
    // there is no ANY scalar.
    for (DATA_TYPE t : {DT_VOID, DT_BOOL, DT_CHAR, DT_SHORT, DT_INT, DT_LONG, DT_DATE, DT_MONTH, DT_TIME, DT_MINUTE,
                        DT_SECOND, DT_DATETIME, DT_TIMESTAMP, DT_NANOTIME, DT_NANOTIMESTAMP, DT_FLOAT, DT_DOUBLE,
                        DT_SYMBOL, DT_STRING, DT_UUID, DT_ANY, DT_DATEHOUR, DT_IPADDR, DT_INT128, DT_BLOB,
                        DT_DURATION, DT_DECIMAL32, DT_DECIMAL64, DT_DECIMAL128}) {
        VectorSP v = Util::createVector(t, 2, 0, true, 3);
        ASSERT_TRUE(v) << Util::getDataTypeString(t);
        EXPECT_EQ(v->getType(), t);
        EXPECT_EQ(v->size(), 2);
        EXPECT_GE(v->capacity(), 2) << "capacity below the size is raised";
        // New elements are zero or null depending on the type. Whichever it is, the flag must
        // agree from the start.
        EXPECT_EQ(v->isNull(0), v->getNullFlag()) << Util::getDataTypeString(t);
        // For types that start out null this also appends a null of the vector's own type, which
        // must be accepted.
        ASSERT_TRUE(v->append(v->get(0))) << "an element appends back to its vector";
    }
    const int refused[] = {DT_FUNCTIONDEF, DT_HANDLE, DT_CODE, DT_DATASOURCE, DT_RESOURCE, DT_DICTIONARY, 26, 29, 33, 40,
                           41,             42,        ARRAY_TYPE_BASE + 40, 200};
    // An unsupported type is reported by an empty pointer, while the negative size and capacity
    // below throw. Callers have to deal with both.
    for (int t : refused)
        EXPECT_FALSE(Util::createVector(static_cast<DATA_TYPE>(t), 2, 2)) << t;
    EXPECT_THROW(Util::createVector(DT_INT, -1, 0), RuntimeException);
    EXPECT_THROW(Util::createVector(DT_INT, 0, -1), RuntimeException);

    VectorSP zeros = make(DT_INT, 3);
    EXPECT_EQ(longs(zeros), (std::vector<long long>{0, 0, 0}));
    EXPECT_FALSE(zeros->getNullFlag());
    EXPECT_TRUE(make(DT_STRING, 2)->isNull(1)) << "types without a zero start null";

    int data[3] = {4, NULL_INT, 6};
    // The values are copied out of the caller's array, so that array need not outlive the call.
    // The copy has to be scanned for sentinels, because bare data comes with no flag.
    VectorSP copied = Util::createVector(DT_INT, 3, 0, true, 0, data);
    EXPECT_EQ(longs(copied), (std::vector<long long>{4, NULL_LONG, 6}));
    EXPECT_TRUE(copied->getNullFlag()) << "data with a sentinel sets the flag";
    EXPECT_NE(copied->getDataArray(), static_cast<void*>(data));
}

TEST(CreateVector, IndexVectorsPairsAndVoid) {
    // The arguments are the first value and the length, not a first and last value.
    VectorSP idx = Util::createIndexVector(5, 3);
    EXPECT_EQ(idx->getType(), DT_INT);
    EXPECT_EQ(longs(idx), (std::vector<long long>{5, 6, 7}));
    EXPECT_EQ(Util::createIndexVector(0, 0)->size(), 0);
    EXPECT_THROW(Util::createIndexVector(0, -1), RuntimeException);
    // INT_MIN is also the INT null, so a sequence starting there begins with a null and its flag
    // has to be set.
    VectorSP fromMin = Util::createIndexVector(INT_MIN, 2);
    EXPECT_TRUE(fromMin->isNull(0));
    EXPECT_TRUE(fromMin->getNullFlag()) << "the flag agrees with the null at INT_MIN";

    // The first value decides the type of the pair, even when it is null, and the second is
    // converted to it: the Int 9 is stored as LONG. A null prints as nothing, which leaves " : 9".
    VectorSP pair = Util::createPair(new Long(NULL_LONG), new Int(9));
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->isPair());
    EXPECT_EQ(pair->getType(), DT_LONG);
    EXPECT_TRUE(pair->isNull(0));
    EXPECT_EQ(pair->getLong(1), 9);
    EXPECT_EQ(pair->getString(), " : 9");
    EXPECT_FALSE(Util::createPair(new Int(1), new String("x"))) << "a second that does not convert refuses";

    // A VOID vector has nothing but nulls. It can be read as another type and gives that type's
    // sentinel, but it takes no real value.
    VectorSP nulls = make(DT_VOID, 3);
    EXPECT_TRUE(nulls->hasNull());
    double dv[3];
    ASSERT_TRUE(nulls->getDouble(0, 3, dv));
    EXPECT_EQ(dv[2], NULL_DOUBLE);
    EXPECT_FALSE(nulls->append(ConstantSP(new Int(1))));
}

// ---- ANY vectors store the very objects given ---------------------------------------------

TEST(AnyVector, StoresAndReturnsTheSameObject) {
    VectorSP tuple = make(DT_ANY, 0, 2);
    ConstantSP x(new Int(1));
    VectorSP row = Util::createIndexVector(0, 3);
    ASSERT_TRUE(tuple->append(x));
    ASSERT_TRUE(tuple->append(row)) << "a vector becomes one element";
    ASSERT_EQ(tuple->size(), 2);
    // Pointers are compared, not values: the tuple must hand back the stored object itself, or the
    // setInt below would not show through.
    EXPECT_EQ(tuple->get(0).get(), x.get());
    EXPECT_EQ(tuple->get(1).get(), static_cast<Constant*>(row.get()));
    x->setInt(42);
    EXPECT_EQ(tuple->getInt(0), 42) << "in-place setters are seen through the tuple";

    ConstantSP y(new String("s"));
    ASSERT_TRUE(tuple->set(1, y));
    EXPECT_EQ(tuple->get(1).get(), y.get());
    // With a start and length the vector is unpacked: elements 1 and 2 of `row` are added one by
    // one, taking the size from 2 to 4. The append above without a range added the same vector as
    // a single element.
    ASSERT_TRUE(tuple->append(row, 1, 2)) << "the ranged append takes elements";
    EXPECT_EQ(tuple->size(), 4);
    EXPECT_EQ(tuple->getInt(3), 2);

    tuple->setNull(0);
    EXPECT_TRUE(tuple->isNull(0));
    EXPECT_FALSE(tuple->isNull(1));
    // The columnar type is an extra mark on the tuple, and a copy made by getValue has to carry it
    // along.
    tuple->setColumnarTuple(DT_INT);
    VectorSP copy = tuple->getValue().staticCast<Vector>();
    EXPECT_EQ(copy->get(1).get(), y.get()) << "copies are shallow";
    EXPECT_EQ(copy->getColumnarTupleType(), DT_INT);
}

// ---- matrices and form flips -----------------------------------------------------------------

TEST(Matrix, ColumnMajorWithRowsColumnsAndFlips) {
    // Columns come before rows in the argument list, so this is 2 rows by 3 columns.
    VectorSP m = Util::createMatrix(DT_INT, 3, 2, 3);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isMatrix());
    EXPECT_EQ(m->rows(), 2);
    EXPECT_EQ(m->columns(), 3);
    VectorSP flat = Util::createIndexVector(1, 4);  // columns 0 and 1: [1,2], [3,4]
    // Four values fill two columns of two rows, starting at column 0. One call may span several
    // columns as long as they all exist.
    ASSERT_TRUE(m->setColumn(0, flat));
    // A single scalar is repeated down the whole column.
    ASSERT_TRUE(m->setColumn(2, new Int(9)));
    EXPECT_FALSE(m->setColumn(2, flat)) << "two columns do not fit from column 2";
    EXPECT_EQ(longs(m), (std::vector<long long>{1, 2, 3, 4, 9, 9}));
    EXPECT_EQ(longs(m->getColumn(1).staticCast<Vector>()), (std::vector<long long>{3, 4}));
    // Storage runs column by column, so a row has to be gathered with a step of one column height:
    // positions 1, 3 and 5 give 2, 4 and 9.
    EXPECT_EQ(longs(m->getRow(1).staticCast<Vector>()), (std::vector<long long>{2, 4, 9}));
    EXPECT_EQ(m->getString(), "1 3 9\n2 4 9");

    // Changing the form leaves the data alone. As a plain vector it reports all 6 elements as
    // rows, yet it must remember the 2 by 3 shape for the flip back.
    m->setForm(DF_VECTOR);
    EXPECT_EQ(m->size(), 6);
    EXPECT_EQ(m->rows(), 6);
    EXPECT_EQ(m->getInt(5), 9);
    m->setForm(DF_MATRIX);
    EXPECT_EQ(m->columns(), 3) << "the flip back keeps the shape";
    EXPECT_TRUE(m->getValue()->isMatrix()) << "a copy keeps the form";

    VectorSP two = Util::createIndexVector(0, 2);
    two->setForm(DF_PAIR);
    EXPECT_TRUE(two->isPair());
    // A pair has exactly two elements, so a vector of three cannot take that form.
    EXPECT_THROW(Util::createIndexVector(0, 3)->setForm(DF_PAIR), RuntimeException);
    EXPECT_FALSE(Util::createMatrix(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT), 1, 1, 1));
}

// ---- elements by an index vector ----------------------------------------------------------

// Positions select elements of every kind of vector (fixed-width storage is
// copied unit by unit); a null or out-of-range position gives a null element.
TEST(VectorIndexing, PositionsSelectElementsAndMissingOnesAreNull) {
    std::string texts3[3] = {"a", "b", "c"};
    // The sources differ in how they store elements: fixed-width units, positions in a symbol
    // base, strings, scaled decimals and object pointers. Each may take its own path when elements
    // are selected.
    std::vector<std::pair<const char*, VectorSP>> sources;
    VectorSP i = make(DT_INT);
    int iv[3] = {10, 20, 30};
    i->appendInt(iv, 3);
    sources.emplace_back("INT", i);
    VectorSP sym = make(DT_SYMBOL);
    sym->appendString(texts3, 3);
    sources.emplace_back("SYMBOL", sym);
    VectorSP str = make(DT_STRING);
    str->appendString(texts3, 3);
    sources.emplace_back("STRING", str);
    VectorSP dec = make(DT_DECIMAL64, 0, 0, 2);
    long long dv[3] = {125, -5, 7};
    dec->appendBinary(reinterpret_cast<const unsigned char*>(dv), 3, 8);
    sources.emplace_back("DECIMAL64", dec);
    VectorSP uuid = make(DT_UUID);
    for (int k = 0; k < 3; ++k) uuid->append(ConstantSP(new Uuid(true)));
    sources.emplace_back("UUID", uuid);
    VectorSP any = make(DT_ANY);
    for (int k = 0; k < 3; ++k) any->append(ConstantSP(new Int(k)));
    sources.emplace_back("ANY", any);

    VectorSP positions = make(DT_LONG);
    // From the INT source these positions pick 30, null, 10, null. Positions may repeat or run
    // backwards, and 99 is not an error but a missing element.
    long long pv[4] = {2, NULL_LONG, 0, 99};
    positions->appendLong(pv, 4);
    for (const auto& [name, src] : sources) {
        SCOPED_TRACE(name);
        ConstantSP picked = src->get(ConstantSP(positions));
        ASSERT_TRUE(picked && picked->isVector());
        EXPECT_EQ(picked->getType(), src->getType());
        // The scale must travel with the units, or 125 would no longer mean 1.25 in the result.
        EXPECT_EQ(picked->getExtraParamForType(), src->getExtraParamForType());
        ASSERT_EQ(picked->size(), 4);
        EXPECT_EQ(picked->getString(0), src->getString(2));
        EXPECT_EQ(picked->getString(2), src->getString(0));
        EXPECT_TRUE(picked->isNull(1));
        EXPECT_TRUE(picked->isNull(3));
        EXPECT_FALSE(picked->isNull(0));
        EXPECT_TRUE(static_cast<Vector&>(*picked).getNullFlag());

        // The flag of the result depends on what was picked, so it must not be set merely because
        // an index vector was used.
        ConstantSP inRange = src->get(ConstantSP(Util::createIndexVector(1, 2)));
        EXPECT_EQ(inRange->getString(0), src->getString(1));
        EXPECT_FALSE(static_cast<Vector&>(*inRange).getNullFlag()) << "no null picked, no flag";
    }
    // The picked units are positions, which would point at the wrong texts with any other base.
    EXPECT_EQ(sym->get(ConstantSP(positions)).staticCast<Vector>()->getSymbolBase(), sym->getSymbolBase())
        << "picked symbols share the base";
}

// ---- sizes, copies, search ------------------------------------------------------------------

TEST(VectorLifecycle, ClearResizeCopyFind) {
    VectorSP v = make(DT_LONG, 0, 16);
    // A second pointer to the same vector, used to show that clear empties it in place and does
    // not swap in a new object.
    VectorSP same = v;
    long long vals[3] = {10, 20, 30};
    ASSERT_TRUE(v->appendLong(vals, 3));
    v->clear();
    EXPECT_EQ(same->size(), 0) << "clear keeps the object";
    EXPECT_GE(v->capacity(), 16);
    ASSERT_TRUE(v->appendLong(vals, 3));
    // Growing adds nulls, whereas creating an INT or LONG vector with a size fills it with zeros.
    ASSERT_TRUE(v->resize(5));
    EXPECT_TRUE(v->isNull(4)) << "resize grows with nulls";
    EXPECT_TRUE(v->getNullFlag());
    ASSERT_TRUE(v->resize(2));
    EXPECT_EQ(longs(v), (std::vector<long long>{10, 20}));

    VectorSP copy = v->getValue().staticCast<Vector>();
    copy->setLong(0, 99);
    EXPECT_EQ(v->getLong(0), 10) << "getValue is an independent copy";
    EXPECT_EQ(longs(v->getSubVector(1, 1).staticCast<Vector>()), (std::vector<long long>{20}));
    EXPECT_EQ(v->find(0, 2, new Long(20)), 1);
    EXPECT_EQ(v->find(0, 2, new Long(21)), -1);
    // The Double matches because it converts to 20 without loss. If 19.6 were simply rounded to
    // LONG, it would be reported as found at index 1.
    EXPECT_EQ(v->find(0, 2, new Double(20.0)), 1);
    EXPECT_EQ(v->find(0, 2, new Double(19.6)), -1) << "a value that would round is not found";
    // An index given as a scalar returns one element; given as a vector it returns a vector.
    EXPECT_EQ(v->get(new Int(1))->getLong(), 20);
    EXPECT_EQ(longs(v->get(Util::createIndexVector(0, 2)).staticCast<Vector>()), (std::vector<long long>{10, 20}));
    // Writing past the end fails in two ways: the typed setter throws, while set returns false.
    EXPECT_THROW(v->setLong(5, 1), RuntimeException);
    EXPECT_FALSE(v->set(5, new Long(1)));
    EXPECT_EQ(v->getString(), "[10,20]");

    ConstantSP it = v->getIterator(v);
    auto* iter = dynamic_cast<Iterator*>(it.get());
    ASSERT_NE(iter, nullptr);
    EXPECT_EQ(iter->next()->getLong(), 10);
    EXPECT_EQ(iter->next()->getLong(), 20);
    // The end is signalled by an empty pointer, so the result must be tested before it is used. A
    // null element would instead be an object that reports isNull.
    EXPECT_FALSE(iter->next());
}

}  // namespace
