// The reactive state engine: every supported function (and nested metrics)
// over random data with nulls and 20 keys, appended in random pieces, equals
// `context by` over the whole table; the filter; the backtests' nine-argument
// call; lookup, drop and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krv/expression.h"
#include "krv/kalvero_lib.h"
#include "krv/meta_code.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/stream/reactive_state_engine.h"
#include "krv/stream_engine.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"


using namespace krv;
using krvtest::errorOf;

namespace {

// Compares the engine, which gets its rows in pieces and keeps a state per key, with `context by`,
// which sees the whole table at once. A typical test runs the metric as a query, creates an engine
// with an empty output table, feeds it through appendInPieces and hands both columns to
// expectSame. Engine names start with rse_ so that TearDown can find those a failed test left
// behind.
class ReactiveStateTest : public ::testing::Test {
protected:
    // 1500 rows over 20 keys, about 75 rows per key. The fixed seed makes each run use the same
    // data.
    void SetUp() override { table_ = randomTable(1500, 20, 7); }
    void TearDown() override {
        // The manager is shared by the whole process and refuses a name already in use. A test
        // that an ASSERT ended before its own remove would otherwise make later tests with that
        // name fail too.
        for (const std::string& name : StreamEngineManager::instance().getNames()) {
            if (name.rfind("rse_", 0) == 0) StreamEngineManager::instance().remove(name);
        }
    }

    ConstantSP run(const std::string& script, const TableSP& t = TableSP()) {
        // Scripts see the table as t: the one passed in, or the fixture's when none is given.
        return KalveroLib::execute(session_, script, {{"t", t ? t : table_}});
    }
    // Parses the text into metacode. The text is placed inside a double-quoted script string, so
    // it must not hold double quotes itself.
    ConstantSP code(const std::string& text) { return run("parseExpr(\"" + text + "\")"); }

    // sym SYMBOL (20 keys), k2 INT (2 values), price DOUBLE and qty INT, both with nulls.
    static TableSP randomTable(int rows, int keys, unsigned seed, const std::string& prefix = "S") {
        std::mt19937 rng(seed);
        std::vector<std::string> sym;
        std::vector<int> k2, qty;
        std::vector<double> price;
        for (int i = 0; i < rows; ++i) {
            sym.push_back(prefix + std::to_string(rng() % keys));
            k2.push_back(static_cast<int>(rng() % 2));
            // About one price in ten is null and the others run from 50 to 149.99, so a condition
            // such as price > 100 is true for about half of them. Quantities, null one time in
            // eight, run from -100 to 399, which gives sums and filters both signs.
            price.push_back(rng() % 10 == 0 ? NULL_DOUBLE : 50 + static_cast<double>(rng() % 10000) / 100.0);
            qty.push_back(rng() % 8 == 0 ? NULL_INT : static_cast<int>(rng() % 500) - 100);
        }
        VectorSP qtyCol = krvtest::ints(qty);
        // The nulls were put in as plain marker values, so the flag that says the column may hold
        // nulls is set by hand, here and for price.
        qtyCol->setNullFlag(true);
        VectorSP priceCol = krvtest::doubles(price);
        priceCol->setNullFlag(true);
        return Util::createTable({"sym", "k2", "price", "qty"},
                                 {krvtest::strings(sym, DT_SYMBOL), krvtest::ints(k2), priceCol, qtyCol});
    }

    // Rows [start, start + length) of the table.
    static TableSP slice(const TableSP& t, INDEX start, INDEX length) {
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (INDEX c = 0; c < t->columns(); ++c) {
            names.push_back(t->getColumnName(c));
            cols.push_back(static_cast<Vector*>(t->getColumn(c).get())->getSubVector(start, length));
        }
        return Util::createTable(names, cols);
    }

    // Appends the table in random pieces (1 to 97 rows) through appendMsg.
    void appendInPieces(const ConstantSP& engine, const TableSP& t, unsigned seed) {
        // A piece is 1 to 97 rows, capped at what is left, so the last one ends exactly at the
        // table's end. Callers pass a new seed for each metric, so the cuts fall in other places
        // each time and state is carried over at many different rows.
        std::mt19937 rng(seed);
        for (INDEX start = 0; start < t->rows();) {
            INDEX len = std::min<INDEX>(t->rows() - start, 1 + static_cast<INDEX>(rng() % 97));
            std::vector<ConstantSP> args{engine, slice(t, start, len)};
            KalveroLib::execute(session_, "appendMsg", args);
            start += len;
        }
    }

    // Arguments go by position: name, metrics, dummy table, output table, key columns, then
    // optionally filter, snapshot directory, snapshot interval and keepOrder. To give a later one,
    // the optional ones before it have to be filled with void.
    ConstantSP create(std::vector<ConstantSP> args) {
        return KalveroLib::execute(session_, "createReactiveStateEngine", args);
    }

    // Element i of both vectors is the same value (type, null, bits for doubles).
    static void expectSame(const ConstantSP& got, const ConstantSP& want, const std::string& what) {
        // Size first, then row by row: null must meet null, and a pair of nulls is not compared
        // further. Other types than floating ones are compared as text, so an INT and a LONG of
        // the same value pass. A failed ASSERT ends this helper, not the test that called it.
        ASSERT_EQ(got->size(), want->size()) << what;
        for (INDEX i = 0; i < got->size(); ++i) {
            ASSERT_EQ(got->isNull(i), want->isNull(i)) << what << " row " << i;
            if (want->isNull(i)) continue;
            if (want->getCategory() == FLOATING) {
                double a = got->getDouble(i), b = want->getDouble(i);
                // Compares bits, not values, so a difference in the last place of rounding fails,
                // and so does 0.0 against -0.0. The engine must therefore do its arithmetic in the
                // same order as the query.
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << " row " << i << ": " << a << " vs " << b;
            } else {
                ASSERT_EQ(got->getString(i), want->getString(i)) << what << " row " << i;
            }
        }
    }

    // The engine's row of the reactive engines' statistics, column -> text ("null" for a null).
    static std::map<std::string, std::string> statOf(const std::string& engine) {
        // An engine that is not listed gives an empty map, and reading a column from that gives an
        // empty text.
        std::vector<ConstantSP> none;
        ConstantSP all = OperatorImp::getStreamEngineStat(nullptr, none);
        ConstantSP kind = all->getMember(new String("ReactiveStreamEngine"));
        auto* t = static_cast<Table*>(kind.get());
        std::map<std::string, std::string> out;
        for (INDEX r = 0; r < t->rows(); ++r) {
            if (t->getColumn(0)->getString(r) != engine) continue;
            for (INDEX c = 0; c < t->columns(); ++c) {
                ConstantSP col = t->getColumn(c);
                // A null STRING stays an empty text, while a null of another type becomes "null".
                // That is why the checks expect "" for snapshotDir but "null" for
                // snapshotInterval.
                out[t->getColumnName(c)] = col->isNull(r) && col->getType() != DT_STRING ? "null" : col->getString(r);
            }
        }
        return out;
    }

    static ConstantSP column(const ConstantSP& table, const std::string& name) {
        auto* t = static_cast<Table*>(table.get());
        // The returned pointer shares the column with the table. It is not a copy: writing through
        // it changes the table, and it stays valid when a temporary table from run() goes away.
        return t->getColumn(t->getColumnIndex(name));
    }

