// Arithmetic, bit, unary and comparison operators: results, result types and
// nulls across scalar and vector forms, temporal arithmetic and comparisons
// across units, decimals, and the refused type pairs.
#include <gtest/gtest.h>

#include "support/test_helpers.h"

#include <functional>
#include <vector>

#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/operator_calls.h"

using namespace krv;

namespace {

using optest::call;
using optest::I;
using optest::L;
using optest::Op;
// These helpers return a new object straight into a ConstantSP, which takes ownership, so the case
// tables can list operands inline.
ConstantSP D(double v) { return new Double(v); }
ConstantSP S(const std::string& v) { return new String(v); }
ConstantSP B(bool v) { return new Bool(v ? 1 : 0); }
// Gives a null that still carries its type, which matters because the type of a null result is
// checked too.
ConstantSP nullOf(DATA_TYPE t) { return Util::createNullConstant(t); }

using krvtest::doubles;
using krvtest::ints;
using krvtest::longs;
using krvtest::strings;
using krvtest::texts;


// One row of the table: the operator, its operands and the expected result. Unary operators get
// Expression::void_ as `b`, and `value` is ignored when `null` is true.
struct ScalarCase {
    const char* label;
    Op op;
    ConstantSP a, b;
    DATA_TYPE type;
    bool null;
    double value;
};

// Runs each row and checks shape, type, nullness and value in that order. An empty result ends the
// helper at once, because the later checks dereference it.
void checkScalarCases(const std::vector<ScalarCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = call(c.op, c.a, c.b);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isScalar());
        // Compares type names instead of enum values so that a failure prints something readable.
        EXPECT_EQ(Util::getDataTypeString(r->getType()), Util::getDataTypeString(c.type));
        EXPECT_EQ(r->isNull(), c.null);
        // A null has no number to compare, so the 0 in those rows is only a filler.
        if (!c.null) {
            EXPECT_DOUBLE_EQ(r->getDouble(), c.value);
        }
    }
}

