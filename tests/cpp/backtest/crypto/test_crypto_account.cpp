// The crypto account alone, without an engine: a spot and a futures account
// over small fixtures take orders, book partial and final fills, cancel,
// settle funding and a day, report their value, and book a router fill
// (doubles) and a decimal engine's fill (Fill::decimals) as bookTrade books
// the exact figures.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Crypto/CryptoTradingAccount.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

Dec dec(long long whole, long long hundredMillionths = 0) {
    return Dec::fromRaw(static_cast<int128>(whole) * 100000000 + hundredMillionths);
}

// Reference terms as the backtester sets them: fees on value (mode 2).
void addTerms(CryptoTradingAccount& account, const std::string& symbol, Dec multiplier, Dec marginRatio) {
    Security& s = account.addSecurity(symbol);
    s.multiplier = multiplier;
    s.marginFactor = marginRatio * multiplier;
    s.makerRate = Dec::fromRaw(20000);  // 0.0002
    s.takerRate = Dec::fromRaw(50000);  // 0.0005
    s.reserveRate = s.takerRate;
    s.qtyFeeFactor = Dec(0);
    s.valueFeeFactor = multiplier;
}

SecurityOrder order(bool longSide, bool opening, Dec qty, Dec price) {
    SecurityOrder o;
    o.longSide = longSide;
    o.opening = opening;
    o.quantity = qty;
    o.price = price;
    return o;
}

// Takes an order as the engine does: prepared, then held back.
bool take(CryptoTradingAccount& account, long long id, const std::string& symbol, SecurityOrder o) {
    if (!account.prepareOrder(symbol, o)) return false;
    account.commitOrder(id, symbol, o);
    return true;
}

TEST(CryptoAccount, EntersItselfInTheTableWithItsModels) {
    EngineCapabilities table;
    CryptoTradingAccount futures(table, CRYPTO_FUTURES);
    EXPECT_EQ(table.account, &futures);
    EXPECT_EQ(futures.name(), "futures");
    EXPECT_EQ(&futures.rules(), &cryptoRules());
    EXPECT_TRUE(futures.settlement().settlesFunding());
    EXPECT_EQ(futures.settlement().sellableAfterDays(), 0);
    EXPECT_EQ(futures.maintenanceMarginRate(), Dec::fromRaw(75000000));
    const CryptoTradingAccount spot(CRYPTO_SPOT);
    EXPECT_EQ(spot.name(), "spot");
    EXPECT_FALSE(spot.settlement().settlesFunding());
    EXPECT_EQ(spot.maintenanceMarginRate(), Dec(0));
    EXPECT_EQ(CryptoTradingAccount(CRYPTO_OPTION).name(), "option");

    addTerms(futures, "BTCUSDT", dec(10), Dec::fromRaw(10000000));  // x10, 10% margin
    const std::string symbol = "BTCUSDT";
    // Fees: value x multiplier x rate; the double view agrees.
    EXPECT_EQ(futures.fees().fillFee(symbol, SecurityData{dec(2), dec(100)}, true), dec(1));
    EXPECT_EQ(futures.fees().fillFee(symbol, SecurityData{dec(2), dec(100)}, false), Dec::fromRaw(40000000));
    FeeBasis basis;
    basis.symbol = &symbol;
    basis.qty = 2;
    basis.amount = 200;
    EXPECT_DOUBLE_EQ(futures.fees().fee(basis), 1.0);
    // Margin: (q x p) x ratio x multiplier.
    EXPECT_EQ(futures.margins().margin(symbol, dec(2), dec(100)), dec(200));
    MarginBasis margin;
    margin.symbol = &symbol;
    margin.qty = 2;
    margin.price = 100;
    EXPECT_DOUBLE_EQ(futures.margins().margin(margin), 200.0);
    // An order's traded part alone does not tell a crypto fee.
    EXPECT_EQ(krvtest::errorOf([&] { futures.fee(GeneralOrderInfo()); }),
              "[PLUGIN::BACKTEST] Not implement function computeTotalFee in current strategy.");
}

