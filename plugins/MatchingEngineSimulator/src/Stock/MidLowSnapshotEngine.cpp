#include "Stock/MidLowSnapshotEngine.h"

#include "MESUtil.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

MidLowSnapshotEngine::MidLowSnapshotEngine(EngineBuildContext& c)
    : HandlerMapEngine("MATCHING_ENGINE_SNAP", c, "MidLowSnapshotEngine invalid UserOrder symbol vector") {
    revertConfig(getArgument().config);
}

MidLowSnapshotEngine::~MidLowSnapshotEngine() = default;

MidLowSnapshotEngine::HandlerSP MidLowSnapshotEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    return std::make_shared<MidLowSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables, extraConfig,
                                                   orderDetailsLayout);
}

void MidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    OutputsThenEngine hold(*this);
    const EngineArgument& arg = getArgument();
    const MidLowFreqTableIndex& x = arg.midLowQuoteIndex;
    TableSP table = getTableForStockFuturesMinuteSnapshot(msg, arg);
    checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)),
                      "MidLowSnapshotEngine invalid Quote symbol vector");
    ResultSet rs(table);
    // The rows are read and their handlers found first, so that the lookups
    // of a message overlap rather than wait one by one on memory; then each
    // bar goes to its handler in row order.
    auto lease = rows_.lend();
    std::vector<Row>& rows = *lease;
    rows.resize(rs.rowCount);
    for (; rs.hasNext(); rs.next()) {
        Row& row = rows[rs.position];
        MidLowFreqHqInfo& bar = row.bar;
        row.symbol = &rs.getString(x.symbol);
        bar.tradeTime = rs.getTime(x.tradeTime);
        bar.open = toPriceX1000(rs.getDouble(x.open));
        bar.low = toPriceX1000(rs.getDouble(x.low));
        bar.high = toPriceX1000(rs.getDouble(x.high));
        bar.close = toPriceX1000(rs.getDouble(x.close));
        // A null volume offers nothing; null limits mean none.
        const long long volume = rs.getLong(x.volume);
        bar.volume = volume == NULL_LONG ? 0 : volume;
        bar.upLimitPrice = toPriceX1000(rs.getDouble(x.upLimitPrice));
        bar.downLimitPrice = toPriceX1000(rs.getDouble(x.downLimitPrice));
    }
    // Bar feeds often repeat the previous message's symbol order: a row whose
    // symbol is that of the same row before takes its handler without a lookup.
    {
        const bool reuse = lastEpoch_ == handlerEpoch_;
        for (size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            MidLowSnapshotHandler* prev = reuse && i < lastHandlers_.size() ? lastHandlers_[i] : nullptr;
            row.handler = prev != nullptr && prev->getSymbol() == *row.symbol ? prev : &handlerOf(*row.symbol);
        }
        lastHandlers_.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) lastHandlers_[i] = rows[i].handler;
        lastEpoch_ = handlerEpoch_;
    }
    long long epoch = handlerEpoch_;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        if (epoch != handlerEpoch_) {
            // Handlers left the map during an output callback: look the rest up again.
            epoch = handlerEpoch_;
            for (size_t j = i; j < rows.size(); ++j) rows[j].handler = nullptr;
        }
        if (row.handler == nullptr) row.handler = &handlerOf(*row.symbol);
        HandlerCall call(*this);
        row.handler->insertQuote(row.bar);
    }
}

void MidLowSnapshotEngine::insertMsg(const std::string& symbol, MidLowFreqHqInfo& bar) {
    MidLowSnapshotHandler& handler = handlerOf(symbol);
    HandlerCall call(*this);
    handler.insertQuote(bar);
}

MatchEngineSP buildMidLowSnapshotEngine(EngineBuildContext& context) {
    readStockColumnMaps(context);
    return new MidLowSnapshotEngine(context);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
