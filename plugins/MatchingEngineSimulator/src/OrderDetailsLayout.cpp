/*
 * Works out which columns an order details table has, in which order and of which type, from the
 * data type, the exchange and the output switches. The constructor appends columns one by one
 * through add, which records each position as it goes, so the order of the calls is the table's
 * column order. createMatchEngine's table check compares a user's table with the resulting types,
 * so moving a call here changes which tables are accepted.
 */
#include "OrderDetailsLayout.h"

namespace krv {
namespace MatchingEnginePlugin {

OrderDetailsLayout::OrderDetailsLayout(const Config& config, const std::string& exchange,
                                       const ExtraType::MESExtraConfig& extra) {
    // -1 marks a column this configuration leaves out; add overwrites it for the columns that are
    // present.
    for (int& p : positions_) p = -1;
    const int dataType = config.dataType;
    // Crypto prices and quantities are both decimals; other data types pair double prices with
    // long quantities.
    decimal_ = dataType == CRYPTO_SNAPSHOT || dataType == CRYPTO_MINUTE || dataType == CRYPTO_DAY;
    const DATA_TYPE price = decimal_ ? DT_DECIMAL128 : DT_DOUBLE;
    const DATA_TYPE qty = decimal_ ? DT_DECIMAL128 : DT_LONG;
    add(ORDER_ID, "orderId", DT_LONG);
    add(SYMBOL, "symbol", DT_STRING);
    add(DIRECTION, "direction", DT_INT);
    add(SEND_TIME, "sendTime", DT_TIMESTAMP);
    add(ORDER_PRICE, "orderPrice", price);
    add(ORDER_QTY, "orderQty", qty);
    add(TRADE_TIME, "tradeTime", DT_TIMESTAMP);
    add(TRADE_PRICE, "tradePrice", price);
    add(TRADE_QTY, "tradeQty", qty);
    add(ORDER_STATUS, "orderStatus", DT_INT);
    add(SYS_RECEIVE_TIME, "sysReceiveTime", DT_NANOTIMESTAMP);

    const bool bond = dataType == XBOND_SNAPSHOT;
    const bool cffex = exchange == "CFFEX";
    // Bond rows carry the yield and the quote party right after the base columns.
    if (bond && config.bondYieldColumn) add(BOND_YIELD, "yield", DT_DOUBLE);
    if (bond && cffex) add(QUOTE_PARTY, "quoteParty", DT_STRING);
    if (config.outputUserOrderId) add(USER_ORDER_ID, "userOrderId", DT_LONG);
    if (config.outputRejectDetails) add(MESSAGE, "message", DT_STRING);
    if (config.outputQueuePosition != 0) {
        add(OPEN_VOLUME_WITH_BETTER_PRICE, "openVolumeWithBetterPrice", qty);
        add(OPEN_VOLUME_WITH_WORSE_PRICE, "openVolumeWithWorsePrice", qty);
        add(OPEN_VOLUME_AT_ORDER_PRICE, "openVolumeAtOrderPrice", qty);
        add(PRIOR_OPEN_VOLUME_AT_ORDER_PRICE, "priorOpenVolumeAtOrderPrice", qty);
        add(DEPTH_WITH_BETTER_PRICE, "depthWithBetterPrice", DT_INT);
    }
    if (config.outputTradeRole) add(TRADE_ROLE, "tradeRole", DT_INT);
    // Bond rows carry the sequence number last.
    if (!bond && extra.outputSeqNum) add(SEQ_NUM, "seqNum", DT_LONG);
    if (config.outputTimeInfo) {
        add(INSERT_TIME, "InsertTime", DT_TIMESTAMP);
        add(START_MATCH_TIME, "StartMatchTime", DT_NANOTIMESTAMP);
        add(END_MATCH_TIME, "EndMatchTime", DT_NANOTIMESTAMP);
    }
    if (bond && extra.outputSeqNum) add(SEQ_NUM, "seqNum", DT_LONG);
    if (!bond && cffex) add(QUOTE_PARTY, "quoteParty", DT_STRING);
}

void OrderDetailsLayout::add(Field field, const char* name, DATA_TYPE type) {
    // The position is taken before the push, so it equals the index the new column gets. The
    // eleven base columns take 0 to 10, and with no bond columns a userOrderId lands at 11.
    positions_[field] = static_cast<int>(types_.size());
    names_.emplace_back(name);
    types_.push_back(type);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