TEST(CryptoAccount, SpotBooksPartialAndFinalFillsCancelsAndSettlesADay) {
    CryptoTradingAccount spot(CRYPTO_SPOT);
    addTerms(spot, "ETH", dec(1), Dec(0));
    spot.setCash(dec(1000));
    spot.setTradeDate(20000);
    ASSERT_EQ(spot.updatePrice("ETH", dec(100)), 0);
    // Buy 4 at 100: 400 and the fee estimate (400 x 0.0005) held back.
    ASSERT_TRUE(take(spot, 1, "ETH", order(true, true, dec(4), dec(100))));
    EXPECT_EQ(spot.cash(), dec(1000) - dec(400) - Dec::fromRaw(20000000));
    EXPECT_EQ(spot.reservedCash(), dec(400) + Dec::fromRaw(20000000));
    // More than the cash left is refused before anything is held back.
    EXPECT_FALSE(take(spot, 2, "ETH", order(true, true, dec(6), dec(100))));
    // A partial fill at 99, taking liquidity, then the rest at 98 as maker.
    FillResult first = spot.bookTrade(1, "ETH", true, SecurityData{dec(1), dec(99)}, true);
    EXPECT_TRUE(first.cashOk);
    EXPECT_EQ(first.fee, Dec::fromRaw(4950000));  // 99 x 0.0005
    spot.bookTrade(1, "ETH", true, SecurityData{dec(3), dec(98)}, false);
    spot.retireOrder(1, "ETH");
    const Security& eth = spot.security("ETH");
    EXPECT_EQ(eth.longPosition, dec(4));
    EXPECT_EQ(eth.todayLongVolume, dec(4));
    EXPECT_EQ(spot.totals().fees, -(Dec::fromRaw(4950000) + Dec::fromRaw(5880000)));
    // Sell 4 at 120, cancelled after 1: the rest is available again.
    ASSERT_TRUE(take(spot, 3, "ETH", order(true, false, dec(4), dec(120))));
    EXPECT_EQ(eth.longAvailable, dec(0));
    spot.bookTrade(3, "ETH", false, SecurityData{dec(1), dec(120)}, true);
    spot.cancelOrder(3, "ETH");
    EXPECT_EQ(eth.longPosition, dec(3));
    EXPECT_EQ(eth.longAvailable, dec(3));
    // The sale closes the oldest lot (1 at 99); every fee counts against the profit.
    EXPECT_EQ(spot.totals().realizedPnl,
              dec(21) - Dec::fromRaw(4950000) - Dec::fromRaw(5880000) - Dec::fromRaw(6000000));
    // The value: cash, what filled orders still hold back, the market value at the last price.
    spot.updatePrice("ETH", dec(110));
    const AccountValue worth = spot.value(DayPrices{});
    EXPECT_DOUBLE_EQ(worth.marketValue, 330.0);
    EXPECT_DOUBLE_EQ(worth.cash, spot.cash().toDouble());
    EXPECT_DOUBLE_EQ(worth.frozenCash, spot.reservedCash().toDouble());
    EXPECT_DOUBLE_EQ(worth.totalEquity, spot.equity(dec(1000)).totalEquity.toDouble());
    EXPECT_DOUBLE_EQ(worth.margin, 0.0);
    // The day's close: one record a security, today's volumes start again.
    spot.settleDay(DayPrices{20000, nullptr, true});
    ASSERT_EQ(eth.positionHistory.size(), 1u);
    EXPECT_EQ(eth.positionHistory[0].tradeDate, 20000);
    EXPECT_EQ(eth.positionHistory[0].todayLongVolume, dec(4));
    EXPECT_EQ(eth.todayLongVolume, dec(0));
    // The end: what the filled orders still held back comes back to cash.
    const Dec before = spot.cash() + spot.reservedCash();
    spot.releaseOrders();
    EXPECT_EQ(spot.cash(), before);
    EXPECT_EQ(spot.reservedCash(), dec(0));
}

