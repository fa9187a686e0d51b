// Extra quotation columns and the interpreted message store.
#include <gtest/gtest.h>

#include "feed/DataSource.h"
#include <functional>

#include "backtest/quotations/quotation_fixtures.h"
#include "feed/QuotationBuffer.h"

using namespace krv::BacktestPlugin;

namespace {

const krv::DATA_TYPE DOUBLE_ARRAY = static_cast<krv::DATA_TYPE>(krv::ARRAY_TYPE_BASE + krv::DT_DOUBLE);

std::string valueText(const krv::DictionarySP& dict, const std::string& key) {
    return dict->get(krv::ConstantSP(new krv::String(key)))->getString();
}

}  // namespace

TEST(ExtraColumns, IdsAndSlotsPerType) {
    ExtendQuotationBuf buf;
    buf.push(krv::DT_DOUBLE, "sig1");
    buf.push(krv::DT_INT, "flag");
    buf.push(krv::DT_STRING, "note");
    buf.push(krv::DT_DOUBLE, "sig2");
    buf.push(krv::DT_INT, "underlyingPrice");
    EXPECT_EQ(buf.extendNum, 5);
    const std::vector<std::pair<krv::DATA_TYPE, int>> slots = {
        {krv::DT_DOUBLE, 0}, {krv::DT_INT, 0}, {krv::DT_STRING, 0}, {krv::DT_DOUBLE, 1}, {krv::DT_INT, 1}};
    for (int id = 0; id < 5; ++id) EXPECT_EQ(buf.typeSlots.at(id), slots[id]) << id;
    EXPECT_EQ(buf.underlyingId, -1);  // an INT underlyingPrice does not count
    buf.push(krv::DT_DOUBLE, "underlyingPrice");
    EXPECT_EQ(buf.underlyingId, 5);
    EXPECT_EQ(buf.getType(9), krv::DT_VOID);
    EXPECT_EQ(buf.getName(9), "");
    EXPECT_EQ(buf.getName(2), "note");
}

TEST(ExtraColumns, RefusedTypesAndLookups) {
    const std::string p = "[PLUGIN::BACKTEST] ";
    const std::vector<std::pair<std::function<void(ExtendQuotationBuf&)>, std::string>> cases = {
        {[](ExtendQuotationBuf& b) { b.push(krv::DT_LONG, "x"); }, p + "Not support LONG in extend columns."},
        {[](ExtendQuotationBuf& b) { b.push(krv::DT_TIMESTAMP, "x"); }, p + "Not support TIMESTAMP in extend columns."},
        {[](ExtendQuotationBuf& b) { b.push(krv::DT_SYMBOL, "x"); }, p + "Not support SYMBOL in extend columns."},
        {[](ExtendQuotationBuf& b) { b.push(DOUBLE_ARRAY, "x"); }, p + "Only signal column support double array vector."},
        {[](ExtendQuotationBuf& b) { b.cache(krvtest::doubles({1}), 0, 1, 3); }, p + "Fail to get column with index 3."},
        {[](ExtendQuotationBuf& b) { b.getUnderlyingPtr(0); }, p + "Fail to get column with index 0."},
    };
    for (const auto& [call, message] : cases) {
        ExtendQuotationBuf buf;
        buf.push(krv::DT_INT, "flag");
        EXPECT_EQ(krvtest::errorOf([&] { call(buf); }), message);
        EXPECT_EQ(buf.extendNum, 1);
        EXPECT_EQ(buf.nextId, 1);
    }
}

TEST(ExtraColumns, CacheReadsRowsAndKeepsTheSignalColumn) {
    ExtendQuotationBuf buf;
    buf.push(krv::DT_DOUBLE, "underlyingPrice");
    buf.push(DOUBLE_ARRAY, "signal");
    buf.push(krv::DT_STRING, "note");
    krv::VectorSP prices = krvtest::doubles({1.5, 2.5, 3.5});
    krv::VectorSP signal = bttest::arrayColumn(krvtest::doubles({1, 2, 3}), {1, 1, 1});
    buf.cache(prices, 1, 2, 0);
    buf.cache(signal, 1, 2, 1);
    krv::VectorSP notes = krvtest::strings({"a", "b", "c"});
    buf.cache(notes, 1, 2, 2);
    EXPECT_DOUBLE_EQ(buf.getUnderlyingPtr(0)[1], 3.5);
    EXPECT_EQ(buf.arrayCols[0].get(), signal.get());
    EXPECT_EQ(*buf.stringPtrs[0][0], "b");
}

