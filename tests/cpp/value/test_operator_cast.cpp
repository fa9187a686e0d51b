// `cast` with encoded targets (numbers, temporal units, text parsing, decimal
// scales, forms and array vectors), the whole-column casts, and failing casts.
#include <gtest/gtest.h>

#include "support/test_helpers.h"

#include <vector>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// The operator takes its target as a value in the argument list, so the int code is wrapped in an
// Int. Both arguments sit in a named vector that is handed over with a null heap.
ConstantSP cast(const ConstantSP& value, int target) {
    std::vector<ConstantSP> args{value, new Int(target)};
    return OperatorImp::cast(nullptr, args);
}

// Packs type and scale into one int, so a decimal target fits the same int parameter as a plain
// type code such as DT_INT.
int decimal(DATA_TYPE type, int scale) { return Util::encodeType(type, scale); }

ConstantSP S(const std::string& v) { return new String(v); }

using krvtest::doubles;
using krvtest::ints;
using krvtest::longs;
using krvtest::strings;
using krvtest::texts;


using Column = ConstantSP (*)(Heap*, std::vector<ConstantSP>&);
// Calls one of the whole-column casts through a function pointer. Most of them take no second
// argument and get the void default; asDecimal128 reads its scale from extra, so leaving the
// default there is itself an error case below.
ConstantSP column(Column op, const ConstantSP& v, const ConstantSP& extra = Expression::void_) {
    std::vector<ConstantSP> args{v, extra};
    return op(nullptr, args);
}

TEST(OperatorCast, DecimalTargetEncoding) {
    // The encoded value has its top bit set, so as an int it is negative. Casting it to unsigned
    // lets it be compared with the hex literal directly, and the next line casts back the other
    // way.
    EXPECT_EQ(static_cast<unsigned>(decimal(DT_DECIMAL32, 2)), 0x80020025u);
    ConstantSP r = cast(S("1.25"), static_cast<int>(0x80020025u));
    EXPECT_EQ(r->getType(), DT_DECIMAL32);
    EXPECT_EQ(r->getExtraParamForType(), 2);
    // The stored integer is the value times ten to the scale: 1.25 at scale 2 is 125.
    EXPECT_EQ(r->getDecimal32(2), 125);
}

