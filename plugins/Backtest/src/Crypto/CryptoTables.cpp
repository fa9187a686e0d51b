/*
 * Defines the column lists of the order-detail table and joins them on request. Each base list is
 * a function-local static, built on first use and then shared by reference. The joining function
 * hands back its own copy, so a caller may change that without touching the shared lists.
 */
#include "Crypto/CryptoTables.h"

namespace krv {
namespace BacktestPlugin {

// The order of entries is the column order, so a writer that fills columns by position must follow
// it.
const std::vector<Field>& tradeDetailSchema() {
    static const std::vector<Field> fields{
        {"orderId", DT_LONG, DF_SCALAR},          {"symbol", DT_STRING, DF_SCALAR},
        {"direction", DT_INT, DF_SCALAR},         {"sendTime", DT_TIMESTAMP, DF_SCALAR},
        {"orderPrice", DT_DECIMAL128, DF_SCALAR}, {"orderQty", DT_DECIMAL128, DF_SCALAR},
        {"tradeTime", DT_TIMESTAMP, DF_SCALAR},   {"tradePrice", DT_DECIMAL128, DF_SCALAR},
        {"tradeQty", DT_DECIMAL128, DF_SCALAR},   {"orderStatus", DT_INT, DF_SCALAR},
        {"label", DT_STRING, DF_SCALAR}};
    return fields;
}

const std::vector<Field>& tradeDetailExtraSchema() {
    static const std::vector<Field> fields{{"openVolumeWithBetterPrice", DT_DECIMAL128, DF_SCALAR},
                                           {"openVolumeWithWorsePrice", DT_DECIMAL128, DF_SCALAR},
                                           {"openVolumeAtOrderPrice", DT_DECIMAL128, DF_SCALAR},
                                           {"priorOpenVolumeAtOrderPrice", DT_DECIMAL128, DF_SCALAR},
                                           {"depthWithBetterPrice", DT_INT, DF_SCALAR}};
    return fields;
}

std::vector<Field> cryptoTradeDetailFields(bool withQueuePosition) {
    std::vector<Field> fields = tradeDetailSchema();
    // The extra columns go at the end, so the first eleven keep their positions: 11 fields without
    // them, 16 with them.
    if (withQueuePosition)
        fields.insert(fields.end(), tradeDetailExtraSchema().begin(), tradeDetailExtraSchema().end());
    return fields;
}

}  // namespace BacktestPlugin
}  // namespace krv
