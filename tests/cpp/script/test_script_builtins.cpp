// Built-in functions called from scripts: aggregates (statistics checked
// against values pandas computes), cumulative and moving-window functions,
// shifts, and the logical and operator functions by name; each on vectors,
// nulls and empty inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// One row of a table: a script and what its result must be. Type and text are checked separately
// because neither is enough alone: sum([1, 2, NULL, 4]) has to print 7 and also be a LONG, which
// the text 7 would not show.
struct TextCase {
    const char* script;
    // The type name as getDataTypeString spells it. For a vector it is the element type, so
    // cumsum(5) and cumsum(emptyI) both say LONG, and only the brackets in the text tell a scalar
    // from a vector.
    const char* type;
    // The result as getString prints it. A null scalar is the empty text and a null element leaves
    // nothing between its commas, so "[,]" is two nulls while "[]" is a vector without elements.
    // Strings are quoted inside a vector but not as a scalar.
    const char* text;
};

// googletest finds this by argument-dependent lookup and prints the script for a row. Without it a
// failure would show the raw bytes of the struct, which are only pointers. It has to stay in the
// namespace of TextCase to be found.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.script; }

// Holds what the fixtures share and deliberately has no googletest base: the parameterised
// fixtures add TestWithParam and the plain one adds Test, and a Test base here as well would make
// theirs ambiguous. googletest builds a new fixture object per test, so each row gets its own
// session and a name such as x or t set by one row cannot leak into the next.
class BuiltinSession {
protected:
    // The member initialiser of session runs before this body, so the session exists by the time
    // the variables are set, although it is declared further down.
    BuiltinSession() {
        // Empty vectors that still carry an element type, so that rows can check the result type
        // when there is no value to take it from: sum(emptyI) is a null LONG, imax(emptyD) a null
        // INT and prev(emptyD) an empty DOUBLE vector.
        session->setVariable("emptyD", Util::createVector(DT_DOUBLE, 0));
        session->setVariable("emptyI", Util::createVector(DT_INT, 0));
    }
    SmartPointer<Session> session = KalveroLib::createSession();
};

// The fixture for the tables of TextCase rows, which share the one test body below.
class ScriptBuiltinTextTest : public BuiltinSession, public ::testing::TestWithParam<TextCase> {};

// A script may hold several statements; the value checked is that of the last one, which is how "x
// = [3, 1, 2]; sort!(x); x" shows what sort! did to x. Text is compared exactly, so a DOUBLE must
// match in each printed digit. Both checks are EXPECT, so a row with the wrong type still reports
// its text.
TEST_P(ScriptBuiltinTextTest, GivesTheExpectedValue) {
    const TextCase& c = GetParam();
    ConstantSP r = KalveroLib::execute(session, c.script);
    EXPECT_EQ(Util::getDataTypeString(r->getType()), c.type);
    EXPECT_EQ(r->getString(), c.text);
}

