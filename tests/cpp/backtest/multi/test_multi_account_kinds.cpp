// The multi-asset account over the real accounts of its kinds, without an
// engine: a stock account and the futures and options accounts sharing one
// money record. The day change settles each in kind order at the last prices
// of its own kind: today's stock buys become sellable at the stock close,
// the contracts' day rolls, and a close reservation is freed once a day.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "Derivatives/DerivativeAccount.h"
#include "Multi/MultiAccount.h"
#include "Stock/StockAccount.h"
#include "core/MultiAssetAccount.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

using FuturesBook = ContractAccount<FuturePosition, FuturesMoney>;
using OptionBook = ContractAccount<OptionPosition, OptionMoney>;

// Multiplier 10, trade unit 1, margin ratio 0.1, 0.5 a contract; with
// `option`, a call on a stock index at 100.
DictionarySP contract(bool option) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("multiplier"), new Double(10));
    d->set(new String("marginRatio"), new Double(0.1));
    d->set(new String("tradeUnit"), new Double(1));
    d->set(new String("commission"), new Double(0.5));
    d->set(new String("deliveryCommissionMode"), new Int(1));
    if (option) {
        d->set(new String("underlyingAssetType"), new Int(1));
        d->set(new String("type"), new Int(1));
        d->set(new String("strikePrice"), new Double(100));
    }
    return d;
}

class MultiAccountKinds : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        money.info()->cash = 1e6;
        money.info()->initialCash = 1e6;
        reference.set("F", contract(false));
        reference.set("C", contract(true));
        multi.hold(STOCK, stock, &stockCloses);
        multi.hold(FUTURES_ACCOUNT, futures);
        multi.hold(OPTION_ACCOUNT, options);
    }
    static StockAccount::Terms stockTerms() {
        StockAccount::Terms terms;
        terms.commission = 0.001;
        terms.sellCloseRestrict = true;
        return terms;
    }
    // A stock buy of `qty` at `price`, filled at once by the router.
    void buyStock(const std::string& symbol, long long qty, double price) {
        GeneralOrderInfo o;
        o.symbol = symbol;
        o.direction = Direction::OPEN_LONG;
        o.qty = qty;
        o.price = price;
        o.orderType = OrderTypeCode::LIMIT;
        o.orderId = 1;
        const double amount = static_cast<double>(qty) * price;
        stock.reserveCash(o, amount + stock.fees().of(amount, Direction::OPEN_LONG));
        Fill f;
        f.symbol = symbol;
        f.direction = o.direction;
        f.orderStatus = OrderStatus::FILLED;
        f.tradeQty = qty;
        f.tradePrice = price;
        multi.checkFill(f, &o, true);
        o.status = OrderStatus::FILLED;
        o.tradeQty = qty;
        o.tradeAmount = amount;
        multi.bookFill(f, o);
    }

    SmartPointer<Session> session;
    AccountState money;
    DividendInfo dividends;
    RunClock clock;
    ReferenceStore reference;
    PriceBook stockCloses{{"A", 10.5}};
    StockAccount stock{money, stockTerms(), dividends, clock, [](const std::string&, double) {}};
    FuturesBook futures{money.info(), reference};
    OptionBook options{money.info(), reference};
    MultiAccount multi;
};

TEST_F(MultiAccountKinds, TheDayChangeSettlesEveryKindAtItsOwnPrices) {
    std::unordered_map<std::string, Strategy> kinds{{"A", STOCK}, {"F", FUTURES_ACCOUNT}, {"C", OPTION_ACCOUNT}};
    class Symbols final : public MultiAssetAccount {
    public:
        Symbols(EngineCapabilities& table, std::unordered_map<std::string, Strategy>& map)
            : MultiAssetAccount(table), map_(map) {}
        void setSymbolAssetMap(std::unordered_map<std::string, Strategy>& map) override { map = map_; }
        void updateAccountPortfolios(AccountPortfoliosInfo&) override {}
        void handleAccountSettment(bool) override {}

    private:
        std::unordered_map<std::string, Strategy>& map_;
    };
    EngineCapabilities table;
    Symbols symbols(table, kinds);
    multi.enterSymbols(symbols);

    buyStock("A", 500, 10);
    const size_t a = stock.indexOf("A");
    EXPECT_EQ(stock.closableQty(a, true), 0);  // bought today
    FuturePosition& f = *futures.longPosition("F");
    futures.bookOpening(f, Direction::OPEN_LONG, 50, 2, false);
    OptionPosition& c = *options.longPosition("C");
    options.bookOpening(c, Direction::OPEN_LONG, 5, 3, false);
    // The futures day end freed the day's reservations; a close order placed
    // after it (from afterTrading) holds 1 into the next day. The options
    // account had no day end of its own: its reservation goes with the day.
    futures.reserveClose(f, 2);
    futures.releaseCloses();
    futures.reserveClose(f, 1);
    options.reserveClose(c, 3);

    // The prices given are not the stock account's: it settles at its own.
    const PriceBook other{{"A", 99.0}};
    multi.settleDay(DayPrices{1, &other, true});
    EXPECT_EQ(stock.closableQty(a, true), 500);
    EXPECT_DOUBLE_EQ(stock.positionAt(a).getData().lastPrice, 10.5);
    EXPECT_EQ(f.lastDayQty(), 2);
    EXPECT_EQ(f.todayOpenQty(), 0);
    EXPECT_EQ(f.unfinishedCloseQty(), 1);
    EXPECT_EQ(c.lastDayQty(), 3);
    EXPECT_EQ(c.unfinishedCloseQty(), 0);
    // The next day change without a day end of the futures account frees it.
    multi.settleDay(DayPrices{2, &other, true});
    EXPECT_EQ(f.unfinishedCloseQty(), 0);
    EXPECT_EQ(f.lastDayQty(), 2);
    // Fills and values still go to the account of the symbol.
    EXPECT_DOUBLE_EQ(multi.value(DayPrices{2, &stockCloses, true}).marketValue, 500 * 10.5);
}

}  // namespace
