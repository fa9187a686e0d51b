/*
 * Routes the orders and queries of a multi-asset strategy to the engine of the account concerned.
 * An order tuple is first checked, assigned to an account kind and completed with defaults, then
 * submitted to that account; an option exercise may go on to produce bookings in the futures
 * account. The queries resolve the account name to an engine and use the capability that engine
 * offers, so a kind without it is refused. Trade details and daily positions can also be merged
 * over all accounts, with a name telling the rows apart.
 */
#include "Multi/MultiAssetEngine.h"
#include "orders/OpenOrdersQuery.h"
#include "orders/UserOrders.h"
#include "results/PositionQuery.h"
#include "results/TodayPnlQuery.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

// The account's own order interface; an engine that does not offer it is refused under the name
// submitUserOrder.
UserOrders& userOrders(BacktestEngine& account) {
    return requireCapability(account.capabilities().userOrders, "submitUserOrder");
}

constexpr int ORDER_FIELDS = 12;
constexpr int DIRECTION_INDEX = 8;
constexpr int EXERCISE_DIRECTION = 5;

// Only an INT direction 5 is an exercise; a LONG 5 is an ordinary order.
bool isExercise(Strategy kind, const ConstantSP& order) {
    // Tested first so that field 8 is not read as an exercise mark for stock and futures orders,
    // where a 5 has no such meaning here.
    if (kind != OPTION_ACCOUNT) return false;
    ConstantSP direction = order->get(DIRECTION_INDEX);
    return direction->isScalar() && direction->getType() == DT_INT && !direction->isNull() &&
           direction->getInt() == EXERCISE_DIRECTION;
}

}  // namespace

// Validates the order tuple, decides which account it belongs to and fills its empty fields. The
// method is const for the engine, but it writes the defaults into the caller's tuple, which is
// then the one submitted.
Strategy MultiAssetBacktestEngine::fillOrderParam(const ConstantSP& order, const std::string& account) const {
    if (order.isNull() || !order->isVector() || order->getType() != DT_ANY)
        refuse("Only support tuple data form to submit order in multi backtest.");
    if (order->size() != ORDER_FIELDS) refuse("Invalid num of order tuple.");
    const ConstantSP symbol = order->get(0);
    if (!symbol->isScalar() || symbol->getType() != DT_STRING) refuse("Symbol field shoule be a string scalar.");

    // A named account decides the kind. Without one, the symbol's kind from the reference data is
    // used, and a symbol unknown there is taken as stock provided a stock account exists.
    Strategy kind = STOCK;
    if (!account.empty()) {
        kind = getStrategyFromAccount(account, false);
    } else {
        auto found = account_.symbolKinds().find(symbol->getStringRef());
        if (found != account_.symbolKinds().end())
            kind = found->second;
        else if (!accountEngines.count(STOCK))
            refuse("Can't get assetType from security reference data and there's no stock asset, please specify the "
                   "assetType argument.");
    }
    // An exercise has its own list of required fields, so it can leave out fields that an ordinary
    // option order must give, or the reverse.
    const RequiredOrderFields* required =
        isExercise(kind, order) ? &exerciseOrderRequiredFields() : findAccountKind(kind)->required;
    const std::vector<DATA_TYPE>& types = multiOrderTupleTypes();
    // The fields are tested in place: an order mostly has none to fill.
    for (int i = 0; i < ORDER_FIELDS; ++i) {
        // A null field is either refused, when the required list names its index, or set to the
        // default of the type at that index. The types list therefore has to cover all twelve
        // fields in tuple order.
        if (!order->isNull(i)) continue;
        auto name = required->fields.find(i);
        if (name != required->fields.end()) refuse("Can't ignore param " + name->second + required->suffix);
        order->set(i, getDefaultValue(types[i]));
    }
    return kind;
}

