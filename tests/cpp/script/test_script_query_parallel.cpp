// Queries over inputs long enough to run on the worker pool give what one
// thread gives: the same rows in the same order, exact integers, double sums
// bit for bit where the blocks' tree of partial sums is kept (whole-column
// sums) and within the reassociation bound for sums by group; each pool
// size gives the same answer from run to run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::PoolSize;

namespace {

// Rows: past the size worth splitting, and not a whole number of morsels.
constexpr INDEX N = 3 * pool::MORSEL + pool::PARALLEL_MIN / 2 + 777;

class ScriptQueryParallelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = KalveroLib::createSession();
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, N);
        std::vector<int> id(N), qty(N);
        std::vector<double> px(N);
        std::vector<long long> big(N);
        unsigned long long x = 88172645463325252ULL;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        std::vector<std::string> names;
        for (int i = 0; i < 100; ++i) names.push_back("S" + std::to_string(i));
        std::vector<std::string> syms(N), fullSyms(N);
        std::vector<int> pos(N);
        for (INDEX i = 0; i < N; ++i) {
            const unsigned long long r = next();
            syms[i] = r % 97 == 0 ? std::string() : names[r % 100];
            fullSyms[i] = names[r % 100];
            id[i] = r % 101 == 0 ? NULL_INT : static_cast<int>((r >> 8) % 5000);
            pos[i] = static_cast<int>((r >> 8) % 5000);
            qty[i] = r % 89 == 0 ? NULL_INT : static_cast<int>((r >> 20) % 1000) - 100;
            // Values over many magnitudes, so the order of additions shows.
            px[i] = r % 83 == 0 ? NULL_DOUBLE : static_cast<double>((r >> 30) % 100000) * std::pow(10.0, (r >> 50) % 9) / 7.0;
            // Large, but summed over all rows still inside LONG (sums that
            // do not fit are refused, not wrapped).
            big[i] = static_cast<long long>(r >> 22) * (r % 2 ? 1 : -1);
        }
        sym->appendString(syms.data(), N);
        VectorSP vid = Util::createVector(DT_INT, N, 0, true, 0, id.data());
        VectorSP vqty = Util::createVector(DT_INT, N, 0, true, 0, qty.data());
        VectorSP vpx = Util::createVector(DT_DOUBLE, N, 0, true, 0, px.data());
        VectorSP vbig = Util::createVector(DT_LONG, N, 0, true, 0, big.data());
        for (const VectorSP& v : {vid, vqty, vpx}) v->setNullFlag(true);
        session_->setVariable("t", Util::createTable({"sym", "id", "qty", "px", "big"},
                                                     {ConstantSP(sym), ConstantSP(vid), ConstantSP(vqty),
                                                      ConstantSP(vpx), ConstantSP(vbig)}));
        // Keys without nulls (an INT key from 0): the groups' rows read straight from the key.
        VectorSP fullSym = Util::createVector(DT_SYMBOL, 0, N);
        fullSym->appendString(fullSyms.data(), N);
        session_->setVariable(
            "u", Util::createTable({"sym", "id", "qty", "px", "big"},
                                   {ConstantSP(fullSym), ConstantSP(Util::createVector(DT_INT, N, 0, true, 0, pos.data())),
                                    ConstantSP(vqty), ConstantSP(vpx), ConstantSP(vbig)}));
        // Right tables of joins: every even id twice, a null id, ids no row has.
        KalveroLib::execute(session_,
                            "r = table(join(join(til(2500) * 2, til(2500) * 2), [NULL, 7001, 7003]) as id,"
                            " til(5003) * 0.25 as w, til(5003) as z);"
                            "rl = select long(id) as id, w, z from r;"
                            "ts = select string(id) as id, px, qty from t; rs = select string(id) as id, w, z from r");
    }
    static void TearDownTestSuite() { session_ = SmartPointer<Session>(); }

    static ConstantSP run(const std::string& script, int workers) {
        PoolSize ps(workers);
        return KalveroLib::execute(session_, script);
    }

    // The values of a result (a table's columns, a vector or a scalar).
    static std::vector<ConstantSP> columnsOf(const ConstantSP& r) {
        std::vector<ConstantSP> out;
        if (r->isTable()) {
            for (INDEX c = 0; c < r->columns(); ++c) out.push_back(static_cast<Table*>(r.get())->getColumn(c));
        } else {
            out.push_back(r);
        }
        return out;
    }

    // Compares two results: types and every element; doubles bit for bit,
    // or within `relative` of the larger magnitude when it is not zero.
    static void expectSame(const ConstantSP& a, const ConstantSP& b, double relative, const std::string& what) {
        std::vector<ConstantSP> ca = columnsOf(a), cb = columnsOf(b);
        ASSERT_EQ(ca.size(), cb.size()) << what;
        for (size_t c = 0; c < ca.size(); ++c) {
            ASSERT_EQ(ca[c]->getType(), cb[c]->getType()) << what;
            ASSERT_EQ(ca[c]->size(), cb[c]->size()) << what;
            if (ca[c]->isScalar()) {
                ASSERT_EQ(ca[c]->getString(), cb[c]->getString()) << what;
                if (ca[c]->getType() == DT_DOUBLE && relative == 0) {
                    const double x = ca[c]->getDouble(), y = cb[c]->getDouble();
                    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << what << ": " << x << " vs " << y;
                }
                continue;
            }
            const Vector& va = *static_cast<const Vector*>(ca[c].get());
            const Vector& vb = *static_cast<const Vector*>(cb[c].get());
            const INDEX n = va.size();
            const DATA_CATEGORY cat = va.getCategory();
            if (cat == FLOATING) {
                std::vector<double> x(n), y(n);
                va.getDouble(0, n, x.data());
                vb.getDouble(0, n, y.data());
                for (INDEX i = 0; i < n; ++i) {
                    const bool same = relative == 0 || x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE
                                          ? std::memcmp(&x[i], &y[i], sizeof(double)) == 0
                                          : std::fabs(x[i] - y[i]) <= relative * std::max(std::fabs(x[i]), std::fabs(y[i]));
                    ASSERT_TRUE(same) << what << " column " << c << " row " << i << ": " << x[i] << " vs " << y[i];
                }
            } else if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
                std::vector<long long> x(n), y(n);
                va.getLong(0, n, x.data());
                vb.getLong(0, n, y.data());
                for (INDEX i = 0; i < n; ++i) ASSERT_EQ(x[i], y[i]) << what << " column " << c << " row " << i;
            } else {
                std::vector<std::string> x(n), y(n);
                va.getString(0, n, x.data());
                vb.getString(0, n, y.data());
                for (INDEX i = 0; i < n; ++i) ASSERT_EQ(x[i], y[i]) << what << " column " << c << " row " << i;
            }
        }
    }

    // Each query at several pool sizes gives exactly what it gives at one.
    static void expectSameAtEverySize(const std::vector<std::string>& queries) {
        for (const std::string& q : queries) {
            // Split runs first: storage freed by a run of the same query could
            // otherwise hold the right values already.
            std::vector<ConstantSP> split;
            for (int workers : {8, 3}) split.push_back(run(q, workers));
            ConstantSP one = run(q, 1);
            for (const ConstantSP& r : split) expectSame(one, r, 0, q);
        }
    }

    static SmartPointer<Session> session_;
};