// Integer division and mod both floor, so they fit together: -7 divided by 2 is -4, and -7 - 2 *
// -4 leaves 1. With 7 and -2 the quotient is again -4 and the remainder is -1, taking the
// divisor's sign. For DOUBLE, divide keeps the fraction (-7.5 / 2 is -3.75) while floorDivide
// gives -4 and mod gives -7.5 + 8 = 0.5.
TEST(OperatorArith, ScalarResultsPromotionAndNulls) {
    // A result type comes from the operand types alone, even when the result is null: DOUBLE times
    // a null LONG is a null DOUBLE. SHORT + CHAR widens to INT and FLOAT + INT to DOUBLE, but neg
    // and abs keep SHORT and FLOAT; neg of a BOOL becomes INT. Division by zero and a NaN power
    // yield nulls rather than errors.
    checkScalarCases({
        {"INT + INT", OperatorImp::add, I(2), I(3), DT_INT, false, 5},
        {"INT + LONG", OperatorImp::add, I(2), L(3), DT_LONG, false, 5},
        {"SHORT + CHAR", OperatorImp::add, new Short(2), new Char(3), DT_INT, false, 5},
        {"BOOL + INT", OperatorImp::add, B(true), I(2), DT_INT, false, 3},
        {"INT + DOUBLE", OperatorImp::add, I(2), D(0.5), DT_DOUBLE, false, 2.5},
        {"FLOAT + INT", OperatorImp::add, new Float(1.5f), I(1), DT_DOUBLE, false, 2.5},
        {"EnumInt + INT", OperatorImp::add, new EnumInt("FOUR", 4), I(1), DT_INT, false, 5},
        {"INT - LONG", OperatorImp::sub, I(2), L(5), DT_LONG, false, -3},
        {"INT * DOUBLE", OperatorImp::multiply, I(4), D(2.5), DT_DOUBLE, false, 10},
        {"ratio of ints", OperatorImp::ratio, I(7), I(2), DT_DOUBLE, false, 3.5},
        {"ratio by zero", OperatorImp::ratio, I(7), I(0), DT_DOUBLE, true, 0},
        {"ratio 0/0.0", OperatorImp::ratio, D(0), D(0), DT_DOUBLE, true, 0},
        {"divide floors", OperatorImp::divide, I(7), I(2), DT_INT, false, 3},
        {"divide floors negative", OperatorImp::divide, I(-7), I(2), DT_INT, false, -4},
        {"divide LONG", OperatorImp::divide, L(-7), I(-2), DT_LONG, false, 3},
        {"divide DOUBLE is the true quotient", OperatorImp::divide, D(-7.5), I(2), DT_DOUBLE, false, -3.75},
        {"floorDivide DOUBLE floors", OperatorImp::floorDivide, D(-7.5), I(2), DT_DOUBLE, false, -4},
        {"divide by zero", OperatorImp::divide, I(1), I(0), DT_INT, true, 0},
        {"mod sign of divisor", OperatorImp::mod, I(-7), I(2), DT_INT, false, 1},
        {"mod negative divisor", OperatorImp::mod, I(7), I(-2), DT_INT, false, -1},
        {"mod DOUBLE", OperatorImp::mod, D(-7.5), I(2), DT_DOUBLE, false, 0.5},
        {"mod by zero", OperatorImp::mod, I(5), I(0), DT_INT, true, 0},
        {"power of ints", OperatorImp::power, I(2), I(10), DT_DOUBLE, false, 1024},
        {"power NaN is null", OperatorImp::power, D(-8), D(0.5), DT_DOUBLE, true, 0},
        {"null INT + INT", OperatorImp::add, nullOf(DT_INT), I(1), DT_INT, true, 0},
        {"DOUBLE * null LONG", OperatorImp::multiply, D(2), nullOf(DT_LONG), DT_DOUBLE, true, 0},
        {"VOID + INT", OperatorImp::add, Expression::null_, I(1), DT_INT, true, 0},
        {"bitAnd", OperatorImp::bitAnd, I(6), I(3), DT_INT, false, 2},
        {"bitOr LONG", OperatorImp::bitOr, L(4), I(1), DT_LONG, false, 5},
        {"bitXor BOOL", OperatorImp::bitXor, B(true), B(true), DT_BOOL, false, 0},
        {"bitAnd BOOL raw byte is true", OperatorImp::bitAnd, new Bool(5), B(true), DT_BOOL, false, 1},
        {"bitOr null", OperatorImp::bitOr, nullOf(DT_INT), I(1), DT_INT, true, 0},
        {"neg INT", OperatorImp::neg, I(5), Expression::void_, DT_INT, false, -5},
        {"neg SHORT keeps type", OperatorImp::neg, new Short(3), Expression::void_, DT_SHORT, false, -3},
        {"neg BOOL", OperatorImp::neg, B(true), Expression::void_, DT_INT, false, -1},
        {"abs DOUBLE", OperatorImp::abs, D(-2.5), Expression::void_, DT_DOUBLE, false, 2.5},
        {"abs FLOAT keeps type", OperatorImp::abs, new Float(-1.5f), Expression::void_, DT_FLOAT, false, 1.5},
        {"abs null LONG", OperatorImp::abs, nullOf(DT_LONG), Expression::void_, DT_LONG, true, 0},
    });
}

TEST(OperatorArith, VectorFormsBroadcastAndKeepNulls) {
    VectorSP v = ints({1, NULL_INT, 3});
    EXPECT_EQ(texts(call(OperatorImp::add, v, I(10))), (std::vector<std::string>{"11", "null", "13"}));
    // With the scalar on the left a swapped operand order would show: 10 - 1 is 9, not -9.
    EXPECT_EQ(texts(call(OperatorImp::sub, I(10), v)), (std::vector<std::string>{"9", "null", "7"}));
    // A null on either side makes that row null: row 1 has it on the left, row 2 on the right.
    EXPECT_EQ(texts(call(OperatorImp::multiply, v, longs({2, 2, NULL_LONG}))),
              (std::vector<std::string>{"2", "null", "null"}));
    // Row 2 is 3 / 0, so a null appears where neither operand had one; row 1 only passes on the
    // null it was given.
    ConstantSP r = call(OperatorImp::ratio, v, ints({2, 2, 0}));
    EXPECT_EQ(r->getType(), DT_DOUBLE);
    EXPECT_TRUE(r->isVector());
    EXPECT_EQ(texts(r), (std::vector<std::string>{"0.5", "null", "null"}));
    // The flag has to be set along with the null rows, since a caller that trusts a clear flag
    // would read the null value as a number.
    EXPECT_TRUE(static_cast<Vector&>(*r).getNullFlag());
    EXPECT_EQ(texts(call(OperatorImp::neg, v)), (std::vector<std::string>{"-1", "null", "-3"}));

    // A scalar null broadcasts as nulls of the promoted type.
    ConstantSP allNull = call(OperatorImp::add, doubles({1.5, 2.5}), nullOf(DT_INT));
    // The type is the promoted DOUBLE, not the INT of the null scalar.
    EXPECT_EQ(allNull->getType(), DT_DOUBLE);
    EXPECT_EQ(texts(allNull), (std::vector<std::string>{"null", "null"}));
}

