// Engine manager: queries of an engine's state, dispatched by account kind.
#include <cstdio>
#include "BacktestEngineFacets.h"
#include "BacktestManagerArgs.h"
#include "BacktestManagerImpl.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool given(const std::vector<ConstantSP>& args, size_t position) {
    return args.size() > position && !args[position].isNull() && !args[position]->isNothing();
}

bool withAccount(Strategy kind) { return kind == CRYPTOCURRENCY || kind == MULTI_ASSET; }

// engine, symbol[, account] read with the pair (required, maximum).
void readSymbolAccount(std::vector<ConstantSP>& args, int required, int maximum, std::string& symbol,
                       std::string& account) {
    IArgStream stream(args, engineSymbolAccountArgs(), {required, maximum});
    long long unusedEngine = 0;
    stream >> unusedEngine >> symbol >> account;
}

std::string readAccount(std::vector<ConstantSP>& args, int maximum) {
    IArgStream stream(args, engineAccountArgs(), {1, maximum});
    long long unusedEngine = 0;
    std::string account;
    stream >> unusedEngine >> account;
    return account;
}

// The selector of the three securities credit getters.
ConstantSP marginSymbols(const BacktestEngineSP& engine, const std::vector<ConstantSP>& args) {
    if (engine->strategy() != SECURITIES_CREDIT)
        throw IllegalArgumentException("checkGetMarginPostionHelper",
                                       "[PLUGIN::BACKTEST] Only margin backtest support this interface.");
    if (!given(args, 1)) return Util::createConstant(DT_VOID);
    const ConstantSP& list = args[1];
    const DATA_FORM form = list->getForm();
    if ((list->getType() != DT_SYMBOL && list->getType() != DT_STRING) ||
        (form != DF_VECTOR && form != DF_PAIR && form != DF_MATRIX))
        throw IllegalArgumentException("checkGetMarginPostionHelper",
                                       "[PLUGIN::BACKTEST] Symbol list should be a string or symbol vector.");
    return list;
}

ConstantSP totalPortfoliosOf(BacktestEngine& engine, Strategy kind, const char* message) {
    if (engine.strategy() != kind) throw RuntimeException(message);
    return engine.computeRealTimeTotalPortfolios();
}

const char* const ONLY_STOCK = "[PLUGIN::BACKTEST] only stock engine support getStockTotalPortfolios";
const char* const ONLY_FUTURES = "[PLUGIN::BACKTEST] only futures engine support getFuturesTotalPortfolios";
const char* const ONLY_OPTION = "[PLUGIN::BACKTEST] only option engine support getOptionTotalPortfolios";

}  // namespace

ConstantSP BacktestManagerImpl::getPosition(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getPosition");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    std::string symbol, account;
    readSymbolAccount(args, 1, withAccount(kind) ? 3 : 2, symbol, account);
    if (kind == CRYPTOCURRENCY) {
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.getAccountPosition(account, symbol);
    }
    if (kind == MULTI_ASSET) return asMultiAsset(engine).getAccountPosition(heap, symbol, account);
    return engine.getPosition(heap, symbol);
}

ConstantSP BacktestManagerImpl::getDailyPosition(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getDailyPosition");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    if (kind == CRYPTOCURRENCY) {
        const std::string account = readAccount(args, 2);
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.getPositionHistory(account);
    }
    std::string symbol, account;
    readSymbolAccount(args, 1, kind == MULTI_ASSET ? 3 : 2, symbol, account);
    if (kind == MULTI_ASSET) return asMultiAsset(engine).getAccountDailyPosition(symbol, account);
    return engine.getDailyPosition(symbol);
}

ConstantSP BacktestManagerImpl::getEnableCash(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getAvailableCash");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    std::string account = readAccount(args, withAccount(kind) ? 2 : 1);
    if (kind == CRYPTOCURRENCY) {
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        if (account.empty()) account = "spot";
        std::vector<CryptoAccount*> accounts = crypto.getAccount(account);
        if (accounts.empty() || accounts.front() == nullptr)
            throw IllegalArgumentException("getAccount", "[PLUGIN::BACKTEST] unknown accountType: " + account);
        return accounts.front()->getCash();
    }
    if (kind == MULTI_ASSET) return asMultiAsset(engine).getAccountEnableCash(account);
    return engine.getEnableCash();
}

ConstantSP BacktestManagerImpl::getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getDailyTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    const std::string account = readAccount(args, withAccount(kind) ? 2 : 1);
    if (kind == CRYPTOCURRENCY) {
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.getEquityHistory(account);
    }
    return engine.getDailyTotalPortfolios(heap, account);
}