// Nulls are skipped rather than counted as zero: avg([1, 2, 3, NULL]) is 6 / 3 = 2, and wsum drops
// the pair with the null, 1*2 + 2*3 = 8. Without values count gives 0 while sum, avg and max give
// null. Too few values also give null: std needs two, skew three and kurtosis four, but stdp([5])
// is 0. imax and imin return the first of equal values and count null positions, so imin([NULL, 3,
// 1, 1]) is 2.
const TextCase kAggregates[] = {
    {"sum([1, 2, NULL, 4])", "LONG", "7"},
    {"sum(5)", "LONG", "5"},
    {"avg(NULL)", "DOUBLE", ""},
    {"std(NULL)", "DOUBLE", ""},
    {"sum([1.5, NULL, 2.5])", "DOUBLE", "4"},
    {"sum(emptyI)", "LONG", ""},
    {"sum(prev([1.5]))", "DOUBLE", ""},
    {"sum2([1, 2, 3])", "DOUBLE", "14"},
    {"prod([2, 3, NULL, 4])", "DOUBLE", "24"},
    {"avg([1, 2, 3, NULL])", "DOUBLE", "2"},
    {"mean(emptyD)", "DOUBLE", ""},
    {"count([1, NULL, 3])", "INT", "2"},
    {"count(emptyD)", "INT", "0"},
    {"count([\"a\", \"\", \"b\"])", "INT", "2"},
    {"max([1, NULL, 5, 2])", "INT", "5"},
    {"min([3.5, NULL, -1.5])", "DOUBLE", "-1.5"},
    {"max(emptyI)", "INT", ""},
    {"min([2024.01.02, 2024.01.01])", "DATE", "2024.01.01"},
    {"max([`b, `c, `a])", "SYMBOL", "c"},
    {"imax([1, 5, 5, 2])", "INT", "1"},
    {"imin([NULL, 3, 1, 1])", "INT", "2"},
    {"imax(emptyD)", "INT", ""},
    {"first([7, 8, 9])", "INT", "7"},
    {"last([7, 8, 9])", "INT", "9"},
    {"first(emptyI)", "INT", ""},
    {"last(take(`a, 0))", "SYMBOL", ""},
    {"med([3, 1, 2, 4])", "DOUBLE", "2.5"},
    {"med([5, NULL, 1, 3])", "DOUBLE", "3"},
    {"std([5])", "DOUBLE", ""},
    {"var(emptyD)", "DOUBLE", ""},
    {"stdp([5])", "DOUBLE", "0"},
    {"skew([1, 2])", "DOUBLE", ""},
    {"skew([3, 3, 3])", "DOUBLE", "0"},
    {"kurtosis([1, 2, 3])", "DOUBLE", ""},
    {"covar([1, 2], [1, NULL])", "DOUBLE", ""},
    {"wavg([1, 2, 3], [1, 1, 2])", "DOUBLE", "2.25"},
    {"wsum([1, 2, NULL], [2, 3, 4])", "DOUBLE", "8"},
};
// Makes one test per row, named by this prefix and the row's index. A row inserted in the middle
// therefore renumbers the tests after it, which matters to anyone filtering by name. The prefix
// must stay unique among the instantiations of the same fixture.
INSTANTIATE_TEST_SUITE_P(Aggregates, ScriptBuiltinTextTest, ::testing::ValuesIn(kAggregates));

// In the cumulative functions a null repeats the running value, so cumsum([1, NULL, 2, 3]) is 1,
// 1, 3, 6, and only leading nulls stay null. A moving window counts positions, not valid values:
// its first window - 1 results are null, and after that nulls inside are skipped. mavg([1, NULL,
// 3, 5], 2) thus gives 1 from {1, NULL}, 3 from {NULL, 3} and 4 from {3, 5}.
const TextCase kSequences[] = {
    {"cumsum([1, NULL, 2, 3])", "LONG", "[1,1,3,6]"},
    {"cumsum([NULL, 1.5, 2.5])", "DOUBLE", "[,1.5,4]"},
    {"cumsum(emptyI)", "LONG", "[]"},
    {"cumprod([2, 3, NULL, 4])", "DOUBLE", "[2,6,6,24]"},
    {"cumavg([1, 3, NULL, 5])", "DOUBLE", "[1,2,2,3]"},
    {"cumcount([1, NULL, 3])", "INT", "[1,1,2]"},
    {"cummax([1, 3, NULL, 2, 5])", "INT", "[1,3,3,3,5]"},
    {"cummin([NULL, 3.5, 1.5, 2])", "DOUBLE", "[,3.5,1.5,1.5]"},
    {"cummax([2024.01.02, 2024.01.01])", "DATE", "[2024.01.02,2024.01.02]"},
    {"mavg([1, 2, 3, 4, 5], 3)", "DOUBLE", "[,,2,3,4]"},
    {"mavg([1, NULL, 3, 5], 2)", "DOUBLE", "[,1,3,4]"},
    {"mavg([1, 2], 5)", "DOUBLE", "[,]"},
    // A scalar is a one-element vector.
    {"cumsum(5)", "LONG", "5"},
    {"cummax(NULL)", "DOUBLE", ""},
    {"mavg(2.5, 1)", "DOUBLE", "2.5"},
    {"mavg(2.5, 2)", "DOUBLE", ""},
    {"mcount(7, 1)", "INT", "1"},
    {"msum([1, 2, 3, 4], 2)", "LONG", "[,3,5,7]"},
    {"mcount([1, NULL, 3, 4], 2)", "INT", "[,1,1,2]"},
    {"mmax([1, 5, 3, 4, 2], 2)", "INT", "[,5,5,4,4]"},
    {"mmin([4, NULL, 3, 5], 2)", "INT", "[,4,3,3]"},
    {"mimax([1, 5, 3, 4, 2], 3)", "INT", "[,,1,0,1]"},
    {"mimin([3, 1, 1, 4], 3)", "INT", "[,,1,0]"},
    {"mfirst([1, 2, 3, 4], 3)", "INT", "[,,1,2]"},
    {"mlast([1, 2, NULL, 4], 2)", "INT", "[,2,,4]"},
    {"mmed([5, 1, 3, 2], 3)", "DOUBLE", "[,,3,2]"},
    {"mprod([1, 2, 3, 4], 2)", "DOUBLE", "[,2,6,12]"},
    {"mvar([1, 2, 4, NULL, 8], 3)", "DOUBLE", "[,,2.3333333333333335,2,8]"},
    {"ema([1, 2, 3, 4, 5], 3)", "DOUBLE", "[,,2.25,3.125,4.0625]"},
    {"prev([1, 2, 3])", "INT", "[,1,2]"},
    {"next([1, 2, 3])", "INT", "[2,3,]"},
    {"move([1, 2, 3], 2)", "INT", "[,,1]"},
    {"move([1, 2, 3], -1)", "INT", "[2,3,]"},
    {"move([1, 2, 3], 5)", "INT", "[,,]"},
    {"prev([`a, `b])", "SYMBOL", "[,\"a\"]"},
    {"prev(emptyD)", "DOUBLE", "[]"},
    {"deltas([1, 4, NULL, 9])", "INT", "[,3,,]"},
    {"ratios([1, 2, 8])", "DOUBLE", "[,2,4]"},
    {"percentChange([1.0, 2, 3])", "DOUBLE", "[,1,0.5]"},
};
// Two results here are easy to misread. mimax and mimin give a position within the window, not
// within the vector: for [1, 5, 3, 4, 2] and window 3 the windows {1, 5, 3}, {5, 3, 4} and {3, 4,
// 2} give 1, 0 and 1. ema weighs the new value by 2 / (3 + 1) = 0.5 and starts from the first
// value, so the hidden steps 1 and 1.5 still count: 0.5 * 3 + 0.5 * 1.5 = 2.25.
INSTANTIATE_TEST_SUITE_P(Sequences, ScriptBuiltinTextTest, ::testing::ValuesIn(kSequences));

