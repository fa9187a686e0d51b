// Meta code: parseExpression/evaluate, calls built but not run, column
// references and aliases, operator expressions, queries built with `sql`
// and run with `eval` (group by, context by with a per-group sort and
// limit, filters), and the MetaCode, CaseWhen and table-joiner values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/meta_code.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::columnText;
using krvtest::runningSums;

namespace {

// Shared by the whole file and not reset by the fixture, so a test that reads it must set it to 0
// first.
int calls = 0;

// Gives ten times its argument and leaves a trace in calls, so a test can tell building a call
// from running it.
ConstantSP counted(Heap*, std::vector<ConstantSP>& args) {
    ++calls;
    return new Int(args[0]->getInt() * 10);
}

// Gives each test a session holding the table t, with four rows of symbol A and two of B
// interleaved. The mix matters: a result in input order differs from one in group order, so the
// tests can tell the two apart.
class ScriptMetaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Created with size 0 and room for 6, so the appends below fill it from row 0.
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, 6);
        for (const char* s : {"A", "B", "A", "A", "B", "A"}) sym->append(new String(DT_SYMBOL, s));
        const int seq[] = {1, 2, 3, 4, 5, 6};
        const double price[] = {10, 20, 11, 12, 21, 13};
        VectorSP seqCol = Util::createVector(DT_INT, 6, 0, true, 0, const_cast<int*>(seq));
        VectorSP priceCol = Util::createVector(DT_DOUBLE, 6, 0, true, 0, const_cast<double*>(price));
        session->setVariable("t", Util::createTable({"symbol", "seq", "price"},
                                                    {ConstantSP(sym), ConstantSP(seqCol), ConstantSP(priceCol)}));
        // Storing the functions as session variables lets scripts use them by bare name, as in
        // makeCall(counted, 4), and lets getFunctionDefByName find counted.
        session->setVariable("counted", Util::createSystemFunction("counted", &counted, 1, 1, true));
        session->setVariable("running", Util::createSystemFunction("running", &runningSums, 1, 1, true));
    }
    ConstantSP run(const std::string& s) { return KalveroLib::execute(session, s); }
    // Lets a test call OperatorImp directly against the same variables its scripts see.
    Heap* heap() { return session->getHeap(); }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptMetaTest, ParseExpressionAndEvaluate) {
    std::vector<ConstantSP> text{new String("1 + 2")};
    ConstantSP code = OperatorImp::parseExpression(heap(), text);
    EXPECT_EQ(code->getType(), DT_CODE);
    EXPECT_EQ(code->getString(), "1 + 2");
    std::vector<ConstantSP> codeArg{code};
    EXPECT_EQ(OperatorImp::evaluate(heap(), codeArg)->getInt(), 3);

    // The default for b makes it optional, so the evaluated function needs at least one argument.
    std::vector<ConstantSP> fn{new String("def (a, b=1) { return a + b }")};
    std::vector<ConstantSP> fnCode{OperatorImp::parseExpression(heap(), fn)};
    ConstantSP f = OperatorImp::evaluate(heap(), fnCode);
    EXPECT_EQ(f->getType(), DT_FUNCTIONDEF);
    EXPECT_EQ(dynamic_cast<FunctionDef*>(f.get())->getMinParamCount(), 1);

    // Incomplete text fails while it is parsed, before there is any code to evaluate.
    std::vector<ConstantSP> bad{new String("1 +")};
    EXPECT_THROW(OperatorImp::parseExpression(heap(), bad), RuntimeException);
    // A variable reference resolves when evaluated, not when parsed.
    std::vector<ConstantSP> name{new String("later")};
    // Parsed before the variable exists; the value 8 is set only on the next line and is still
    // found.
    std::vector<ConstantSP> ref{OperatorImp::parseExpression(heap(), name)};
    session->setVariable("later", new Int(8));
    EXPECT_EQ(OperatorImp::evaluate(heap(), ref)->getInt(), 8);
}

