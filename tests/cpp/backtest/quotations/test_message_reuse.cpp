// Message cells (array rows, the stock symbolSource) across batches: the store
// refills the values its dictionaries hold, while a value a strategy took out
// of a message, or put in their place, stays as it was. JIT instances are
// overwritten by the next batch, their arrays with them.
#include <gtest/gtest.h>

#include <functional>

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

// The value a message holds under `name`, seen through the dictionary's entry
// views, which hand nothing over.
krv::ConstantSP entryOf(const krv::DictionarySP& d, const std::string& name) {
    return d->entryValue(d->entrySlotOf(*key(name)));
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
        // Read through the entry views: the check hands nothing over.
        auto expectRow = [&](int row) {
            for (const std::string& name : cells)
                EXPECT_EQ(entryOf(d, name)->getString(), rowText(b, name, row))
                    << c.member << " " << name << " row " << row;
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

        // A value never read out of the message (seen here through the
        // dictionary's entry views, which hand nothing over) takes the next row
        // in place.
        store.getWrapperDict(true);
        const krv::Constant* third = entryOf(d, cells[2]).get();
        c.build(store, b.sources, "A", 4, 4);
        expectRow(4);
        EXPECT_EQ(entryOf(d, cells[2]).get(), third) << c.member;
    }
}

// Every way of reading a value out of a message hands it over: what was read
// keeps the row it had, and the message shows the next row in new values.
TEST(MessageCells, EveryReadHandsTheValueOver) {
    const qtest::BuilderCase c = cellCases()[0];  // stock snapshot, data type 1
    using Read = std::function<std::vector<krv::ConstantSP>(const krv::DictionarySP&)>;
    const std::vector<std::pair<const char*, Read>> reads = {
        {"get", [](const krv::DictionarySP& d) { return std::vector<krv::ConstantSP>{d->get(key("bidPrice"))}; }},
        {"getMember",
         [](const krv::DictionarySP& d) { return std::vector<krv::ConstantSP>{d->getMember(key("bidPrice"))}; }},
        {"values",
         [](const krv::DictionarySP& d) {
             const krv::ConstantSP all = d->values();
             std::vector<krv::ConstantSP> out;
             // The cells (scalar columns are rewritten in place in every message).
             for (krv::INDEX i = 0; i < all->size(); ++i)
                 if (all->get(i)->isVector()) out.push_back(all->get(i));
             EXPECT_GE(out.size(), 4u);
             return out;
         }},
        {"getValue",
         [](const krv::DictionarySP& d) {
             const krv::ConstantSP copy = d->getValue();
             return std::vector<krv::ConstantSP>{copy->get(key("bidPrice")), copy->get(key("offerQty"))};
         }},
    };
    for (const auto& read : reads) {
        BoundCase b(c, 3);
        MsgDict store;
        store.init(b.buffer, false, false);
        store.expand();
        const krv::DictionarySP d = store.msgDicts[0];
        c.build(store, b.sources, "A", 1, 1);
        store.getWrapperDict(true);
        const std::vector<krv::ConstantSP> taken = read.second(d);
        std::vector<std::string> texts;
        for (const krv::ConstantSP& v : taken) texts.push_back(v->getString());
        c.build(store, b.sources, "A", 2, 2);
        for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i]->getString(), texts[i]) << read.first;
        EXPECT_EQ(textAt(d, "bidPrice"), rowText(b, "bidPrice", 2)) << read.first;
        EXPECT_EQ(textAt(d, "offerQty"), rowText(b, "offerQty", 2)) << read.first;
        EXPECT_NE(rowText(b, "bidPrice", 1), rowText(b, "bidPrice", 2));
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
    const krv::Constant* first = nullptr;
    for (int row = 1; row <= 4; ++row) {
        c.build(store, b.sources, "A", row, row);
        store.getWrapperDict(true);
        // Read without handing it over: the same value takes every row.
        const krv::ConstantSP v = entryOf(d, "bidPrice");
        if (first == nullptr) first = v.get();
        EXPECT_EQ(v.get(), first) << row;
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
                EXPECT_EQ(instance.getAttribute(pool.msgClass->getAttributeIndex(name)).toConstantSP(false)->getString(),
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