// The operators by name: element-wise, scalars broadcast, nulls propagate
// (a null compares lower than every value).
const TextCase kOperatorFunctions[] = {
    {"add(take(1, 0), 1)", "INT", "[]"},
    {"sub([1, NULL], 1)", "INT", "[0,]"},
    {"mul(2, 3.5)", "DOUBLE", "7"},
    {"div(-7, 2)", "INT", "-4"},
    {"div(1, 0)", "INT", ""},
    {"ratio([1, NULL, 4], [2, 2, 0])", "DOUBLE", "[0.5,,]"},
    {"mod([7, NULL], 3)", "INT", "[1,]"},
    {"pow([2, NULL], 3)", "DOUBLE", "[8,]"},
    {"neg([1, NULL])", "INT", "[-1,]"},
    {"abs([-1, NULL])", "INT", "[1,]"},
    {"ne(1, [1, 2])", "BOOL", "[false,true]"},
    {"lt([1, NULL], 2)", "BOOL", "[true,true]"},
    {"le(emptyI, 1)", "BOOL", "[]"},
    {"gt(NULL, 1)", "BOOL", "false"},
    {"ge([2.5, NULL], [2.5, 1.0])", "BOOL", "[true,false]"},
    {"in([1, 5], [1, 2])", "BOOL", "[true,false]"},
    {"or([false, NULL], true)", "BOOL", "[true,true]"},
    {"bitAnd([6, NULL], 3)", "INT", "[2,]"},
    {"bitOr(6, 3)", "INT", "7"},
};
// Integer div rounds down, so div(-7, 2) is -4 and not -3, and a zero divisor gives null in div
// and ratio instead of an error. Comparisons turn a null into true or false, never into null:
// lt([1, NULL], 2) is true twice, gt(NULL, 1) is false.
INSTANTIATE_TEST_SUITE_P(OperatorFunctions, ScriptBuiltinTextTest, ::testing::ValuesIn(kOperatorFunctions));