    // A fresh session for each test, so functions that one test defines with def do not reach the
    // next.
    SmartPointer<Session> session_ = KalveroLib::createSession();
    TableSP table_;
};

TEST_F(ReactiveStateTest, EveryFunctionMatchesContextByHoweverSplit) {
    // Each metric gets an engine of its own. The windows of 1 check the shortest case and those of
    // 100000000 can never fill, as they are far longer than the whole table.
    const char* cases[] = {
        "mavg(price, 3)", "mavg(price, 1)", "msum(price, 5)", "msum(qty, 20)", "mcount(price, 4)",
        "mstd(price, 3)", "mstd(qty, 20)", "mvar(price, 6)", "mmax(price, 4)", "mmax(price, 1)",
        "mmin(qty, 7)", "mmax(price, 50)", "mmin(price, 100000000)", "mavg(price, 100000000)", "mfirst(price, 40)",
        "mfirst(price, 3)", "mfirst(price, 1)", "mlast(price, 3)", "ema(price, 5)",
        "ema(qty, 1)", "prev(price)", "prev(qty)", "prev(sym)", "move(price, 3)", "move(qty, 30)",
        "deltas(price)", "deltas(qty)", "ratios(price)", "percentChange(price)", "cumsum(price)",
        "cumsum(qty)", "cumavg(price)", "cummax(price)", "cummin(qty)", "cumcount(price)",
        // nested metrics and expressions around the state
        "mavg(deltas(price), 3)", "price - prev(price) * 2", "cumsum(mmax(price, 3)) + qty",
        "iif(isNull(price), 0.5, msum(price, 2))", "ema(abs(price - 100), 4)", "mstd(cumsum(qty), 5)",
        "prev(prev(price)) / mavg(price, 2)", "1", "price * 2", "cumsum(1)", "mavg(2.5, 1)", "deltas(2)",
        // recursive states, minPeriods, decimals
        "ewmMean(price, 0.5)", "ewmVar(price, , 3, , , 2, false)", "ewmStd(qty, 1.0, , , , 1, true, true)",
        "ewmCov(price, qty, , , 2.0)", "ewmCorr(price, qty, 0.5)", "topRange(price)", "lowRange(qty)",
        "conditionalIterate(price > 100, price, cumsum)", "conditionalIterate(price > 100, qty, cummax)",
        "conditionalIterate(price > 100, price, cumavg)", "msum(price, 5, 2)", "mmax(qty, 4, 1)",
        "mstd(price, 6, 3)", "double(msum(decimal64(price, 2), 4))", "double(mmax(decimal64(price, 2), 3))",
        "double(mfirst(decimal64(price, 2), 3))", "double(prev(decimal64(price, 2)))",
        "double(move(decimal64(price, 2), 2))",
        // technical moving averages
        "sma(price, 4)", "wma(qty, 5)", "trima(price, 6)", "dema(price, 3)", "tema(qty, 2)", "t3(price, 3, 0.5)",
        "kama(price, 4)", "ma(price, 5, 3)", "ma(price, 5, 7)", "gema(qty, 3, 0.4)", "wilder(price, 4)",
    };
    unsigned seed = 11;
    for (const char* metric : cases) {
        ConstantSP want = column(run(std::string("select ") + metric + " as v from t context by sym"), "v");
        // The output column takes the type the query gave, which differs by metric: prev(sym) is a
        // SYMBOL, for example. expectSame then compares values that went through no conversion.
        TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, want->getType()}, 0, 0);
        std::string name = "rse_case";
        // getInstance(0) gives a table of the same columns without rows, which is enough to
        // describe the messages to come.
        ConstantSP engine = create({new String(name), code(metric), table_->getInstance(0), output, new String("sym")});
        appendInPieces(engine, table_, ++seed);
        expectSame(column(output, "v"), want, metric);
        // The output must also keep the order of the input rows, not grouped by key, or the values
        // would sit beside the wrong symbols.
        expectSame(column(output, "sym"), column(table_, "sym"), metric);
        StreamEngineManager::instance().remove(name);
    }
}

// A batch that a metric refuses leaves every state as it was: the engine
// computes every stateful function before the refusing one, fed a batch
// with a bad row, then the same rows without it, and each output equals
// `context by` over the good rows, bit for bit.
TEST_F(ReactiveStateTest, ARefusedBatchLeavesEveryStateAsItWas) {
    // A metric that fails on demand: adding a string to a number raises the "incompatible" error
    // when the batch holds -5000, a value randomTable cannot produce. Otherwise it is a plain
    // cumsum, so it can be compared like the others.
    run("def check(x) { if (sum(x == -5000) > 0) return x + \"x\"; return cumsum(x) }");
    // check has to stay last. The metrics before it have then already worked through the bad batch
    // when it fails, so their states are ones that must be put back.
    const std::vector<std::string> metrics = {
        "mavg(price, 3)", "msum(price, 40)", "msum(qty, 20)", "mcount(price, 4)", "mstd(price, 3)",
        "mvar(price, 40)", "mmax(price, 4)", "mmin(qty, 7)", "mfirst(price, 40)", "mfirst(qty, 3)",
        "mlast(price, 3)", "ema(price, 5)", "prev(price)", "prev(sym)", "move(qty, 30)", "deltas(qty)",
        "cumsum(price)", "cumsum(qty)", "cumavg(price)", "cummax(price)", "cummin(qty)", "cumcount(price)",
        "ewmMean(price, 0.5)", "ewmCov(price, qty, 0.5)", "topRange(price)", "lowRange(price)",
        "conditionalIterate(price > 100, price, cumsum)", "double(msum(decimal64(price, 2), 4))", "msum(price, 5, 2)",
        "mskew(price, 5)", "sma(price, 4)", "wma(price, 30)", "trima(qty, 7)", "dema(price, 3)", "tema(price, 4)",
        "t3(qty, 3)", "kama(price, 10)", "ma(price, 2, 7)", "check(price)"};
    VectorSP codes = Util::createVector(DT_ANY, 0, static_cast<INDEX>(metrics.size()));
    std::vector<std::string> names{"sym"};
    std::vector<DATA_TYPE> types{DT_SYMBOL};
    std::vector<ConstantSP> wants;
    for (size_t i = 0; i < metrics.size(); ++i) {
        // The expected columns come from the whole undamaged table, so they hold what the engine
        // should give had the refused batch never come.
        codes->append(code(metrics[i]));
        wants.push_back(column(run("select " + metrics[i] + " as v from t context by sym"), "v"));
        names.push_back("m" + std::to_string(i));
        types.push_back(wants.back()->getType());
    }
    TableSP output = Util::createTable(names, types, 0, 0);
    ConstantSP engine = create({new String("rse_refused"), codes, table_->getInstance(0), output, new String("sym")});
    appendInPieces(engine, slice(table_, 0, 700), 5);
    // Rows 700 to 759 with one price far below the others: refused by check.
    TableSP bad = slice(table_, 700, 60);
    // The bad value must not reach table_, whose rows 700 to 759 are sent again below as good
    // ones. The price is therefore changed in a value taken from the slice, and a new table is
    // built around it.
    VectorSP price = static_cast<Vector*>(bad->getColumn(2)->getValue().get());
    // Row 45 of the 60, so good rows stand both before and after the bad one.
    price->setDouble(45, -5000);
    bad = Util::createTable({"sym", "k2", "price", "qty"}, {bad->getColumn(0), bad->getColumn(1), price, bad->getColumn(3)});
    std::vector<ConstantSP> args{engine, bad};
    EXPECT_NE(errorOf([&] { KalveroLib::execute(session_, "appendMsg", args); }).find("incompatible"),
              std::string::npos);
    EXPECT_EQ(output->rows(), 700);
    // Its rows are not counted.
    auto* rse = dynamic_cast<ReactiveStateEngine*>(engine.get());
    EXPECT_EQ(rse->rowsReceived(), 700);
    // Starts again at row 700, so the 60 rows of the refused batch come once more with their true
    // prices, then the rest up to 1500.
    appendInPieces(engine, slice(table_, 700, 800), 6);
    EXPECT_EQ(rse->rowsReceived(), 1500);
    // Column 0 of the output is the key, so metric i is in column i + 1.
    for (size_t i = 0; i < metrics.size(); ++i) expectSame(output->getColumn(static_cast<INDEX>(i + 1)), wants[i], metrics[i]);
    StreamEngineManager::instance().remove("rse_refused");
}

