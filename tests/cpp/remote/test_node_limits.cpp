// Remote nodes: interrupting a running script, the statement timeout of a
// node, the deadline of a client's call, the files and data a user's
// scripts may use and the changes to the users file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/logger.h"
#include "krv/operator_imp.h"
#include "krv/output.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/table_lock.h"
#include "remote/node_limits_fixture.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::fileText;
using krvtest::freshDir;
using krvtest::NodeLimitsTest;
using krvtest::secondsSince;
using krvtest::STOPPED_WITHIN_SECONDS;
using Clock = std::chrono::steady_clock;

namespace {

// A session output that notes the first value printed.
class PrintSeen : public DummyOutput {
public:
    explicit PrintSeen(std::atomic<bool>& seen) : seen_(seen) {}
    bool write(const ConstantSP& value) override {
        seen_ = true;
        return DummyOutput::write(value);
    }

private:
    std::atomic<bool>& seen_;
};

}  // namespace

// Each place the interpreter checks ends the run soon after the interrupt,
// with the interrupt's reason, and a later run on the thread is not affected.
// Each script prints as it starts; the interrupt comes once it did.
TEST(ScriptInterrupt, EndsLoopsCallsAndSleepsWithTheReason) {
    const char* scripts[] = {
        "print(0); s = 0; for (i in 0:2000000000) { s = s + 1 }; s",
        "print(0); sleep(30000); 1",
        "def f(n) { s = long(0); for (i in 0:n) { s = s + i }; return s }; print(0); f(2000000000)",
        "def g(x) { sleep(10); return x }; print(0); each(g, til(100000))",
    };
    SmartPointer<Session> session = KalveroLib::createSession();
    for (const char* script : scripts) {
        std::atomic<bool> started{false};
        session->setOutput(OutputSP(new PrintSeen(started)));
        Interrupt interrupt;
        std::thread raiser([&] {
            for (const auto until = Clock::now() + std::chrono::minutes(1); !started && Clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            interrupt.raise("stopped by the test");
        });
        const auto start = Clock::now();
        std::string error;
        {
            InterruptScope scope(&interrupt);
            error = errorOf([&] { Script::run(session->getHeap(), script); });
        }
        raiser.join();
        EXPECT_TRUE(started) << script;
        EXPECT_LT(secondsSince(start), STOPPED_WITHIN_SECONDS) << script;
        EXPECT_EQ(error.rfind("stopped by the test", 0), 0u) << script << ": " << error;
        EXPECT_EQ(Script::run(session->getHeap(), "1 + 1")->getInt(), 2);
    }
}

TEST_F(NodeLimitsTest, StatementTimeoutStopsTheRequestAndTheConnectionGoesOn) {
    start(300);
    ConstantSP a = xdb();
    for (const char* script : {"s = 0; for (i in 0:2000000000) { s = s + 1 }; s", "sleep(30000)"}) {
        const auto start = Clock::now();
        EXPECT_EQ(errorOf([&] { run(a, std::string(script)); }),
                  "remote node 127.0.0.1:" + std::to_string(node->port()) +
                      ": The request was stopped: it ran longer than the node's limit of 300 milliseconds.");
        EXPECT_LT(secondsSince(start), STOPPED_WITHIN_SECONDS);
    }
    // A request well within the limit is answered (the limit is short, for
    // the stopped runs' sake: this one does nothing that could come near it).
    EXPECT_EQ(run(a, std::string("40 + 2"))->getInt(), 42);
}

// A request that waits for a shared table's lock stops at the node's
// statement timeout like any other work, with the stopping text, and leaves
// the table as it was; the connection goes on.
TEST_F(NodeLimitsTest, AWaitForASharedTablesLockEndsAtTheStatementTimeout) {
    start(300);
    SmartPointer<Session> local = KalveroLib::createSession();
    KalveroLib::execute(local, "share(table(1 + til(10) as id), `limitsWaited)");
    TableLock* lock = OperatorImp::getSharedTable("limitsWaited")->getLock();
    ASSERT_NE(lock, nullptr);
    lock->lock();  // every request below waits for this thread's write
    ConstantSP a = xdb();
    for (const char* script : {"exec count(*) from limitsWaited", "tableInsert(limitsWaited, 11)",
                               "update limitsWaited set id = id + 1", "delete from limitsWaited where id > 5"}) {
        const auto start = Clock::now();
        EXPECT_EQ(errorOf([&] { run(a, std::string(script)); }),
                  "remote node 127.0.0.1:" + std::to_string(node->port()) +
                      ": The request was stopped: it ran longer than the node's limit of 300 milliseconds.")
            << script;
        EXPECT_LT(secondsSince(start), STOPPED_WITHIN_SECONDS) << script;
    }
    lock->unlock();
    EXPECT_EQ(run(a, std::string("exec sum(id) from limitsWaited"))->getLong(), 55);
    OperatorImp::undefShared("limitsWaited");
}

// One deadline for the whole call, however often the node says it is alive;
// the call is cancelled on the node: its connection's thread ends long before
// the script would have.
TEST_F(NodeLimitsTest, ACallPastItsDeadlineIsCancelledOnTheNode) {
    start(0, 50);
    ConstantSP a = xdb();
    ConstantSP b = xdb("admin", "secret", new Double(0.4));
    ASSERT_TRUE(servesSoon(2));
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node->port()) + ": ";
    struct Case {
        ConstantSP handle;
        std::vector<ConstantSP> rest;
        std::string limit;
    };
    // remoteRun's own timeout, then the handle's from xdb.
    const Case cases[] = {{a, {new Double(0.3), new String("sleep(30000)")}, "0.3 seconds"},
                          {b, {new String("sleep"), new Int(30000)}, "0.4 seconds"}};
    int serving = 2;
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(errorOf([&] { run(c.handle, c.rest); }),
                  prefix + "the call did not end within " + c.limit +
                      "; it was cancelled on the node and the connection closed");
        EXPECT_LT(secondsSince(start), STOPPED_WITHIN_SECONDS);
        EXPECT_TRUE(servesSoon(--serving)) << node->activeConnections();
        EXPECT_NE(errorOf([&] { run(c.handle, "1"); }).find("the connection is closed"),
                  std::string::npos);
    }
    // A call within its timeout is answered.
    EXPECT_EQ(run(xdb(), {new Int(60), new String("add"), new Int(1), new Int(2)})->getInt(), 3);
    for (ConstantSP bad : {ConstantSP(new Int(0)), ConstantSP(new Double(-1)), ConstantSP(new Double(1e9))}) {
        EXPECT_EQ(errorOf([&] { run(xdb(), {bad, new String("1")}); }).rfind("remoteRun: the timeout must be", 0), 0u);
        EXPECT_EQ(errorOf([&] { xdb("admin", "secret", bad); }).rfind("xdb: the timeout must be", 0), 0u);
    }
}