// take repeats its input when asked for more than it has, and a negative count takes from the end
// of that repetition: -4 from [1, 2, 3] is 3, 1, 2, 3. Nulls sort first, distinct keeps one null
// at its first place, and find gives -1 for a missing value. ffill leaves a leading null and bfill
// a trailing one, having nothing to copy. iif takes the wider type of its two branches whichever
// side it is on. Functions ending in ! change x itself, so those scripts end by reading x.
const TextCase kVectorFunctions[] = {
    {"til(4)", "INT", "[0,1,2,3]"},
    {"til(0)", "INT", "[]"},
    {"seq(2, 5)", "INT", "[2,3,4,5]"},
    {"take([1, 2, 3], 7)", "INT", "[1,2,3,1,2,3,1]"},
    {"take([1, 2, 3], -4)", "INT", "[3,1,2,3]"},
    {"take(`a, 2)", "SYMBOL", "[\"a\",\"a\"]"},
    {"reverse([1, 2, 3])", "INT", "[3,2,1]"},
    {"sort([3, NULL, 1, 2])", "INT", "[,1,2,3]"},
    {"sort([1.5, 3.5, 2.5], false)", "DOUBLE", "[3.5,2.5,1.5]"},
    {"isort([`b, `c, `a])", "INT", "[2,0,1]"},
    {"x = [3, 1, 2]; sort!(x); x", "INT", "[1,2,3]"},
    {"distinct([1, 2, 1, NULL, 3, NULL])", "INT", "[1,2,,3]"},
    {"find([5, 6, 7], 6)", "INT", "1"},
    {"find([5, 6, 7], [7, 9])", "INT", "[2,-1]"},
    {"isNull([1, NULL])", "BOOL", "[false,true]"},
    {"isValid([\"a\", \"\"])", "BOOL", "[true,false]"},
    {"nullFill([1, NULL, 3], 0)", "INT", "[1,0,3]"},
    {"nullFill([1.5, NULL], [9.0, 8.0])", "DOUBLE", "[1.5,8]"},
    {"ffill([NULL, 1, NULL, NULL, 4])", "INT", "[,1,1,1,4]"},
    {"bfill([NULL, 2, NULL, 4, NULL])", "INT", "[2,2,4,4,]"},
    {"ffill(3)", "INT", "3"},
    {"iif([true, false, true], [1, 2, 3], 0)", "INT", "[1,0,3]"},
    {"iif(1 > 2, `a, `b)", "SYMBOL", "b"},
    {"iif([true, false], 1.5, [1, 2])", "DOUBLE", "[1.5,2]"},
    {"iif([true, false], [1, 2], 0.5)", "DOUBLE", "[1,0.5]"},
    {"iif([false, true, NULL], `x, `y)", "SYMBOL", "[\"y\",\"x\",]"},  // a null condition gives null
    {"head([1, 2, 3], 2)", "INT", "[1,2]"},
    {"tail([1, 2, 3])", "INT", "[3]"},
    {"head(emptyD, 3)", "DOUBLE", "[]"},
    {"join([1, 2], 3)", "INT", "[1,2,3]"},
    {"join([1, 2], [2.5])", "DOUBLE", "[1,2,2.5]"},
    {"flatten([[1, 2], [3]])", "INT", "[1,2,3]"},
    {"rows([1, 2])", "INT", "2"},
    {"cols(table(1 as a, 2 as b))", "INT", "2"},
    {"at([10, 20, 30], [2, 0])", "INT", "[30,10]"},
    {"at([true, false, true])", "INT", "[0,2]"},
    {"x = [1]; append!(x, [2, 3]); x", "INT", "[1,2,3]"},
};
INSTANTIATE_TEST_SUITE_P(VectorFunctions, ScriptBuiltinTextTest, ::testing::ValuesIn(kVectorFunctions));

// int rounds, so 2.7 becomes 3, and a null stays null when the width changes, as in int(long([1,
// NULL, -3])). type and form return numbers, not names, so their rows pin the values that scripts
// see.
const TextCase kTypeFunctions[] = {
    {"int(2.7)", "INT", "3"},
    {"int()", "INT", ""},
    {"long([1, NULL])", "LONG", "[1,]"},
    {"int(long([1, NULL, -3]))", "INT", "[1,,-3]"},
    {"double(1)", "DOUBLE", "1"},
    {"short(3)", "SHORT", "3"},
    {"float([1.5, NULL])", "FLOAT", "[1.5,]"},
    {"bool(2)", "BOOL", "true"},
    {"symbol(\"a\")", "SYMBOL", "a"},
    {"string(12)", "STRING", "12"},
    {"cast(3, \"DOUBLE\")", "DOUBLE", "3"},
    {"type(1.5)", "INT", "16"},
    {"form([1])", "INT", "1"},
    {"isVoid(NULL)", "BOOL", "true"},
    {"isNothing(1)", "BOOL", "false"},
};
INSTANTIATE_TEST_SUITE_P(TypeFunctions, ScriptBuiltinTextTest, ::testing::ValuesIn(kTypeFunctions));

