// Sessions whose statements would wait for one another in a circle: two
// statements that each write one shared table and read the other, a query
// whose parallel work writes the table it reads, schema reads during schema
// changes, addColumn during appends and a time-series engine fed by several
// sessions. None of them hangs: a statement whose wait would close a cycle
// fails whole with the deadlock error, the others go on.
//
// Every loop is bounded in rounds. A watchdog ends the program, with the
// threads' stacks and the statement each session was in, when no statement
// ended for a minute.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "krv/stream_engine.h"
#include "krv/table.h"
#include "krv/table_lock.h"
#include "support/watchdog.h"

using namespace krv;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int CYCLE_ROUNDS = 25;
#else
constexpr int CYCLE_ROUNDS = 100;
#endif
constexpr int CYCLE_STALL_SECONDS = 60;

// What each session does now, for the watchdog's report.
std::mutex cycleDoingMutex;
std::vector<std::string> cycleDoing;
std::atomic<long long> cycleProgress{0};

// Ends the program when no statement ended for CYCLE_STALL_SECONDS: prints what
// each session was running and every thread's stack (through gdb, when the
// machine has it), then aborts.
class CycleWatchdog {
public:
    CycleWatchdog()
        : seen_(cycleProgress.load()),
          since_(std::chrono::steady_clock::now()),
          watch_(std::chrono::seconds(1), [this] {
              const long long now = cycleProgress.load();
              if (now != seen_) {
                  seen_ = now;
                  since_ = std::chrono::steady_clock::now();
                  return;
              }
              if (std::chrono::steady_clock::now() - since_ < std::chrono::seconds(CYCLE_STALL_SECONDS)) return;
              std::fprintf(stderr, "no statement ended for %d s; the sessions were running:\n", CYCLE_STALL_SECONDS);
              {
                  std::lock_guard<std::mutex> g(cycleDoingMutex);
                  for (size_t i = 0; i < cycleDoing.size(); ++i) std::fprintf(stderr, "  %zu: %s\n", i, cycleDoing[i].c_str());
              }
              ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
              const std::string gdb = "gdb -batch -nx -p " + std::to_string(::getpid()) +
                                      " -ex 'thread apply all bt' 1>&2 2>/dev/null";
              if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "(gdb gave no stacks)\n");
              std::abort();
          }) {}

private:
    long long seen_;  // touched by the watch's thread only, after construction
    std::chrono::steady_clock::time_point since_;
    krvtest::Watchdog watch_;  // declared last: starts once the members above exist
};

ConstantSP runIn(const SmartPointer<Session>& session, const std::string& script) {
    return KalveroLib::execute(session, script);
}

bool isDeadlockError(const std::string& error) { return error.find("Deadlock:") != std::string::npos; }

// Runs `script` in `session` as the session numbered `who`: the deadlock
// error counts in `deadlocks`, any other error is kept in `errors`.
bool attemptIn(int who, const SmartPointer<Session>& session, const std::string& script, int& deadlocks,
             std::vector<std::string>& errors) {
    {
        std::lock_guard<std::mutex> g(cycleDoingMutex);
        if (cycleDoing.size() <= static_cast<size_t>(who)) cycleDoing.resize(who + 1);
        cycleDoing[who] = script;
    }
    bool ok = false;
    try {
        runIn(session, script);
        ok = true;
    } catch (const std::exception& e) {
        if (isDeadlockError(e.what())) ++deadlocks;
        else if (errors.size() < 10) errors.push_back(script + ": " + e.what());
    }
    ++cycleProgress;
    return ok;
}

class SharedTableCyclesTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_ = KalveroLib::createSession();
        for (const char* name : {"cyT1", "cyT2"})
            runIn(setup_, std::string("share(table(til(10) as id, take(0.0, 10) as v), `") + name + ")");
    }
    void TearDown() override {
        for (const char* name : {"cyT1", "cyT2", "cySchema", "cyAppended", "cyTicks", "cyWindows"})
            OperatorImp::undefShared(name);
    }

    SmartPointer<Session> setup_;
};