TEST_F(ScriptMetaTest, MakeCallIsBuiltNotRun) {
    calls = 0;
    // The script's value is that of its last statement, so the trailing c returns the code itself.
    ConstantSP code = run("c = makeCall(counted, 4); c");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(code->getString(), "counted(4)");
    EXPECT_EQ(run("eval(c)")->getInt(), 40);
    EXPECT_EQ(calls, 1);
    // Code arguments run with the call.
    EXPECT_EQ(run("x = 2; eval(makeCall(counted, parseExpr(\"x + 1\")))")->getInt(), 30);
    // The first argument must be a function; the integer 1 is refused when the call is built.
    std::vector<ConstantSP> notAFunction{new Int(1), new Int(2)};
    EXPECT_THROW(OperatorImp::makeCall(heap(), notAFunction), RuntimeException);
}

TEST_F(ScriptMetaTest, OperatorExpressions) {
    // Each case gives a script that builds code, the text that code prints as, and the text of its
    // value. Parentheses are printed where an operand is itself an operation, as in (1 + 2) * 3.
    // The suffix in an operator's name is its operand count: "-_1" negates and "-_2" subtracts.
    // The four backslashes in C++ reach the script as two, which its own string escape turns into
    // one.
    struct Case {
        const char* script;
        const char* text;
        const char* value;
    } cases[] = {
        {"binaryExpr(parseExpr(\"a\"), 3, \"*\")", "a * 3", "12"},
        {"binaryExpr(binaryExpr(1, 2, \"+\"), 3, \"*\")", "(1 + 2) * 3", "9"},
        {"binaryExpr(7, 2, funcByName(\"\\\\_2\"))", "7 \\ 2", "3.5"},
        {"expr(1, funcByName(\"-_2\"), 3)", "1 - 3", "-2"},
        {"expr(funcByName(\"-_1\"), parseExpr(\"a\"))", "-a", "-4"},
        {"binaryExpr(parseExpr(\"a\"), 4, \">=\")", "a >= 4", "true"},
    };
    // The code prints the name a but evaluates with this value, so a * 3 gives 12 and -a gives -4.
    run("a = 4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ConstantSP code = run(c.script);
        EXPECT_EQ(code->getString(), c.text);
        std::vector<ConstantSP> args{code};
        EXPECT_EQ(OperatorImp::evaluate(heap(), args)->getString(), c.value);
    }
    // Operators are looked up with their operand count, while abs and pow go by their plain names.
    for (const char* name : {"-_1", "+_2", "-_2", "*_2", "\\_2", "/_2", "%_2", "<_2", "<=_2", "==_2", "!=_2", ">_2",
                             ">=_2", "&_2", "^_2", "|_2", "abs", "pow"}) {
        EXPECT_TRUE(KalveroLib::getBuiltin(name)) << name;
    }
}

TEST_F(ScriptMetaTest, ColumnReferencesAndAliases) {
    std::vector<ConstantSP> one{new String("price")};
    ConstantSP col = OperatorImp::sqlCol(heap(), one);
    EXPECT_EQ(col->getString(), "price");
    std::vector<ConstantSP> aliasArgs{col, new String("p")};
    EXPECT_EQ(OperatorImp::sqlColAlias(heap(), aliasArgs)->getString(), "price as p");
    // The table qualifier is the fourth argument; the void values skip the two before it.
    std::vector<ConstantSP> qualified{new String("x"), Expression::void_, Expression::void_, new String("t")};
    EXPECT_EQ(OperatorImp::sqlCol(heap(), qualified)->getString(), "t.x");
    // Over dictionary-like lists: one aliased column per pair.
    ConstantSP many = run("sqlColAlias(sqlCol([\"seq\", \"price\"]), [\"s\", \"p\"])");
    ASSERT_EQ(many->size(), 2);
    EXPECT_EQ(many->get(1)->getString(), "price as p");
    // Two columns with one alias is an error: lists of columns and aliases must have equal
    // lengths.
    EXPECT_THROW(run("sqlColAlias(sqlCol([\"seq\", \"price\"]), [\"s\"])"), RuntimeException);
}

