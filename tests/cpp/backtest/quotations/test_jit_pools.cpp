// JIT message pools and builders: twins of the interpreted messages, growth,
// column order, table conversion, message keys, null marks and class names.
#include <gtest/gtest.h>

#include "backtest/quotations/builder_fixtures.h"
#include "jit/JitBridge.h"
#include "util/PluginTypeUtils.h"

using namespace krv::BacktestPlugin;
using krv::Vortan::JITKalvInstance;
using qtest::BoundCase;
using qtest::textAt;

namespace {

std::unique_ptr<JITMsgInstances> poolFor(const qtest::BuilderCase& c) {
    if (std::string(c.member).find("Bar") != std::string::npos) return std::make_unique<BarJITMsgInstances>();
    if (std::string(c.member).find("Tick") != std::string::npos) return std::make_unique<TickJITMsgInstances>();
    return std::make_unique<SnapshotJITMsgInstances>();
}

void initPool(JITMsgInstances& pool, const QuotationBuffer& buffer, bool frequency) {
    if (auto* snapshot = dynamic_cast<SnapshotJITMsgInstances*>(&pool))
        snapshot->init(buffer, frequency, "JITSnapshotMsg");
    else
        pool.init(buffer, "JITMsg");
}

// Reads in place, handing nothing over (as the engine's own readers do).
std::string attributeText(const JITKalvInstance& instance, int index) {
    return instance.getAttribute(index).toConstantSP(false)->getString();
}

}  // namespace

TEST(JITPools, InstancesHoldTheValuesOfTheInterpretedMessages) {
    for (const qtest::BuilderCase& c : qtest::builderCases()) {
        if (!c.buildJIT) continue;
        BoundCase b(c, 3);
        MsgDict store;
        store.init(b.buffer, c.frequency, false);
        store.expand();
        c.build(store, b.sources, "SYM", 1, 1);
        std::unique_ptr<JITMsgInstances> pool = poolFor(c);
        initPool(*pool, b.buffer, c.frequency);
        c.buildJIT(*pool, b.sources, "SYM", 1, 1);
        ASSERT_EQ(pool->count, 1u) << c.member;
        ASSERT_EQ(pool->colNames, store.colNames) << c.member;
        const JITKalvInstance& instance = *pool->instances[0];
        for (size_t k = 0; k < pool->colNames.size(); ++k) {
            const std::string& name = pool->colNames[k];
            EXPECT_EQ(attributeText(instance, static_cast<int>(k)), textAt(store.msgDicts[0], name))
                << c.member << " " << name;
            EXPECT_FALSE(instance.getAttribute(static_cast<int>(k)).isNull()) << c.member << " " << name;
        }
    }
}

TEST(JITPools, ExchangeBondTransactionTwin) {
    QuotationBuffer buffer;
    setBondQuotationBuffer(2, buffer, BondMarket::EXCHANGE, true);
    krv::TableSP table = qtest::quotationTable(cfetsBondQuoteCols(), 2, {{"ex1", krv::DT_DOUBLE}});
    buffer.checkQuotationValid(table, false, true);
    BacktestConfig config;
    config.dataType = 2;
    config.bondMarket = BondMarket::EXCHANGE;
    BondQuotationSource source;
    source.setDataSource(config, SnapshotMode(), table, buffer);
    TransactionMsgDict store;
    store.init(cffexBondTradeCols().names, cffexBondTradeCols().types);
    store.expand();
    store.appendBond(source, "B1", 1);
    SnapshotJITMsgInstances pool;
    pool.init(cffexBondTradeCols().names, cffexBondTradeCols().types, "JITTransactionMsg");
    pool.appendCffexBondTransaction(source, "B1", 1);
    for (size_t k = 0; k < pool.colNames.size(); ++k)
        EXPECT_EQ(attributeText(*pool.instances[0], static_cast<int>(k)), textAt(store.msgDicts[0], pool.colNames[k]));
}

