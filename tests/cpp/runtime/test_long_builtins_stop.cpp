// Long built-ins of every family stop soon after their run is interrupted,
// their work on the query workers and threads of their own included. Each
// call here takes seconds on its inputs. Its own time is measured in the
// same test on inputs of a sixteenth of its work; a timer raises the run's
// interrupt an eighth of the way through the time the whole call would
// take, and the call must end with the interrupt's text before half of it.
// A stored write stopped that way leaves its table as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"

using namespace krv;
using Clock = std::chrono::steady_clock;

namespace {

// The interrupt's reason: the error's text begins with it (the place in
// the script follows).
const std::string STOPPED = "stopped by the test's timer";

// Under a sanitizer every call takes several times as long and its memory
// several times as much: inputs a quarter of the size take seconds there too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long SHRINK = 4;
#else
constexpr long long SHRINK = 1;
#endif

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Family {
    const char* name;
    // Makes the inputs of size `n` (defined before it runs, as the folder `home`).
    const char* setup;
    const char* call;
    long long n;
    // The size of the small inputs, on which the call does a sixteenth of its work (or less).
    long long small;
    // A script whose value the stopped call leaves as it was (none when null).
    const char* unchanged = nullptr;
};

const Family FAMILIES[] = {
    // Joins: every pair of two tables, all the matches of a key shared by every row.
    {"cj", "a = table(til(n) as x); b = table(til(n) as y)", "size(cj(a, b))", 8000, 2000},
    {"ej", "a = table(take(0, n) as k, til(n) as v); b = table(take(0, 1000) as k, til(1000) as w)",
     "size(ej(a, b, `k))", 64000, 4000},
    // Set operations.
    {"in", "x = rand(1000000000, n); y = rand(1000000000, n / 10)", "sum(x in y)", 16000000, 1000000},
    {"union", "x = rand(2000000000, n); y = rand(2000000000, n)", "size(union(x, y))", 8000000, 500000},
    {"isDuplicated", "x = rand(2000000000, n)", "sum(isDuplicated(x, \"none\"))", 32000000, 2000000},
    {"set", "x = rand(2000000000, n)", "size(set(x))", 16000000, 1000000},
    // Grouping: hashing the keys, ordering the groups, partitioning the rows, aggregating.
    {"group by", "t = table(rand(n, n) as k, rand(1.0, n) as v)", "size(select sum(v), med(v) from t group by k)",
     16000000, 1000000},
    // Sorting and order statistics.
    {"order by", "t = table(rand(1.0, n) as v, rand(100, n) as k)", "size(select * from t order by k, v)", 16000000,
     1000000},
    {"mode", "x = rand(n, n)", "mode(x)", 32000000, 2000000},
    {"percentile", "x = rand(1.0, n)", "percentile(x, 30) + med(x)", 32000000, 2000000},
    // Conversions to text and text functions.
    {"string", "x = rand(1.0, n)", "size(string(x))", 16000000, 1000000},
    {"format", "x = rand(1.0, n)", "size(format(x, \"0.000\"))", 16000000, 1000000},
    {"regexReplace", "x = string(rand(1000000000, n))", "size(regexReplace(x, \"[0-9]\", \"x\"))", 4000000, 250000},
    {"strReplace", "x = string(rand(1000000000, n))", "size(strReplace(x, \"1\", \"ab\"))", 16000000, 1000000},
    {"concat", "x = string(rand(1000000000, n))", "size(concat(x, \"ab\"))", 16000000, 1000000},
    // Model fits.
    {"ols", "y = rand(1.0, n); x = table(rand(1.0, n) as a, rand(1.0, n) as b)", "ols(y, x)[0]", 16000000, 1000000},
    {"glm", "t = table(rand(1.0, n) as y, rand(1.0, n) as a, rand(1.0, n) as b)",
     "glm(t, \"y\", [\"a\", \"b\"])[\"deviance\"]", 16000000, 1000000},
    // Loading a text file; a call on a thread of its own.
    {"loadText", "saveText(table(rand(1.0, n) as v, rand(1000, n) as k), concat(home, \"/rows.csv\"))",
     "size(loadText(concat(home, \"/rows.csv\")))", 8000000, 500000},
    {"callOnThread", "f = def(m) { s = long(0); for (i in 0:m) { s = s + i }; return s }", "callOnThread(f, n)",
     16000000, 1000000},
    // A stored write into a partitioned table: stopped, the table has only its rows from before.
    {"tableInsert",
     "db = database(concat(\"dfs://rows\", string(n)), \"VALUE\", 2020.01.01 + til(20));"
     "pt = createPartitionedTable(db, table([2020.01.01] as d, [0.0] as v), \"pt\", \"d\");"
     "tableInsert(pt, table(2020.01.01 + til(20) as d, rand(1.0, 20) as v));"
     "rows = table(take(2020.01.01 + til(20), n) as d, rand(1.0, n) as v)",
     "tableInsert(pt, rows)", 32000000, 2000000, "exec count(*) from pt"},
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class LongBuiltInStops : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        saved_ = Util::HOME_DIR;
        std::string name = GetParam().name;
        for (char& c : name)
            if (c == ' ') c = '_';
        home_ = (fs::temp_directory_path() / ("krv_stop_" + std::to_string(::getpid()) + "_" + name)).string();
        fs::remove_all(home_);
        fs::create_directories(home_);
        Util::HOME_DIR = home_;
        session_ = KalveroLib::createSession();
    }
    void TearDown() override {
        session_ = SmartPointer<Session>();
        Util::HOME_DIR = saved_;
        std::filesystem::remove_all(home_);
    }
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session_, script); }
    // The inputs of size n; `home` names the test's folder.
    void makeInputs(long long n) {
        run("n = " + std::to_string(n / SHRINK) + "; home = \"" + home_ + "\"; " + GetParam().setup);
    }

    std::string home_, saved_;
    SmartPointer<Session> session_;
};

}  // namespace

TEST_P(LongBuiltInStops, WellBeforeItWouldFinish) {
    const Family& f = GetParam();
    // The whole call would take at least 16 times its time on the small inputs.
    makeInputs(f.small);
    const auto measured = Clock::now();
    run(f.call);
    const double whole = 16 * secondsSince(measured);

    makeInputs(f.n);
    const std::string before = f.unchanged ? run(f.unchanged)->getString() : std::string();
    Interrupt interrupt, ended;
    const auto start = Clock::now();
    std::thread timer([&] {
        if (!ended.waitUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(whole / 8))))
            interrupt.raise(STOPPED);
    });
    std::string error = "<no error>";
    {
        InterruptScope scope(&interrupt);
        try {
            run(f.call);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    const double took = secondsSince(start);
    ended.raise("ended");
    timer.join();
    EXPECT_EQ(error.substr(0, STOPPED.size()), STOPPED) << f.name;
    EXPECT_LT(took, whole / 2) << f.name << ": ended " << took << " s in; the whole call takes about " << whole << " s";
    if (f.unchanged) {
        EXPECT_EQ(run(f.unchanged)->getString(), before) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, LongBuiltInStops, ::testing::ValuesIn(FAMILIES),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });
