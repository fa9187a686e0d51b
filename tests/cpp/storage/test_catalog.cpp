// Catalogs, schemas and on-disk databases through the script functions:
// the registry, partition routing, durability across processes, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "krv/catalog.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "storage/catalog_store.h"
#include "support/fresh_home.h"
#include "support/test_helpers.h"
#include "storage/killed_writer.h"

using namespace krv;
using krvtest::errorOf;
using krvtest::texts;
namespace fs = std::filesystem;

namespace {

// Checks the catalog registry and stored tables from two sides: the results of script functions,
// and the files they leave under dbDir(). run() evaluates script text, and its expected errors end
// with a line and column; call() hands built values to a named function, and its expected errors
// have no position. append() and appendError() go to the table object directly. The later tests
// fork writers that share the home with the parent, which then checks that it sees their committed
// rows, whether the child ended normally, wrote at the same time or was killed.
class CatalogTest : public krvtest::FreshHomeTest {
protected:
    CatalogTest() : FreshHomeTest("krv_catalog_") {}
    // The tables cached by the test are forgotten: a repeat of it opens its
    // own, at the same paths.
    void TearDown() override {
        // The folder above the databases is passed, because a single test may create several of
        // them.
        catalog::forgetDfsTables(home_ + "/storage/dfs");
        FreshHomeTest::TearDown();
    }

    ConstantSP run(const std::string& script) { return KalveroLib::execute(session_, script); }
    // Takes built values, so table objects, handles and nulls can be passed without being written
    // as script text.
    ConstantSP call(const std::string& name, std::vector<ConstantSP> args) {
        return KalveroLib::execute(session_, name, args);
    }
    static ConstantSP str(const std::string& s) { return new String(s); }

