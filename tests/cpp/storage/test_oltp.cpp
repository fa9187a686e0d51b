// The OLTP store: tables, keys, transactions, read-only opens, durability
// and recovery (torn and damaged logs, snapshots, other processes).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "krv/kalvero_lib.h"
#include "krv/oltp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "storage/oltp_store.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::oltp;
using krvtest::errorOf;
namespace fs = std::filesystem;

namespace {

// Returns the path without creating it, so the code under test makes the directory itself. The
// process id keeps parallel runs apart, and asking for a name again deletes what an earlier call
// left there.
std::string freshDir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("krv_oltp_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    return dir.string();
}

// Removes this process's database directories when the tests end.
class TempDirCleanup : public ::testing::Environment {
public:
    // rfind with position 0 is a prefix test, so directories of other processes stay. The
    // error_code overloads keep a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::string prefix = "krv_oltp_" + std::to_string(::getpid()) + "_";
        std::error_code ec;
        for (auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove_all(e.path(), ec);
    }
};
// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

// Tests that depend on when checkpoints happen set the checkpoint fields on the returned value.
// The rest keep the DBOption defaults.
DBOption options(bool wal = true, bool sync = false) {
    DBOption o;
    o.enableWAL = wal;
    o.syncOnTxnCommit = sync;
    return o;
}

// id is the primary key in each table made here. Pass a secondary key on sym to test unique or
// plain secondary indexes.
void createTrades(Connection& c, const std::vector<SecondaryKey>& secondary = {}) {
    c.createTable("t", {{"id", "", DT_INT, 0}, {"sym", "", DT_SYMBOL, 0}, {"price", "", DT_DOUBLE, 0}}, {"id"},
                  secondary);
}

// Appends rows through the table value, as tableInsert does; "" or the refusal.
std::string insert(Connection& c, const std::vector<int>& ids, const std::vector<std::string>& syms = {}) {
    ConstantSP t = c.getTable("t");
    std::vector<std::string> s = syms;
    // Missing symbols are filled with "x", so {1, 2} without symbols gives two rows with the same
    // sym. With a unique key on sym, pass the symbols explicitly.
    s.resize(ids.size(), "x");
    std::vector<double> prices(ids.size(), 1.5);
    std::vector<ConstantSP> values{krvtest::ints(ids), krvtest::strings(s, DT_SYMBOL), krvtest::doubles(prices)};
    INDEX inserted = 0;
    std::string err;
    // The outcome is read from err alone: it stays empty on success and holds the refusal text
    // otherwise. Callers therefore compare the result with "" rather than expect an exception.
    static_cast<Table*>(t.get())->append(values, inserted, err);
    return err;
}

std::vector<std::string> ids(Connection& c) { return krvtest::texts(static_cast<Table*>(c.getTable("t").get())->getColumn(0)); }

// Comparing two listings shows files added, removed or written again, since names and modification
// times must both match. Contents are not compared.
std::map<std::string, fs::file_time_type> listing(const std::string& dir) {
    std::map<std::string, fs::file_time_type> out;
    for (auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = fs::last_write_time(e.path());
    return out;
}

}  // namespace

TEST(Oltp, TablesKeysAndRefusedInserts) {
    std::string dir = freshDir("tables");
    DB db(dir, options());
    Connection c(db);
    EXPECT_TRUE(c.listAllTable().empty());
    // The leading true makes the secondary key unique, which the refusal for sym value a below
    // relies on.
    createTrades(c, {{true, {"sym"}}});
    EXPECT_EQ(c.listAllTable(), std::vector<std::string>{"t"});
    // Rows 1/a and 2/b are the baseline. The refused batches that follow must leave exactly these
    // two ids.
    EXPECT_EQ(insert(c, {1, 2}, {"a", "b"}), "");
    // Refused inserts change nothing and name the table and key.
    EXPECT_EQ(insert(c, {3, 1}, {"c", "d"}), "Insert into table t refused: duplicate primary key [id] value 1.");
    // Neither 5 is in the table yet, so the clash is between two rows of one batch. The check must
    // cover the incoming rows as well as the stored ones.
    EXPECT_EQ(insert(c, {5, 5}, {"e", "f"}), "Insert into table t refused: duplicate primary key [id] value 5.");
    EXPECT_EQ(insert(c, {6, NULL_INT}, {"g", "h"}),
              "Insert into table t refused: the primary key [id] has a null value.");
    // Id 7 is new, so the primary key passes and the refusal comes from the secondary key: sym a
    // already belongs to id 1.
    EXPECT_EQ(insert(c, {7}, {"a"}), "Insert into table t refused: duplicate unique key [sym] value a.");
    // The batch {3, 1} held a valid row 3 before the duplicate. Its absence here shows that a
    // refused insert is all or nothing.
    EXPECT_EQ(ids(c), (std::vector<std::string>{"1", "2"}));
    // Schema refusals.
    auto create = [&](const std::string& name, std::vector<ColumnDesc> cols, std::vector<std::string> primary) {
        return errorOf([&] { c.createTable(name, cols, primary, {}); });
    };
    EXPECT_EQ(create("a b", {{"id", "", DT_INT, 0}}, {"id"}), "The table name 'a b' is not a valid identifier.");
    EXPECT_EQ(create("x)", {{"id", "", DT_INT, 0}}, {"id"}), "The table name 'x)' is not a valid identifier.");
    EXPECT_EQ(create("u", {{"id", "", DT_INT, 0}, {"v", "", 42, 0}}, {"id"}),
              "The column 'v' has type UNKNOWN, which an OLTP table cannot hold.");
    // Adding ARRAY_TYPE_BASE to an element type gives its array type, which the message prints as
    // INT[].
    EXPECT_EQ(create("u", {{"id", "", DT_INT, 0}, {"v", "", DT_INT + ARRAY_TYPE_BASE, 0}}, {"id"}),
              "The column 'v' has type INT[], which an OLTP table cannot hold.");
    EXPECT_EQ(create("u", {{"id", "", DT_INT, 0}}, {}), "The table u needs a primary key.");
    EXPECT_EQ(create("u", {{"id", "", DT_INT, 0}}, {"nope"}), "The primary key column 'nope' is not a column of u.");
    EXPECT_EQ(create("t", {{"id", "", DT_INT, 0}}, {"id"}), "The table t already exists.");
    c.dropTable("t");
    EXPECT_TRUE(c.listAllTable().empty());
}

TEST(Oltp, ScriptsSeeTheConnectionsTable) {
    std::string dir = freshDir("script");
    DB db(dir, options());
    Connection c(db);
    createTrades(c);
    c.execute("tableInsert(objByName(`t), 3, `z, 2.5)");
    ConstantSP found = c.execute("exec sym from objByName(`t) where id = 3");
    EXPECT_EQ(krvtest::texts(found), std::vector<std::string>{"z"});
    // append! enters rows as tableInsert does, with the same refusals.
    c.execute("append!(objByName(`t), select id + 10 as id, sym, price from objByName(`t))");
    EXPECT_EQ(ids(c), (std::vector<std::string>{"3", "13"}));
    // The select yields the row with id 3, whose key is already present. The script error wraps
    // the store's text with the function name in front and the position behind.
    EXPECT_EQ(errorOf([&] { c.execute("append!(objByName(`t), select * from objByName(`t) where id = 3)"); }),
              "append!: Insert into table t refused: duplicate primary key [id] value 3 at line 1, column 1.");
    EXPECT_EQ(errorOf([&] { c.execute("objByName(`nothere)"); }), "objByName: no table is named nothere at line 1, column 1.");
}

// The flat key map keeps every key through its growth, refuses a key twice
// and finds no key it was not given.
TEST(Oltp, KeyMapFindsEveryKeyItHolds) {
    KeyMap map;
    // Enough keys to make the map grow repeatedly, so entries placed early must still be found
    // after they have been moved.
    const int n = 5000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(map.insert("k" + std::to_string(i * 7), i));
    // k14 was inserted at i = 2. The refused call must also leave its value alone, which the find
    // loop below checks by expecting 2 and not 99.
    EXPECT_FALSE(map.insert("k14", 99));
    EXPECT_EQ(map.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(map.find("k" + std::to_string(i * 7)), i);
    // Stored keys are k0, k7 and so on up to k34993, so k34999 has the same length and prefix as
    // real keys but was not inserted. -1 means absent.
    for (const char* absent : {"k1", "k", "", "k34999"}) EXPECT_EQ(map.find(absent), -1) << absent;
    std::string longKey(40, 'x');  // beyond a string's inline storage
    EXPECT_TRUE(map.insert(longKey, 7));
    EXPECT_EQ(map.find(longKey), 7);
    map.clear();
    EXPECT_EQ(map.find("k14"), -1);

    // Integral keys: runs, strides and negative keys alike.
    for (long long stride : {1LL, 8LL, 1024LL, -3LL, 1LL << 40}) {
        // A new map for each stride. The products are computed in long long: stride 1 << 40
        // reaches keys far beyond 32 bits, and stride -3 runs from 0 down to -14997.
        IntKeyMap ints;
        for (int i = 0; i < n; ++i) ASSERT_TRUE(ints.insert(i * stride, i)) << stride;
        EXPECT_FALSE(ints.insert(7 * stride, 0));
        for (int i = 0; i < n; ++i) ASSERT_EQ(ints.find(i * stride), i) << stride;
        // n * stride is the next key the pattern would produce, so it probes just past the last
        // one inserted.
        EXPECT_EQ(ints.find(n * stride), -1) << stride;
    }
}

// A where of `=` and `in` on all primary key columns, or on the leading
// columns of a secondary key, is answered through the index and gives the
// rows the comparison of every row gives; other conditions are scanned.
TEST(Oltp, KeyConditionsUseTheIndexAndMatchTheScan) {
    std::string dir = freshDir("lookup");
    DB db(dir, options());
    Connection c(db), other(db);
    // The primary key is (a, b). The first secondary key, (s, q), allows duplicates, and the
    // second, on d, is unique. Column p is in no key, so conditions on it cannot use an index.
    c.createTable("k",
                  {{"a", "", DT_INT, 0}, {"b", "", DT_SYMBOL, 0}, {"s", "", DT_STRING, 0}, {"q", "", DT_LONG, 0},
                   {"d", "", DT_DATE, 0}, {"p", "", DT_DOUBLE, 0}},
                  {"a", "b"}, {{false, {"s", "q"}}, {true, {"d"}}});
    c.execute("tableInsert(objByName(`k), [1,1,2,3,4], symbol([\"x\",\"y\",\"x\",\"z\",\"x\"]), [\"u\",\"u\",\"v\",\"w\",\"u\"], "
              "[10,20,10,long(NULL),10], [2024.01.01,2024.01.02,date(NULL),2024.01.04,2024.01.05], [1.0,2.0,3.0,4.0,5.0])");
    // The transaction stays open through the cases below, so lookups have to combine the five
    // committed rows with the two uncommitted ones.
    c.beginTransaction();
    c.execute("tableInsert(objByName(`k), [5,1], symbol([\"x\",\"z\"]), [\"u\",\"v\"], [10,30], [2024.01.06,2024.01.07], [6.0,7.0])");
    // base is selected inside the transaction and holds all seven rows, so the same where on it
    // gives the reference answer. big is 2^32 + 1: cut to 32 bits it would become 1 and wrongly
    // match the row a = 1, b = x.
    c.execute("base = select * from objByName(`k); big = 4294967297; keys = [1,4,5,9]; none = int(NULL)");
    struct Case {
        std::string where;
        bool indexed;
    };
    const std::vector<Case> cases = {
        {"a = 1 and b = `y", true},
        {"`x = b and 4 = a", true},
        {"a = 5 and b = `x", true},                      // uncommitted, seen by its connection
        {"a = 9 and b = `x", true},                      // missing key
        {"a in keys and b = `x", true},
        {"a in [1,2,9] and b in [\"x\",\"y\",\"z\"]", true},
        {"a = big and b = `x", true},
        {"s = \"u\"", true},                             // leading column of a secondary key
        {"s = \"v\" and q = 30", true},
        {"s in [\"v\",\"w\"] and q in [10,30]", true},
        {"d = 2024.01.02", true},
        {"d in [2024.01.05,2024.01.07,2024.01.09]", true},
        {"a = 1", false},                                // part of the primary key
        {"q = 10", false},                               // not a leading column
        {"a = none and b = `x", false},                  // null
        {"d = date(NULL)", false},
        {"a = 1.0 and b = `x", false},                   // another kind of value
        {"a = 1 and b = `x and p = 1.0", false},         // a further condition
        {"a = 1 or b = `x", false},
        {"p = 2.0", false},
    };
    Store& store = *db.getStore();
    for (const Case& k : cases) {
        // The counter is read around the first query alone, before the reference query runs. An
        // indexed query must add exactly 1, even when its in lists produce several keys.
        uint64_t before = store.indexLookups();
        std::string indexed = c.execute("select * from objByName(`k) where " + k.where)->getString();
        EXPECT_EQ(store.indexLookups() - before, k.indexed ? 1u : 0u) << k.where;
        // The printed tables are compared, so the index path must return the same rows in the same
        // order as the scan.
        EXPECT_EQ(indexed, c.execute("select * from base where " + k.where)->getString()) << k.where;
    }
    // The matches are (1,x), (1,y), (2,x) and the uncommitted (1,z). The other combinations, such
    // as (2,y) and those with 9, have no row and add nothing.
    EXPECT_EQ(c.execute("exec a from objByName(`k) where a in [1,2,9] and b in [\"x\",\"y\",\"z\"]")->size(), 4);
    // Three committed rows have s = "u", and the uncommitted row with a = 5 makes the fourth.
    EXPECT_EQ(c.execute("exec a from objByName(`k) where s = \"u\"")->size(), 4);
    // Another connection sees committed rows only; after rollback nor does the writer.
    EXPECT_EQ(c.execute("exec a from objByName(`k) where a = 5 and b = `x")->size(), 1);
    EXPECT_EQ(other.execute("exec a from objByName(`k) where a = 5 and b = `x")->size(), 0);
    // Of the two rows with s = "v", the one with a = 2 is committed and the one with a = 1, b = z
    // is not, so this connection finds one.
    EXPECT_EQ(other.execute("exec a from objByName(`k) where s = \"v\"")->size(), 1);
    c.rollback();
    // The rollback must take the rows out of the indexes too, or these lookups would still find
    // them.
    EXPECT_EQ(c.execute("exec a from objByName(`k) where a = 5 and b = `x")->size(), 0);
    EXPECT_EQ(c.execute("exec a from objByName(`k) where s = \"v\"")->size(), 1);
}

TEST(Oltp, TransactionRules) {
    std::string dir = freshDir("txn");
    DB db(dir, options());
    Connection a(db);
    // Held by pointer so that the test can destroy this connection while its transaction is open.
    auto b = std::make_unique<Connection>(db);
    createTrades(a);
    EXPECT_EQ(errorOf([&] { a.commit(); }), "No transaction is open on this connection.");
    EXPECT_EQ(errorOf([&] { a.rollback(); }), "No transaction is open on this connection.");
    a.beginTransaction();
    EXPECT_TRUE(a.isInActiveTransactionContext());
    EXPECT_FALSE(b->isInActiveTransactionContext());
    EXPECT_EQ(errorOf([&] { a.beginTransaction(); }), "A transaction is already open on this connection.");
    EXPECT_EQ(errorOf([&] { a.createTable("u", {{"id", "", DT_INT, 0}}, {"id"}, {}); }),
              "A table cannot be created or dropped while a transaction is open.");
    // The message carries the resolved path, which differs from dir when the temporary directory
    // is reached through a symbolic link.
    std::string other = "Another transaction is open on the database " + fs::canonical(dir).string() + ".";
    EXPECT_EQ(errorOf([&] { b->beginTransaction(); }), other);
    // A plain insert with no beginTransaction is also a write, so it is refused while the other
    // connection's transaction is open.
    EXPECT_EQ(insert(*b, {9}), other);
    EXPECT_EQ(insert(a, {1, 2}), "");
    EXPECT_EQ(ids(a), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(ids(*b).empty());  // uncommitted rows are the owner's
    a.rollback();
    EXPECT_TRUE(ids(a).empty());
    a.beginTransaction();
    EXPECT_EQ(insert(a, {3}), "");
    // The duplicate is found among the transaction's own uncommitted rows. The refusal does not
    // end the transaction: the commit below still succeeds and keeps id 3.
    EXPECT_EQ(insert(a, {3}), "Insert into table t refused: duplicate primary key [id] value 3.");
    a.commit();
    EXPECT_EQ(ids(*b), (std::vector<std::string>{"3"}));
    // A connection that goes rolls its transaction back.
    b->beginTransaction();
    EXPECT_EQ(insert(*b, {4}), "");
    b.reset();
    EXPECT_EQ(ids(a), (std::vector<std::string>{"3"}));
    a.beginTransaction();  // the database is free again
    a.commit();
}

TEST(Oltp, ReadOnlyRefusesChangesAndWritesNothing) {
    std::string dir = freshDir("ro");
    {
        DB db(dir, options());
        Connection c(db);
        createTrades(c);
        insert(c, {1});
    }
    // The options are built by a lambda called on the spot. Calling freshDir again in the expected
    // text yields the same path and leaves it absent.
    EXPECT_EQ(errorOf([&] { DB missing(freshDir("ro_missing"), [] { DBOption o; o.readOnly = true; return o; }()); }),
              "The database directory " + freshDir("ro_missing") + " does not exist.");
    auto before = listing(dir);
    {
        DBOption o;
        o.readOnly = true;
        DB db(dir, o);
        Connection c(db);
        EXPECT_EQ(ids(c), (std::vector<std::string>{"1"}));
        const std::string ro = "the database is opened read-only";
        EXPECT_EQ(errorOf([&] { c.beginTransaction(); }), ro);
        EXPECT_EQ(errorOf([&] { createTrades(c); }), ro);
        EXPECT_EQ(errorOf([&] { c.dropTable("t"); }), ro);
        // An insert reports the refusal through its error text, while the calls above throw it,
        // hence the different check.
        EXPECT_EQ(insert(c, {2}), ro);
    }
    // Compared after the read-only database has closed, so a write made on closing would show up
    // too.
    EXPECT_EQ(listing(dir), before);
}

TEST(Oltp, SecondOpenWithOtherOptionsIsRefused) {
    std::string dir = freshDir("opts");
    DB db(dir, options());
    // Within one process a second open of the same directory is allowed when the options agree.
    // The next open differs in enableWAL alone.
    DB same(dir, options());
    EXPECT_EQ(errorOf([&] { DB other(dir, options(false)); }),
              "The database " + dir + " is already open with other options.");
}

TEST(Oltp, CommittedDataSurvivesReopening) {
    for (bool wal : {true, false}) {
        std::string dir = freshDir(wal ? "reopen_wal" : "reopen_nowal");
        {
            DB db(dir, options(wal));
            Connection c(db);
            createTrades(c, {{false, {"sym"}}});
            // This insert commits by itself, while id 3 goes through an explicit transaction. Both
            // kinds must be there after reopening, with and without the log.
            insert(c, {1, 2}, {"a", "b"});
            c.beginTransaction();
            insert(c, {3});
            c.commit();
        }
        DB db(dir, options(wal));
        Connection c(db);
        EXPECT_EQ(ids(c), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(insert(c, {2}), "Insert into table t refused: duplicate primary key [id] value 2.");  // index rebuilt
    }
}

namespace {

// Commits transactions 1..n of two rows each (ids 2k, 2k+1) with a
// checkpoint only at the start; returns the log's size after each commit.
std::vector<uintmax_t> writeTransactions(const std::string& dir, int n, DBOption o) {
    std::vector<uintmax_t> sizes;
    // These objects are not destroyed, because the function ends the process with quick_exit. Call
    // it through inChild, or the test program itself would stop.
    DB db(dir, o);
    Connection c(db);
    createTrades(c);
    for (int k = 1; k <= n; ++k) {
        c.beginTransaction();
        // Transaction 1 writes ids 2 and 3, transaction 2 writes 4 and 5. The ids run without gaps
        // from 2, so row i of a recovered table must have id i + 2.
        insert(c, {2 * k, 2 * k + 1});
        c.commit();
        sizes.push_back(fs::file_size(dir + "/wal"));
    }
    // Keep the log: leave without the closing checkpoint.
    std::quick_exit(0);
}

// Runs f in a child process and waits for it.
template <class F>
int inChild(F&& f) {
    pid_t pid = ::fork();
    // The child leaves through _Exit, so it never returns into the test runner and runs neither
    // the remaining tests nor the directory cleanup.
    if (pid == 0) {
        f();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash cannot pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened yields an empty string rather than an error, so check for emptiness
// where the content matters.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole file. The stream is flushed and closed on return, so a database opened next
// reads the complete bytes.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

TEST(Oltp, TornAndDamagedLogsRecoverToTheLastWholeTransaction) {
    std::string dir = freshDir("torn");
    DBOption o = options();
    // The test cuts the log itself, so a checkpoint must not empty it while the child writes its
    // three transactions.
    o.checkpointThreshold = 1000;
    ASSERT_EQ(inChild([&] { writeTransactions(dir, 3, o); }), 0);
    std::string log = readBytes(dir + "/wal");
    ASSERT_FALSE(log.empty());
    // Cut at every length: the recovered ids are a whole prefix of the transactions.
    std::set<size_t> seen;
    // Steps of 7 bytes place cuts at many different positions without one open per byte. Cut 0 is
    // an empty log.
    for (size_t cut = 0; cut <= log.size(); cut += 7) {
        writeBytes(dir + "/wal", log.substr(0, cut));
        // A snapshot left over from the last round would supply rows the shortened log no longer
        // has and hide what recovery does.
        fs::remove(dir + "/snapshot");  // written by the previous round's closing checkpoint
        DB db(dir, o);
        Connection c(db);
        // A short cut can lose the creation of the table itself. Then there is no table to read,
        // and the recovered state counts as zero rows.
        std::vector<std::string> got = c.listAllTable().empty() ? std::vector<std::string>{} : ids(c);
        // Each transaction wrote two rows, so an odd count would mean that half of one was
        // recovered.
        ASSERT_EQ(got.size() % 2, 0u) << cut;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i + 2));
        seen.insert(got.size());
    }
    // The possible row counts are 0, 2, 4 and 6. Seeing at least three of them shows that the cuts
    // really fell in different transactions.
    EXPECT_GE(seen.size(), 3u);
    // A flipped byte inside the last record drops that record only.
    ASSERT_EQ(inChild([&] { fs::remove_all(dir); writeTransactions(dir, 3, o); }), 0);
    log = readBytes(dir + "/wal");
    std::string damaged = log;
    damaged[damaged.size() - 10] ^= 0x40;
    writeBytes(dir + "/wal", damaged);
    {
        DB db(dir, o);
        Connection c(db);
        // Transaction 3, with ids 6 and 7, is lost with its damaged record. Transactions 1 and 2
        // come back whole.
        EXPECT_EQ(ids(c), (std::vector<std::string>{"2", "3", "4", "5"}));
    }
}

// Committed transactions after damage are never cut away: a child commits
// 20 transactions and dies; a zeroed first record header or a flipped byte
// that whole records follow fails the open naming the log and the offset,
// and changes no file; the undamaged log then gives every transaction.
TEST(Oltp, DamageThatWholeRecordsFollowFailsTheOpenAndChangesNothing) {
    std::string dir = freshDir("midlog");
    DBOption o = options();
    o.checkpointThreshold = 1 << 30;
    ASSERT_EQ(inChild([&] { writeTransactions(dir, 20, o); }), 0);
    const std::string log = readBytes(dir + "/wal");
    // Whether a snapshot exists at this point is recorded rather than assumed, and each failed
    // open must leave that state as it was.
    const bool hasSnapshot = fs::exists(dir + "/snapshot");
    const std::string snapshot = hasSnapshot ? readBytes(dir + "/snapshot") : std::string();
    struct Damage {
        size_t at;
        size_t bytes;  // zeroed when > 1, else one byte flipped
    };
    // Three kinds of damage: the first 20 bytes zeroed, one bit flipped a twentieth of the way in,
    // and one flipped in the middle. Whole records follow each of them.
    for (const Damage& d : {Damage{0, 20}, Damage{log.size() / 20, 1}, Damage{log.size() / 2, 1}}) {
        std::string damaged = log;
        if (d.bytes > 1) std::fill(damaged.begin() + d.at, damaged.begin() + d.at + d.bytes, '\0');
        else damaged[d.at] ^= 0x20;
        writeBytes(dir + "/wal", damaged);
        std::string err;
        try {
            DB db(dir, o);
            Connection c(db);
            // If the open wrongly succeeds, err holds the row count, so the failed expectation
            // prints how much was recovered.
            err = "opened with " + std::to_string(c.listAllTable().empty() ? 0 : ids(c).size()) + " rows";
        } catch (const std::exception& e) {
            err = e.what();
        }
        EXPECT_NE(err.find("The log " + fs::canonical(dir).string() + "/wal is damaged at offset "),
                  std::string::npos)
            << d.at << ": " << err;
        // The log must still equal the damaged bytes: a failed open neither truncates nor repairs
        // it.
        EXPECT_EQ(readBytes(dir + "/wal"), damaged) << d.at;
        EXPECT_EQ(fs::exists(dir + "/snapshot"), hasSnapshot);
        if (hasSnapshot) {
            EXPECT_EQ(readBytes(dir + "/snapshot"), snapshot);
        }
    }
    writeBytes(dir + "/wal", log);
    DB db(dir, o);
    Connection c(db);
    // 20 transactions of two rows each.
    EXPECT_EQ(ids(c).size(), 40u);
}

TEST(Oltp, WithoutLogRecoversTheLastCheckpoint) {
    std::string dir = freshDir("nowal");
    DBOption o = options(false);
    o.checkpointThreshold = 1000;
    {
        DB db(dir, o);
        Connection c(db);
        createTrades(c);
        insert(c, {1});
    }  // closing checkpoint
    // The parent's database is closed by now, so the child opens the directory afresh. quick_exit
    // skips the destructors and with them the closing checkpoint, so id 2 is never saved.
    ASSERT_EQ(inChild([&] {
                  DB db(dir, o);
                  Connection c(db);
                  insert(c, {2});
                  std::quick_exit(0);  // killed before any checkpoint
              }),
              0);
    DB db(dir, o);
    Connection c(db);
    EXPECT_EQ(ids(c), (std::vector<std::string>{"1"}));
}

TEST(Oltp, ZeroThresholdOrIntervalCheckpointsAtEveryCommit) {
    for (int which = 0; which < 2; ++which) {
        std::string dir = freshDir("every" + std::to_string(which));
        DBOption o = options();
        // Each round sets one of the two limits to zero and leaves the other at its default, so
        // each must trigger the checkpoint alone.
        if (which == 0) o.checkpointThreshold = 0;
        else o.checkpointInterval = 0;
        DB db(dir, o);
        Connection c(db);
        createTrades(c);
        for (int k = 0; k < 3; ++k) {
            insert(c, {k});
            // A checkpoint moves the state into the snapshot and empties the log, so after each
            // commit the log has size 0 and the snapshot does not.
            EXPECT_EQ(fs::file_size(dir + "/wal"), 0u);
            EXPECT_GT(fs::file_size(dir + "/snapshot"), 0u);
        }
    }
}

TEST(Oltp, DamagedSnapshotFailsTheOpenNamingTheFile) {
    std::string dir = freshDir("snap");
    {
        DB db(dir, options());
        Connection c(db);
        createTrades(c);
        insert(c, {1});
    }
    std::string snap = readBytes(dir + "/snapshot");
    // One flipped bit in the middle must be enough for the open to fail, rather than load altered
    // rows.
    snap[snap.size() / 2] ^= 1;
    writeBytes(dir + "/snapshot", snap);
    std::string canonical = fs::canonical(dir).string();
    EXPECT_EQ(errorOf([&] { DB db(dir, options()); }), "The snapshot file " + canonical + "/snapshot is damaged.");
}

TEST(Oltp, AnotherProcessIsRefusedWhileTheDirectoryIsOpen) {
    std::string dir = freshDir("proc");
    DB db(dir, options());
    // The child must not reuse this process's open store: it runs the open
    // through a fresh program image.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The variable hands the directory to the child, and the filter limits that run to the single
    // test that reads it.
    std::string cmd = "KRV_OLTP_CHILD_DIR=" + dir + " " + self +
                      " --gtest_filter=OltpChild.OpenDirectory >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // Status 3 means the child got exactly the expected refusal. It reports 4 for any other
    // outcome, including a successful open.
    EXPECT_EQ(WEXITSTATUS(rc), 3);
}

TEST(OltpChild, OpenDirectory) {
    const char* dir = std::getenv("KRV_OLTP_CHILD_DIR");
    // In an ordinary run the variable is unset and this test skips itself. It does its work only
    // when started by the test above.
    if (!dir) GTEST_SKIP();
    std::string err = errorOf([&] { DB db(dir, options()); });
    std::_Exit(err == "The database " + fs::canonical(dir).string() + " is in use by another process." ? 3 : 4);
}

TEST(Oltp, KilledWriterKeepsEveryCommittedTransaction) {
    // Both settings must pass, because killing a process does not discard what it has already
    // written to the kernel. Losing power is a different case, which this test does not cover.
    for (bool sync : {true, false}) {
        std::string dir = freshDir(sync ? "kill_sync" : "kill_nosync");
        // The child reports the number of each committed transaction through this pipe, so the
        // parent knows what must survive the kill.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            DBOption o = options(true, sync);
            o.checkpointThreshold = 1;  // some checkpoints along the way
            DB db(dir, o);
            Connection c(db);
            createTrades(c);
            for (int k = 1;; ++k) {
                c.beginTransaction();
                // Transaction 1 writes ids 3, 4 and 5, transaction 2 writes 6, 7 and 8, so the ids
                // run without gaps from 3.
                insert(c, {3 * k, 3 * k + 1, 3 * k + 2});
                c.commit();
                std::string line = std::to_string(k) + "\n";
                // Written after commit has returned, and directly rather than through a stdio
                // buffer, so a number the parent reads stands for a finished commit.
                if (::write(fds[1], line.data(), line.size()) < 0) std::_Exit(1);
            }
        }
        ::close(fds[1]);
        // The parent has closed its own write end first. Otherwise the pipe would never reach end
        // of file after the kill, and the draining loop below would hang.
        FILE* in = ::fdopen(fds[0], "r");
        int lines = 0, last = 0;
        char buf[64];
        while (lines < 200 && std::fgets(buf, sizeof buf, in)) {
            last = std::atoi(buf);
            ++lines;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Lines printed before the kill but not read yet count too.
        while (std::fgets(buf, sizeof buf, in)) last = std::atoi(buf);
        std::fclose(in);
        ASSERT_GE(last, 200);
        DB db(dir, options(true, sync));
        Connection c(db);
        std::vector<std::string> got = ids(c);
        ASSERT_EQ(got.size() % 3, 0u);  // never part of a transaction
        size_t txns = got.size() / 3;
        // Recovery must give at least the last reported transaction. It may give one more, because
        // the kill can land between a commit and its line in the pipe.
        EXPECT_GE(txns, static_cast<size_t>(last));
        EXPECT_LE(txns, static_cast<size_t>(last) + 1);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i + 3));
    }
}