TEST_F(ScriptMetaTest, SqlSelectAllWithFilter) {
    ConstantSP r = run("eval(sql(sqlCol(\"*\"), t, parseExpr(\"price > 11\")))");
    // The prices are 10, 20, 11, 12, 21, 13. The comparison is strict, so the row priced 11 is
    // left out along with the one priced 10.
    EXPECT_EQ(columnText(r, "seq"), "[2,4,5,6]");
    // Several conditions must all hold.
    ConstantSP both = run("eval(sql(sqlCol(\"*\"), t, [parseExpr(\"price > 11\"), parseExpr(\"symbol = `A\")]))");
    // Of the rows 2, 4, 5 and 6 that pass the price condition, 2 and 5 belong to B and drop out.
    EXPECT_EQ(columnText(both, "seq"), "[4,6]");
}

TEST_F(ScriptMetaTest, SqlGroupByGivesOneRowPerGroup) {
    // The empty third argument means no filter. The final 1 asks for group by; the queries below
    // that pass 0 there get context by.
    ConstantSP q = run("sql(sqlColAlias(makeCall(max, sqlCol(\"price\")), \"top\"), t, , sqlCol(\"symbol\"), 1)");
    // The table is a value here; a named table would show its name.
    EXPECT_EQ(q->getString(), "select max(price) as top from table group by symbol");
    ConstantSP r = run("eval(" + std::string("sql(sqlColAlias(makeCall(max, sqlCol(\"price\")), \"top\"), t, , "
                                             "sqlCol(\"symbol\"), 1)") +
                       ")");
    EXPECT_EQ(columnText(r, "symbol"), "[\"A\",\"B\"]");
    // A has the prices 10, 11, 12 and 13, so its maximum is 13; B has 20 and 21.
    EXPECT_EQ(columnText(r, "top"), "[13,21]");
}

TEST_F(ScriptMetaTest, SqlContextByKeepsInputRowsAndComputesWithinGroups) {
    ConstantSP r = run(
        "eval(sql([sqlCol(\"symbol\"), sqlColAlias(makeCall(running, sqlCol(\"price\")), \"cum\")], t, , "
        "sqlCol(\"symbol\"), 0))");
    EXPECT_EQ(columnText(r, "symbol"), "[\"A\",\"B\",\"A\",\"A\",\"B\",\"A\"]");
    // The sums run separately, 10, 21, 33, 46 for A and 20, 41 for B, and each value goes back to
    // the row it came from.
    EXPECT_EQ(columnText(r, "cum"), "[10,20,21,33,41,46]");
}

TEST_F(ScriptMetaTest, SqlLastRowsPerGroupInInputOrder) {
    // csort seq descending with limit 2: each symbol's last two rows, in input order.
    ConstantSP r = run(
        "eval(sql([sqlCol(\"symbol\"), sqlCol(\"seq\")], t, , sqlCol(\"symbol\"), 0, sqlCol(\"seq\"), 0, , , , 2))");
    // The 0 after the sort column means descending. A's rows sort to 6, 4, 3, 1 and B's to 5, 2;
    // the limit keeps 6 and 4, and 5 and 2, which then return in input order.
    EXPECT_EQ(columnText(r, "seq"), "[2,4,5,6]");
    // Ordered result.
    ConstantSP ordered = run("eval(sql(sqlCol(\"seq\"), t, , , , , , , sqlCol(\"price\")))");
    // The ninth argument orders the whole result: by price the rows run 10, 11, 12, 13, 20, 21.
    EXPECT_EQ(columnText(ordered, "seq"), "[1,3,4,6,2,5]");
}

TEST_F(ScriptMetaTest, SqlArgumentShapesOfTheBacktests) {
    // Filter: (select all, table, condition, void x 4, host expressions) - the last one is the host's.
    ConstantSP filtered = run("eval(sql(sqlCol(\"*\"), t, parseExpr(\"symbol = `B\"), , , , , "
                              "[parseExpr(\"seq\"), parseExpr(\"price\")]))");
    // The list in the eighth place does not alter the result: the filter alone picks B's two rows.
    EXPECT_EQ(columnText(filtered, "seq"), "[2,5]");
    // Nine arguments: per-row values within each symbol, then ordered.
    ConstantSP ordered = run("eval(sql([sqlCol(\"symbol\"), sqlColAlias(makeCall(running, sqlCol(\"price\")), "
                             "\"cum\")], t, , sqlCol(\"symbol\"), 0, , , , sqlCol(\"symbol\")))");
    EXPECT_EQ(columnText(ordered, "symbol"), "[\"A\",\"A\",\"A\",\"A\",\"B\",\"B\"]");
    // The sums are computed within each symbol before the ordering moves the rows, so A's four
    // come first and then B's two, each still in input order.
    EXPECT_EQ(columnText(ordered, "cum"), "[10,21,33,46,20,41]");
    // A per-group sort column without a grouping column is refused when the query is built.
    EXPECT_THROW(run("sql(sqlCol(\"*\"), t, , , , sqlCol(\"seq\"))"), RuntimeException);
}

