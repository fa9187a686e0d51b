// Persistence: what survives a SIGKILL, torn tails, schema checks, and
// subscriptions reading old rows back from the log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "krv/builtin_registry.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/stream/persistence.h"
#include "krv/stream/stream_table.h"
#include "krv/stream/subscription.h"
#include "krv/function_def.h"
#include <mutex>
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;

namespace {

// Gives each test a private home folder, so logs land in paths that no other test sees. The usual
// round is table(), enablePersistence, append(), then disablePersistence with false to keep the
// log or true to delete it, and a new table shared under the same name to read the log back. The
// shared name is the link between table and log, which is why a second table() call with that name
// stands in for a restart.
class Persistence : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's final name over the X characters in place, so this has to be
        // a writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/krv_persist_XXXXXX";
        home_ = mkdtemp(tmpl);
        savedHome_ = Util::HOME_DIR;
        Util::HOME_DIR = home_;
    }
    void TearDown() override {
        // HOME_DIR is global to the process, so it goes back to its old value before the folder is
        // deleted. This also runs after a test that a failed ASSERT left early.
        Util::HOME_DIR = savedHome_;
        std::system(("rm -rf " + home_).c_str());
    }

    // Builds an empty stream table and shares it, since enablePersistence refuses a table that is
    // not shared. The old holder of the name is unshared first, so one test can call this
    // repeatedly for the same log.
    static StreamTableSP table(const std::string& name, const std::vector<int>& types = {DT_LONG, DT_STRING}) {
        std::vector<std::string> names{"id", "s"};
        // Two types keep both names, one type keeps just id, and three types add an empty name
        // that the next line turns into x.
        names.resize(types.size());
        if (types.size() > 2) names[2] = "x";
        std::vector<ConstantSP> args{Util::createPair(ConstantSP(new Int(16)), ConstantSP(new Int(0))),
                                     krvtest::strings(names), krvtest::ints(types)};
        ConstantSP t = OperatorImp::streamTable(nullptr, args);
        OperatorImp::undefShared(name);
        std::vector<ConstantSP> shareArgs{t, ConstantSP(new String(name))};
        OperatorImp::share(nullptr, shareArgs);
        return t.staticCast<StreamTable>();
    }
    // Row i holds the id i and the text "row" plus i. Callers pass the next free offset as from,
    // so an id equals its row's offset and order can be checked with got[i] == i. One call is one
    // append, which becomes one record of the log. A failed ASSERT here returns from this helper
    // alone; the calling test goes on.
    static void append(const StreamTableSP& t, long long from, long long count) {
        std::vector<long long> ids;
        std::vector<std::string> texts;
        for (long long i = from; i < from + count; ++i) {
            ids.push_back(i);
            texts.push_back("row" + std::to_string(i));
        }
        std::vector<ConstantSP> values{krvtest::longs(ids), krvtest::strings(texts)};
        INDEX added = 0;
        std::string err;
        ASSERT_TRUE(t->append(values, added, err)) << err;
    }
    // Reads the rows the table has in memory. With a cache size set, that is the tail of the log:
    // after 20 rows and a cache of 5 it gives 15 to 19.
    static std::vector<long long> ids(const StreamTableSP& t) {
        std::vector<long long> out;
        ConstantSP col = t->getColumn(0);
        for (INDEX i = 0; i < col->size(); ++i) out.push_back(col->getLong(i));
        return out;
    }

    std::string home_, savedHome_;
};

}  // namespace

