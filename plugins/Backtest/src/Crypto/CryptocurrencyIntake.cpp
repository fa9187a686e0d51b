// The cryptocurrency backtester's quotation intake: snapshot and bar tables
// read row by row into account prices, matching-engine quotes, trading days,
// funding settlements and strategy callbacks.
#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "Crypto/Cryptocurrency.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// Moves each account's clock to the given time and charges the funding that has come due. It runs
// before the row's own price is booked, so a rate without a mark price is settled at the last
// price known before this row.
void CryptocurrencyBacktester::settle(long long time) {
    for (CryptocurrencyEngine& a : accounts_) {
        if (!a.account().settlement().settlesFunding()) {
            a.currentTime = time;
            continue;
        }
        // currentTime is -1 before the first quote. Rates due strictly before that moment are
        // passed over uncharged; one due exactly at it is still charged by checkSettlement.
        if (a.currentTime == -1) a.account().skipSettlement(time);
        a.currentTime = time;
        a.account().checkSettlement(time);
    }
}

void CryptocurrencyBacktester::cashError(const CryptocurrencyEngine& a) const {
    throw RuntimeException("accout " + a.accountName() + " no enough cash at timestamp " + std::to_string(lastTime));
}

void CryptocurrencyBacktester::appendSnapshotQuotation(const TableSP& table) {
    policy()->prepareTable(callbackHeap(), table, true);
    snapshotMessage_.release();
    quotationSchema.setTable(table);
    const INDEX rows = table->rows();
    const bool pieces = config().msgAsPiecesOnSnapshot;
    const bool withTrades = quotationType == QUOTE_SNAPSHOT_TRADES;
    QuotationSnapshot& s = snapshot_;
    for (INDEX i = 0; i < rows; ++i) {
        int contractType = 0;
        quotationSchema >> contractType >> s.symbol >> s.timestamp >> s.tradingDay >> s.lastPrice >> s.upLimitPrice >>
            s.downLimitPrice >> s.totalBidQty >> s.totalOfferQty >> s.bidPrice >> s.bidQty >> s.offerPrice >>
            s.offerQty >> s.highPrice >> s.lowPrice;
        if (withTrades) {
            quotationSchema >> s.tradePrice >> s.tradeQty;
        } else {
            s.tradePrice.clear();
            s.tradeQty.clear();
        }
        quotationSchema.nextRow();
        if (s.symbol == "END") {
            endBacktest();
            return;
        }
        // Rows outside the date range are dropped before lastTime moves, so they neither open a
        // day nor reach the strategy.
        if (s.tradingDay < config().startDate || s.tradingDay > config().endDate) continue;
        if (s.timestamp != lastTime) {
            // The previous timestamp's rows reach the strategy before its day closes.
            if (pieces && lastTime != -1) onSnapshot();
            if (s.tradingDay != currentDay) {
                if (currentDay != -1) afterTrade();
                beforeTrade(s.tradingDay);
            }
        }
        lastTime = s.timestamp;
        policy()->setTradeTime(s.timestamp);
        clock().lastMsgTime() = s.timestamp;
        checkForceStop();
        settle(s.timestamp);
        // The universe filter comes after the clock and the settlement, so a row of an unlisted
        // symbol still advances time and can open a day.
        if (!universe().empty() && universe().count(s.symbol) == 0) continue;
        CryptocurrencyEngine& a = accountOfRow(contractType);
        if (a.updatePrice(s) == 3) cashError(a);
        pendingRows.push_back(static_cast<int>(i));
        // In pieces mode rows wait in pendingRows until the timestamp changes; otherwise each row
        // is handed over at once.
        if (!pieces) onSnapshot();
    }
    // pendingRows holds row numbers of this table, which the next call replaces. A timestamp may
    // go on in the next table, so its rows are selected and saved here, and rowsSaved records
    // that.
    if (pieces && !pendingRows.empty()) {
        policy()->selectRows(pendingIndex(), VectorSP(), false, SNAPSHOT_INDICATOR);
        policy()->saveRows();
        pendingRows.clear();
        rowsSaved = true;
    }
}

void CryptocurrencyBacktester::appendBarQuotation(const TableSP& table) {
    policy()->prepareTable(callbackHeap(), table, true);
    quotationSchema.setTable(table);
    const INDEX rows = table->rows();
    std::string symbol;
    for (INDEX i = 0; i < rows; ++i) {
        int contractType = 0, tradingDay = 0;
        long long tradeTime = 0;
        Dec close, open, low, high, volume, up, down, amount;
        quotationSchema >> contractType >> symbol >> tradeTime >> tradingDay >> close >> open >> low >> high >>
            volume >> up >> down >> amount;
        quotationSchema.nextRow();
        if (symbol == "END") {
            endBacktest();
            return;
        }
        if (tradingDay < config().startDate || tradingDay > config().endDate) continue;
        if (tradeTime != lastTime) {
            if (tradingDay != currentDay) {
                if (currentDay != -1) {
                    // The closing day's last bars must reach the strategy before afterTrade.
                    onBar();
                    afterTrade();
                }
                beforeTrade(tradingDay);
            }
            if (lastTime != -1) onBar();
            lastTime = tradeTime;
            policy()->setTradeTime(tradeTime);
            clock().lastMsgTime() = tradeTime;
            checkForceStop();
            settle(tradeTime);
        }
        if (!universe().empty() && universe().count(symbol) == 0) continue;
        CryptocurrencyEngine& a = accountOfRow(contractType);
        if (!a.account().hasSecurity(symbol))
            throw IllegalArgumentException("updatePrice", "[PLUGIN::BACKTEST] unknown symbol " + symbol + " in " +
                                                              a.accountName() + " account");
        // Bars can be fed only to this engine type. dynamic_cast gives a null pointer for another
        // type or for no engine at all, and both end in the error below.
        auto* engine = dynamic_cast<MatchingEnginePlugin::CryptoMidLowSnapshotEngine*>(a.matchEngine.get());
        if (engine == nullptr)
            throw RuntimeException("[PLUGIN::BACKTEST] The " + a.accountName() + " account has no bar matching engine.");
        MatchingEnginePlugin::CryptoMidFreqHqInfo bar;
        bar.timestamp = tradeTime;
        // raw() passes the scaled integer behind the decimal, so at 8 places 1.5 becomes
        // 150000000.
        bar.open = open.raw();
        bar.low = low.raw();
        bar.high = high.raw();
        bar.close = close.raw();
        bar.volume = volume.raw();
        bar.amount = amount.raw();
        bar.upLimitPrice = up.raw();
        bar.downLimitPrice = down.raw();
        engine->updatePrice(symbol, bar);
        // The account is valued at the bar's close. FutureManager returns 3 when a held position
        // leaves cash below zero, which is raised as an error here.
        if (a.account().updatePrice(symbol, close) == 3) cashError(a);
        pendingRows.push_back(static_cast<int>(i));
        cursor().barSymbols().insert(symbol);
        // With a known universe, a minute's bars are complete once as many symbols as it holds
        // have arrived, so the strategy is called without waiting for the next timestamp. With 3
        // symbols the third one triggers it.
        if (config().dataType == DATA_MINUTE_BAR && !universe().empty() && cursor().barSymbols().size() == universe().size()) onBar();
    }
    if (!pendingRows.empty()) {
        policy()->selectRows(pendingIndex(), VectorSP(), true, BAR_INDICATOR);
        policy()->saveRows();
        pendingRows.clear();
        rowsSaved = true;
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