ConstantSP BacktestManagerImpl::getReturnSummary(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getReturnSummary");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    const std::string account = readAccount(args, withAccount(kind) ? 2 : 1);
    if (kind == CRYPTOCURRENCY) {
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.getSummary(account);
    }
    if (kind == MULTI_ASSET) return asMultiAsset(engine).getAccountReturnSummary(heap, account);
    return engine.getReturnSummary(heap);
}

ConstantSP BacktestManagerImpl::getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const Strategy kind = engine.strategy();
    std::string account = readAccount(args, withAccount(kind) ? 2 : 1);
    if (kind == CRYPTOCURRENCY) {
        if (account.empty()) account = "spot";
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.getEquity(account);
    }
    if (kind == MULTI_ASSET) return asMultiAsset(engine).computeAccountRealTimeTotalPortfolios(account);
    return engine.computeRealTimeTotalPortfolios();
}

ConstantSP BacktestManagerImpl::getTodayPnl(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTodayPnl");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    readSymbolAccount(args, 2, locked.engine->strategy() == MULTI_ASSET ? 3 : 2, symbol, account);
    return locked.engine->getTodayPnl(symbol, account);
}

ConstantSP BacktestManagerImpl::getLastestPrices(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getLastestPrices");
    LockedEngine locked(*this, args[0]);
    const bool multi = locked.engine->strategy() == MULTI_ASSET;
    std::string symbol, account;
    readSymbolAccount(args, 1, multi ? 3 : 2, symbol, account);
    if (multi) return asMultiAsset(*locked.engine).getAccountLastestPrices(symbol, account);
    return locked.engine->getLastestPrices(symbol);
}

ConstantSP BacktestManagerImpl::getTodayTradingStatistics(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTodayTradingStatistics");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    readSymbolAccount(args, 1, locked.engine->strategy() == MULTI_ASSET ? 3 : 2, symbol, account);
    return locked.engine->getTodayTradingStatistics(symbol);
}

ConstantSP BacktestManagerImpl::getDailyTradingStatistics(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getDailyTradingStatistics");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    readSymbolAccount(args, 1, locked.engine->strategy() == MULTI_ASSET ? 3 : 2, symbol, account);
    return locked.engine->getDailyTradingStatistics(symbol);
}

ConstantSP BacktestManagerImpl::getTradeDetails(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTradeDetails");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    std::string account;
    if (given(args, 1)) {
        if (args[1]->getType() != DT_STRING || !args[1]->isScalar())
            throw RuntimeException("[PLUGIN::BACKTEST] Param account should be string scalar.");
        account = args[1]->getString();
    }
    if (engine.strategy() == CRYPTOCURRENCY) {
        Cryptocurrency& crypto = asCryptocurrency(engine);
        CryptoHeapScope scope(crypto, heap);
        return crypto.getTradeHistory(account);
    }
    if (engine.strategy() == MULTI_ASSET) return asMultiAsset(engine).getAccountTradeDetails(heap, account);
    return engine.getTradeDetails();
}

ConstantSP BacktestManagerImpl::getContextDict(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getContextDict");
    LockedEngine locked(*this, args[0]);
    return locked.engine->getContextDict();
}

ConstantSP BacktestManagerImpl::getConfig(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getConfig");
    LockedEngine locked(*this, args[0]);
    return locked.engine->config().config;
}

ConstantSP BacktestManagerImpl::getStockTotalPortfolios(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getStockTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    return totalPortfoliosOf(*locked.engine, STOCK, ONLY_STOCK);
}

ConstantSP BacktestManagerImpl::getFuturesTotalPortfolios(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getFuturesTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    return totalPortfoliosOf(*locked.engine, FUTURES_ACCOUNT, ONLY_FUTURES);
}

ConstantSP BacktestManagerImpl::getOptionTotalPortfolios(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getOptionTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    return totalPortfoliosOf(*locked.engine, OPTION_ACCOUNT, ONLY_OPTION);
}

ConstantSP BacktestManagerImpl::getMarginSecuPosition(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getMarginSecuPosition");
    LockedEngine locked(*this, args[0]);
    return locked.engine->getMarginSecuPosition(marginSymbols(locked.engine, args));
}

ConstantSP BacktestManagerImpl::getMarginBuyPosition(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getMarginTradingPosition");
    LockedEngine locked(*this, args[0]);
    return locked.engine->getMarginBuyPosition(marginSymbols(locked.engine, args));
}

ConstantSP BacktestManagerImpl::getSecuLendingSecuPosition(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getSecuLendingPosition");
    LockedEngine locked(*this, args[0]);
    return locked.engine->getSecuLendingSecuPosition(marginSymbols(locked.engine, args));
}

