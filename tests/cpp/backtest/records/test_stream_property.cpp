// The stream of the records benchmark, small, through the position classes
// and through the flat books by hand: every counter and closing result agrees.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Derivatives/PositionFutures.h"
#include "Stock/PositionStock.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "records_stream.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// Replays one generated order stream in step through the position classes and the flat books, and
// compares the two. A day runs in a fixed order: reserve the closes, fill the orders one by one,
// compare both sides of each symbol, then change the day in both. A closing result is compared at
// once with what the flat fill returned, while the counters wait for the end of the day. The stock
// test keeps one object per symbol for both sides, the futures test one per symbol and side.
constexpr int SYMBOLS = 20;

std::string symbolName(int i) { return std::to_string(600000 + i) + ".XSHG"; }

// Values are compared exactly, doubles included, so both implementations must do the same
// arithmetic in the same order. The quantities are passed by position and share one type, so two
// swapped arguments would still compile.
void expectSide(const rectest::FlatSide& flat, long long unfinished, long long position, long long lastDay,
                long long todayOpen, double todayOpenValue, long long todayClose, double todayCloseValue,
                long long totalOpen, double totalOpenValue, const std::string& where) {
    EXPECT_EQ(unfinished, flat.unfinishedCloseQty) << where;
    EXPECT_EQ(position, flat.positionQty) << where;
    EXPECT_EQ(lastDay, flat.lastDayQty) << where;
    EXPECT_EQ(todayOpen, flat.todayOpenQty) << where;
    EXPECT_EQ(todayOpenValue, flat.todayOpenValue) << where;
    EXPECT_EQ(todayClose, flat.todayCloseQty) << where;
    EXPECT_EQ(todayCloseValue, flat.todayCloseValue) << where;
    EXPECT_EQ(totalOpen, flat.totalOpenQty) << where;
    EXPECT_EQ(totalOpenValue, flat.totalOpenValue) << where;
}

}  // namespace

TEST(RecordsStream, StockPositionsAgreeWithTheFlatBooks) {
    auto stream = rectest::generateStream(SYMBOLS, 4, 600, 7);
    rectest::FlatBooks<false> flat(SYMBOLS);
    std::vector<std::unique_ptr<StockPosition>> positions;
    PriceBook lastPrices;
    for (int i = 0; i < SYMBOLS; ++i) {
        positions.emplace_back(new StockPosition(symbolName(i)));
        lastPrices[symbolName(i)] = 10;
    }
    int day = 0;
    for (const rectest::StreamDay& orders : stream) {
        // The closes of the whole day are reserved before the first fill, so reservations of
        // several orders on one side stand open together. The flat books are given each order
        // here, the positions only the closes.
        for (const rectest::StreamOrder& o : orders) {
            flat.reserve(o);
            if (o.close) positions[o.symbol]->increaseUnfinishedCloseNum(o.qty, o.isLong);
        }
        for (const rectest::StreamOrder& o : orders) {
            double expected = flat.fill(o);
            StockPosition& p = *positions[o.symbol];
            if (!o.close) {
                p.addOpenTrade(o.isLong, o.qty, o.price);
                continue;
            }
            // The reservation of this order is taken back before its shares are closed, so a fully
            // filled day leaves no reservation of its own behind.
            p.decreaseUnfinishedCloseNum(o.qty, o.isLong);
            // A wrong result would spoil later comparisons too, so the test stops at the first one
            // and names the day, counted from 0.
            ASSERT_EQ(p.addCloseTrade(o.isLong, o.qty, o.price), expected) << "day " << day;
        }
        for (int i = 0; i < SYMBOLS; ++i)
            for (bool isLong : {true, false}) {
                const StockPositionSide& s = isLong ? positions[i]->getData().longSide : positions[i]->getData().shortSide;
                expectSide(flat.side(i, isLong), s.unfinishedCloseQty, s.positionQty, s.lastDayQty, s.todayOpenQty,
                           s.todayOpenValue, s.todayCloseQty, s.todayCloseValue, s.totalOpenQty, s.totalOpenValue,
                           "stock " + std::to_string(i));
                EXPECT_EQ(positions[i]->lots(isLong).lotCount(), flat.lots(i, isLong));
            }
        // The day changes only after the comparison, while the counters of today still hold the
        // trades just filled.
        flat.dayChange();
        for (auto& p : positions) p->updateDate(lastPrices);
        ++day;
    }
}

TEST(RecordsStream, FuturesPositionsAgreeWithTheFlatBooks) {
    auto stream = rectest::generateStream(SYMBOLS, 4, 600, 11);
    // The same 300 and 1 go to the futures positions below as multiplier and tradeUnit. Change
    // them together, because open and close values are compared exactly.
    rectest::FlatBooks<true> flat(SYMBOLS, 300, 1);
    DictionarySP refs = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    for (int i = 0; i < SYMBOLS; ++i) {
        DictionarySP entry = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        entry->set(new String("multiplier"), new Double(300));
        entry->set(new String("marginRatio"), new Double(0.12));
        entry->set(new String("tradeUnit"), new Double(1));
        entry->set(new String("commission"), new Double(0.00005));
        entry->set(new String("deliveryCommissionMode"), new Int(2));
        refs->set(new String(symbolName(i)), entry);
    }
    // A futures position takes no side when it reserves or opens, so longs and shorts are separate
    // objects and the order's side picks the vector.
    std::vector<std::unique_ptr<FuturePosition>> longs, shorts;
    for (int i = 0; i < SYMBOLS; ++i) {
        longs.emplace_back(new FuturePosition(symbolName(i), refs));
        shorts.emplace_back(new FuturePosition(symbolName(i), refs));
    }
    for (const rectest::StreamDay& orders : stream) {
        for (const rectest::StreamOrder& o : orders) {
            flat.reserve(o);
            if (o.close) (o.isLong ? longs : shorts)[o.symbol]->reserveClose(o.qty);
        }
        for (const rectest::StreamOrder& o : orders) {
            double expected = flat.fill(o);
            FuturePosition& p = *(o.isLong ? longs : shorts)[o.symbol];
            if (!o.close) {
                p.openPosition(o.price, o.qty);
                continue;
            }
            p.releaseClose(o.qty);
            ASSERT_EQ(p.closePosition(o.price, o.qty, o.isLong, false), expected);
        }
        for (int i = 0; i < SYMBOLS; ++i)
            for (bool isLong : {true, false}) {
                const FuturePosition& p = *(isLong ? longs : shorts)[i];
                const rectest::FlatSide& f = flat.side(i, isLong);
                expectSide(f, p.unfinishedCloseQty(), p.positionQty(), p.lastDayQty(), p.todayOpenQty(), p.todayOpenValue(),
                           p.todayCloseQty(), p.todayCloseValue(), p.totalOpenQty(), p.totalOpenValue(),
                           "futures " + std::to_string(i));
                // The futures books also carry a position value, which expectSide does not cover.
                EXPECT_EQ(p.positionValue(), f.positionValue);
            }
        flat.dayChange();
        for (auto& p : longs) p->updateDate();
        for (auto& p : shorts) p->updateDate();
    }
}
