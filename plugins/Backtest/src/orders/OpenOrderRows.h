// The day-end rows of orders still open (status -3) for the trade details,
// with the columns that the engine's configuration switches add.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "krvplugin/FieldSchema.h"
#include "krvplugin/TableStreams.h"

namespace krv {
namespace BacktestPlugin {

class OpenOrderRecordData {
public:
    OpenOrderRecordData(const BacktestConfig& config, bool withYield, bool withQuoteParty);

    // One row but the algorithm-order columns; `seqNum` advances when written.
    void fill(long long orderId, const std::string& symbol, int direction, long long sendTime, double orderPrice,
              long long orderQty, long long tradeTime, double tradePrice, long long tradeQty,
              const std::string& label, long long& seqNum);
    void fillAlgorighm(int algoOrderType, long long motherOrderId, int timeInForce, long long expireTime);

    bool outputQueuePosition;
    bool outputSeqNum;
    bool outputTradeSeqNum;
    bool enableAlgoOrder;
    bool outputOrderInfo;
    bool withYield;
    bool withQuoteParty;
    Schema schema;
    OTableStream stream;

private:
    static Schema buildSchema(const BacktestConfig& config, bool withYield, bool withQuoteParty);
};

// The columns of the open-order JIT classes of orders queued in the matching engine.
std::pair<std::vector<std::string>, std::vector<DATA_TYPE>> prepraeMatchingOpenOrders(bool withQueuePosition);

}  // namespace BacktestPlugin
}  // namespace krv
