// context by columns that are a built-in window function of one column
// (computed group by group on the worker pool, the rows moved into group
// order and back by runs) against the same function called through a
// function of the script's own, which the query evaluates one group at a
// time: the same values, nulls and order, bit for bit, at every pool size,
// for random tables of several column types, keys, group sizes, group
// sorts, limits and having, next to columns of other kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/kalvero_lib.h"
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
constexpr INDEX N = 4 * pool::MORSEL + pool::PARALLEL_MIN / 2 + 333;

// The window built-ins the queries use, each with the arguments it is
// called with after its column: the reference calls it through ref_<name>.
const std::vector<std::pair<std::string, std::string>> FUNCTIONS = {
    {"mavg", ", 20"},   {"msum", ", 5"},     {"mmax", ", 7"},      {"mmin", ", 3"},   {"mcount", ", 4"},
    {"mstd", ", 6"},    {"mfirst", ", 3"},   {"cumsum", ""},       {"cummax", ""},    {"cumavg", ""},
    {"deltas", ""},     {"prev", ""},        {"next", ""},         {"move", ", 2"},   {"ratios", ""},
    {"percentChange", ""}, {"cumcount", ""},
};

class ScriptContextWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = KalveroLib::createSession();
        unsigned long long x = 0x9E3779B97F4A7C15ULL;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        std::vector<std::string> syms(N);
        std::vector<int> id(N), qty(N);
        std::vector<double> px(N);
        std::vector<long long> big(N);
        for (INDEX i = 0; i < N; ++i) {
            const unsigned long long r = next();
            syms[i] = r % 211 == 0 ? std::string() : "S" + std::to_string(r % 37);
            id[i] = r % 149 == 0 ? NULL_INT : static_cast<int>((r >> 9) % 3000);
            qty[i] = r % 53 == 0 ? NULL_INT : static_cast<int>((r >> 21) % 2000) - 300;
            px[i] = r % 61 == 0 ? NULL_DOUBLE : static_cast<double>((r >> 33) % 1000003) / 7.0 - 20000.0;
            big[i] = static_cast<long long>(r >> 24) - (1LL << 39);
        }
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, N);
        sym->appendString(syms.data(), N);
        VectorSP vid = Util::createVector(DT_INT, N, 0, true, 0, id.data());
        VectorSP vqty = Util::createVector(DT_INT, N, 0, true, 0, qty.data());
        VectorSP vpx = Util::createVector(DT_DOUBLE, N, 0, true, 0, px.data());
        VectorSP vbig = Util::createVector(DT_LONG, N, 0, true, 0, big.data());
        for (const VectorSP& v : {vid, vqty, vpx}) v->setNullFlag(true);
        session_->setVariable("t", Util::createTable({"sym", "id", "qty", "px", "big"},
                                                     {ConstantSP(sym), ConstantSP(vid), ConstantSP(vqty),
                                                      ConstantSP(vpx), ConstantSP(vbig)}));
        std::string script =
            // More column types: FLOAT, SHORT, DATE; a key of few values.
            "w = select sym, id, qty, px, big, float(px) as f, short(qty) as h, date(id) as d, id % 4 as k from t;"
            // No rows, one group, groups of one row (and a few of more).
            "e = select * from w where id < -5;"
            "one = select * from w where id >= 0;"
            "singles = select * from w where id < 400;";
        for (const auto& [name, more] : FUNCTIONS) {
            script += "def ref_" + name + "(x" + (more.empty() ? "" : ", n") + ") { return " + name + "(x" +
                      (more.empty() ? "" : ", n") + ") };";
        }
        KalveroLib::execute(session_, script);
    }
    static void TearDownTestSuite() { session_ = SmartPointer<Session>(); }

    static ConstantSP run(const std::string& script, int workers) {
        PoolSize ps(workers);
        return KalveroLib::execute(session_, script);
    }

    // The query with every window built-in called through ref_<name>.
    static std::string reference(const std::string& q) {
        std::string out;
        for (size_t i = 0; i < q.size();) {
            const bool nameStarts = i == 0 || !(std::isalnum(static_cast<unsigned char>(q[i - 1])) || q[i - 1] == '_');
            size_t matched = 0;
            for (const auto& f : FUNCTIONS) {
                const std::string call = f.first + "(";
                if (nameStarts && q.compare(i, call.size(), call) == 0) matched = call.size();
            }
            if (matched > 0) out += "ref_";
            out += q.substr(i, std::max<size_t>(matched, 1));
            i += std::max<size_t>(matched, 1);
        }
        return out;
    }

    // Every column: same type, size, null flag and units (doubles bit for
    // bit, the null as stored).
    static void expectSame(const ConstantSP& a, const ConstantSP& b, const std::string& what) {
        ASSERT_TRUE(a->isTable() && b->isTable()) << what;
        const Table& ta = *static_cast<const Table*>(a.get());
        const Table& tb = *static_cast<const Table*>(b.get());
        ASSERT_EQ(ta.columns(), tb.columns()) << what;
        for (INDEX c = 0; c < ta.columns(); ++c) {
            ConstantSP ca = ta.getColumn(c), cb = tb.getColumn(c);
            ASSERT_EQ(ca->getType(), cb->getType()) << what << " column " << c;
            ASSERT_EQ(ca->size(), cb->size()) << what << " column " << c;
            const Vector& va = *static_cast<const Vector*>(ca.get());
            const Vector& vb = *static_cast<const Vector*>(cb.get());
            ASSERT_EQ(va.getNullFlag(), vb.getNullFlag()) << what << " column " << c;
            if (va.getDataArray() && vb.getDataArray() && ca->getType() != DT_SYMBOL) {
                const size_t bytes = static_cast<size_t>(va.getUnitLength()) * static_cast<size_t>(va.size());
                ASSERT_EQ(std::memcmp(va.getDataArray(), vb.getDataArray(), bytes), 0) << what << " column " << c;
            } else {
                const INDEX n = va.size();
                std::vector<std::string> x(n), y(n);
                va.getString(0, n, x.data());
                vb.getString(0, n, y.data());
                ASSERT_EQ(x, y) << what << " column " << c;
            }
        }
    }

    // The query at 8, 3 and 1 workers against its reference at one.
    static void expectAsReference(const std::vector<std::string>& queries) {
        for (const std::string& q : queries) {
            const std::string ref = reference(q);
            ASSERT_NE(ref, q) << "no window built-in in " << q;
            ConstantSP expected = run(ref, 1);
            for (int workers : {8, 3, 1}) expectSame(expected, run(q, workers), q + " at " + std::to_string(workers));
        }
    }

    static SmartPointer<Session> session_;
};

