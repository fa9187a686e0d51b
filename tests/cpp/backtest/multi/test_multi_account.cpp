// The multi-asset account alone, without an engine: it routes fills and
// fees to the account holding the symbol, refuses a symbol none holds,
// settles its accounts in kind order and sums their value, counting shared
// cash once. Its accounts are small ledgers of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Multi/MultiAccount.h"
#include "core/MultiAssetAccount.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// One kind's account: cash and quantities by symbol; a fee of 1 a trade.
class Ledger final : public Account {
public:
    Ledger(std::vector<std::string>& settled, std::string name, double cash)
        : settled_(settled), name_(std::move(name)), cash_(cash) {}

    const AccountRules& rules() const override { return stockRules(); }
    void checkFill(const Fill& fill, const GeneralOrderInfo*, bool) override {
        if (fill.tradeQty < 0) throw RuntimeException(name_ + " refuses");
    }
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo&) override {
        qty_[fill.symbol] += fill.tradeQty;
        cash_ -= static_cast<double>(fill.tradeQty) * fill.tradePrice + 1;
        return BookedFill{1, 0};
    }
    double fee(const GeneralOrderInfo& order) const override { return order.symbol == "S1" ? 1 : 2; }
    void settleDay(const DayPrices& prices) override {
        settled_.push_back(name_ + "@" + std::to_string(prices.date));
    }
    AccountValue value(const DayPrices& prices) const override {
        AccountValue worth;
        worth.cash = cash_;
        for (const auto& entry : qty_) {
            double price = 0;
            if (!prices.priceOf(entry.first, price)) {
                worth.priced = false;
                continue;
            }
            worth.marketValue += static_cast<double>(entry.second) * price;
        }
        worth.margin = name_ == "futures" ? 10 : 0;
        worth.totalEquity = worth.cash + worth.marketValue;
        return worth;
    }
    long long qty(const std::string& symbol) const {
        auto found = qty_.find(symbol);
        return found == qty_.end() ? 0 : found->second;
    }
    void setCash(double cash) { cash_ = cash; }

private:
    std::vector<std::string>& settled_;
    std::string name_;
    double cash_;
    std::unordered_map<std::string, long long> qty_;
};

// The symbols an account engine enters.
class Symbols final : public MultiAssetAccount {
public:
    Symbols(EngineCapabilities& table, std::vector<std::string> symbols, Strategy kind)
        : MultiAssetAccount(table), symbols_(std::move(symbols)), kind_(kind) {}
    void setSymbolAssetMap(std::unordered_map<std::string, Strategy>& map) override {
        for (const std::string& s : symbols_) map[s] = kind_;
    }
    void updateAccountPortfolios(AccountPortfoliosInfo&) override {}
    void handleAccountSettment(bool) override {}

private:
    std::vector<std::string> symbols_;
    Strategy kind_;
};

Fill fill(const std::string& symbol, long long qty, double price) {
    Fill f;
    f.symbol = symbol;
    f.tradeQty = qty;
    f.tradePrice = price;
    f.orderStatus = OrderStatus::FILLED;
    return f;
}

class MultiAccountTest : public ::testing::Test {
protected:
    MultiAccountTest() {
        multi.hold(FUTURES_ACCOUNT, futures);
        multi.hold(STOCK, stock);
        EngineCapabilities a, b, c;
        Symbols stockSymbols(a, {"S1", "S2"}, STOCK), futuresSymbols(b, {"F1"}, FUTURES_ACCOUNT),
            optionSymbols(c, {"O1"}, OPTION_ACCOUNT);
        for (Symbols* part : {&stockSymbols, &futuresSymbols, &optionSymbols}) multi.enterSymbols(*part);
    }

    std::vector<std::string> settled;
    Ledger stock{settled, "stock", 1000};
    Ledger futures{settled, "futures", 500};
    EngineCapabilities table;
    MultiAccount multi{table};
};

