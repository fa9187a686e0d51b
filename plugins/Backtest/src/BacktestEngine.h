// The base class of every backtest engine: the state the manager and the
// handlers touch, the virtual operations each account kind provides (the
// default refuses), and the non-virtual operations shared by all kinds.
#pragma once

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "BacktestUtilStatus.h"
#include "BacktestUtilTimers.h"
#include "Config.h"
#include "RealTimeOutputTables.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/mutex.h"
#include "krv/object_ptr.h"
#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

class BacktestEngine {
public:
    BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config);
    virtual ~BacktestEngine();
    BacktestEngine(const BacktestEngine&) = delete;
    BacktestEngine& operator=(const BacktestEngine&) = delete;

    // ---- virtual operations (default: "Not implement function <name> ...") ----
    virtual void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                  const DictionarySP& options);
    virtual ConstantSP Uninitialize(Heap* heap);
    virtual void subscribeIndicator(Heap* heap, const std::string& quoteType, const DictionarySP& indicators,
                                    const std::string& account);
    virtual TableSP genIndicatorColumns(Heap* heap, const std::string& quoteType);
    virtual ConstantSP getEnableCash();
    virtual ConstantSP getContextDict();
    virtual ConstantSP getDailyTotalPortfolios(Heap* heap, const std::string& account);
    virtual void appendEndMarker(Heap* heap);
    virtual void setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                             const std::string& account);
    virtual ConstantSP getReturnSummary(Heap* heap);
    virtual void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables);
    virtual ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                     const std::string& label, bool withQueuePosition);
    virtual ConstantSP computeRealTimeTotalPortfolios();
    virtual ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& orderMsg,
                                       int algoOrderType, const std::string& strategyText);
    virtual ConstantSP getPosition(Heap* heap, const std::string& symbol);
    virtual ConstantSP getTodayTradingStatistics(const std::string& symbol);
    virtual void appendQuotationMsg(Heap* heap, const TableSP& msg);
    virtual ConstantSP getTodayPnl(const std::string& symbol, const std::string& account);
    virtual ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol);

    // ---- operations of one account kind, reached after the manager's kind checks ----
    // Securities credit and futures engines.
    virtual void setSecurityReferenceData(const TableSP& table);
    // The three books of a securities credit account; `symbols` is a void
    // value (every symbol) or a STRING/SYMBOL vector.
    virtual ConstantSP getMarginSecuPosition(const ConstantSP& symbols);
    virtual ConstantSP getMarginBuyPosition(const ConstantSP& symbols);
    virtual ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols);
    // Bond engines: a direct position change; returns the order id.
    virtual ConstantSP updatePosition(Heap* heap, const std::string& symbol, long long qty, double price);

    // ---- operations the engine core writes later (refuse until then) ----
    virtual ConstantSP cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                   const std::string& label);
    virtual ConstantSP getDailyPosition(const std::string& symbol);
    virtual ConstantSP getDailyTradingStatistics(const std::string& symbol);
    virtual ConstantSP getLastestPrices(const std::string& symbol);
    virtual void setStockDividend(const TableSP& table);
    virtual void triggerDailySettlement(Heap* heap);

    // ---- shared operations ----
    // Status END (or FATAL with the message when isError) and isEnded.
    void setEnd(bool isError, const std::string& message);
    void setIsRunning(bool running) { running_.store(running); }
    bool isRunning() const { return running_.load(); }
    // Throws "Engine has been stopped by other thread." once forceStop is set.
    void checkForceStop() const;
    // Keeps a copy of the dictionary as the configuration's eventCallbacks.
    void setEventCallbacks(Heap* heap, const DictionarySP& callbacks);
    // Parses the "onTimer" setting (null when absent) into the timer table.
    void initOnTimeCallback(const ConstantSP& onTimer);

    Mutex& mutex() { return mutex_; }
    const std::string& name() const { return name_; }
    Strategy strategy() const { return config_.strategy; }
    BacktestConfig& config() { return config_; }
    const BacktestConfig& config() const { return config_; }
    BacktestStatusData& status() { return status_; }
    const BacktestStatusData& status() const { return status_; }
    std::unordered_set<std::string>& universe() { return universe_; }
    bool isBacktestMode() const { return isBacktestMode_; }
    void setBacktestMode(bool value) { isBacktestMode_ = value; }
    const TimerMap& timers() const { return timers_; }
    // The engine's own trade detail table (set up when the engine starts).
    TableSP getTradeDetails() const { return tradeDetails_; }
    // Set by the drop while it holds the mutex; a handler that looked the
    // engine up just before refuses it after its try-lock.
    void markDropped() { dropped_.store(true); }
    bool isDropped() const { return dropped_.load(); }
    // The manager's id of this engine (unique for the life of the process).
    long long id() const { return id_; }
    void setId(long long id) { id_ = id; }

    // The standard refusal of an operation this engine does not provide.
    [[noreturn]] static void notImplemented(const std::string& operation);

protected:
    Mutex mutex_;  // first member: recursive, try-locked by every handler
    std::string name_;
    BacktestConfig config_;
    BacktestStatusData status_;
    std::atomic<bool> running_{false};
    std::unordered_set<std::string> universe_;
    bool isBacktestMode_ = false;
    TimerMap timers_;
    OnTimeData onTimeData_;
    TableSP tradeDetails_;
    std::atomic<bool> dropped_{false};
    long long id_ = 0;
};

using BacktestEngineSP = SmartPointer<BacktestEngine>;

}  // namespace BacktestPlugin
}  // namespace krv
