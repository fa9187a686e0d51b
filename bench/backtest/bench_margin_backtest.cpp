// The securities credit engine: (1) the account valuation behind every order
// check with 20, 200 and 2,000 margin-buy positions of 20 daily batches;
// (2) a day-bar run in the immediate mode through the manager, a native
// strategy trading every symbol every few days as collateral (1, 2) or on
// margin (3, 6). Prints ns per valuation and per batch, and bars and orders
// per second.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BacktestManagerImpl.h"
#include "Margin/CreditAccount.h"
#include "Margin/MarginTradingEngine.h"
#include "Schema.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

DictionarySP newDict(DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); }

void benchValuation(int positions) {
    constexpr int DAY = 19723;
    DictionarySP refs = newDict(DT_STRING);
    std::vector<std::string> symbols;
    for (int i = 0; i < positions; ++i) {
        symbols.push_back("S" + std::to_string(i));
        DictionarySP days = newDict(DT_INT);
        for (int d = 0; d < 21; ++d) {
            DictionarySP values = newDict(DT_STRING);
            values->set(new String("conversionRatio"), new Double(0.5));
            values->set(new String("tradingMargin"), new Double(1.0));
            values->set(new String("lendingMargin"), new Double(1.0));
            days->set(new Int(DAY + d), values);
        }
        refs->set(new String(symbols.back()), days);
    }
    CreditPositions books;
    std::unordered_map<std::string, double> prices;
    for (const std::string& s : symbols) {
        MarginBuyPosition& p =
            *books.marginBuy.findOrCreate(s, [&] { return new MarginBuyPosition(s, refs, DAY, 0.08); });
        for (int d = 0; d < 20; ++d) {
            p.addTradeOrder(10, 0, 10 + d * 0.01, 100, 0);
            p.updateDate();
        }
        prices[s] = 10.5;
    }
    std::vector<const double*> slots;
    for (const auto& entry : books.marginBuy) slots.push_back(&prices.find(entry.first)->second);
    const auto price = [&](int, size_t i, const std::string&) { return *slots[i]; };
    const int rounds = 2000000 / positions;
    double sink = 0;
    Clock::time_point start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        CreditAccountFigures f = valueCreditAccount(books, 1000000, 0, price);
        sink += f.maintenanceRatio() + f.marginGuarantee() + f.totalDebtWithInterestAndFee();
    }
    const double ns = seconds(start) * 1e9 / rounds;
    std::printf("valuation %5d positions x 20 batches: %10.0f ns per pass, %6.2f ns per batch (%g)\n", positions,
                ns, ns / (positions * 20.0), sink > 0 ? 0.0 : 1.0);
}

class OnBar : public FunctionDef {
public:
    OnBar(ConstantSP& handle, long long& orders, int buy, int sell)
        : FunctionDef(USER_DEFINED_FUNC, "onBar", 3, 3, false, false, false, false),
          handle_(handle), orders_(orders), buy_(buy), sell_(sell) {}
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override {
        // Every symbol trades every fifth day: a buy, then a sale of the same lot.
        const int date = args[0]->getMember(new String("tradeDate"))->getInt();
        ConstantSP messages = args[1];
        ConstantSP keys = messages->keys();
        std::vector<std::string> symbols;
        for (INDEX i = 0; i < keys->size(); ++i) symbols.push_back(keys->getString(i));
        std::vector<std::string> names{"symbol", "timestamp", "orderType", "price", "orderQty", "direction"};
        const int phase = date % 10;
        if (phase != 0 && phase != 5) return Util::createConstant(DT_VOID);
        const int direction = phase == 0 ? buy_ : sell_;
        const INDEX n = static_cast<INDEX>(symbols.size());
        std::vector<long long> times(n, date * 86400000LL + 54000000LL), qtys(n, 100);
        std::vector<int> types(n, 0), directions(n, direction);
        std::vector<double> prices(n, 0);
        TableSP orders = Util::createTable(names, {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP),
                                                   krvtest::ints(types), krvtest::doubles(prices),
                                                   krvtest::longs(qtys), krvtest::ints(directions)});
        std::vector<ConstantSP> submit{handle_, orders};
        BacktestManagerImpl::getInstance().submitOrder(heap, submit);
        orders_ += n;
        return Util::createConstant(DT_VOID);
    }
    using FunctionDef::call;

private:
    ConstantSP& handle_;
    long long& orders_;
    int buy_, sell_;
};

class Noop : public FunctionDef {
public:
    Noop(const std::string& name, int params) : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return Util::createConstant(DT_VOID); }
    using FunctionDef::call;
};