TEST_F(MultiAccountTest, RoutesFillsAndFeesToTheAccountOfTheSymbol) {
    EXPECT_EQ(table.account, &multi);
    EXPECT_TRUE(multi.rules().namesSubAccount());
    EXPECT_EQ(multi.symbolKinds().at("F1"), FUTURES_ACCOUNT);
    EXPECT_EQ(multi.accountOf(STOCK), &stock);
    EXPECT_EQ(multi.accountOf(OPTION_ACCOUNT), nullptr);
    GeneralOrderInfo order;
    multi.checkFill(fill("S1", 10, 5), nullptr, true);
    EXPECT_DOUBLE_EQ(multi.bookFill(fill("S1", 10, 5), order).fee, 1);
    multi.bookFill(fill("F1", 2, 100), order);
    EXPECT_EQ(stock.qty("S1"), 10);
    EXPECT_EQ(futures.qty("F1"), 2);
    EXPECT_EQ(stock.qty("F1"), 0);
    // The account's own refusal comes through.
    EXPECT_EQ(krvtest::errorOf([&] { multi.checkFill(fill("F1", -1, 1), nullptr, true); }), "futures refuses");
    order.symbol = "S2";
    EXPECT_DOUBLE_EQ(multi.fee(order), 2);
    // A symbol no account holds, or one of a kind without an account, is refused.
    for (const char* symbol : {"X", "O1"}) {
        order.symbol = symbol;
        EXPECT_EQ(krvtest::errorOf([&] { multi.fee(order); }),
                  "[PLUGIN::BACKTEST] Not implement function computeTotalFee in current strategy.");
        EXPECT_EQ(krvtest::errorOf([&] { multi.bookFill(fill(symbol, 1, 1), order); }),
                  "[PLUGIN::BACKTEST] Not implement function bookFill in current strategy.");
    }
}

TEST_F(MultiAccountTest, SettlesInKindOrderAndSumsValueCountingSharedCashOnce) {
    multi.settleDay(DayPrices{20000, nullptr, true});
    EXPECT_EQ(settled, (std::vector<std::string>{"stock@20000", "futures@20000"}));
    GeneralOrderInfo order;
    multi.bookFill(fill("S1", 10, 5), order);
    multi.bookFill(fill("F1", 1, 100), order);
    PriceBook prices{{"S1", 6.0}, {"F1", 110.0}};
    AccountValue separate = multi.value(DayPrices{20000, &prices, true});
    EXPECT_DOUBLE_EQ(separate.cash, (1000 - 51) + (500 - 101));
    EXPECT_DOUBLE_EQ(separate.marketValue, 60 + 110);
    EXPECT_DOUBLE_EQ(separate.margin, 10);
    EXPECT_DOUBLE_EQ(separate.totalEquity, separate.cash + 170);
    EXPECT_TRUE(separate.priced);
    // Shared cash: both accounts show the one balance; it counts once.
    stock.setCash(800);
    futures.setCash(800);
    multi.setSharedCash(true);
    AccountValue shared = multi.value(DayPrices{20000, &prices, true});
    EXPECT_DOUBLE_EQ(shared.cash, 800);
    EXPECT_DOUBLE_EQ(shared.totalEquity, 800 + 170);
    PriceBook partial{{"S1", 6.0}};
    EXPECT_FALSE(multi.value(DayPrices{20000, &partial, true}).priced);
    multi.clear();
    EXPECT_DOUBLE_EQ(multi.value(DayPrices{}).totalEquity, 0);
}

// The corporate actions of a stockDividend table, as the engine's table asks
// for them: applied by the stock account's part, nothing without a stock
// account, refused when the stock account has none.
TEST_F(MultiAccountTest, CorporateActionsGoToTheStockAccount) {
    class Dividends final : public StockDividends {
    public:
        void handleStockDiviend(int date) override { dates.push_back(date); }
        std::vector<int> dates;
    } stockDividends;
    ASSERT_EQ(table.stockDividends, &multi);
    multi.handleStockDiviend(5);  // no stock account held
    multi.holdStockDividends(&stockDividends);
    table.stockDividends->handleStockDiviend(6);
    EXPECT_EQ(stockDividends.dates, std::vector<int>{6});
    multi.holdStockDividends(nullptr);
    EXPECT_EQ(krvtest::errorOf([&] { multi.handleStockDiviend(7); }),
              "[PLUGIN::BACKTEST] Not implement function handleStockDiviend in current strategy.");
    multi.clear();
    multi.handleStockDiviend(8);
    EXPECT_EQ(stockDividends.dates, std::vector<int>{6});
}

}  // namespace