TEST(ExtraColumns, MessageTableCheck) {
    ExtendQuotationBuf buf;
    buf.push(krv::DT_INT, "flag");
    buf.push(krv::DT_DOUBLE, "sig");
    auto table = [](std::vector<krv::DATA_TYPE> types) {
        std::vector<std::string> names;
        for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
        return krv::Util::createTable(names, types, 0, 1);
    };
    EXPECT_NO_THROW(buf.checkMsgDict(table({krv::DT_STRING, krv::DT_INT, krv::DT_DOUBLE}), 2));
    EXPECT_NO_THROW(buf.checkMsgDict(table({krv::DT_STRING}), 0));
    EXPECT_EQ(krvtest::errorOf([&] { buf.checkMsgDict(table({krv::DT_STRING, krv::DT_INT, krv::DT_LONG}), 2); }),
              "[PLUGIN::BACKTEST] Fail to init extend columns in msg dict.");
}

TEST(MessageStore, GrowsOneThenDoublesWithDefaultValues) {
    MsgDict store;
    store.init({"symbol", "flag", "n", "t", "d", "p"},
               {krv::DT_STRING, krv::DT_BOOL, krv::DT_INT, krv::DT_TIMESTAMP, krv::DT_DOUBLE, DOUBLE_ARRAY});
    std::vector<int> capacities;
    for (int i = 0; i < 4; ++i) {
        store.expand();
        capacities.push_back(store.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int>{1, 2, 4, 8}));
    EXPECT_EQ(store.msgDicts.size(), 8u);
    EXPECT_EQ(store.msgTags.size(), 8u);
    EXPECT_EQ(store.colValues[7].size(), 6u);
    const krv::DictionarySP& d = store.msgDicts[5];
    EXPECT_EQ(valueText(d, "symbol"), "");
    EXPECT_EQ(valueText(d, "flag"), "false");
    EXPECT_EQ(valueText(d, "n"), "0");
    EXPECT_TRUE(d->get(krv::ConstantSP(new krv::String("t")))->isNull());
    EXPECT_EQ(d->get(krv::ConstantSP(new krv::String("p")))->getType(), krv::DT_VOID);
    // The handles are the dictionary's own values.
    EXPECT_EQ(store.colValues[5][2].get(), d->get(krv::ConstantSP(new krv::String("n"))).get());
    EXPECT_NE(store.wrapperDict->getFlags() & 0x8000, 0);
    EXPECT_NE(d->getFlags() & 0x8000, 0);
}

TEST(MessageStore, AColumnTypeWithoutDefaultAddsNoSlot) {
    MsgDict store;
    store.init({"symbol", "m"}, {krv::DT_STRING, krv::DT_MONTH});
    EXPECT_EQ(krvtest::errorOf([&] { store.expand(); }),
              "[PLUGIN::BACKTEST] Invalid type in getting data type's default value.");
    EXPECT_EQ(store.capacity, 0);
}

TEST(MessageStore, InitOnceFromABufferWithAssetType) {
    QuotationBuffer buffer;
    buffer.setSchema({"symbol", "timestamp"}, {krv::DT_SYMBOL, krv::DT_TIMESTAMP}, false);
    buffer.extraNames = {"sig"};
    buffer.extraTypes = {krv::DT_DOUBLE};
    MsgDict store;
    store.init(buffer, true, true);
    store.init(buffer, false, false);
    store.init({"x"}, {krv::DT_INT});
    EXPECT_EQ(store.colNames, (std::vector<std::string>{"symbol", "timestamp", "sig", "assetType"}));
    EXPECT_EQ(store.colTypes,
              (std::vector<krv::DATA_TYPE>{krv::DT_STRING, krv::DT_TIMESTAMP, krv::DT_DOUBLE, krv::DT_INT}));
    EXPECT_TRUE(store.frequencyFields);
    EXPECT_EQ(store.extendColCount, 1);
    EXPECT_EQ(store.colCount, 4);
}