// Users other than admin keep to a folder of their own under the home, away
// from the node's databases, stream logs and users file, and only admin
// drops what all share; nobody's script reaches the users file.
TEST_F(NodeLimitsTest, UsersKeepToTheirOwnFolderAndOnlyAdminDropsSharedData) {
    start(0);
    const std::string outside = freshDir();
    std::ofstream(outside + "/secret.txt") << "outside\n";
    ConstantSP bob = xdb("bob", "bob-pw"), admin = xdb();
    auto script = [](const ConstantSP& h, const std::string& text) { return run(h, std::string(text)); };

    // Bob's folder is made at his first file function; relative paths start there.
    const std::string mine = home + "/files/bob";
    EXPECT_EQ(script(bob, "saveTextFile(\"mine\", \"a.txt\"); 1")->getInt(), 1);
    EXPECT_EQ(fileText(mine + "/a.txt"), "mine");
    ASSERT_EQ(::mkdir((mine + "/data").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (mine + "/data/escape").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/missing").c_str(), (mine + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((home + "/users").c_str(), (outside + "/users-link").c_str()), 0);
    EXPECT_EQ(script(bob, "saveText(table([1, 2] as a), \"" + mine + "/data/b.csv\"); size(loadText(\"data/b.csv\"))")
                  ->getInt(),
              2);

    const std::string outsideError =
        "is outside the folder of the user bob: users other than admin read and write files only in their own folder";
    const std::string usersError = "the node's users file cannot be read or written by a script";
    const std::string dropError = ": only admin may drop databases, tables, partitions, catalogs and shared tables "
                                  "on this node";
    struct Case {
        std::string script;
        std::string error;
    };
    const Case refused[] = {
        {"loadText(\"/etc/passwd\")", outsideError},
        {"saveTextFile(\"x\", \"" + outside + "/new.txt\")", outsideError},
        {"saveTextFile(\"x\", \"../../x.txt\")", outsideError},
        {"saveTextFile(\"x\", \"data/../../x.txt\")", outsideError},
        {"saveTextFile(\"x\", \"" + home + "/storage.txt\")", outsideError},
        {"saveTextFile(\"x\", \"../../storage/x\")", outsideError},
        {"saveTextFile(\"x\", \"../carol/x.txt\")", outsideError},
        {"loadText(\"data/escape/secret.txt\")", outsideError},
        {"saveTextFile(\"x\", \"dangling\")", "goes through a link to nowhere"},
        {"loadModel(\"/etc/passwd\")", outsideError},
        {"backup(\"" + home + "\", \"dfs://lim_db\")", outsideError},
        {"loadText(\"" + home + "/users\")", usersError},
        {"loadText(\"../../users\")", usersError},
        {"dropDatabase(\"dfs://lim_db\")", "dropDatabase" + dropError},
        {"dropTable(database(\"dfs://lim_db\"), \"t\")", "dropTable" + dropError},
        {"dropPartition(database(\"dfs://lim_db\"), 1, \"t\")", "dropPartition" + dropError},
        {"dropCatalog(\"lim_cat\")", "dropCatalog" + dropError},
        {"undef(\"lim_shared\", 14)", "undef" + dropError},
    };
    // (What a failed run left behind goes first.)
    for (const char* left : {"dropDatabase(\"dfs://lim_db\")", "dropCatalog(\"lim_cat\")", "undef(\"lim_shared\", 14)"})
        errorOf([&] { script(admin, left); });
    script(admin, "db = database(\"dfs://lim_db\", \"VALUE\", [0, 1, 2]); "
                  "t = createPartitionedTable(db, table([0] as id, [0.0] as v), \"t\", \"id\"); "
                  "tableInsert(t, table([0, 1, 2] as id, [0.5, 1.5, 2.5] as v)); "
                  "createCatalog(\"lim_cat\"); share(table([1] as a), \"lim_shared\")");
    for (const Case& c : refused) {
        const std::string error = errorOf([&] { script(bob, c.script); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.script << ": " << error;
    }
    EXPECT_EQ(::access((outside + "/new.txt").c_str(), F_OK), -1);
    EXPECT_EQ(fileText(outside + "/secret.txt"), "outside\n");
    // All of it is still there; bob reads and writes it as before.
    EXPECT_EQ(script(bob, "tableInsert(loadTable(\"dfs://lim_db\", \"t\"), table([1] as id, [9.5] as v)); "
                          "tableInsert(objByName(\"lim_shared\"), table([2] as a)); "
                          "exec count(*) from loadTable(\"dfs://lim_db\", \"t\")")
                  ->getInt(),
              4);
    EXPECT_TRUE(script(bob, "existsCatalog(\"lim_cat\")")->getBool());
    EXPECT_EQ(script(bob, "size(objByName(\"lim_shared\"))")->getInt(), 2);

    // Admin drops them, and reaches files outside the home, but not the
    // users file, even through a link.
    EXPECT_TRUE(script(admin, "dropPartition(database(\"dfs://lim_db\"), 1, \"t\"); dropTable(database(\"dfs://lim_db\"), \"t\"); "
                              "dropDatabase(\"dfs://lim_db\"); dropCatalog(\"lim_cat\"); undef(\"lim_shared\", 14); "
                              "not existsCatalog(\"lim_cat\")")
                    ->getBool());
    EXPECT_EQ(script(admin, "saveTextFile(\"by admin\", \"" + outside + "/admin.txt\"); 1")->getInt(), 1);
    EXPECT_EQ(fileText(outside + "/admin.txt"), "by admin");
    for (const std::string& path : {home + "/users", outside + "/users-link", home + "/users.tmp"}) {
        EXPECT_NE(errorOf([&] { script(admin, "loadText(\"" + path + "\")"); }).find(usersError), std::string::npos)
            << path;
    }
    EXPECT_NE(errorOf([&] { script(admin, "backup(\"" + home + "\", \"dfs://users\")"); })
                  .find("holds the node's users file"),
              std::string::npos);
}

// Users other than admin rename, drop and change the columns only of the
// shared tables, stored tables and stream engines they made, and change no
// setting of the whole node; they write rows as before. Admin changes what
// anyone made.
TEST_F(NodeLimitsTest, UsersChangeOnlyWhatTheyMade) {
    start(0);
    ConstantSP admin = xdb(), bob = xdb("bob", "bob-pw"), carol = xdb("carol", "carol-pw");
    auto script = [](const ConstantSP& h, const std::string& text) { return run(h, std::string(text)); };
    // (What a failed run left behind goes first.)
    for (const char* left : {"undef(\"own_t\", 14)", "undef(\"bob_t\", 14)", "dropDatabase(\"dfs://own_db\")",
                             "dropStreamEngine(\"own_e\")", "dropStreamEngine(\"bob_e\")"})
        errorOf([&] { script(admin, left); });
    const std::string engine = "(table(take(0, 0) as a), [table(take(0, 0) as a)]); ";
    script(admin, "share(table([1, 2] as a, [0.5, 1.5] as b), \"own_t\"); "
                  "db = database(\"dfs://own_db\", \"VALUE\", [0, 1]); "
                  "createPartitionedTable(db, table([0] as id, [0.0] as v), \"t\", \"id\"); "
                  "createStreamBroadcastEngine(\"own_e\", " + engine.substr(1));

    const std::string rule = " was made by another user; only admin and the user who made it may rename, drop or "
                             "change the columns of a table, shared table or stream engine on this node";
    const std::string setting = ": only admin may change settings that hold for the whole node";
    struct Case {
        std::string script;
        std::string error;
    };
    const Case refused[] = {
        {"dropColumns!(own_t, \"b\")", "dropColumns!: the shared table own_t" + rule},
        {"rename!(own_t, [\"x\", \"y\"])", "rename!: the shared table own_t" + rule},
        {"rename!(own_t, \"a\", \"x\")", "rename!: the shared table own_t" + rule},
        {"addColumn(own_t, \"c\", \"INT\")", "addColumn: the shared table own_t" + rule},
        {"reorderColumns!(own_t, [\"b\"])", "reorderColumns!: the shared table own_t" + rule},
        {"replaceColumn!(own_t, \"a\", [7, 8])", "replaceColumn!: the shared table own_t" + rule},
        {"update!(own_t, \"c\", 1)", "update!: the shared table own_t" + rule},
        {"update own_t set c = 1", "update!: the shared table own_t" + rule},
        {"renameTable(database(\"dfs://own_db\"), \"t\", \"t2\")", "renameTable: the table t of dfs://own_db" + rule},
        {"setColumnComment(loadTable(\"dfs://own_db\", \"t\"), dict([\"v\"], [\"value\"]))",
         "setColumnComment: the table t" + rule},
        {"dropStreamEngine(\"own_e\")", "dropStreamEngine: the stream engine own_e" + rule},
        {"setGlobalTJCompilable(false)", "setGlobalTJCompilable" + setting},
        {"addMarketHoliday(\"XOWN\", [2024.01.02])", "addMarketHoliday" + setting},
        {"setRetentionPolicy(database(\"dfs://own_db\"), 24)",
         "setRetentionPolicy: only admin may drop databases, tables, partitions, catalogs and shared tables"},
    };
    for (const Case& c : refused) {
        const std::string error = errorOf([&] { script(bob, c.script); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.script << ": " << error;
    }
    auto text = [&](const ConstantSP& h, const std::string& s) { return script(h, s)->getString(); };
    // Nothing changed, and the rows are bob's to write as before.
    EXPECT_EQ(text(bob, "update own_t set a = a + 10; tableInsert(own_t, 3, 2.5); "
                        "tableInsert(loadTable(\"dfs://own_db\", \"t\"), table([1] as id, [9.5] as v)); "
                        "[string(columnNames(own_t)), string(exec sum(a) from own_t), "
                        "string(getTables(database(\"dfs://own_db\"))), "
                        "string(size(getMarketCalendar(\"XOWN\", 2024.01.01, 2024.01.05))), "
                        "string(exec count(*) from loadTable(\"dfs://own_db\", \"t\"))]"),
              text(admin, "[string([\"a\", \"b\"]), \"26\", string([\"t\"]), \"5\", \"1\"]"));

    // What bob makes he changes, under its new name too; carol does not.
    script(bob, "share(table([1] as a), \"bob_t\"); rename!(bob_t, \"a\", \"x\"); addColumn(bob_t, \"y\", \"INT\"); "
                "createDimensionTable(database(\"dfs://own_db\"), table([0] as k), \"bt\"); "
                "renameTable(database(\"dfs://own_db\"), \"bt\", \"bt2\"); "
                "setColumnComment(loadTable(\"dfs://own_db\", \"bt2\"), dict([\"k\"], [\"key\"])); "
                "createStreamBroadcastEngine(\"bob_e\", " + engine.substr(1));
    const Case othersRefused[] = {
        {"rename!(bob_t, \"x\", \"z\")", "rename!: the shared table bob_t" + rule},
        {"renameTable(database(\"dfs://own_db\"), \"bt2\", \"bt3\")",
         "renameTable: the table bt2 of dfs://own_db" + rule},
        {"dropStreamEngine(\"bob_e\")", "dropStreamEngine: the stream engine bob_e" + rule},
    };
    for (const Case& c : othersRefused) {
        const std::string error = errorOf([&] { script(carol, c.script); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.script << ": " << error;
    }
    EXPECT_EQ(text(bob, "dropStreamEngine(\"bob_e\"); renameTable(database(\"dfs://own_db\"), \"bt2\", \"bt3\"); "
                        "columnNames(bob_t)"),
              text(admin, "[\"x\", \"y\"]"));

    // Admin changes what anyone made; a table admin makes under a name bob's
    // table had is admin's.
    EXPECT_EQ(text(admin, "rename!(bob_t, \"x\", \"z\"); dropColumns!(own_t, \"b\"); dropStreamEngine(\"own_e\"); "
                          "setGlobalTJCompilable(true); addMarketHoliday(\"XOWN\", [2024.01.02]); "
                          "db = database(\"dfs://own_db\"); renameTable(db, \"bt3\", \"bt4\"); dropTable(db, \"bt4\"); "
                          "createDimensionTable(db, table([0] as k), \"bt3\"); "
                          "[string(columnNames(bob_t)), string(columnNames(own_t)), "
                          "string(size(getMarketCalendar(\"XOWN\", 2024.01.01, 2024.01.05)))]"),
              text(admin, "[string([\"z\", \"y\"]), string([\"a\"]), \"4\"]"));
    EXPECT_NE(errorOf([&] { script(bob, "renameTable(database(\"dfs://own_db\"), \"bt3\", \"bt5\")"); })
                  .find("renameTable: the table bt3 of dfs://own_db" + rule),
              std::string::npos);
    script(admin, "undef(\"own_t\", 14); undef(\"bob_t\", 14); dropDatabase(\"dfs://own_db\")");
}

namespace {

// The lines scripts logged (those naming a user), caught from the engine's logger.
std::mutex loggedMutex;
std::vector<std::pair<severity_type, std::string>> logged;

void catchLine(severity_type severity, const std::string& message) noexcept {
    if (message.rfind("user ", 0) != 0) return;
    std::lock_guard<std::mutex> lock(loggedMutex);
    logged.emplace_back(severity, message);
}

}  // namespace

// A script's log line on a node names its user and cannot pass for one of
// the node's own: its text never starts a line of its own.
TEST_F(NodeLimitsTest, ScriptLogLinesNameTheirUser) {
    start(0);
    ConstantSP admin = xdb(), bob = xdb("bob", "bob-pw");
    struct Case {
        ConstantSP handle;
        std::string script;
        severity_type severity;
        std::string line;
    };
    const Case cases[] = {
        {bob, "writeLog(\"<WARNING> :Logins as admin from 10.0.0.1 are locked after too many failed attempts.\")",
         severity_type::info,
         "user bob: <WARNING> :Logins as admin from 10.0.0.1 are locked after too many failed attempts."},
        {bob, "writeLog(\"done\\n2024-01-01 00:00:00.000000 <WARNING> :The node stops.\")", severity_type::info,
         "user bob: done\\n2024-01-01 00:00:00.000000 <WARNING> :The node stops."},
        {bob, "writeLogLevel(\"WARNING\", \"a\\rb\\tc\\\\d\", 1)", severity_type::warning,
         "user bob: a\\rb\\tc\\\\d 1"},
        {admin, "writeLog(\"from admin\")", severity_type::info, "user admin: from admin"},
    };
    const Logger::Sink saved = log_inst.setSink(&catchLine);
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(loggedMutex);
            logged.clear();
        }
        run(c.handle, c.script);
        std::lock_guard<std::mutex> lock(loggedMutex);
        ASSERT_EQ(logged.size(), 1u) << c.script;
        EXPECT_EQ(logged[0].first, c.severity) << c.script;
        EXPECT_EQ(logged[0].second, c.line) << c.script;
    }
    log_inst.setSink(saved);
}

// A store in use takes what `tervane-node user` changes at once: a new
// password replaces the old one (remembered or not), a removed user is gone.
// A damaged file is not taken; the users read last stay.
TEST(RemoteUsers, AStoreInUseTakesChangesOfTheUsersFile) {
    const std::string home = freshDir();
    auto users = UserStore::open(home, "admin-pw", 1000);
    UserStore::addUser(home, "dave", "d-pw", 1000);
    EXPECT_TRUE(users->verify("dave", "d-pw"));
    EXPECT_TRUE(users->verify("dave", "d-pw"));  // now remembered
    UserStore::changePassword(home, "dave", "d-new", 1000);
    EXPECT_FALSE(users->verify("dave", "d-pw"));
    EXPECT_TRUE(users->verify("dave", "d-new"));
    UserStore::removeUser(home, "dave");
    EXPECT_FALSE(users->verify("dave", "d-new"));
    EXPECT_FALSE(users->has("dave"));

    const uint64_t taken = users->refresh();
    const std::string good = fileText(home + "/users");
    std::ofstream(home + "/users") << "admin 1000 zz 00\n";
    EXPECT_TRUE(users->verify("admin", "admin-pw"));
    EXPECT_EQ(users->refresh(), taken);
    std::ofstream(home + "/users") << good;
    UserStore::addUser(home, "erin", "e-pw", 1000);
    EXPECT_TRUE(users->verify("erin", "e-pw"));
    EXPECT_GT(users->refresh(), taken);
}

// The connections of a user removed from the users file end: a running
// request is stopped, an idle connection hears it at its next call; the user
// can no longer log in, and other users go on.
TEST(RemoteUsers, ARemovedUsersConnectionsEnd) {
    const std::string home = freshDir();
    UserStore::open(home, "secret", 1000);
    UserStore::addUser(home, "dave", "d-pw", 1000);
    NodeOptions options;
    options.port = 0;
    options.loginDelayMs = 1;
    options.maxLoginDelayMs = 5;
    Node node(options, UserStore::open(home, ""));
    node.listen();
    bool drained = false;
    std::thread runner([&] { drained = node.run(30000); });
    auto xdb = [&](const std::string& user, const std::string& password) {
        std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(node.port()), new String(user),
                                     new String(password)};
        return OperatorImp::xdb(nullptr, args);
    };
    auto run = [](const ConstantSP& handle, const std::string& script) {
        std::vector<ConstantSP> args{handle, new String(script)};
        return OperatorImp::remoteRun(nullptr, args);
    };
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node.port()) + ": ";
    const std::string removed = prefix + "The user dave was removed from this node; the connection is closed.";
    ConstantSP admin = xdb("admin", "secret"), busy = xdb("dave", "d-pw"), idle = xdb("dave", "d-pw");
    EXPECT_EQ(run(idle, "1 + 1")->getInt(), 2);
    std::string busyError;
    std::thread caller([&] { busyError = errorOf([&] { run(busy, "sleep(30000); 1"); }); });
    UserStore::removeUser(home, "dave");
    EXPECT_EQ(errorOf([&] { xdb("dave", "d-pw"); }), prefix + LOGIN_REFUSED);
    caller.join();
    EXPECT_EQ(busyError, removed);
    // Once the node let go of both (a minute bounds a hang).
    for (const auto until = Clock::now() + std::chrono::minutes(1);
         node.activeConnections() > 1 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(errorOf([&] { run(idle, "1 + 1"); }), removed);
    EXPECT_NE(errorOf([&] { run(idle, "1 + 1"); }).find("closed"), std::string::npos);
    EXPECT_EQ(run(admin, "1 + 1")->getInt(), 2);
    node.stop();
    runner.join();
    EXPECT_TRUE(drained);
}

TEST(RemoteUsers, AddChangeAndRemoveUsers) {
    const std::string home = freshDir();
    UserStore::open(home, "admin-pw", 1000);
    UserStore::addUser(home, "carol", "c-pw", 1000);
    EXPECT_TRUE(UserStore::open(home, "")->verify("carol", "c-pw"));
    EXPECT_EQ(errorOf([&] { UserStore::addUser(home, "carol", "other", 1000); }), "The user carol exists already.");
    UserStore::changePassword(home, "carol", "new-pw", 1000);
    auto users = UserStore::open(home, "");
    EXPECT_FALSE(users->verify("carol", "c-pw"));
    EXPECT_TRUE(users->verify("carol", "new-pw"));
    EXPECT_TRUE(users->verify("admin", "admin-pw"));
    UserStore::removeUser(home, "carol");
    EXPECT_FALSE(UserStore::open(home, "")->verify("carol", "new-pw"));
    struct stat info;
    ASSERT_EQ(::stat((home + "/users").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(errorOf([&] { UserStore::removeUser(home, "carol"); }), "There is no user carol.");
    EXPECT_EQ(errorOf([&] { UserStore::changePassword(home, "dave", "x", 1000); }), "There is no user dave.");
    EXPECT_EQ(errorOf([&] { UserStore::removeUser(home, "admin"); }), "The user admin cannot be removed.");
    EXPECT_EQ(errorOf([&] { UserStore::addUser(home, "two words", "x", 1000); }).rfind("Invalid user name", 0), 0u);
    EXPECT_EQ(errorOf([&] { UserStore::addUser(home, "eve", "", 1000); }), "The password must not be empty.");
    EXPECT_EQ(errorOf([&] { UserStore::addUser(home, "eve", std::string("a\0b", 3), 1000); }),
              "The password must not hold a NUL byte or a line break.");
    EXPECT_NE(errorOf([&] { UserStore::addUser(freshDir(), "eve", "x", 1000); }).find("has no users file"),
              std::string::npos);
}