TEST(CryptoAccount, FuturesHoldMarginPayFundingAndBreachMaintenance) {
    CryptoTradingAccount futures(CRYPTO_FUTURES);
    addTerms(futures, "PERP", dec(1), Dec::fromRaw(10000000));  // 10% margin
    Security& perp = futures.addSecurity("PERP");
    FundingRate rate;
    rate.settlementTime = 1000;
    rate.lastFundingRate = Dec::fromRaw(100000);  // 0.001: longs pay
    perp.fundingRates = {rate, rate};
    perp.fundingRates[0].settlementTime = 10;
    futures.setCash(dec(100));
    futures.updatePrice("PERP", dec(100));
    ASSERT_TRUE(take(futures, 1, "PERP", order(true, true, dec(5), dec(100))));
    futures.bookTrade(1, "PERP", true, SecurityData{dec(5), dec(100)}, true);
    futures.retireOrder(1, "PERP");
    EXPECT_EQ(futures.totals().margin, -dec(50));
    EXPECT_DOUBLE_EQ(futures.value(DayPrices{}).margin, 50.0);
    // The first quote of the run skips the funding before it; the next is paid.
    futures.skipSettlement(100);
    const Dec cash = futures.cash();
    EXPECT_TRUE(futures.checkSettlement(1000));
    EXPECT_EQ(futures.cash(), cash - Dec::fromRaw(50000000));  // 5 x 100 x 0.001
    EXPECT_EQ(futures.totals().funding, -Dec::fromRaw(50000000));
    // Cash plus floating profit must stay above 75% of the margin held:
    // at 90 (loss 50, margin 45) it does, at 80 (loss 100, margin 40) not.
    EXPECT_FALSE(futures.maintenanceBreached());
    futures.updatePrice("PERP", dec(90));
    EXPECT_EQ(futures.totals().floatingPnl, -dec(50));
    EXPECT_EQ(futures.totals().margin, -dec(45));
    EXPECT_FALSE(futures.maintenanceBreached());
    EXPECT_EQ(futures.updatePrice("PERP", dec(80)), 0);
    EXPECT_EQ(futures.totals().floatingPnl, -dec(100));
    EXPECT_TRUE(futures.maintenanceBreached());
}

// A router fill (doubles) books as the matching engine's decimals do.
TEST(CryptoAccount, RouterFillsBookAsExactDecimalFills) {
    std::mt19937 random(7);
    for (int run = 0; run < 50; ++run) {
        CryptoTradingAccount viaRouter(CRYPTO_FUTURES), exact(CRYPTO_FUTURES);
        for (CryptoTradingAccount* a : {&viaRouter, &exact}) {
            addTerms(*a, "F", dec(1), Dec::fromRaw(5000000));
            a->setCash(dec(1000000));
            a->updatePrice("F", dec(50));
        }
        long long id = 0;
        for (int step = 0; step < 20; ++step) {
            const bool opening = step < 4 || random() % 2 == 0;
            const bool longSide = random() % 2 == 0;
            const long long qty = 1 + static_cast<long long>(random() % 5);
            const long long cents = 4000 + static_cast<long long>(random() % 2000);
            const Dec price = Dec::fromRaw(static_cast<int128>(cents) * 1000000);
            const Dec available = exact.security("F").longAvailable;
            const Dec shortAvailable = exact.security("F").shortAvailable;
            if (!opening && (longSide ? available : shortAvailable) < dec(qty)) continue;
            ++id;
            ASSERT_TRUE(take(viaRouter, id, "F", order(longSide, opening, dec(qty), price)));
            ASSERT_TRUE(take(exact, id, "F", order(longSide, opening, dec(qty), price)));
            Fill fill;
            fill.orderId = id;
            fill.symbol = "F";
            fill.direction = static_cast<Direction>(opening ? (longSide ? 1 : 2) : (longSide ? 3 : 4));
            fill.orderStatus = OrderStatus::FILLED;
            fill.tradeQty = qty;
            fill.tradePrice = static_cast<double>(cents) / 100;
            GeneralOrderInfo record;
            const BookedFill booked = viaRouter.bookFill(fill, record);
            const FillResult result = exact.bookTrade(id, "F", opening, SecurityData{dec(qty), price}, false);
            exact.retireOrder(id, "F");
            EXPECT_DOUBLE_EQ(booked.fee, result.fee.toDouble());
        }
        EXPECT_EQ(viaRouter.cash(), exact.cash());
        EXPECT_EQ(viaRouter.totals().realizedPnl, exact.totals().realizedPnl);
        EXPECT_EQ(viaRouter.totals().margin, exact.totals().margin);
        EXPECT_EQ(viaRouter.security("F").longPosition, exact.security("F").longPosition);
        EXPECT_EQ(viaRouter.security("F").shortPosition, exact.security("F").shortPosition);
    }
    // A cancellation through the router gives the reservation back.
    CryptoTradingAccount spot(CRYPTO_SPOT);
    addTerms(spot, "S", dec(1), Dec(0));
    spot.setCash(dec(100));
    ASSERT_TRUE(take(spot, 1, "S", order(true, true, dec(1), dec(50))));
    Fill cancel;
    cancel.orderId = 1;
    cancel.symbol = "S";
    cancel.direction = static_cast<Direction>(1);
    cancel.orderStatus = OrderStatus::CANCELLED;
    GeneralOrderInfo record;
    EXPECT_EQ(spot.bookFill(cancel, record).fee, 0.0);
    EXPECT_EQ(spot.cash(), dec(100));
}

}  // namespace