// A refused batch of known keys gives back what it took: the engine's
// memory is no higher than before it, however much larger than the batches
// it took the refused one was (its key ids, the states its undo saved).
TEST_F(ReactiveStateTest, ARefusedBatchGivesBackItsMemory) {
    run("def check(x) { if (sum(x == -5000) > 0) return x + \"x\"; return cumsum(x) }");
    VectorSP codes = Util::createVector(DT_ANY, 0, 4);
    for (const char* metric : {"mavg(price, 3)", "mmax(price, 4)", "cumsum(qty)", "check(price)"}) codes->append(code(metric));
    TableSP output = Util::createTable({"sym", "a", "b", "c", "d"}, {DT_SYMBOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE}, 0, 0);
    ConstantSP engine = create({new String("rse_refused_memory"), codes, table_->getInstance(0), output, new String("sym")});
    auto* rse = dynamic_cast<ReactiveStateEngine*>(engine.get());
    // Every key first, in pieces of at most 8 rows.
    for (INDEX start = 0; start < 1500; start += 8) {
        // 1500 rows are 187 pieces of 8 and one of 4. Small pieces keep the buffers sized by a
        // batch small, so anything left over from the large refused batch would stand out.
        std::vector<ConstantSP> args{engine, slice(table_, start, std::min<INDEX>(8, 1500 - start))};
        KalveroLib::execute(session_, "appendMsg", args);
    }
    // Read when the 20 keys are known and their states exist, so the refused batch has no lasting
    // reason to add memory.
    const long long before = rse->memoryUsed();
    const long long groups = rse->keyCount();
    TableSP bad = slice(table_, 0, 1500);
    VectorSP price = static_cast<Vector*>(bad->getColumn(2)->getValue().get());
    // Late in a batch of 1500 rows, the size of everything sent so far.
    price->setDouble(1400, -5000);
    bad = Util::createTable({"sym", "k2", "price", "qty"}, {bad->getColumn(0), bad->getColumn(1), price, bad->getColumn(3)});
    std::vector<ConstantSP> args{engine, bad};
    EXPECT_FALSE(errorOf([&] { KalveroLib::execute(session_, "appendMsg", args); }).empty());
    EXPECT_EQ(rse->rowsReceived(), 1500);
    EXPECT_EQ(rse->keyCount(), groups);
    // At most, not equal: a refusal may also let go of working memory that was held before it.
    EXPECT_LE(rse->memoryUsed(), before);
    StreamEngineManager::instance().remove("rse_refused_memory");
}

// A refused batch of many new keys gives back all it took: the keys are
// forgotten (their ids free again) and every state lets go of what it held
// for them, so the engine's memory is to the byte what it was, for every
// kind of per-key state and for one, two and three key columns; the batches
// after it give what an engine that never saw it gives. The memory before
// is read after a refused batch of known keys, which let go of the scratch
// sized by the last batch taken (a refusal gives that back too).
TEST_F(ReactiveStateTest, ARefusedBatchOfNewKeysGivesBackAllItTook) {
    run("def check(x) { if (sum(x == -5000) > 0) return x + \"x\"; return cumsum(x) }");
    // The step function for genericStateIterate in the third set: it adds the new value to the
    // running state.
    run("def addUp(s, x) { return s + x }");
    // Four engines instead of one per metric. Each set mixes kinds of state, and check is added at
    // the end of each one below, so the others have run before the refusal.
    const std::vector<std::vector<std::string>> metricSets = {
        {"mavg(price, 3)", "mstd(price, 40)", "mmax(price, 40)", "mfirst(price, 40)", "mlast(price, 3)",
         "ema(price, 5)", "prev(price)", "move(sym, 2)", "deltas(qty)"},
        {"cumsum(qty)", "cumsum(price)", "cumavg(price)", "cummax(qty)", "cummin(price)", "cumcount(price)",
         "msum(qty, 2)", "mmin(qty, 40)", "mfirst(qty, 3)", "double(msum(decimal64(price, 2), 4))"},
        {"cumstd(price)", "cumPositiveStreak(price)", "ewmMean(price, 0.5)", "topRange(price)",
         "cumfirstNot(price)", "cumlastNot(sym)", "sma(price, 4)", "mskew(price, 5)",
         "genericStateIterate(price, 0.0, 1, addUp)", "conditionalIterate(price > 100, price, cumsum)"},
        {"cummed(price)", "cumpercentile(qty, 30)", "cumrank(price)", "cumnunique(qty)", "cumnunique(sym)",
         "wma(price, 30)", "kama(price, 10)", "lowRange(qty)"},
    };
    // One, two and three key columns. qty contains nulls, so the last set also has nulls inside
    // keys.
    const std::vector<std::vector<std::string>> keySets = {{"sym"}, {"sym", "k2"}, {"sym", "k2", "qty"}};
    // The prefix N keeps these symbols apart from the S symbols of table_, so no key of this table
    // is known to an engine fed from table_. Its 3000 rows draw from 1500 symbols.
    const TableSP fresh = randomTable(3000, 1500, 21, "N");  // new keys only
    TableSP bad = fresh;
    {
        VectorSP price = static_cast<Vector*>(bad->getColumn(2)->getValue().get());
        // The bad price is in the last row, so the batch brings in its full set of new keys before
        // it is refused. fresh itself has to stay good, since its first 300 rows are sent later.
        price->setDouble(fresh->rows() - 1, -5000);
        bad = Util::createTable({"sym", "k2", "price", "qty"}, {bad->getColumn(0), bad->getColumn(1), price, bad->getColumn(3)});
    }
    TableSP knownBad = slice(table_, 0, 30);
    {
        VectorSP price = static_cast<Vector*>(knownBad->getColumn(2)->getValue().get());
        price->setDouble(29, -5000);
        knownBad = Util::createTable({"sym", "k2", "price", "qty"},
                                     {knownBad->getColumn(0), knownBad->getColumn(1), price, knownBad->getColumn(3)});
    }
    for (const auto& metrics : metricSets) {
        for (const auto& keys : keySets) {
            SCOPED_TRACE(metrics[0] + " by " + std::to_string(keys.size()) + " key columns");
            VectorSP codes = Util::createVector(DT_ANY, 0, static_cast<INDEX>(metrics.size() + 1));
            for (const std::string& m : metrics) codes->append(code(m));
            codes->append(code("check(price)"));
            std::vector<std::string> names;
            std::vector<DATA_TYPE> types;
            for (const std::string& k : keys) {
                names.push_back(k);
                types.push_back(table_->getColumnType(table_->getColumnIndex(k)));
            }
            // Runs one past the metrics to add a column for check. The two metrics over sym give
            // symbols; the other output columns are DOUBLE, also for integer metrics, which is
            // enough as both engines write to the same types.
            for (size_t i = 0; i <= metrics.size(); ++i) {
                names.push_back("m" + std::to_string(i));
                types.push_back(i < metrics.size() && metrics[i].rfind("move(sym", 0) == 0 ? DT_SYMBOL
                                : i < metrics.size() && metrics[i].rfind("cumlastNot(sym", 0) == 0 ? DT_SYMBOL
                                                                                                  : DT_DOUBLE);
            }
            VectorSP keyNames = Util::createVector(DT_STRING, 0, static_cast<INDEX>(keys.size()));
            for (const std::string& k : keys) keyNames->appendString(&k, 1);
            TableSP output = Util::createTable(names, types, 0, 0);
            TableSP reference = Util::createTable(names, types, 0, 0);
            ConstantSP engine = create({new String("rse_new_keys"), codes, table_->getInstance(0), output, keyNames});
            // The twin has the same arguments but never gets a refused batch, so its output is the
            // measure for the engine that did.
            ConstantSP twin = create({new String("rse_new_keys_twin"), codes, table_->getInstance(0), reference, keyNames});
            auto* rse = dynamic_cast<ReactiveStateEngine*>(engine.get());
            auto append = [&](const ConstantSP& e, const TableSP& t) {
                std::vector<ConstantSP> args{e, t};
                KalveroLib::execute(session_, "appendMsg", args);
            };
            // Asks for the "incompatible" error so that the batch is known to have failed in check
            // and not earlier, for example on its shape, when no state would have been touched.
            auto refuse = [&](const TableSP& t) {
                std::vector<ConstantSP> args{engine, t};
                EXPECT_NE(errorOf([&] { KalveroLib::execute(session_, "appendMsg", args); }).find("incompatible"),
                          std::string::npos);
            };
            for (INDEX start = 0; start < 600; start += 50) {
                append(engine, slice(table_, start, 50));
                append(twin, slice(table_, start, 50));
            }
            refuse(knownBad);
            const long long memory = rse->memoryUsed(), groups = rse->keyCount();
            refuse(bad);
            // Exact equality holds only because the refusal just before has already released the
            // working buffers; a reading taken right after a good batch could be higher.
            EXPECT_EQ(rse->memoryUsed(), memory);
            EXPECT_EQ(rse->keyCount(), groups);
            EXPECT_EQ(rse->rowsReceived(), 600);
            // Known keys and some of the refused batch's new ones, as the twin takes them.
            for (const TableSP& t : {slice(table_, 600, 200), slice(fresh, 0, 300), slice(table_, 800, 100)}) {
                // Known keys, then 300 rows with keys the engine had to forget, then known ones
                // again. A key id left behind or given out twice would show as a wrong count or as
                // values that differ from the twin's.
                append(engine, t);
                append(twin, t);
            }
            EXPECT_EQ(rse->keyCount(), dynamic_cast<ReactiveStateEngine*>(twin.get())->keyCount());
            ASSERT_EQ(output->rows(), reference->rows());
            for (INDEX c = 0; c < output->columns(); ++c)
                expectSame(output->getColumn(c), reference->getColumn(c), output->getColumnName(c));
            StreamEngineManager::instance().remove("rse_new_keys");
            StreamEngineManager::instance().remove("rse_new_keys_twin");
        }
    }
}

