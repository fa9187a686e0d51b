// The cryptocurrency backtester's orders, result queries, real-time output
// binding and indicator subscriptions.
#include <type_traits>

#include "Crypto/Cryptocurrency.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A name's position here is its index into accounts_, so the order must stay that of the accounts.
const char* const ACCOUNT_NAMES[] = {"spot", "futures", "option"};

// A trade date for an output row: -1 (no trading day yet) is the null DATE.
int dateOrNull(int date) { return date == -1 ? INT_MIN : date; }

}  // namespace

// ---- orders -----------------------------------------------------------------------------

ConstantSP CryptocurrencyBacktester::submitOrder(const std::string& accountType, const std::string& label,
                                                 const ConstantSP& msg) {
    if (msg.isNull() || !msg->isVector() || msg->getType() != DT_ANY)
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] order must be a tuple of 12 fields.");
    // Longer tuples pass too; fields after the twelfth are not read.
    if (msg->size() < 12)
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] order tuple should have at least 12 fields.");
    // The fields read as an argument stream reads them: texts, integers and
    // decimals at 8 places, element by element.
    INDEX field = 0;
    // Reads the next tuple element with the getter that suits the target's type, so the types
    // declared in OrderInfo decide the conversion. Each call moves field on by one, which makes
    // the order of the calls the layout of the tuple.
    auto next = [&](auto& target) {
        const INDEX i = field++;
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>)
            target = msg->getString(i);
        else if constexpr (std::is_same_v<T, Dec>)
            target = Dec::fromRaw(msg->get(i)->getDecimal128(Dec::SCALE));
        else if constexpr (std::is_same_v<T, int>)
            target = msg->getInt(i);
        else
            target = msg->getLong(i);
    };
    OrderInfo order;
    order.label = label;
    // The comma operator evaluates left to right, so the reads stay in order: symbol is element 0,
    // price 4, orderQty 7 and expireTime 11.
    next(order.symbol), next(order.symbolSource), next(order.timestamp), next(order.orderType), next(order.price);
    next(order.stopLossPrice), next(order.takeProfitPrice), next(order.orderQty), next(order.direction);
    next(order.slippage), next(order.timeInForce), next(order.expireTime);
    // The id is taken before the account sees the order, so an order placed from a callback during
    // submission gets a higher one.
    const long long id = orders().nextOrderId()++;
    // No account type means spot, and only the first account that accountsOf returns receives the
    // order.
    CryptocurrencyEngine& a = *accountsOf(accountType.empty() ? "spot" : accountType).front();
    a.submitOrder(id, order);
    // This order's id alone: orders a callback placed meanwhile have their
    // own. The vector of an earlier submission is refilled once no one holds it.
    return submittedOrderIds(id, 1);
}

void CryptocurrencyBacktester::cancelCryptoOrder(const std::string& accountType, const std::string& label,
                                                 const std::vector<long>& orderIds, const std::string& symbol) {
    // Unlike in submitOrder, the account type is passed on as it is, and each account it yields is
    // given the same id, symbol and label filters.
    for (CryptocurrencyEngine* a : accountsOf(accountType)) a->cancelOrder(orderIds, symbol, label);
}

// ---- result queries ---------------------------------------------------------------------

ConstantSP CryptocurrencyBacktester::getAccountPosition(const std::string& accountType, const std::string& symbol) {
    const std::string name = accountType.empty() ? "spot" : accountType;
    CryptocurrencyEngine& a = *accountsOf(name).front();
    // Without a symbol the result is a table of held positions; with one it is a dictionary for
    // that symbol, and an unknown symbol throws.
    if (symbol.empty()) {
        OTableStream stream(positionSchema);
        a.getAccountPosition(stream);
        return stream.getTable();
    }
    const std::vector<Dec> v = a.getAccountPosition(symbol);
    // Long (last day, position, average, volume, value) then short; written in column order.
    positionRow_.rewind();
    positionRow_.setValue(symbol).setValue(name);
    // Takes 0 and 5 together as the last-day long and short positions, then 1, 2 and 6, 7 as
    // position and average, which gives the column order of the table form.
    positionRow_.setValue(v[0]).setValue(v[5]).setValue(v[1]).setValue(v[2]).setValue(v[6]).setValue(v[7]);
    positionRow_.setValue(v[3]).setValue(v[4]).setValue(v[8]).setValue(v[9]);
    return positionRow_.dictionary;
}

ConstantSP CryptocurrencyBacktester::getPositionHistory(const std::string& accountType) {
    OTableStream stream(dailyPositionSchema);
    // The accounts write into one stream; the account name in each row tells them apart.
    for (CryptocurrencyEngine* a : accountsOf(accountType)) a->getPositionHistory(stream);
    return stream.getTable();
}