// The backtests' batch indicator computation, call by call with the argument
// values it passes: a metric per symbol in input order, each symbol's last
// rows as the retained window (without the row numbers), and the rows of the
// last days. The input table is never changed.
class BatchIndicatorFlow : public ScriptMetaTest {
protected:
    // Runs a function by name on ready-made values instead of script text, so tables and code
    // objects can be passed as they are.
    ConstantSP call(const std::string& name, std::vector<ConstantSP> args) {
        return KalveroLib::execute(session, name, args);
    }
    static ConstantSP text(const std::string& s) { return new String(s); }
    // Stands for an argument left empty, as between two commas in a script.
    static ConstantSP none() { return new Void(); }
    // The input's columns (shared) plus rowNo 0..n-1.
    static TableSP withRowNo(const ConstantSP& input) {
        auto* t = static_cast<Table*>(input.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < t->columns(); ++c) {
            names.push_back(t->getColumnName(c));
            // The column vectors are shared with the input, so changing one in place would change
            // the input too.
            columns.push_back(t->getColumn(c));
        }
        names.push_back("rowNo");
        columns.push_back(Util::createIndexVector(0, t->rows()));
        return Util::createTable(names, columns);
    }
};

TEST_F(BatchIndicatorFlow, QueriesOfTheBacktests) {
    VectorSP stamps = Util::createVector(DT_TIMESTAMP, 0, 6);
    for (const char* ts : {"2024.01.01T09:30:00.000", "2024.01.01T09:31:00.000", "2024.01.02T09:30:00.000",
                           "2024.01.02T09:31:00.000", "2024.01.03T09:30:00.000", "2024.01.03T09:31:00.000"}) {
        stamps->append(Timestamp::parseTimestamp(ts));
    }
    // symbol A B A A B A, price 10 20 11 12 21 13 (from the fixture's t), one row a minute or day apart.
    auto* fixture = static_cast<Table*>(run("t").get());
    TableSP quotes = Util::createTable({"symbol", "timestamp", "price"},
                                       {fixture->getColumn(0), ConstantSP(stamps), fixture->getColumn(2)});
    // The text is compared again at the end to show that none of the queries altered the input.
    const std::string before = quotes->getString();

    ConstantSP symbolExpr = call("parseExpr", {text("symbol")});
    ConstantSP rowNoExpr = call("parseExpr", {text("rowNo")});
    DictionarySP metrics = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    metrics->set(text("ma2"), call("parseExpr", {text("mavg(price, 2)")}));
    metrics->set(text("time"), call("parseExpr", {text("timestamp")}));
    // The symbol is wrapped in a one-element list so that join can put it in front of the aliased
    // metrics.
    VectorSP symbolList = Util::createVector(DT_ANY, 1);
    symbolList->set(0, symbolExpr);
    // Code and names are paired by position, so values() and keys() must come out in the same
    // order. The checks below read columns by name, so which metric comes first does not matter.
    ConstantSP aliased = call("sqlColAlias", {metrics->values(), metrics->keys()});
    ConstantSP selectList = call("flatten", {call("join", {symbolList, aliased})});

    // One row per input row, in input order; the metric within each symbol.
    ConstantSP query = call("sql", {selectList, withRowNo(quotes), none(), symbolExpr, new Int(0), none(), none(),
                                    none(), rowNoExpr});
    ConstantSP result = call("eval", {query});
    EXPECT_EQ(columnText(result, "symbol"), "[\"A\",\"B\",\"A\",\"A\",\"B\",\"A\"]");
    // The average needs two prices of the same symbol, so each symbol's first row is null. A then
    // gives 10.5, 11.5 and 12.5, and B gives 20.5.
    EXPECT_EQ(columnText(result, "ma2"), "[,,10.5,11.5,20.5,12.5]");
    EXPECT_EQ(columnText(result, "time"), stamps->getString());

    // The retained window: each symbol's last two rows, in input order, without rowNo.
    ConstantSP window = call("eval", {call("sql", {call("sqlCol", {text("*")}), withRowNo(quotes), none(), symbolExpr,
                                                   new Int(0), rowNoExpr, new Int(0), none(), rowNoExpr, none(),
                                                   new Int(2)})});
    // rowNo was needed only to sort and to restore the order; without it the window has the
    // input's three columns again.
    window = call("dropColumns!", {window, text("rowNo")});
    // A keeps 12 and 13, and B keeps 20 and 21; in input order that is 20, 12, 21, 13.
    EXPECT_EQ(columnText(window, "price"), "[20,12,21,13]");
    EXPECT_EQ(static_cast<Table*>(window.get())->columns(), 3);
    // Appending the input to the window checks that the window still accepts rows of the input's
    // layout.
    std::vector<ConstantSP> more{quotes};
    INDEX added = 0;
    std::string error;
    ASSERT_TRUE(static_cast<Table*>(window.get())->append(more, added, error)) << error;

    // The rows of the last day before the latest date.
    ConstantSP latest = call("date", {call("max", {call("at", {quotes, text("timestamp")})})});
    ConstantSP first = call("temporalAdd", {latest, new Int(-1), text("d")});
    // The date goes into the condition as text and is then parsed. Compared with a timestamp it
    // counts from midnight, so the 09:30 row of 2024.01.02 is kept.
    ConstantSP condition = call("parseExpr", {text("timestamp ge " + first->getString())});
    EXPECT_EQ(condition->getString(), "timestamp ge 2024.01.02");
    ConstantSP recent = call("eval", {call("sql", {call("sqlCol", {text("*")}), quotes, condition})});
    // The two rows of 2024.01.01, priced 10 and 20, fall before the bound; the other four remain.
    EXPECT_EQ(columnText(recent, "price"), "[11,12,21,13]");

    EXPECT_EQ(quotes->getString(), before);
    // withRowNo adds its column to a new table, so quotes still has three.
    EXPECT_EQ(quotes->columns(), 3);
}