// Many keys arriving across appends: the windows' per-key state grows while
// earlier keys keep theirs (short windows share one array, long ones do not).
TEST_F(ReactiveStateTest, MovingWindowsOverManyKeysMatchContextBy) {
    // 4000 rows over 600 keys are between 6 and 7 rows per key, so the windows of 32, 33 and 40
    // stay partly filled while short ones slide. New keys go on arriving in later pieces.
    TableSP many = randomTable(4000, 600, 9);
    unsigned seed = 3;
    for (const char* metric : {"mavg(price, 32)", "mavg(price, 33)", "msum(qty, 2)", "mstd(price, 5)", "mcount(price, 40)"}) {
        ConstantSP want = column(run(std::string("select ") + metric + " as v from t context by sym", many), "v");
        TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, want->getType()}, 0, 0);
        std::string name = "rse_many";
        ConstantSP engine = create({new String(name), code(metric), many->getInstance(0), output, new String("sym")});
        appendInPieces(engine, many, ++seed);
        expectSame(column(output, "v"), want, metric);
        StreamEngineManager::instance().remove(name);
    }
}

// A large value passing through a key's window leaves its sums rebuilt from
// the key's ring (short windows share one array, long ones have their own):
// the engine matches context by, and both give the window's true deviation.
TEST_F(ReactiveStateTest, MovingDeviationAfterLargeValuesMatchesContextBy) {
    TableSP spiky = randomTable(3000, 6, 5);
    ConstantSP price = column(spiky, "price");
    // Odd rows get 1e12 and even ones 1e300, so row 1501 has the smaller value and the other three
    // the larger. The square of 1e300 is beyond the range of a double, and 1e12 squared is 1e24,
    // beside which the squares of ordinary prices are lost. Writing through price changes spiky
    // itself.
    for (INDEX r : {INDEX(0), INDEX(40), INDEX(700), INDEX(1501)}) price->setDouble(r, r % 2 ? 1e12 : 1e300);
    // The opposite end: the square of 1e-200 is too small for a double and becomes 0.
    price->setDouble(900, 1e-200);
    unsigned seed = 21;
    for (const char* metric : {"mstd(price, 3)", "mvar(price, 8)", "mstd(price, 40)", "mavg(price, 5)", "msum(price, 50)"}) {
        ConstantSP want = column(run(std::string("select ") + metric + " as v from t context by sym", spiky), "v");
        TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, want->getType()}, 0, 0);
        std::string name = "rse_spiky";
        ConstantSP engine = create({new String(name), code(metric), spiky->getInstance(0), output, new String("sym")});
        appendInPieces(engine, spiky, ++seed);
        expectSame(column(output, "v"), want, metric);
        StreamEngineManager::instance().remove(name);
    }
    // The last window of each key holds none of the large values: its deviation is the two-pass one.
    ConstantSP check = run("select last(mstd(price, 40)) as a, std(tail(price, 40)) as b from t group by sym", spiky);
    ASSERT_EQ(check->rows(), 6);
    for (INDEX r = 0; r < check->rows(); ++r) {
        double a = column(check, "a")->getDouble(r), b = column(check, "b")->getDouble(r);
        // The tolerance is relative to the deviation, since running sums and two passes may round
        // differently. 3000 rows over 6 keys are about 500 each, so the last 40 of a key come long
        // after row 1501.
        EXPECT_NEAR(a, b, 1e-12 * b) << r;
    }
}

