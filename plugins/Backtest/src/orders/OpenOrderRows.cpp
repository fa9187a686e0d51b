/*
 * Builds rows for orders still open at day end by streaming values one after another into a table
 * whose columns depend on the configuration. The schema is fixed at construction, and the same
 * switches are kept as members so that the row writers follow the same column order. A row is
 * written by fill and then, when algorithm orders are enabled, completed by fillAlgorighm. A
 * separate function lists the column names and types for orders queued in the matching engine.
 */
#include "orders/OpenOrderRows.h"

#include "core/EngineRecords.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

// The order of these blocks is a contract with fill and fillAlgorighm, which write by position: a
// column added or moved here needs the same change there.
Schema OpenOrderRecordData::buildSchema(const BacktestConfig& config, bool yield, bool quoteParty) {
    std::vector<Field> fields = orderInfoFields();
    auto add = [&](const std::vector<Field>& group) { fields.insert(fields.end(), group.begin(), group.end()); };
    if (yield) {
        fields.push_back({"yield", DT_DOUBLE, 0});
        // The quote party column exists only together with the yield column; without yield the
        // flag has no effect.
        if (quoteParty) fields.push_back({"quoteParty", DT_STRING, 0});
    }
    if (config.outputOrderInfo) fields.push_back({"outputOrderInfo", DT_STRING, 0});
    if (config.outputQueuePosition != 0) add(queuePositionFields());
    if (config.outputSeqNum) fields.push_back({"seqNum", DT_LONG, 0});
    if (config.outputTradeSeqNum) fields.push_back({"tradeSeqNum", DT_LONG, 0});
    if (config.enableAlgoOrder) add(algoOrderInfoFields());
    Schema schema;
    schema.setFields(fields, "");
    return schema;
}

// The stream is built from the schema member, so schema has to stay declared before stream in the
// class.
OpenOrderRecordData::OpenOrderRecordData(const BacktestConfig& config, bool yield, bool quoteParty)
    : outputQueuePosition(config.outputQueuePosition != 0),
      outputSeqNum(config.outputSeqNum),
      outputTradeSeqNum(config.outputTradeSeqNum),
      enableAlgoOrder(config.enableAlgoOrder),
      outputOrderInfo(config.outputOrderInfo),
      withYield(yield),
      withQuoteParty(quoteParty),
      schema(buildSchema(config, yield, quoteParty)),
      stream(schema) {}

void OpenOrderRecordData::fill(long long orderId, const std::string& symbol, int direction, long long sendTime,
                               double orderPrice, long long orderQty, long long tradeTime, double tradePrice,
                               long long tradeQty, const std::string& label, long long& seqNum) {
    // These eleven leading values have to line up with the columns of orderInfoFields().
    stream.setValue(orderId).setValue(symbol).setValue(direction).setValue(sendTime).setValue(orderPrice);
    stream.setValue(orderQty).setValue(tradeTime).setValue(tradePrice).setValue(tradeQty);
    stream.setValue(static_cast<int>(OrderStatus::DAY_END_OPEN)).setValue(label);
    if (withYield) {
        stream.setValue(NULL_DOUBLE);
        if (withQuoteParty) stream.setValue(std::string());
    }
    if (outputOrderInfo) stream.setValue(std::string());
    if (outputQueuePosition) {
        // Four long nulls and one int null fill the columns of queuePositionFields(), so that
        // group has to keep this shape.
        for (int i = 0; i < 4; ++i) stream.setValue(NULL_LONG);
        stream.setValue(NULL_INT);
    }
    // The row gets the value before the increment: with seqNum at 12 it holds 12 and the caller's
    // counter becomes 13. With the switch off the counter stays put.
    if (outputSeqNum) stream.setValue(seqNum++);
    if (outputTradeSeqNum) stream.setValue(NULL_LONG);
}

// Writes the last four columns, so it has to follow fill for the same row. It does nothing when
// the switch is off, so callers need not test it.
void OpenOrderRecordData::fillAlgorighm(int algoOrderType, long long motherOrderId, int timeInForce,
                                        long long expireTime) {
    if (!enableAlgoOrder) return;
    stream.setValue(algoOrderType).setValue(motherOrderId).setValue(timeInForce).setValue(expireTime);
}

std::pair<std::vector<std::string>, std::vector<DATA_TYPE>> prepraeMatchingOpenOrders(bool withQueuePosition) {
    std::pair<std::vector<std::string>, std::vector<DATA_TYPE>> columns{matchingOpenOrderCols().names,
                                                                         matchingOpenOrderCols().types};
    // Names and types are parallel lists: each addition goes to both, and the queue columns come
    // before updateTime and label.
    if (withQueuePosition) {
        const NameTypeList& queue = openOrderQueueCols();
        columns.first.insert(columns.first.end(), queue.names.begin(), queue.names.end());
        columns.second.insert(columns.second.end(), queue.types.begin(), queue.types.end());
    }
    columns.first.emplace_back("updateTime");
    columns.second.push_back(DT_TIMESTAMP);
    columns.first.emplace_back("label");
    columns.second.push_back(DT_STRING);
    return columns;
}

}  // namespace BacktestPlugin
}  // namespace krv
