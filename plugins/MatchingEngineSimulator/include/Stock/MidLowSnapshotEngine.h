// The stock minute (data type 4) and day (data type 5) bar engine: it turns
// each bar row into a bar record and each user-order row into an order, and
// hands them to the bar handler of the row's symbol, made on first use.
#pragma once

#include <string>
#include <vector>

#include "HandlerMapEngine.h"
#include "QuoteRecords.h"
#include "Stock/MidLowSnapshotHandler.h"
#include "krvplugin/Scratch.h"

namespace krv {
namespace MatchingEnginePlugin {

class MidLowSnapshotEngine : public HandlerMapEngine<MidLowSnapshotHandler> {
public:
    explicit MidLowSnapshotEngine(EngineBuildContext& context);
    ~MidLowSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;

    // Hands one bar straight to the symbol's handler, made when missing. It
    // takes no lock: the backtests call it under their own engine lock.
    void insertMsg(const std::string& symbol, MidLowFreqHqInfo& bar);

protected:
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    // The rows of the message being handled, kept to reuse their storage; a
    // message inserted by an output callback of this one gets rows of its own.
    struct Row {
        const KalvString* symbol;
        MidLowSnapshotHandler* handler;
        MidLowFreqHqInfo bar;
    };
    plugin::Scratch<std::vector<Row>, plugin::KeepBuffer> rows_;
    std::vector<MidLowSnapshotHandler*> lastHandlers_;
    long long lastEpoch_ = -1;
};

// The factory's builder of data types 4 and 5.
MatchEngineSP buildMidLowSnapshotEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
