/*
 * Checks how plain engine data becomes instances of runtime-built JIT classes: strategy contexts,
 * message rows, open orders and portfolio results. Each test builds its class through the bridge,
 * converts small inputs and reads attributes back by position, so the order of attributes is part
 * of what is pinned down. The message test hands one pool to two conversions in turn, and its
 * later expectations depend on what the first call left there.
 */
#include <gtest/gtest.h>

#include "../support/backtest_helpers.h"
#include "jit/JitBridge.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::doubles;
using krvtest::errorOf;
using krvtest::ints;
using krvtest::longs;
using krvtest::strings;
using Vortan::JITKalvInstanceSP;

// A null context is accepted and gives just the four built-in attributes. Anything else must be a
// dictionary with string keys and ANY values, and may not use a built-in name as a key.
TEST(JITContext, RefusalsAndCopiedValues) {
    JITKalvInstanceSP bare = convertDictToJITClassInstance(ConstantSP(), "stockContext");
    ASSERT_EQ(bare->getAttributeCount(), 4);
    EXPECT_EQ(bare->getClass()->getAttributeNames(),
              (std::vector<std::string>{"tradeTime", "tradeDate", "barTime", "engine"}));
    EXPECT_EQ(bare->getAttributeValue(1)->getInt(), 0);
    EXPECT_EQ(bare->getAttributeValue(3)->getLong(), 0);

    EXPECT_EQ(errorOf([] { convertDictToJITClassInstance(new Int(1), "c"); }),
              "[PLUGIN::BACKTEST] Invalid config: config context must be a dictionary");
    DictionarySP intKeys = Util::createDictionary(DT_INT, nullptr, DT_ANY, nullptr);
    EXPECT_EQ(errorOf([&] { convertDictToJITClassInstance(intKeys, "c"); }),
              "[PLUGIN::BACKTEST] Invalid config: config context must be a string->any dictionary");
    DictionarySP stringValues = Util::createDictionary(DT_STRING, nullptr, DT_STRING, nullptr);
    EXPECT_EQ(errorOf([&] { convertDictToJITClassInstance(stringValues, "c"); }),
              "[PLUGIN::BACKTEST] Invalid config: config context must be a string->any dictionary");
    DictionarySP reserved = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    reserved->set(new String("engine"), new Long(1));
    EXPECT_EQ(errorOf([&] { convertDictToJITClassInstance(reserved, "c"); }),
              "[PLUGIN::BACKTEST] Invalid config: config context dictionary should't have these keys: tradeTime, "
              "tradeDate, barTime, engine.");

    // User keys come after the four built-ins, so "weights" lands at index 4. Its attribute type
    // is the element type, DT_DOUBLE, although the value is a vector.
    DictionarySP context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    VectorSP weights = doubles({1, 2});
    context->set(new String("weights"), weights);
    JITKalvInstanceSP instance = convertDictToJITClassInstance(context, "stockContext");
    ASSERT_EQ(instance->getAttributeCount(), 5);
    EXPECT_EQ(instance->getClass()->getAttributeType(4), DT_DOUBLE);
    // Changing the source after the conversion is what tells a copy from a shared vector: a shared
    // one would now read 9 instead of 1.
    weights->setDouble(0, 9);
    EXPECT_DOUBLE_EQ(instance->getAttributeValue(4)->getDouble(0), 1) << "the instance holds a copy";
    CommonContextInfo info;
    // Starting from -1 makes an index that initJITContextIndex fails to write show up. The
    // expected 2, 1, 0, 3 are the positions of barTime, tradeDate, tradeTime and engine in the
    // attribute list checked at the top.
    info.barTimeIndex = info.tradeDateIndex = info.tradeTimeIndex = info.engineIndex = -1;
    initJITContextIndex(info);
    EXPECT_EQ(std::vector<int>({info.barTimeIndex, info.tradeDateIndex, info.tradeTimeIndex, info.engineIndex}),
              std::vector<int>({2, 1, 0, 3}));
}

