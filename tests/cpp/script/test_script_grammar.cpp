// The script language's grammar: literals (temporal ones included), vector
// type inference, precedence, '=' as comparison, word comparisons, pairs,
// and errors that name the position in the text.
#include <gtest/gtest.h>

#include <string>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/script.h"
#include "krv/util.h"

using namespace krv;

namespace {

// Runs short scripts through KalveroLib::execute and checks either the value that comes back or
// the exception that comes out. Tables of rows feed two parameterized suites: one compares the
// result's type name, form and text, the other the complete error message with its line and
// column. GoogleTest builds the fixture anew for each row, so a variable one row assigns does not
// reach the next. The plain tests at the end cover nesting depth, the class of an operand error
// and how statements are separated.
struct ValueCase {
    const char* script;
    const char* type;  // Util::getDataTypeString of the result
    DATA_FORM form;
    const char* text;  // getString of the result
};

// GoogleTest prints a parameter through this operator, so a failing row shows its script. It has
// to stay in the namespace of ValueCase to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const ValueCase& c) { return os << c.script; }

class ScriptValueTest : public ::testing::TestWithParam<ValueCase> {
protected:
    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_P(ScriptValueTest, GivesTheExpectedValue) {
    const ValueCase& c = GetParam();
    ConstantSP result = KalveroLib::execute(session, c.script);
    // ASSERT rather than EXPECT: the checks below dereference the result, so the test must end
    // here when it is null.
    ASSERT_TRUE(result);
    EXPECT_EQ(Util::getDataTypeString(result->getType()), c.type);
    EXPECT_EQ(result->getForm(), c.form);
    EXPECT_EQ(result->getString(), c.text);
}

// The spelling alone picks the type. 3000000000 is past the INT maximum of 2147483647 and becomes
// LONG; three fraction digits on a time give TIME, nine give NANOTIME; the suffix m makes 13:30m a
// MINUTE.
const ValueCase kLiterals[] = {
    {"42", "INT", DF_SCALAR, "42"},
    {"3000000000", "LONG", DF_SCALAR, "3000000000"},
    {"-7", "INT", DF_SCALAR, "-7"},
    {"2.5", "DOUBLE", DF_SCALAR, "2.5"},
    {"1e3", "DOUBLE", DF_SCALAR, "1000"},
    {"\"a\\\"b\"", "STRING", DF_SCALAR, "a\"b"},
    {"'single'", "STRING", DF_SCALAR, "single"},
    {"`sym", "SYMBOL", DF_SCALAR, "sym"},
    {"true", "BOOL", DF_SCALAR, "true"},
    {"false", "BOOL", DF_SCALAR, "false"},
    {"NULL", "VOID", DF_SCALAR, ""},
    {"2024.01.02", "DATE", DF_SCALAR, "2024.01.02"},
    {"2024.01M", "MONTH", DF_SCALAR, "2024.01M"},
    {"13:30:10.008", "TIME", DF_SCALAR, "13:30:10.008"},
    {"13:30m", "MINUTE", DF_SCALAR, "13:30m"},
    {"13:30:10", "SECOND", DF_SCALAR, "13:30:10"},
    {"2024.01.02T13:30:10", "DATETIME", DF_SCALAR, "2024.01.02T13:30:10"},
    {"2024.01.02T13", "DATEHOUR", DF_SCALAR, "2024.01.02T13"},
    {"2024.01.02T13:30:10.008", "TIMESTAMP", DF_SCALAR, "2024.01.02T13:30:10.008"},
    {"13:30:10.008000001", "NANOTIME", DF_SCALAR, "13:30:10.008000001"},
    {"2024.01.02T13:30:10.008000001", "NANOTIMESTAMP", DF_SCALAR, "2024.01.02T13:30:10.008000001"},
    {"2024.01.02:2024.01.05", "DATE", DF_PAIR, "2024.01.02 : 2024.01.05"},
    {"// comment\n/* block\n comment */ 5", "INT", DF_SCALAR, "5"},
};
// Rows are numbered by position in the generated test names, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Literals, ScriptValueTest, ::testing::ValuesIn(kLiterals));

// The elements decide the vector's type: 1 with 2.5 widens to DOUBLE, and NULL takes the type of
// its neighbours and prints as nothing between the commas. Elements with no common type, a nested
// vector, or no elements at all give ANY. A line break inside the brackets does not end the
// statement.
const ValueCase kVectors[] = {
    {"[1, 2, 3]", "INT", DF_VECTOR, "[1,2,3]"},
    {"[1, 2.5]", "DOUBLE", DF_VECTOR, "[1,2.5]"},
    {"[1, 3000000000]", "LONG", DF_VECTOR, "[1,3000000000]"},
    {"[1, NULL, 3]", "INT", DF_VECTOR, "[1,,3]"},
    {"[`a, `b]", "SYMBOL", DF_VECTOR, "[\"a\",\"b\"]"},
    {"[2024.01.02, 2024.01.03]", "DATE", DF_VECTOR, "[2024.01.02,2024.01.03]"},
    {"[1, \"a\"]", "ANY", DF_VECTOR, "[1,a]"},
    {"[[1, 2], 3]", "ANY", DF_VECTOR, "[[1,2],3]"},
    {"[]", "ANY", DF_VECTOR, "[]"},
    {"[1,\n 2]", "INT", DF_VECTOR, "[1,2]"},
};
INSTANTIATE_TEST_SUITE_P(Vectors, ScriptValueTest, ::testing::ValuesIn(kVectors));

// Rows are picked so that a wrong grouping changes the answer: 10 - 4 - 3 is 3 from the left but 9
// from the right. Integer division rounds down, so -7 / 2 is -4, and -7 % 3 is 2 because -7 = 3 *
// -3 + 2. In 1 + 1:2 * 2 the pair 1:2 is doubled to 2:4, then raised to 3:5. A null operand leaves
// the result null unless the other side settles it, as false does for `and`. The range 0:2 leaves
// out its end.
const ValueCase kOperators[] = {
    {"1 + 2 * 3", "INT", DF_SCALAR, "7"},
    {"(1 + 2) * 3", "INT", DF_SCALAR, "9"},
    {"10 - 4 - 3", "INT", DF_SCALAR, "3"},
    {"7 / 2", "INT", DF_SCALAR, "3"},
    {"-7 / 2", "INT", DF_SCALAR, "-4"},
    {"7 \\ 2", "DOUBLE", DF_SCALAR, "3.5"},
    {"-7 % 3", "INT", DF_SCALAR, "2"},
    {"6 & 3", "INT", DF_SCALAR, "2"},
    {"6 | 3", "INT", DF_SCALAR, "7"},
    {"6 ^ 3", "INT", DF_SCALAR, "5"},
    {"1 + 6 & 3", "INT", DF_SCALAR, "3"},
    {"1 = 1", "BOOL", DF_SCALAR, "true"},
    {"1 == 2", "BOOL", DF_SCALAR, "false"},
    {"1 != 2", "BOOL", DF_SCALAR, "true"},
    {"1 <> 1", "BOOL", DF_SCALAR, "false"},
    {"1 + 1 = 2", "BOOL", DF_SCALAR, "true"},
    {"2 lt 3", "BOOL", DF_SCALAR, "true"},
    {"3 le 3", "BOOL", DF_SCALAR, "true"},
    {"2 gt 3", "BOOL", DF_SCALAR, "false"},
    {"2024.01.03 ge 2024.01.02", "BOOL", DF_SCALAR, "true"},
    {"2 in [1, 2]", "BOOL", DF_SCALAR, "true"},
    {"[1, 5] in [1, 2]", "BOOL", DF_VECTOR, "[true,false]"},
    {"1 < 2 and 3 < 2", "BOOL", DF_SCALAR, "false"},
    {"1 < 2 or 3 < 2", "BOOL", DF_SCALAR, "true"},
    {"false and true or true", "BOOL", DF_SCALAR, "true"},
    // `not` binds like unary minus: (not 1) < 2.
    {"not 1 < 2", "BOOL", DF_SCALAR, "true"},
    {"not (1 < 2)", "BOOL", DF_SCALAR, "false"},
    {"not [true, false]", "BOOL", DF_VECTOR, "[false,true]"},
    {"[true, false, NULL] and [true, true, true]", "BOOL", DF_VECTOR, "[true,false,]"},
    {"[false, NULL] and NULL", "BOOL", DF_VECTOR, "[false,]"},
    {"[true, NULL] or NULL", "BOOL", DF_VECTOR, "[true,]"},
    {"1:3", "INT", DF_PAIR, "1 : 3"},
    // ':' binds tighter than '*' and '+'.
    {"1 + 1:2 * 2", "INT", DF_PAIR, "3 : 5"},
    {"-[1, 2]", "INT", DF_VECTOR, "[-1,-2]"},
    {"2 * -3", "INT", DF_SCALAR, "-6"},
    {"[1, 2, 3] * 2 + 1", "INT", DF_VECTOR, "[3,5,7]"},
    {"[10, 20, 30][1]", "INT", DF_SCALAR, "20"},
    {"[10, 20, 30][0:2]", "INT", DF_VECTOR, "[10,20]"},
    {"x = [1, 2, 3]; x[x > 1]", "INT", DF_VECTOR, "[2,3]"},
};
INSTANTIATE_TEST_SUITE_P(Operators, ScriptValueTest, ::testing::ValuesIn(kOperators));

struct ErrorCase {
    const char* script;
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.script; }

class ScriptErrorTest : public ::testing::TestWithParam<ErrorCase> {
protected:
    // The row that expects 'y' to be undefined relies on a session of its own.
    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_P(ScriptErrorTest, NamesThePosition) {
    const ErrorCase& c = GetParam();
    try {
        KalveroLib::execute(session, c.script);
        // Without this a script that runs to its end would pass the test.
        FAIL() << "no error";
    } catch (const RuntimeException& e) {
        // Wrapping what() in a string makes the macro compare characters instead of two pointers.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

const ErrorCase kErrors[] = {
    {"1 +", "Unexpected end of script at line 1, column 4."},
    {"x = 1\ny = (2", "Expected ')' but found end of script at line 2, column 7."},
    {"1 2", "Unexpected '2' at line 1, column 3."},
    {"a $ b", "Unexpected character '$' at line 1, column 3."},
    {"\"open", "Unterminated string at line 1, column 1."},
    {"2024.13.45", "Invalid temporal literal '2024.13.45' at line 1, column 1."},
    {"12abc", "Invalid number '12a' at line 1, column 1."},
    {"x = 1\n  y + 1", "Variable 'y' is not defined at line 2, column 3."},
    {"nofunc(1)", "Function 'nofunc' is not defined at line 1, column 1."},
    {"v = 1; v(2)", "'v' is not a function at line 1, column 8."},
    {"def f(a) { return a }\nf(1, 2, 3)", "Function f takes 1 argument but 3 were given at line 2, column 1."},
    {"def f(a, a) { return a }", "Duplicate parameter 'a' at line 1, column 11."},
    {"if ([true, false]) 1", "A condition must be a scalar at line 1, column 5."},
    {"[1, 2] + [1, 2, 3]", "add: the operands have different sizes (2 and 3) at line 1, column 1."},
};
INSTANTIATE_TEST_SUITE_P(Errors, ScriptErrorTest, ::testing::ValuesIn(kErrors));

// Running out of stack would end the whole test process, which EXPECT_THROW cannot catch, so the
// refusal has to come as an exception before that.
TEST(ScriptGrammar, DeepNestingIsRefusedNotACrash) {
    auto session = KalveroLib::createSession();
    const std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
    EXPECT_THROW(KalveroLib::execute(session, parens), RuntimeException);
    std::string blocks;
    // Each `if` is the body of the one before it, so this nests statements where the parentheses
    // above nest expressions.
    for (int i = 0; i < 100000; ++i) blocks += "if (true) ";
    EXPECT_THROW(KalveroLib::execute(session, blocks + "1"), RuntimeException);
    // Ordinary depths work.
    EXPECT_EQ(KalveroLib::execute(session, std::string(100, '(') + "2" + std::string(100, ')'))->getInt(), 2);
}

TEST(ScriptGrammar, OperandTypeErrorsKeepTheirClass) {
    auto session = KalveroLib::createSession();
    // EXPECT_THROW accepts this class or one derived from it, so rethrowing the error as an
    // unrelated class, say to add a position, would fail here.
    EXPECT_THROW(KalveroLib::execute(session, "\"a\" - 1"), IncompatibleTypeException);
}

TEST(ScriptGrammar, StatementsSeparateByNewlineOrSemicolon) {
    auto session = KalveroLib::createSession();
    // The line break inside the parentheses does not end the statement: b is 2, c becomes 2 + 1,
    // and the last statement's value is the result.
    EXPECT_EQ(KalveroLib::execute(session, "a = 1\nb = a + 1; c = (b +\n 1)\nc")->getInt(), 3);
    // An assignment gives the nothing value.
    EXPECT_TRUE(KalveroLib::execute(session, "d = 4")->isNothing());
    // An empty script still returns an object that can be asked isNothing, not a null pointer.
    EXPECT_TRUE(KalveroLib::execute(session, "")->isNothing());
}

}  // namespace
