// Message cells (array rows, the stock symbolSource) across batches: the store
// refills the values its dictionaries hold, while a value a strategy kept, or
// put in their place, stays as it was.
#include <gtest/gtest.h>

#include "backtest/quotations/builder_fixtures.h"
#include "krv/array_vector.h"

using namespace krv::BacktestPlugin;
using qtest::BoundCase;
using qtest::textAt;

namespace {

krv::ConstantSP key(const std::string& name) { return krv::ConstantSP(new krv::String(name)); }

// The builder cases whose messages carry table cells.
std::vector<qtest::BuilderCase> cellCases() {
    std::vector<qtest::BuilderCase> out;
    for (const qtest::BuilderCase& c : qtest::builderCases()) {
        const std::string member = c.member;
        if (member.find("Snapshot") != std::string::npos && member.find("Tick") == std::string::npos)
            out.push_back(c);
    }
    return out;
}

// The message columns that are cells of the case's table.
std::vector<std::string> cellColumns(const BoundCase& b) {
    std::vector<std::string> out;
    for (int k = 1; k < b.table->columns(); ++k) {
        const krv::ConstantSP col = b.table->getColumn(k);
        if (col->isArrayVector()) out.push_back(b.table->getColumnName(k));
    }
    return out;
}

std::string rowText(const BoundCase& b, const std::string& name, int row) {
    return b.table->getColumn(b.table->getColumnIndex(name))->get(row)->getString();
}

}  // namespace

TEST(MessageCells, KeptValuesStayAndTheMessageShowsTheLaterRow) {
    for (const qtest::BuilderCase& c : cellCases()) {
        BoundCase b(c, 5);
        MsgDict store;
        store.init(b.buffer, c.frequency, false);
        store.expand();
        const std::vector<std::string> cells = cellColumns(b);
        ASSERT_GE(cells.size(), 4u) << c.member;
        const krv::DictionarySP d = store.msgDicts[0];
        auto expectRow = [&](int row) {
            for (const std::string& name : cells)
                EXPECT_EQ(textAt(d, name), rowText(b, name, row)) << c.member << " " << name << " row " << row;
        };

        // The strategy keeps an array of the first message.
        c.build(store, b.sources, "A", 1, 1);
        store.getWrapperDict(true);
        const krv::ConstantSP kept = d->get(key(cells[0]));
        c.build(store, b.sources, "A", 2, 2);
        expectRow(2);
        EXPECT_EQ(kept->getString(), rowText(b, cells[0], 1)) << c.member;

        // It puts its own value in place of another one and keeps the one it replaced.
        store.getWrapperDict(true);
        const krv::ConstantSP replaced = d->get(key(cells[1]));
        const krv::ConstantSP own = krvtest::doubles({42});
        d->set(key(cells[1]), own);
        c.build(store, b.sources, "A", 3, 3);
        expectRow(3);
        EXPECT_EQ(replaced->getString(), rowText(b, cells[1], 2)) << c.member;
        EXPECT_EQ(own->getString(), krvtest::doubles({42})->getString()) << c.member;

        // Nobody else holds the dictionary's values: the next row is written into them.
        store.getWrapperDict(true);
        const krv::Constant* third = d->get(key(cells[2])).get();
        c.build(store, b.sources, "A", 4, 4);
        expectRow(4);
        EXPECT_EQ(d->get(key(cells[2])).get(), third) << c.member;
    }
}

TEST(MessageCells, ArraysOfChangingLengthsAndNulls) {
    const qtest::BuilderCase c = cellCases()[0];  // stock snapshot, data type 1
    BoundCase b(c, 5);
    auto& bid = static_cast<krv::FastArrayVector&>(*b.table->getColumn(b.table->getColumnIndex("bidPrice")));
    const krv::ConstantSP nullCell = krvtest::doubles({1.5, krv::NULL_DOUBLE, 2.5});
    ASSERT_TRUE(bid.set(1, nullCell));
    ASSERT_TRUE(bid.set(2, krvtest::doubles({})));
    ASSERT_TRUE(bid.set(3, krvtest::doubles({1, 2, 3, 4, 5, 6, 7})));
    ASSERT_TRUE(bid.set(4, krvtest::doubles({9})));
    b.sources.stock.setDataSource(b.config, b.mode, b.table, b.buffer);
    MsgDict store;
    store.init(b.buffer, false, false);
    store.expand();
    const krv::DictionarySP d = store.msgDicts[0];
    const std::vector<int> sizes = {3, 0, 7, 1};
    for (int row = 1; row <= 4; ++row) {
        c.build(store, b.sources, "A", row, row);
        store.getWrapperDict(true);
        const krv::ConstantSP v = d->get(key("bidPrice"));
        ASSERT_EQ(v->size(), sizes[row - 1]) << row;
        EXPECT_EQ(v->getString(), bid.get(row)->getString()) << row;
        EXPECT_EQ(static_cast<krv::Vector&>(*v).getNullFlag(), row == 1) << row;
        EXPECT_EQ(textAt(d, "symbolSource"), rowText(b, "symbolSource", row)) << row;
    }
}