TEST_F(ScriptMetaTest, MetaCodeWrapsAValue) {
    // The wrapper takes a plain value as well as parsed code; its printed form sets the content
    // between angle brackets, and evaluating it gives the content's value.
    MetaCode one(new Int(1));
    EXPECT_EQ(one.getString(), "< 1 >");
    EXPECT_EQ(one.getType(), DT_CODE);
    EXPECT_EQ(one.evaluate(heap())->getInt(), 1);
    std::vector<ConstantSP> text{new String("2 * 21")};
    ConstantSP code = OperatorImp::parseExpression(heap(), text);
    ConstantSP meta(new MetaCode(code));
    EXPECT_EQ(meta->getString(), "< 2 * 21 >");
    // The pointers are compared: getCode hands back the very object that was wrapped, not a copy.
    EXPECT_EQ(static_cast<MetaCode*>(meta.get())->getCode().get(), code.get());
    std::vector<ConstantSP> args{meta};
    EXPECT_EQ(OperatorImp::evaluate(heap(), args)->getInt(), 42);
}

TEST_F(ScriptMetaTest, CaseWhenChoosesTheFirstMatchingBranch) {
    session->setVariable("v", Util::createIndexVector(0, 5));
    ConstantSP conditions = run("[parseExpr(\"v < 2\"), parseExpr(\"v < 4\")]");
    ConstantSP values = run("[100, 200]");
    CaseWhen cw(conditions, values, new Int(-1));
    // v is 0 to 4. The values 0 and 1 satisfy both conditions and take the first branch, 2 and 3
    // take the second, and 4 matches neither and gets the default.
    EXPECT_EQ(cw.evaluate(heap())->getString(), "[100,100,200,200,-1]");
    EXPECT_EQ(cw.getString(), "case when v < 2 then 100 when v < 4 then 200 else -1 end");
    // The lengths are not compared: the extra value is ignored.
    CaseWhen shorter(run("[parseExpr(\"v < 2\")]"), values, new Int(0));
    // With one condition, 200 is never chosen, and 2, 3 and 4 fall through to the default 0.
    EXPECT_EQ(shorter.evaluate(heap())->getString(), "[100,100,0,0,0]");
}