SmartPointer<Session> ScriptQueryParallelTest::session_;

}  // namespace

// Filters, element-wise arithmetic and whole-column aggregates: the same as
// one thread gives, bit for bit.
TEST_F(ScriptQueryParallelTest, RowsAndWholeColumnAggregatesAreThoseOfOneThread) {
    expectSameAtEverySize({
        "select * from t where px > 5000",
        "select * from t where qty <= 20",
        "select sym, px from t where px > 100 and qty < 50",
        "select px + qty * 2 as v, qty - id as w, px * px as p2, qty > 3 as up from t",
        "select px * 2.5 + qty as v, -(px * px) \\ id - 1 as w from t",
        "exec sum(px * qty) from t",
        "exec avg(px - qty * 0.5) from t",
        "select sum(px), sum(qty), sum(big), avg(px), avg(qty), count(px), count(qty), min(px), max(qty) from t",
        "select sum(px), count(id) from t where qty > 0",
        "sum(exec px from t)",
        "count(exec qty from t)",
    });
}

// count(*), group by keys in the select list and having: the same at every
// pool size, and count(*) the groups' sizes as counted group by group.
TEST_F(ScriptQueryParallelTest, CountStarKeysAndHavingAreThoseOfOneThread) {
    expectSameAtEverySize({
        "select sym, count(*), count(px) from t group by sym",
        "select count(*) as n, sym from t group by sym having count(*) > 10 and sum(qty) > 0",
        "select sym, sum(qty) from t group by sym having max(px) > 5000 order by sum(qty) desc",
        "select k, count(*) from t group by id % 5 as k having avg(px) > 0",
        "select sym, qty from t context by sym having count(*) > 100",
        "select count(*) from t where qty > 0",
    });
    for (int workers : {1, 8}) {
        expectSame(run("select count(*) as n from t group by sym", workers),
                   run("select size(qty) as n from t group by sym", workers), 0, "count(*)");
    }
}