// One statement per session that writes table `a` and reads table `b`;
// `step` is what one statement adds to every row of `a` (the ten rows of
// ids below 10: the third session's row of id 100 comes and goes).
struct CycleShape {
    const char* name;
    const char* setup;      // run in each session first ({a} and {b} filled in)
    const char* statement;  // {a} written, {b} read
    double step;            // what it adds to each v of {a} (0: it changes no value)
};

const CycleShape CYCLE_SHAPES[] = {
    {"update reading the other table", "", "update {a} set v = v + (exec count(*) from {b} where id < 10)", 10},
    {"update through a function", "def bump(){ update {a} set v = v + (exec count(*) from {b} where id < 10); return 0 }",
     "bump()", 10},
    {"update of tables passed to a function", "def bumpOf(x, y){ update x set v = v + (exec count(*) from y where id < 10); return 0 }",
     "bumpOf({a}, {b})", 10},
    {"update where in the other table", "", "update {a} set v = v + 1 where id in (exec id from {b} where id < 100)", 1},
    {"update over ej of both tables", "", "update {a} set v = v + (exec count(*) from ej({a}, select id, v as w from {b}, `id))", 10},
    {"delete by the other table", "", "delete from {a} where id > (exec max(id) from {b})", 0},
    {"update! reading the other table", "", "update!({a}, `v, <v + size(select id from {b} where id < 10)>)", 10},
};

std::string filledIn(std::string text, const std::string& a, const std::string& b) {
    for (size_t at; (at = text.find("{a}")) != std::string::npos;) text.replace(at, 3, a);
    for (size_t at; (at = text.find("{b}")) != std::string::npos;) text.replace(at, 3, b);
    return text;
}

}  // namespace

// Two sessions, each writing one table and reading the other, in every
// shape: neither hangs; a statement that fails does so with the deadlock
// error and changes nothing, so each table's values are its writer's
// successful statements times their step, the same in every row. A third
// session reads and appends to both tables meanwhile and is never stuck.
TEST_F(SharedTableCyclesTest, TwoStatementsThatWriteOneTableAndReadTheOtherNeverHang) {
    CycleWatchdog watchdog;
    for (const CycleShape& shape : CYCLE_SHAPES) {
        runIn(setup_, "update cyT1 set v = 0.0; update cyT2 set v = 0.0");
        int succeeded[2] = {0, 0}, deadlocks[3] = {0, 0, 0};
        std::vector<std::string> errors[3];
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&, w] {
                const std::string a = w == 0 ? "cyT1" : "cyT2", b = w == 0 ? "cyT2" : "cyT1";
                SmartPointer<Session> s = KalveroLib::createSession();
                if (*shape.setup) runIn(s, filledIn(shape.setup, a, b));
                const std::string statement = filledIn(shape.statement, a, b);
                for (int i = 0; i < CYCLE_ROUNDS; ++i)
                    if (attemptIn(w, s, statement, deadlocks[w], errors[w])) ++succeeded[w];
            });
        }
        threads.emplace_back([&] {
            SmartPointer<Session> s = KalveroLib::createSession();
            for (int i = 0; i < CYCLE_ROUNDS; ++i) {
                attemptIn(2, s, "exec count(*) from cyT1", deadlocks[2], errors[2]);
                attemptIn(2, s, "select sum(v) from cyT2", deadlocks[2], errors[2]);
                // Appended and taken away again: the tables keep their ten rows.
                attemptIn(2, s, "tableInsert(cyT1, 100, 0.0); delete from cyT1 where id = 100", deadlocks[2], errors[2]);
            }
        });
        for (std::thread& t : threads) t.join();
        for (const auto& list : errors)
            for (const std::string& e : list) ADD_FAILURE() << shape.name << ": " << e;
        EXPECT_EQ(deadlocks[2], 0) << shape.name << ": the third session's plain reads and writes";
        for (int w = 0; w < 2; ++w) {
            const std::string table = w == 0 ? "cyT1" : "cyT2";
            SCOPED_TRACE(std::string(shape.name) + " on " + table);
            EXPECT_EQ(succeeded[w] + deadlocks[w], CYCLE_ROUNDS);
            EXPECT_EQ(runIn(setup_, "size(" + table + ")")->getLong(), 10);
            EXPECT_EQ(runIn(setup_, "exec min(v) from " + table)->getDouble(), shape.step * succeeded[w]);
            EXPECT_EQ(runIn(setup_, "exec max(v) from " + table)->getDouble(), shape.step * succeeded[w]);
        }
        std::printf("%s: %d and %d statements done, %d and %d refused as deadlocks\n", shape.name, succeeded[0],
                    succeeded[1], deadlocks[0], deadlocks[1]);
    }
}