TEST(MessageStore, HandOverAndReuseAcrossBatches) {
    MsgDict store;
    store.init({"symbol", "n"}, {krv::DT_STRING, krv::DT_INT});
    auto add = [&](const std::string& symbol, int n) {
        if (store.capacity == store.count) store.expand();
        store.msgSymbols[store.count] = symbol;
        store.colValues[store.count][0]->setString(symbol);
        store.colValues[store.count][1]->setInt(n);
        ++store.count;
    };
    add("a", 1);
    add("b", 2);
    add("a", 3);
    krv::DictionarySP first = store.getWrapperDict(false);
    EXPECT_EQ(first->size(), 2);
    EXPECT_EQ(valueText(first->get(krv::ConstantSP(new krv::String("a"))).staticCast<krv::Dictionary>(), "n"), "3");
    EXPECT_EQ(store.getWrapperDict(false)->size(), 2);
    krv::DictionarySP kept = first->get(krv::ConstantSP(new krv::String("b"))).staticCast<krv::Dictionary>();
    EXPECT_EQ(store.getWrapperDict(true).get(), first.get());
    EXPECT_EQ(store.count, 0);
    EXPECT_EQ(store.getWrapperDict(true)->size(), 0);
    // The next batch writes the same dictionaries: one kept from before shows the new row.
    add("x", 10);
    add("y", 20);
    EXPECT_EQ(valueText(kept, "symbol"), "y");
    EXPECT_EQ(valueText(kept, "n"), "20");
    krv::DictionarySP given = krv::Util::createDictionary(krv::DT_STRING, nullptr, krv::DT_ANY, nullptr);
    given->set(new krv::String("old"), new krv::Int(1));
    store.setAssetWrapperDict(given);
    EXPECT_EQ(given->size(), 3);
    EXPECT_EQ(store.count, 0);
    store.setAssetWrapperDict(given);
    EXPECT_EQ(store.count, 0);
}

TEST(MessageStore, ExtraColumnsOfARow) {
    ExtendQuotationBuf buf;
    buf.push(krv::DT_INT, "flag");
    buf.push(krv::DT_STRING, "note");
    EXPECT_NE(krvtest::errorOf([&] { buf.push(DOUBLE_ARRAY, "sig"); }), "<no error>");  // only "signal" takes arrays
    buf.push(DOUBLE_ARRAY, "signal");
    krv::VectorSP signal = bttest::arrayColumn(krvtest::doubles({1, 2, 3}), {1, 2, 0});
    krv::VectorSP flags = krvtest::ints({7, 8, 9});
    krv::VectorSP notes = krvtest::strings({"a", "b", "c"});
    buf.cache(flags, 0, 3, 0);
    buf.cache(notes, 0, 3, 1);
    buf.cache(signal, 0, 3, 2);
    QuotationBuffer buffer;
    buffer.setSchema({"symbol"}, {krv::DT_STRING}, false);
    buffer.extraNames = {"flag", "note", "signal"};
    buffer.extraTypes = {krv::DT_INT, krv::DT_STRING, DOUBLE_ARRAY};
    MsgDict store;
    store.init(buffer, false, false);
    store.expand();
    store.setExtendColumns(buf, 1, 1, 1);
    const krv::DictionarySP& d = store.msgDicts[0];
    EXPECT_EQ(valueText(d, "flag"), "8");
    EXPECT_EQ(valueText(d, "note"), "b");
    EXPECT_EQ(d->get(krv::ConstantSP(new krv::String("signal")))->size(), 2);
    // Pointed at non-extra columns, the copy refuses the type with its index.
    MsgDict wrong;
    wrong.init({"symbol", "t", "flag", "note", "signal"},
               {krv::DT_STRING, krv::DT_TIMESTAMP, krv::DT_INT, krv::DT_STRING, DOUBLE_ARRAY});
    wrong.extendColCount = 3;
    wrong.expand();
    EXPECT_EQ(krvtest::errorOf([&] { wrong.setExtendColumns(buf, 1, 0, 0); }),
              "[PLUGIN::BACKTEST] Invalid type extend column 1.");
}
