// One account of the cryptocurrency backtester (spot, futures or option): its
// money (a CryptoTradingAccount: ledger, cash, fees, margin, funding), its
// crypto matching engine (fed directly, not through the order router: its
// order events come back to onOrderEvent, each a typed Fill with its exact
// decimals that the account checks and books), its orders, histories and
// outputs. The backtester drives its three accounts and reads their state
// (a friend).
#pragma once

#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Crypto/CryptoTradingAccount.h"
#include "Crypto/CryptoTypes.h"
#include "Crypto/FutureManager.h"
#include "Crypto/SecurityManager.h"
#include "FuturesCryptoRecords.h"
#include "engine/CryptoFacet.h"
#include "engine/EngineBase.h"
#include "krvplugin/TableStreams.h"

namespace krv {
namespace MatchingEnginePlugin {
class CryptoSnapshotEngine;
}
namespace BacktestPlugin {

// The onOrder and onTrade messages of an account. The onOrder message is
// built once and refreshed in place for every event; the onTrade message of
// a fill is new, made from the trade dictionary's keys with copies of the
// holders, so a strategy that keeps it keeps that fill.
class OrderTradeDict {
public:
    OrderTradeDict();
    void setValues(long long orderId, const OrderInfo& order);
    // The onTrade message of the values last set: a one-element tuple of a new dictionary.
    ConstantSP newTradeMsg() const;

    ConstantSP orderId, symbol, price, direction, label, tradeQty, tradeValue, updateTime, timestamp, qty, status,
        tradePrice, totalFee, totalVolume, totalValue;
    DictionarySP orderDict;
    DictionarySP tradeDict;  // bound to the holders: the prototype of newTradeMsg
    ConstantSP orderMsg;

private:
    std::vector<std::pair<ConstantSP, ConstantSP>> tradeEntries_;  // key, holder
};

// An account's order events, the rows of its trade history, in blocks of
// rows that stay where they are written (a growing log copies nothing);
// symbols and labels are kept once and referred to by position.
class OrderEventLog {
public:
    struct Event {
        long long orderId, timestamp, updateTime;
        int direction, status, symbol, label;
        Dec price, orderQty, tradePrice, tradeQty;
    };

    void append(long long orderId, const OrderInfo& order);
    size_t size() const { return size_; }
    const Event& operator[](size_t i) const { return blocks_[i / BLOCK_ROWS][i % BLOCK_ROWS]; }
    const std::string& text(int position) const { return texts_[static_cast<size_t>(position)]; }

private:
    static constexpr size_t BLOCK_ROWS = 8192;

    // The position of `text`, added when new; `last` is the caller's guess.
    int textOf(const std::string& text, int& last);

