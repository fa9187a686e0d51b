// Long built-ins of every family stop soon after their run is interrupted,
// their work on the query workers and threads of their own included. Each
// call here takes seconds on its inputs. What a call does is measured by
// the CPU time the process spends on it (on every thread): the whole call's
// work is at least sixteen times that of the same call on the small inputs,
// a watcher raises the run's interrupt once the call has done an eighth of
// it, and the call must end with the interrupt's text before it has done
// half. A busy machine delays a call but does not add to its CPU time, and a
// sanitizer slows the small call and the large one alike, so the verdict
// does not depend on the machine's speed or load. A stopped write leaves
// what it wrote into as it was.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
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

// The interrupts' reasons: the error's text begins with it (the place in
// the script follows). The sweep's is the text a node answers a request
// past its limit with.
const std::string STOPPED = "stopped by the test's watcher";
const std::string PAST_LIMIT = "The request was stopped: it ran longer than the node's limit of 2 seconds";

// Under a sanitizer every call takes several times as long and its memory
// several times as much: inputs a quarter of the size take seconds there too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long SHRINK = 4;
#else
constexpr long long SHRINK = 1;
#endif

// The CPU time the process has used, in seconds.
double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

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
    // The divisor of n and small under a sanitizer (SHRINK when 0).
    long long shrink = 0;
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
    {"dict", "x = rand(2000000000, n)", "size(dict(x, x))", 8000000, 500000},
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

// The built-ins whose work grows past the square of their input's size
// (products, factorizations and solves of matrices), statistics of a
// matrix's columns, binning against many bins and the text writers. Each
// takes seconds; a matrix of n rows does the small one's work 16 times over
// at n 2.52 times as large (equal-width buckets take nanoseconds a value and
// stop within the margin at any size that fits in memory: not here). Under a sanitizer a matrix shrinks by 2 (an
// eighth of the work).
const Family SWEEP[] = {
    // Products and factorizations.
    {"dot", "a = reshape(rand(1.0, n * n), n:n); b = reshape(rand(1.0, n * n), n:n)", "size(dot(a, b))", 2400, 900, nullptr, 2},
    {"inverse", "a = reshape(rand(1.0, n * n), n:n)", "size(inverse(a))", 2400, 900, nullptr, 2},
    {"solve", "a = reshape(rand(1.0, n * n), n:n); b = reshape(rand(1.0, n * n), n:n)", "size(solve(a, b))", 2400, 900, nullptr, 2},
    {"det", "a = reshape(rand(1.0, n * n), n:n)", "det(a)", 3600, 1300, nullptr, 2},
    {"lu", "a = reshape(rand(1.0, n * n), n:n)", "size(lu(a)[2])", 3000, 1100, nullptr, 2},
    {"cholesky", "a = reshape(rand(1.0, n * n), n:n); a = a + transpose(a) + eye(n) * (2 * n)", "size(cholesky(a))", 3600, 1300,
     nullptr, 2},
    {"qr", "a = reshape(rand(1.0, n * n), n:n)", "size(qr(a)[0])", 2000, 750, nullptr, 2},
    {"gram", "a = reshape(rand(1.0, 8 * n * n), (8 * n):n)", "size(gram(a))", 1600, 600, nullptr, 2},
    // Eigenvalues and singular values.
    {"schur", "a = reshape(rand(1.0, n * n), n:n)", "size(schur(a)[0])", 1000, 380, nullptr, 2},
    {"eig", "a = reshape(rand(1.0, n * n), n:n); a = a + transpose(a)", "size(eig(a)[\"vectors\"])", 1200, 450, nullptr, 2},
    {"svd", "a = reshape(rand(1.0, n * n), n:n)", "size(svd(a, false, false))", 2000, 750, nullptr, 2},
    {"svd with U and V", "a = reshape(rand(1.0, n * n), n:n)", "size(svd(a, false)[0])", 1500, 560, nullptr, 2},
    {"norm", "a = reshape(rand(1.0, n * n), n:n)", "norm(a, 2)", 2000, 750, nullptr, 2},
    // Statistics of a matrix's columns.
    {"covarMatrix", "a = reshape(rand(1.0, 8 * n * n), (8 * n):n)", "size(covarMatrix(a))", 1600, 600, nullptr, 2},
    {"corrMatrix", "a = reshape(rand(1.0, 8 * n * n), (8 * n):n)", "size(corrMatrix(a))", 1600, 600, nullptr, 2},
    // Binning.
    {"digitize", "x = rand(1.0, n); bins = 0.000001 * til(1000000)", "size(digitize(x, bins))", 32000000, 2000000},
    {"histogram2d", "x = rand(1.0, n); y = rand(1.0, n)", "size(histogram2d(x, y, 1000)[0])", 32000000, 2000000},
    // Writers: stopped, the file they append to is as it was.
    {"saveText",
     "t = table(rand(1.0, n) as v, rand(1000, n) as k); saveText(table([1.0, 2.0] as v, [1, 2] as k), concat(home, \"/rows.csv\"))",
     "saveText(t, concat(home, \"/rows.csv\"), \",\", true)", 8000000, 500000,
     "size(loadText(concat(home, \"/rows.csv\")))"},
    {"saveTextFile", "x = string(rand(1.0, n))", "saveTextFile(x, concat(home, \"/lines.txt\"))", 16000000, 1000000,
     "exists(concat(home, \"/lines.txt\"))"},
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
        const long long shrink = SHRINK == 1 ? 1 : GetParam().shrink ? GetParam().shrink : SHRINK;
        run("n = " + std::to_string(n / shrink) + "; home = \"" + home_ + "\"; " + GetParam().setup);
    }
    // Runs the call on the large inputs, its interrupt raised with `reason`
    // once it has done an eighth of its work; it must end with that text
    // before it has done half.
    void stopsWellBeforeItWouldFinish(const std::string& reason);

    std::string home_, saved_;
    SmartPointer<Session> session_;
};

}  // namespace