// The empty string is the null of the text types, so the empty part of split("a,b,,c", ",") prints
// as nothing between two commas. substr takes a zero-based start and a length, and a start past
// the end gives an empty text, just as right with 9 on "hello" gives the whole word. lower keeps
// SYMBOL, while concat gives STRING even for symbols.
const TextCase kTextFunctions[] = {
    {"strlen([\"ab\", \"\"])", "INT", "[2,0]"},
    {"upper(\"ab\")", "STRING", "AB"},
    {"lower([`Ab])", "SYMBOL", "[\"ab\"]"},
    {"split(\"a,b,,c\", \",\")", "STRING", "[\"a\",\"b\",,\"c\"]"},
    {"size(split(\"\", \",\"))", "INT", "1"},  // one empty part, as Python's "".split(",")
    {"substr(\"hello\", 1, 3)", "STRING", "ell"},
    {"substr(\"hello\", 3)", "STRING", "lo"},
    {"substr(\"hi\", 5, 1)", "STRING", ""},
    {"left(\"hello\", 2)", "STRING", "he"},
    {"right(\"hello\", 9)", "STRING", "hello"},
    {"like([\"abc\", \"xbz\", \"ac\"], \"%b%\")", "BOOL", "[true,true,false]"},
    {"like(\"abc\", \"a%c\")", "BOOL", "true"},
    {"startsWith(\"hello\", \"he\")", "BOOL", "true"},
    {"endsWith([\"hello\", \"x\"], \"lo\")", "BOOL", "[true,false]"},
    {"trim(\"  a b \")", "STRING", "a b"},
    {"strReplace(\"aXbXc\", \"X\", \"--\")", "STRING", "a--b--c"},
    {"concat(\"a\", [\"b\", \"c\"])", "STRING", "[\"ab\",\"ac\"]"},
    {"concat([\"b\", \"c\"], \"a\")", "STRING", "[\"ba\",\"ca\"]"},
    // A scalar with an empty vector: an empty vector.
    {"concat(\"a\", string(til(0)))", "STRING", "[]"},
    {"concat(string(til(0)), \"a\")", "STRING", "[]"},
    {"concat(symbol(string(til(0))), \"a\")", "STRING", "[]"},
};
INSTANTIATE_TEST_SUITE_P(TextFunctions, ScriptBuiltinTextTest, ::testing::ValuesIn(kTextFunctions));

// Units are case-sensitive: "M" is months and "m" minutes, so 90 "m" moves midnight to 01:30. A
// month step that lands on a missing day stops at the month's last one, 2024.01.31 to 2024.02.29.
// dayOfWeek counts from Monday as 0. now() and today() are checked by type name only, since their
// values change from run to run.
const TextCase kTemporalFunctions[] = {
    {"date(2024.01.02T13:30:10.008)", "DATE", "2024.01.02"},
    {"date([2024.01.02T13:30:10.008, NULL])", "DATE", "[2024.01.02,]"},
    {"month(2024.03.05)", "MONTH", "2024.03M"},
    {"year([2024.03.05, 1969.12.31])", "INT", "[2024,1969]"},
    {"year(2024.03M)", "INT", "2024"},
    {"hour(13:30:10)", "INT", "13"},
    {"minute(2024.01.02T13:30:10.008)", "MINUTE", "13:30m"},
    {"second(2024.01.02T13:30:10.008)", "SECOND", "13:30:10"},
    {"dayOfWeek([2024.01.01, 2024.01.07])", "INT", "[0,6]"},
    {"timestamp(2024.01.02)", "TIMESTAMP", "2024.01.02T00:00:00.000"},
    {"datetime(2024.01.02)", "DATETIME", "2024.01.02T00:00:00"},
    {"nanotimestamp(2024.01.02)", "NANOTIMESTAMP", "2024.01.02T00:00:00.000000000"},
    {"temporalAdd(2024.01.31, 1, \"M\")", "DATE", "2024.02.29"},
    {"temporalAdd(2024.01.02, -3, \"d\")", "DATE", "2023.12.30"},
    {"temporalAdd([2024.01.02T00:00:00.000, NULL], 90, \"m\")", "TIMESTAMP", "[2024.01.02T01:30:00.000,]"},
    {"temporalAdd(2023.01M, 2, \"y\")", "MONTH", "2025.01M"},
    {"typestr(now())", "STRING", "TIMESTAMP"},
    {"typestr(today())", "STRING", "DATE"},
};
INSTANTIATE_TEST_SUITE_P(TemporalFunctions, ScriptBuiltinTextTest, ::testing::ValuesIn(kTemporalFunctions));