TEST(JITPools, InitialisedOnceAndGrownByDoubling) {
    const qtest::BuilderCase c = qtest::builderCases()[7];  // stock bar
    BoundCase b(c, 1030);
    BarJITMsgInstances pool;
    pool.init(b.buffer, "JITBarMsg");
    krv::KalvClassSP cls = pool.msgClass;
    pool.init(b.buffer, "Other");
    EXPECT_EQ(pool.msgClass.get(), cls.get());
    EXPECT_EQ(cls->getName(), "JITBarMsg");
    EXPECT_EQ(cls->getScope(), "BacktestClass");
    EXPECT_EQ(pool.instances.size(), 1024u);
    for (int r = 0; r < 1025; ++r) {
        if (r == 1024) b.sources.stock.cacheDataFromSource(b.config, b.mode);
        pool.appendStockBar(b.sources.stock, "S" + std::to_string(r), r, r % 1024);
    }
    EXPECT_EQ(pool.count, 1025u);
    EXPECT_EQ(pool.instances.size(), 2048u);
    EXPECT_EQ(attributeText(*pool.instances[0], 0), "S0");
    EXPECT_EQ(attributeText(*pool.instances[1024], 0), "S1024");
    // A snapshot pool keeps its class but takes the new bar-field flag.
    SnapshotJITMsgInstances snapshot;
    snapshot.init(b.buffer, true, "JITSnapshotMsg");
    snapshot.init(b.buffer, false, "Other");
    EXPECT_FALSE(snapshot.frequencyFields);
    EXPECT_EQ(snapshot.msgClass->getName(), "JITSnapshotMsg");
}

TEST(JITPools, ColumnOrderOfAReorderedTableAndTableConversion) {
    const NameTypeList& bar = stockBarBufferCols();
    // Extra columns first and between: x, symbol, close, ..., y.
    std::vector<std::string> names = {"symbol", "x", "close", "tradeTime", "open", "low", "high",
                                      "volume", "upLimitPrice", "downLimitPrice", "y"};
    std::vector<krv::DATA_TYPE> types = {krv::DT_STRING, krv::DT_INT, krv::DT_DOUBLE, krv::DT_TIMESTAMP,
                                         krv::DT_DOUBLE, krv::DT_DOUBLE, krv::DT_DOUBLE, krv::DT_LONG,
                                         krv::DT_DOUBLE, krv::DT_DOUBLE, krv::DT_DOUBLE};
    krv::TableSP table = qtest::quotationTable(names, types, 4);
    table->getColumn(0)->setString(2, "s0_0");  // rows 0 and 2 share a symbol
    QuotationBuffer buffer;
    buffer.setSchema(bar.names, bar.types, false);
    buffer.checkQuotationValid(table, false, true);
    StockQuotationSource source;
    BacktestConfig config;
    config.dataType = 3;
    source.setDataSource(config, SnapshotMode(), table, buffer);
    SnapshotJITMsgInstances pool;
    pool.init(buffer, false, "JITSnapshotMsg");
    EXPECT_EQ(pool.colIndexes, (std::vector<int>{0, 3, 4, 5, 6, 2, 7, 8, 9, 1, 10}));
    krv::TableSP window = new krv::SubTable(table, 0, 1);
    EXPECT_EQ(pool.convertQuotationTable(window, krv::Util::createIndexVector(0, 0))->size(), 0);
    krv::DictionarySP all = pool.convertQuotationTable(window, krv::Util::createIndexVector(0, 4));
    EXPECT_EQ(all->size(), 3);
    krv::ConstantSP s0 = all->get(krv::ConstantSP(new krv::String("s0_0")));
    EXPECT_EQ(s0.get(), pool.tableInstances[2].get());
    EXPECT_EQ(attributeText(*pool.tableInstances[2], 5), qtest::cellText(krv::DT_DOUBLE, 2, 2));  // close
    EXPECT_EQ(attributeText(*pool.tableInstances[2], 9), qtest::cellText(krv::DT_INT, 1, 2));     // x
    // Fewer rows: the later instances keep their values and stay out of the dictionary.
    krv::DictionarySP one = pool.convertQuotationTable(window, krvtest::ints({1}));
    EXPECT_EQ(one->size(), 1);
    EXPECT_EQ(pool.tableInstances.size(), 4u);
    EXPECT_EQ(attributeText(*pool.tableInstances[0], 0), "s1_0");
    EXPECT_EQ(attributeText(*pool.tableInstances[3], 0), "s3_0");
    EXPECT_EQ(pool.count, 0u);
}