TEST(MessageCells, ARemovedOrAddedKeyIsWrittenAsTheStoreDoesForANewMessage) {
    const qtest::BuilderCase c = cellCases()[0];
    BoundCase b(c, 4);
    MsgDict store;
    store.init(b.buffer, false, false);
    store.expand();
    const krv::DictionarySP d = store.msgDicts[0];
    c.build(store, b.sources, "A", 1, 1);
    store.getWrapperDict(true);
    ASSERT_TRUE(d->remove(key("bidQty")));
    c.build(store, b.sources, "A", 2, 2);
    EXPECT_EQ(textAt(d, "bidQty"), rowText(b, "bidQty", 2));
    store.getWrapperDict(true);
    d->set(key("note"), key("kept"));
    c.build(store, b.sources, "A", 3, 3);
    EXPECT_EQ(textAt(d, "bidQty"), rowText(b, "bidQty", 3));
    EXPECT_EQ(textAt(d, "offerPrice"), rowText(b, "offerPrice", 3));
    EXPECT_EQ(textAt(d, "note"), "kept");
}

TEST(MessageCells, HandOverKeysOfAnyLength) {
    const qtest::BuilderCase c = cellCases()[0];
    BoundCase b(c, 3);
    MsgDict store;
    store.init(b.buffer, false, false);
    store.expand();
    store.expand();
    const std::string longName = "A_SYMBOL_LONGER_THAN_ANY_SHORT_TEXT.XSHG";
    c.build(store, b.sources, longName, 1, 1);
    c.build(store, b.sources, "B", 2, 2);
    const krv::DictionarySP wrapper = store.getWrapperDict(true);
    ASSERT_EQ(wrapper->size(), 2);
    EXPECT_EQ(wrapper->get(key(longName)).get(), store.msgDicts[0].get());
    EXPECT_EQ(wrapper->get(key("B")).get(), store.msgDicts[1].get());
    krv::DictionarySP into = krv::Util::createDictionary(krv::DT_STRING, nullptr, krv::DT_ANY, nullptr);
    c.build(store, b.sources, "C", 1, 1);
    store.setAssetWrapperDict(into);
    EXPECT_EQ(into->get(key("C")).get(), store.msgDicts[0].get());
    EXPECT_EQ(textAt(store.msgDicts[0], "symbol"), "C");
}

TEST(MessageCells, JITInstancesKeepWhatAStrategyHolds) {
    for (const qtest::BuilderCase& c : cellCases()) {
        if (!c.buildJIT) continue;
        BoundCase b(c, 4);
        SnapshotJITMsgInstances pool;
        pool.init(b.buffer, c.frequency, "JITSnapshotMsg");
        const std::vector<std::string> cells = cellColumns(b);
        const int first = pool.msgClass->getAttributeIndex(cells[0]);
        const int second = pool.msgClass->getAttributeIndex(cells[1]);
        krv::Vortan::JITKalvInstance& instance = *pool.instances[0];
        auto expectRow = [&](int row) {
            for (const std::string& name : cells)
                EXPECT_EQ(instance.getAttributeValue(pool.msgClass->getAttributeIndex(name))->getString(),
                          rowText(b, name, row))
                    << c.member << " " << name << " row " << row;
        };

        c.buildJIT(pool, b.sources, "A", 1, 1);
        pool.count = 0;
        const krv::ConstantSP kept = instance.getAttributeValue(first);
        c.buildJIT(pool, b.sources, "A", 2, 2);
        pool.count = 0;
        expectRow(2);
        EXPECT_EQ(kept->getString(), rowText(b, cells[0], 1)) << c.member;

        const krv::Constant* held = instance.getAttribute(second).getObjectPointer();
        c.buildJIT(pool, b.sources, "A", 3, 3);
        expectRow(3);
        EXPECT_EQ(instance.getAttribute(second).getObjectPointer(), held) << c.member;
    }
}