SmartPointer<Session> ScriptContextWindowsTest::session_;

}  // namespace

// Every window built-in over columns of each type, by one key and by
// several, next to plain columns and element-wise expressions.
TEST_F(ScriptContextWindowsTest, WindowColumnsMatchOneGroupAtATime) {
    std::vector<std::string> queries;
    for (const auto& [name, more] : FUNCTIONS) {
        queries.push_back("select sym, " + name + "(px" + more + ") as a, " + name + "(qty" + more + ") as b from w context by sym");
    }
    for (const char* column : {"f", "h", "d", "big"}) {
        const std::string c = column;
        // mavg takes numbers only, not dates.
        queries.push_back("select " + c + (c == "d" ? "" : ", mavg(" + c + ", 9)") + ", prev(" + c + "), cummax(" + c +
                          "), deltas(" + c + "), move(" + c + ", 3) from w context by sym");
    }
    queries.insert(queries.end(), {
        "select sym, id, mavg(px, 20), px * 2 as twice, msum(px, 20), qty, mmax(qty, 5) from w context by sym",
        "select mavg(px, 3), cumsum(qty), prev(big) from w context by sym, k",
        "select k, id, msum(qty, 4), next(px) from w context by k, sym, id",
        "select sym, mavg(px, 5), qty + 1 as q1 from w where qty > 0 context by sym",
        "select mavg(px, 20), cumsum(qty) from w context by id",
    });
    expectAsReference(queries);
}