ConstantSP CryptocurrencyBacktester::getEquity(const std::string& accountType) {
    int index = -1;
    for (int i = 0; i < 3; ++i)
        if (accountType == ACCOUNT_NAMES[i]) index = i;
    // An exact name is needed here; an empty account type is an error and not taken as spot.
    if (index < 0) throw IllegalArgumentException("getEquity", "[PLUGIN::BACKTEST] unknown accountType: " + accountType);
    OTableStream stream(equitySchema);
    stream.setValue(dateOrNull(currentDay)).setValue(accountType);
    stream << accounts_[index].calcEquity();
    return stream.getTable();
}

ConstantSP CryptocurrencyBacktester::getEquityHistory(const std::string& accountType) {
    OTableStream stream(equitySchema);
    for (CryptocurrencyEngine* a : accountsOf(accountType)) {
        // Each entry pairs a date with that day's equity.
        for (const auto& day : a->equityHistory) {
            stream.setValue(dateOrNull(day.first)).setValue(a->accountName());
            stream << day.second;
            stream.nextRow();
        }
    }
    return stream.getTable();
}

ConstantSP CryptocurrencyBacktester::getTradeHistory(const std::string& accountType) {
    OTableStream stream(tradeSchema);
    for (CryptocurrencyEngine* a : accountsOf(accountType)) {
        const OrderEventLog& log = a->orderHistory;
        // One row per logged event, so an order with several events appears several times. Symbol
        // and label are stored in the log as keys that log.text() turns back into text.
        for (size_t i = 0; i < log.size(); ++i) {
            const OrderEventLog::Event& e = log[i];
            stream.setValue(e.orderId).setValue(log.text(e.symbol)).setValue(e.direction);
            stream.setValue(e.timestamp).setValue(e.price).setValue(e.orderQty);
            stream.setValue(e.updateTime).setValue(e.tradePrice).setValue(e.tradeQty);
            stream.setValue(e.status).setValue(log.text(e.label)).setValue(a->accountName());
            stream.nextRow();
        }
    }
    return stream.getTable();
}

ConstantSP CryptocurrencyBacktester::getSummary(const std::string& accountType) {
    Schema schema;
    schema.setFields(cryptoReturnSummaryFields(), "returnSummary");
    OTableStream stream(schema);
    for (CryptocurrencyEngine* a : accountsOf(accountType)) {
        // A fresh summary per account keeps one account's figures out of the next row.
        ReturnSummary summary;
        a->calcReturnSummary(a->callbackHeap(), summary, false);
        stream.setValue(a->accountName());
        stream << summary;
        stream.nextRow();
    }
    return stream.getTable();
}

// ---- real-time outputs and indicators -----------------------------------------------------

void CryptocurrencyBacktester::setCryptoRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& spot,
                                                            const RealTimeOutputTables& futures,
                                                            const RealTimeOutputTables& option) {
    for (CryptocurrencyEngine& a : accounts_) {
        // The schemas must be in place first, because setRealTimeOutputTable checks the tables
        // against them and the append methods build their rows from them.
        a.tradeSchema = tradeSchema;
        a.positionSchema = positionSchema;
        a.dailyPositionSchema = dailyPositionSchema;
        a.equitySchema = equitySchema;
    }
    accounts_[CRYPTO_SPOT].setRealTimeOutputTable(heap, spot);
    accounts_[CRYPTO_FUTURES].setRealTimeOutputTable(heap, futures);
    accounts_[CRYPTO_OPTION].setRealTimeOutputTable(heap, option);
}

void CryptocurrencyBacktester::accountSubscribeIndicator(const std::string& quoteType, const DictionarySP& indicators,
                                                         const std::string& contractType) {
    if (!subscriptionOpen)
        throw RuntimeException("[PLUGIN::BACKTEST] Invoke subscribeIndicator should in initialize function.");
    // The index is a contract number, not an account index: option is 3 here but 2 in
    // ACCOUNT_NAMES. accountOfContract turns the contract number into an index into accounts_.
    static const char* const CONTRACTS[] = {"spot", "futures", "perp", "option"};
    int contract = -1;
    for (int i = 0; i < 4; ++i)
        if (contractType == CONTRACTS[i]) contract = i;
    if (contract < 0)
        throw IllegalArgumentException("accountSubscribeIndicator",
                                       "[PLUGIN::BACKTEST] unknown contractType: " + contractType);
    accounts_[accountOfContract(contract)].accountSubscribeIndicator(quoteType, indicators);
}

TableSP CryptocurrencyBacktester::genCryptoIndicatorColumns(Heap* heap, const std::string& quoteType,
                                                            const std::string& accountType) {
    // "stock" is accepted as another name for spot. The error below still shows the type as the
    // caller gave it.
    const std::string name = accountType == "stock" ? "spot" : accountType;
    for (int i = 0; i < 3; ++i)
        if (name == ACCOUNT_NAMES[i]) return accounts_[i].genIndicatorColumns(heap, quoteType);
    throw IllegalArgumentException("genCryptoIndicatorColumns", "[PLUGIN::BACKTEST] Invalid accountType: " + accountType);
}

}  // namespace BacktestPlugin
}  // namespace krv
