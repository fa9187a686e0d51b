// The in-place writers of a table and a column another holder holds too
// (FLAG_SHARED, as an element a copied tuple shares with its original): the
// table writes a copy of its own in the column's place, the holder keeps its
// value, and an unmarked column is written as itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::doubles;

namespace {

std::vector<double> values(const ConstantSP& column) {
    std::vector<double> out;
    for (INDEX i = 0; i < column->size(); ++i) out.push_back(column->getDouble(i));
    return out;
}

struct Writer {
    const char* name;
    std::function<void(const TableSP&)> write;
};

std::vector<Writer> writers() {
    return {
        {"append", [](const TableSP& t) {
             std::vector<ConstantSP> row{ConstantSP(new Double(4.0)), ConstantSP(new Double(40.0))};
             INDEX inserted = 0;
             std::string err;
             ASSERT_TRUE(t->append(row, inserted, err)) << err;
         }},
        {"clear", [](const TableSP& t) { t->clear(); }},
        {"sortBy", [](const TableSP& t) { t->sortBy(nullptr, ConstantSP(new String("a")), ConstantSP(new Bool(0))); }},
        {"fillInPlace by column", [](const TableSP& t) {
             std::vector<ConstantSP> args{t, ConstantSP(new String("a")), ConstantSP(new Double(0.5))};
             OperatorImp::fillInPlace(nullptr, args);
         }},
        {"fillInPlace by cell", [](const TableSP& t) {
             VectorSP index = Util::createVector(DT_ANY, 2);
             index->set(0, ConstantSP(new Int(0)));
             index->set(1, ConstantSP(new String("a")));
             std::vector<ConstantSP> args{t, index, ConstantSP(new Double(0.5))};
             OperatorImp::fillInPlace(nullptr, args);
         }},
    };
}

}  // namespace

TEST(TableHeldColumns, EveryInPlaceWriterLeavesAHeldColumnAsItWas) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        VectorSP a = doubles({1.0, 2.0, 3.0});
        VectorSP b = doubles({10.0, 20.0, 30.0});
        TableSP t = Util::createTable({"a", "b"}, {a, b});
        a->setFlag(Constant::FLAG_SHARED, true);
        writer.write(t);
        EXPECT_EQ(values(a), (std::vector<double>{1.0, 2.0, 3.0}));
        EXPECT_NE(t->getColumn("a").get(), a.get());
        EXPECT_FALSE(t->getColumn("a")->hasFlag(Constant::FLAG_SHARED));  // the copy is the table's alone
        // The unmarked column is written as itself.
        EXPECT_EQ(t->getColumn("b").get(), b.get());
    }
}

TEST(TableHeldColumns, AColumnNotHeldElsewhereIsWrittenInPlaceOnce) {
    VectorSP a = doubles({1.0, 2.0, 3.0});
    TableSP t = Util::createTable({"a"}, {a});
    ConstantSP same = t->getColumnToWrite(0);
    EXPECT_EQ(same.get(), a.get());
    a->setFlag(Constant::FLAG_SHARED, true);
    ConstantSP own = t->getColumnToWrite(0);
    EXPECT_NE(own.get(), a.get());
    EXPECT_EQ(values(own), values(a));
    // The copy is the table's: the next writer gets it as it is.
    EXPECT_EQ(t->getColumnToWrite(0).get(), own.get());
    EXPECT_THROW(t->getColumnToWrite(1), RuntimeException);
}
