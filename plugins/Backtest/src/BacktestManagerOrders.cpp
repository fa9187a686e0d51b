// Engine manager: submit, cancel and list orders, dispatched by account kind.
#include "BacktestEngineFacets.h"
#include "BacktestManagerArgs.h"
#include "BacktestManagerImpl.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool given(const std::vector<ConstantSP>& args, size_t position) {
    return args.size() > position && !args[position].isNull() && !args[position]->isNothing();
}

bool isStringScalar(const ConstantSP& v) { return v->isScalar() && v->getType() == DT_STRING; }

}  // namespace

const std::vector<ArgField>& engineSymbolAccountArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
        {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

const std::vector<ArgField>& engineAccountArgs() {
    static const std::vector<ArgField> fields = {{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                                 {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

const std::vector<ArgField>& cancelOrderArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING}, {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"orders", DT_INT, DF_VECTOR, INTEGRAL},     {"label", DT_STRING, DF_SCALAR, NOTHING},
        {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

const std::vector<ArgField>& openOrdersArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING}, {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"orders", DT_INT, DF_VECTOR, INTEGRAL},     {"label", DT_STRING, DF_SCALAR, NOTHING},
        {"outputQueuePosition", DT_BOOL, DF_SCALAR, NOTHING}, {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

ConstantSP BacktestManagerImpl::submitOrder(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "submitOrder");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const ConstantSP& msg = args[1];
    if (msg.isNull() || !(msg->isTable() || msg->isTuple() || msg->hasFlag(Constant::FLAG_TUPLE)))
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Msg must be a table or a tuple.");
    std::string label;
    if (given(args, 2)) {
        if (!isStringScalar(args[2]))
            throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Label must be a string scalar.");
        label = args[2]->getString();
    }
    if (engine.strategy() == CRYPTOCURRENCY) {
        if (args.size() != 5)
            throw IllegalArgumentException(
                "submitOrder",
                "[PLUGIN::BACKTEST] cryptocurrency submitOrder(engine, msg, label, algoType, account) need 5 arguments");
        IArgStream stream(args);
        long long unusedEngine = 0;
        int algoType = 0;
        std::string account;
        stream >> unusedEngine;
        ConstantSP message = stream.next();
        stream >> label >> algoType >> account;
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.submitOrder(account, label, message);
    }
    int orderType = 0;
    if (given(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_INT)
            throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] OrderType must be a int scalar.");
        orderType = args[3]->getInt();
    }
    std::string strategy;
    if (given(args, 4)) {
        if (!isStringScalar(args[4]))
            throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Strategy must be a string scalar.");
        strategy = args[4]->getString();
    }
    return engine.submitUserOrder(heap, label, msg, orderType, strategy);
}

ConstantSP BacktestManagerImpl::cancelOrder(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "cancelOrder");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    const bool withAccount = kind == CRYPTOCURRENCY || kind == MULTI_ASSET;
    IArgStream stream(args, cancelOrderArgs(), {1, withAccount ? 5 : 4});
    long long unusedEngine = 0;
    std::string symbol, label, account;
    std::vector<long> orders;
    stream >> unusedEngine >> symbol >> orders >> label >> account;
    if (kind == CRYPTOCURRENCY) {
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        crypto.cancelCryptoOrder(account, label, orders, symbol);
        return Util::createConstant(DT_VOID);
    }
    if (symbol.empty() && label.empty() && orders.empty())
        throw IllegalArgumentException("cancelOrder",
                                       "[PLUGIN::BACKTEST] Must specify at least one condition in cancelOrder.");
    if (kind == MULTI_ASSET)
        return asMultiAsset(engine).cancelAccountOrder(heap, symbol, orders, label, account);
    return engine.cancelOrder(heap, symbol, orders, label);
}

ConstantSP BacktestManagerImpl::getOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "backtestGetOpenOrders");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    long long unusedEngine = 0;
    std::string symbol, label, account;
    std::vector<long> orders;
    bool queuePosition = false;
    if (kind == CRYPTOCURRENCY) {
        IArgStream stream(args, cancelOrderArgs(), {1, 5});
        stream >> unusedEngine >> symbol >> orders >> label >> account;
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return firstAccount(account.empty() ? crypto.allAccounts() : crypto.getAccount(account), account)
            .getAccountOpenOrders(orders, symbol, label);
    }
    IArgStream stream(args, openOrdersArgs(), {1, kind == MULTI_ASSET ? 6 : 5});
    stream >> unusedEngine >> symbol >> orders >> label >> queuePosition >> account;
    if (kind == MULTI_ASSET)
        return asMultiAsset(engine).getAccountOpenOrders(heap, symbol, orders, label,
                                                                              queuePosition, account);
    return engine.getOpenOrders(heap, symbol, orders, label, queuePosition);
}

}  // namespace BacktestPlugin
}  // namespace krv
