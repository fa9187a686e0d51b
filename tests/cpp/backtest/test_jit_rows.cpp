#include <gtest/gtest.h>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krvplugin/FieldSchema.h"
#include "support/backtest_helpers.h"

using namespace krv;
using Vortan::JITKalvInstance;

namespace {

using Pool = std::vector<ObjectPtr<JITKalvInstance>>;

// A bound "bar" schema over four rows.
Schema boundBar() {
    Schema s;
    s.setFields({{"symbol", DT_STRING, 0},
                 {"day", DT_DATE, 0},
                 {"ts", DT_TIMESTAMP, 0},
                 {"close", DT_DOUBLE, 0},
                 {"volume", DT_LONG, 0},
                 {"px", DT_DECIMAL128, 0},
                 {"bids", DT_DOUBLE, 1},
                 {"nano", DT_NANOTIMESTAMP, 0},
                 {"f", DT_FLOAT, 0}},
                "bar");
    testing::internal::CaptureStderr();
    s.setTable(bttest::table(
        {"symbol", "day", "ts", "close", "volume", "px", "bids", "nano", "f"},
        {krvtest::strings({"A", "B", "C", "D"}, DT_SYMBOL), krvtest::ints({1, 2, 3, 4}, DT_DATE),
         krvtest::longs({10, 20, 30, 40}, DT_TIMESTAMP), krvtest::doubles({1.5, 2.5, 3.5, 4.5}),
         krvtest::longs({100, 200, 300, 400}), krvtest::doubles({0.5, 1, 1.5, 2}),
         bttest::arrayColumn(krvtest::doubles({1, 2, 3, 4, 5, 6}), {1, 0, 3, 2}),
         krvtest::longs({1, 2, 3, 4}, DT_NANOTIMESTAMP), krvtest::doubles({0, 0, 0, 0})}));
    testing::internal::GetCapturedStderr();
    return s;
}

std::string rowText(const JITKalvInstance& inst) {
    std::string out;
    for (int i = 0; i < inst.getAttributeCount(); ++i) {
        ConstantSP v = inst.getAttributeValue(i);
        out += (i ? "|" : "") + (v->isNull() && v->isScalar() ? std::string("null") : v->getString());
    }
    return out;
}

const std::string ROW_A = "A|1970.01.02|1970.01.01T00:00:00.010|1.5|100|0.50000000|[1]|1970.01.01T00:00:00.000000001|null";
const std::string ROW_C =
    "C|1970.01.04|1970.01.01T00:00:00.030|3.5|300|1.50000000|[2,3,4]|1970.01.01T00:00:00.000000003|null";

}  // namespace

TEST(JitRows, PooledInstancesFollowTheSelectedRows) {
    Schema s = boundBar();
    Pool pool;
    s.getInstances(pool, 0, krvtest::longs({2, 0, 2}).get());  // descending and repeated rows
    ASSERT_EQ(pool.size(), 3u);
    EXPECT_EQ(rowText(*pool[0]), ROW_C);
    EXPECT_EQ(rowText(*pool[1]), ROW_A);
    EXPECT_EQ(rowText(*pool[2]), ROW_C);
    EXPECT_EQ(pool[0]->getAttribute(0).getKind(), Vortan::COUNTER);
    EXPECT_EQ(pool[0]->getAttributeValue(0)->getType(), DT_STRING);  // SYMBOL cells become STRING
    EXPECT_EQ(pool[0]->getAttribute(1).getKind(), Vortan::DATE);

    // The next group's rows go behind the first group's, which stay untouched.
    JITKalvInstance* kept = pool[0].get();
    s.getInstances(pool, 3, krvtest::longs({1}).get());
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool[0].get(), kept);
    EXPECT_EQ(rowText(*pool[0]), ROW_C);
    EXPECT_EQ(rowText(*pool[3]).substr(0, 2), "B|");
    EXPECT_EQ(pool[3]->getAttributeValue(6)->size(), 0);  // ragged array rows

    // A shorter group releases the surplus; an offset beyond the end leaves new instances unfilled.
    s.getInstances(pool, 0, krvtest::longs({0}).get());
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].get(), kept);
    EXPECT_EQ(rowText(*pool[0]), ROW_A);
    s.getInstances(pool, 3, krvtest::longs({3}).get());
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_TRUE(pool[2]->getAttribute(4).isNull());
    EXPECT_EQ(rowText(*pool[3]).substr(0, 2), "D|");
    s.getInstances(pool, 2, krvtest::longs({}).get());
    EXPECT_EQ(pool.size(), 2u);

    // Without a row-number vector every row is taken.
    s.getInstances(pool, 0, nullptr);
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_EQ(rowText(*pool[2]), ROW_C);
}

TEST(JitRows, ReusedInstancesKeepNoStaleAttributes) {
    Schema s = boundBar();
    Pool pool;
    s.getInstances(pool, 0, krvtest::longs({3}).get());
    // Write something into the reader-less FLOAT attribute of the pooled instance.
    Vortan::VortanValue v;
    v.setFloating(Vortan::FLOAT, 9.5);
    pool[0]->setAttribute(8, v);
    s.getInstances(pool, 0, krvtest::longs({0}).get());
    EXPECT_EQ(rowText(*pool[0]), ROW_A);  // NANOTIMESTAMP rewritten, FLOAT back to null
}

TEST(JitRows, UnboundSchemasAndRowsOutsideTheTableAreRefused) {
    Schema s = boundBar();
    Pool pool;
    s.getInstances(pool, 0, krvtest::longs({1}).get());
    const std::string before = rowText(*pool[0]);
    for (long long bad : {-1LL, 4LL}) {
        EXPECT_EQ(krvtest::errorOf([&] { s.getInstances(pool, 0, krvtest::longs({0, bad}).get()); }),
                  "[PLUGIN::BACKTEST] Schema bar: row " + std::to_string(bad) + " is outside the table of 4 rows.");
        EXPECT_EQ(pool.size(), 1u);
        EXPECT_EQ(rowText(*pool[0]), before);
    }
    Schema unbound;
    unbound.setFields({{"symbol", DT_STRING, 0}}, "bar");
    EXPECT_EQ(krvtest::errorOf([&] { unbound.getInstances(pool, 0, krvtest::longs({0}).get()); }),
              "[PLUGIN::BACKTEST] Schema bar: Table is not set.");
    EXPECT_EQ(pool.size(), 1u);
}
