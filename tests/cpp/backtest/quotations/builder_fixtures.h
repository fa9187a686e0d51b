// One quotation table per message kind, bound to its source, for the builder
// and pool tests: the cases list every builder with its schema and source.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bond/DataSourceBond.h"
#include "backtest/quotations/quotation_fixtures.h"
#include "feed/DataSourceMessages.h"
#include "jit/DataSourceJIT.h"

namespace qtest {

using namespace krv::BacktestPlugin;

enum SourceKind { STOCK_SOURCE, FUTURES_SOURCE, OPTION_SOURCE, BOND_SOURCE, MULTI_SOURCE };

struct Sources {
    StockQuotationSource stock;
    FutureQuotationSource futures;
    OptionQuotationSource option;
    BondQuotationSource bond;
    MultiQuotationSource multi;

    QuotationSource& of(SourceKind kind) {
        switch (kind) {
            case STOCK_SOURCE: return stock;
            case FUTURES_SOURCE: return futures;
            case OPTION_SOURCE: return option;
            case BOND_SOURCE: return bond;
            default: return multi;
        }
    }
};

// A builder of one message kind: the quotation schema, the source that reads it,
// and the interpreted and (when it has one) JIT members that write a row.
struct BuilderCase {
    const char* member;
    const NameTypeList* schema;
    int dataType;
    int bondType;
    bool frequency;  // callbackForSnapshot 1: the schema carries the five bar columns
    SourceKind source;
    int firstExtra;
    std::function<void(MsgDict&, Sources&, const std::string&, int, int)> build;
    std::function<void(JITMsgInstances&, Sources&, const std::string&, int, int)> buildJIT;
};

inline std::vector<BuilderCase> builderCases() {
    using S = Sources;
    using Str = const std::string&;
    return {
        {"appendStockMarginSnapshot1", &stockSnapshotBufferCols(), 1, 0, false, STOCK_SOURCE, 12,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendStockMarginSnapshot1(s.stock, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<SnapshotJITMsgInstances&>(j).appendStockMarginSnapshot1(s.stock, y, r, p); }},
        {"appendStockMarginSnapshot1 freq", &stockSnapshotBufferCols(), 1, 0, true, STOCK_SOURCE, 17,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendStockMarginSnapshot1(s.stock, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<SnapshotJITMsgInstances&>(j).appendStockMarginSnapshot1(s.stock, y, r, p); }},
        {"appendStockMarginSnapshot2 freq", &stockSnapshotTradeBufferCols(), 2, 0, true, STOCK_SOURCE, 19,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendStockMarginSnapshot2(s.stock, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<SnapshotJITMsgInstances&>(j).appendStockMarginSnapshot2(s.stock, y, r, p); }},
        {"appendFutureSnapshot freq", &futuresSnapshotBufferCols(), 1, 0, true, FUTURES_SOURCE, 20,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendFutureSnapshot(s.futures, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<SnapshotJITMsgInstances&>(j).appendFutureSnapshot(s.futures, y, r, p); }},
        {"appendOptionSnapshot freq", &optionSnapshotBufferCols(), 1, 0, true, OPTION_SOURCE, 21,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendOptionSnapshot(s.option, y, r, p); },
         nullptr},
        {"appendCfetsBondSnapshot", &xbondSnapshotCols(), 2, 0, false, BOND_SOURCE, 15,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendCfetsBondSnapshot(s.bond, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<SnapshotJITMsgInstances&>(j).appendCfetsBondSnapshot(s.bond, y, r, p); }},
        {"appendMultiSnapshot", &multiSnapshotCols(), 1, 0, false, MULTI_SOURCE, 16,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<SnapshotMsgDict&>(d).appendMultiSnapshot(s.multi, y, r, p); },
         nullptr},
        {"appendStockBar", &stockBarBufferCols(), 3, 0, false, STOCK_SOURCE, 9,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<BarMsgDict&>(d).appendStockBar(s.stock, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<BarJITMsgInstances&>(j).appendStockBar(s.stock, y, r, p); }},
        {"appendFutureBar", &futuresBarBufferCols(), 4, 0, false, FUTURES_SOURCE, 11,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<BarMsgDict&>(d).appendFutureBar(s.futures, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<BarJITMsgInstances&>(j).appendFutureBar(s.futures, y, r, p); }},
        {"appendOptionBar", &optionBarBufferCols(), 3, 0, false, OPTION_SOURCE, 12,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<BarMsgDict&>(d).appendOptionBar(s.option, y, r, p); },
         nullptr},
        {"appendMultiBar", &multiBarCols(), 3, 0, false, MULTI_SOURCE, 12,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<BarMsgDict&>(d).appendMultiBar(s.multi, y, r, p); },
         nullptr},
        {"appendCfetsBondBar", &bondTradeCols(), 3, 0, false, BOND_SOURCE, 8,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<BarMsgDict&>(d).appendCfetsBondBar(s.bond, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<BarJITMsgInstances&>(j).appendCfetsBondBar(s.bond, y, r, p); }},
        {"appendStockTickSnapshot1", &stockTickIntSourceCols(), 5, 0, false, STOCK_SOURCE, 12,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<TickMsgDict&>(d).appendStockTickSnapshot1(s.stock, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<TickJITMsgInstances&>(j).appendStockTickSnapshot(s.stock, y, r, p, 5); }},
        {"appendStockTickSnapshot2", &stockTickSnapshotCols(), 6, 0, false, STOCK_SOURCE, 21,
         [](MsgDict& d, S& s, Str y, int r, int p) { static_cast<TickMsgDict&>(d).appendStockTickSnapshot2(s.stock, y, r, p); },
         [](JITMsgInstances& j, S& s, Str y, int r, int p) { static_cast<TickJITMsgInstances&>(j).appendStockTickSnapshot(s.stock, y, r, p, 6); }},
    };
}

// A bound case: its buffer, table (schema columns, then ex1 DOUBLE and ex2
// INT) and sources, `rows` rows.
struct BoundCase {
    QuotationBuffer buffer;
    krv::TableSP table;
    Sources sources;
    BacktestConfig config;
    SnapshotMode mode;

    BoundCase(const BuilderCase& c, int rows, bool jit = false) {
        NameTypeList schema = c.frequency ? withFrequencyFields(*c.schema) : *c.schema;
        buffer.setSchema(schema.names, schema.types, false);
        table = quotationTable(schema, rows, {{"ex1", krv::DT_DOUBLE}, {"ex2", krv::DT_INT}});
        buffer.checkQuotationValid(table, false, true);
        config.dataType = c.dataType;
        config.bondMarket = static_cast<BondMarket>(c.bondType);
        config.isJIT = jit;
        mode.callbackForSnapshot = c.frequency ? 1 : 0;
        if (c.source == MULTI_SOURCE)
            sources.multi.setMultiDataSource(config, table, false, buffer);
        else
            sources.of(c.source).setDataSource(config, mode, table, buffer);
    }
};

inline std::string textAt(const krv::DictionarySP& dict, const std::string& key) {
    return dict->get(krv::ConstantSP(new krv::String(key)))->getString();
}

}  // namespace qtest
