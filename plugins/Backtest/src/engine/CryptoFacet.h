// The cryptocurrency facet of an engine (account kind 5): the calls the
// manager hands to the cryptocurrency facade, its accounts and the strategy
// callback kinds of its user policy. The manager reaches it through the
// engine's capability table.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/EngineBase.h"
#include "krvplugin/ArgStream.h"

namespace krv {
namespace BacktestPlugin {

// Callback kind -> function (an entry may be empty: callback absent).
using CallbackMap = std::unordered_map<int, FunctionDefSP>;

// Reads the eight positional callbacks of a cryptocurrency engine.
IArgStream& operator>>(IArgStream& stream, CallbackMap& map);

// One account of the cryptocurrency facade.
class CryptoAccount {
public:
    virtual ~CryptoAccount() = default;
    virtual void Uninit() = 0;
    // Built for the call, not kept (as OpenOrdersQuery::getOpenOrders).
    virtual ConstantSP getAccountOpenOrders(const std::vector<long>& orderIds, const std::string& symbol,
                                            const std::string& label) = 0;
    // The account's cash, a DECIMAL128 scalar with 8 decimal places.
    virtual ConstantSP getCash() = 0;
};

class Cryptocurrency : public BacktestEngine {
public:
    Cryptocurrency(Heap* heap, const std::string& name, const BacktestConfig& config)
        : BacktestEngine(heap, name, config) {
        capabilityTable().cryptocurrency = this;
    }
    Cryptocurrency() { capabilityTable().cryptocurrency = this; }

    // Takes the security reference table right after construction.
    virtual void setSecurityInfo(const ConstantSP& reference) = 0;
    virtual void pushHeap(Heap* heap) = 0;
    virtual void popHeap() = 0;
    // Creates the user policy over the callbacks (UserCallbackType -> function).
    virtual void setCallbacks(const CallbackMap& callbacks) = 0;
    // Runs the user policy's initialize callback.
    virtual void initializeUserPolicy(Heap* heap) = 0;
    virtual void appendQuotation(const TableSP& msg) = 0;
    virtual ConstantSP submitOrder(const std::string& account, const std::string& label, const ConstantSP& msg) = 0;
    virtual void cancelCryptoOrder(const std::string& account, const std::string& label,
                                   const std::vector<long>& orderIds, const std::string& symbol) = 0;
    // The accounts of a name (all of them, first account first, for ""); an
    // unknown name is refused (function "getAccount").
    virtual std::vector<CryptoAccount*> getAccount(const std::string& account) = 0;
    // The three accounts in the order spot, futures, option.
    virtual std::vector<CryptoAccount*> allAccounts() = 0;
    virtual ConstantSP getAccountPosition(const std::string& account, const std::string& symbol) = 0;
    virtual ConstantSP getPositionHistory(const std::string& account) = 0;
    virtual ConstantSP getEquityHistory(const std::string& account) = 0;
    virtual ConstantSP getTradeHistory(const std::string& account) = 0;
    virtual ConstantSP getSummary(const std::string& account) = 0;
    virtual ConstantSP getEquity(const std::string& account) = 0;
    virtual void setCryptoRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& spot,
                                              const RealTimeOutputTables& futures,
                                              const RealTimeOutputTables& option) = 0;
    virtual void accountSubscribeIndicator(const std::string& quoteType, const DictionarySP& indicators,
                                           const std::string& account) = 0;
    virtual TableSP genCryptoIndicatorColumns(Heap* heap, const std::string& quoteType,
                                              const std::string& account) = 0;
};

// Pushes the caller's heap on a cryptocurrency engine for one call and pops it
// again on every exit.
class CryptoHeapScope {
public:
    CryptoHeapScope(Cryptocurrency& engine, Heap* heap) : engine_(engine) { engine_.pushHeap(heap); }
    ~CryptoHeapScope() { engine_.popHeap(); }
    CryptoHeapScope(const CryptoHeapScope&) = delete;
    CryptoHeapScope& operator=(const CryptoHeapScope&) = delete;

private:
    Cryptocurrency& engine_;
};

// The facet of an engine of kind 5, or null for an engine of another kind.
Cryptocurrency* cryptoFacet(BacktestEngine& engine);

// Checked downcast of an engine of kind 5; any other class is refused with
// "cast from type<...> to type<...> is not allowed".
Cryptocurrency& asCryptocurrency(BacktestEngine& engine);

// The first of the accounts a crypto engine found for `account`; refused with
// "[PLUGIN::BACKTEST] unknown accountType: <account>" when there is none.
CryptoAccount& firstAccount(const std::vector<CryptoAccount*>& accounts, const std::string& account);

}  // namespace BacktestPlugin
}  // namespace krv