// No rows, one group, groups of one row; limit and having within groups;
// a group sort (the sql meta form) both ways.
TEST_F(ScriptContextWindowsTest, EdgeShapesMatchOneGroupAtATime) {
    expectAsReference({
        "select sym, mavg(px, 20), prev(qty) from e context by sym",
        "select sym, mavg(px, 20), cumsum(qty), deltas(h) from one context by k",
        "select big, mavg(px, 2), prev(qty), cumsum(qty) from singles context by big",
        "select sym, mavg(px, 3), qty from w context by sym limit 4",
        "select sym, msum(px, 3), prev(qty) from w context by sym limit -2",
        "select sym, mavg(px, 5), id from w context by sym having count(*) > 9000",
    });
    for (const char* way : {"1", "0"}) {
        const std::string q = std::string("eval(sql([sqlCol(\"sym\"), sqlCol(\"qty\"), sqlColAlias(makeCall(FN, "
                                          "sqlCol(\"px\"), 4), \"m\"), sqlColAlias(makeCall(PREV, sqlCol(\"qty\")), "
                                          "\"p\")], w, , sqlCol(\"sym\"), 0, sqlCol(\"qty\"), ") + way + "))";
        auto with = [&](const std::string& fn, const std::string& prev) {
            std::string s = q;
            s.replace(s.find("FN"), 2, fn);
            s.replace(s.find("PREV"), 4, prev);
            return s;
        };
        ConstantSP expected = run(with("ref_mavg", "ref_prev"), 1);
        for (int workers : {8, 3, 1}) expectSame(expected, run(with("mavg", "prev"), workers), with("mavg", "prev"));
    }
}

// Keys of other kinds: STRING (the null among them), INT with nulls, a
// distinct key per row, one group and no rows; a group aggregate and an
// element-wise column beside the windows, which go the general way. The
// reference calls its functions once a group, for tens of thousands of
// groups by the keys of a row each: the rows here are half a morsel (and
// not a whole number of morsels) past the size worth splitting.
TEST_F(ScriptContextWindowsTest, KeyKindsMatchOneGroupAtATime) {
    const std::string rows = std::to_string(pool::PARALLEL_MIN + pool::MORSEL / 2 + 333);
    KalveroLib::execute(session_,
                        "ks = select sym, string(sym) as s, id, px, qty, til(size(px)) as row, 1 as c from w;"
                        "ks = select * from ks where row < " + rows + ";"
                        "ke = select * from ks where id < -5;");
    std::vector<std::string> queries;
    for (const char* key : {"s", "id", "row", "c", "s, id"}) {
        for (const char* table : {"ks", "ke"}) {
            queries.push_back(std::string("select mavg(px, 20) as m, sum(px) as total, count(qty) as n, cumsum(qty) as q, "
                                          "px - 1 as d from ") + table + " context by " + key);
        }
    }
    expectAsReference(queries);
}

// Independently of the engine's evaluation: an INT column's previous value
// and running total within its symbol, row by row.
TEST_F(ScriptContextWindowsTest, PrevAndCumsumAreThoseOfEachGroupsRows) {
    ConstantSP input = run("select sym, qty from w", 1);
    const Table& in = *static_cast<const Table*>(input.get());
    const INDEX n = in.rows();
    std::vector<std::string> sym(n);
    std::vector<int> qty(n);
    static_cast<const Vector*>(in.getColumn(0).get())->getString(0, n, sym.data());
    static_cast<const Vector*>(in.getColumn(1).get())->getInt(0, n, qty.data());
    std::vector<long long> prev(n), total(n);
    std::unordered_map<std::string, std::pair<long long, long long>> state;  // last value, total (NULL_LONG: none yet)
    for (INDEX i = 0; i < n; ++i) {
        auto it = state.emplace(sym[i], std::make_pair(NULL_LONG, NULL_LONG)).first;
        prev[i] = it->second.first;
        it->second.first = qty[i] == NULL_INT ? NULL_LONG : qty[i];
        if (qty[i] != NULL_INT) it->second.second = (it->second.second == NULL_LONG ? 0 : it->second.second) + qty[i];
        total[i] = it->second.second;
    }
    for (int workers : {1, 8}) {
        ConstantSP r = run("select prev(qty), cumsum(qty) from w context by sym", workers);
        const Table& out = *static_cast<const Table*>(r.get());
        ASSERT_EQ(out.rows(), n);
        std::vector<long long> gotPrev(n), gotTotal(n);
        static_cast<const Vector*>(out.getColumn(0).get())->getLong(0, n, gotPrev.data());
        static_cast<const Vector*>(out.getColumn(1).get())->getLong(0, n, gotTotal.data());
        EXPECT_EQ(gotPrev, prev) << workers;
        EXPECT_EQ(gotTotal, total) << workers;
    }
}
