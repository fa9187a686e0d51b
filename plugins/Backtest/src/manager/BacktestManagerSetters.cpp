// Engine manager: setters of an engine's inputs and indicator subscription.
#include <mutex>

#include "engine/CryptoFacet.h"
#include "core/BondPositionUpdates.h"
#include "engine/MultiAssetFacet.h"
#include "core/ReferenceDataUpdates.h"
#include "core/AccountPolicy.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Both the credit and the plain branch of setSecurityReferenceData end here; they differ only in
// the column check made beforehand.
ReferenceDataUpdates& referenceUpdates(BacktestEngine& engine) {
    return requireCapability(engine.capabilities().referenceUpdates, "setSecurityReferenceData");
}

// Tells whether an optional argument was really passed. A list that is too short, a null pointer
// and a NOTHING placeholder all count as left out, so a script can skip one argument and still
// give a later one. The size test has to come first because it guards the indexing.
bool given(const std::vector<ConstantSP>& args, size_t position) {
    return args.size() > position && !args[position].isNull() && !args[position]->isNothing();
}

// Accepts DT_STRING only, so a scalar of type DT_SYMBOL is refused. The null test must stay in
// front of the two calls through the pointer.
bool isStringScalar(const ConstantSP& v) { return !v.isNull() && v->isScalar() && v->getType() == DT_STRING; }

// "ohlc" and "snapshot_ohlc" are other names of "kline" and "snapshot_kline".
std::string marketDataTypeName(const std::string& name) {
    if (name == "ohlc") return "kline";
    if (name == "snapshot_ohlc") return "snapshot_kline";
    return name;
}

// The order of the fields is the order in which setPosition extracts its values, so a field added
// or moved here needs the same change there. The list is built on the first call and shared
// afterwards, which is why it is returned by const reference.
const std::vector<ArgField>& setPositionArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING},   {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"qty", DT_LONG, DF_SCALAR, NOTHING},          {"orderPrice", DT_DOUBLE, DF_SCALAR, NOTHING},
        {"lastPrice", DT_DOUBLE, DF_SCALAR, NOTHING},  {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// Compares the table with the expected layout by position: the right columns in another order, or
// one extra column, are refused just like a wrong type.
void checkMarginReference(const TableSP& table) {
    const NameTypeList& cols = marginSecurityReferenceCols();
    // Equal counts are what make the index in the loop below valid for both the table and the
    // expected list.
    if (static_cast<size_t>(table->columns()) != cols.size())
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid security info: the num of margin trading table columns should be " +
                               std::to_string(cols.size()) + ".");
    for (size_t i = 0; i < cols.size(); ++i) {
        const INDEX c = static_cast<INDEX>(i);
        if (table->getColumnType(c) != cols.types[i] || table->getColumnName(c) != cols.names[i])
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid security info: column " + std::to_string(i) +
                                   " is invalid, should be " + cols.names[i] + " (" +
                                   Util::getDataTypeString(cols.types[i]) + " type).");
    }
}

}  // namespace

// Replaces the engine's whole universe instead of adding to it. Repeated symbols collapse in the
// set, and an empty vector leaves an empty universe.
ConstantSP BacktestManagerImpl::setUniverse(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "setUniverse");
    LockedEngine locked(*this, args[0]);
    const ConstantSP& list = args[1];
    if (list.isNull() || !list->isVector() || (list->getType() != DT_STRING && list->getType() != DT_SYMBOL))
        throw IllegalArgumentException("setUniverse",
                                       "[PLUGIN::BACKTEST] Symbol list must be a string vector in setUniverse.");
    // Filled as a local set and moved in at the end, so an exception while the symbols are read
    // leaves the engine's former universe untouched.
    std::unordered_set<std::string> universe;
    for (INDEX i = 0; i < list->size(); ++i) universe.insert(list->getString(i));
    locked.engine->universe() = std::move(universe);
    return Util::createConstant(DT_VOID);
}

