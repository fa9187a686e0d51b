// Appends of rows already of the stored table's column types (written from
// the caller's vectors, the table keeping a copy of its own) against
// appends that convert: the same stored bytes, the same rows read back, and
// the caller's vectors free to change afterwards; one append to more
// partitions than it keeps files open for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "storage/catalog_codec.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"
#include "storage/dfs_home_test.h"
#include "support/test_helpers.h"

using namespace krv;
namespace fs = std::filesystem;

namespace {

class AppendPathTest : public krvtest::DfsHomeTest {
protected:
    AppendPathTest() : DfsHomeTest("krv_append_paths_", "a") {}
    // The bytes of every segment file of a table, by path below the table's folder.
    std::vector<std::pair<std::string, std::string>> segmentFiles(const std::string& table) const {
        std::vector<std::pair<std::string, std::string>> out;
        const fs::path dir = dbDir() + "/" + table;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name.rfind("data.", 0) != 0) continue;
            std::string bytes;
            EXPECT_TRUE(fileio::readFile(entry.path().string(), bytes));
            out.emplace_back(fs::relative(entry.path(), dir).string(), bytes);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Each column's marshalled bytes: every value, null and type exactly.
    static std::vector<std::string> columnBytes(const ConstantSP& table) {
        auto* t = static_cast<Table*>(table.get());
        std::vector<std::string> out;
        for (INDEX c = 0; c < t->columns(); ++c) {
            DataOutputStream bytes(DataOutputStream::InMemory{}, 1024);
            catalog::writeValue(bytes, t->getColumn(c));
            out.emplace_back(bytes.getBuffer(), bytes.size());
        }
        return out;
    }
    // Each column's element texts.
    static std::vector<std::vector<std::string>> columnTexts(const ConstantSP& table) {
        auto* t = static_cast<Table*>(table.get());
        std::vector<std::vector<std::string>> out;
        for (INDEX c = 0; c < t->columns(); ++c) out.push_back(krvtest::texts(t->getColumn(c)));
        return out;
    }
    static void append(const ConstantSP& table, std::vector<ConstantSP> values) {
        INDEX inserted = 0;
        std::string err;
        ASSERT_TRUE(static_cast<Table*>(table.get())->append(values, inserted, err)) << err;
    }
};

// Rows of every kind of column, nulls in each; `n` rows (the seven below repeated).
std::string sourceRows(int n) {
    return "n = " + std::to_string(n) +
           "; src = table("
           "take(bool([1,0,NULL,1,0,1,0]), n) as b, take(char([1,NULL,3,4,5,6,7]), n) as c, "
           "take(short([1,2,NULL,4,5,6,7]), n) as s, take(int([1,2,3,NULL,5,6,7]), n) as i, "
           "take(long([1,2,3,4,NULL,6,7]), n) as l, take(float([1.5,NULL,3,4,5,6,7]), n) as f, "
           "take([1.5,2.5,NULL,4,5,6,7], n) as d, take(date([1,2,3,NULL,5,6,7]), n) as dt, "
           "take(timestamp([1,2,3,4,NULL,6,7]), n) as ts, take(nanotimestamp([1,NULL,3,4,5,6,7]), n) as nts, "
           "take(time([1,2,3,4,5,NULL,7]), n) as tm, take(symbol([\"a\",\"\",\"b\",\"a\",\"c\",\"b\",\"a\"]), n) as sym, "
           "take([\"x\",\"\",\"yy\",NULL,\"z\",\"w\",\"v\"], n) as str, "
           "take(decimal64([1.25,NULL,3,4,5,6,7], 2), n) as dec, "
           "take(uuid([\"5d212a78-cc48-e3b1-4235-b4d91473ee87\",\"\",\"5d212a78-cc48-e3b1-4235-b4d91473ee88\","
           "\"\",\"\",\"\",\"\"]), n) as u); src";
}

}  // namespace

