// A select of columns with a where of a column against a constant copies
// the kept rows straight from the comparison; a where the engine cannot
// take that way (`(cond) and true`) finds the rows through the mask and
// gathers them. Both give the same table: columns of every type with
// nulls, DOUBLE, INT and LONG keys, each operator, from no row kept to all,
// on one worker and on eight (which counts first, then copies by morsel),
// and keys sorted so that the first rows say little about the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"

using namespace krv;
using krvtest::PoolSize;

namespace {

// Rows: past the size worth splitting, and not a whole number of morsels.
constexpr INDEX N = pool::PARALLEL_MIN + 3 * pool::MORSEL / 2 + 777;

class ScriptQueryFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = KalveroLib::createSession();
        // x uniform in [0, 1000000), a row in 53 null; sd and si ascending;
        // g kept a sixteenth at a time in the first rows, then wholly (the
        // results made larger as the rows are copied).
        KalveroLib::execute(session_,
                            "n = " + std::to_string(N) +
                                "; x = rand(1000000, n); x2 = iif(x % 53 == 0, NULL, x);"
                                "t = table(bool(x2 % 2) as b, char(x2 % 100) as ch, short(x2 % 30000) as sh, int(x2) as i,"
                                " long(x2) * 1000 as l, float(x2) / 7 as f, double(x2) / 3 as d, date(x2 % 20000) as dt,"
                                " time(x2) as tm, timestamp(long(x2) * 1000) as ts, nanotimestamp(long(x2) * 1000000) as nts,"
                                " symbol(string(x2 % 50)) as sym, decimal32(x2 % 10000, 2) as d32, decimal64(x2, 4) as d64,"
                                " decimal128(x2, 6) as d128, x as k, double(til(n)) as sd, til(n) as si,"
                                " iif(til(n) < 70000, til(n) % 16, 100) as g, string(x2) as s)");
    }
    static void TearDownTestSuite() { session_ = SmartPointer<Session>(); }

    static ConstantSP run(const std::string& script) { return KalveroLib::execute(session_, script); }

    // Every column of both results alike: type, scale, length and units
    // (SYMBOL and STRING by their texts).
    static void expectSame(const ConstantSP& a, const ConstantSP& b, const std::string& what) {
        ASSERT_EQ(a->isTable(), b->isTable()) << what;
        std::vector<ConstantSP> ca, cb;
        std::vector<std::string> na, nb;
        if (a->isTable()) {
            const Table& ta = *static_cast<const Table*>(a.get());
            const Table& tb = *static_cast<const Table*>(b.get());
            ASSERT_EQ(ta.columns(), tb.columns()) << what;
            for (INDEX c = 0; c < ta.columns(); ++c) {
                ca.push_back(ta.getColumn(c));
                cb.push_back(tb.getColumn(c));
                EXPECT_EQ(ta.getColumnName(c), tb.getColumnName(c)) << what;
            }
        } else {
            ca.push_back(a);
            cb.push_back(b);
        }
        for (size_t c = 0; c < ca.size(); ++c) {
            const Vector& va = *static_cast<const Vector*>(ca[c].get());
            const Vector& vb = *static_cast<const Vector*>(cb[c].get());
            ASSERT_EQ(va.getType(), vb.getType()) << what << " column " << c;
            ASSERT_EQ(va.getExtraParamForType(), vb.getExtraParamForType()) << what << " column " << c;
            ASSERT_EQ(va.size(), vb.size()) << what << " column " << c;
            const INDEX n = va.size();
            if (n == 0) continue;
            if (va.getType() == DT_SYMBOL || va.getType() == DT_STRING) {
                std::vector<std::string> x(n), y(n);
                va.getString(0, n, x.data());
                vb.getString(0, n, y.data());
                ASSERT_EQ(x, y) << what << " column " << c;
                continue;
            }
            // Units bit for bit (nulls are their sentinels).
            ASSERT_NE(va.getDataArray(), nullptr) << what << " column " << c;
            ASSERT_EQ(0, std::memcmp(va.getDataArray(), vb.getDataArray(), static_cast<size_t>(n) * va.getUnitLength()))
                << what << " column " << c;
            EXPECT_EQ(va.hasNull(), vb.hasNull()) << what << " column " << c;
        }
    }

    static SmartPointer<Session> session_;
};

SmartPointer<Session> ScriptQueryFilterTest::session_;

const char* const COLUMNS = "b, ch, sh, i, l, f, d, dt, tm, ts, nts, sym, d32, d64, d128, k, sd, g";
const char* const OPS[] = {"<", "<=", ">", ">="};

TEST_F(ScriptQueryFilterTest, CopiedRowsAreTheMaskPathsRows) {
    // Constants that keep about none, 1 %, half, 99 % and all of the rows
    // (nulls, below every value, count as kept by < and <=).
    const struct {
        const char* key;
        std::vector<std::string> constants;
    } keys[] = {
        {"d", {"-1.0", "3333.0", "166666.5", "330000.0", "400000.0", "200000"}},
        {"i", {"-1", "10000", "500000", "990000", "1000000"}},
        {"l", {"-1", "10000000", "500000000", "990000000", "1000000000"}},
        {"k", {"-1", "10000", "500000", "990000", "999999"}},
        {"sd", {"-1.0", "2700.0", "" + std::to_string(N / 2) + ".0", std::to_string(N - 2700) + ".0", "1e12"}},
        {"si", {"-1", "2700", std::to_string(N / 2), std::to_string(N - 2700), std::to_string(N)}},
        {"g", {"14", "0", "99"}},
    };
    for (int workers : {1, 8}) {
        PoolSize ps(workers);
        for (const auto& key : keys) {
            for (const std::string& c : key.constants) {
                for (const char* op : OPS) {
                    const std::string cond = std::string(key.key) + " " + op + " " + c;
                    const std::string what = cond + " on " + std::to_string(workers) + " workers";
                    const std::string fast = "select " + std::string(COLUMNS) + " from t where " + cond;
                    const std::string mask = "select " + std::string(COLUMNS) + " from t where (" + cond + ") and true";
                    expectSame(run(fast), run(mask), what);
                }
            }
        }
    }
}

TEST_F(ScriptQueryFilterTest, SelectFormsKeepTheirMeaning) {
    // `*` (a STRING column among them: the mask path), aliases, a column
    // twice, exec of one column and of several, a column only compared.
    const char* const forms[] = {
        "select * from t where d > 300000.0",
        "select d as price, k as qty, sym from t where i <= 250000",
        "select d, d, sym, sym from t where l >= 990000000",
        "exec d32 from t where d < 1000.0",
        "exec sym, i from t where d < 1000.0",
        "select b from t where sd > 5.0",
        "select sym from t where d > 1e300",
    };
    for (int workers : {1, 8}) {
        PoolSize ps(workers);
        for (const char* form : forms) {
            std::string script = form;
            const size_t where = script.find(" where ");
            const std::string mask = script.substr(0, where) + " where (" + script.substr(where + 7) + ") and true";
            expectSame(run(script), run(mask), script + " on " + std::to_string(workers) + " workers");
        }
    }
    // The result is the query's own: changing it leaves the table as it was.
    const double before = run("exec sum(d) from t where d > 300000.0")->getDouble();
    run("r = select d, sym from t where d > 300000.0; update r set d = d * 0");
    EXPECT_EQ(0, run("exec sum(d) from r")->getDouble());
    EXPECT_EQ(before, run("exec sum(d) from t where d > 300000.0")->getDouble());
    EXPECT_GT(before, 0);
}

}  // namespace
