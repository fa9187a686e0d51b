// A vector knows the tables that hold it as a column while they live, and a
// write into it by whoever else holds it follows their rules.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::doubles;

namespace {

std::string refusal(const std::function<void()>& write) {
    try {
        write();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "";
}

ColumnChange appendOne() {
    return [](const ConstantSP& v) {
        static_cast<Vector&>(*v).append(ConstantSP(new Double(4.0)));
        return v;
    };
}

ColumnChange setFirst(double x) {
    return [x](const ConstantSP& v) {
        v->setDouble(0, x);
        return v;
    };
}

}  // namespace

TEST(ColumnHomes, AColumnFollowsTheRulesOfEachTableHoldingItWhileTheTableLives) {
    VectorSP v = doubles({1.0, 2.0, 3.0});
    TableSP plain = Util::createTable({"a"}, {v});
    TableSP readOnly = Util::createTable({"x"}, {v});
    readOnly->setReadOnly(true);
    EXPECT_EQ(refusal([&] { checkHeldColumnWrite(*v); }), "Cannot assign into column 'x': the table is read-only");
    ConstantSP result;
    EXPECT_EQ(refusal([&] { changeHeldColumn(v, "sort!", setFirst(9.0), result); }),
              "Cannot assign into column 'x': the table is read-only");
    EXPECT_EQ(v->getDouble(0), 1.0);

    readOnly = nullptr;  // gone: its rules go with it
    EXPECT_NO_THROW(checkHeldColumnWrite(*v));
    plain->setName("prices");
    EXPECT_EQ(refusal([&] { changeHeldColumn(v, "append!", appendOne(), result); }),
              "append!: cannot change the length of column 'a' of table 'prices' in place; a column has as many "
              "rows as its table");
    EXPECT_EQ(v->size(), 3);
    // A change that keeps the length goes into the column object itself.
    ASSERT_TRUE(changeHeldColumn(v, "fill!", setFirst(9.0), result));
    EXPECT_EQ(result.get(), v.get());
    EXPECT_EQ(v->getDouble(0), 9.0);
    EXPECT_EQ(plain->getColumn(0).get(), v.get());

    // A copy is no table's column, nor is a column once its table is gone.
    ConstantSP copy = v->getValue();
    EXPECT_FALSE(changeHeldColumn(copy, "append!", appendOne(), result));
    plain = nullptr;
    EXPECT_FALSE(changeHeldColumn(v, "append!", appendOne(), result));
    EXPECT_TRUE(v->columnHomes().tables().empty());
}

TEST(ColumnHomes, AColumnThatLeftItsTableIsNoLongerRuledByIt) {
    VectorSP v = doubles({1.0, 2.0});
    TableSP t = Util::createTable({"a", "b"}, {v, doubles({3.0, 4.0})});
    t->setReadOnly(true);
    EXPECT_FALSE(refusal([&] { checkHeldColumnWrite(*v); }).empty());
    t->setReadOnly(false);
    static_cast<BasicTable&>(*t).setColumn(0, "a", doubles({5.0, 6.0}));
    t->setReadOnly(true);
    EXPECT_NO_THROW(checkHeldColumnWrite(*v));
}

TEST(ColumnHomes, TablesMadeAndDroppedOnOtherThreadsWhileAHolderWrites) {
    VectorSP v = doubles({1.0, 2.0, 3.0});
    TableSP kept = Util::createTable({"a"}, {v});
    std::atomic<int> running{2};
    // The other threads only make and drop tables over the column: a
    // table's own settings (read-only and the rest) are its maker's to set
    // before others use it, as for any value shared between threads.
    auto churn = [&] {
        for (int i = 0; i < 20000; ++i) TableSP t = Util::createTable({"a"}, {v});
        --running;
    };
    std::thread first(churn), second(churn);
    int checks = 0, refusals = 0;
    while (running.load() > 0 || checks == 0) {
        try {
            checkHeldColumnWrite(*v);
        } catch (const RuntimeException&) {
            ++refusals;
        }
        ++checks;
    }
    first.join();
    second.join();
    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(v->columnHomes().tables().size(), 1u);
    EXPECT_NO_THROW(checkHeldColumnWrite(*v));
}