    // A table id INT, sym STRING, price DOUBLE.
    static TableSP trades(const std::vector<int>& id, const std::vector<std::string>& sym,
                          const std::vector<double>& price) {
        // The three vectors must have equal lengths. With all of them empty the result is a bare
        // schema, which is how most tables here are created.
        return Util::createTable({"id", "sym", "price"},
                                 {krvtest::ints(id), krvtest::strings(sym), krvtest::doubles(price)});
    }
    // ASSERT_TRUE needs a void function, and its failure leaves just this helper: the calling test
    // goes on.
    static void append(const ConstantSP& table, const TableSP& rows) {
        std::vector<ConstantSP> values{rows};
        INDEX inserted = 0;
        std::string err;
        ASSERT_TRUE(static_cast<Table*>(table.get())->append(values, inserted, err)) << err;
        EXPECT_EQ(inserted, rows->rows());
    }
    // EXPECT is used because a function that returns a value cannot hold a fatal assertion. If the
    // append wrongly succeeds, the failure is recorded and the text returned is whatever append
    // left in err.
    static std::string appendError(const ConstantSP& table, const TableSP& rows) {
        std::vector<ConstantSP> values{rows};
        INDEX inserted = 0;
        std::string err;
        EXPECT_FALSE(static_cast<Table*>(table.get())->append(values, inserted, err));
        return err;
    }
    std::string dbDir(const std::string& name) const { return home_ + "/storage/dfs/" + name; }

};

TEST_F(CatalogTest, CatalogsAndSchemasLiveInTheRegistry) {
    EXPECT_FALSE(run("existsCatalog(\"c\")")->getBool());
    // With no default catalog set, the answer is an empty string and not an error.
    EXPECT_EQ(run("getCurrentCatalog()")->getString(), "");
    EXPECT_EQ(errorOf([&] { run("setDefaultCatalog(\"c\")"); }),
              "setDefaultCatalog: the catalog c does not exist at line 1, column 1.");
    run("createCatalog(\"c\")");
    EXPECT_TRUE(run("existsCatalog(\"c\")")->getBool());
    EXPECT_EQ(errorOf([&] { run("createCatalog(\"c\")"); }),
              "createCatalog: the catalog c already exists at line 1, column 1.");
    run("setDefaultCatalog(\"c\")");
    EXPECT_EQ(run("getCurrentCatalog()")->getString(), "c");
    // The default catalog belongs to the session.
    EXPECT_EQ(KalveroLib::execute(KalveroLib::createSession(), "getCurrentCatalog()")->getString(), "");

    EXPECT_EQ(run("getSchemaByCatalog(\"c\")")->rows(), 0);
    // The catalog exists at this point but the database does not, so the refusal can come from the
    // database alone.
    EXPECT_EQ(errorOf([&] { run("createSchema(\"c\", \"dfs://d1\", \"s1\")"); }),
              "createSchema: the database dfs://d1 does not exist at line 1, column 1.");
    call("database", {str("dfs://d1"), str("VALUE"), krvtest::ints({1, 2})});
    call("database", {str("dfs://d2"), str("VALUE"), krvtest::ints({1, 2})});
    // s2 is registered before s1, so the listings below can tell creation order from alphabetical
    // order.
    run("createSchema(\"c\", \"dfs://d2\", \"s2\")");
    run("createSchema(\"c\", \"dfs://d1\", \"s1\")");
    EXPECT_EQ(errorOf([&] { run("createSchema(\"c\", \"dfs://d1\", \"s1\")"); }),
              "createSchema: the schema s1 already exists in the catalog c at line 1, column 1.");
    EXPECT_EQ(errorOf([&] { run("createSchema(\"nope\", \"dfs://d1\", \"s3\")"); }),
              "createSchema: the catalog nope does not exist at line 1, column 1.");
    ConstantSP schemas = run("getSchemaByCatalog(\"c\")");
    EXPECT_EQ(krvtest::columnText(schemas, "schema"), "[\"s2\",\"s1\"]");
    EXPECT_EQ(krvtest::columnText(schemas, "dbUrl"), "[\"dfs://d2\",\"dfs://d1\"]");

    // The function texts the Python schema operations run.
    ConstantSP names = run("def (catalog) {return exec schema from getSchemaByCatalog(catalog)}");
    // The parameter has the same name as the column. The single url expected below shows that the
    // right side of the comparison is the argument: comparing the column with itself would return
    // both rows.
    ConstantSP urls = run("def (catalog, schema) {return exec dbUrl from getSchemaByCatalog(catalog) where schema=schema}");
    std::vector<ConstantSP> args{str("c")};
    // The script text evaluated to a function object, which is called here directly with the
    // session's heap, without going through the parser again.
    EXPECT_EQ(texts(static_cast<FunctionDef*>(names.get())->call(session_->getHeap(), args)),
              (std::vector<std::string>{"s2", "s1"}));
    std::vector<ConstantSP> args2{str("c"), str("s1")};
    EXPECT_EQ(texts(static_cast<FunctionDef*>(urls.get())->call(session_->getHeap(), args2)),
              (std::vector<std::string>{"dfs://d1"}));

    // The refusal holds while a schema remains. Dropping both databases below empties the catalog,
    // and the same call then succeeds.
    EXPECT_EQ(errorOf([&] { run("dropCatalog(\"c\")"); }),
              "dropCatalog: the catalog c still has schemas at line 1, column 1.");
    // Dropping a database removes the schema pointing at it.
    run("dropDatabase(\"dfs://d1\")");
    run("dropDatabase(\"dfs://d2\")");
    EXPECT_FALSE(fs::exists(dbDir("d1")));
    EXPECT_EQ(run("getSchemaByCatalog(\"c\")")->rows(), 0);
    run("dropCatalog(\"c\")");
    EXPECT_FALSE(run("existsCatalog(\"c\")")->getBool());
    EXPECT_EQ(errorOf([&] { run("getSchemaByCatalog(\"c\")"); }),
              "getSchemaByCatalog: the catalog c does not exist at line 1, column 1.");
    EXPECT_EQ(errorOf([&] { run("dropCatalog(\"c\")"); }), "dropCatalog: the catalog c does not exist at line 1, column 1.");
}

TEST_F(CatalogTest, NamesAndPathsMustBeIdentifiers) {
    // Begins with a space, so the expected message for the empty name has two spaces in a row.
    const std::string ident = " must be made of letters, digits and underscores, not starting with a digit.";
    EXPECT_EQ(errorOf([&] { call("createCatalog", {str("a b")}); }), "createCatalog: the catalog name a b" + ident);
    EXPECT_EQ(errorOf([&] { call("createCatalog", {str("1a")}); }), "createCatalog: the catalog name 1a" + ident);
    EXPECT_EQ(errorOf([&] { call("createCatalog", {str("")}); }), "createCatalog: the catalog name " + ident);
    const std::string dfs = " must be dfs:// followed by a name of letters, digits and underscores.";
    // The paths fail for different reasons: a step to the parent folder, a nested name, no prefix,
    // an empty name and a prefix in capitals. A database's name is also its folder's name under
    // storage/dfs, so a separator in it would change where the files go.
    for (std::string path : {"dfs://../x", "dfs://a/b", "/tmp/x", "dfs://", "DFS://a"})
        EXPECT_EQ(errorOf([&] { call("database", {str(path)}); }), "database: the database path " + path + dfs) << path;
    run("createCatalog(\"c\")");
    // The catalog and the database are valid, which leaves the schema or table name as the one
    // thing to refuse.
    call("database", {str("dfs://d"), str("VALUE"), krvtest::ints({1})});
    EXPECT_EQ(errorOf([&] { call("createSchema", {str("c"), str("dfs://d"), str("s)")}); }),
              "createSchema: the schema name s)" + ident);
    ConstantSP db = call("database", {str("dfs://d")});
    EXPECT_EQ(errorOf([&] { call("createDimensionTable", {db, trades({}, {}, {}), str("t;x")}); }),
              "createDimensionTable: the table name t;x" + ident);
}

TEST_F(CatalogTest, DatabaseRefusalsAndHandles) {
    // The arguments are positional: path, partition type, scheme, locations, engine, atomic.
    struct Case {
        std::vector<ConstantSP> args;
        std::string error;
    };
    ConstantSP ints = krvtest::ints({1, 2});
    // A null in the locations place lets a case reach the engine or atomic argument behind it. The
    // HASH case has 0 buckets, below the least allowed, and the last case gives a path alone,
    // which asks to open a database and not to create one.
    std::vector<Case> cases = {
        {{str("dfs://a"), str("SEQ"), ints}, "database: a SEQ scheme is the number of partitions, 1 to 65536."},
        {{str("dfs://a"), str("LIST"), ints}, "database: a LIST scheme must be a non-empty tuple of value lists."},
        {{str("dfs://a"), new Int(4), ints},
         "database: a COMPO scheme is a tuple of two database handles, the levels, each VALUE, RANGE, HASH or LIST "
         "(made with database(\"\", type, scheme))."},
        {{str("dfs://a"), str("VALUE"), ints, krvtest::strings({"node1"})},
         "database: locations are not used: every partition of a database is kept in the storage of the node that "
         "creates it (<home>/storage); to keep a database on another node, create it there through a connection to "
         "that node (remoteRun)."},
        {{str("dfs://a"), str("VALUE"), ints, new Void(), str("MYSQL")}, "database: unknown storage engine MYSQL."},
        {{str("dfs://a"), str("VALUE"), ints, new Void(), str("OLAP"), str("ALL")}, "database: atomic must be TRANS or CHUNK."},
        {{str("dfs://a"), str("RANGE"), krvtest::ints({3, 2})}, "database: the RANGE boundaries must increase."},
        {{str("dfs://a"), str("VALUE"), krvtest::ints({1, 1})}, "database: the partition scheme repeats the value 1."},
        {{str("dfs://a"), str("HASH"), krvtest::ints({4, 0})}, "database: a HASH scheme must be [type, buckets] with 1 to 65536 buckets."},
        {{str("dfs://a")}, "database: the database dfs://a does not exist."},
    };
    for (Case& c : cases) EXPECT_EQ(errorOf([&] { call("database", c.args); }), c.error);
    // Many of the cases share this path, and a refused creation must not leave its folder behind,
    // or the creation below would find the name taken.
    EXPECT_FALSE(fs::exists(dbDir("a")));

    ConstantSP made = call("database", {str("dfs://a"), str("HASH"), krvtest::ints({4, 3}), new Void(), str("TSDB"), str("CHUNK")});
    // A path given with a scheme means creation, so it is refused for an existing database; the
    // path alone, as in the next call, opens it.
    EXPECT_EQ(errorOf([&] { call("database", {str("dfs://a"), str("VALUE"), ints}); }),
              "database: the database dfs://a already exists.");
    ConstantSP opened = call("database", {str("dfs://a")});
    // A borrowed pointer: it stays valid as long as opened holds the handle.
    auto* handle = dynamic_cast<SystemHandle*>(opened.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(opened->getType(), DT_HANDLE);
    EXPECT_EQ(handle->getKind(), 3);
    EXPECT_EQ(handle->getDatabasePath(), "dfs://a");
    ASSERT_TRUE(handle->getDomain());
    EXPECT_EQ(handle->getDomain()->getEngineType(), 2);
    EXPECT_EQ(handle->getDomain()->getPartitionType(), HASH);
    // The count equals the bucket number given at creation, so the reopened handle knows the
    // stored scheme.
    EXPECT_EQ(handle->getDomain()->partitions(), 3);
    EXPECT_EQ(dynamic_cast<SystemHandle*>(made.get())->getDomain()->getAtomic(), "CHUNK");
    // The partition type and the engine are accepted as integers as well as by name.
    EXPECT_EQ(call("database", {str("dfs://b"), new Int(1), ints, new Void(), new Int(4)})
                  .get()
                  ->getString(),
              "dfs://b");
    EXPECT_EQ(errorOf([&] { call("dropDatabase", {str("dfs://zz")}); }), "dropDatabase: the database dfs://zz does not exist.");
}

TEST_F(CatalogTest, AppendsAreRoutedToPartitions) {
    struct Case {
        const char* path;
        std::vector<ConstantSP> scheme;
        std::vector<int> partitionsUsed;
    };
    ConstantSP valueDb = call("database", {str("dfs://v"), str("VALUE"), krvtest::strings({"a", "b", "c"})});
    ConstantSP rangeDb = call("database", {str("dfs://r"), str("RANGE"), krvtest::ints({0, 10, 20})});
    ConstantSP hashDb = call("database", {str("dfs://h"), str("HASH"), krvtest::ints({DT_INT, 4})});

    // The sample row's z lies outside the scheme a, b, c, yet creation accepts it, because the
    // table contributes its columns and not its rows.
    ConstantSP v = call("createPartitionedTable", {valueDb, trades({9}, {"z"}, {0}), str("t"), str("sym")});
    EXPECT_EQ(v->rows(), 0);  // the schema, not the rows
    // Partition folders are numbered by position in the scheme: a goes to p0 and c to p2. No row
    // has b, so p1 is not created. Reading back gives ids 2 and 4 from p0, then 1 and 3 from p2.
    append(v, trades({1, 2, 3, 4}, {"c", "a", "c", "a"}, {1, 2, 3, 4}));
    EXPECT_TRUE(fs::exists(dbDir("v") + "/t/p0"));
    EXPECT_FALSE(fs::exists(dbDir("v") + "/t/p1"));
    EXPECT_TRUE(fs::exists(dbDir("v") + "/t/p2"));
    // Partition by partition, rows in arrival order within one.
    EXPECT_EQ(krvtest::columnText(v, "id"), "[2,4,1,3]");
    // A value outside the scheme refuses the whole append.
    EXPECT_EQ(appendError(v, trades({5, 6}, {"b", "q"}, {5, 6})),
              "Append to table t refused: the value q of column sym is outside the partition scheme.");
    // The row with b was valid by itself. That p1 is still missing shows the values were checked
    // before anything was written.
    EXPECT_EQ(v->rows(), 4);
    EXPECT_FALSE(fs::exists(dbDir("v") + "/t/p1"));

    ConstantSP r = call("createPartitionedTable", {rangeDb, trades({}, {}, {}), str("t"), str("id")});
    // A range includes its lower boundary and excludes its upper one: 0 and 9 fall in [0, 10),
    // while 15 and 10 fall in [10, 20) and keep their arrival order.
    append(r, trades({15, 0, 9, 10}, {"a", "b", "c", "d"}, {1, 2, 3, 4}));
    EXPECT_EQ(krvtest::columnText(r, "id"), "[0,9,15,10]");
    // 20 is the last boundary itself, hence already outside, and -1 lies below the first.
    for (int outside : {20, -1})
        EXPECT_EQ(appendError(r, trades({outside}, {"x"}, {0})),
                  "Append to table t refused: the value " + std::to_string(outside) +
                      " of column id is outside the partition scheme.");

    ConstantSP h = call("createPartitionedTable", {hashDb, trades({}, {}, {}), str("t"), str("id")});
    std::vector<int> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(i);
    append(h, trades(ids, std::vector<std::string>(100, "s"), std::vector<double>(100, 1.0)));
    EXPECT_EQ(h->rows(), 100);
    int used = 0;
    // Adds 1 for each existing folder; the hundred different ids are expected to reach all four
    // buckets.
    for (int p = 0; p < 4; ++p) used += fs::exists(dbDir("h") + "/t/p" + std::to_string(p));
    EXPECT_EQ(used, 4);
    // The same value always lands in the same bucket.
    append(h, trades({7}, {"again"}, {2.0}));
    EXPECT_EQ(texts(run("exec sym from loadTable(\"dfs://h\", \"t\") where id = 7")), (std::vector<std::string>{"s", "again"}));

    // Types convert as Table::append does; a schema mismatch is refused.
    EXPECT_NE(appendError(h, Util::createTable({"id"}, {krvtest::ints({1})})), "");
    // 100 rows and the repeated 7; the refused append added nothing.
    EXPECT_EQ(h->rows(), 101);
    // A partition column of another kind than the scheme is refused.
    EXPECT_EQ(errorOf([&] { call("createPartitionedTable", {rangeDb, trades({}, {}, {}), str("u"), str("sym")}); }),
              "createPartitionedTable: the partition column sym of type STRING does not match the partition scheme of "
              "type INT.");
}

TEST_F(CatalogTest, TablesListTruncateDropAndRefuseExtraArguments) {
    ConstantSP db = call("database", {str("dfs://d"), str("VALUE"), krvtest::ints({1, 2})});
    // zeta is created before alpha, so getTables is seen to list in creation order and not by
    // name.
    call("createDimensionTable", {db, trades({}, {}, {}), str("zeta")});
    call("createPartitionedTable", {db, trades({}, {}, {}), str("alpha"), str("id")});
    EXPECT_EQ(texts(call("getTables", {db})), (std::vector<std::string>{"zeta", "alpha"}));
    EXPECT_EQ(errorOf([&] { call("createDimensionTable", {db, trades({}, {}, {}), str("zeta")}); }),
              "createDimensionTable: the table zeta already exists in the database dfs://d.");
    // Arguments are counted from 1, the database handle being the first. An extra argument is
    // refused even when it is null, as the next check shows, and the table x of these refusals
    // must not appear in the later listing.
    EXPECT_EQ(errorOf([&] { call("createDimensionTable", {db, trades({}, {}, {}), str("x"), str("LZ4")}); }),
              "createDimensionTable: argument 4 is not supported by this engine.");
    EXPECT_EQ(errorOf([&] { call("createPartitionedTable", {db, trades({}, {}, {}), str("x"), str("id"), new Void()}); }),
              "createPartitionedTable: argument 5 is not supported by this engine.");
    EXPECT_EQ(errorOf([&] { call("createPartitionedTable", {db, trades({}, {}, {}), str("x"), str("nope")}); }),
              "createPartitionedTable: the table has no column nope.");

    // This handle is kept through the truncation and the drop below, to show what an object loaded
    // earlier does afterwards.
    ConstantSP zeta = call("loadTable", {db, str("zeta")});
    // One table object per stored table.
    EXPECT_EQ(call("loadTable", {str("dfs://d"), str("zeta")}).get(), zeta.get());
    append(zeta, trades({1, 2}, {"a", "b"}, {1.5, 2.5}));
    call("truncate", {str("dfs://d"), str("zeta")});
    // The handle loaded before the truncation sees it without loading again, and the columns
    // survive the rows.
    EXPECT_EQ(zeta->rows(), 0);
    EXPECT_EQ(zeta->columns(), 3);
    append(zeta, trades({3}, {"c"}, {3.5}));
    EXPECT_EQ(krvtest::columnText(zeta, "sym"), "[\"c\"]");

    // A table appended to itself reads its rows before writing them.
    {
        std::vector<ConstantSP> self{zeta};
        INDEX inserted = 0;
        std::string err;
        ASSERT_TRUE(static_cast<Table*>(zeta.get())->append(self, inserted, err)) << err;
        // The table held one row, so one is added. Reading its own new rows as input would give a
        // larger count.
        EXPECT_EQ(inserted, 1);
    }
    EXPECT_EQ(krvtest::columnText(zeta, "id"), "[3,3]");

    call("dropTable", {db, str("zeta")});
    EXPECT_EQ(texts(call("getTables", {db})), (std::vector<std::string>{"alpha"}));
    EXPECT_FALSE(fs::exists(dbDir("d") + "/zeta"));
    // The object outlives the stored table, and an append through it must be refused, not bring
    // the dropped folder back.
    EXPECT_EQ(appendError(zeta, trades({4}, {"d"}, {4.5})), "The table zeta has been dropped.");
    for (const char* fn : {"dropTable", "truncate", "loadTable"})
        EXPECT_EQ(errorOf([&] { call(fn, {db, str("zeta")}); }),
                  std::string(fn) + ": the table zeta does not exist in the database dfs://d.");
}

// A child process writes; this process reads what is on disk.
TEST_F(CatalogTest, StoredTablesSurviveTheProcess) {
    // The child leaves through _exit, so it does not run the fixture's TearDown or the test
    // program's exit handlers on a home the parent still uses.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Stays 1 until the last append succeeds, so an exception or a refusal on the way reaches
        // the parent as a failed exit.
        int code = 1;
        try {
            SmartPointer<Session> s = KalveroLib::createSession();
            KalveroLib::execute(s, "createCatalog(\"c\")");
            std::vector<ConstantSP> dbArgs{new String("dfs://p"), new String("RANGE"), krvtest::ints({0, 5, 10})};
            ConstantSP db = KalveroLib::execute(s, "database", dbArgs);
            KalveroLib::execute(s, "createSchema(\"c\", \"dfs://p\", \"s\")");
            std::vector<ConstantSP> tArgs{db, trades({}, {}, {}), new String("t"), new String("id")};
            ConstantSP t = KalveroLib::execute(s, "createPartitionedTable", tArgs);
            std::vector<ConstantSP> rows{trades({7, 1, 8}, {"x", "y", "z"}, {0.5, 1.5, 2.5})};
            INDEX inserted = 0;
            std::string err;
            // Table u stays empty on purpose: the parent damages its manifest later, while t is
            // left intact for the row checks.
            std::vector<ConstantSP> uArgs{db, trades({}, {}, {}), new String("u")};
            KalveroLib::execute(s, "createDimensionTable", uArgs);
            if (static_cast<Table*>(t.get())->append(rows, inserted, err)) code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(run("existsCatalog(\"c\")")->getBool());
    EXPECT_EQ(krvtest::columnText(run("getSchemaByCatalog(\"c\")"), "dbUrl"), "[\"dfs://p\"]");
    ConstantSP t = run("loadTable(database(\"dfs://p\"), \"t\")");
    // The rows arrived as 7, 1, 8. Id 1 is in the range from 0 to 5, while 7 and 8 are in the next
    // one, which gives 1, 7, 8.
    EXPECT_EQ(krvtest::columnText(t, "id"), "[1,7,8]");
    EXPECT_EQ(krvtest::columnText(t, "sym"), "[\"y\",\"x\",\"z\"]");

    // A damaged manifest fails the load naming the file (never read as empty).
    std::string manifest = dbDir("p") + "/u/manifest";
    {
        // Opening for both input and output keeps the existing content; output alone would empty
        // the file. The inner block closes the stream, so the changed byte is on disk before the
        // load.
        std::fstream f(manifest, std::ios::in | std::ios::out | std::ios::binary);
        // One byte is overwritten in place and the length stays the same, so the damage cannot be
        // noticed by size alone.
        f.seekp(5);
        f.put('\x7f');
    }
    EXPECT_EQ(errorOf([&] { run("loadTable(\"dfs://p\", \"u\")"); }),
              "The file " + manifest + " is damaged at line 1, column 1.");
}

}  // namespace

// Two processes appending to one stored table take turns through the
// database's lock, each building on what the other wrote: no row is lost,
// and loadTable shows the other's rows.
TEST_F(CatalogTest, WritersInOtherProcessesTakeTurns) {
    // One partitioned and one dimension table are used, so both kinds are written by two processes
    // at once.
    ConstantSP db = call("database", {str("dfs://w"), str("HASH"), krvtest::ints({DT_INT, 2})});
    ConstantSP t = call("createPartitionedTable", {db, trades({}, {}, {}), str("t"), str("id")});
    ConstantSP u = call("createDimensionTable", {db, trades({}, {}, {}), str("u")});
    append(t, trades({-1}, {"p"}, {0}));  // the parent's table object holds rows before the child starts
    constexpr int N = 25;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        // The child works on table objects inherited through the fork. Its copies do not see the
        // parent's later appends in memory, so each append has to build on what is on disk. A
        // failure is noted in code and the loop goes on.
        for (int i = 0; i < N; ++i) {
            // The child's ids start at 1000 and the parent's stay below 25, so the rows can be
            // counted by writer afterwards.
            std::vector<ConstantSP> rows{trades({1000 + i}, {"c"}, {0})};
            INDEX inserted = 0;
            std::string err;
            if (!static_cast<Table*>(t.get())->append(rows, inserted, err)) code = 1;
            std::vector<ConstantSP> more{trades({1000 + i}, {"c"}, {0})};
            if (!static_cast<Table*>(u.get())->append(more, inserted, err)) code = 1;
        }
        ::_exit(code);
    }
    // Runs without waiting for the child, so that the two processes compete for the database.
    for (int i = 0; i < N; ++i) {
        append(t, trades({i}, {"p"}, {0}));
        append(u, trades({i}, {"p"}, {0}));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* name : {"t", "u"}) {
        ConstantSP loaded = call("loadTable", {str("dfs://w"), str(name)});
        EXPECT_EQ(loaded.get(), (std::string(name) == "t" ? t : u).get());  // one object per stored table
        // 25 rows from each process make 50; t also has the row -1 written before the fork, which
        // makes 51.
        EXPECT_EQ(loaded->rows(), std::string(name) == "t" ? 2 * N + 1 : 2 * N) << name;
        EXPECT_EQ(run(std::string("exec id from loadTable(\"dfs://w\", \"") + name + "\") where id >= 1000")->size(),
                  N)
            << name;
    }
}

// append! adds rows to a stored table as tableInsert does, with its refusals.
TEST_F(CatalogTest, AppendBangAddsRowsToStoredTables) {
    ConstantSP db = call("database", {str("dfs://a"), str("RANGE"), krvtest::ints({0, 10})});
    ConstantSP t = call("createPartitionedTable", {db, trades({}, {}, {}), str("t"), str("id")});
    // append! returns the table it was given, the same object and not a copy.
    EXPECT_EQ(call("append!", {t, trades({3, 1}, {"x", "y"}, {1, 2})}).get(), t.get());
    EXPECT_EQ(errorOf([&] { call("append!", {t, trades({2, 12}, {"x", "y"}, {1, 2})}); }),
              "append!: Append to table t refused: the value 12 of column id is outside the partition scheme.");
    // Of the refused pair, 2 was inside the range from 0 to 10 and 12 was not; neither was stored.
    EXPECT_EQ(krvtest::columnText(t, "id"), "[3,1]");
}

// A table another process dropped and made again with another schema is
// what the handles on the old one read and write here: a handle names the
// table, and loadTable gives the same object.
TEST_F(CatalogTest, TableMadeAgainElsewhereIsWhatItsHandlesRead) {
    ConstantSP db = call("database", {str("dfs://m"), str("VALUE"), krvtest::ints({1, 2})});
    ConstantSP old = call("createDimensionTable", {db, trades({}, {}, {}), str("u")});
    // The parent now holds the table with its old three columns and a row, which is the state that
    // must give way after the child's change.
    append(old, trades({1}, {"a"}, {1.5}));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        try {
            // The drop has to come first, since creating a table under an existing name is
            // refused.
            call("dropTable", {db, str("u")});
            TableSP schema = Util::createTable({"x"}, {krvtest::doubles({})});
            ConstantSP u = call("createDimensionTable", {db, schema, str("u")});
            std::vector<ConstantSP> rows{Util::createTable({"x"}, {krvtest::doubles({2.5, 3.5})})};
            INDEX inserted = 0;
            std::string err;
            if (static_cast<Table*>(u.get())->append(rows, inserted, err)) code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The handle names the table: it reads and writes the one under its name now.
    ConstantSP fresh = call("loadTable", {db, str("u")});
    // The object is the same as before, so its columns and rows must have been replaced in place.
    EXPECT_EQ(fresh.get(), old.get());
    EXPECT_EQ(krvtest::columnText(fresh, "x"), "[2.5,3.5]");
    EXPECT_EQ(krvtest::columnText(old, "x"), "[2.5,3.5]");
    // Rows of the old shape no longer fit: three columns are offered to a table that now has one.
    EXPECT_NE(appendError(old, trades({2}, {"b"}, {2.5})).find("has 1 columns"), std::string::npos);
    // A write through the older handle shows up in the newer one, as both are one object.
    append(old, Util::createTable({"x"}, {krvtest::doubles({4.5})}));
    EXPECT_EQ(krvtest::columnText(fresh, "x"), "[2.5,3.5,4.5]");
}

namespace {

// The files of the partition folders of a stored table: "p<k>/<file>".
std::vector<std::string> partitionFiles(const std::string& tableDir) {
    std::vector<std::string> out;
    for (auto& folder : fs::directory_iterator(tableDir)) {
        // Plain files directly in the table's folder, such as its manifest, are not partition data
        // and are skipped.
        if (!folder.is_directory()) continue;
        for (auto& f : fs::directory_iterator(folder.path()))
            out.push_back(folder.path().filename().string() + "/" + f.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// An append killed midway leaves data files its manifest never named (a
// half-written temporary file, or the new generation beside the old one).
// Opening the table removes them and keeps every committed row.
TEST_F(CatalogTest, OpeningATableSweepsFilesAKilledAppendLeft) {
#if defined(__SANITIZE_THREAD__)
    // A forked child runs many times slower under ThreadSanitizer, so the
    // kills rarely land inside an append; the other builds cover the crash.
    GTEST_SKIP() << "kill timing is not comparable under ThreadSanitizer";
#endif
    // Each append adds this many rows, so a row count that is not a multiple of it reveals a
    // partly kept append.
    constexpr int BLOCK = 20000;
    const std::string tableDir = dbDir("k") + "/t";
    std::vector<std::string> before;
    int committed = 0;
    // The attempts continue one table until a stray file is found. The first four kill after 2000
    // times (attempt + 1) squared microseconds, which is 2, 8, 18 and 32 milliseconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Runs in the forked child, where changes to captured variables do not reach the parent.
        // The round numbers given to done are what comes back.
        auto write = [&](SmartPointer<Session>& s, const std::function<void(int)>& done) {
            ConstantSP t;
            // Just the first writer creates the database and the table. Later ones can load it,
            // because the loop goes on only if the previous writer reported a finished append.
            if (attempt == 0) {
                std::vector<ConstantSP> dbArgs{new String("dfs://k"), new String("VALUE"),
                                               krvtest::strings({"a", "b", "c"})};
                ConstantSP db = KalveroLib::execute(s, "database", dbArgs);
                std::vector<ConstantSP> tArgs{db, trades({}, {}, {}), new String("t"), new String("sym")};
                t = KalveroLib::execute(s, "createPartitionedTable", tArgs);
            } else {
                t = KalveroLib::execute(s, "loadTable(\"dfs://k\", \"t\")");
            }
            // Continues from the stored rows: 40000 rows start at block 2. An append that was
            // committed but killed before its report is counted too, so the ids have neither a gap
            // nor a repeat.
            for (int block = static_cast<int>(t->rows()) / BLOCK;; ++block) {
                std::vector<int> id(BLOCK);
                std::vector<std::string> sym(BLOCK);
                for (int i = 0; i < BLOCK; ++i) {
                    // Block 2 with i = 5 gives id 40005. The symbols cycle through a, b and c, so
                    // each append touches all three partitions.
                    id[i] = block * BLOCK + i;
                    sym[i] = std::string(1, static_cast<char>('a' + i % 3));
                }
                std::vector<ConstantSP> rows{trades(id, sym, std::vector<double>(BLOCK, 1.5))};
                INDEX inserted = 0;
                std::string err;
                if (!static_cast<Table*>(t.get())->append(rows, inserted, err)) ::_exit(1);
                // The number counts blocks since the table was created, not since this writer
                // started, so reports of different attempts can be compared.
                done(block + 1);
            }
        };
        // After the first append, a growing delay later (mostly inside an
        // append); the last writer dies in its next append's first file write.
        const krvtest::KillAt kill =
            attempt < 4 ? krvtest::KillAt::afterDelay(std::chrono::microseconds(2000 * (attempt + 1) * (attempt + 1)))
                        : krvtest::KillAt::inNextFileWrite();
        const int reported = krvtest::runKilledWriter(write, kill);
        // Also catches the results -1, for a child that could not be started, and 0, for one that
        // ended before its first report.
        ASSERT_GT(reported, committed) << "the writer never finished an append";
        committed = reported;
        ASSERT_TRUE(fs::exists(tableDir + "/manifest"));
        // The folder is read without loading the table in this process, since opening it would
        // remove the very files looked for.
        before = partitionFiles(tableDir);
        if (before.size() > 3) break;  // more than one file for some partition: a stray
    }
    // Without a stray file the checks below would pass and prove nothing about the sweep.
    ASSERT_GT(before.size(), 3u) << "no append was killed midway";

    ConstantSP t = run("loadTable(\"dfs://k\", \"t\")");
    EXPECT_EQ(partitionFiles(tableDir).size(), 3u);  // one data file per partition
    for (const std::string& f : partitionFiles(tableDir))
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_FALSE(fs::exists(tableDir + "/manifest.tmp"));
    // Whole appends only, at least those the child saw return.
    const INDEX rows = t->rows();
    EXPECT_EQ(rows % BLOCK, 0);
    // At least, not exactly: the kill may fall between the commit of an append and its report.
    EXPECT_GE(rows, static_cast<INDEX>(committed) * BLOCK);
    ConstantSP ids = static_cast<Table*>(t.get())->getColumn(0);
    // As many different ids as rows, all from 0 up to rows - 1, means that each id occurs exactly
    // once. A lost block or one written twice would break this even if the row count were a
    // multiple of BLOCK.
    std::vector<bool> seen(static_cast<size_t>(rows), false);
    for (INDEX r = 0; r < rows; ++r) {
        const long long id = ids->getLong(r);
        // Rows come partition by partition and not in id order, hence the marks. The assertion is
        // fatal because an id out of range must not be used as an index in the next line.
        ASSERT_TRUE(id >= 0 && id < rows && !seen[static_cast<size_t>(id)]) << id;
        seen[static_cast<size_t>(id)] = true;
    }
    // Appending goes on from there.
    append(t, trades({-1}, {"a"}, {0}));
    // An ordinary append after the sweep must again leave one file for each partition, with no
    // replaced file beside its successor.
    EXPECT_EQ(partitionFiles(tableDir).size(), 3u);
}