void benchDayBars(Heap* heap, int symbols, int days, int buy, int sell) {
    const int first = 19724;  // 2024.01.02
    std::vector<std::string> names;
    for (int i = 0; i < symbols; ++i) names.push_back("S" + std::to_string(i));
    // Reference rows and bars on the weekdays of the calendar.
    std::vector<int> tradingDays;
    for (int d = first; static_cast<int>(tradingDays.size()) < days; ++d)
        if ((d + 3) % 7 < 5) tradingDays.push_back(d);  // Monday to Friday
    const int last = tradingDays.back();
    std::vector<std::string> refSymbols, sources;
    std::vector<int> refDays;
    for (const std::string& s : names)
        for (int d = first; d <= last; ++d) refSymbols.push_back(s), refDays.push_back(d);
    const size_t r = refSymbols.size();
    VectorSP yes = Util::createVector(DT_BOOL, static_cast<INDEX>(r));
    for (size_t i = 0; i < r; ++i) yes->setBool(static_cast<INDEX>(i), 1);
    const NameTypeList& refCols = marginSecurityReferenceCols();
    TableSP reference = Util::createTable(
        refCols.names, {krvtest::strings(refSymbols), krvtest::ints(refDays, DT_DATE),
                        krvtest::strings(std::vector<std::string>(r, "XSHG")),
                        krvtest::strings(std::vector<std::string>(r, "A")), yes,
                        krvtest::doubles(std::vector<double>(r, 0.5)), krvtest::doubles(std::vector<double>(r, 0.5)),
                        krvtest::doubles(std::vector<double>(r, 0.5)), yes, yes});
    std::vector<std::string> barSymbols;
    std::vector<long long> times, volumes;
    std::vector<double> closes;
    for (int d : tradingDays)
        for (int i = 0; i < symbols; ++i) {
            barSymbols.push_back(names[i]);
            times.push_back(d * 86400000LL + 54000000LL);
            closes.push_back(10 + (i % 7) * 0.1 + (d % 13) * 0.01);
            volumes.push_back(100000);
        }
    std::vector<double> ups(closes.size()), downs(closes.size());
    for (size_t i = 0; i < closes.size(); ++i) ups[i] = closes[i] * 1.1, downs[i] = closes[i] * 0.9;
    const NameTypeList& barCols = stockBarBufferCols();
    TableSP bars = Util::createTable(barCols.names, {krvtest::strings(barSymbols), krvtest::longs(times, DT_TIMESTAMP),
                                                     krvtest::doubles(closes), krvtest::doubles(closes),
                                                     krvtest::doubles(closes), krvtest::doubles(closes),
                                                     krvtest::longs(volumes), krvtest::doubles(ups),
                                                     krvtest::doubles(downs)});
    DictionarySP config = newDict(DT_STRING);
    config->set(new String("startDate"), new Date(first));
    config->set(new String("endDate"), new Date(last));
    config->set(new String("strategyGroup"), new String("securityCreditAccount"));
    config->set(new String("dataType"), new Int(4));
    config->set(new String("matchingMode"), new Int(3));
    config->set(new String("cash"), new Double(1e9));
    config->set(new String("commission"), new Double(0.0003));
    config->set(new String("tax"), new Double(0.001));
    config->set(new String("lineOfCredit"), new Double(1e9));
    config->set(new String("marginTradingInterestRate"), new Double(0.08));
    config->set(new String("secuLendingInterestRate"), new Double(0.1));
    config->set(new String("maintenanceMargin"), krvtest::doubles({1.5, 1.3, 1.1}));
    ConstantSP handle;
    long long orders = 0;
    std::vector<ConstantSP> args{new String("bench" + std::to_string(buy)), config, reference,
                                 new Noop("initialize", 1), new Noop("beforeTrading", 1),
                                 new OnBar(handle, orders, buy, sell), ConstantSP(),
                                 new Noop("onOrder", 2), new Noop("onTrade", 2), new Noop("afterTrading", 1),
                                 new Noop("finalize", 1)};
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    handle = manager.createAndInitBacktestEngine(heap, args);
    Clock::time_point start = Clock::now();
    std::vector<ConstantSP> append{handle, bars};
    manager.appendQuotationMsg(heap, append);
    const double s = seconds(start);
    std::printf("day bars %d symbols x %d days, directions %d/%d: %.3f s, %.0f bars/s, %.0f orders/s\n", symbols,
                days, buy, sell, s, bars->rows() / s, orders / s);
    std::vector<ConstantSP> drop{handle};
    manager.destroyBacktestEngine(heap, drop);
}

}  // namespace

int main() {
    for (int n : {20, 200, 2000}) benchValuation(n);
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    benchDayBars(heap, 200, 250, 1, 2);
    benchDayBars(heap, 200, 250, 3, 6);
    return 0;
}