// A table column takes the name of the variable it came from, or else col and its position counted
// from 1, and a scalar column is repeated to the length of the others: table(x, 7) holds 7 twice.
// tableInsert returns the number of rows inserted, not the new size, so adding 9 to a one-row
// table gives 1.
const TextCase kContainerFunctions[] = {
    {"t = table([1, 2] as a, [1.5, 2.5] as b); typestr(t)", "STRING", "TABLE"},
    {"t = table([1, 2] as a, [1.5, 2.5] as b); columnNames(t)", "STRING", "[\"a\",\"b\"]"},
    {"x = [1, 2]; columnNames(table(x, 7, x * 2 as y))", "STRING", "[\"x\",\"col2\",\"y\"]"},
    {"x = [1, 2]; exec col2 from table(x, 7)", "INT", "[7,7]"},
    {"rows(table(1 as a))", "INT", "1"},
    {"t = table([1, 2] as a); tableInsert(t, [3, 4]); exec a from t", "INT", "[1,2,3,4]"},
    {"t = table([1] as a); tableInsert(t, 9)", "INT", "1"},
    {"d = dict([`a, `b], [1, 2]); d[`b]", "INT", "2"},
    {"keys(dict([`a, `b], [1, 2]))", "SYMBOL", "[\"a\",\"b\"]"},
    {"values(dict([`a, `b], [1.5, 2.5]))", "DOUBLE", "[1.5,2.5]"},
    {"size(dict(\"STRING\", \"DOUBLE\"))", "INT", "0"},
    {"s = set([1, 2, 2, 3]); size(s)", "INT", "3"},
    {"3 in set([1, 3])", "BOOL", "true"},
    {"defined(\"til\")", "BOOL", "true"},
    {"zz = 1; undef(\"zz\"); defined(\"zz\")", "BOOL", "false"},
    {"funcByName(\"til\")(3)", "INT", "[0,1,2]"},
    {"t = table([1] as a, [2] as b, [3] as c); dropColumns!(t, [\"a\", \"c\"]); columnNames(t)", "STRING", "[\"b\"]"},
    {"t = table([1] as a, [2] as b); dropColumns!(t, `b); exec a from t", "INT", "[1]"},
    {"t = table([1] as a, [2] as b); rename!(t, [\"x\", \"y\"]); columnNames(t)", "STRING", "[\"x\",\"y\"]"},
    {"t = table([1] as a, [2] as b); rename!(t, `b, `c); exec c from t", "INT", "[2]"},
};
INSTANTIATE_TEST_SUITE_P(ContainerFunctions, ScriptBuiltinTextTest, ::testing::ValuesIn(kContainerFunctions));

// A row whose result is compared as a number within a tolerance, for statistics whose last digits
// may depend on the order of the arithmetic.
struct NumberCase {
    const char* script;
    double expected;  // computed independently (pandas / by hand)
};

std::ostream& operator<<(std::ostream& os, const NumberCase& c) { return os << c.script; }

// Separate from the text fixture because TestWithParam is bound to one row type.
class ScriptStatisticsTest : public BuiltinSession, public ::testing::TestWithParam<NumberCase> {};

// The type and null checks are ASSERT so that a null or a result of another type ends the test
// there, before its number is compared.
TEST_P(ScriptStatisticsTest, MatchesPandas) {
    const NumberCase& c = GetParam();
    ConstantSP r = KalveroLib::execute(session, c.script);
    ASSERT_EQ(r->getType(), DT_DOUBLE);
    ASSERT_FALSE(r->isNull());
    // The tolerance is relative above 1 and absolute below: 16.58 may be off by about 1.7e-11, and
    // an expected 0.0 by 1e-12, where a purely relative bound would allow no error at all.
    EXPECT_NEAR(r->getDouble(), c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)));
}