// Extremes of long vectors, scanned a morsel per task: the position found
// by comparing each value with the best so far, in order (the first of
// equal extremes, -0.0 equal to 0.0, nulls passed over, a NaN passed over
// unless it is the first value), at every pool size.
TEST_F(ScriptQueryParallelTest, ExtremesOfLongVectorsAreThoseOfOneThread) {
    const double NaN = std::nan("");
    auto reference = [](const std::vector<double>& x, bool wantMax) {
        INDEX best = -1;
        for (INDEX i = 0; i < static_cast<INDEX>(x.size()); ++i) {
            if (x[i] == NULL_DOUBLE) continue;
            if (best < 0) best = i;
            else if (wantMax ? x[i] > x[best] : x[i] < x[best]) best = i;
        }
        return best;
    };
    std::vector<std::vector<double>> cases;
    std::vector<double> x(N);
    for (INDEX i = 0; i < N; ++i) x[i] = i % 7 == 0 ? NULL_DOUBLE : static_cast<double>((i * 7919LL) % 1000) - 500;
    x[N - 5] = 600;  // ties, the first in an early morsel
    x[3 * pool::MORSEL + 17] = 600;
    x[N - 9] = -600;
    x[2 * pool::MORSEL + 3] = -600;
    x[2 * pool::MORSEL + 100] = NaN;
    cases.push_back(x);
    for (INDEX i = 0; i < 2 * pool::MORSEL + 40; ++i) x[i] = NULL_DOUBLE;
    x[2 * pool::MORSEL + 40] = NaN;  // the first value
    cases.push_back(x);
    std::vector<double> zeros(N, 0.0);
    for (INDEX i = 0; i < N; i += 3) zeros[i] = -0.0;
    zeros[0] = NULL_DOUBLE;
    cases.push_back(zeros);
    cases.push_back(std::vector<double>(N, NULL_DOUBLE));
    for (size_t c = 0; c < cases.size(); ++c) {
        // NaN kept as stored (appending would make it the null).
        VectorSP v = Util::createVector(DT_DOUBLE, N);
        std::memcpy(v->getDataArray(), cases[c].data(), sizeof(double) * static_cast<size_t>(N));
        v->setNullFlag(true);
        session_->setVariable("ext", v);
        for (bool wantMax : {true, false}) {
            const INDEX expected = reference(cases[c], wantMax);
            const std::string q = wantMax ? "imax(ext)" : "imin(ext)";
            for (int workers : {1, 3, 8}) {
                const int at = run(q, workers)->getInt();
                EXPECT_EQ(at, expected < 0 ? NULL_INT : expected) << "case " << c << " " << q << " @" << workers;
            }
        }
    }
    expectSameAtEverySize({"max(exec px from t)", "min(exec qty from t)", "imax(exec big from t)",
                           "imin(exec id from u)", "max(exec sym from u)"});
}