// Thousands of keys of each kind, one to three key columns, appended in
// pieces larger and smaller than the blocks the key ids are made in: every
// key keeps its own running state.
TEST_F(ReactiveStateTest, ManyKeysOfEachKindKeepTheirState) {
    const int rows = 6000;
    std::mt19937 rng(17);
    std::vector<std::string> text;
    std::vector<long long> num, k2, k3, qty;
    for (int i = 0; i < rows; ++i) {
        const long long key = static_cast<long long>(rng() % 2500);
        // Texts past the inline length of a short text, and the empty text.
        text.push_back(key == 0 ? std::string() : "key-with-a-long-name-" + std::to_string(key));
        // Spreads the numbers far apart, and key 0 gives the negative value -7.
        num.push_back(key * 1000003 - 7);
        // Follows from the key, so adding it to the key columns makes no new groups. k3 is drawn
        // at random and can split a key in two.
        k2.push_back(key % 3);
        k3.push_back(static_cast<long long>(rng() % 2));
        qty.push_back(static_cast<long long>(rng() % 100));
    }
    // s and y hold the same texts as STRING and SYMBOL, so both kinds of text key meet the same
    // data.
    TableSP t = Util::createTable({"s", "y", "n", "k2", "k3", "qty"},
                                  {krvtest::strings(text), krvtest::strings(text, DT_SYMBOL), krvtest::longs(num),
                                   krvtest::longs(k2), krvtest::longs(k3), krvtest::longs(qty)});
    struct Case {
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {{{"s"}}, {{"y"}}, {{"n"}}, {{"n", "k3"}}, {{"s", "k2", "k3"}}, {{"y", "n", "k2"}}};
    for (const Case& c : cases) {
        std::string by, list;
        for (const std::string& k : c.keys) {
            by += (by.empty() ? "" : ", ") + k;
            // Builds the script's list of names piece by piece. For n and k3 the result is "n",
            // "k3" without the last quote, which is added with the closing bracket where the
            // engine is created.
            list += (list.empty() ? "\"" : "\", \"") + k;
        }
        SCOPED_TRACE(by);
        ConstantSP want = column(run("select cumsum(qty) as v from t context by " + by, t), "v");
        std::vector<std::string> names(c.keys);
        std::vector<DATA_TYPE> types;
        for (const std::string& k : c.keys) types.push_back(t->getColumnType(t->getColumnIndex(k)));
        names.push_back("v");
        types.push_back(DT_LONG);
        TableSP output = Util::createTable(names, types, 0, 0);
        ConstantSP engine = create({new String("rse_keys"), code("cumsum(qty)"), t->getInstance(0), output,
                                    run("[" + list + "\"]")});
        for (INDEX start = 0, piece = 0; start < rows; ++piece) {
            // Alternates 2500 and 7 rows: 2500, 7, 2500, 7 and then the 986 that remain.
            const INDEX len = std::min<INDEX>(rows - start, piece % 2 == 0 ? 2500 : 7);
            std::vector<ConstantSP> args{engine, slice(t, start, len)};
            KalveroLib::execute(session_, "appendMsg", args);
            start += len;
        }
        expectSame(column(output, "v"), want, by);
        ConstantSP groups = run("select count(*) from t group by " + by, t);
        // The engine must know exactly as many keys as the query finds groups. Two keys merged
        // into one, or one key counted twice, would show here even if the sums happened to agree.
        EXPECT_EQ(dynamic_cast<ReactiveStateEngine*>(engine.get())->keyCount(), groups->rows());
        StreamEngineManager::instance().remove("rse_keys");
    }
}

TEST_F(ReactiveStateTest, SeveralMetricsAndKeysWithFilter) {
    // The query filters with where before context by, so a row that fails the filter must not
    // enter the engine's state either: prev(price) skips it, for instance.
    ConstantSP want = run(
        "select mavg(price, 4) as a, cumsum(qty) as b, prev(price) as c from t where qty > 0 context by sym, k2");
    TableSP output = Util::createTable({"sym", "k2", "a", "b", "c"}, {DT_SYMBOL, DT_INT, DT_DOUBLE, DT_LONG, DT_DOUBLE}, 0, 0);
    ConstantSP metrics = run("[parseExpr(\"mavg(price, 4)\"), parseExpr(\"cumsum(qty)\"), parseExpr(\"prev(price)\")]");
    ConstantSP engine = create({new String("rse_multi"), metrics, table_->getInstance(0), output,
                                run("[\"sym\", \"k2\"]"), code("qty > 0")});
    appendInPieces(engine, table_, 3);
    ConstantSP passing = run("select sym, k2 from t where qty > 0");
    EXPECT_GT(output->rows(), 0);
    for (const char* c : {"a", "b", "c"}) expectSame(column(output, c), column(want, c), c);
    expectSame(column(output, "sym"), column(passing, "sym"), "sym");
    expectSame(column(output, "k2"), column(passing, "k2"), "k2");
    auto* rse = dynamic_cast<ReactiveStateEngine*>(engine.get());
    ASSERT_NE(rse, nullptr);
    // 20 symbols times the 2 values of k2, each pair with at least one row that passes the filter.
    EXPECT_EQ(rse->keyCount(), 40);
    // Received counts rows before the filter, output those that passed it.
    EXPECT_EQ(rse->rowsReceived(), table_->rows());
    EXPECT_EQ(rse->rowsOutput(), output->rows());
    EXPECT_GT(rse->memoryUsed(), 0);
}

// An output that keeps the columns it is handed, as a callback sink may.
class KeepingTable : public BasicTable {
public:
    using BasicTable::BasicTable;
    // Stores the pointers it is handed, not copies, and adds nothing to the table's own columns.
    // If the engine reused a result vector for a later append, the batches kept here would change.
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override {
        batches.push_back(values);
        insertedRows = values.empty() ? 0 : values[0]->size();
        errMsg.clear();
        return true;
    }
    std::vector<std::vector<ConstantSP>> batches;
};

// Columns an output kept from earlier appends keep their values while later
// appends are computed: each batch equals its rows of a twin engine's copied
// output, for every kind of moving-window result.
TEST_F(ReactiveStateTest, ColumnsAnOutputKeepsStayIntact) {
    const char* metricText = "[parseExpr(\"mavg(price, 4)\"), parseExpr(\"msum(price, 3)\"), "
                             "parseExpr(\"mstd(price, 3)\"), parseExpr(\"mmax(price, 3)\"), "
                             "parseExpr(\"mfirst(price, 3)\"), parseExpr(\"mlast(price, 2)\"), parseExpr(\"ema(price, 3)\")]";
    const std::vector<std::string> names{"sym", "a", "b", "c", "d", "e", "f", "g"};
    const std::vector<DATA_TYPE> types{DT_SYMBOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE};
    TableSP copied = Util::createTable(names, types, 0, 0);
    TableSP empty = Util::createTable(names, types, 0, 0);
    std::vector<ConstantSP> emptyColumns;
    for (INDEX c = 0; c < empty->columns(); ++c) emptyColumns.push_back(empty->getColumn(c));
    KeepingTable* sink = new KeepingTable(emptyColumns, names);
    // The smart pointer owns the table. sink is a plain pointer to the same object, used to reach
    // batches, and is valid as long as kept is.
    TableSP kept(sink);
    ConstantSP keeping = create({new String("rse_keep_0"), run(metricText), table_->getInstance(0), kept, new String("sym")});
    ConstantSP copying = create({new String("rse_keep_1"), run(metricText), table_->getInstance(0), copied, new String("sym")});
    std::mt19937 rng(5);
    for (INDEX start = 0; start < table_->rows();) {
        const INDEX len = std::min<INDEX>(table_->rows() - start, 1 + static_cast<INDEX>(rng() % 80));
        // Both engines get the same piece, so a batch of the first matches the next rows in the
        // output of the second.
        for (const ConstantSP& engine : {keeping, copying}) {
            std::vector<ConstantSP> args{engine, slice(table_, start, len)};
            KalveroLib::execute(session_, "appendMsg", args);
        }
        start += len;
    }
    // A piece has at most 80 rows, so 1500 rows take at least 19 appends, enough for a reused
    // buffer to be overwritten.
    ASSERT_GT(sink->batches.size(), 10u);
    INDEX offset = 0;
    for (const std::vector<ConstantSP>& batch : sink->batches) {
        ASSERT_EQ(batch.size(), names.size());
        const INDEX n = batch[0]->size();
        for (size_t c = 0; c < names.size(); ++c) {
            auto* whole = static_cast<Vector*>(column(copied, names[c]).get());
            // offset is the number of rows in the batches already checked, so this is the part of
            // the copied output that the same append produced. Comparing after the last append is
            // what makes a later overwrite visible.
            expectSame(batch[c], whole->getSubVector(offset, n), names[c] + " from row " + std::to_string(offset));
        }
        offset += n;
    }
    EXPECT_EQ(offset, copied->rows());
    EXPECT_EQ(offset, table_->rows());
}

// Appends from several threads are each applied whole, in some order: every
// key's running sum in the output follows that key's prices as written.
TEST_F(ReactiveStateTest, ConcurrentAppendsApplyWhole) {
    TableSP output = Util::createTable({"sym", "p", "c"}, {DT_SYMBOL, DT_DOUBLE, DT_DOUBLE}, 0, 0);
    ConstantSP metrics = run("[parseExpr(\"price\"), parseExpr(\"cumsum(price)\")]");
    ConstantSP engine = create({new String("rse_threads"), metrics, table_->getInstance(0), output, new String("sym")});
    auto* rse = static_cast<ReactiveStateEngine*>(engine.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Start rows are multiples of 20 below 1480, so a slice of 20 never passes the table's
            // 1500 rows. The threads share the engine and must rely on its own ordering, as the
            // test takes no lock.
            for (int k = 0; k < 300; ++k) rse->appendMsg(slice(table_, (t * 300 + k) * 20 % 1480, 20), 1);
        });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(output->rows(), 4 * 300 * 20);
    // The order in which the appends got in is not known, so the expected sums are worked out from
    // the prices as they stand in the output. Two appends that mixed their rows or lost an update
    // would break a key's sum.
    ConstantSP again = run("select cumsum(p) as c from t context by sym", output);
    expectSame(column(output, "c"), column(again, "c"), "cumsum in output order");
}