// The squared deviations of [1, 2, 3, 4] add up to 5, so std is the root of 5 / 3 and stdp the
// root of 5 / 4. covar drops a pair when either side is null, so the 100 opposite the null has no
// effect and the result stays 2.5. The scaled rows and the 0.1 rows pull against each other: three
// times 0.1 averages to slightly more than 0.1 and must count as constant, while [1, 2, 3, 10] *
// 1e-7, with squared deviations of only 5e-13, must not. A fixed cutoff on the variance risks
// failing one or the other.
const NumberCase kStatistics[] = {
    // pd.Series([...]).std() / .var() (n - 1)
    {"std([1, 2, 3, 4])", 1.2909944487358056},
    {"var([2.5, NULL, 3.5, 10])", 16.583333333333336},
    {"stdp([1, 2, 3, 4])", 1.118033988749895},
    {"varp([1, 2, 3, 4])", 1.25},
    // pd.Series([...]).skew() and .kurt()
    {"skew([1, 2, 3, 10])", 1.763632614803888},
    {"skew([1, NULL, 2, 3, 10])", 1.763632614803888},
    {"kurtosis([1, 2, 3, 10, 4])", 3.1519999999999992},
    {"kurtosis([-2.5, 0, 1, 1, 7.25, 3])", 1.569912647957488},
    // Neither changes with the scale: daily returns of 1e-5 keep them.
    {"skew([1, 2, 3, 10] * 1e-7)", 1.763632614803888},
    {"kurtosis([1, 2, 3, 10, 4] * 0.00001)", 3.1519999999999992},
    {"kurtosis([-2.5, 0, 1, 1, 7.25, 3] * 1e-7)", 1.569912647957488},
    // pd.Series(x).cov(pd.Series(y)), .corr(...)
    {"covar([1, 2, 3], [2, 4, 7])", 2.5},
    {"corr([1, 2, 3], [2, 4, 7])", 0.9933992677987828},
    {"covar([1, 2, NULL, 3], [2, 4, 100, 7])", 2.5},
    // Values equal up to rounding: no skew or kurtosis (pandas gives 0.0).
    {"skew([0.1, 0.1, 0.1])", 0.0},
    {"kurtosis([0.1, 0.1, 0.1, 0.1, 0.1])", 0.0},
};
INSTANTIATE_TEST_SUITE_P(Statistics, ScriptStatisticsTest, ::testing::ValuesIn(kStatistics));

// The fixture for tests that are not one row of a table and need several calls or their own
// variables.
class ScriptBuiltinTest : public BuiltinSession, public ::testing::Test {
protected:
    // Runs in the session of this test, so variables set by one call are there for the next.
    ConstantSP run(const std::string& s) { return KalveroLib::execute(session, s); }
};

// Checks the moving functions on a column long enough for errors carried from window to window to
// show, against windows summed afresh here.
TEST_F(ScriptBuiltinTest, MovingAverageOverALongColumnMatchesADirectSum) {
    const INDEX n = 100000;
    VectorSP x = Util::createVector(DT_DOUBLE, n);
    // A slow wave plus a short sawtooth, so that neighbouring windows differ in both mean and
    // spread.
    for (INDEX i = 0; i < n; ++i) x->setDouble(i, std::sin(i * 0.001) * 100 + (i % 7));
    session->setVariable("x", x);
    ConstantSP m = run("mavg(x, 20)");
    ConstantSP s = run("mstd(x, 20)");
    // 19 is the first index with a full window of 20, and n - 1 is the last, where any rounding
    // error carried along the column has had the longest time to build up.
    for (INDEX i : {19, 1000, n - 1}) {
        double sum = 0, sum2 = 0;
        for (INDEX j = i - 19; j <= i; ++j) sum += x->getDouble(j);
        double mean = sum / 20;
        // Needs the finished mean, hence a second pass over the same 20 values.
        for (INDEX j = i - 19; j <= i; ++j) sum2 += (x->getDouble(j) - mean) * (x->getDouble(j) - mean);
        EXPECT_NEAR(m->getDouble(i), mean, 1e-9);
        // Divides by 19, one less than the window, as mstd is the sample deviation. The bound is
        // wider than for the mean because squaring and taking the root magnify rounding
        // differences.
        EXPECT_NEAR(s->getDouble(i), std::sqrt(sum2 / 19), 1e-7);
    }
    // Index 18 has only 19 values behind it, one short of the window.
    EXPECT_TRUE(m->isNull(18));
}