TEST(JITPools, NullMarksFollowTheWrittenValues) {
    const qtest::BuilderCase c = qtest::builderCases()[8];  // futures bar
    BoundCase b(c, 2);
    for (const char* name : {"close", "volume", "tradingDay", "symbolSource", "ex1", "ex2"})
        b.table->getColumn(b.table->getColumnIndex(name))->setNull(0);
    b.sources.futures.setDataSource(b.config, b.mode, b.table, b.buffer);
    BarJITMsgInstances pool;
    pool.init(b.buffer, "JITBarMsg");
    pool.appendFutureBar(b.sources.futures, "F", 1, 1);  // no nulls: marks clear
    pool.count = 0;
    pool.appendFutureBar(b.sources.futures, "F", 0, 0);  // the same instance, nulls now
    const JITKalvInstance& instance = *pool.instances[0];
    for (const char* name : {"close", "volume", "tradingDay", "symbolSource", "ex1", "ex2"}) {
        const int k = pool.msgClass->getAttributeIndex(name);
        EXPECT_TRUE(instance.getAttribute(k).isNull()) << name;
        EXPECT_TRUE(instance.getAttributeValue(k)->isNull()) << name;
    }
    pool.count = 0;
    pool.appendFutureBar(b.sources.futures, "F", 1, 1);
    for (const char* name : {"close", "volume", "tradingDay", "symbolSource", "ex1", "ex2"})
        EXPECT_FALSE(instance.getAttribute(pool.msgClass->getAttributeIndex(name)).isNull()) << name;
}

// A batch's instances are lent to the callback and overwritten by the next
// batch, texts and arrays included; rows built while a batch is lent fill
// instances of their own; a value the strategy put into an attribute is
// replaced, never rewritten.
TEST(JITPools, LentBatchesAndTheirOverwriting) {
    const qtest::BuilderCase c = qtest::builderCases()[0];  // stock snapshot: a text cell and arrays
    BoundCase b(c, 2);
    SnapshotJITMsgInstances pool;
    initPool(pool, b.buffer, c.frequency);
    SnapshotJITMsgInstances row1;  // row 1 alone, for comparison
    initPool(row1, b.buffer, c.frequency);
    c.buildJIT(row1, b.sources, "B", 1, 1);
    const int attributes = static_cast<int>(pool.colNames.size());
    const int text = pool.msgClass->getAttributeIndex("symbolSource");
    const int bids = pool.msgClass->getAttributeIndex("bidPrice");
    ASSERT_GE(text, 0);
    ASSERT_GE(bids, 0);

    c.buildJIT(pool, b.sources, "A", 0, 0);
    krv::Vortan::JITKalvInstanceSP kept;
    std::vector<std::string> first;
    {
        const JITMsgInstances::LentBatch batch = pool.lendBatch();
        ASSERT_EQ(batch.size(), 1u);
        kept = batch[0];
        for (int k = 0; k < attributes; ++k) first.push_back(attributeText(*kept, k));
        // A callback that feeds the engine again: its rows go elsewhere.
        c.buildJIT(pool, b.sources, "B", 1, 1);
        EXPECT_EQ(pool.count, 1u);
        EXPECT_NE(pool.instances[0].get(), kept.get());
        for (int k = 0; k < attributes; ++k) EXPECT_EQ(attributeText(*kept, k), first[k]) << pool.colNames[k];
    }
    EXPECT_EQ(pool.count, 0u);
    ASSERT_EQ(pool.instances[0].get(), kept.get());

    // The strategy put a value of its own into the text attribute.
    krv::ConstantSP own(new krv::String("own"));
    krv::Vortan::VortanValue v;
    constantToJITValue(own, v, false);
    kept->setAttribute(text, v);
    const int offers = pool.msgClass->getAttributeIndex("offerPrice");
    ASSERT_GE(offers, 0);
    const krv::ConstantSP keptBids = kept->getAttributeValue(bids);  // read out: the strategy's now
    const krv::Constant* offersInPlace = kept->getAttribute(offers).getObjectPointer();
    c.buildJIT(pool, b.sources, "B", 1, 1);
    // The kept instance shows the next batch's row, its own value untouched.
    for (int k = 0; k < attributes; ++k)
        EXPECT_EQ(attributeText(*kept, k), attributeText(*row1.instances[0], k)) << pool.colNames[k];
    EXPECT_NE(attributeText(*kept, bids), first[bids]);
    EXPECT_EQ(own->getString(), "own");
    // The array read out keeps its row; the instance got a new one. An array
    // nobody read out is refilled in place.
    EXPECT_EQ(keptBids->getString(), first[bids]);
    EXPECT_NE(kept->getAttribute(bids).getObjectPointer(), keptBids.get());
    EXPECT_EQ(kept->getAttribute(offers).getObjectPointer(), offersInPlace);
}