// Several blocks, with and without nulls: every element is computed.
TEST(OperatorArith, LongVectorsAcrossBlocks) {
    // 2500 is not a multiple of 1024, so after two full runs of 1024 there is a tail of 452
    // elements to compute as well.
    const int n = 2500;
    std::vector<double> a(n), b(n);
    for (int i = 0; i < n; ++i) {
        a[i] = i;
        b[i] = 0.5 * i;
    }
    ConstantSP sum = call(OperatorImp::add, doubles(a), doubles(b));
    ASSERT_EQ(sum->size(), n);
    // i + 0.5 * i is 1.5 * i, for example 3072 at index 2048. The indices sit on both sides of
    // each multiple of 1024 and at the very end, where a wrong block offset would show.
    for (int i : {0, 1023, 1024, 2047, 2048, n - 1}) EXPECT_DOUBLE_EQ(sum->getDouble(i), 1.5 * i);
    // Without a null in the inputs the result must not claim to have one.
    EXPECT_FALSE(static_cast<Vector&>(*sum).hasNull());
    VectorSP same = doubles(a);  // one vector as both operands
    ConstantSP twice = call(OperatorImp::add, same, same);
    // Both operands are the same object here, so this also shows that the result is not written
    // over an input while it is being read.
    for (int i : {1, 1025, n - 1}) EXPECT_DOUBLE_EQ(twice->getDouble(i), 2.0 * i);

    // One null is placed inside the second run of 1024. Rows 1999 and 2001 then show that it
    // affects its own row only, with 2001 still giving 3001.5.
    b[2000] = NULL_DOUBLE;
    ConstantSP withNull = call(OperatorImp::add, doubles(a), doubles(b));
    EXPECT_TRUE(withNull->isNull(2000));
    EXPECT_FALSE(withNull->isNull(1999));
    EXPECT_DOUBLE_EQ(withNull->getDouble(2001), 1.5 * 2001);
}

TEST(OperatorArith, ShapesAndSizes) {
    // Vectors of unequal length are refused.
    try {
        // The types match and only the lengths differ, so the error must be about size.
        call(OperatorImp::add, ints({1, 2, 3}), ints({1, 2}));
        FAIL() << "nothing thrown";
    } catch (const IncompatibleTypeException&) {
        // This handler has to stand before the RuntimeException one: the type error derives from
        // it and would otherwise be caught there unnoticed.
        FAIL() << "a size mismatch is not a type mismatch";
    } catch (const RuntimeException& e) {
        // The text is pinned exactly: the operator's name first, then the left size and the right
        // size.
        EXPECT_EQ(std::string(e.what()), "add: the operands have different sizes (3 and 2).");
    }

    // A matrix keeps its shape; a pair with a scalar stays a pair.
    VectorSP m = ints({1, 2, 3, 4, 5, 6});
    // The first argument is the number of columns, so this makes 2 columns of 3 rows, as the
    // checks below confirm.
    ASSERT_TRUE(m->reshape(2, 3));
    ConstantSP r = call(OperatorImp::multiply, m, I(2));
    ASSERT_TRUE(r->isMatrix());
    EXPECT_EQ(r->rows(), 3);
    EXPECT_EQ(r->columns(), 2);
    // A flat index reaches across the columns: position 5 is the last element, 6 * 2 = 12.
    EXPECT_EQ(r->getInt(5), 12);
    ConstantSP p = call(OperatorImp::add, Util::createPair(I(1), I(2)), I(1));
    // The pair form is checked on its own, because the two texts alone would also fit a plain
    // vector.
    EXPECT_TRUE(p->isPair());
    EXPECT_EQ(texts(p), (std::vector<std::string>{"2", "3"}));

    // An empty vector gives an empty vector.
    ConstantSP empty = call(OperatorImp::add, ints({}), I(1));
    EXPECT_TRUE(empty->isVector());
    EXPECT_EQ(empty->size(), 0);
}