TEST_F(ScriptBuiltinTest, BadArguments) {
    struct Bad {
        const char* script;
        const char* message;
    } cases[] = {
        {"mavg([1, 2], 0)", "mavg: the window must be a positive integer at line 1, column 1."},
        {"mavg(table(1 as a), 2)", "mavg: the argument must be a vector at line 1, column 1."},
        {"and(table(1 as a), [true])", "and: the operands must be scalars or vectors at line 1, column 1."},
        {"or([true], dict([1], [2]))", "or: the operands must be scalars or vectors at line 1, column 1."},
        {"dropColumns!(table([1] as a), \"a\")",
         "dropColumns!: can't drop every column of a table at line 1, column 1."},
        {"dropColumns!(table([1] as a, [2] as b), \"q\")",
         "dropColumns!: the table has no column q at line 1, column 1."},
        {"dropColumns!([1], \"a\")", "dropColumns!: the first argument must be a table at line 1, column 1."},
        {"rename!(table([1] as a, [2] as b), `a, `b)", "rename!: duplicate column name b at line 1, column 1."},
        {"rename!(table([1] as a), [\"x\", \"y\"])",
         "rename!: the numbers of old and new column names differ (1 and 2) at line 1, column 1."},
        {"avg([\"a\"])", "avg: the argument must be a numeric scalar or vector at line 1, column 1."},
        {"covar([1, 2], [1, 2, 3])", "covar: the arguments have different sizes (2 and 3) at line 1, column 1."},
        {"move([1], 1.5)", "move: the steps must be an integer at line 1, column 1."},
        {"cast(1, \"NOTATYPE\")", "cast: unknown type NOTATYPE at line 1, column 1."},
        {"temporalAdd(2024.01.02, 1, \"ms\")",
         "temporalAdd: a DATE value cannot move by \"ms\" at line 1, column 1."},
        // Moves whose result the type cannot hold are refused, never wrapped.
        {"temporalAdd(2024.01.01, 4294967297, \"d\")",
         "temporalAdd: the result is out of the range of DATE at line 1, column 1."},
        {"temporalAdd(2024.01.01T00:00:00.000, 9223372036854775807, \"ms\")",
         "temporalAdd: the result is out of the range of TIMESTAMP at line 1, column 1."},
        {"temporalAdd(2024.01M, 2147483647, \"M\")",
         "temporalAdd: the result is out of the range of MONTH at line 1, column 1."},
        {"temporalAdd(2024.01.01, 9223372036854775807, \"y\")",
         "temporalAdd: the result is out of the range of LONG at line 1, column 1."},
        {"hour(2024.01.02)", "hour: the argument must hold a time of day at line 1, column 1."},
        {"upper(1)", "upper: the argument must be a string or a vector of strings at line 1, column 1."},
        {"take(emptyD, 2)", "take: cannot take elements from an empty vector at line 1, column 1."},
        {"table([1, 2] as a, [1] as b)", "table: the columns have different lengths at line 1, column 1."},
        {"dict([1, 2], [1])", "dict: the keys and the values must be vectors of the same length at line 1, column 1."},
        {"tableInsert(table([1] as a), \"x\")",
         "tableInsert: Can't convert STRING to INT for column a at line 1, column 1."},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            run(c.script);
            // Records the failure without leaving the loop, so one script that wrongly succeeds
            // does not hide the rows after it. An exception of another type is not caught below
            // and would end the test at that row.
            ADD_FAILURE() << "no error";
        } catch (const RuntimeException& e) {
            // STREQ compares the characters; EXPECT_EQ on two C strings would compare their
            // addresses.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The mark belongs to the function object itself, so it is read without running a script. std
// reduces a vector to one value, while mavg gives one per element and must not carry it.
TEST_F(ScriptBuiltinTest, AggregatesAreMarkedAsSuch) {
    EXPECT_TRUE(KalveroLib::getBuiltin("std")->isAggregation());
    EXPECT_FALSE(KalveroLib::getBuiltin("mavg")->isAggregation());
}

}  // namespace
