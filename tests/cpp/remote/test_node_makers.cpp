// Remote nodes: what a user may do to the objects another user made. Only
// admin and the maker rename, share again, change the column types of,
// replace the tables of or add partitions to an object; the rows stay
// everyone's to write.
#include <gtest/gtest.h>

#include <string>

#include "krv/scalar.h"
#include "remote/node_limits_fixture.h"
#include "remote/remote_test_support.h"

using krvtest::errorOf;
using krvtest::NodeLimitsTest;

namespace {

// One statement the node must refuse and the text its error must contain. The two tables of these
// below are run for different users: the first for bob against admin's objects, the second for
// carol against bob's.
struct RefusedCall {
    std::string script;
    // Matched as a substring, so whatever the node puts before or after this text does not matter.
    std::string error;
};

}  // namespace

// The steps build on each other and their order matters. Admin makes the objects, bob is refused
// changes to them but still writes rows, then bob makes his own, carol is refused those, and admin
// changes both sets. Backup bk, which bob takes early, feeds the refused restores and later his
// own new database.
TEST_F(NodeLimitsTest, OthersObjectsKeepTheirSchemaNamesTablesAndPartitions) {
    start(0);
    ConstantSP admin = xdb(), bob = xdb("bob", "bob-pw"), carol = xdb("carol", "carol-pw");
    auto script = [](const ConstantSP& h, const std::string& text) { return run(h, text); };
    // Expected values also go through this on the node, as literals, so both sides of a comparison
    // are formatted by the same code and no printed form is spelled out here.
    auto text = [&](const ConstantSP& h, const std::string& s) { return script(h, s)->getString(); };
    // (What a failed run left behind goes first.)
    for (const char* left : {"undef(\"mk_t\", 14)", "undef(\"mk_kt\", 14)", "undef(\"mk_bob_t\", 14)",
                             "undef(\"mk_bob_t2\", 14)", "dropDatabase(\"dfs://mk_db\")", "dropDatabase(\"dfs://mk_rdb\")",
                             "dropDatabase(\"dfs://mk_bob\")", "dropDatabase(\"dfs://mk_new\")"})
        errorOf([&] { script(admin, left); });
    // The starting values feed the sums checked after the refusals. Column a holds 1 and 2, adding
    // 10 gives 11 and 12, and the inserted 3 makes 26; v goes from 10 and 20 to 11 and 21, which
    // makes 32. Both columns start as integers, so a fractional result written to them would need
    // a change of type.
    script(admin, "share(table([1, 2] as a, [0.5, 1.5] as b), \"mk_t\"); "
                  "share(keyedTable(`k, table([1, 2] as k, [10, 20] as v)), \"mk_kt\"); "
                  "db = database(\"dfs://mk_db\", \"VALUE\", [0, 1]); "
                  "tableInsert(createPartitionedTable(db, table([0] as id, [0.0] as v), \"t\", \"id\"), "
                  "table([0, 1] as id, [0.5, 1.5] as v)); "
                  "database(\"dfs://mk_rdb\", \"RANGE\", [0, 10, 20]); 1");
    // Bob backs admin's database up into his own folder: reading it is his to do.
    EXPECT_EQ(script(bob, "backup(\"bk\", \"dfs://mk_db\", true)")->getInt(), 1);

    // Starts and ends with a space because an object's name goes before it and the forbidden
    // action after it, as in "share: the shared table mk_t was made by another user; ... may share
    // it again".
    const std::string rule = " was made by another user; only admin and the user who made it may ";
    const std::string columns = rule + "rename, drop or change the columns of a table, shared table or stream engine "
                                       "on this node";
    const std::string reshare = rule + "share it again, under another name or read-only on this node";
    const std::string restore = rule + "restore tables into it on this node";
    const std::string partitions = rule + "add partitions to it on this node";
    // The updates are refused for the type they would give the column: a + 0.5 is no longer an
    // integer, while a + 10 further down passes. Sharing mk_t under its own name is refused like a
    // new name, and so is restoring into a table name not yet there, t2.
    const RefusedCall refused[] = {
        {"update mk_t set a = a + 0.5", "update!: the shared table mk_t" + columns},
        {"update mk_t set b = string(b)", "update!: the shared table mk_t" + columns},
        {"update!(mk_t, \"a\", [\"x\", \"y\"])", "update!: the shared table mk_t" + columns},
        {"update mk_kt set v = v * 1.5", "update!: the shared table mk_kt" + columns},
        {"share(mk_t, \"bob_name\")", "share: the shared table mk_t" + reshare},
        {"share(objByName(\"mk_t\"), \"mk_t\")", "share: the shared table mk_t" + reshare},
        {"share(mk_kt, \"bob_keyed\")", "share: the shared table mk_kt" + reshare},
        {"restoreDB(\"bk\", \"dfs://mk_db\")", "restoreDB: the database dfs://mk_db" + restore},
        {"restoreTable(\"bk\", \"dfs://mk_db\", \"t\", \"dfs://mk_db\", \"t2\")",
         "restoreTable: the database dfs://mk_db" + restore},
        {"restore(\"bk\", \"dfs://mk_db\", \"t\")", "restore: the database dfs://mk_db" + restore},
        {"r = migrate(\"bk\", \"dfs://mk_db\"); first(exec errorMsg from r)",
         "migrate: the database dfs://mk_db" + restore},
        {"addValuePartitions(database(\"dfs://mk_db\"), [5, 6])", "addValuePartitions: the database dfs://mk_db" + partitions},
        {"addRangePartitions(database(\"dfs://mk_rdb\"), [30])", "addRangePartitions: the database dfs://mk_rdb" + partitions},
    };
    for (const RefusedCall& c : refused) {
        // A call that raises nothing yields "<no error>", and the script is then run a second time
        // to read its result as text. For migrate that text is the errorMsg of the first row.
        std::string error = errorOf([&] { script(bob, c.script); });
        // migrate answers with a table of what it did, a row per table.
        if (error == "<no error>") error = text(bob, c.script);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.script << ": " << error;
    }

    // Nothing changed: the columns' types, the names, the database's tables
    // and partitions; the rows are bob's to write as before.
    EXPECT_EQ(text(bob, "update mk_t set a = a + 10; update mk_kt set v = v + 1; tableInsert(mk_t, 3, 2.5); "
                        "[typestr(exec a from mk_t), typestr(exec b from mk_t), typestr(exec v from mk_kt), "
                        "string(exec sum(a) from mk_t), string(exec sum(v) from mk_kt), "
                        "string(getTables(database(\"dfs://mk_db\")))]"),
              text(admin, "[typestr([1]), typestr([1.0]), typestr([1]), \"26\", \"32\", string([\"t\"])]"));
    // The lookup has to fail even for admin, which shows that the refused share left no new name
    // behind.
    EXPECT_NE(errorOf([&] { script(admin, "objByName(\"bob_name\")"); }), "<no error>");
    // The same additions bob was refused: values 5 and 6 count as 2, and extending the range from
    // 20 to 30 counts as 1.
    EXPECT_EQ(text(admin, "string([addValuePartitions(database(\"dfs://mk_db\"), [5, 6]), "
                          "addRangePartitions(database(\"dfs://mk_rdb\"), [30])])"),
              text(admin, "string([2, 1])"));
    // Admin's undef of the name it shared ends the sharing.
    script(admin, "undef(\"mk_kt\", 14)");
    EXPECT_NE(errorOf([&] { script(bob, "objByName(\"mk_kt\")"); }), "<no error>");

    // What bob makes (or restores into a database of his own) he changes;
    // carol does not; admin changes what anyone made.
    script(bob, "share(table([1, 2] as a), \"mk_bob_t\"); update mk_bob_t set a = a * 0.5; "
                "share(mk_bob_t, \"mk_bob_t2\"); "
                "db = database(\"dfs://mk_bob\", \"VALUE\", [0, 1]); "
                "tableInsert(createPartitionedTable(db, table([0] as id, [0.0] as v), \"bt\", \"id\"), "
                "table([0, 1] as id, [2.5, 3.5] as v)); "
                "backup(\"bk2\", \"dfs://mk_bob\", true); 1");
    EXPECT_EQ(text(bob, "string([restoreTable(\"bk2\", \"dfs://mk_bob\", \"bt\", \"dfs://mk_bob\", \"bt2\"), "
                        "addValuePartitions(database(\"dfs://mk_bob\"), [7]), "
                        "restoreDB(\"bk\", \"dfs://mk_db\", \"dfs://mk_new\")])"),
              text(admin, "string([1, 1, 1])"));
    EXPECT_EQ(text(bob, "renameTable(database(\"dfs://mk_new\"), \"t\", \"t3\"); "
                        "[typestr(exec a from mk_bob_t), string(getTables(database(\"dfs://mk_new\"))), "
                        "string(exec count(*) from loadTable(\"dfs://mk_bob\", \"bt2\"))]"),
              text(admin, "[typestr([1.0]), string([\"t3\"]), \"2\"]"));
    const RefusedCall carolRefused[] = {
        // (Shared again under mk_bob_t2, the table has that name.)
        {"update mk_bob_t set a = string(a)", "update!: the shared table mk_bob_t2" + columns},
        {"share(mk_bob_t, \"carol_name\")", "share: the shared table mk_bob_t2" + reshare},
        {"restoreTable(\"bk3\", \"dfs://mk_bob\", \"bt\", \"dfs://mk_bob\", \"bt4\")",
         "restoreTable: the database dfs://mk_bob" + restore},
        {"addValuePartitions(database(\"dfs://mk_bob\"), [8])", "addValuePartitions: the database dfs://mk_bob" + partitions},
        {"renameTable(database(\"dfs://mk_new\"), \"t3\", \"t4\")",
         "renameTable: the table t3 of dfs://mk_new" + columns},
    };
    // Gives 2 because the database now holds bt and bt2. It has to run before the loop, since
    // carol's restoreTable reads from bk3; reading bob's database is allowed to her.
    EXPECT_EQ(script(carol, "backup(\"bk3\", \"dfs://mk_bob\", true)")->getInt(), 2);
    for (const RefusedCall& c : carolRefused) {
        const std::string error = errorOf([&] { script(carol, c.script); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.script << ": " << error;
    }
    // Admin succeeds at the kinds of change refused to the others: a becomes a string in bob's
    // table and a double in mk_t, bob's table gets a third name, and the value 8 that carol could
    // not add counts as 1.
    EXPECT_EQ(text(admin, "update mk_bob_t set a = string(a); update mk_t set a = a * 0.5; share(mk_bob_t, \"mk_bob_t3\"); "
                          "[typestr(exec a from mk_bob_t3), typestr(exec a from mk_t), "
                          "string(addValuePartitions(database(\"dfs://mk_bob\"), [8]))]"),
              text(admin, "[typestr([\"x\"]), typestr([1.0]), \"1\"]"));
    // Errors are not swallowed here as in the first loop, so each name must still exist. mk_kt is
    // left out because it was undefined above.
    script(admin, "undef(\"mk_t\", 14); undef(\"mk_bob_t\", 14); undef(\"mk_bob_t2\", 14); undef(\"mk_bob_t3\", 14); "
                  "dropDatabase(\"dfs://mk_db\"); dropDatabase(\"dfs://mk_rdb\"); dropDatabase(\"dfs://mk_bob\"); "
                  "dropDatabase(\"dfs://mk_new\")");
}