// The account rules of the engine, not the shape of the table, decide how the data is taken:
// checked against the margin layout, passed on as it is, stored for one named account, or refused.
ConstantSP BacktestManagerImpl::setSecurityReferenceData(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "setSecurityReferenceData");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const ConstantSP& table = args[1];
    if (table.isNull() || !table->isTable())
        throw IllegalArgumentException("setSecurityReferenceData",
                                       "[PLUGIN::BACKTEST] argument security reference data must be a table.");
    using Update = AccountPolicy::ReferenceUpdate;
    switch (accountRules(engine.config()).referenceUpdate) {
        case Update::Credit:
            // Runs before the hand-over, so a table with a wrong layout throws while the engine
            // still has its earlier reference data.
            checkMarginReference(table.staticCast<Table>());
            referenceUpdates(engine).setSecurityReferenceData(table.staticCast<Table>());
            break;
        case Update::Plain:
            referenceUpdates(engine).setSecurityReferenceData(table.staticCast<Table>());
            break;
        case Update::PerAccount:
            // The account is required in this case alone, so the count check at the top asks for
            // two arguments and the third is tested here, size first.
            if (args.size() < 3 || !isStringScalar(args[2]))
                throw IllegalArgumentException(
                    "setSecurityReferenceData",
                    "[PLUGIN::BACKTEST] Fail to get account argumnet, should be string scalar type.");
            asMultiAsset(engine).setAccountSecurityReferenceData(table.staticCast<Table>(), args[2]->getString());
            break;
        case Update::Refused:
        // Shares the refusal, so an update kind added to the enum without a case of its own throws
        // instead of being silently ignored.
        default:
            throw IllegalArgumentException("setSecurityReferenceData",
                                           "[PLUGIN::BACKTEST] Only securityCreditAccount or futures backtest engine "
                                           "support setSecurityReference interface.");
    }
    return Util::createConstant(DT_VOID);
}

ConstantSP BacktestManagerImpl::setStockDividend(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "setStockDividend");
    LockedEngine locked(*this, args[0]);
    const ConstantSP& table = args[1];
    // The order of the tests matters: the cast to Table is valid only once the value is known to
    // be a non-null table.
    if (table.isNull() || !table->isTable() || !static_cast<Table*>(table.get())->isBasicTable())
        throw RuntimeException("[PLUGIN::BACKTEST] param stockDividend should be a basic table.");
    locked.engine->setStockDividend(table.staticCast<Table>());
    return Util::createConstant(DT_VOID);
}

ConstantSP BacktestManagerImpl::setPosition(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "setPosition");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    // The upper bound depends on the account rules: the sixth field, account, is admitted only
    // where they name a sub-account. Elsewhere the account string passed on below stays empty.
    IArgStream stream(args, setPositionArgs(), {4, accountRules(engine.config()).namesSubAccount() ? 6 : 5});
    long long unusedEngine = 0, qty = 0;
    std::string symbol, account;
    double orderPrice = 0, lastPrice = 0;
    // The engine handle was already resolved by the lock above; it is extracted again only to move
    // the stream past the first field. The remaining targets follow the order of setPositionArgs.
    stream >> unusedEngine >> symbol >> qty >> orderPrice >> lastPrice >> account;
    // Zero stands for "no last price": with orderPrice 10.5 and lastPrice 0, the position is set
    // with 10.5 for both. An explicit 0 therefore has the same effect as leaving it out.
    if (lastPrice == 0.0) lastPrice = orderPrice;
    engine.setPosition(symbol, qty, orderPrice, lastPrice, account);
    return Util::createConstant(DT_VOID);
}

// Checks the arguments that don't depend on the engine before taking the lock, then the account
// rule, which needs the engine's configuration. Unlike most setters here it returns the result of
// the engine's own update instead of a void constant.
ConstantSP BacktestManagerImpl::updatePosition(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 3, "updatePosition");
    if (!isStringScalar(args[1]))
        throw IllegalArgumentException("updatePosition", "[PLUGIN::BACKTEST] The 2nd arg symbol must be a string scalar.");
    // Any integral type will do for the quantity, while the price below must be exactly a double:
    // a price of 100 is refused and 100.0 accepted.
    if (args[2].isNull() || !args[2]->isScalar() || args[2]->getCategory() != INTEGRAL)
        throw IllegalArgumentException("updatePosition", "[PLUGIN::BACKTEST] The 3rd arg qty must be a integral scalar.");
    // Stays 0 when the price is left out, and that 0 is what the position update receives.
    double price = 0;
    if (given(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_DOUBLE)
            throw IllegalArgumentException("updatePosition", "[PLUGIN::BACKTEST] The 4th arg price must be a double scalar.");
        price = args[3]->getDouble();
    }
    const long long qty = args[2]->getLong();
    if (qty == 0) throw IllegalArgumentException("updatePosition", "[PLUGIN::BACKTEST] in updatePosition, qty cannot be 0.");
    LockedEngine locked(*this, args[0]);
    if (!accountRules(locked.engine->config()).takesUpdatePosition)
        throw IllegalArgumentException("updatePosition", "[PLUGIN::BACKTEST] only bond backtest support updatePosition.");
    return requireCapability(locked.engine->capabilities().bondPositionUpdates, "updatePosition")
        .updatePosition(heap, args[1]->getString(), qty, price);
}

