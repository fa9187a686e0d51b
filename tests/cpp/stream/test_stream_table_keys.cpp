// Keyed stream tables: a batch that does not reach the table leaves the keys
// (and the latest times) as they were, so its rows go in when sent again.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "krv/builtin_registry.h"
#include "krv/scalar.h"
#include "krv/stream/stream_table.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

// A log whose writes fail while `failing` is set.
class FailingLog : public StreamPersistence {
public:
    bool failing = true;
    void write(const TableSP&, long long) override {
        if (failing) throw RuntimeException("the log is full.");
    }
    TableSP read(long long, long long) const override { return nullptr; }
    long long durableOffset() const override { return 0; }
    long long oldestOffset() const override { return 0; }
};

ConstantSP makeKeyed(bool latest) {
    FunctionDefSP make = BuiltinRegistry::find(latest ? "latestKeyedStreamTable" : "keyedStreamTable");
    EXPECT_TRUE(make);
    ConstantSP pair = Util::createPair(ConstantSP(new Int(16)), ConstantSP(new Int(0)));
    std::vector<ConstantSP> args{krvtest::strings({"k", "j"})};
    if (latest) args.push_back(ConstantSP(new String("t")));
    args.push_back(pair);
    args.push_back(krvtest::strings({"k", "j", "t"}));
    args.push_back(krvtest::ints({DT_SYMBOL, DT_STRING, DT_INT}));
    return make->call(nullptr, args);
}

}  // namespace

TEST(StreamTableKeys, ARefusedBatchLeavesTheKeysAsTheyWere) {
    for (bool latest : {false, true}) {
        SCOPED_TRACE(latest ? "latestKeyedStreamTable" : "keyedStreamTable");
        ConstantSP t = makeKeyed(latest);
        auto* st = static_cast<StreamTable*>(t.get());
        INDEX added = 0;
        std::string err;
        std::vector<ConstantSP> first{krvtest::strings({"a", "b"}), krvtest::strings({"x", "y"}), krvtest::ints({1, 1})};
        ASSERT_TRUE(st->append(first, added, err)) << err;

        auto log = std::make_shared<FailingLog>();
        st->setPersistence(log);
        // New keys, and (latest) a later time for a key held: the log refuses them.
        std::vector<ConstantSP> refused{krvtest::strings({"c", "a", "d"}), krvtest::strings({"z", "x", "w"}),
                                        krvtest::ints({2, 5, 2})};
        EXPECT_THROW(st->append(refused, added, err), RuntimeException);
        EXPECT_EQ(st->rows(), 2);

        // Sent again, the same rows go in as if the refused batch never came.
        log->failing = false;
        ASSERT_TRUE(st->append(refused, added, err)) << err;
        EXPECT_EQ(added, latest ? 3 : 2);
        EXPECT_EQ(krvtest::texts(st->getColumn(0)), latest ? (std::vector<std::string>{"a", "b", "c", "a", "d"})
                                                           : (std::vector<std::string>{"a", "b", "c", "d"}));
        // And the keys taken in now are held: the same rows again are dropped.
        ASSERT_TRUE(st->append(refused, added, err)) << err;
        EXPECT_EQ(added, 0);
        st->takePersistence();
    }
}

// The same when the refused batch made the index grow: the keys held before
// are all still found, and the batch's keys are new again.
TEST(StreamTableKeys, ARefusedBatchThatGrewTheIndexLeavesTheKeysAsTheyWere) {
    ConstantSP t = makeKeyed(false);
    auto* st = static_cast<StreamTable*>(t.get());
    auto batch = [](int from, int count) {
        std::vector<std::string> k, j;
        std::vector<int> times;
        for (int i = from; i < from + count; ++i) {
            k.push_back("k" + std::to_string(i));
            j.push_back(std::string(1, static_cast<char>('a' + i % 3)));
            times.push_back(i);
        }
        return std::vector<ConstantSP>{krvtest::strings(k, DT_SYMBOL), krvtest::strings(j), krvtest::ints(times)};
    };
    INDEX added = 0;
    std::string err;
    std::vector<ConstantSP> first = batch(0, 100);
    ASSERT_TRUE(st->append(first, added, err)) << err;
    auto log = std::make_shared<FailingLog>();
    st->setPersistence(log);
    std::vector<ConstantSP> big = batch(50, 5000);  // 50 held, 4950 new
    EXPECT_THROW(st->append(big, added, err), RuntimeException);
    EXPECT_EQ(st->rows(), 100);
    log->failing = false;
    std::vector<ConstantSP> held = batch(0, 100);
    ASSERT_TRUE(st->append(held, added, err)) << err;
    EXPECT_EQ(added, 0);
    ASSERT_TRUE(st->append(big, added, err)) << err;
    EXPECT_EQ(added, 4950);
    EXPECT_EQ(st->rows(), 5050);
    st->takePersistence();
}