TEST_F(ScriptMetaTest, CaseWhenAmongQueryColumnsReadsTheRows) {
    // price: 10 20 11 12 21 13. A session variable of a column's name must not
    // stand in for the column.
    session->setVariable("price", new Double(1000));
    ConstantSP conditions = run("[parseExpr(\"price > 12\"), parseExpr(\"price > 10.5\")]");
    // Read from the rows, the bands are 0, 2, 1, 1, 2, 2; the price of 12 gets 1 because it is not
    // above 12. Had the session variable 1000 been used instead, every row would get 2.
    session->setVariable("cw", new MetaCode(new CaseWhen(conditions, run("[2, 1]"), new MetaCode(new Int(0)))));
    struct Case {
        const char* query;
        const char* column;
        const char* expected;
    };
    // The same expression is used as a selected column, inside a filter, inside an aggregate and
    // inside a running sum. For the average, A's bands 0, 1, 1, 2 give 1 and B's 2, 2 give 2. The
    // running sums are 0, 1, 2, 4 for A and 2, 4 for B, set back into input order.
    const Case cases[] = {
        {"sql([sqlCol(\"seq\"), sqlColAlias(cw, \"band\")], t)", "band", "[0,2,1,1,2,2]"},
        {"sql(sqlCol(\"seq\"), t, makeCall(eq, cw, 2))", "seq", "[2,5,6]"},
        {"sql(sqlColAlias(makeCall(avg, cw), \"m\"), t, , sqlCol(\"symbol\"), 1)", "m", "[1,2]"},
        {"sql([sqlCol(\"seq\"), sqlColAlias(makeCall(running, cw), \"c\")], t, , sqlCol(\"symbol\"), 0)", "c",
         "[0,2,1,2,4,4]"},
    };
    for (const Case& c : cases) {
        ConstantSP r = run("eval(" + std::string(c.query) + ")");
        EXPECT_EQ(columnText(r, c.column), c.expected) << c.query;
    }
    session->undefine("price", Constant::VAR, 0);
}

TEST_F(ScriptMetaTest, TableJoinerCodeRunsWhenEvaluated) {
    static const TableJoinerFactoryImp factory;
    calls = 0;
    std::vector<ConstantSP> args{run("parseExpr(\"3 + 4\")")};
    // The argument is passed as code and stays code: the joiner prints 3 + 4, not 7, and counted
    // has not run.
    ConstantSP joiner = factory.create("counted", session->getFunctionDefByName("counted"), args);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(joiner->getString(), "counted(3 + 4)");
    std::vector<ConstantSP> evalArgs{joiner};
    // The argument is evaluated first, 3 + 4 = 7, and counted multiplies it by ten.
    EXPECT_EQ(OperatorImp::evaluate(heap(), evalArgs)->getInt(), 70);
    // An empty function pointer is refused at creation, not left to fail when evaluated.
    EXPECT_THROW(factory.create("nope", FunctionDefSP(), args), RuntimeException);
}

TEST_F(ScriptMetaTest, CodeInContainers) {
    ConstantSP list = run("[parseExpr(\"1 + 1\"), sqlCol(\"price\")]");
    // A list literal of code objects becomes a vector of mixed type and does not evaluate its
    // elements.
    EXPECT_EQ(list->getType(), DT_ANY);
    EXPECT_EQ(list->get(0)->getType(), DT_CODE);
    // An element taken out of such a list is still code that eval can run.
    EXPECT_EQ(run("eval(([parseExpr(\"1 + 1\")])[0])")->getInt(), 2);
}

}  // namespace