TEST_F(Persistence, ReturnedAppendsSurviveSigkill) {
    struct Case {
        bool asyn;
        bool sync;
        bool compress;
    };
    for (const Case& c : {Case{false, true, true}, Case{false, false, false}, Case{false, false, true}}) {
        const std::string name = std::string("killed_") + (c.sync ? "sync" : "async") + (c.compress ? "_lz4" : "");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child ends by SIGKILL, so no destructor, flush or queue drain runs after the last
        // append, and what the parent reads had left the process by the time append returned. The
        // kill also keeps the child out of its copy of TearDown, which would delete the home
        // folder it shares with the parent.
        if (pid == 0) {
            StreamTableSP t = table(name);
            PersistenceOptions o;
            o.asynWrite = c.asyn;
            o.flushSync = c.sync;
            o.compress = c.compress;
            enablePersistence(t, o);
            for (int b = 0; b < 50; ++b) append(t, b * 10, 10);
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that exits by itself fails here. An append that failed inside the child would
        // not show at this point; the row count below catches it.
        ASSERT_TRUE(WIFSIGNALED(status));
        StreamTableSP t = table(name);
        // The parent opens with default options whatever the child used. As the cases write both
        // with and without compression, recovery has to tell the form of the records from the log
        // itself.
        PersistenceOptions o;
        enablePersistence(t, o);
        // 50 appends of 10 rows each, ids 0 to 499.
        EXPECT_EQ(t->totalRows(), 500) << name;
        std::vector<long long> got = ids(t);
        ASSERT_EQ(got.size(), 500u);
        for (long long i = 0; i < 500; ++i) ASSERT_EQ(got[i], i);
        EXPECT_EQ(t->getColumn(1)->getString(499), "row499");
        // Offsets continue from the log.
        append(t, 500, 1);
        EXPECT_EQ(t->totalRows(), 501);
        disablePersistence(t, true);
    }
}

TEST_F(Persistence, TornTailIsCutOff) {
    {
        StreamTableSP t = table("torn");
        PersistenceOptions o;
        o.asynWrite = false;
        // Two separate appends give two records, of 3 and 4 rows. The cut made below falls in the
        // second, so its 4 rows must vanish together while the first 3 stay.
        o.compress = false;
        enablePersistence(t, o);
        append(t, 0, 3);
        append(t, 3, 4);
        disablePersistence(t, false);
    }
    // A segment is named by the offset of its first row, padded to 20 digits; the first one starts
    // at offset 0.
    const std::string seg = home_ + "/streaming/persistence/torn/00000000000000000000.log";
    std::string bytes;
    {
        std::ifstream in(seg, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Keeps the subtraction of 5 below from wrapping around on an empty or tiny file.
    ASSERT_GT(bytes.size(), 10u);
    {
        std::ofstream out(seg, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 5));  // the second record is torn
    }
    StreamTableSP t = table("torn");
    enablePersistence(t, PersistenceOptions());
    EXPECT_EQ(ids(t), (std::vector<long long>{0, 1, 2}));  // a prefix of whole appends
    // Offset 3 is free again once the torn record is gone. Appending there and reopening shows
    // that the cut was made in the file: leftover bytes between the old and the new record would
    // spoil the second read.
    append(t, 3, 1);
    disablePersistence(t, false);
    StreamTableSP again = table("torn");
    enablePersistence(again, PersistenceOptions());
    EXPECT_EQ(ids(again), (std::vector<long long>{0, 1, 2, 3}));
    disablePersistence(again, true);
}

namespace {
// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content has to check for that.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content. The stream closes when the function returns, so the bytes are there
// for the next open.
void putBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// The byte positions where the records of a segment start.
std::vector<size_t> recordStarts(const std::string& bytes) {
    std::vector<size_t> out;
    // A record is a 4-byte length, 4 further header bytes and then a body of that length, so a
    // body of 40 bytes at position 0 puts the next record at 48. The loop stops when fewer than 8
    // bytes are left, and an empty body still moves on by 8. The length is copied out because a
    // record may start at an unaligned position.
    for (size_t pos = 0; pos + 8 <= bytes.size();) {
        uint32_t len;
        std::memcpy(&len, bytes.data() + pos, 4);
        out.push_back(pos);
        pos += 8 + len;
    }
    return out;
}
}  // namespace

// A stray last segment that copies the first holds whole records with right
// checksums whose rows do not continue the log: no torn tail, so the open is
// refused naming the file and the byte, and no file is cut.
TEST_F(Persistence, AStraySegmentOfWholeRecordsIsNoTornTail) {
    {
        StreamTableSP t = table("stray");
        PersistenceOptions o;
        o.asynWrite = false;
        enablePersistence(t, o);
        // Rows 0 to 6 in two records, so the log goes on at offset 7. The stray file below carries
        // exactly that name, and just its content shows that it does not belong there.
        append(t, 0, 3);
        append(t, 3, 4);
        disablePersistence(t, false);
    }
    const std::string dir = home_ + "/streaming/persistence/stray/";
    const std::string first = fileBytes(dir + "00000000000000000000.log");
    ASSERT_FALSE(first.empty());
    const std::string stray = dir + "00000000000000000007.log";
    putBytes(stray, first);
    StreamTableSP t = table("stray");
    const std::string refused = errorOf([&] { enablePersistence(t, PersistenceOptions()); });
    EXPECT_NE(refused.find("the persistence log " + stray + " holds at byte 0 a whole record of rows from offset 0 "
                           "where the log continues at offset 7"),
              std::string::npos)
        << refused;
    EXPECT_EQ(fileBytes(stray), first);
    EXPECT_EQ(fileBytes(dir + "00000000000000000000.log"), first);
}

// A child writes 20 appends and is killed; a flipped byte in a record that
// whole records follow refuses the open, names the file and the byte, and
// changes no file; in the last record it is a torn tail, cut off alone.
TEST_F(Persistence, DamageBeforeTheLastRecordRefusesAndChangesNothing) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        StreamTableSP t = table("damaged");
        PersistenceOptions o;
        o.asynWrite = false;
        o.flushSync = true;
        enablePersistence(t, o);
        // One record per append, rows 0 to 199 in 20 records, which is what lets the test pick its
        // damage by record number.
        for (int b = 0; b < 20; ++b) append(t, b * 10, 10);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string dir = home_ + "/streaming/persistence/damaged";
    const std::string seg = dir + "/00000000000000000000.log";
    const std::string whole = fileBytes(seg);
    const std::vector<size_t> starts = recordStarts(whole);
    ASSERT_EQ(starts.size(), 20u);
    // In the header, in the body of the first record, at 1/8 of the log, in
    // the second-last record.
    for (size_t at : {size_t(1), starts[0] + 20, whole.size() / 8, starts[18] + 12}) {
        std::string damaged = whole;
        // Flipping one bit with XOR always changes the byte, whatever it held. Each round starts
        // again from the undamaged bytes, so a file has one wrong byte at a time.
        damaged[at] ^= 0x10;
        putBytes(seg, damaged);
        StreamTableSP t = table("damaged");
        const std::string err = errorOf([&] { enablePersistence(t, PersistenceOptions()); });
        EXPECT_NE(err.find(seg + " is damaged at byte "), std::string::npos) << at << ": " << err;
        EXPECT_FALSE(t->persistence());
        EXPECT_EQ(fileBytes(seg), damaged) << at;
    }
    // The two halves as two segments: damage in the first keeps the second.
    const size_t half = starts[10];
    putBytes(seg, whole.substr(0, half));
    const std::string second = dir + "/00000000000000000100.log";
    putBytes(second, whole.substr(half));
    {
        StreamTableSP t = table("damaged");
        enablePersistence(t, PersistenceOptions());  // whole: both segments read
        EXPECT_EQ(t->totalRows(), 200);
        disablePersistence(t, false);
    }
    std::string first = whole.substr(0, half);
    // Last in its own file but not in the log. Cutting it off as a torn tail would leave a gap
    // before offset 100, so the open must be refused.
    first[starts[9] + 30] ^= 0x01;  // the first segment's last record
    putBytes(seg, first);
    {
        StreamTableSP t = table("damaged");
        const std::string err = errorOf([&] { enablePersistence(t, PersistenceOptions()); });
        EXPECT_NE(err.find("later segments"), std::string::npos) << err;
    }
    EXPECT_EQ(fileBytes(seg), first);
    EXPECT_EQ(fileBytes(second), whole.substr(half));
    // Back to one segment, damaged in its last record: that record is cut.
    std::remove(second.c_str());
    std::string last = whole;
    last[starts[19] + 15] ^= 0x01;
    putBytes(seg, last);
    StreamTableSP t = table("damaged");
    enablePersistence(t, PersistenceOptions());
    // 19 whole records of 10 rows remain, and the file ends exactly where the twentieth began.
    EXPECT_EQ(t->totalRows(), 190);
    EXPECT_EQ(fileBytes(seg), whole.substr(0, starts[19]));
    disablePersistence(t, true);
}

// One writer per log: a second writer (another process, or another table of
// this one) is refused while the first lives, and gets the log once it dies.
TEST_F(Persistence, ASecondWriterOfALogIsRefused) {
    // Two pipes put the processes in step: through ready the child says that it has the log open,
    // and through hold it waits until the parent has made its attempts. Without them the parent
    // might try before the child is a writer or after it is gone.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        StreamTableSP t = table("shared_log");
        PersistenceOptions o;
        o.asynWrite = false;
        enablePersistence(t, o);
        append(t, 0, 5);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);  // until the parent is done
        ::kill(::getpid(), SIGKILL);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::string dir = home_ + "/streaming/persistence/shared_log";
    StreamTableSP t = table("shared_log");
    PersistenceOptions o;
    o.asynWrite = false;
    EXPECT_EQ(errorOf([&] { enablePersistence(t, o); }),
              "enableTablePersistence: the persistence log " + dir +
                  " is in use by another table or process; one writer at a time.");
    EXPECT_FALSE(t->persistence());
    // Clearing is refused as well while another process writes, although this table never got the
    // log. The schema file checked next shows that nothing was deleted.
    EXPECT_NE(errorOf([&] { disablePersistence(t, true); }).find("is in use"), std::string::npos);
    EXPECT_EQ(::access((dir + "/schema").c_str(), F_OK), 0);
    (void)!::write(hold[1], &c, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    // The child has been released and reaped by now, so its hold on the log is gone and the same
    // table object can open it.
    enablePersistence(t, o);
    EXPECT_EQ(ids(t), (std::vector<long long>{0, 1, 2, 3, 4}));
    // The same log from a second table of this process.
    StreamTableSP other = table("shared_log");
    // table() has taken the shared name away from t, but t is still alive and still persisted, so
    // the log stays taken.
    EXPECT_NE(errorOf([&] { enablePersistence(other, o); }).find("is in use"), std::string::npos);
    disablePersistence(t, true);
}

// A shared name is one folder under <home>/streaming/persistence: names
// that lead elsewhere are refused, and clearing them deletes nothing.
TEST_F(Persistence, SharedNamesStayUnderTheLogRoot) {
    const std::string victim = home_ + "/victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    putBytes(victim + "/keep", "data");
    // mkdir makes one level at a time, and the link below needs its parent folder to exist.
    ASSERT_EQ(::mkdir((home_ + "/streaming").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/streaming/persistence").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (home_ + "/streaming/persistence/linked").c_str()), 0);
    // From the log root "../../victim" is the victim folder in the home, and one more ".." leaves
    // the home altogether. "linked" is a plain name that leads out through a symbolic link, so
    // checking the text of the name would not be enough to refuse it.
    for (const std::string name : {"../../victim", "../../../victim", "..", ".", "a/b", "linked"}) {
        StreamTableSP t = table(name);
        const std::string err = errorOf([&] { enablePersistence(t, PersistenceOptions()); });
        // rfind with position 0 matches at the start alone, so this checks the prefix of the
        // message. The later check against npos does the same.
        EXPECT_EQ(err.rfind("enableTablePersistence: ", 0), 0u) << name << ": " << err;
        EXPECT_FALSE(t->persistence()) << name;
        EXPECT_NE(errorOf([&] { disablePersistence(t, true); }).rfind("clearTablePersistence: ", 0), std::string::npos)
            << name;
        OperatorImp::undefShared(name);
    }
    EXPECT_EQ(fileBytes(victim + "/keep"), "data");
    EXPECT_EQ(::access((home_ + "/victim/schema").c_str(), F_OK), -1);
}

TEST_F(Persistence, RefusalsAndSchemaMismatch) {
    std::vector<ConstantSP> args{Util::createPair(ConstantSP(new Int(4)), ConstantSP(new Int(0))),
                                 krvtest::strings({"id"}), krvtest::ints({DT_LONG})};
    StreamTableSP loose = OperatorImp::streamTable(nullptr, args).staticCast<StreamTable>();
    EXPECT_EQ(errorOf([&] { enablePersistence(loose, PersistenceOptions()); }),
              "enableTablePersistence: the table must be shared.");
    {
        StreamTableSP t = table("schema");
        enablePersistence(t, PersistenceOptions());
        append(t, 0, 2);
        EXPECT_EQ(errorOf([&] { enablePersistence(t, PersistenceOptions()); }),
                  "enableTablePersistence: the table is already persisted.");
        disablePersistence(t, false);
    }
    // Same shared name, so it meets the log written above, whose second column is STRING. The
    // message counts columns from 1, and the refused table must be left with no rows of the log.
    StreamTableSP other = table("schema", {DT_LONG, DT_INT});
    EXPECT_EQ(errorOf([&] { enablePersistence(other, PersistenceOptions()); }),
              "enableTablePersistence: column 2 of the log is s STRING, the table has s INT.");
    EXPECT_FALSE(other->persistence());
    EXPECT_EQ(other->totalRows(), 0);
    StreamTableSP withRows = table("schema");
    // The table has a row of its own and a log exists under its name, so there is no single order
    // of rows to go on from. A table with rows is accepted when no log exists.
    append(withRows, 0, 1);
    EXPECT_NE(errorOf([&] { enablePersistence(withRows, PersistenceOptions()); }).find("holds a log"),
              std::string::npos);
}

TEST_F(Persistence, CacheSizeReleasesRowsThatTheLogGivesBack) {
    StreamTableSP t = table("cached");
    PersistenceOptions o;
    o.asynWrite = false;
    o.cacheSize = 5;
    enablePersistence(t, o);
    for (int b = 0; b < 4; ++b) append(t, b * 5, 5);
    EXPECT_LE(t->rows(), 5);
    EXPECT_EQ(t->totalRows(), 20);
    // The end is exclusive: offsets 2 to 7, six rows.
    TableSP old = t->readRows(2, 8);  // partly from disk
    EXPECT_EQ(krvtest::texts(old->getColumn(0)), (std::vector<std::string>{"2", "3", "4", "5", "6", "7"}));
    ConstantSP meta = persistenceMeta(t);
    // sizeOnDisk counts rows, not bytes, and includes those still in memory: 4 appends of 5.
    EXPECT_EQ(meta->getMember(ConstantSP(new String("sizeOnDisk")))->getLong(), 20);
    EXPECT_EQ(meta->getMember(ConstantSP(new String("memoryOffset")))->getLong(), t->firstOffset());
    disablePersistence(t, false);
    // Reloaded with the default pre-cache (the cache size): the last 5 rows in memory.
    StreamTableSP again = table("cached");
    enablePersistence(again, o);
    EXPECT_EQ(ids(again), (std::vector<long long>{15, 16, 17, 18, 19}));
    EXPECT_EQ(krvtest::texts(again->readRows(0, 2)->getColumn(1)), (std::vector<std::string>{"row0", "row1"}));
    disablePersistence(again, true);
    EXPECT_NE(::access((home_ + "/streaming/persistence/cached").c_str(), F_OK), 0);
}

TEST_F(Persistence, AsyncWriterKeepsOrder) {
    StreamTableSP t = table("asyn");
    PersistenceOptions o;
    o.asynWrite = true;
    enablePersistence(t, o);
    // 300 rows in 100 queued writes. Disabling has to finish the queue before it closes the log,
    // or the reload would find a shorter one.
    for (int b = 0; b < 100; ++b) append(t, b * 3, 3);
    disablePersistence(t, false);  // drains the queue
    StreamTableSP again = table("asyn");
    enablePersistence(again, PersistenceOptions());
    std::vector<long long> got = ids(again);
    ASSERT_EQ(got.size(), 300u);
    for (long long i = 0; i < 300; ++i) ASSERT_EQ(got[i], i);
    disablePersistence(again, true);
}

namespace {
// At namespace scope because collect is handed over as a plain function pointer and can capture
// nothing. The mutex guards it, as the handler fills it while the test polls.
std::vector<long long> delivered;
std::mutex deliveredMutex;
ConstantSP collect(Heap*, std::vector<ConstantSP>& args) {
    ConstantSP col = args[0]->get(0);
    std::lock_guard<std::mutex> g(deliveredMutex);
    for (INDEX i = 0; i < col->size(); ++i) delivered.push_back(col->getLong(i));
    return ConstantSP(new Long(0));
}
}  // namespace

TEST_F(Persistence, SubscriptionReadsOldOffsetsFromDisk) {
    {
        std::lock_guard<std::mutex> g(deliveredMutex);
        delivered.clear();  // a repeat of the test starts afresh
    }
    StreamTableSP t = table("replay");
    PersistenceOptions o;
    o.asynWrite = false;
    o.cacheSize = 4;
    enablePersistence(t, o);
    for (int b = 0; b < 5; ++b) append(t, b * 4, 4);
    // With 20 rows and a cache of 4, offset 2 must have left memory. Otherwise the subscription
    // could be served without touching the log and the test would prove nothing.
    ASSERT_GT(t->firstOffset(), 2);
    SubscriptionRequest r;
    r.tableName = "replay";
    r.handler = ConstantSP(Util::createSystemFunction("collect", &collect, 1, 1, true).get());
    r.offset = 2;
    const std::string topic = SubscriptionManager::instance().subscribe(r);
    // A minute bounds a hang, far above what any build takes.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < until;) {
        {
            std::lock_guard<std::mutex> g(deliveredMutex);
            // Offsets 2 to 19 make 18 rows. The lock is released before the sleep, so the handler
            // can get on.
            if (delivered.size() == 18) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SubscriptionManager::instance().unsubscribe(topic, true);
    std::lock_guard<std::mutex> g(deliveredMutex);
    ASSERT_EQ(delivered.size(), 18u);
    for (size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], static_cast<long long>(i + 2));
    disablePersistence(t, true);
}

TEST_F(Persistence, KeyedTableKnowsRecoveredKeys) {
    FunctionDefSP keyed = BuiltinRegistry::find("keyedStreamTable");
    auto make = [&] {
        std::vector<ConstantSP> args{ConstantSP(new String("id")),
                                     Util::createPair(ConstantSP(new Int(8)), ConstantSP(new Int(0))),
                                     krvtest::strings({"id", "s"}), krvtest::ints({DT_LONG, DT_STRING})};
        StreamTableSP t = keyed->call(nullptr, args).staticCast<StreamTable>();
        OperatorImp::undefShared("keyed");
        std::vector<ConstantSP> shareArgs{t, ConstantSP(new String("keyed"))};
        OperatorImp::share(nullptr, shareArgs);
        return t;
    };
    StreamTableSP t = make();
    enablePersistence(t, PersistenceOptions());
    append(t, 0, 2);
    disablePersistence(t, false);
    StreamTableSP again = make();
    enablePersistence(again, PersistenceOptions());
    // Offers keys 1 and 2. Key 1 came back from the log and is dropped without an error, so append
    // still succeeds and row 2 alone is added.
    append(again, 1, 2);  // key 1 was accepted before the restart
    EXPECT_EQ(ids(again), (std::vector<long long>{0, 1, 2}));
    disablePersistence(again, true);
}

// Rows the cache purged before a restart are in the log only: the table
// recovered from it refuses their keys (a latest-keyed one, rows not later
// than a key's latest time) as it did before the restart.
TEST_F(Persistence, KeyedTablesKnowTheKeysOfPurgedRowsAfterARestart) {
    for (const bool latest : {false, true}) {
        SCOPED_TRACE(latest ? "latestKeyedStreamTable" : "keyedStreamTable");
        FunctionDefSP maker = BuiltinRegistry::find(latest ? "latestKeyedStreamTable" : "keyedStreamTable");
        // Enables persistence as part of making the table, so the second call already returns a
        // table recovered from the log. The latest-keyed kind takes one more argument, the time
        // column, after the key.
        auto make = [&] {
            std::vector<ConstantSP> args{ConstantSP(new String("id"))};
            if (latest) args.push_back(ConstantSP(new String("t")));
            args.push_back(Util::createPair(ConstantSP(new Int(8)), ConstantSP(new Int(0))));
            args.push_back(krvtest::strings({"id", "t"}));
            args.push_back(krvtest::ints({DT_LONG, DT_LONG}));
            StreamTableSP t = maker->call(nullptr, args).staticCast<StreamTable>();
            OperatorImp::undefShared("purgedkeys");
            std::vector<ConstantSP> shareArgs{t, ConstantSP(new String("purgedkeys"))};
            OperatorImp::share(nullptr, shareArgs);
            PersistenceOptions o;
            o.asynWrite = false;
            o.cacheSize = 2;
            enablePersistence(t, o);
            return t;
        };
        auto insert = [](const StreamTableSP& t, std::vector<long long> ids, std::vector<long long> times) {
            std::vector<ConstantSP> values{krvtest::longs(ids), krvtest::longs(times)};
            INDEX added = 0;
            std::string err;
            EXPECT_TRUE(t->append(values, added, err)) << err;
        };
        StreamTableSP t = make();
        insert(t, {1, 2, 3, 4, 5}, {10, 20, 30, 40, 50});
        // Five rows with a cache of 2 leave offsets 3 and 4 in memory, so the rows of keys 1, 2
        // and 3 are in the log alone.
        ASSERT_EQ(t->firstOffset(), 3);
        disablePersistence(t, false);
        StreamTableSP again = make();
        ASSERT_EQ(again->totalRows(), 5);
        // Key 1 comes at 5, before its time 10, and key 2 at 20, equal to its own. Both kinds of
        // table refuse these two, and key 6 is new, so the total goes from 5 to 6.
        insert(again, {1, 2, 6}, {5, 20, 60});  // purged keys, at no later time
        EXPECT_EQ(again->totalRows(), 6);
        if (latest) {
            insert(again, {1}, {11});  // later than key 1's latest time
            EXPECT_EQ(again->totalRows(), 7);
        }
        disablePersistence(again, true);
    }
}

TEST_F(Persistence, RowsOfATableWithoutLogAreWrittenFirst) {
    StreamTableSP t = table("rowsfirst");
    // These rows exist before there is a log. Enabling must write them first, or row 3 would be
    // the first in the log and the offsets would not match.
    append(t, 0, 3);
    enablePersistence(t, PersistenceOptions());
    append(t, 3, 1);
    disablePersistence(t, false);
    StreamTableSP again = table("rowsfirst");
    enablePersistence(again, PersistenceOptions());
    EXPECT_EQ(ids(again), (std::vector<long long>{0, 1, 2, 3}));
    disablePersistence(again, true);
}