// Books an order in its account and brings the cash up to date afterwards. Stock and futures
// orders finish in the first branch. An option order may return exercise requests, which are then
// entered in the futures account; the returned value is still the option order's result.
ConstantSP MultiAssetBacktestEngine::submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& order,
                                                     int algoOrderType, const std::string& account) {
    if (algoOrderType != 0) refuse("Algorithm order type only support 0 in multi backtest.");
    const Strategy kind = fillOrderParam(order, account);
    BacktestEngineSP engine = getAccountEngine(kind, "submitOrder");
    const MultiAccountOps& accountOps = ops(kind);
    if (kind != OPTION_ACCOUNT) {
        ConstantSP result = userOrders(*engine).submitUserOrder(heap, label, order, 0, "");
        // Futures set this operation and the stock operations do not, hence the test before the
        // call.
        if (accountOps.updateAccountCash) accountOps.updateAccountCash(*engine);
        return result;
    }
    // An exercise into futures needs the futures account: look it up before
    // the option account books the exercise and consumes the position.
    if (isExercise(kind, order) && accountOps.exercisesIntoFutures &&
        accountOps.exercisesIntoFutures(*engine, order->get(0)->getString()))
        getAccountEngine(FUTURES_ACCOUNT, "submitOrder");
    std::vector<MultiExerciseRequest> requests;
    ConstantSP result = accountOps.insertAccountUserOrder
                            ? accountOps.insertAccountUserOrder(*engine, heap, label, order, requests)
                            : userOrders(*engine).submitUserOrder(heap, label, order, 0, "");
    // Runs after the option booking and before the futures bookings, so the option account's cash
    // change is in place when the futures side is handled.
    if (accountOps.updateAccountCash) accountOps.updateAccountCash(*engine);
    if (!requests.empty()) {
        BacktestEngineSP futures = getAccountEngine(FUTURES_ACCOUNT, "submitOrder");
        const MultiAccountOps& futuresOps = ops(FUTURES_ACCOUNT);
        // A request with no quantity on either side is dropped. The futures cash is updated once
        // after the loop rather than per request.
        for (const MultiExerciseRequest& request : requests)
            if ((request.longQty > 0 || request.shortQty > 0) && futuresOps.insertExerciseOptionOrder)
                futuresOps.insertExerciseOptionOrder(*futures, heap, request);
        if (futuresOps.updateAccountCash) futuresOps.updateAccountCash(*futures);
    }
    return result;
}

ConstantSP MultiAssetBacktestEngine::cancelAccountOrder(Heap* heap, const std::string& symbol,
                                                        const std::vector<long>& orderIds, const std::string& label,
                                                        const std::string& account) {
    return getAccountEngine(getStrategyFromAccount(account, true), "cancelOrder")
        ->cancelOrder(heap, symbol, orderIds, label);
}

// Looks the account up first and then its open-orders capability, so a missing account and a kind
// without this query are refused at different steps, both under the name getOpenOrders.
ConstantSP MultiAssetBacktestEngine::getAccountOpenOrders(Heap* heap, const std::string& symbol,
                                                          const std::vector<long>& orderIds, const std::string& label,
                                                          bool withQueuePosition, const std::string& account) {
    return requireCapability(
               getAccountEngine(getStrategyFromAccount(account, true), "getOpenOrders")->capabilities().openOrders,
               "getOpenOrders")
        .getOpenOrders(heap, symbol, orderIds, label, withQueuePosition);
}

ConstantSP MultiAssetBacktestEngine::getAccountPosition(Heap* heap, const std::string& symbol,
                                                        const std::string& account) {
    return requireCapability(
               getAccountEngine(getStrategyFromAccount(account, true), "getPosition")->capabilities().positionQuery,
               "getPosition")
        .getPosition(heap, symbol);
}

ConstantSP MultiAssetBacktestEngine::getAccountLastestPrices(const std::string& symbol, const std::string& account) {
    return getAccountEngine(getStrategyFromAccount(account, true), "getLastPrice")->getLastestPrices(symbol);
}