// ---- JIT queries ---------------------------------------------------------------------------

namespace {

// The text a JIT symbol value spells, by its type tag.
std::string jitText(const Vortan::VortanValue& value) {
    char buffer[64];
    const int kind = value.getKind();
    switch (kind) {
        case Vortan::BOOL:
        case Vortan::CHAR:
        case Vortan::SHORT:
        case Vortan::INT:
        case Vortan::LONG:
            return std::to_string(value.getInteger());
        case Vortan::TIME:
        case Vortan::SECOND:
        case Vortan::DATE:
        case Vortan::TIMESTAMP:
        case Vortan::DECIMAL64:
            return value.toConstantSP(false)->getString();
        case Vortan::FLOAT:
        case Vortan::DOUBLE:
            std::snprintf(buffer, sizeof(buffer), "%f", value.getFloating());
            return buffer;
        case Vortan::COUNTER: {
            ConstantSP object = value.getObject();
            return object.isNull() ? std::string() : object->getString();
        }
        default:
            throw RuntimeException("JIT internal error");
    }
}

}  // namespace

ConstantSP BacktestManagerImpl::getPositionJIT(Heap* heap, Vortan::VortanValue* values, int count) {
    if (count < 1) throw IllegalArgumentException("getPosition", "[PLUGIN::BACKTEST] getPosition expects at least 1 argument(s).");
    LockedEngine locked(*this, values[0].toConstantSP(false));
    const std::string symbol = count > 1 ? jitText(values[1]) : std::string();
    return locked.engine->getPositionByJIT(heap, symbol);
}

ConstantSP BacktestManagerImpl::getCryptocurrencyPositionJIT(Heap* heap, Vortan::VortanValue* values, int count) {
    if (count != 3)
        throw IllegalArgumentException("getCryptocurrencyPositionJIT",
                                       "[PLUGIN::BACKTEST] Usage: getCryptocurrencyPosition(engine, symbol, account)");
    const std::string symbol = values[1].toConstantSP(false)->getString();
    const std::string account = values[2].toConstantSP(false)->getString();
    LockedEngine locked(*this, values[0].toConstantSP(false));
    Cryptocurrency& crypto = asCryptocurrency(*locked.engine);
    CryptoHeapScope scope(crypto, heap);
    return crypto.getAccountPosition(account, symbol);
}

ConstantSP BacktestManagerImpl::getCryptocurrencyPortfolioJIT(Heap* heap, Vortan::VortanValue* values, int count) {
    if (count != 2)
        throw IllegalArgumentException("getCryptocurrencyPortfolioJIT",
                                       "[PLUGIN::BACKTEST] Usage: getCryptocurrencyTotalPortfolio(engine, account)");
    const std::string account = values[1].toConstantSP(false)->getString();
    LockedEngine locked(*this, values[0].toConstantSP(false));
    Cryptocurrency& crypto = asCryptocurrency(*locked.engine);
    CryptoHeapScope scope(crypto, heap);
    return crypto.getEquity(account);
}

ConstantSP BacktestManagerImpl::getStockTotalPortfoliosJIT(Vortan::VortanValue* values, int count) {
    if (count < 1)
        throw IllegalArgumentException("getStockTotalPortfolios",
                                       "[PLUGIN::BACKTEST] getStockTotalPortfolios expects at least 1 argument(s).");
    LockedEngine locked(*this, values[0].toConstantSP(false));
    return totalPortfoliosOf(*locked.engine, STOCK, ONLY_STOCK);
}

ConstantSP BacktestManagerImpl::getFuturesTotalPortfoliosJIT(Vortan::VortanValue* values, int count) {
    if (count < 1)
        throw IllegalArgumentException("getFuturesTotalPortfolios",
                                       "[PLUGIN::BACKTEST] getFuturesTotalPortfolios expects at least 1 argument(s).");
    LockedEngine locked(*this, values[0].toConstantSP(false));
    return totalPortfoliosOf(*locked.engine, FUTURES_ACCOUNT, ONLY_FUTURES);
}

ConstantSP BacktestManagerImpl::getOptionTotalPortfoliosJIT(Vortan::VortanValue* values, int count) {
    if (count < 1)
        throw IllegalArgumentException("getOptionTotalPortfolios",
                                       "[PLUGIN::BACKTEST] getOptionTotalPortfolios expects at least 1 argument(s).");
    LockedEngine locked(*this, values[0].toConstantSP(false));
    return totalPortfoliosOf(*locked.engine, OPTION_ACCOUNT, ONLY_OPTION);
}

}  // namespace BacktestPlugin
}  // namespace krv