// The backtests' call: a STRING name, the metric dictionary's values, the
// key "symbol", a parsed filter, two void snapshot arguments and keepOrder
// true; the output's symbol is STRING and its metrics DOUBLE or TIMESTAMP.
TEST_F(ReactiveStateTest, BacktestNineArgumentCall) {
    // The values 0 to 4 are placeholders to get a TIMESTAMP column of five rows; the loop below
    // overwrites them.
    VectorSP times = krvtest::longs({0, 1, 2, 3, 4}, DT_TIMESTAMP);
    for (INDEX i = 0; i < 5; ++i) times->setLong(i, 1704187800000LL + i);  // 2024.01.02T09:30:00.000 + i ms
    VectorSP price = krvtest::doubles({10, 20, 11, 13, 21});
    TableSP quotes = Util::createTable({"symbol", "assetType", "price", "timestamp"},
                                       {krvtest::strings({"A", "B", "A", "A", "B"}, DT_SYMBOL),
                                        krvtest::ints({0, 1, 0, 0, 0}), price, times});
    TableSP output = Util::createTable({"symbol", "ma", "n", "timestamp"}, {DT_STRING, DT_DOUBLE, DT_DOUBLE, DT_TIMESTAMP}, 0, 0);
    ConstantSP values = run("[<mavg(price, 2)>, <cumcount(price)>, parseExpr(\"timestamp\")]");
    std::vector<ConstantSP> args{new String("rse_backtest"), values, quotes->getInstance(0), output,
                                 new String("symbol"), code("assetType = 0"), Expression::void_, Expression::void_,
                                 new Bool(true)};
    ConstantSP engine = create(args);
    std::vector<ConstantSP> msg{engine, quotes};
    KalveroLib::execute(session_, "appendMsg", msg);
    // The second row, B at 20, has assetType 1 and is filtered out, which leaves A three times and
    // B once.
    EXPECT_EQ(krvtest::texts(column(output, "symbol")), (std::vector<std::string>{"A", "A", "A", "B"}));
    // A passes with 10, 11 and 13: no full window at first, then (10 + 11) / 2 = 10.5 and (11 +
    // 13) / 2 = 12. B has a single passing row, so its window is not full.
    EXPECT_EQ(krvtest::texts(column(output, "ma")), (std::vector<std::string>{"null", "10.5", "12", "null"}));
    EXPECT_EQ(krvtest::texts(column(output, "n")), (std::vector<std::string>{"1", "2", "3", "1"}));
    EXPECT_EQ(column(output, "timestamp")->getString(3), "2024.01.02T09:30:00.004");
}

TEST_F(ReactiveStateTest, RegistryLookupDropAndAppendErrors) {
    TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, DT_DOUBLE}, 0, 0);
    // Metrics as Python hands them: metacode wrapped once more.
    ConstantSP engine = create({new String("rse_drop"), new MetaCode(code("cumsum(price)")), table_->getInstance(0),
                                output, new String("sym")});
    // The lookup must return the very object that create gave, not another one for the same
    // engine.
    StreamEngineSP found = StreamEngineManager::instance().find("rse_drop");
    ASSERT_TRUE(found);
    EXPECT_EQ(found.get(), engine.get());
    EXPECT_EQ(found->getEngineType(), "ReactiveStreamEngine");
    EXPECT_EQ(found->getEngineCreator(), "admin");
    // An append through the table face, and one of the wrong shape that leaves the state as it was.
    std::vector<ConstantSP> insert{engine, slice(table_, 0, 3)};
    KalveroLib::execute(session_, "tableInsert", insert);
    ASSERT_EQ(output->rows(), 3);
    expectSame(column(output, "v"), column(run("select cumsum(price) as v from t context by sym", slice(table_, 0, 3)), "v"),
               "tableInsert");
    std::vector<ConstantSP> wrong{engine, run("table([1, 2] as a)")};
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session_, "appendMsg", wrong); }),
              "The message for the reactive state engine rse_drop must have 4 columns.");
    // Read after the refused message and before any further append, so the row shows that failure
    // beside counts that come from the 3 good rows alone.
    std::map<std::string, std::string> stat = statOf("rse_drop");
    EXPECT_EQ(stat["status"], "ERROR");
    EXPECT_EQ(stat["lastErrMsg"], "The message for the reactive state engine rse_drop must have 4 columns.");
    EXPECT_EQ(stat["user"], "admin");
    std::vector<std::string> firstKeys = krvtest::texts(column(slice(table_, 0, 3), "sym"));
    std::sort(firstKeys.begin(), firstKeys.end());
    // The number of different symbols in the first three rows depends on the random data, so it is
    // counted here. unique drops neighbours that are equal, which is why the texts are sorted
    // first.
    long long groups = std::unique(firstKeys.begin(), firstKeys.end()) - firstKeys.begin();
    EXPECT_EQ(stat["numGroups"], std::to_string(groups));
    EXPECT_EQ(stat["numRows"], "3");
    EXPECT_EQ(stat["numMetrics"], "1");
    EXPECT_GT(std::stoll(stat["memoryInUsed"]), 0);
    EXPECT_EQ(stat["snapshotDir"], "");
    EXPECT_EQ(stat["snapshotInterval"], "null");
    std::vector<ConstantSP> loose{engine, run("[1, 2, 3, 4]")};
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session_, "appendMsg", loose); }),
              "The message for the reactive state engine rse_drop must be a table.");
    // Four items, as many as the engine has columns, but three are scalars, so the count passes
    // and the check on column lengths has to refuse it.
    std::vector<ConstantSP> scalars{engine, run("[[1], 2, 3, 4]")};
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session_, "appendMsg", scalars); }),
              "The message for the reactive state engine rse_drop must hold columns of equal length.");
    std::vector<ConstantSP> twice{new String("rse_drop"), code("cumsum(price)"), table_->getInstance(0), output,
                                  new String("sym")};
    EXPECT_EQ(errorOf([&] { create(twice); }), "createReactiveStateEngine: a stream engine named rse_drop already exists.");
    // Takes the engine out of the registry while the test still holds a pointer to it. The object
    // lives on and must refuse appends by itself, leaving the output at 3 rows.
    run("dropStreamEngine(\"rse_drop\")");
    std::vector<ConstantSP> late{engine, slice(table_, 0, 3)};
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session_, "appendMsg", late); }),
              "The stream engine rse_drop has been dropped.");
    EXPECT_EQ(output->rows(), 3);
}

