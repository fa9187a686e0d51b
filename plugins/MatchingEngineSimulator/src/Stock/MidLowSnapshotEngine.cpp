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
    LockGuard<Mutex> guard(&mutex);
    const EngineArgument& arg = getArgument();
    const MidLowFreqTableIndex& x = arg.midLowQuoteIndex;
    TableSP table = getTableForStockFuturesMinuteSnapshot(msg, arg);
    checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)),
                      "MidLowSnapshotEngine invalid Quote symbol vector");
    ResultSet rs(table);
    MidLowFreqHqInfo bar;
    for (; rs.hasNext(); rs.next()) {
        const KalvString& symbol = rs.getString(x.symbol);
        // A TIMESTAMP column keeps its own storage code: read it through its 64-bit reader.
        ResultSet::ReaderSet& times = rs.column(x.tradeTime);
        bar.tradeTime = times.longReader ? times.longReader->at(static_cast<int>(rs.position)) : rs.getLong(x.tradeTime);
        bar.open = toPriceX1000(rs.getDouble(x.open));
        bar.low = toPriceX1000(rs.getDouble(x.low));
        bar.high = toPriceX1000(rs.getDouble(x.high));
        bar.close = toPriceX1000(rs.getDouble(x.close));
        // A null volume offers nothing; null limits mean none.
        const long long volume = rs.getLong(x.volume);
        bar.volume = volume == NULL_LONG ? 0 : volume;
        bar.upLimitPrice = toPriceX1000(rs.getDouble(x.upLimitPrice));
        bar.downLimitPrice = toPriceX1000(rs.getDouble(x.downLimitPrice));
        HandlerCall call(*this);
        handlerOf(symbol).insertQuote(bar);
    }
}

void MidLowSnapshotEngine::insertMsg(const std::string& symbol, MidLowFreqHqInfo& bar) {
    HandlerCall call(*this);
    handlerOf(symbol).insertQuote(bar);
}

MatchEngineSP buildMidLowSnapshotEngine(EngineBuildContext& context) {
    readStockColumnMaps(context);
    return new MidLowSnapshotEngine(context);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
