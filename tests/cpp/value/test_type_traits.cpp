// The type trait table and the storage dispatcher: the facts of each type,
// checked against what the vectors and casts actually do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Compile-time facts agree with the runtime table.
static_assert(std::is_same<TypeTraits<DT_TIMESTAMP>::StorageType, long long>::value, "");
static_assert(std::is_same<TypeTraits<DT_DATEHOUR>::StorageType, int>::value, "");
static_assert(std::is_same<TypeTraits<DT_DECIMAL128>::StorageType, int128>::value, "");
static_assert(std::is_same<TypeTraits<DT_UUID>::StorageType, uint128>::value, "");
// void marks a type with no storage unit of its own; unitWidth gives 0 for it, so code that
// dispatches on the unit has to handle void before it declares a variable of that type.
static_assert(std::is_same<TypeTraits<DT_ANY>::StorageType, void>::value, "");
static_assert(TypeTraits<DT_SHORT>::NULL_VALUE == NULL_SHORT, "");
static_assert(TypeTraits<DT_DECIMAL128>::NULL_VALUE == NULL_INT128_DECIMAL, "");
// One minute is 60 * 1000000000 = 60000000000 nanoseconds, the figure the MINUTE row of the
// runtime table repeats as a literal.
static_assert(TypeTraits<DT_MINUTE>::NANOS_PER_UNIT == 60 * NANOS_PER_SECOND, "");
static_assert(TypeTraits<DT_NANOTIME>::EPOCH == TemporalEpoch::TIME_OF_DAY, "");
// typeFacts takes the type as an ordinary argument, yet must stay usable in a constant expression,
// or this and the next asserts stop compiling.
static_assert(typeFacts(DT_DATE).nanosPerUnit == NANOS_PER_DAY, "");
static_assert(typeWidth(DT_DECIMAL64) == 8 && typeWidth(DT_STRING) == 0, "");
// A code that names no concrete type gets the category NOTHING, the same as DT_VOID, instead of an
// error.
static_assert(typeCategory(DT_DECIMAL) == NOTHING && typeCategory(26) == NOTHING, "");
static_assert(typeWidth(ARRAY_TYPE_BASE + DT_INT) == 0, "");

// The expected facts of one type, written out by hand so that the trait table is compared with
// something other than itself. The reference member is sound because type_info objects live until
// the program ends.
struct Row {
    DATA_TYPE type;
    const std::type_info& storage;  // typeid of the storage unit (void: none)
    DATA_CATEGORY category;
    int width;
    // 0 means that the type has no fixed length in nanoseconds. MONTH is the one temporal type
    // with 0 here, since months differ in length, and the cast test skips such rows.
    long long nanos;
    TemporalEpoch epoch;
};