// Sorts (many equal keys, which keep their row order) and window functions
// within groups, a group per task.
TEST_F(ScriptQueryParallelTest, SortsAndWindowsWithinGroupsAreThoseOfOneThread) {
    expectSameAtEverySize({
        "select * from t order by qty",
        "select id, px from t order by px desc",
        "select * from t where px > 10 order by qty desc, id",
        "select sym, qty from t order by sym, qty desc",
        "sort(exec qty from t)",
        "isort(exec qty from t, false)",
        "isort(exec px from t)",
        "sort(exec big from t, false)",
        "select sym, mavg(px, 20), cumsum(qty), ratios(px), msum(qty, 5), prev(px), move(qty, 2) from t context by sym",
        "select id, mstd(px, 7), cummax(qty), deltas(px) from t context by id",
        "select mavg(px, 3), px * 2 from t where qty > 0 context by sym, id",
    });
}

// sort by value (INT, LONG, DOUBLE and the temporal types held as those,
// with nulls, ties and -0.0 among 0.0) gives what the stable order
// gathers, both ways, at every pool size; sort! changes its vector alike.
TEST_F(ScriptQueryParallelTest, SortByValueIsTheOrderGathered) {
    run("sv = exec px from t; sv[til(size(sv)) % 50 == 3] = -0.0; sv[til(size(sv)) % 70 == 5] = 0.0;"
        "nv = sv * 1; nv[17] = NULL;"
        "dv = date(exec id from t); tv = timestamp(exec big from t)",
        1);
    for (const char* x : {"exec qty from t", "exec big from t", "exec px from t", "sv", "dv", "tv", "nv"}) {
        for (const char* way : {"true", "false"}) {
            const std::string sorted = std::string("sort(") + x + ", " + way + ")";
            const std::string gathered = std::string("(") + x + ")[isort(" + x + ", " + way + ")]";
            ConstantSP one = run(gathered, 1);
            for (int workers : {1, 8, 3}) expectSame(one, run(sorted, workers), 0, sorted);
            for (int workers : {1, 8}) {
                expectSame(one, run(std::string("s2 = ") + x + "; sort!(s2, " + way + "); s2", workers), 0, sorted);
            }
        }
    }
}

// select * takes every column's rows together: what each column's rows
// taken alone give, for columns of every width and texts.
TEST_F(ScriptQueryParallelTest, SelectAllTakesWhatEachColumnTakes) {
    run("wide = select sym, id, qty, px, big, string(id) as s, qty > 0 as b, char(qty % 100) as c, short(qty) as h,"
        " date(id) as d from t",
        1);
    for (const char* where : {"px > 5000", "qty <= 20", "id == 77"}) {
        const std::string all = std::string("select * from wide where ") + where;
        ConstantSP named = run(std::string("select sym, id, qty, px, big, s, b, c, h, d from wide where ") + where, 1);
        for (int workers : {1, 8, 3}) expectSame(named, run(all, workers), 0, all);
    }
}

// A failure within a group is reported as one thread reports it.
TEST_F(ScriptQueryParallelTest, FailuresWithinGroupsAreThoseOfOneThread) {
    for (const char* q : {"select mavg(px, 0) from t context by sym", "select move(px, 1.5) from t context by id"}) {
        const std::string alone = krvtest::errorOf([&] { run(q, 1); });
        EXPECT_NE(alone, "<no error>") << q;
        for (int workers : {2, 8}) EXPECT_EQ(krvtest::errorOf([&] { run(q, workers); }), alone) << q;
    }
}