// A query that reads a table and calls parallel work writing it: the work
// cannot wait for the query's read to end, as the query waits for the work.
// The query fails with the deadlock error (or succeeds, where the work ran
// on the query's own thread) instead of hanging its session; the table
// keeps every row the work did append, whole.
TEST_F(SharedTableCyclesTest, ParallelWorkWritingTheTableItsQueryReadsNeverHangs) {
    CycleWatchdog watchdog;
    SmartPointer<Session> s = KalveroLib::createSession();
    runIn(s, "def g(x){ ploop(def(i){ tableInsert(cyT1, i, 1.0) }, [1,2,3,4]); return x }");
    int deadlocks = 0;
    std::vector<std::string> errors;
    for (int i = 0; i < CYCLE_ROUNDS / 2; ++i) attemptIn(0, s, "select g(v) as w from cyT1 where id = 0", deadlocks, errors);
    for (const std::string& e : errors) ADD_FAILURE() << e;
    // Every row appended is one of the work's, whole; the ten first are untouched.
    const long long rows = runIn(s, "size(cyT1)")->getLong();
    EXPECT_EQ(runIn(s, "exec count(*) from cyT1 where v = 1.0 and id >= 1 and id <= 4")->getLong(), rows - 10);
    EXPECT_EQ(runIn(s, "exec count(*) from cyT1 where v = 0.0")->getLong(), 10);
}

// Schema reads while another session adds, renames, reorders and drops
// columns: each read sees one whole schema.
TEST_F(SharedTableCyclesTest, SchemaReadsDuringSchemaChangesSeeAWholeSchema) {
    CycleWatchdog watchdog;
    runIn(setup_, "share(table(1 + til(100) as a, 1 + til(100) as b), `cySchema)");
    std::atomic<bool> changing{true};
    std::vector<std::string> errors;
    int deadlocks = 0;
    std::thread changer([&] {
        SmartPointer<Session> s = KalveroLib::createSession();
        for (int i = 0; i < CYCLE_ROUNDS * 2; ++i) {
            attemptIn(0, s, "addColumn(cySchema, \"x\", \"DOUBLE\")", deadlocks, errors);
            attemptIn(0, s, "rename!(cySchema, \"x\", \"y\")", deadlocks, errors);
            attemptIn(0, s, "reorderColumns!(cySchema, [\"y\", \"a\", \"b\"])", deadlocks, errors);
            attemptIn(0, s, "dropColumns!(cySchema, \"y\")", deadlocks, errors);
        }
        changing = false;
    });
    SmartPointer<Session> s = KalveroLib::createSession();
    std::vector<std::string> readErrors;
    const Table& table = static_cast<const Table&>(*OperatorImp::getSharedTable("cySchema"));
    for (int i = 0; changing || i < 10; ++i) {
        ConstantSP names = runIn(s, "schema(cySchema)[`colDefs][`name]");
        const INDEX n = names->size();
        if (n < 2 || n > 3) readErrors.push_back("a schema of " + std::to_string(n) + " columns");
        ConstantSP all = runIn(s, "select * from cySchema");
        if (all->rows() != 100) readErrors.push_back("select * gave " + std::to_string(all->rows()) + " rows");
        {
            // The engine's own readers hold the table's read lock for the whole read.
            TableReadGuard read(table.getLock());
            for (INDEX c = 0; c < table.columns(); ++c)
                if (table.getColumnName(c).empty() || table.getColumn(c)->size() != 100)
                    readErrors.push_back("a column read half changed");
        }
        ++cycleProgress;
        if (readErrors.size() > 5) break;
    }
    changer.join();
    for (const std::string& e : errors) ADD_FAILURE() << e;
    for (const std::string& e : readErrors) ADD_FAILURE() << e;
    EXPECT_EQ(deadlocks, 0);
}