// Runs one scalar per row through cast and compares result type and text. Rows are independent, so
// a new conversion can be covered by adding a row.
TEST(OperatorCast, ScalarCastTable) {
    struct Case {
        const char* label;
        ConstantSP value;
        // Not the same as the type field for decimals: target carries the scale as well, while
        // type is the bare type code that getType returns.
        int target;
        DATA_TYPE type;
        std::string text;  // "null" for a null result
    };
    // One shared instant with a non-zero hour, minute, second and millisecond, so dropping a unit
    // shows in the text. Rows copy it with new Timestamp(ts), which gives each ConstantSP an
    // object of its own.
    const Timestamp ts(2024, 1, 2, 13, 30, 10, 8);
    // The numbers are picked at the edges. Halves round away from zero: 2.5 gives 3, and -12350 at
    // scale 4 is -1.2350, which becomes -1.24. 1.005 has no exact double and times 1000 lands just
    // below 1005, so truncating would give 1.004. Temporal casts drop the finer part instead of
    // rounding: 8999999 ns is 8 ms, not 9. One millisecond before the epoch must floor to
    // 1969.12.31, since division toward zero would give 1970.01.01.
    const std::vector<Case> cases = {
        // numbers
        {"INT -> DOUBLE", new Int(3), DT_DOUBLE, DT_DOUBLE, "3"},
        {"DOUBLE -> INT rounds half away", new Double(2.5), DT_INT, DT_INT, "3"},
        {"DOUBLE -> INT negative", new Double(-2.5), DT_INT, DT_INT, "-3"},
        {"LONG -> SHORT", new Long(-300), DT_SHORT, DT_SHORT, "-300"},
        {"BOOL -> INT", new Bool(1), DT_INT, DT_INT, "1"},
        {"INT -> BOOL", new Int(0), DT_BOOL, DT_BOOL, "false"},
        {"null INT -> LONG", Util::createNullConstant(DT_INT), DT_LONG, DT_LONG, "null"},
        {"VOID -> DOUBLE", Expression::null_, DT_DOUBLE, DT_DOUBLE, "null"},
        // texts
        {"STRING -> INT", S("42"), DT_INT, DT_INT, "42"},
        {"STRING -> DOUBLE", S("-1.5e3"), DT_DOUBLE, DT_DOUBLE, "-1500"},
        {"STRING -> BOOL", S("True"), DT_BOOL, DT_BOOL, "true"},
        {"empty STRING -> INT is null", S(""), DT_INT, DT_INT, "null"},
        {"STRING -> DATE", S("2024.01.02"), DT_DATE, DT_DATE, "2024.01.02"},
        {"STRING -> TIMESTAMP", S("2024.01.02T13:30:10.008"), DT_TIMESTAMP, DT_TIMESTAMP, "2024.01.02T13:30:10.008"},
        {"STRING -> SYMBOL", S("IBM"), DT_SYMBOL, DT_SYMBOL, "IBM"},
        {"INT -> STRING", new Int(-7), DT_STRING, DT_STRING, "-7"},
        {"DATE -> STRING", new Date(2024, 1, 2), DT_STRING, DT_STRING, "2024.01.02"},
        {"STRING -> UUID", S("5d212a78-cc48-e3b1-4235-b4d91473ee87"), DT_UUID, DT_UUID,
         "5d212a78-cc48-e3b1-4235-b4d91473ee87"},
        // decimals
        {"DECIMAL32(2) -> DECIMAL64(4)", new Decimal32(2, 125), decimal(DT_DECIMAL64, 4), DT_DECIMAL64, "1.2500"},
        {"DECIMAL64(4) -> DECIMAL32(2) rounds", new Decimal64(4, 12345), decimal(DT_DECIMAL32, 2), DT_DECIMAL32, "1.23"},
        {"DECIMAL64(4) -> DECIMAL32(2) half away", new Decimal64(4, -12350), decimal(DT_DECIMAL32, 2), DT_DECIMAL32,
         "-1.24"},
        {"INT -> DECIMAL128(8)", new Int(3), decimal(DT_DECIMAL128, 8), DT_DECIMAL128, "3.00000000"},
        {"DOUBLE -> DECIMAL64(3)", new Double(1.005), decimal(DT_DECIMAL64, 3), DT_DECIMAL64, "1.005"},
        {"DECIMAL -> DOUBLE", new Decimal32(2, 125), DT_DOUBLE, DT_DOUBLE, "1.25"},
        {"DECIMAL -> INT rounds", new Decimal32(2, 150), DT_INT, DT_INT, "2"},
        // temporal units
        {"NANOTIMESTAMP -> TIMESTAMP", new NanoTimestamp(2024, 1, 2, 13, 30, 10, 8999999), DT_TIMESTAMP,
         DT_TIMESTAMP, "2024.01.02T13:30:10.008"},
        {"NANOTIMESTAMP -> DATE", new NanoTimestamp(2024, 1, 2, 13, 30, 10, 0), DT_DATE, DT_DATE, "2024.01.02"},
        {"DATE -> MONTH", new Date(2024, 3, 31), DT_MONTH, DT_MONTH, "2024.03M"},
        {"MONTH -> DATE", new Month(2024, 3), DT_DATE, DT_DATE, "2024.03.01"},
        {"SECOND -> MINUTE", new Second(13, 30, 59), DT_MINUTE, DT_MINUTE, "13:30m"},
        {"DATETIME -> DATEHOUR", new DateTime(2024, 1, 2, 13, 30, 10), DT_DATEHOUR, DT_DATEHOUR, "2024.01.02T13"},
        {"TIMESTAMP -> DATE", new Timestamp(ts), DT_DATE, DT_DATE, "2024.01.02"},
        {"TIMESTAMP -> TIME", new Timestamp(ts), DT_TIME, DT_TIME, "13:30:10.008"},
        {"TIMESTAMP -> SECOND", new Timestamp(ts), DT_SECOND, DT_SECOND, "13:30:10"},
        {"TIMESTAMP -> MINUTE", new Timestamp(ts), DT_MINUTE, DT_MINUTE, "13:30m"},
        {"TIMESTAMP -> DATETIME", new Timestamp(ts), DT_DATETIME, DT_DATETIME, "2024.01.02T13:30:10"},
        {"TIMESTAMP -> NANOTIMESTAMP", new Timestamp(ts), DT_NANOTIMESTAMP, DT_NANOTIMESTAMP,
         "2024.01.02T13:30:10.008000000"},
        {"TIMESTAMP before the epoch -> DATE floors", new Timestamp(-1), DT_DATE, DT_DATE, "1969.12.31"},
        {"TIME -> NANOTIME", new Time(13, 30, 10, 8), DT_NANOTIME, DT_NANOTIME, "13:30:10.008000000"},
        {"DATE -> INT (raw days)", new Date(1970, 1, 11), DT_INT, DT_INT, "10"},
        {"INT -> DATE (raw days)", new Int(10), DT_DATE, DT_DATE, "1970.01.11"},
        {"null TIMESTAMP -> DATE", Util::createNullConstant(DT_TIMESTAMP), DT_DATE, DT_DATE, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = cast(c.value, c.target);
        // ASSERT leaves the whole test at the first result that is not a scalar, so the rows after
        // it do not run; the EXPECT checks below let the loop go on.
        ASSERT_TRUE(r->isScalar());
        // Type names are compared instead of codes, so a failure prints readable names.
        EXPECT_EQ(Util::getDataTypeString(r->getType()), Util::getDataTypeString(c.type));
        // The null test comes first, so a null result is compared as the word null whatever text
        // its own getString gives.
        EXPECT_EQ(r->isNull() ? "null" : r->getString(), c.text);
    }
}

// Conversions that must be refused instead of wrapping, truncating or giving a null. Where a
// message is listed it is matched in full, so rewording an error in the operator breaks these
// rows.
TEST(OperatorCast, FailingCastsThrow) {
    struct Case {
        const char* label;
        ConstantSP value;
        int target;
        const char* message;  // empty: any RuntimeException
    };
    // The overflow rows sit past the target's range: 1LL << 40 is 1099511627776 against an INT
    // maximum of 2147483647, and 40000 is above the SHORT maximum of 32767. 999999999 at scale 2
    // would need 99999999900 at scale 4, which does not fit 32 bits. Scale 12 asks for more digits
    // than a 32-bit integer holds.
    const std::vector<Case> cases = {
        {"text that is not a number", S("4x"), DT_INT, "cast: cannot convert \"4x\" to INT."},
        {"text that is not a date", S("2024/13/45x"), DT_DATE, "cast: cannot convert \"2024/13/45x\" to DATE."},
        {"LONG beyond INT", new Long(1LL << 40), DT_INT, "cast: cannot convert 1099511627776 to INT."},
        {"INT beyond SHORT", new Int(40000), DT_SHORT, ""},
        {"DOUBLE beyond LONG", new Double(1e30), DT_LONG, ""},
        {"DOUBLE beyond FLOAT", new Double(1e300), DT_FLOAT, ""},
        {"decimal rescale overflow", new Decimal32(2, 999999999), decimal(DT_DECIMAL32, 4), ""},
        {"decimal from text with bad digits", S("1.2.3"), decimal(DT_DECIMAL64, 2), ""},
        {"TIME -> DATE (no date)", new Time(1), DT_DATE, "cast: cannot convert TIME to DATE."},
        {"DOUBLE -> DATE", new Double(1), DT_DATE, ""},
        {"DATE -> DECIMAL", new Date(1), decimal(DT_DECIMAL32, 2), ""},
        {"UUID -> INT", new Uuid(true), DT_INT, ""},
        {"text -> UUID", S("not-a-uuid"), DT_UUID, ""},
        {"unknown target code", new Int(1), 99, ""},
        {"array target for a scalar", new Int(1), 68, ""},
        {"bad decimal scale", new Int(1), decimal(DT_DECIMAL32, 12), ""},
        {"dictionary value", Util::createDictionary(DT_INT, nullptr, DT_INT, nullptr), DT_INT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            cast(c.value, c.target);
            // Records a failure without leaving the loop, so the remaining rows still run. An
            // exception of a type unrelated to RuntimeException is not caught here and ends the
            // test.
            ADD_FAILURE() << "nothing thrown";
        } catch (const RuntimeException& e) {
            // Looks at the first character: an empty message ends at once, and then the throw
            // alone is enough.
            if (*c.message) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
    // The target must be a type code; a type name given as text is refused. This goes round the
    // helper, which can pass nothing but an Int.
    std::vector<ConstantSP> badTarget{new Int(1), S("INT")};
    EXPECT_THROW(OperatorImp::cast(nullptr, badTarget), RuntimeException);
}

TEST(OperatorCast, EveryTypeCastsToItself) {
    // Each value with a type of its own, as a scalar (a typed null and, where
    // the type has one, a default value) and as a two-element vector: a cast
    // to its own type and scale gives it back, also for the types no other
    // type converts to (DURATION, POINT, COMPLEX, ANY, VOID).
    std::vector<ConstantSP> values{new Duration(DU_MINUTE, 1), new Point(1.5, -2), new Void(true, false),
                                   Util::createVector(DT_ANY, 2),
                                   ConstantSP(new FastArrayVector(ints({1, 3}), ints({1, 2, 3})))};
    // Stops below ARRAY_TYPE_BASE, so the loop builds plain types; the array vector case is the
    // hand-made one in the list above.
    for (int code = 0; code < ARRAY_TYPE_BASE; ++code) {
        const auto type = static_cast<DATA_TYPE>(code);
        // Decimals get a scale other than zero, so a cast that lost the scale would show up in the
        // checks below.
        const int scale = Util::getCategory(type) == DENARY ? 3 : 0;
        // For a code without a null constant the pointer comes back empty and the code is skipped.
        if (ConstantSP v = Util::createNullConstant(type, scale)) values.push_back(v);
        // Some types may have no default value and throw here. Swallowing that keeps the loop
        // going, and the null and vector forms are still tried.
        try {
            if (ConstantSP v = Util::createConstant(type, scale)) values.push_back(v);
        } catch (const RuntimeException&) {
        }
        if (VectorSP v = Util::createVector(type, 2, 2, true, scale)) values.push_back(v);
    }
    for (const ConstantSP& v : values) {
        SCOPED_TRACE(Util::getDataTypeString(v->getType()) + " " + Util::getDataFormString(v->getForm()));
        ConstantSP r;
        // The target is rebuilt from the value's own type and extra parameter, so decimals ask for
        // the scale they already have. r is declared outside because the macro puts its statement
        // in a block of its own.
        ASSERT_NO_THROW(r = cast(v, Util::encodeType(v->getType(), v->getExtraParamForType())));
        EXPECT_EQ(r->getType(), v->getType());
        EXPECT_EQ(r->getForm(), v->getForm());
        EXPECT_EQ(r->getExtraParamForType(), v->getExtraParamForType());
        EXPECT_EQ(r->getString(), v->getString());
    }
}

TEST(OperatorCast, FormsAreKept) {
    // Vectors keep their nulls; a cast copies even when the type already matches.
    VectorSP v = doubles({1.4, NULL_DOUBLE, -2.5});
    // Rounding matches the scalar table: 1.4 gives 1 and -2.5 gives -3, with the null kept in its
    // place.
    ConstantSP r = cast(v, DT_INT);
    EXPECT_TRUE(r->isVector());
    EXPECT_EQ(texts(r), (std::vector<std::string>{"1", "null", "-3"}));
    ConstantSP same = cast(v, DT_DOUBLE);
    EXPECT_NE(same.get(), v.get());
    EXPECT_EQ(texts(same), texts(v));

    // A matrix keeps its shape, a pair its form.
    VectorSP m = ints({1, 2, 3, 4, 5, 6});
    // reshape takes columns first: (3, 2) makes the 2 rows by 3 columns checked below.
    ASSERT_TRUE(m->reshape(3, 2));
    r = cast(m, DT_LONG);
    ASSERT_TRUE(r->isMatrix());
    EXPECT_EQ(r->getType(), DT_LONG);
    EXPECT_EQ(r->rows(), 2);
    EXPECT_EQ(r->columns(), 3);
    r = cast(Util::createPair(new Int(1), new Int(2)), DT_DOUBLE);
    EXPECT_TRUE(r->isPair());
    EXPECT_EQ(r->getType(), DT_DOUBLE);

    // Texts of a column, and a column of texts parsed.
    EXPECT_EQ(texts(cast(ints({Date(2024, 1, 2).getInt(), NULL_INT}, DT_DATE), DT_STRING)),
              (std::vector<std::string>{"2024.01.02", "null"}));
    // An empty text parses to a null, as in the scalar table, and does not count as a bad element.
    EXPECT_EQ(texts(cast(strings({"2024.01.02T09:30:00.000", ""}), DT_TIMESTAMP)),
              (std::vector<std::string>{"2024.01.02T09:30:00.000", "null"}));

    // One bad element fails the whole cast.
    EXPECT_THROW(cast(strings({"1", "2", "x"}), DT_INT), RuntimeException);
}

TEST(OperatorCast, ArrayVectorsConvertElementByElement) {
    // The first vector holds cumulative row ends, not lengths: row 0 is elements 0 and 1 (1 and
    // null), row 1 is element 2 (3).
    auto av = ConstantSP(new FastArrayVector(ints({2, 3}), ints({1, NULL_INT, 3})));
    // An array type code is 64 plus the element type code; the row ends are kept and the elements
    // are converted.
    ConstantSP r = cast(av, 64 + DT_DOUBLE);
    ASSERT_EQ(r->getType(), 64 + DT_DOUBLE);
    ASSERT_EQ(r->size(), 2);
    EXPECT_EQ(texts(r->get(0)), (std::vector<std::string>{"1", "null"}));
    EXPECT_EQ(texts(r->get(1)), (std::vector<std::string>{"3"}));
    // The plain element code also names the target.
    r = cast(av, decimal(static_cast<DATA_TYPE>(64 + DT_DECIMAL64), 2));
    EXPECT_EQ(r->getType(), 64 + DT_DECIMAL64);
    EXPECT_EQ(r->getExtraParamForType(), 2);
    EXPECT_EQ(texts(r->get(1)), (std::vector<std::string>{"3.00"}));
    EXPECT_THROW(cast(ConstantSP(new FastArrayVector(ints({1}), strings({"x"}))), 64 + DT_INT), RuntimeException);
}

TEST(OperatorCast, WholeColumnCasts) {
    struct Case {
        const char* label;
        Column op;
        ConstantSP value;
        DATA_TYPE type;
        std::vector<std::string> texts;
    };
    // The columns hold nulls where the cast must carry them over, and the TIMESTAMP at 23:00
    // checks that the date is cut, not rounded up to the next day.
    const std::vector<Case> cases = {
        {"asInt of SHORT", OperatorImp::asInt, Util::createVector(DT_SHORT, 2), DT_INT, {"0", "0"}},
        {"asLong of INT", OperatorImp::asLong, ints({1, NULL_INT}), DT_LONG, {"1", "null"}},
        {"date of TIMESTAMP", OperatorImp::date, longs({Timestamp(2024, 1, 2, 23, 0, 0, 0).getLong()}, DT_TIMESTAMP),
         DT_DATE, {"2024.01.02"}},
        {"date of NANOTIMESTAMP", OperatorImp::date,
         longs({NanoTimestamp(2024, 1, 2, 1, 0, 0, 0).getLong()}, DT_NANOTIMESTAMP), DT_DATE, {"2024.01.02"}},
        {"timestamp of DATE", OperatorImp::timestamp, ints({Date(2024, 1, 2).getInt()}, DT_DATE), DT_TIMESTAMP,
         {"2024.01.02T00:00:00.000"}},
        {"asDouble of LONG", OperatorImp::asDouble, longs({3, NULL_LONG}), DT_DOUBLE, {"3", "null"}},
        {"asSymbol of STRING", OperatorImp::asSymbol, strings({"a", ""}), DT_SYMBOL, {"a", "null"}},
        {"asString of SYMBOL", OperatorImp::asString, strings({"a", "b"}, DT_SYMBOL), DT_STRING, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = column(c.op, c.value);
        EXPECT_EQ(r->getType(), c.type);
        EXPECT_EQ(texts(r), c.texts);
    }

    // A column already of the type is returned as it is.
    VectorSP already = ints({1});
    // Unlike cast, which copies even when the type matches, these hand back the same object.
    // Writing to the result would then change the input.
    EXPECT_EQ(column(OperatorImp::asInt, already).get(), already.get());

    // DECIMAL128 at scale 8 from DOUBLE, INT, LONG and another decimal scale; array vectors too.
    VectorSP d64 = Util::createVector(DT_DECIMAL64, 0, 1, true, 2);
    ASSERT_TRUE(d64->append(new Decimal64(2, 125)));
    for (const ConstantSP& v : {ConstantSP(doubles({1.25})), ConstantSP(d64)}) {
        ConstantSP r = column(OperatorImp::asDecimal128, v, new Int(8));
        EXPECT_EQ(r->getType(), DT_DECIMAL128);
        EXPECT_EQ(r->getExtraParamForType(), 8);
        EXPECT_EQ(r->getString(0), "1.25000000");
    }
    EXPECT_EQ(column(OperatorImp::asDecimal128, longs({-2}), new Int(8))->getString(0), "-2.00000000");
    ConstantSP av(new FastArrayVector(ints({2}), doubles({0.5, 1.5})));
    // The element type changes to DECIMAL128 while the single row keeps its two elements.
    ConstantSP r = column(OperatorImp::asDecimal128, av, new Int(8));
    EXPECT_EQ(r->getType(), 64 + DT_DECIMAL128);
    EXPECT_EQ(texts(r->get(0)), (std::vector<std::string>{"0.50000000", "1.50000000"}));

    // Unconvertible input throws.
    EXPECT_THROW(column(OperatorImp::asInt, strings({"1", "x"})), RuntimeException);
    EXPECT_THROW(column(OperatorImp::date, doubles({1.0})), RuntimeException);
    EXPECT_THROW(column(OperatorImp::asDouble, Util::createVector(DT_UUID, 1)), RuntimeException);
    EXPECT_THROW(column(OperatorImp::asDecimal128, ints({1})), RuntimeException);  // no scale given
}

}  // namespace