namespace {

// A report of the crypto matching engine as its engine hands it over: the
// exact figures at `scale`, the doubles left 0.
Fill decimalFill(long long id, const std::string& symbol, int direction, OrderStatus status, int128 qty,
                 int128 price, int scale, bool taker) {
    Fill fill;
    fill.orderId = id;
    fill.symbol = symbol;
    fill.direction = static_cast<Direction>(direction);
    fill.orderStatus = status;
    fill.decimals.scale = scale;
    fill.decimals.tradeQty = qty;
    fill.decimals.tradePrice = price;
    fill.tradeRole = taker ? 2 : 1;
    return fill;
}

}  // namespace

// A decimal engine's fill (fractional quantities, in parts, as maker or
// taker, opening and closing, cancelled part-way) books through
// checkFill/bookFill exactly as bookTrade books its figures, on random
// orders, with the figures given at the ledger's scale or at a coarser one.
TEST(CryptoAccount, DecimalFillsBookAsBookTradeDoes) {
    std::mt19937 random(11);
    for (int run = 0; run < 40; ++run) {
        const AccountType type = run % 2 == 0 ? CRYPTO_SPOT : CRYPTO_FUTURES;
        const int scale = run % 4 < 2 ? 8 : 4;
        const int128 unit = scale == 8 ? 1 : 10000;  // one unit of `scale` at the ledger's 8 places
        CryptoTradingAccount viaFill(type), exact(type);
        for (CryptoTradingAccount* a : {&viaFill, &exact}) {
            addTerms(*a, "F", dec(1), Dec::fromRaw(5000000));
            a->setCash(dec(1000000));
            a->updatePrice("F", dec(50));
        }
        GeneralOrderInfo unread;
        for (long long id = 1; id <= 25; ++id) {
            const bool opening = id <= 4 || random() % 2 == 0;
            const bool longSide = type == CRYPTO_SPOT || random() % 2 == 0;
            const int direction = opening ? (longSide ? 1 : 2) : (longSide ? 3 : 4);
            // Up to 3 units with `scale` places, at 40 to 60 with `scale` places.
            const int128 qty = 1 + static_cast<int128>(random() % (scale == 8 ? 300000000 : 30000));
            const int128 price = (scale == 8 ? 4000000000LL : 400000) + static_cast<int128>(random() % 2000000);
            const Dec ledgerQty = Dec::fromRaw(qty * unit);
            const Dec ledgerPrice = Dec::fromRaw(price * unit);
            if (!opening && (longSide ? exact.security("F").longAvailable : exact.security("F").shortAvailable) <
                                ledgerQty)
                continue;
            ASSERT_TRUE(take(viaFill, id, "F", order(longSide, opening, ledgerQty, ledgerPrice)));
            ASSERT_TRUE(take(exact, id, "F", order(longSide, opening, ledgerQty, ledgerPrice)));
            // In one to three parts; a cancel may end it after the first.
            const int parts = 1 + static_cast<int>(random() % 3);
            const bool cancelled = parts > 1 && random() % 3 == 0;
            int128 left = qty;
            for (int part = 1; part <= parts; ++part) {
                const bool last = part == parts;
                if (!last && left < 2) break;
                const int128 piece =
                    last ? left : 1 + static_cast<int128>(random() % static_cast<unsigned>(left - 1));
                left -= piece;
                const bool taker = random() % 2 == 0;
                const OrderStatus status = last && left == 0 ? OrderStatus::FILLED : OrderStatus::PARTIAL;
                const Fill fill = decimalFill(id, "F", direction, status, piece, price, scale, taker);
                viaFill.checkFill(fill, nullptr, true);
                const SecurityData trade = viaFill.tradeOf(fill);
                ASSERT_EQ(trade.qty, Dec::fromRaw(piece * unit));
                ASSERT_EQ(trade.price, ledgerPrice);
                const BookedFill booked = viaFill.bookFill(fill, unread);
                const FillResult result = exact.bookTrade(id, "F", opening, trade, taker);
                if (status == OrderStatus::FILLED) exact.retireOrder(id, "F");
                EXPECT_EQ(viaFill.lastBooking().result.fee, result.fee);
                EXPECT_EQ(viaFill.lastBooking().trade.qty, trade.qty);
                EXPECT_EQ(viaFill.lastBooking().result.cashOk, result.cashOk);
                EXPECT_DOUBLE_EQ(booked.fee, result.fee.toDouble());
                if (cancelled && part == 1) {
                    viaFill.bookFill(decimalFill(id, "F", direction, OrderStatus::CANCELLED, 0, 0, scale, false),
                                     unread);
                    exact.cancelOrder(id, "F");
                    break;
                }
            }
        }
        EXPECT_EQ(viaFill.cash(), exact.cash()) << run;
        EXPECT_EQ(viaFill.reservedCash(), exact.reservedCash()) << run;
        EXPECT_EQ(viaFill.totals().realizedPnl, exact.totals().realizedPnl) << run;
        EXPECT_EQ(viaFill.totals().margin, exact.totals().margin) << run;
        EXPECT_EQ(viaFill.security("F").longPosition, exact.security("F").longPosition) << run;
        EXPECT_EQ(viaFill.security("F").shortPosition, exact.security("F").shortPosition) << run;
        EXPECT_EQ(viaFill.security("F").longAvailable, exact.security("F").longAvailable) << run;
    }
}

// Decimals that do not fit the ledger's scale are refused by the check,
// before anything changes.
TEST(CryptoAccount, AFillWhoseDecimalsOverflowIsRefusedByTheCheck) {
    CryptoTradingAccount spot(CRYPTO_SPOT);
    addTerms(spot, "S", dec(1), Dec(0));
    spot.setCash(dec(100));
    ASSERT_TRUE(take(spot, 1, "S", order(true, true, dec(1), dec(50))));
    const int128 huge = static_cast<int128>(1) << 120;
    const Fill fill = decimalFill(1, "S", 1, OrderStatus::FILLED, huge, 1, 0, true);
    const Dec cash = spot.cash();
    EXPECT_NE(krvtest::errorOf([&] { spot.checkFill(fill, nullptr, true); }), "<no error>");
    EXPECT_EQ(spot.cash(), cash);
    EXPECT_EQ(spot.security("S").longPosition, Dec(0));
}