TEST(JITPools, MessageKeysPerKind) {
    struct Case {
        krv::ConstantSP key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {new krv::Int(5), "5"},
        {new krv::Long(7), "7"},
        {new krv::Double(5.5), "5.500000"},
        {new krv::Date(19724), "2024.01.02"},
        {new krv::Timestamp(1704202210008LL), "2024.01.02T13:30:10.008"},
        {new krv::String("abc"), "abc"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> names = {"key"};
        const std::vector<krv::DATA_TYPE> types = {c.key->getType()};
        SnapshotJITMsgInstances pool;
        pool.init(names, types, "JITKey");
        krv::Vortan::VortanValue v;
        constantToJITValue(c.key, v, false);
        pool.instances[0]->setAttribute(0, v);
        EXPECT_EQ(jitMessageKey(*pool.instances[0]), c.text);
    }
    SnapshotJITMsgInstances pool;
    pool.init({"key"}, {krv::DT_INT}, "JITKey");
    pool.instances[0]->attributeSlot(0).setInteger(krv::Vortan::DECIMAL64, 1);
    EXPECT_EQ(krvtest::errorOf([&] { jitMessageKey(*pool.instances[0]); }), "JIT internal error");
}

TEST(JITPools, EachBatchGetsADictionaryOfItsOwnKeysAndInstances) {
    BarJITMsgInstances bars;
    bars.init({"symbol", "close"}, {krv::DT_STRING, krv::DT_DOUBLE}, "JITBarMsg");
    auto batch = [&](std::initializer_list<const char*> symbols) {
        bars.count = 0;
        for (const char* s : symbols) {
            setJITString(*bars.instances[bars.count], 0, s);
            ++bars.count;
        }
        const JITMsgInstances::LentBatch lent = bars.lendBatch();
        return bars.getWrapperDict(lent);
    };
    auto keysAndInstances = [&](const krv::DictionarySP& d) {
        std::vector<std::pair<std::string, const krv::Constant*>> entries;
        krv::ConstantSP keys = d->keys();
        for (krv::INDEX i = 0; i < keys->size(); ++i)
            entries.emplace_back(keys->getString(i), d->get(keys->get(i)).get());
        return entries;
    };
    const krv::Constant* first = bars.instances[0].get();
    const krv::Constant* second = bars.instances[1].get();
    const krv::Constant* third = bars.instances[2].get();
    krv::DictionarySP d1 = batch({"a", "b"});
    // The strategy changes its dictionary: the next batch does not see it.
    d1->set(new krv::String("a"), new krv::Int(1));
    d1->set(new krv::String("z"), new krv::Int(2));
    krv::DictionarySP d2 = batch({"a", "b"});
    EXPECT_NE(d2.get(), d1.get());
    using Entries = std::vector<std::pair<std::string, const krv::Constant*>>;
    EXPECT_EQ(keysAndInstances(d2), (Entries{{"a", first}, {"b", second}}));
    EXPECT_EQ(d1->size(), 3) << "the kept dictionary stays as the strategy left it";
    EXPECT_EQ(keysAndInstances(batch({"b", "a"})), (Entries{{"b", first}, {"a", second}}));
    EXPECT_EQ(keysAndInstances(batch({"b", "a"})), (Entries{{"b", first}, {"a", second}}));
    EXPECT_EQ(keysAndInstances(batch({"b", "a", "c"})), (Entries{{"b", first}, {"a", second}, {"c", third}}));
    EXPECT_EQ(keysAndInstances(batch({"b", "a", "a"})), (Entries{{"b", first}, {"a", third}}));
    EXPECT_EQ(keysAndInstances(batch({"b", "a", "c"})), (Entries{{"b", first}, {"a", second}, {"c", third}}));
    EXPECT_EQ(batch({})->size(), 0);
    EXPECT_EQ(keysAndInstances(batch({"b", "a", "c"})), (Entries{{"b", first}, {"a", second}, {"c", third}}));
}

TEST(JITPools, BatchDictionaryAndSimulatorSnapshots) {
    BarJITMsgInstances bars;
    bars.init({"symbol", "close"}, {krv::DT_STRING, krv::DT_DOUBLE}, "JITBarMsg");
    EXPECT_EQ(bars.getWrapperDict(bars.lendBatch())->size(), 0);
    for (const char* s : {"a", "b", "a"}) {
        setJITString(*bars.instances[bars.count], 0, s);
        ++bars.count;
    }
    const krv::Vortan::JITKalvInstance* third = bars.instances[2].get();
    {
        const JITMsgInstances::LentBatch batch = bars.lendBatch();
        EXPECT_TRUE(bars.lent());
        EXPECT_EQ(batch.size(), 3u);
        krv::DictionarySP d = bars.getWrapperDict(batch);
        EXPECT_EQ(d->size(), 2);
        EXPECT_EQ(d->get(krv::ConstantSP(new krv::String("a"))).get(), third);
        EXPECT_NE(bars.getWrapperDict(batch).get(), d.get());
    }
    // The batch given back: the same instances, the count back at 0.
    EXPECT_FALSE(bars.lent());
    EXPECT_EQ(bars.count, 0u);
    EXPECT_EQ(bars.instances.size(), 1024u);
    EXPECT_EQ(bars.instances[2].get(), third);

    const NameTypeList& stats = stockSnapshotTradeStatCols();
    SnapshotJITMsgFromMESInstance mes;
    mes.init(stats.names, stats.types, "JITTickSnapshotMsg");
    mes.appendSnapshot(qtest::quotationTable(stats, 1500));
    EXPECT_EQ(mes.count, 1500u);
    EXPECT_EQ(mes.instances.size(), 1500u);
    EXPECT_EQ(attributeText(*mes.instances[1499], 0), "s1499_0");
    mes.appendSnapshot(qtest::quotationTable(stats, 3));
    EXPECT_EQ(mes.count, 3u);
    EXPECT_EQ(attributeText(*mes.instances[3], 0), "s3_0");
    EXPECT_EQ(attributeText(*mes.instances[1499], 12), qtest::cellText(krv::DT_DOUBLE, 12, 1499));
}

TEST(JITPools, AnExtraLongColumnIsRefused) {
    QuotationBuffer buffer;
    buffer.setSchema({"symbol"}, {krv::DT_STRING}, false);
    buffer.nameToIdx = {{"symbol", 0}};
    buffer.extraNames = {"n"};
    buffer.extraTypes = {krv::DT_LONG};
    ExtendQuotationBuf extra;
    extra.push(krv::DT_INT, "n");
    BarJITMsgInstances pool;
    pool.init(buffer, "JITBarMsg");
    EXPECT_EQ(krvtest::errorOf([&] { pool.setExtendColumns(extra, 1, 0, 0); }),
              "[PLUGIN::BACKTEST] Invalid type extend column 1.");
}

TEST(JITPools, ClassNamesPerEngineAndTheirRefusals) {
    struct Case {
        int kind;
        int dataType;
        int bondType;
        bool frequency;
        std::vector<std::string> classes;
        std::string error;
    };
    const std::string p = "[PLUGIN::BACKTEST] ";
    const std::vector<Case> cases = {
        {STOCK, 2, 0, false, {"JITSnapshotMsg"}, ""},
        {STOCK, 4, 0, false, {"JITBarMsg"}, ""},
        {STOCK, 6, 0, false, {"JITTickSnapshotMsg", "JITTickEntrustMsg", "JITTickTradeMsg"}, ""},
        {STOCK, 5, 0, true, {"JITTickSnapshotMsg", "JITTickEntrustMsg", "JITTickTradeMsg"}, ""},
        {SECURITIES_CREDIT, 3, 0, false, {"JITBarMsg"}, ""},
        {FUTURES_ACCOUNT, 1, 0, false, {"JITSnapshotMsg"}, ""},
        {BOND, 2, 1, false, {"JITTransactionMsg"}, ""},
        {BOND, 2, 0, false, {"JITSnapshotMsg"}, ""},
        {BOND, 4, 0, false, {"JITBarMsg"}, ""},
        {SECURITIES_CREDIT, 2, 0, false, {}, p + "Jit for securityCreditAccount only support dataType 1, 3, 4"},
        {FUTURES_ACCOUNT, 2, 0, false, {}, p + "Jit for future only support dataType 1, 3, 4"},
        {BOND, 1, 0, false, {}, p + "Jit for Bond only support dataType 2, 3, 4"},
    };
    for (const Case& c : cases) {
        if (!c.error.empty()) {
            EXPECT_EQ(krvtest::errorOf([&] { jitMessagePools(c.kind, c.dataType, static_cast<BondMarket>(c.bondType), c.frequency); }), c.error);
            continue;
        }
        std::vector<std::string> classes;
        for (const JITPoolClass& pool : jitMessagePools(c.kind, c.dataType, static_cast<BondMarket>(c.bondType), c.frequency))
            classes.push_back(pool.className);
        EXPECT_EQ(classes, c.classes) << c.kind << " " << c.dataType;
    }
    EXPECT_EQ(jitMessagePools(STOCK, 5, BondMarket::INTERBANK, true)[0].source, POOL_FROM_SNAPSHOT_STATISTICS);
    EXPECT_EQ(jitMessagePools(STOCK, 6, BondMarket::INTERBANK, false)[0].pool, JIT_POOL_TICK_SNAPSHOT);
}

TEST(JITPools, AttributeSlotsAreTheInstancesOwnSlots) {
    BarJITMsgInstances pool;
    pool.init({"symbol", "close", "volume"}, {krv::DT_STRING, krv::DT_DOUBLE, krv::DT_LONG}, "JITBarMsg");
    JITKalvInstance& instance = *pool.instances[0];
    for (int k = 0; k < 3; ++k) EXPECT_EQ(&instance.attributeSlots()[k], &instance.attributeSlot(k));
    *static_cast<double*>(instance.attributeSlots()[1].payloadAddress()) = 2.5;
    EXPECT_EQ(instance.getAttributeValue(1)->getDouble(), 2.5);
}