TEST(OperatorArith, TemporalArithmetic) {
    // The expected value is kept as text, so one table can serve dates, times and plain counts.
    struct Case {
        const char* label;
        Op op;
        ConstantSP a, b;
        DATA_TYPE type;
        std::string text;
    };
    // An integer offset counts in the unit of the temporal operand: days for DATE, months for
    // MONTH, milliseconds for TIMESTAMP. That is why midnight minus 1 becomes 23:59:59.999 of the
    // day before. Subtracting two values of the same type gives a plain count, INT for dates (29
    // days in February 2024) and LONG for timestamps (1000 - 250 = 750).
    const std::vector<Case> cases = {
        {"DATE + INT", OperatorImp::add, new Date(2024, 1, 31), I(1), DT_DATE, "2024.02.01"},
        {"INT + DATE", OperatorImp::add, I(-1), new Date(2024, 1, 1), DT_DATE, "2023.12.31"},
        {"DATE + LONG", OperatorImp::add, new Date(2024, 1, 1), L(2), DT_DATE, "2024.01.03"},
        {"MONTH + INT", OperatorImp::add, new Month(2024, 12), I(1), DT_MONTH, "2025.01M"},
        {"TIMESTAMP - LONG", OperatorImp::sub, new Timestamp(2024, 1, 2, 0, 0, 0, 0), L(1), DT_TIMESTAMP,
         "2024.01.01T23:59:59.999"},
        {"SECOND + INT", OperatorImp::add, new Second(13, 30, 10), I(5), DT_SECOND, "13:30:15"},
        {"DATE - DATE", OperatorImp::sub, new Date(2024, 3, 1), new Date(2024, 2, 1), DT_INT, "29"},
        {"TIMESTAMP - TIMESTAMP", OperatorImp::sub, new Timestamp(1000), new Timestamp(250), DT_LONG, "750"},
        {"null DATE + INT", OperatorImp::add, nullOf(DT_DATE), I(1), DT_DATE, "null"},
        {"DATE + VOID", OperatorImp::add, new Date(2024, 1, 1), Expression::null_, DT_DATE, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = call(c.op, c.a, c.b);
        EXPECT_EQ(r->getType(), c.type);
        // Nulls are mapped to the word "null" here, so the table does not depend on how a null
        // scalar prints itself.
        EXPECT_EQ(r->isNull() ? "null" : r->getString(), c.text);
    }
    // A temporal vector with a scalar offset keeps its type and nulls.
    ConstantSP days = call(OperatorImp::add, ints({Date(2024, 1, 1).getInt(), NULL_INT}, DT_DATE), I(7));
    // The vector must stay a DATE vector; if it fell back to INT the texts below would be day
    // counts.
    EXPECT_EQ(days->getType(), DT_DATE);
    EXPECT_EQ(texts(days), (std::vector<std::string>{"2024.01.08", "null"}));
}

TEST(OperatorArith, Decimals) {
    // Decimal with an integral keeps the decimal type and scale.
    ConstantSP r = call(OperatorImp::add, new Decimal32(2, 150), I(1));
    // Decimal32(2, 150) means scale 2 and raw value 150, which is 1.50. The integer 1 is brought
    // to the same scale as 100, so the raw sum is 250.
    EXPECT_EQ(r->getType(), DT_DECIMAL32);
    EXPECT_EQ(r->getExtraParamForType(), 2);
    EXPECT_EQ(r->getString(), "2.50");
    // Two decimals: the wider type, the larger scale; a product adds the scales.
    r = call(OperatorImp::sub, new Decimal32(2, 150), new Decimal64(3, 1));
    // At scale 3 the operands are 1500 and 1, and the difference 1499 prints as 1.499.
    EXPECT_EQ(r->getType(), DT_DECIMAL64);
    EXPECT_EQ(r->getString(), "1.499");
    // The raw values multiply directly, 150 * 5 = 750, which is right only because the scales add
    // up to 3: 1.50 * 0.5 = 0.750.
    r = call(OperatorImp::multiply, new Decimal64(2, 150), new Decimal64(1, 5));
    EXPECT_EQ(r->getExtraParamForType(), 3);
    EXPECT_EQ(r->getString(), "0.750");
    // Division (ratio, and the script's `/`) keeps the scale and rounds half
    // away from zero; floor division and mod floor.
    EXPECT_EQ(call(OperatorImp::ratio, new Decimal32(2, 200), I(3))->getString(), "0.67");
    // The same quotient with a negative sign shows that rounding goes away from zero: -0.666...
    // becomes -0.67, not -0.66.
    EXPECT_EQ(call(OperatorImp::ratio, new Decimal32(2, -200), I(3))->getString(), "-0.67");
    // -7.50 / 2 is exactly -3.75 at scale 2, so nothing is rounded. The next line floors the same
    // quotient to -4.00 but still prints two decimals.
    EXPECT_EQ(call(OperatorImp::divide, new Decimal32(2, -750), I(2))->getString(), "-3.75");
    EXPECT_EQ(call(OperatorImp::floorDivide, new Decimal32(2, -750), I(2))->getString(), "-4.00");
    // Follows from the floored quotient: -7.50 - 2 * -4 leaves 0.50.
    EXPECT_EQ(call(OperatorImp::mod, new Decimal32(2, -750), I(2))->getString(), "0.50");
    // Division by zero gives a null for decimals as well, not an exception.
    EXPECT_TRUE(call(OperatorImp::ratio, new Decimal32(2, 100), I(0))->isNull());
    // With a floating value, or as a power: DOUBLE.
    r = call(OperatorImp::multiply, new Decimal32(2, 150), D(2));
    // A DOUBLE operand makes the result leave the decimal types altogether, so no scale is left to
    // check.
    EXPECT_EQ(r->getType(), DT_DOUBLE);
    EXPECT_DOUBLE_EQ(r->getDouble(), 3.0);
    EXPECT_EQ(call(OperatorImp::power, new Decimal32(1, 20), I(3))->getType(), DT_DOUBLE);
    // Vectors, nulls, neg and abs.
    VectorSP dv = Util::createVector(DT_DECIMAL64, 0, 2, true, 2);
    // Raw -125 at scale 2 is -1.25. The null appended next is made with scale 2 too, to match the
    // vector.
    ASSERT_TRUE(dv->append(new Decimal64(2, -125)));
    ASSERT_TRUE(dv->append(Util::createNullConstant(DT_DECIMAL64, 2)));
    // -1.25 + 1 is -0.25: a negative result whose whole part is zero must keep its sign in the
    // text.
    EXPECT_EQ(texts(call(OperatorImp::add, dv, I(1))), (std::vector<std::string>{"-0.25", "null"}));
    EXPECT_EQ(texts(call(OperatorImp::abs, dv)), (std::vector<std::string>{"1.25", "null"}));
    // Overflow of the result type throws.
    EXPECT_THROW(call(OperatorImp::add, new Decimal32(2, INT_MAX), new Decimal32(2, 1)), RuntimeException);
}

TEST(OperatorArith, RefusedTypePairsThrowIncompatibleType) {
    // Only the container form matters here; the dictionary stays empty and is used as an operand
    // that arithmetic has to refuse.
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_INT, nullptr);
    struct Case {
        const char* label;
        Op op;
        ConstantSP a, b;
    };
    // Some refusals sit close to accepted pairs. DATE + INT works but DATE + DOUBLE does not, and
    // a TIMESTAMP can be compared with a DATE but not have one subtracted. Comparisons appear at
    // the end because they refuse unrelated types too, such as a time of day with a date, or UUID
    // with INT128.
    const std::vector<Case> cases = {
        {"STRING + INT", OperatorImp::add, S("a"), I(1)},
        {"STRING + STRING", OperatorImp::add, S("a"), S("b")},
        {"DATE + DATE", OperatorImp::add, new Date(1), new Date(2)},
        {"DATE * INT", OperatorImp::multiply, new Date(1), I(2)},
        {"DATE + DOUBLE", OperatorImp::add, new Date(1), D(2)},
        {"TIMESTAMP - DATE", OperatorImp::sub, new Timestamp(1), new Date(2)},
        {"DOUBLE bitAnd INT", OperatorImp::bitAnd, D(1), I(1)},
        {"DECIMAL + DATE", OperatorImp::add, new Decimal32(2, 1), new Date(1)},
        {"neg STRING", OperatorImp::neg, S("a"), Expression::void_},
        {"abs DATE", OperatorImp::abs, new Date(1), Expression::void_},
        {"dictionary operand", OperatorImp::add, dict, I(1)},
        {"ANY vector operand", OperatorImp::add, Util::createVector(DT_ANY, 1), I(1)},
        {"STRING lt INT", OperatorImp::lt, S("a"), I(1)},
        {"TIME ge DATE", OperatorImp::ge, new Time(1), new Date(1)},
        {"UUID equal INT128", OperatorImp::equal, new Uuid(true), new Int128()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Asks for the derived exception: a plain RuntimeException, as thrown for a size mismatch,
        // would fail this check.
        EXPECT_THROW(call(c.op, c.a, c.b), IncompatibleTypeException);
    }
    try {
        // The right operand is a vector so that the message has to name its form as well as its
        // type.
        call(OperatorImp::add, S("a"), ints({1}));
        FAIL() << "nothing thrown";
    } catch (const RuntimeException& e) {  // an IncompatibleTypeException is a RuntimeException
        // The handler catches by the base class, so the cast is what proves the actual type of the
        // exception.
        EXPECT_NE(dynamic_cast<const IncompatibleTypeException*>(&e), nullptr);
        EXPECT_EQ(std::string(e.what()), "add: incompatible operand types STRING and INT VECTOR.");
    }
}

// Comparisons take null operands but answer with a plain true or false, so each row is also
// checked for a non-null BOOL.
TEST(OperatorCompare, ScalarComparisons) {
    struct Case {
        const char* label;
        Op op;
        ConstantSP a, b;
        bool expected;
    };
    // A null orders below every value, equals any other null whatever the type, and so 1 > null is
    // true. Operands of different units or scales are brought together first: a MONTH counts as
    // its first day, a DATE as its midnight, 1 ms as 1000000 ns (so 1000001 ns is greater), and
    // 1.25 as 1.250, which is less than 1.251.
    const std::vector<Case> cases = {
        {"1 < 2", OperatorImp::lt, I(1), I(2), true},
        {"2 <= 2 across INT and DOUBLE", OperatorImp::le, I(2), D(2.0), true},
        {"INT == LONG", OperatorImp::equal, I(7), L(7), true},
        {"CHAR != SHORT", OperatorImp::ne, new Char(1), new Short(1), false},
        {"BOOL vs INT", OperatorImp::gt, B(true), I(0), true},
        {"null < lowest INT", OperatorImp::lt, nullOf(DT_INT), I(INT_MIN + 1), true},
        {"null < -1e300", OperatorImp::lt, nullOf(DT_DOUBLE), D(-1e300), true},
        {"null == null", OperatorImp::equal, nullOf(DT_INT), nullOf(DT_LONG), true},
        {"null INT == VOID", OperatorImp::equal, nullOf(DT_INT), Expression::null_, true},
        {"1 > null", OperatorImp::gt, I(1), nullOf(DT_INT), true},
        {"text order", OperatorImp::lt, S("abc"), S("abd"), true},
        {"text prefix", OperatorImp::gt, S("ab"), S("a"), true},
        {"empty text is null and lowest", OperatorImp::lt, S(""), S("a"), true},
        {"decimal vs INT", OperatorImp::equal, new Decimal32(2, 300), I(3), true},
        {"decimals of two scales", OperatorImp::lt, new Decimal32(2, 125), new Decimal64(3, 1251), true},
        {"decimal vs DOUBLE", OperatorImp::ge, new Decimal32(1, 15), D(1.5), true},
        {"DATE == its midnight TIMESTAMP", OperatorImp::equal, new Date(2024, 1, 2),
         new Timestamp(2024, 1, 2, 0, 0, 0, 0), true},
        {"TIMESTAMP ge DATE", OperatorImp::ge, new Timestamp(2024, 1, 1, 23, 59, 59, 999), new Date(2024, 1, 2),
         false},
        {"MONTH vs DATE", OperatorImp::lt, new Month(2024, 1), new Date(2024, 1, 2), true},
        {"MONTH == first day", OperatorImp::equal, new Month(2024, 2), new Date(2024, 2, 1), true},
        {"MINUTE vs SECOND", OperatorImp::equal, new Minute(13, 30), new Second(13, 30, 0), true},
        {"NANOTIME vs TIME", OperatorImp::gt, new NanoTime(1000001), new Time(1), true},
        {"null DATE < TIMESTAMP", OperatorImp::lt, nullOf(DT_DATE), new Timestamp(0), true},
        {"UUID equal", OperatorImp::equal, new Uuid(false), new Uuid(false), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = call(c.op, c.a, c.b);
        ASSERT_EQ(r->getType(), DT_BOOL);
        ASSERT_TRUE(r->isScalar());
        // Checked before the value is read, because a null BOOL could otherwise pass as true when
        // tested against 0.
        EXPECT_FALSE(r->isNull());
        EXPECT_EQ(r->getBool() != 0, c.expected);
    }
}

TEST(OperatorCompare, VectorsAndTemporalUnits) {
    // The decision's example: TIMESTAMP column ge a DATE selects that day and later.
    VectorSP times = longs({Timestamp(2024, 1, 1, 23, 59, 59, 999).getLong(), Timestamp(2024, 1, 2, 0, 0, 0, 0).getLong(),
                            NULL_LONG, Timestamp(2024, 1, 3, 9, 30, 0, 0).getLong()},
                           DT_TIMESTAMP);
    // The DATE is taken as its midnight. The row one millisecond earlier is false, the row at that
    // exact instant is true, and the null row is false because a null is lower than any date.
    ConstantSP r = call(OperatorImp::ge, times, new Date(2024, 1, 2));
    EXPECT_EQ(r->getType(), DT_BOOL);
    EXPECT_EQ(texts(r), (std::vector<std::string>{"false", "true", "false", "true"}));
    // One input row was null, yet the result has no null of its own, so it can serve directly as a
    // row filter.
    EXPECT_FALSE(static_cast<Vector&>(*r).hasNull());

    // Vector with vector; a null is lower than every value and equals a null.
    VectorSP a = ints({1, NULL_INT, 3, NULL_INT});
    // Lined up with `a`, the rows cover value with value, null with value, value with null, and
    // null with null, here also across INT and DOUBLE.
    VectorSP b = doubles({1.0, 2.0, NULL_DOUBLE, NULL_DOUBLE});
    EXPECT_EQ(texts(call(OperatorImp::equal, a, b)), (std::vector<std::string>{"true", "false", "false", "true"}));
    // Only row 1 is true, since null is below 2.0. In row 2 the null is on the right, and in row 3
    // two nulls are equal, so neither is less.
    EXPECT_EQ(texts(call(OperatorImp::lt, a, b)), (std::vector<std::string>{"false", "true", "false", "false"}));
    // STRING with SYMBOL, lexicographic.
    EXPECT_EQ(texts(call(OperatorImp::le, strings({"a", "b", ""}), strings({"b", "b", "a"}, DT_SYMBOL))),
              (std::vector<std::string>{"true", "true", "true"}));
    // Comparisons refuse unequal lengths just as arithmetic does; a vector of one element is not
    // broadcast like a scalar.
    EXPECT_THROW(call(OperatorImp::lt, ints({1, 2}), ints({1})), RuntimeException);
}

}  // namespace
