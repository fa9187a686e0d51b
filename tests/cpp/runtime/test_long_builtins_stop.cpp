// Long built-ins of every family stop soon after their run is interrupted,
// their work on the query workers and threads of their own included. What
// a call does is measured by the CPU time the process spends on it in its
// own code (on every thread): the whole call is first run and measured on
// the very inputs, in this process; then, run again, its interrupt is
// raised once it has done an eighth of that, and it must end with the
// interrupt's text before it has done half. No estimate from other inputs
// enters the verdict: the small inputs of a call fit in the caches where
// the large ones do not, and a machine whose memory others keep busy slows
// the two apart. A busy machine delays a call but adds little to its CPU
// time, and what it adds it adds to both runs of the same call alike, so
// the verdict does not depend on the machine's speed or load. A stopped
// write leaves what it wrote into as it was.
//
// Each input is grown at run time for the build that runs it
// (support/stop_sizing.h): from a small size, until its whole call costs
// 0.8 s of CPU there (an unoptimized call under AddressSanitizer costs some
// tens of times an optimized one, an Eigen kernel's a thousand times), up
// to the family's cap; short of 0.2 s at the cap, the test fails saying so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/stop_sizing.h"

using namespace krv;
using krvtest::processCpuSeconds;
using Clock = std::chrono::steady_clock;