    std::vector<std::unique_ptr<Event[]>> blocks_;
    size_t size_ = 0;
    int lastSymbol_ = -1, lastLabel_ = -1;
    std::vector<std::string> texts_;
    std::unordered_map<std::string, int> positions_;
};

class CryptocurrencyEngine : public BacktestEngine,
                             public CryptoAccount,
                             public MatchingEnginePlugin::OrderEventSink {
public:
    CryptocurrencyEngine();
    ~CryptocurrencyEngine() override;

    void init(Heap* heap, const std::string& name, const BacktestConfig& config, AccountType account,
              QuotationType quotation);
    // Creates the account's crypto matching engine over the order-detail
    // fields; its order events come to onOrderEvent.
    ConstantSP getMatchEngine(const std::string& name, const std::string& exchange,
                              const std::vector<Field>& outputFields);
    // Creates the pending indicator subscriptions over the first quotation table.
    long long beforeBacktest(const TableSP& quotation);
    void beforeTrade(int date);
    // Revalues the symbol and feeds the snapshot to the matching engine; 0,
    // or the ledger's code (3: cash negative while a position is open).
    int updatePrice(const QuotationSnapshot& snapshot);
    void Uninit() override;

    // ---- orders (CryptocurrencyEngineOrders.cpp) ----
    int submitOrder(long long orderId, OrderInfo& order);
    void cancelOrder(long long orderId);
    void cancelOrder(const std::vector<long>& orderIds, const std::string& symbol, const std::string& label);
    void rejectUserOrder(long long orderId, OrderInfo& order);
    void closeOrders();
    // One report of the matching engine (fill, cancel, rejection,
    // acknowledgement); prices and quantities are read exactly from its decimals.
    void onOrderEvent(const MatchingEnginePlugin::OrderEvent& event) override;
    // One report of the open order `order` (the account's entry for
    // `orderId`) as a typed fill: checked and booked by the account, then
    // the order's figures, its history and trade-details rows, the onOrder
    // and onTrade values and the real-time rows.
    void bookFill(long long orderId, OrderInfo& order, const Fill& fill);

    // ---- money ----
    Equity calcEquity() const;
    virtual double updateMaxMarginRatio();
    void checkMaintenanceMargin() const;
    void afterTrade();
    void afterBacktest();
    ConstantSP getCash() override;

    // ---- results and outputs (CryptocurrencyEngineOutputs.cpp) ----
    ConstantSP getAccountOpenOrders(const std::vector<long>& orderIds, const std::string& symbol,
                                    const std::string& label) override;
    // Long then short: last day's position, position, average price, today volume, today value.
    std::vector<Dec> getAccountPosition(const std::string& symbol);
    void getAccountPosition(OTableStream& stream);
    void getPositionHistory(OTableStream& stream);
    void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables);
    void appendTradeDetailRealtimeTable(long long orderId, const OrderInfo& order);
    void appendPositionRealtimeTable();
    void appendTotalPortfoliosRealtimeTable();
    void appendDailyTotalPortfoliosRealtimeTable(int date, const Equity& equity);
    void appendDailyPositionRealtimeTable();
    void accountSubscribeIndicator(const std::string& kind, const ConstantSP& indicators);
    TableSP genIndicatorColumns(Heap* heap, const std::string& kind) override;

    // "spot", "futures" or "option".
    const std::string& accountName() const;
    const CryptoTradingAccount& account() const { return *account_; }

private:
    friend class CryptocurrencyBacktester;

    CryptoTradingAccount& account() { return *account_; }

    // Made by init, with the account type.
    std::unique_ptr<CryptoTradingAccount> account_;
    int accountTradeDate = -1;
    long long currentTime = -1;
    ConstantSP matchEngine;
    // Nodes of the open orders, recycled as orders come and go.
    std::pmr::unsynchronized_pool_resource orderNodes_;
    std::pmr::unordered_map<long long, OrderInfo> accountOpenOrders{&orderNodes_};
    OrderTradeDict orderTradeDict;
    // The report being booked (its text storage reused report after report).
    Fill fill_;
    // The order record bookFill takes; the crypto account keeps none and reads none.
    GeneralOrderInfo unreadOrder_;
    std::vector<std::pair<int, Equity>> equityHistory;
    OrderEventLog orderHistory;
    QuotationType quotationType = QUOTE_SNAPSHOT;
    std::map<std::string, std::pair<ConstantSP, TableSP>> indicatorSubscriptions;
    bool filledToday = false;
    Schema tradeSchema, positionSchema, dailyPositionSchema, equitySchema;
    // Daily-position rows this account has written to its bound table.
    size_t dailyPositionRowsWritten = 0;

    // The matching engine as a snapshot engine, null for any other kind;
    // cast again only when the engine changes.
    MatchingEnginePlugin::CryptoSnapshotEngine* snapshotEngine();

    // The record every snapshot is copied into; its vectors keep their storage.
    MatchingEnginePlugin::CryptoSnapshotInfoExtra snapshotRecord_;
    // The engine snapshotEngine() cast last, and what the cast gave.
    const Constant* castEngine_ = nullptr;
    MatchingEnginePlugin::CryptoSnapshotEngine* snapshotEngine_ = nullptr;
};

// Writes an equity record's fourteen values after tradeDate and accountType.
OTableStream& operator<<(OTableStream& stream, const Equity& equity);

}  // namespace BacktestPlugin
}  // namespace krv