// Equality joins on an integral key: the same pairs, in the same order, as
// the join on the keys' texts, and as one thread finds them.
TEST_F(ScriptQueryParallelTest, JoinsMatchTheTextKeyJoinAndOneThread) {
    for (const char* join : {"ej", "lj"}) {
        const std::string byText = std::string("select px, qty, w, z from ") + join + "(ts, rs, `id)";
        ConstantSP expected = run(byText, 1);
        for (const char* right : {"r", "rl"}) {
            const std::string q = std::string("select px, qty, w, z from ") + join + "(t, " + right + ", `id)";
            ConstantSP one = run(q, 1);
            expectSame(expected, one, 0, q + " against the text keys");
            for (int workers : {2, 8}) expectSame(one, run(q, workers), 0, q + " @" + std::to_string(workers));
        }
    }
    EXPECT_GT(run("ej(t, r, `id)", 8)->rows(), N / 2);
    // Keys spread over the whole LONG range (a hash table of the right keys);
    // long right tables of one key each and with a key twice (their tables
    // built on the pool).
    run("rb = select big, qty * 2 as z from t where qty > 850; tb = select string(big) as big, px from t;"
        "rbs = select string(big) as big, z from rb;"
        "ru = table(til(300000) - 7 as id, til(300000) * 0.5 as z); rus = select string(id) as id, z from ru;"
        "rd = table(join(til(300000), [7, 7]) as id, til(300002) as z); rds = select string(id) as id, z from rd", 1);
    const std::pair<const char*, const char*> sides[] = {{"(t, rb, `big)", "(tb, rbs, `big)"},
                                                         {"(t, ru, `id)", "(ts, rus, `id)"},
                                                         {"(t, rd, `id)", "(ts, rds, `id)"}};
    for (const char* join : {"ej", "lj"}) {
        for (const auto& side : sides) {
            const std::string q = std::string("select px, z from ") + join + side.first;
            ConstantSP one = run(q, 1);
            expectSame(run(std::string("select px, z from ") + join + side.second, 1), one, 0, q + " against the text keys");
            for (int workers : {2, 8}) expectSame(one, run(q, workers), 0, q + " @" + std::to_string(workers));
        }
    }
}

// Grouped aggregates: integers, counts, first, last, min and max exact;
// double sums by group within the reassociation of the parts' sums
// (relative to the sum of magnitudes; the values are all positive here).
TEST_F(ScriptQueryParallelTest, GroupByMatchesOneThreadAndRepeatsItself) {
    const char* keys[] = {"t group by sym", "t group by id", "t group by sym, id", "t group by qty",
                          "u group by sym", "u group by id", "t group by sym, qty", "t where id > 10 group by qty, sym"};
    for (const char* key : keys) {
        const std::string exact = std::string("select count(px), count(qty), sum(qty), sum(big), first(px), last(px), "
                                              "min(px), max(px), min(qty), max(big), count(sym) from ") + key;
        const std::string sums = std::string("select sum(px), avg(px), avg(qty), sum(px * 2 + qty) from ") + key;
        ConstantSP one = run(exact, 1);
        ConstantSP oneSums = run(sums, 1);
        for (int workers : {2, 3, 8}) {
            const std::string at = " @" + std::to_string(workers);
            expectSame(one, run(exact, workers), 0, exact + at);
            ConstantSP split = run(sums, workers);
            expectSame(oneSums, split, 1e-12, sums + at);
            expectSame(split, run(sums, workers), 0, sums + at + " again");
        }
    }
}

// Built-in aggregates without a one-pass form (std, var, med, percentile,
// correlations...) run group by group on the pool: each group's value is
// the one a single thread computes, bit for bit, beside one-pass aggregates
// and keys whose rows' codes are read from their slots; a failing group is
// reported as one thread reports it.
TEST_F(ScriptQueryParallelTest, BuiltinAggregatesByGroupAreThoseOfOneThread) {
    expectSameAtEverySize({
        "select std(px), var(qty), stdp(px), varp(px), med(px), skew(px), kurtosis(qty) from t group by sym",
        "select percentile(px, 25), mad(px), nunique(qty), sum(qty), std(px) from t group by id",
        "select corr(px, qty), covar(px, qty), wavg(px, qty), wsum(px, qty), first(px), last(qty) from t group by sym, id",
        "select std(px), count(px), max(px) from t where qty > 0 group by sym",
    });
    const char* bad = "select percentile(px, 150) from t group by sym";
    const std::string alone = krvtest::errorOf([&] { run(bad, 1); });
    EXPECT_NE(alone, "<no error>");
    for (int workers : {2, 8}) EXPECT_EQ(krvtest::errorOf([&] { run(bad, workers); }), alone);
}

// A query's one-pass aggregates share one pass over the rows, which for a
// narrow key of few slots also finds the groups: each column is the one
// its aggregate gives alone in the same query, bit for bit, at every pool
// size, and the integral columns are one thread's. Keys: SYMBOL with and
// without nulls, INT with nulls and from 0 without (5001 slots), CHAR,
// SHORT with negative values, DATE, a wide INT range, LONG, two keys, and
// rows kept by a filter.
#if defined(__SANITIZE_THREAD__)
// A query runs about a hundred times slower under ThreadSanitizer: there the
// column-by-column comparison below (the same in every build) is left to the
// other builds, and the shared passes still run for every key and worker count.
constexpr bool COMPARE_EACH_COLUMN = false;
#else
constexpr bool COMPARE_EACH_COLUMN = true;
#endif