// Windows over a table (rows listed by an index, then ranges) give what
// copies of the same rows give, appended to a twin engine: the engine reads a
// window's columns afresh on every append, with and without a filter.
TEST_F(ReactiveStateTest, WindowMessagesMatchCopies) {
    const char* metricText = "[parseExpr(\"mavg(price, 4)\"), parseExpr(\"mstd(price, 3)\"), "
                             "parseExpr(\"mmax(price, 3)\"), parseExpr(\"ema(price, 3)\"), parseExpr(\"mlast(price, 2)\"), "
                             "parseExpr(\"cumsum(qty)\")]";
    for (bool filtered : {false, true}) {
        std::vector<TableSP> outputs;
        std::vector<ConstantSP> engines;
        for (int twin = 0; twin < 2; ++twin) {
            TableSP output = Util::createTable({"sym", "a", "b", "c", "d", "e", "f"},
                                               {DT_SYMBOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG},
                                               0, 0);
            std::vector<ConstantSP> args{new String("rse_window_" + std::to_string(twin)), run(metricText),
                                         table_->getInstance(0), output, new String("sym")};
            if (filtered) args.push_back(code("qty > 0"));
            engines.push_back(create(args));
            outputs.push_back(output);
        }
        std::mt19937 rng(11);
        // One window object is used for the whole loop and moved with reset. An engine that
        // remembered the columns from the first message would go on reading old rows.
        SubTable* window = new SubTable(table_, 0, 0);
        TableSP held(window);
        for (INDEX start = 0; start < table_->rows();) {
            const INDEX len = std::min<INDEX>(table_->rows() - start, 1 + static_cast<INDEX>(rng() % 60));
            // Up to row 900 a window lists its rows one by one in a shuffled order, and after that
            // it is a plain range. The engine thus meets both forms, and the change from one to
            // the other, with its states running.
            if (start < 900) {
                // The piece's rows in a shuffled order.
                std::vector<int> rows;
                for (INDEX r = start; r < start + len; ++r) rows.push_back(r);
                std::shuffle(rows.begin(), rows.end(), rng);
                window->reset(ConstantSP(krvtest::ints(rows)));
            } else {
                window->reset(start, len);
            }
            std::vector<ConstantSP> viaWindow{engines[0], held};
            KalveroLib::execute(session_, "appendMsg", viaWindow);
            // The twin gets the rows of the window as a table of their own, in the window's order,
            // so shuffled pieces are computed alike on both sides.
            std::vector<ConstantSP> viaCopy{engines[1], window->getValue()};
            KalveroLib::execute(session_, "appendMsg", viaCopy);
            start += len;
        }
        ASSERT_GT(outputs[0]->rows(), 0);
        for (const char* c : {"sym", "a", "b", "c", "d", "e", "f"}) {
            expectSame(column(outputs[0], c), column(outputs[1], c), std::string(c) + (filtered ? " filtered" : ""));
        }
        // The second round of the loop uses the same names, which would be refused if these were
        // still registered.
        for (int twin = 0; twin < 2; ++twin) StreamEngineManager::instance().remove("rse_window_" + std::to_string(twin));
    }
}

// A tuple message is refused for a malformed column the metrics do not use.
TEST_F(ReactiveStateTest, TupleColumnsAreAllChecked) {
    TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, DT_DOUBLE}, 0, 0);
    ConstantSP engine = create({new String("rse_tuple"), code("cumsum(price)"), table_->getInstance(0), output,
                                new String("sym")});
    // The fourth column has one value where the others have two. The metric reads price alone, so
    // without a check of all columns the message would get through.
    std::vector<ConstantSP> shortQty{engine, run("[symbol([\"A\", \"B\"]), [1, 2], [1.5, 2.5], [1]]")};
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session_, "appendMsg", shortQty); }),
              "The message for the reactive state engine rse_tuple must hold columns of equal length.");
    std::vector<ConstantSP> good{engine, run("[symbol([\"A\", \"B\"]), [1, 2], [1.5, 2.5], [1, 2]]")};
    KalveroLib::execute(session_, "appendMsg", good);
    // A and B are separate keys, so each running sum starts with its own price. A trace of the
    // refused message would show as 3 and 5.
    EXPECT_EQ(krvtest::texts(column(output, "v")), (std::vector<std::string>{"1.5", "2.5"}));
}

TEST_F(ReactiveStateTest, Refusals) {
    TableSP dummy = table_->getInstance(0);
    TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, DT_DOUBLE}, 0, 0);
    run("def userFn(x) { return x }");
    // Creates an engine with one thing wrong and gives back the error text. Optional arguments go
    // by position, so a missing filter before a directory is filled with void, and an empty metric
    // text stands for a value that is not metacode at all.
    auto call = [&](const std::string& metric, ConstantSP keys = new String("sym"), ConstantSP filter = ConstantSP(),
                    ConstantSP dir = ConstantSP(), ConstantSP interval = ConstantSP()) {
        std::vector<ConstantSP> args{new String("rse_refused"), metric.empty() ? ConstantSP(new Int(1)) : code(metric),
                                     dummy, output, keys};
        if (filter || dir || interval) args.push_back(filter ? filter : Expression::void_);
        if (dir || interval) {
            args.push_back(dir ? dir : Expression::void_);
            args.push_back(interval ? interval : Expression::void_);
        }
        return errorOf([&] { create(args); });
    };
    const std::string fn = "createReactiveStateEngine: ";
    EXPECT_EQ(call("sum(price)"), fn + "the aggregate function sum is not supported in metrics.");
    EXPECT_EQ(call("price", new String("sym"), code("mmed(price, 3) > 0")),
              fn + "the function mmed is not supported in filter.");
    EXPECT_EQ(call("price", new String("sym"), code("userFn(price) > 0")),
              fn + "the function userFn is not supported in filter.");
    EXPECT_EQ(call("nosuchFn(price)"), fn + "the function nosuchFn in metrics is not defined.");
    // Named only inside a function the metric calls, or one that calls in turn.
    run("def outerFn(x) { return nowhere(x) }");
    run("def outerFn2(x) { return outerFn(x) }");
    EXPECT_EQ(call("outerFn(price)"), fn + "the function nowhere is not defined.");
    EXPECT_EQ(call("outerFn2(price) + 1"), fn + "the function nowhere is not defined.");
    EXPECT_EQ(call("mavg(volume, 3)"), fn + "the column volume in metrics is not a column of dummyTable.");
    // Zero, a fraction and a column are refused alike: the size of the window has to be fixed when
    // the engine is created, so it must be a literal.
    EXPECT_EQ(call("mavg(price, 0)"), fn + "the window of mavg must be a positive integer literal.");
    EXPECT_EQ(call("mavg(price, 2.5)"), fn + "the window of mavg must be a positive integer literal.");
    EXPECT_EQ(call("mstd(price, qty)"), fn + "the window of mstd must be a positive integer literal.");
    EXPECT_EQ(call("move(price, -1)"), fn + "the steps of move must be a positive integer literal.");
    EXPECT_EQ(call("mavg(price)"), fn + "mavg in metrics takes 2 arguments.");
    EXPECT_EQ(call(""), fn + "metrics must be metacode or a tuple of metacode.");
    EXPECT_EQ(call("price", new String("nokey")), fn + "the key column nokey is not a column of dummyTable.");
    EXPECT_EQ(call("price", new String("sym"), code("prev(price) > 0")),
              fn + "the function prev is not supported in filter.");
    EXPECT_EQ(call("price", new String("sym"), new Int(1)), fn + "filter must be metacode.");
    EXPECT_EQ(call("price", new String("sym"), ConstantSP(), new String("/tmp/snap")),
              fn + "snapshotDir and snapshotInterval are not supported by this engine.");
    EXPECT_EQ(call("price", new String("sym"), ConstantSP(), ConstantSP(), new Int(100)),
              fn + "snapshotDir and snapshotInterval are not supported by this engine.");
    EXPECT_EQ(call("[price, qty]"), fn + "the expression [price, qty] is not supported in metrics.");
    // The other arguments, each wrong in turn.
    const std::vector<std::pair<std::vector<ConstantSP>, std::string>> arguments = {
        {{new String(""), code("price"), dummy, output, new String("sym")}, "name must be a non-empty string."},
        {{new Int(1), code("price"), dummy, output, new String("sym")}, "name must be a non-empty string."},
        {{new String("rse_refused"), code("price"), new Int(1), output, new String("sym")}, "dummyTable must be a table."},
        {{new String("rse_refused"), code("price"), dummy, new Int(1), new String("sym")}, "outputTable must be a table."},
        {{new String("rse_refused"), code("price"), dummy, output, new Int(1)}, "keyColumn must be one or more column names."},
        {{new String("rse_refused"), code("price"), dummy, output, new String("sym"), Expression::void_,
          Expression::void_, Expression::void_, new Int(1)},
         "keepOrder must be a boolean."},
    };
    for (const auto& c : arguments) {
        // The list is copied because create takes arguments that may be changed, while the table
        // of cases is constant.
        std::vector<ConstantSP> args = c.first;
        EXPECT_EQ(errorOf([&] { create(args); }), fn + c.second);
    }
    // Two metrics and one key column need three output columns, and the output has two.
    ConstantSP two = run("[parseExpr(\"price\"), parseExpr(\"qty\")]");
    std::vector<ConstantSP> counted{new String("rse_refused"), two, dummy, output, new String("sym")};
    EXPECT_EQ(errorOf([&] { create(counted); }),
              fn + "outputTable has 2 columns; expected 3 (the key columns, then one per metric).");
    // The calls above nearly all used this name, so finding it would mean that a refused creation
    // had left an engine registered.
    EXPECT_FALSE(StreamEngineManager::instance().find("rse_refused"));
}

}  // namespace

