// The cryptocurrency backtester (account kind 5): one strategy over a spot, a
// futures and an option account, fed row by row from its own intake.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Crypto/CryptoSnapshotMessage.h"
#include "Crypto/CryptocurrencyEngine.h"
#include "engine/CryptoFacet.h"
#include "krv/jit/jit_instance.h"
#include "krvplugin/TableStreams.h"

namespace krv {
namespace BacktestPlugin {

// Consecutive accounts of a backtester, iterated as pointers.
struct AccountRange {
    struct iterator {
        CryptocurrencyEngine* at;
        CryptocurrencyEngine* operator*() const { return at; }
        iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator!=(const iterator& other) const { return at != other.at; }
    };
    CryptocurrencyEngine* first;
    CryptocurrencyEngine* last;
    iterator begin() const { return {first}; }
    iterator end() const { return {last}; }
    CryptocurrencyEngine* front() const { return first; }
};

class CryptocurrencyBacktester : public Cryptocurrency {
public:
    // Refuses a dataType other than 1 to 4 and matching mode 3.
    CryptocurrencyBacktester(Heap* heap, const std::string& name, const BacktestConfig& config);
    ~CryptocurrencyBacktester() override;

    // ---- set-up and run steps (Cryptocurrency.cpp) ----
    void setSecurityInfo(const ConstantSP& reference) override;
    void pushHeap(Heap* heap) override;
    void popHeap() override;
    void setCallbacks(const CallbackMap& callbacks) override;
    void initializeUserPolicy(Heap* heap) override;
    void appendQuotation(const TableSP& msg) override;
    void appendEndMarker(Heap* heap) override;
    std::vector<CryptoAccount*> getAccount(const std::string& account) override;
    std::vector<CryptoAccount*> allAccounts() override;

    void beforeBacktest(const TableSP& table);
    void beforeTrade(int tradingDay);
    void onBar();
    void onSnapshot();
    void afterTrade();
    void afterBacktest();
    void closeOrders();

    // ---- intake (CryptocurrencyIntake.cpp) ----
    void appendSnapshotQuotation(const TableSP& table);
    void appendBarQuotation(const TableSP& table);

    // ---- orders, results, outputs and indicators (CryptocurrencyResults.cpp) ----
    ConstantSP submitOrder(const std::string& account, const std::string& label, const ConstantSP& msg) override;
    void cancelCryptoOrder(const std::string& account, const std::string& label, const std::vector<long>& orderIds,
                           const std::string& symbol) override;
    ConstantSP getAccountPosition(const std::string& account, const std::string& symbol) override;
    ConstantSP getPositionHistory(const std::string& account) override;
    ConstantSP getEquityHistory(const std::string& account) override;
    ConstantSP getTradeHistory(const std::string& account) override;
    ConstantSP getSummary(const std::string& account) override;
    ConstantSP getEquity(const std::string& account) override;
    void setCryptoRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& spot, const RealTimeOutputTables& futures,
                                      const RealTimeOutputTables& option) override;
    void accountSubscribeIndicator(const std::string& quoteType, const DictionarySP& indicators,
                                   const std::string& contractType) override;
    TableSP genCryptoIndicatorColumns(Heap* heap, const std::string& quoteType, const std::string& account) override;

    // The accounts of a name: all three for "", else the named one; refused
    // (function "getAccount") for any other name.
    AccountRange accountsOf(const std::string& account);
    CryptocurrencyEngine& account(int type) { return accounts_[type]; }

private:
    bool prepared = false;
    bool subscriptionOpen = true;
    QuotationType quotationType = QUOTE_SNAPSHOT;
    int currentDay = -1;
    long long lastTime = -1;
    std::vector<int> pendingRows;
    // Rows kept by the strategy object at the end of a table, still to be delivered.
    bool rowsSaved = false;
    std::unordered_map<std::string, std::vector<FundingRate>> fundingRates;
    Schema quotationSchema, positionSchema, dailyPositionSchema, equitySchema, tradeSchema;

    // Runs onBar or onSnapshot, the close-out, the last day end and finalize.
    void endBacktest();
    // The account a quotation row's contract type names.
    CryptocurrencyEngine& accountOfRow(int contractType);
    void settle(long long time);
    [[noreturn]] void cashError(const CryptocurrencyEngine& account) const;
    void requirePolicy() const;
    // The pending rows as the row-number vector the strategy object selects.
    const VectorSP& pendingIndex();

    CryptocurrencyEngine accounts_[3];
    ODictStream positionRow_;
    Vortan::JITKalvInstanceSP positionJIT_;
    Vortan::JITKalvInstanceSP equityJIT_;
    QuotationSnapshot snapshot_;
    VectorSP rowIndex_;
    CryptoSnapshotMessage snapshotMessage_;
};

// The kind-5 factory: the backtester with its security information loaded.
BacktestEngineSP makeCryptocurrencyBacktester(Heap* heap, const std::string& name, const BacktestConfig& config,
                                              const ConstantSP& reference);

}  // namespace BacktestPlugin
}  // namespace krv