// Row i is written into pool[i], and the dictionary maps each symbol to the instance of its last
// row. With rows A, B, A the dictionary has two entries and "A" points to pool[2]. A pool larger
// than the table keeps its size and its objects.
TEST(JITMessages, PoolGrowsAndIsReusedByRow) {
    KalvClassSP cls = initJITClass("bar", {"symbol", "close", "volume"}, {DT_STRING, DT_DOUBLE, DT_LONG}, false,
                                   "BacktestClass");
    std::vector<JITKalvInstanceSP> pool;
    for (int i = 0; i < 5; ++i) pool.push_back(new Vortan::JITKalvInstance(cls));
    Vortan::JITKalvInstance* first = pool[0].get();
    TableSP three = bttest::table({"symbol", "close", "volume"},
                                  {strings({"A", "B", "A"}), doubles({1.5, 2.5, 3.5}), longs({10, 20, 30})});
    DictionarySP dict = convertEngineTableToDictOfClass(three, pool, cls);
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(pool[0].get(), first);
    EXPECT_EQ(dict->size(), 2);
    ConstantSP a = dict->get(new String("A"));
    EXPECT_EQ(a.get(), pool[2].get()) << "a later row replaces the symbol's entry";
    EXPECT_DOUBLE_EQ(pool[2]->getAttributeValue(1)->getDouble(), 3.5);
    EXPECT_EQ(pool[1]->getAttributeValue(2)->getLong(), 20);

    std::vector<std::string> seven(7, "S");
    TableSP big = bttest::table({"symbol", "close", "volume"},
                                {strings(seven), doubles({1, 2, 3, 4, 5, 6, 7}), longs({1, 2, 3, 4, 5, 6, 7})});
    // Seven rows against five pooled instances force the pool to grow to 7. All rows share one
    // symbol, yet each still gets its own instance, so pool[6] holds the last volume.
    convertEngineTableToDictOfClass(big, pool, cls);
    EXPECT_EQ(pool.size(), 7u);
    EXPECT_EQ(pool[6]->getAttributeValue(2)->getLong(), 7);

    KalvClassSP indicatorClass;
    std::vector<JITKalvInstanceSP> indicators;
    // Starts from a null class and an empty vector: the call creates the class from the table's
    // three columns and fills the pool with 1024 instances. Attributes stay null until a row is
    // converted into them.
    prepareIndicatorJIT(indicatorClass, "indicator", three, indicators);
    EXPECT_EQ(indicators.size(), 1024u);
    EXPECT_EQ(indicatorClass->getAttributeCount(), 3);
    EXPECT_TRUE(indicators[0]->getAttribute(1).isNull());
}

TEST(JITOpenOrders, FiltersAndUnknownIds) {
    const std::vector<Field>& fields = openOrderFields();
    KalvClassSP cls = createJitClass(fields, "openOrder");
    OrderTable orders;
    GeneralOrderInfo a;
    a.orderId = 5, a.symbol = "A", a.label = "x", a.qty = 100, a.tradeQty = 30, a.direction = Direction::OPEN_LONG, a.price = 9.5;
    orders[5] = a;
    // The copy differs from order 5 in its id and algoType alone, so the type must be the reason
    // it is missing from the result.
    GeneralOrderInfo mother = a;
    mother.orderId = 6, mother.algoType = AlgoType::BILATERAL;
    orders[6] = mother;
    ConstantSP all = getOpenOrdersByJIT("", {}, "", 4, orders, cls, fields);
    ASSERT_EQ(all->size(), 1) << "bilateral mothers are left out";
    auto* instance = static_cast<Vortan::JITKalvInstance*>(all->get(0).get());
    EXPECT_EQ(instance->getAttributeValue(0)->getLong(), 5);
    // Attribute 5 is the open quantity, derived as qty - tradeQty: 100 - 30 = 70.
    EXPECT_EQ(instance->getAttributeValue(5)->getLong(), 70);
    // An unknown id such as 99 is skipped without an error or an empty slot. The next two calls
    // show that a symbol or label matching no order gives an empty result, while empty strings do
    // not filter.
    EXPECT_EQ(getOpenOrdersByJIT("", {5, 99}, "", 4, orders, cls, fields)->size(), 1);
    EXPECT_EQ(getOpenOrdersByJIT("B", {}, "", 4, orders, cls, fields)->size(), 0);
    EXPECT_EQ(getOpenOrdersByJIT("", {}, "y", 4, orders, cls, fields)->size(), 0);
}

// Comparing raw pointers proves that repeated calls return the same class object; equal names
// would not be enough. The true and false variants must remain two separate classes.
TEST(JITResultClasses, SameObjectEveryCall) {
    EXPECT_EQ(getPositionClass().get(), getPositionClass().get());
    EXPECT_EQ(getPositionClass()->getName(), "NormalPosition");
    EXPECT_NE(getFuturesOptionTotalPortfoliosClass(true).get(), getFuturesOptionTotalPortfoliosClass(false).get());
    EXPECT_EQ(getFuturesOptionTotalPortfoliosClass(false)->getName(), "OptionPortfolios");
    EXPECT_EQ(getStockTotalPortfoliosClass()->getAttributeCount(), static_cast<int>(stockPortfoliosCols().size()));
    EXPECT_EQ(getBondPositionClass()->getScope(), "BacktestClass");
    EXPECT_EQ(getCryptocurrencyPositionClass()->getScope(), "Backtest");
    EXPECT_EQ(getCryptocurrencyEquityClass().get(), getCryptocurrencyEquityClass().get());
    // One column goes in and six attributes come out, so passing true adds five more. The type
    // code raised by 64 must give attribute 0 the vector form.
    KalvClassSP bars = initJITClass("x", {"a"}, {static_cast<DATA_TYPE>(DT_DOUBLE + 64)}, true, "S");
    EXPECT_EQ(bars->getAttributeCount(), 6);
    EXPECT_EQ(bars->getAttribute(0).form, DF_VECTOR);
}