// An integer cumsum never wraps: a batch in which a key's LONG total leaves
// LONG's range is refused with the overflow error and leaves every key's
// total as it was, so later batches go on from there.
TEST_F(ReactiveStateTest, IntegerCumsumOverflowRefusesTheBatchAndKeepsTheTotals) {
    TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, DT_LONG}, 0, 0);
    ConstantSP dummy = run("table(symbol([\"X\"]) as sym, [1] as q)");
    ConstantSP engine = create({new String("rse_cumsum_long"), code("cumsum(q)"), dummy, output, new String("sym")});
    auto append = [&](const std::string& rows) {
        std::vector<ConstantSP> args{engine, run(rows)};
        KalveroLib::execute(session_, "appendMsg", args);
    };
    // A's total becomes 9223372036854775800, which is 7 below the largest LONG, and B's becomes 5.
    // So adding 8 to A is one too many, while adding 7 just fits.
    append("table(symbol([\"A\", \"B\", \"A\"]) as sym, [9223372036854775000, 5, 800] as q)");
    ASSERT_EQ(output->rows(), 3);
    // B grows first, then A passes LONG's largest value: nothing of the batch is applied.
    EXPECT_EQ(errorOf([&] { append("table(symbol([\"B\", \"A\", \"B\"]) as sym, [1, 8, 2] as q)"); }),
              "Integer overflow in cumsum of LONG values: the exact result does not fit the type; cast to DOUBLE (or "
              "DECIMAL128) first.");
    EXPECT_EQ(output->rows(), 3);
    // A total that would land on LONG's smallest value, the null, is refused the same way.
    append("table(symbol([\"C\"]) as sym, [-9223372036854775807] as q)");
    // C stands at the smallest value that is not the null. One less still fits in 64 bits but
    // would read as a null, so it counts as overflow.
    EXPECT_NE(errorOf([&] { append("table(symbol([\"C\"]) as sym, [-1] as q)"); }).find("Integer overflow in cumsum"), std::string::npos);
    append("table(symbol([\"B\", \"A\", \"C\", \"D\"]) as sym, [1, 7, 1, 4] as q)");
    ConstantSP v = column(output, "v");
    // 3 rows, then 1 for C, then 4; the two refused batches added none. The last batch therefore
    // starts at index 4.
    ASSERT_EQ(v->size(), 8);
    EXPECT_EQ(v->getLong(4), 6);                    // B: 5 + 1
    EXPECT_EQ(v->getLong(5), 9223372036854775807);  // A: the largest LONG, exactly
    EXPECT_EQ(v->getLong(6), -9223372036854775806); // C
    EXPECT_EQ(v->getLong(7), 4);                    // D: a key first seen after the refusals
    StreamEngineManager::instance().remove("rse_cumsum_long");
}

// LONG values past 2^53: msum, mavg, mmax, mmin, mfirst and mlast per key give
// what context by gives, in its types (an exact LONG sum, the values
// themselves); a batch in which a window's sum does not fit is refused
// whole, and the next batch goes on as if it never came.
TEST_F(ReactiveStateTest, IntegerWindowsMatchContextByAndRefuseAnOverflowingBatch) {
    std::mt19937_64 rng(17);
    std::vector<std::string> sym;
    std::vector<long long> q;
    for (int i = 0; i < 900; ++i) {
        sym.push_back("S" + std::to_string(rng() % 7));
        // The base is 2^53 + 1 and what is added is even, from -2000 to 1998, so the values are
        // odd. A double cannot hold an odd number above 2^53, so a metric that passed through
        // doubles would lose the last digit. One value in nine is null.
        q.push_back(rng() % 9 == 0 ? NULL_LONG : 9007199254740993LL + static_cast<long long>(rng() % 2000) * 2 - 2000);
    }
    VectorSP qCol = krvtest::longs(q);
    qCol->setNullFlag(true);
    TableSP big = Util::createTable({"sym", "q"}, {krvtest::strings(sym, DT_SYMBOL), qCol});
    unsigned seed = 31;
    for (const char* metric : {"msum(q, 3)", "msum(q, 40)", "mavg(q, 5)", "mmax(q, 4)", "mmin(q, 33)", "mfirst(q, 3)",
                               "mlast(q, 2)"}) {
        ConstantSP want = column(run(std::string("select ") + metric + " as v from t context by sym", big), "v");
        TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, want->getType()}, 0, 0);
        ConstantSP engine = create({new String("rse_long"), code(metric), big->getInstance(0), output, new String("sym")});
        appendInPieces(engine, big, ++seed);
        expectSame(column(output, "v"), want, metric);
        StreamEngineManager::instance().remove("rse_long");
    }

    TableSP output = Util::createTable({"sym", "v"}, {DT_SYMBOL, DT_LONG}, 0, 0);
    ConstantSP dummy = run("table(symbol([\"X\"]) as sym, [1] as q)");
    // With a window of 2 a sum is just the last two values of a key, so the totals below can be
    // followed by hand.
    ConstantSP engine = create({new String("rse_msum_long"), code("msum(q, 2)"), dummy, output, new String("sym")});
    auto append = [&](const std::string& rows) {
        std::vector<ConstantSP> args{engine, run(rows)};
        KalveroLib::execute(session_, "appendMsg", args);
    };
    append("table(symbol([\"A\", \"B\"]) as sym, [9223372036854775000, 5] as q)");
    // A's window would hold 9223372036854775000 + 808, one more than the largest LONG. B's rows on
    // both sides of it are fine by themselves but must go with the batch.
    EXPECT_EQ(errorOf([&] { append("table(symbol([\"B\", \"A\", \"B\"]) as sym, [1, 808, 2] as q)"); }),
              "Integer overflow in msum of LONG values: the exact result does not fit the type; cast to DOUBLE (or "
              "DECIMAL128) first.");
    EXPECT_EQ(output->rows(), 2);
    // 807 is the most that A can take. The -9 then pushes the large value out of the window, and
    // the sum must come back to an ordinary number exactly.
    append("table(symbol([\"A\", \"B\", \"A\"]) as sym, [807, 7, -9] as q)");
    ConstantSP v = column(output, "v");
    ASSERT_EQ(v->size(), 5);
    EXPECT_EQ(v->getLong(2), 9223372036854775807);  // A: 9223372036854775000 + 807
    EXPECT_EQ(v->getLong(3), 12);                   // B: 5 + 7, the refused 1 and 2 gone
    EXPECT_EQ(v->getLong(4), 798);                  // A: 807 - 9
    StreamEngineManager::instance().remove("rse_msum_long");
}