// Built on the first call and then shared by the tests that loop over it. A type without a row
// here is checked by none of those loops, so a new type needs its row added.
const std::vector<Row>& rows() {
    using E = TemporalEpoch;
    static const std::vector<Row> table = {
        {DT_VOID, typeid(void), NOTHING, 0, 0, E::NONE},
        {DT_BOOL, typeid(char), LOGICAL, 1, 0, E::NONE},
        {DT_CHAR, typeid(char), INTEGRAL, 1, 0, E::NONE},
        {DT_SHORT, typeid(short), INTEGRAL, 2, 0, E::NONE},
        {DT_INT, typeid(int), INTEGRAL, 4, 0, E::NONE},
        {DT_LONG, typeid(long long), INTEGRAL, 8, 0, E::NONE},
        {DT_DATE, typeid(int), TEMPORAL, 4, 86400000000000LL, E::SINCE_EPOCH},
        {DT_MONTH, typeid(int), TEMPORAL, 4, 0, E::MONTHS_SINCE_0},
        {DT_TIME, typeid(int), TEMPORAL, 4, 1000000LL, E::TIME_OF_DAY},
        {DT_MINUTE, typeid(int), TEMPORAL, 4, 60000000000LL, E::TIME_OF_DAY},
        {DT_SECOND, typeid(int), TEMPORAL, 4, 1000000000LL, E::TIME_OF_DAY},
        {DT_DATETIME, typeid(int), TEMPORAL, 4, 1000000000LL, E::SINCE_EPOCH},
        {DT_TIMESTAMP, typeid(long long), TEMPORAL, 8, 1000000LL, E::SINCE_EPOCH},
        {DT_NANOTIME, typeid(long long), TEMPORAL, 8, 1, E::TIME_OF_DAY},
        {DT_NANOTIMESTAMP, typeid(long long), TEMPORAL, 8, 1, E::SINCE_EPOCH},
        {DT_DATEHOUR, typeid(int), TEMPORAL, 4, 3600000000000LL, E::SINCE_EPOCH},
        {DT_FLOAT, typeid(float), FLOATING, 4, 0, E::NONE},
        {DT_DOUBLE, typeid(double), FLOATING, 8, 0, E::NONE},
        {DT_SYMBOL, typeid(int), LITERAL, 4, 0, E::NONE},
        {DT_STRING, typeid(KalvString), LITERAL, 0, 0, E::NONE},
        {DT_BLOB, typeid(KalvString), LITERAL, 0, 0, E::NONE},
        {DT_UUID, typeid(uint128), BINARY, 16, 0, E::NONE},
        {DT_IPADDR, typeid(uint128), BINARY, 16, 0, E::NONE},
        {DT_INT128, typeid(uint128), BINARY, 16, 0, E::NONE},
        {DT_DECIMAL32, typeid(int), DENARY, 4, 0, E::NONE},
        {DT_DECIMAL64, typeid(long long), DENARY, 8, 0, E::NONE},
        {DT_DECIMAL128, typeid(int128), DENARY, 16, 0, E::NONE},
        {DT_ANY, typeid(void), MIXED, 0, 0, E::NONE},
        {DT_DURATION, typeid(void), SYSTEM, 0, 0, E::NONE},
        {DT_POINT, typeid(void), COMPLEX, 0, 0, E::NONE},
        {DT_DICTIONARY, typeid(void), SYSTEM, 0, 0, E::NONE},
    };
    return table;
}

TEST(TypeTraits, FactsAndDispatchOfEveryType) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(Util::getDataTypeString(row.type));
        const TypeFacts facts = typeFacts(row.type);
        EXPECT_EQ(facts.category, row.category);
        EXPECT_EQ(facts.width, row.width);
        EXPECT_EQ(facts.nanosPerUnit, row.nanos);
        EXPECT_EQ(facts.epoch, row.epoch);
        EXPECT_EQ(Util::getCategory(row.type), row.category);
        // The dispatcher hands over the storage unit and passes back f's result.
        const std::type_info* seen = nullptr;
        // The generic lambda runs with a tag whose nested type is the storage unit. It leaves that
        // unit's typeid in seen and returns the unit's width, so one call checks both the choice
        // of type and the passing back of a result. For DT_DATE these are int and 4.
        int width = visitRawType(row.type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            seen = &typeid(T);
            return unitWidth<T>();
        });
        EXPECT_EQ(*seen, row.storage);
        EXPECT_EQ(width, row.width);
    }
    // Codes that name no type dispatch to void.
    for (int code : {26, 29, static_cast<int>(DT_DECIMAL), 63, ARRAY_TYPE_BASE + DT_INT}) {
        // The cast lets plain numbers such as 26 reach the dispatcher, which must still call the
        // visitor, with void, for a code it doesn't know.
        bool isVoid = visitRawType(static_cast<DATA_TYPE>(code), [](auto tag) {
            return std::is_void<typename decltype(tag)::type>::value;
        });
        EXPECT_TRUE(isVoid) << code;
    }
}