// addColumn while another session appends: the new column is as long as the
// table when it is added, never refused as a column of the wrong length.
// (An append that meets the added column is refused for its number of
// columns, as any append of the wrong shape.)
TEST_F(SharedTableCyclesTest, AddColumnDuringAppendsIsSizedUnderTheLock) {
    CycleWatchdog watchdog;
    runIn(setup_, "share(table(take(0, 0) as a), `cyAppended)");
    std::atomic<bool> appending{true};
    std::atomic<int> appended{0};
    std::thread appender([&] {
        SmartPointer<Session> s = KalveroLib::createSession();
        // Until one append at least went in: an append goes in only between a
        // drop and the next add, which a loaded machine may never leave it in
        // the rounds (the watchdog bounds the wait).
        for (int i = 0; i < CYCLE_ROUNDS * 20 || appended == 0; ++i) {
            try {
                KalveroLib::execute(s, "tableInsert(cyAppended, 1 + til(5))");
                ++appended;
            } catch (const std::exception&) {
                // The table had a second column at that moment.
            }
        }
        appending = false;
    });
    SmartPointer<Session> s = KalveroLib::createSession();
    std::vector<std::string> errors;
    int deadlocks = 0, added = 0;
    for (; appending || added == 0; ++added) {
        const std::string name = "c" + std::to_string(added);
        attemptIn(0, s, "addColumn(cyAppended, \"" + name + "\", \"INT\")", deadlocks, errors);
        attemptIn(0, s, "dropColumns!(cyAppended, \"" + name + "\")", deadlocks, errors);
        if (!errors.empty()) break;
    }
    appender.join();
    for (const std::string& e : errors) ADD_FAILURE() << e;
    EXPECT_GT(appended.load(), 0);
    EXPECT_EQ(runIn(s, "size(cyAppended)")->getLong(), appended.load() * 5);
}

// A time-series engine fed by three sessions at once writes its windows in
// the order it closed them, by window end: each session computes the
// windows its rows close under the engine's lock and writes them after it.
TEST_F(SharedTableCyclesTest, ATimeSeriesEngineFedBySeveralSessionsWritesWindowsInOrder) {
    CycleWatchdog watchdog;
    ConstantSP made = runIn(setup_,
                          "ticks = streamTable(1:0, [\"time\", \"sym\", \"price\"], [\"TIMESTAMP\", \"STRING\", \"DOUBLE\"]);"
                          "share(streamTable(1:0, [\"time\", \"total\"], [\"TIMESTAMP\", \"DOUBLE\"]), `cyWindows);"
                          "createTimeSeriesEngine(\"cyEngine\", 10, 10, <[sum(price)]>, ticks, cyWindows, `time)");
    auto* engine = dynamic_cast<AbstractStreamEngine*>(made.get());
    ASSERT_NE(engine, nullptr);
    std::atomic<long long> next{0};  // the next tick's time, taken by whichever session comes
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            SmartPointer<Session> s = KalveroLib::createSession();
            for (int i = 0; i < CYCLE_ROUNDS * 5; ++i) {
                const long long t = next.fetch_add(5);
                // A row later than the windows the engine closed already is
                // left out; the windows it does close are in order.
                ConstantSP tick = runIn(s, "table(timestamp(" + std::to_string(t) + ") as time, \"A\" as sym, 1.0 as price)");
                engine->feed(tick, 1);
                ++cycleProgress;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    ConstantSP ends = runIn(setup_, "exec long(time) from cyWindows");
    ASSERT_GT(ends->size(), 10);
    for (INDEX r = 1; r < ends->size(); ++r)
        ASSERT_LT(ends->getLong(r - 1), ends->getLong(r)) << "window " << r << " came out of order";
    runIn(setup_, "dropStreamEngine(\"cyEngine\")");
}
