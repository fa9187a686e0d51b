// A recording account engine for tests of the base engine: every virtual
// operation the base reaches is logged as "<operation>(<arguments>)", flushes
// consume their range like an account kind does, and the quotation source
// is simulated by a block counter of 1024 rows. The quotation buffer gets the
// schema the account kind sets for its data type.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/DerivativeMargin.h"
#include "core/CreditInterest.h"
#include "engine/EngineBase.h"
#include "core/DailyReferenceData.h"
#include "core/PositionSetting.h"
#include "core/StockDividends.h"
#include "core/TradingDays.h"
#include "feed/QuotationFeed.h"
#include "feed/QuotationTables.h"
#include "feed/TickQuotations.h"
#include "engine/EngineFactories.h"
#include "feed/QuotationBuffer.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace bttest {

using namespace krv;
using namespace krv::BacktestPlugin;

// It has every capability the loops reach whatever its kind, so that their
// calls are logged.
class RecordingEngine : public BacktestEngine,
                        public CreditInterest,
                        public DerivativeMargin,
                        public StockDividends,
                        public TickQuotations,
                        public DailyReferenceData,
                        public PositionSetting,
                        public QuotationTables,
                        public QuotationFeed,
                        public TradingDays {
public:
    RecordingEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
        : BacktestEngine(heap, name, config), CreditInterest(capabilityTable()),
          DerivativeMargin(capabilityTable()),
          StockDividends(capabilityTable()),
          TickQuotations(capabilityTable()),
          DailyReferenceData(capabilityTable()),
          PositionSetting(capabilityTable()),
          QuotationTables(capabilityTable()),
          QuotationFeed(capabilityTable()),
          TradingDays(capabilityTable()) {
        // A data type the kind refuses leaves the schema unset (an append then
        // fails), so tests of other steps can still build such an engine.
        try {
            setQuotationSchema();
        } catch (const RuntimeException&) {
            cursor().quotationBuffer() = QuotationBuffer();
        }
    }

    // Sets the quotation schema of the kind and data type afresh, as the kind's
    // constructor does with the current snapshot mode (tests that change the
    // mode call it again).
    void setQuotationSchema() {
        cursor().quotationBuffer() = QuotationBuffer();
        const BacktestConfig& c = config();
        switch (c.strategy) {
            case STOCK:
            case SECURITIES_CREDIT: cursor().quotationBuffer().setStockSchema(c, cursor().snapshotMode()); return;
            case FUTURES_ACCOUNT: setFutureQuotationBuffer(c.dataType, cursor().snapshotMode(), cursor().quotationBuffer()); return;
            case OPTION_ACCOUNT: setOptionQuotationBuffer(c.dataType, c.isJIT, cursor().snapshotMode(), cursor().quotationBuffer()); return;
            case BOND: setBondQuotationBuffer(c.dataType, cursor().quotationBuffer(), c.bondMarket, true); return;
            case MULTI_ASSET: {
                const NameTypeList& schema = c.dataType == 1 ? multiSnapshotCols() : multiBarCols();
                cursor().quotationBuffer().setSchema(schema.names, schema.types, false);
                return;
            }
            default: return;
        }
    }

    // The factory of a recording engine of `kind` (tests only); returns the
    // factory that was installed before.
    static BacktestEngineFactory install(int kind) {
        return setBacktestEngineFactory(
            kind, [](Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP&) {
                return BacktestEngineSP(new RecordingEngine(heap, name, config));
            });
    }

    void log(const std::string& text) { calls.push_back(text); }

    // An append through the base dispatch, as the account kinds run it.
    void appendQuotationMsg(Heap* heap, const TableSP& table) override {
        appendQuotationMsgHelper(heap, table, cachedRows);
    }

    void setDataSource(Heap*, const TableSP& table) override {
        source = table;
        cachedRows = std::min<int>(table->size(), BACKTEST_BATCH);
        log("setDataSource(" + std::to_string(table->size()) + ")");
    }
    void cacheDataFromSource() override {
        cachedRows = std::min<int>(source->size(), cachedRows + BACKTEST_BATCH);
        log("cacheDataFromSource(" + std::to_string(cachedRows) + ")");
    }
    void clearDataSource() override {
        source = TableSP();
        log("clearDataSource");
    }
    void updateSnapshotQuotation(Heap*, int& first, int end, long long time, bool barEnd, bool final,
                                 long long barTime) override {
        log("snapshot(" + std::to_string(first) + "," + std::to_string(end) + "," + std::to_string(time) + "," +
            (barEnd ? "1" : "0") + "," + (final ? "1" : "0") + "," + std::to_string(barTime) + ")");
        if (onFlush) onFlush(first, end);
        if (!final) first = end;
    }
    void updateBarQuotation(Heap*, const TableSP&, int& first, int end, bool final) override {
        log("bar(" + std::to_string(first) + "," + std::to_string(end) + "," + (final ? "1" : "0") + ")");
        if (onFlush) onFlush(first, end);
        if (!final) {
            first = end;
            cursor().barSymbols().clear();
        }
    }
    void updateTickQuotation(Heap*, bool, const TableSP&, int& first, int end, long long time, bool final) override {
        log("tick(" + std::to_string(first) + "," + std::to_string(end) + "," + std::to_string(time) + "," +
            (final ? "1" : "0") + ")");
        if (!final) first = end;
    }
    void handleAfterTrade(Heap*, bool forced) override {
        log(std::string("handleAfterTrade(") + (forced ? "1" : "0") + ")");
    }
    void updateAllDates(int date) override { log("updateAllDates(" + std::to_string(date) + ")"); }
    void handleStockDiviend(int date) override { log("handleStockDiviend(" + std::to_string(date) + ")"); }
    void updateAllDatesSecurityReferenceData(int date) override {
        log("updateReference(" + std::to_string(date) + ")");
    }
    void updateInterestAndFee() override { log("updateInterestAndFee"); }
    void updateAccountDate(int date) override {
        log("updateAccountDate(" + std::to_string(date) + ")");
        BacktestEngine::updateAccountDate(date);
    }
    void updateAccountLastMsgTime(long long time) override {
        log("updateAccountLastMsgTime(" + std::to_string(time) + ")");
        BacktestEngine::updateAccountLastMsgTime(time);
    }
    void computeMaxMarginRatio() override { log("computeMaxMarginRatio"); }
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice, bool fromStrategy,
                         bool second) override {
        char text[160];
        std::snprintf(text, sizeof(text), "setPositionImpl(%s,%lld,%g,%g,%d,%d)", symbol.c_str(), qty, price,
                      lastPrice, fromStrategy ? 1 : 0, second ? 1 : 0);
        log(text);
    }

    // The calls whose text starts with one of `prefixes` (all when empty).
    std::vector<std::string> callsOf(const std::vector<std::string>& prefixes = {}) const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (prefixes.empty()) {
                out.push_back(call);
                continue;
            }
            for (const std::string& prefix : prefixes)
                if (call.compare(0, prefix.size(), prefix) == 0) {
                    out.push_back(call);
                    break;
                }
        }
        return out;
    }

    std::vector<std::string> calls;
    TableSP source;
    int cachedRows = 0;
    std::function<void(int, int)> onFlush;
};

}  // namespace bttest