// A null element of each fixed-width vector is stored as the null of its unit,
// in as many bytes as the table says.
TEST(TypeTraits, VectorsStoreTheNullOfTheirUnit) {
    for (const Row& row : rows()) {
        // Rows of width 0 have no fixed unit whose bytes could be compared; the visitor below
        // would return false for them.
        if (row.width == 0 || row.type == DT_BOOL) continue;
        SCOPED_TRACE(Util::getDataTypeString(row.type));
        VectorSP v = Util::createVector(row.type, 1, 1, true, 2);
        ASSERT_TRUE(v);
        v->setNull(0);
        EXPECT_EQ(v->getUnitLength(), row.width);
        const void* data = v->getDataArray();
        ASSERT_NE(data, nullptr);
        bool stored = visitRawType(row.type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // The lambda is instantiated for every storage type, whatever rows the loop skips at
            // run time. Without if constexpr the branch would have to compile for void, where
            // neither a variable nor sizeof is allowed.
            if constexpr (unitWidth<T>() > 0 && !std::is_same<T, KalvString>::value) {
                T expected = nullOf<T>();
                // Comparing bytes instead of values demands the exact bit pattern of the null, for
                // float and double as well.
                return std::memcmp(data, &expected, sizeof(T)) == 0;
            } else {
                return false;
            }
        });
        EXPECT_TRUE(stored);
    }
}

// The unit lengths agree with the casts: one unit of each temporal type with a
// fixed unit is that many nanoseconds.
TEST(TypeTraits, NanosPerUnitAgreesWithCasts) {
    for (const Row& row : rows()) {
        if (row.nanos == 0) continue;
        SCOPED_TRACE(Util::getDataTypeString(row.type));
        // The target counts from the same origin as the source, midnight or the epoch, so the cast
        // only changes the unit. A MINUTE of 1 becomes NANOTIME 60000000000, and a DATE of 1
        // becomes NANOTIMESTAMP 86400000000000.
        const DATA_TYPE target = row.epoch == TemporalEpoch::TIME_OF_DAY ? DT_NANOTIME : DT_NANOTIMESTAMP;
        std::vector<ConstantSP> args{Util::createConstant(row.type), new Int(target)};
        args[0]->setLong(1);
        ConstantSP nanos = OperatorImp::cast(nullptr, args);
        EXPECT_EQ(nanos->getType(), target);
        EXPECT_EQ(nanos->getLong(), row.nanos);
    }
}

// The lowest value of an integer unit is its null, so the accepted range is symmetric: for CHAR,
// -127 fits and -128 does not. Floating, text and UUID types accept nothing here, not even 1.
TEST(TypeTraits, FitsTypeKeepsTheNullOutOfRange) {
    struct Case {
        DATA_TYPE type;
        // Wider than LONG, so that a value just past a limit, such as LLONG_MAX + 1, can be passed
        // without wrapping first.
        int128 value;
        bool fits;
    };
    // All 128 bits set, shifted right by one as unsigned, clears the sign bit and leaves 2^127 -
    // 1, the largest int128.
    const int128 int128Max = static_cast<int128>(~static_cast<uint128>(0) >> 1);
    const Case cases[] = {
        {DT_CHAR, 127, true},        {DT_CHAR, -127, true},         {DT_CHAR, -128, false},
        {DT_CHAR, 128, false},       {DT_SHORT, -32767, true},      {DT_SHORT, -32768, false},
        {DT_INT, INT_MAX, true},     {DT_INT, INT_MIN, false},      {DT_INT, 1LL + INT_MAX, false},
        {DT_DATE, -INT_MAX, true},   {DT_LONG, LLONG_MAX, true},    {DT_LONG, LLONG_MIN, false},
        {DT_NANOTIME, static_cast<int128>(LLONG_MAX) + 1, false},   {DT_DECIMAL32, INT_MIN, false},
        {DT_DECIMAL128, int128Max, true}, {DT_DECIMAL128, NULL_INT128_DECIMAL, false},
        {DT_DOUBLE, 1, false},       {DT_STRING, 1, false},         {DT_UUID, 1, false},
    };
    // The failure message narrows the value to long long for printing, so a 128-bit case shows
    // only its low 64 bits: int128Max appears as -1.
    for (const Case& c : cases)
        EXPECT_EQ(fitsType(c.value, c.type), c.fits)
            << Util::getDataTypeString(c.type) << " " << static_cast<long long>(c.value);
}

}  // namespace