ConstantSP BacktestManagerImpl::setSimulatorTradingMode(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "setSimulatorTradingMode");
    // Only a real bool scalar passes; an integer 1 is refused even though it could be converted.
    if (args[1].isNull() || !args[1]->isScalar() || args[1]->getType() != DT_BOOL)
        throw IllegalArgumentException("setSimulatorTradingMode", "[PLUGIN::BACKTEST] mode should be a bool scalar.");
    LockedEngine locked(*this, args[0]);
    locked.engine->setBacktestMode(args[1]->getBool() != 0);
    return Util::createConstant(DT_VOID);
}

ConstantSP BacktestManagerImpl::triggerDailySettlement(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "triggerDailySettlement");
    LockedEngine locked(*this, args[0]);
    locked.engine->triggerDailySettlement(heap);
    return Util::createConstant(DT_VOID);
}

// Takes one of two paths with different contracts. A crypto engine reads its arguments loosely
// from a stream and returns void; the other engines need at least three arguments, check each one,
// and return a message string.
ConstantSP BacktestManagerImpl::subscribeIndicator(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "subscribeIndicator");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        IArgStream stream(args);
        long long unusedEngine = 0;
        std::string quote, account;
        stream >> unusedEngine >> quote;
        // Taken as a raw constant between the two typed extractions, since it is the third
        // argument; moving this line would shift quote or account onto the wrong value.
        ConstantSP dict = stream.next();
        stream >> account;
        // The subscription call is not given the heap itself, so this scope must be created before
        // it and stay alive until it returns.
        CryptoHeapScope scope(*crypto, heap);
        // A third argument that is missing or no dictionary becomes a null DictionarySP here,
        // where the path below throws.
        crypto->accountSubscribeIndicator(
            quote, dict.isNull() || !dict->isDictionary() ? DictionarySP() : dict.staticCast<Dictionary>(), account);
        return Util::createConstant(DT_VOID);
    }
    // The stricter count can be applied only now, because a crypto engine may have come with fewer
    // arguments.
    checkArgumentCount(args, 3, "subscribeIndicator");
    if (!isStringScalar(args[1]))
        throw IllegalArgumentException("subscribeIndicator", "[PLUGIN::BACKTEST] marketDataType should be a string scalar.");
    const std::string quote = marketDataTypeName(args[1]->getString());
    if (args[2].isNull() || !args[2]->isDictionary())
        throw IllegalArgumentException("subscribeIndicator", "[PLUGIN::BACKTEST] dict should be a dictionary.");
    std::string account;
    if (given(args, 3)) {
        if (!isStringScalar(args[3]))
            throw IllegalArgumentException("subscribeIndicator", "[PLUGIN::BACKTEST] account should be string scalar.");
        account = args[3]->getString();
    }
    engine.subscribeIndicator(heap, quote, args[2].staticCast<Dictionary>(), account);
    return new String("SubscribeIndicator finished.");
}

// Validates the optional arguments before locking, then lets the kind of engine choose the
// generator. Only the crypto and multi-asset generators receive accountType; the plain engine gets
// just the quote type, which stays empty when it is left out.
ConstantSP BacktestManagerImpl::genIndicatorColumns(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "genIndicatorColumns");
    std::string quote;
    if (given(args, 1)) {
        if (!isStringScalar(args[1]))
            throw IllegalArgumentException("genIndicatorColumns", "[PLUGIN::BACKTEST] marketDataType must be a string scalar.");
        quote = marketDataTypeName(args[1]->getString());
    }
    std::string accountType = "stock";
    if (given(args, 2)) {
        if (!isStringScalar(args[2]))
            throw IllegalArgumentException("genIndicatorColumns", "[PLUGIN::BACKTEST] accountType must be a string scalar.");
        accountType = args[2]->getString();
    }
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    if (Cryptocurrency* crypto = cryptoFacet(engine)) return crypto->genCryptoIndicatorColumns(heap, quote, accountType);
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) return multi->genAccountIndicatorColumns(quote, accountType);
    return engine.genIndicatorColumns(heap, quote);
}

}  // namespace BacktestPlugin
}  // namespace krv