TEST_F(AppendPathTest, RowsAsGivenStoreWhatConvertedRowsStore) {
    // 7 rows, and enough that the table's copy is made in parts on the pool.
    for (int n : {7, 300007}) {
        SCOPED_TRACE(n);
        TableSP src = static_cast<Table*>(run(sourceRows(n)).get());
        // The rows twice, as an in-memory table holds them.
        TableSP twice = src->getInstance(0);
        for (int round = 0; round < 2; ++round) {
            std::vector<ConstantSP> all{src};
            INDEX added = 0;
            std::string err;
            ASSERT_TRUE(twice->append(all, added, err)) << err;
        }
        const auto expected = columnBytes(twice);
        run("db = database(\"dfs://a\", \"VALUE\", [0, 1])");
        ConstantSP given = run("createDimensionTable(db, src, \"given\")");
        ConstantSP converted = run("createDimensionTable(db, src, \"converted\")");
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < src->columns(); ++c) columns.push_back(src->getColumn(c));
        // Twice: the second append's segment is merged with the first.
        for (int round = 0; round < 2; ++round) {
            append(given, columns);
            // One column of another type: every column goes through conversion.
            std::vector<ConstantSP> other = columns;
            other[3] = run("long(exec i from src)");
            append(converted, other);
        }
        const auto files = segmentFiles("given");
        ASSERT_FALSE(files.empty());
        EXPECT_TRUE(files == segmentFiles("converted"));

        EXPECT_TRUE(columnBytes(run("select * from loadTable(\"dfs://a\", \"given\")")) == expected);
        catalog::forgetDfsTables(dbDir());
        for (const char* name : {"given", "converted"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(columnBytes(run("select * from loadTable(\"dfs://a\", \"" + std::string(name) + "\")")) == expected);
        }
        run("dropDatabase(\"dfs://a\")");
        catalog::forgetDfsTables(dbDir());
    }
}

TEST_F(AppendPathTest, CallerVectorsChangedAfterTheAppendLeaveTheTableAlone) {
    TableSP src = static_cast<Table*>(run(sourceRows(7)).get());
    const auto expected = columnTexts(src);
    run("db = database(\"dfs://a\", \"VALUE\", [0, 1])");
    ConstantSP t = run("createDimensionTable(db, src, \"t\")");
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < src->columns(); ++c) columns.push_back(src->getColumn(c));
    append(t, columns);
    // The caller reuses its vectors: overwritten in place and grown.
    auto column = [&](int c) { return static_cast<Vector*>(columns[c].get()); };
    ASSERT_TRUE(column(4)->set(0, new Long(99)));
    ASSERT_TRUE(column(6)->set(1, new Double(0.25)));
    ASSERT_TRUE(column(11)->set(2, new String("q")));
    ASSERT_TRUE(column(12)->set(0, new String("changed")));
    ASSERT_TRUE(column(4)->append(new Long(5)));
    const auto changed = columnTexts(src);
    ASSERT_NE(changed[4][0], expected[4][0]);
    ASSERT_NE(changed[6][1], expected[6][1]);
    ASSERT_NE(changed[11][2], expected[11][2]);
    ASSERT_NE(changed[12][0], expected[12][0]);

    EXPECT_TRUE(columnTexts(run("select * from loadTable(\"dfs://a\", \"t\")")) == expected);
    catalog::forgetDfsTables(dbDir());
    EXPECT_TRUE(columnTexts(run("select * from loadTable(\"dfs://a\", \"t\")")) == expected);
}

TEST_F(AppendPathTest, OneAppendToManyPartitionsKeepsEveryRow) {
    // More partitions than an append keeps unsynced files open for.
    const int partitions = 150;
    std::vector<int> keys, reversed;
    std::vector<double> values;
    for (int k = 0; k < partitions; ++k) keys.push_back(k);
    for (int k = partitions - 1; k >= 0; --k) {
        reversed.push_back(k);
        values.push_back(k * 0.5);
    }
    ConstantSP db = call("database", {new String("dfs://a"), new String("VALUE"), krvtest::ints(keys)});
    ConstantSP t = call("createPartitionedTable", {db, Util::createTable({"k", "v"}, {krvtest::ints({0}), krvtest::doubles({0})}),
                                                   new String("t"), new String("k")});
    append(t, {krvtest::ints(reversed), krvtest::doubles(values)});
    std::vector<std::string> k, v;
    for (int i = 0; i < partitions; ++i) {
        k.push_back(std::to_string(i));
        v.push_back(krvtest::texts(krvtest::doubles({i * 0.5}))[0]);
    }
    catalog::forgetDfsTables(dbDir());
    ConstantSP back = call("loadTable", {new String("dfs://a"), new String("t")});
    EXPECT_EQ(krvtest::texts(static_cast<Table*>(back.get())->getColumn(0)), k);
    EXPECT_EQ(krvtest::texts(static_cast<Table*>(back.get())->getColumn(1)), v);
    EXPECT_EQ(segmentFiles("t").size(), static_cast<size_t>(partitions));
}
