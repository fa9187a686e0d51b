// A built-in given a stored table reads one state of it: rows another
// session commits while the built-in runs are not among what it reads, and
// an index into the table likewise. The built-ins that write the table
// still write the table itself, directly or handed on (call, partial).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/output.h"
#include "krv/session.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_store.h"
#include "storage/dfs_home_test.h"

using namespace krv;

namespace {

// The stored table the probe appends to, as another session would.
TableSP& appendedTable() {
    static TableSP table;
    return table;
}

// readAcrossAppend(t): the lengths of t's first column and of its second,
// with an append of 3 rows to the stored table committed between the two
// reads.
ConstantSP readAcrossAppendBody(Heap*, std::vector<ConstantSP>& args) {
    const Table& t = static_cast<const Table&>(*args[0]);
    const INDEX before = t.getColumn(0)->size();
    std::vector<ConstantSP> values{Util::createIndexVector(100, 3), Util::createVector(DT_DOUBLE, 3)};
    for (INDEX i = 0; i < 3; ++i) values[1]->setDouble(i, 1.5 * (100 + i));
    INDEX inserted = 0;
    std::string error;
    if (!appendedTable()->append(values, inserted, error)) throw RuntimeException(error);
    const INDEX after = t.getColumn(1)->size();
    VectorSP out = Util::createVector(DT_INT, 2);
    out->setInt(0, before);
    out->setInt(1, after);
    return out;
}

const bool registered = [] {
    BuiltinRegistry::add("readAcrossAppend", &readAcrossAppendBody, 1, 1);
    return true;
}();

class StoredReadTest : public krvtest::DfsHomeTest {
protected:
    StoredReadTest() : DfsHomeTest("krv_stored_reads_", "r") {}
    void SetUp() override {
        krvtest::DfsHomeTest::SetUp();
        run("db = database(\"dfs://r\", \"RANGE\", [0, 50, 1000])");
        run("createPartitionedTable(db, table(take(0, 0) as id, take(0.0, 0) as v), \"pt\", \"id\")");
        run("t = loadTable(\"dfs://r\", \"pt\"); tableInsert(t, til(10), 1.5 * til(10))");
        appendedTable() = static_cast<Table*>(run("t").get());
    }
    void TearDown() override {
        appendedTable() = nullptr;
        krvtest::DfsHomeTest::TearDown();
    }
    long long rows() { return run("exec count(*) from loadTable(\"dfs://r\", \"pt\")")->getLong(); }
};

TEST_F(StoredReadTest, ABuiltinReadsTheRowsCommittedWhenItIsCalled) {
    ASSERT_TRUE(registered);
    ConstantSP lengths = run("readAcrossAppend(t)");
    EXPECT_EQ(lengths->getInt(0), 10);
    EXPECT_EQ(lengths->getInt(1), 10);
    // The append itself went to the table: the next read sees it.
    EXPECT_EQ(rows(), 13);
    EXPECT_EQ(run("readAcrossAppend(t)")->getInt(1), 13);
}

TEST_F(StoredReadTest, ABuiltinCalledByNameReadsOneStateToo) {
    ConstantSP lengths = call("readAcrossAppend", {run("t")});
    EXPECT_EQ(lengths->getInt(0), 10);
    EXPECT_EQ(lengths->getInt(1), 10);
    EXPECT_EQ(rows(), 13);
    // The session's own call by name, its result written to its output.
    SmartPointer<DummyOutput> output(new DummyOutput());
    session_->setOutput(output);
    std::vector<ConstantSP> args{run("t")};
    ASSERT_TRUE(session_->run("readAcrossAppend", args)) << session_->getLastErrorMessage();
    lengths = output->takeLastValue();
    EXPECT_EQ(lengths->getInt(0), 13);
    EXPECT_EQ(lengths->getInt(1), 13);
    EXPECT_EQ(rows(), 16);
    // A writer called by name writes the table.
    call("tableInsert", {run("t"), run("[20]"), run("[30.0]")});
    EXPECT_EQ(rows(), 17);
}

TEST_F(StoredReadTest, BuiltinsThatWriteTheTableWriteTheTableItself) {
    // Each adds one row (id 20 + k, v = 1.5 * id), directly or handed on.
    const std::vector<std::string> writes = {
        "append!(t, table([20] as id, [30.0] as v))",
        "tableInsert(t, [21], [31.5])",
        "loop(tableInsert, [t], [[22]], [[33.0]])",
        "call(tableInsert, t, [23], [34.5])",
        "f = partial(tableInsert, t); f([24], [36.0])",
    };
    long long expected = 10;
    for (const std::string& write : writes) {
        SCOPED_TRACE(write);
        run(write);
        ++expected;
        EXPECT_EQ(rows(), expected);
    }
    // What append! gives back is the table, which the next append writes too.
    run("u = append!(t, table([40] as id, [60.0] as v)); append!(u, table([41] as id, [61.5] as v))");
    EXPECT_EQ(rows(), expected + 2);
    EXPECT_DOUBLE_EQ(run("exec sum(v) - 1.5 * sum(id) from t")->getDouble(), 0.0);
}

TEST_F(StoredReadTest, ReadsThroughBuiltinsAndIndexesSeeTheTable) {
    // Given the read view, the built-ins answer as for the table.
    EXPECT_EQ(run("rows(t)")->getInt(), 10);
    EXPECT_EQ(run("size(t)")->getInt(), 10);
    EXPECT_EQ(run("sum(t[`id])")->getLong(), 45);
    EXPECT_EQ(run("size(t[0:4])")->getInt(), 4);
    EXPECT_EQ(run("each(sum, values(t))")->get(0)->getLong(), 45);
    EXPECT_EQ(run("size(ej(t, table(til(5) as id, til(5) as k), `id))")->getInt(), 5);
    EXPECT_EQ(run("rows(schema(t)[\"colDefs\"])")->getInt(), 2);
}

}  // namespace
