// Engine manager: the queries JIT-compiled strategies make through native
// entry points (JIT value slots in, a host value out).
#include <cstdio>

#include "core/JitCapabilities.h"
#include "engine/CryptoFacet.h"
#include "krv/exceptions.h"
#include "manager/BacktestManagerImpl.h"
#include "manager/BacktestManagerPortfolios.h"

namespace krv {
namespace BacktestPlugin {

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
            // The whole-number kinds share one path: a LONG slot holding 600519 becomes the text
            // "600519".
            return std::to_string(value.getInteger());
        case Vortan::TIME:
        case Vortan::SECOND:
        case Vortan::DATE:
        case Vortan::TIMESTAMP:
        case Vortan::DECIMAL64:
            // These kinds are boxed first, so the text is the host type's own rendering and not
            // the raw number in the slot.
            return value.toConstantSP(false)->getString();
        case Vortan::FLOAT:
        case Vortan::DOUBLE:
            // "%f" always writes six decimals, so 2.5 becomes "2.500000". The size limit cuts a
            // very large value to 63 characters instead of overrunning the buffer.
            std::snprintf(buffer, sizeof(buffer), "%f", value.getFloating());
            return buffer;
        case Vortan::COUNTER: {
            ConstantSP object = value.getObject();
            // An object slot may hold nothing; it then reads as the empty text and is not
            // dereferenced.
            return object.isNull() ? std::string() : object->getString();
        }
        default:
            throw RuntimeException("JIT internal error");
    }
}

}  // namespace

// Works through JitEngine, not LockedEngine, so a strategy asking from inside its own run reuses
// that run's lock. Slots past the second are ignored.
ConstantSP BacktestManagerImpl::getPositionJIT(Heap* heap, Vortan::VortanValue* values, int count) {
    if (count < 1) throw IllegalArgumentException("getPosition", "[PLUGIN::BACKTEST] getPosition expects at least 1 argument(s).");
    JitEngine named(*this, values[0]);
    // A string symbol is read where it is held.
    const Constant* held = count > 1 && values[1].getKind() == Vortan::COUNTER ? values[1].getObjectPointer() : nullptr;
    // `symbol` points either at this local or into the held string, so both must last until the
    // query returns. With one argument neither branch below runs and the query gets the empty
    // text.
    std::string text;
    const std::string* symbol = &text;
    if (held != nullptr && held->getType() == DT_STRING && held->isScalar())
        symbol = &held->getStringRef();
    else if (count > 1)
        text = jitText(values[1]);
    // The query goes through the engine's capability entry, so this method needs no knowledge of
    // the engine's kind.
    return requireCapability(named.engine->capabilities().jitPosition, "getPositionJIT").getPositionByJIT(heap, *symbol);
}

// The slots arrive as engine, symbol, account, while getAccountPosition takes the account first;
// keep the swap when editing either side.
ConstantSP BacktestManagerImpl::getCryptocurrencyPositionJIT(Heap* heap, Vortan::VortanValue* values, int count) {
    if (count != 3)
        throw IllegalArgumentException("getCryptocurrencyPositionJIT",
                                       "[PLUGIN::BACKTEST] Usage: getCryptocurrencyPosition(engine, symbol, account)");
    // Both texts are made before the engine is locked, so a failing conversion never touches the
    // engine.
    const std::string symbol = values[1].toConstantSP(false)->getString();
    const std::string account = values[2].toConstantSP(false)->getString();
    LockedEngine locked(*this, values[0].toConstantSP(false));
    Cryptocurrency& crypto = asCryptocurrency(*locked.engine);
    // Declared after `locked`, so it is destroyed first, while the engine is still locked.
    CryptoHeapScope scope(crypto, heap);
    return crypto.getAccountPosition(account, symbol);
}

ConstantSP BacktestManagerImpl::getCryptocurrencyPortfolioJIT(Heap* heap, Vortan::VortanValue* values, int count) {
    if (count != 2)
        throw IllegalArgumentException("getCryptocurrencyPortfolioJIT",
                                       "[PLUGIN::BACKTEST] Usage: getCryptocurrencyTotalPortfolio(engine, account)");
    // Slot 1 is the account here, whereas the position query above has the symbol there.
    const std::string account = values[1].toConstantSP(false)->getString();
    LockedEngine locked(*this, values[0].toConstantSP(false));
    Cryptocurrency& crypto = asCryptocurrency(*locked.engine);
    CryptoHeapScope scope(crypto, heap);
    return crypto.getEquity(account);
}

// The three portfolio queries below differ only in the account and filter constants they hand to
// totalPortfoliosOf. Each needs just the engine slot and ignores further ones.
ConstantSP BacktestManagerImpl::getStockTotalPortfoliosJIT(Vortan::VortanValue* values, int count) {
    if (count < 1)
        throw IllegalArgumentException("getStockTotalPortfolios",
                                       "[PLUGIN::BACKTEST] getStockTotalPortfolios expects at least 1 argument(s).");
    // The boxed handle is a temporary that ends with this statement; `locked` keeps its own
    // reference to the engine, so nothing depends on the box afterwards.
    LockedEngine locked(*this, values[0].toConstantSP(false));
    return totalPortfoliosOf(*locked.engine, STOCK, ONLY_STOCK);
}

ConstantSP BacktestManagerImpl::getFuturesTotalPortfoliosJIT(Vortan::VortanValue* values, int count) {
    if (count < 1)
        throw IllegalArgumentException("getFuturesTotalPortfolios",
                                       "[PLUGIN::BACKTEST] getFuturesTotalPortfolios expects at least 1 argument(s).");
    LockedEngine locked(*this, values[0].toConstantSP(false));
    // Evaluated while `locked` is still in scope, so the engine cannot be run by another thread
    // during the read.
    return totalPortfoliosOf(*locked.engine, FUTURES_ACCOUNT, ONLY_FUTURES);
}

ConstantSP BacktestManagerImpl::getOptionTotalPortfoliosJIT(Vortan::VortanValue* values, int count) {
    if (count < 1)
        throw IllegalArgumentException("getOptionTotalPortfolios",
                                       "[PLUGIN::BACKTEST] getOptionTotalPortfolios expects at least 1 argument(s).");
    LockedEngine locked(*this, values[0].toConstantSP(false));
    // The result is built before `locked` releases the engine.
    return totalPortfoliosOf(*locked.engine, OPTION_ACCOUNT, ONLY_OPTION);
}

}  // namespace BacktestPlugin
}  // namespace krv