void LongBuiltInStops::stopsWellBeforeItWouldFinish(const std::string& reason) {
    const Family& f = GetParam();
    // The whole call does at least 16 times its work on the small inputs.
    makeInputs(f.small);
    const double measured = cpuSeconds();
    run(f.call);
    double whole = 16 * (cpuSeconds() - measured);

    makeInputs(f.n);
    const std::string before = f.unchanged ? run(f.unchanged)->getString() : std::string();
    Interrupt interrupt, ended;
    const double start = cpuSeconds();
    std::thread watcher([&] {
        while (!ended.waitUntil(Clock::now() + std::chrono::milliseconds(1))) {
            if (cpuSeconds() - start >= whole / 8) {
                interrupt.raise(reason);
                return;
            }
        }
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
    const double done = cpuSeconds() - start;
    ended.raise("ended");
    watcher.join();
    EXPECT_EQ(error.substr(0, reason.size()), reason) << f.name;
    if (f.unchanged) {
        EXPECT_EQ(run(f.unchanged)->getString(), before) << f.name;
    }
    // The small inputs fit in the caches where the large ones do not: on a
    // machine whose memory others keep busy the estimate can fall short of
    // the large call's work. Where it does not decide, the whole call on the
    // same inputs, in the same conditions, is the measure.
    if (done >= whole / 2) {
        const double again = cpuSeconds();
        run(f.call);
        whole = cpuSeconds() - again;
    }
    std::cout << "[ stopped  ] " << f.name << ": after " << done << " s of CPU, " << 100 * done / whole
              << "% of the whole call's " << whole << " s" << std::endl;
    EXPECT_LT(done, whole / 2) << f.name << ": ended after " << done << " s of CPU; the whole call takes about "
                               << whole << " s";
}

TEST_P(LongBuiltInStops, WellBeforeItWouldFinish) { stopsWellBeforeItWouldFinish(STOPPED); }

// The sweep: answered with the node's text for a request past its limit.
class LongBuiltInSweep : public LongBuiltInStops {};

TEST_P(LongBuiltInSweep, WellBeforeItWouldFinish) { stopsWellBeforeItWouldFinish(PAST_LIMIT); }

const auto familyName = [](const ::testing::TestParamInfo<Family>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
};

INSTANTIATE_TEST_SUITE_P(Families, LongBuiltInStops, ::testing::ValuesIn(FAMILIES), familyName);
INSTANTIATE_TEST_SUITE_P(Sweep, LongBuiltInSweep, ::testing::ValuesIn(SWEEP), familyName);