namespace {

// The interrupts' reasons: the error's text begins with it (the place in
// the script follows). The sweep's is the text a node answers a request
// past its limit with.
const std::string STOPPED = "stopped by the test's watcher";
const std::string PAST_LIMIT = "The request was stopped: it ran longer than the node's limit of 2 seconds";

struct Family {
    const char* name;
    // Makes the inputs of size `n` (defined before it runs, as the folder `home`).
    const char* setup;
    const char* call;
    // The largest size the test makes, set by memory: the peak of the
    // inputs, the result and the call's own work at it is about 1.5 GB at
    // most optimized (measured per size: 10 B a pair of cj, its two row
    // positions and two columns of a byte, 11 KB a row of ej, 6-240 B an
    // element of the set operations, groupings, sorts, text functions and
    // fits, 26-215 B per n^2 of the n x n matrices), so that under
    // AddressSanitizer, which takes up to two or three times the memory, a
    // shard stays within 4 GB. Never set by speed: optimized, the
    // growth should reach its target at a quarter of the cap or less, so a
    // kernel or a machine four times faster still reaches it (the margins
    // are listed after the tests by scripts/stop_margins.sh).
    long long cap;
    // The first size tried: where a call's cost grows with its size, small
    // enough that it costs less than the target in every build, and no less
    // than the call accepts or than gives its stop checks room.
    long long start = 1;
    // A script whose value the stopped call leaves as it was (none when null).
    const char* unchanged = nullptr;
    // Puts back, after a whole call was measured, what it wrote (none when null).
    const char* reset = nullptr;
};

// A table of a response y and 46 regressors x1 .. x46 of n rows, and a
// gaussian fit of y on all of them.
std::string wideFit(bool call) {
    std::string text = call ? "glm(t, \"y\", [" : "t = table(rand(1.0, n) as y";
    for (int i = 1; i <= 46; ++i) {
        const std::string name = "x" + std::to_string(i);
        text += call ? (i > 1 ? ", \"" : "\"") + name + "\"" : ", rand(1.0, n) as " + name;
    }
    return text + (call ? "])[\"deviance\"]" : ")");
}
const std::string WIDE_TABLE = wideFit(false), WIDE_GLM = wideFit(true);

const Family FAMILIES[] = {
    // Joins: every pair of two tables, all the matches of a key shared by
    // every row. Columns of one byte: a row of the result costs its two
    // positions and a byte a column, its gathering as much as a wider one's.
    {"cj", "a = table(char(til(n) % 100) as x); b = table(char(til(n) % 100) as y)", "size(cj(a, b))", 12000, 9},
    {"ej",
     "a = table(take(char(0), n) as k, char(til(n) % 100) as v); "
     "b = table(take(char(0), 1000) as k, char(til(1000) % 100) as w)",
     "size(ej(a, b, `k))", 135000, 62},
    // Set operations.
    {"in", "x = rand(1000000000, n); y = rand(1000000000, n / 10)", "sum(x in y)", 200000000, 7812},
    {"union", "x = rand(2000000000, n); y = rand(2000000000, n)", "size(union(x, y))", 21000000, 1953},
    {"isDuplicated", "x = rand(2000000000, n)", "sum(isDuplicated(x, \"none\"))", 22000000, 15625},
    {"set", "x = rand(2000000000, n)", "size(set(x))", 48000000, 15625},
    {"dict", "x = rand(2000000000, n)", "size(dict(x, x))", 16000000, 7812},
    // Grouping: hashing the keys, ordering the groups, partitioning the rows, aggregating.
    {"group by", "t = table(rand(n, n) as k, rand(1.0, n) as v)", "size(select sum(v), med(v) from t group by k)", 15000000, 7812},
    // Sorting and order statistics.
    {"order by", "t = table(rand(1.0, n) as v, rand(100, n) as k)", "size(select * from t order by k, v)", 17000000, 3906},
    {"mode", "x = rand(n, n)", "mode(x)", 48000000, 31250},
    {"percentile", "x = rand(1.0, n)", "percentile(x, 30) + med(x)", 90000000, 31250},
    // Conversions to text and text functions.
    {"string", "x = rand(1.0, n)", "size(string(x))", 27000000, 15625},
    {"format", "x = rand(1.0, n)", "size(format(x, \"0.000\"))", 54000000, 15625},
    {"regexReplace", "x = string(rand(1000000000, n))", "size(regexReplace(x, \"[0-9]\", \"x\"))", 34000000, 1953},
    // The texts of a SYMBOL vector are each held once: 4 B an element (12 B
    // at its making) for the same work per element as a STRING vector's.
    // A SYMBOL vector's replacements are a SYMBOL vector again.
    {"strReplace", "x = take(symbol(string(rand(1000000000, 1000))), n)", "size(strReplace(x, \"1\", \"ab\"))",
     120000000, 15625},
    {"concat", "x = take(symbol([\"a\", \"b\", \"c\", \"d\"]), n)", "size(concat(x, \"e\"))", 90000000, 15625},
    // Model fits, of 46 regressors each: the work of a row grows as the
    // square of their number, its memory only as their number (750-780 B a
    // row with the matrix's making or the fit's copy of the table). A fit
    // reduces its rows a block of some 32k values at a time once its work
    // (rows x columns^2) is past a bound, so the some thousands of rows a
    // sanitized build sizes them to stop between blocks.
    {"ols", "y = rand(1.0, n); x = reshape(rand(1.0, 46 * n), n:46)", "ols(y, x)[0]", 2000000, 2048},
    {"glm", WIDE_TABLE.c_str(), WIDE_GLM.c_str(), 1900000, 2048},
    // Loading a text file; a call on a thread of its own.
    {"loadText", "saveText(table(rand(1.0, n) as v, rand(1000, n) as k), concat(home, \"/rows.csv\"))",
     "size(loadText(concat(home, \"/rows.csv\")))", 30000000, 7812},
    {"callOnThread", "f = def(m) { s = long(0); for (i in 0:m) { s = s + i }; return s }", "callOnThread(f, n)", 256000000, 15625},
    // A stored write into a partitioned table: stopped, the table has only its rows from before.
    {"tableInsert",
     "db = database(concat(\"dfs://rows\", string(n)), \"VALUE\", 2020.01.01 + til(20));"
     "pt = createPartitionedTable(db, table([2020.01.01] as d, [0.0] as v), \"pt\", \"d\");"
     "tableInsert(pt, table(2020.01.01 + til(20) as d, rand(1.0, 20) as v));"
     "rows = table(take(2020.01.01 + til(20), n) as d, rand(1.0, n) as v)",
     "tableInsert(pt, rows)", 35000000, 31250, "exec count(*) from pt"},
};

// The built-ins whose work grows past the square of their input's size
// (products, factorizations and solves of matrices, interpolating
// polynomials), statistics of a matrix's columns, binning against many
// bins, model fits, smoothers and decompositions that iterate or whose work
// grows faster than their input, rank statistics, optimisers and the text
// writers. Each takes a second or more optimized at its cap (equal-width
// buckets take nanoseconds a value and stop within the margin at any size
// that fits in memory: not here).
const Family SWEEP[] = {
    // Products and factorizations.
    // A product checks for a stop between tiles of 256 a side, each a good
    // part of a second unoptimized under AddressSanitizer: at least two a side.
    {"dot", "a = reshape(rand(1.0, n * n), n:n); b = reshape(rand(1.0, n * n), n:n)", "size(dot(a, b))", 7500, 512},
    {"inverse", "a = reshape(rand(1.0, n * n), n:n)", "size(inverse(a))", 6600, 1},
    {"solve", "a = reshape(rand(1.0, n * n), n:n); b = reshape(rand(1.0, n * n), n:n)", "size(solve(a, b))", 6000, 1},
    {"det", "a = reshape(rand(1.0, n * n), n:n)", "det(a)", 7600, 2},
    {"lu", "a = reshape(rand(1.0, n * n), n:n)", "size(lu(a)[2])", 5100, 2},
    {"cholesky", "a = reshape(rand(1.0, n * n), n:n); a = a + transpose(a) + eye(n) * (2 * n)", "size(cholesky(a))", 5700, 3},
    {"qr", "a = reshape(rand(1.0, n * n), n:n)", "size(qr(a)[0])", 5900, 1},
    // X'X checks between the tiles of 256 of its 8n rows: eight at least.
    {"gram", "a = reshape(rand(1.0, 8 * n * n), (8 * n):n)", "size(gram(a))", 3100, 256},
    // Eigenvalues and singular values.
    {"schur", "a = reshape(rand(1.0, n * n), n:n)", "size(schur(a)[0])", 4100, 1},
    {"eig", "a = reshape(rand(1.0, n * n), n:n); a = a + transpose(a)", "size(eig(a)[\"vectors\"])", 5400, 1},
    {"svd", "a = reshape(rand(1.0, n * n), n:n)", "size(svd(a, false, false))", 7000, 1},
    {"svd with U and V", "a = reshape(rand(1.0, n * n), n:n)", "size(svd(a, false)[0])", 5400, 1},
    {"norm", "a = reshape(rand(1.0, n * n), n:n)", "norm(a, 2)", 7000, 1},
    // Statistics of a matrix's columns (products of tiles as gram's).
    {"covarMatrix", "a = reshape(rand(1.0, 8 * n * n), (8 * n):n)", "size(covarMatrix(a))", 2600, 256},
    {"corrMatrix", "a = reshape(rand(1.0, 8 * n * n), (8 * n):n)", "size(corrMatrix(a))", 2600, 256},
    // Binning.
    {"digitize", "x = rand(1.0, n); bins = 0.000001 * til(1000000)", "size(digitize(x, bins))", 80000000, 15625},
    {"histogram2d", "x = rand(1.0, n); y = rand(1.0, n)", "size(histogram2d(x, y, 1000)[0])", 60000000, 15625},
    // Model fits, smoothers and decompositions, kernel densities.
    {"gaussianKdePredict", "m = gaussianKde(rand(1.0, n)); x = rand(1.0, n)", "size(gaussianKdePredict(m, x))", 5000000, 11},
    {"stl", "x = rand(1.0, n)", "size(stl(x, n / 10, \"periodic\")[\"trend\"])", 7000000, 100},
    {"loess", "x = rand(1.0, n); y = rand(1.0, n)", "size(loess(x, y))", 9000000, 11},
    {"adfuller", "x = cumsum(rand(1.0, n) - 0.5)", "adfuller(x, 200)[\"stat\"]", 850000, 1000},
    {"garch", "x = rand(1.0, n) - 0.5", "garch(x)[\"beta\"]", 50000000, 390},
    {"vectorAR", "x = reshape(rand(1.0, 4 * n), n:4)", "vectorAR(x, 30)[\"nobs\"]", 1300000, 390},
    {"varma", "x = reshape(rand(1.0, 4 * n), n:4)", "varma(x, 2, 2)[\"nobs\"]", 330000, 48},
    {"piecewiseLinFit", "x = rand(1.0, n); y = 3 * x + rand(1.0, n)", "size(piecewiseLinFit(x, y, 6))", 5000000, 58},
    {"lassoCV", "t = table(rand(1.0, n) as a, rand(1.0, n) as b, rand(1.0, n) as c, rand(1.0, n) as y)",
     "size(lassoCV(t, \"y\", [\"a\", \"b\", \"c\"], 100, 5))", 7000000, 195},
    {"logisticRegression", "t = table(rand(1.0, n) as a, rand(1.0, n) as b, rand(2, n) as y)",
     "size(logisticRegression(t, \"y\", [\"a\", \"b\"]))", 11000000, 3906},
    {"kmeans", "x = reshape(rand(1.0, 4 * n), n:4)", "size(kmeans(x, 16))", 12000000, 976},
    {"gmm", "x = reshape(rand(1.0, 2 * n), n:2)", "size(gmm(x, 8, 200, 1e-12))", 4000000, 58},
    // A prediction checks once its rows have gone over 65,536 of the
    // model's: n rows, n^2 / 65,536 checks in all, some tens at least.
    {"knn", "y = rand(3, n); x = reshape(rand(1.0, 3 * n), n:3)", "size(predict(knn(y, x, 5), x))", 3800000, 1500},
    {"randomForestClassifier", "t = table(rand(1.0, n) as a, rand(1.0, n) as b, rand(2, n) as lab)",
     "size(randomForestClassifier(t, \"lab\", [\"a\", \"b\"]))", 320000, 19},
    {"adaBoostClassifier", "t = table(rand(1.0, n) as a, rand(1.0, n) as b, rand(2, n) as lab)",
     "size(adaBoostClassifier(t, \"lab\", [\"a\", \"b\"], 50))", 12000000, 195},
    // Rank statistics.
    {"spearmanr", "x = rand(1.0, n); y = rand(1.0, n)", "spearmanr(x, y)[\"stat\"]", 25000000, 3906},
    {"mannWhitneyUTest", "x = rand(1.0, n); y = rand(1.0, n)", "mannWhitneyUTest(x, y)[\"stat\"]", 18000000, 3906},
    {"ksTest", "x = rand(1.0, n); y = rand(1.0, n)", "ksTest(x, y)[\"stat\"]", 34000000, 7812},
    // Optimisers and interpolants.
    {"linprog", "c = rand(1.0, n) - 2.0; a = reshape(rand(1.0, n * n), n:n); b = rand(1.0, n) + n",
     "linprog(c, a, b)[\"fun\"]", 900, 1},
    {"quadprog", "h = reshape(rand(1.0, n * n), n:n); h = h + transpose(h) + eye(n) * n; f = rand(1.0, n)",
     "quadprog(h, f)[\"fun\"]", 4900, 2},
    {"neville", "x = double(til(n)) / n; y = sin(x); z = rand(1.0, n)", "size(neville(x, y, z))", 1600000, 1},
    {"kroghInterpolate", "x = double(til(n)) / n; y = sin(x); z = rand(1.0, n)", "size(kroghInterpolate(x, y, z))", 11000000, 29},
    // Writers: stopped, the file they write is as it was.
    {"saveText",
     "t = table(rand(1.0, n) as v, rand(1000, n) as k); saveText(table([1.0, 2.0] as v, [1, 2] as k), concat(home, \"/rows.csv\"))",
     "saveText(t, concat(home, \"/rows.csv\"), \",\", true)", 60000000, 7812,
     "size(loadText(concat(home, \"/rows.csv\")))",
     "saveText(table([1.0, 2.0] as v, [1, 2] as k), concat(home, \"/rows.csv\"))"},
    // A SYMBOL vector's lines: 4 B an element (12 B at its making).
    {"saveTextFile", "x = take(symbol(string(rand(1.0, 1000))), n)", "saveTextFile(x, concat(home, \"/lines.txt\"))",
     120000000, 23437,
     "size(loadText(concat(home, \"/lines.txt\")))", "saveTextFile([\"v\", \"1\", \"2\"], concat(home, \"/lines.txt\"))"},
    // A lattice pricer of n steps, pairs of events within a window, a
    // simplification that keeps every point, divided differences, the
    // counts of joint values, curve fits over many points, the cumulative
    // weights of a Zipf law, inverses searched at each element, draws of a
    // k-variate normal (k^2 each), a fit of many points and a polynomial of
    // many coefficients.
    {"vanillaOption", "",
     "vanillaOption(2024.01.01, 2034.01.01, 100.0, 100.0, 0.02, 0.0, 0.2, true, \"american\", \"binomial\", n)", 1000000, 7},
    {"coevent", "e = rand(100, n); t = til(n)", "size(coevent(e, t, n / 2))", 3000000, 5},
    // rdp checks once its stretches have gone over 65,536 points, a fifth of
    // a second unoptimized under AddressSanitizer (Eigen's small vectors).
    {"rdp", "m = matrix(double(til(n)), rand(1.0, n))", "size(rdp(m, 0.0))", 20000000, 12500},
    {"dividedDifference", "x = double(til(n)); y = rand(1.0, n)", "size(dividedDifference(x, y))", 25000000, 35},
    {"mutualInfo", "x = rand(1.0, n); y = rand(1.0, n)", "mutualInfo(x, y)", 2800000, 244},
    {"nss", "t = 0.1 + 30.0 * double(til(n)) / n; y = 0.03 + 0.01 * exp(-t / 3.0) + 0.001 * sin(37.0 * t)",
     "nss(t, y)[\"sse\"]", 1700000, 50},
    {"cdfZipf", "", "cdfZipf(n, 1.1, 5)", 180000000, 29296},
    {"invBeta", "p = rand(1.0, n)", "size(invBeta(2.0, 3.0, p))", 90000000, 976},
    // The draws follow a factorization of the covariance, unchecked, a
    // fifth of a second unoptimized under AddressSanitizer: draws enough to
    // cost many times that. A fit of 41 coefficients checks for a stop from
    // some thousand points on (a block of rows at a time, once points x
    // coefficients^2 is past a bound; fewer are one decomposition): from
    // 2048, a few milliseconds optimized, a fraction of a second there.
    {"randMultivariateNormal", "m = rand(1.0, 300); c = eye(300) * 2.0", "size(randMultivariateNormal(m, c, n))", 500000, 1000},
    {"polyFit", "x = rand(1.0, n); y = rand(1.0, n)", "size(polyFit(x, y, 40))", 38000000, 2048},
    {"polynomial", "c = rand(1.0, n); x = rand(1.0, n)", "size(polynomial(x, c))", 22000000, 24},
    // Kernels of a hundred nanoseconds an element: the adaptive moving
    // average's filters, the great-circle distance's trigonometry.
    {"ma", "x = rand(1.0, n)", "size(ma(x, 30, 7))", 90000000, 15625},
    {"distance", "x = rand(1.0, n); y = rand(1.0, n)", "size(distance(x, y, y, x))", 60000000, 15625},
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
        run("n = " + std::to_string(n) + "; home = \"" + home_ + "\"; " + GetParam().setup);
    }
    void reset() {
        if (GetParam().reset) run(GetParam().reset);
    }
    // The CPU time of the whole call on the inputs made last.
    double cpuOfWholeCall() {
        return krvtest::measureWholeCall(0, [&] { run(GetParam().call); }).cpu;
    }
    // Runs the call, its interrupt raised with `reason` once it has done an
    // eighth of its work; it must end with that text before it has done half.
    void stopsWellBeforeItWouldFinish(const std::string& reason);