TEST_F(ScriptQueryParallelTest, AggregatesSharingOnePassAreThoseAlone) {
    const std::vector<std::string> columns = {
        "sum(qty)",   "avg(px)",   "count(px)",  "count(qty)", "count(sym)", "first(px)",         "last(qty)",
        "min(px)",    "max(px)",   "min(qty)",   "max(big)",   "sum(big)",   "sum(px)",           "avg(qty)",
        "first(sym)", "last(sym)", "count(id)",  "min(id)",    "sum(px * 2 + qty)", "avg(px - qty)",
    };
    std::string all;
    for (const std::string& c : columns) all += (all.empty() ? "" : ", ") + c;
    const char* keys[] = {"t group by sym",       "u group by sym",          "t group by id",
                          "u group by id",        "t group by char(id % 5)", "t group by short(qty % 7)",
                          "t group by date(id)",  "t group by id * 10",      "t group by big % 3",
                          "t group by sym, id",   "t where qty > 0 group by sym", "u where px > 1000 group by id"};
    for (const char* key : keys) {
        for (int workers : {1, 3, 8}) {
            const std::string q = "select " + all + " from " + key;
            const std::string at = " @" + std::to_string(workers);
            ConstantSP together = run(q, workers);
            ASSERT_TRUE(together->isTable()) << q;
            const INDEX keyColumns = together->columns() - static_cast<INDEX>(columns.size());
            for (size_t c = 0; COMPARE_EACH_COLUMN && c < columns.size(); ++c) {
                const std::string one = "select " + columns[c] + " from " + key;
                ConstantSP alone = run(one, workers);
                ASSERT_EQ(alone->columns(), keyColumns + 1) << one;
                for (INDEX k = 0; k <= keyColumns; ++k) {
                    const INDEX from = k < keyColumns ? k : keyColumns + static_cast<INDEX>(c);
                    expectSame(static_cast<Table*>(alone.get())->getColumn(k),
                               static_cast<Table*>(together.get())->getColumn(from), 0, one + " within " + q + at);
                }
            }
            if (workers > 1) {
                // Against one thread: exact but for the double sums.
                const std::string exact = "select sum(qty), count(px), count(sym), first(px), last(qty), min(px), "
                                          "max(big), sum(big), first(sym), count(id) from " + std::string(key);
                expectSame(run(exact, 1), run(exact, workers), 0, exact + at);
            }
        }
    }
    // A key whose nulls its vector does not flag: its null rows still make
    // a group of their own.
    {
        std::vector<int> id(N);
        for (INDEX i = 0; i < N; ++i) id[i] = i % 101 == 0 ? NULL_INT : static_cast<int>(i % 4999);
        VectorSP unflagged = Util::createVector(DT_INT, N, 0, true, 0, id.data());
        unflagged->setNullFlag(false);
        session_->setVariable("w", Util::createTable({"id", "px"}, {ConstantSP(unflagged),
                                                                   static_cast<Table*>(run("t", 1).get())->getColumn(3)}));
        const std::string q = "select count(px), first(px), max(px), sum(px) from w group by id";
        ConstantSP one = run(q, 1);
        EXPECT_EQ(one->rows(), 5000);
        for (int workers : {3, 8}) expectSame(one, run(q, workers), 1e-12, q);
    }
    // A column that is no aggregate fails as one thread fails.
    const std::string alone = krvtest::errorOf([&] { run("select px from t group by sym", 1); });
    EXPECT_NE(alone, "<no error>");
    EXPECT_EQ(krvtest::errorOf([&] { run("select px from t group by sym", 8); }), alone);
    EXPECT_EQ(krvtest::errorOf([&] { run("select sum(qty), px from t group by sym", 8); }),
              krvtest::errorOf([&] { run("select sum(qty), px from t group by sym", 1); }));
}