ConstantSP MultiAssetBacktestEngine::getAccountEnableCash(const std::string& account) {
    return getAccountEngine(getStrategyFromAccount(account, true), "getAvailableCash")->getEnableCash();
}

ConstantSP MultiAssetBacktestEngine::getTodayPnl(const std::string& symbol, const std::string& account) {
    return requireCapability(
               getAccountEngine(getStrategyFromAccount(account, true), "getTodayPnl")->capabilities().todayPnl,
               "getTodayPnl")
        .getTodayPnl(symbol, account);
}

void MultiAssetBacktestEngine::setPosition(const std::string& symbol, long long quantity, double orderPrice,
                                           double lastPrice, const std::string& account) {
    // Ignored while initialize runs again at the first append; refused after it.
    if (indicatorInfo().resubscribing) return;
    if (!indicatorInfo().resubscribePending) refuse("Invoke setPosition should before appendQuotationMsg.");
    getAccountEngine(getStrategyFromAccount(account, false), "setPosition")
        ->setPosition(symbol, quantity, orderPrice, lastPrice, "");
}

// Starts from the engine's own trade details and adds those of one account or of all. A named
// account's rows carry the name as the caller spelled it; with no name given, each account gets
// its singular name.
ConstantSP MultiAssetBacktestEngine::getAccountTradeDetails(Heap* heap, const std::string& account) {
    // Argument list for the table union, reused across accounts: the result so far, a slot for the
    // next part, and a flag. The merged table is read back from the first entry.
    std::vector<ConstantSP> args{ledger().tradeDetails()->getValue(), ConstantSP(), new Bool(true)};
    if (!account.empty()) {
        BacktestEngineSP engine = getAccountEngine(getStrategyFromAccount(account, false), "getTradeDetails");
        uninAllAccountData(heap, args, engine->getTradeDetails(), account, 1);
    } else {
        for (auto& entry : accountEngines)
            uninAllAccountData(heap, args, entry.second->getTradeDetails(), findAccountKind(entry.first)->singular,
                               1);
    }
    return args[0];
}

ConstantSP MultiAssetBacktestEngine::getAccountDailyPosition(const std::string& symbol, const std::string& account) {
    // Works on the value taken from the template, so the rows are added to the result and the
    // template stays an empty form for the next query.
    TableSP result = dailyPositionTemplate->getValue().staticCast<Table>();
    if (!account.empty()) {
        BacktestEngineSP engine = getAccountEngine(getStrategyFromAccount(account, false), "getDailyPosition");
        getDailyPositionImpl(result, engine->getDailyPosition(symbol).staticCast<Table>(), account);
    } else {
        for (auto& entry : accountEngines)
            getDailyPositionImpl(result, entry.second->getDailyPosition(symbol).staticCast<Table>(),
                                 findAccountKind(entry.first)->singular);
    }
    return result;
}

// Appends one account's positions to the result with the account name inserted as the second
// column. A null or empty table adds nothing. The column list is a member reused between calls, so
// its content is valid just until the next call.
void MultiAssetBacktestEngine::getDailyPositionImpl(const TableSP& result, const TableSP& table,
                                                    const std::string& account) {
    if (table.isNull() || table->size() == 0) return;
    const INDEX rows = table->size();
    VectorSP accounts = Util::createVector(DT_STRING, 0, rows);
    for (INDEX i = 0; i < rows; ++i) accounts->append(new String(account));
    dailyPositionColumns[0] = table->getColumn(0);
    dailyPositionColumns[1] = accounts;
    // The inserted name shifts the source columns by one: result column 2 takes source column 1,
    // column 3 takes column 2, and so on. The source table thus needs one column fewer than the
    // list has entries.
    for (size_t i = 2; i < dailyPositionColumns.size(); ++i)
        dailyPositionColumns[i] = table->getColumn(static_cast<INDEX>(i - 1));
    appendTableCols(result, dailyPositionColumns);
}

}  // namespace BacktestPlugin
}  // namespace krv