    std::string home_, saved_;
    SmartPointer<Session> session_;
};

}  // namespace

void LongBuiltInStops::stopsWellBeforeItWouldFinish(const std::string& reason) {
    const Family& f = GetParam();
    // The whole call, on the inputs it is stopped on: its CPU time is the measure.
    const krvtest::WholeCall sized = krvtest::growWholeCall(
        f.start, f.cap, [&](long long n) { makeInputs(n); }, [&] { run(f.call); }, [&] { reset(); });
    krvtest::reportMargin(f.name, f.cap, sized);
    ASSERT_TRUE(sized.enough()) << sized.shortfall(f.name);
    double whole = sized.cpu;

    const std::string before = f.unchanged ? run(f.unchanged)->getString() : std::string();
    Interrupt interrupt, ended;
    const double start = processCpuSeconds();
    std::thread watcher([&] {
        while (!ended.waitUntil(Clock::now() + std::chrono::milliseconds(1))) {
            if (processCpuSeconds() - start >= whole / 8) {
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
    const double done = processCpuSeconds() - start;
    ended.raise("ended");
    watcher.join();
    EXPECT_EQ(error.substr(0, reason.size()), reason) << f.name;
    if (f.unchanged) {
        EXPECT_EQ(run(f.unchanged)->getString(), before) << f.name;
    }
    // The first run of a call may have cost less than the call does (a
    // neighbour left the caches alone then): where the verdict hangs on it,
    // the call is measured once more and the larger of two measures of the
    // same call, on the same inputs, holds.
    if (done >= whole / 2) {
        reset();
        whole = std::max(whole, cpuOfWholeCall());
    }
    std::cout << "[ stopped  ] " << f.name << ": n = " << sized.n << " (" << sized.sizes << " sizes tried), after "
              << done << " s of CPU, " << 100 * done / whole << "% of the whole call's " << whole << " s ("
              << sized.wall << " s long)" << std::endl;
    EXPECT_LT(done, whole / 2) << f.name << ": ended after " << done << " s of CPU; the whole call takes "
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
