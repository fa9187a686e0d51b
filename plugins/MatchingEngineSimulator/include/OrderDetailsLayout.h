// The columns of an engine's order-detail rows: the eleven base columns and
// the optional ones its configuration asks for, with their names, types and
// positions. Computed once per engine; the factory checks the caller's
// output table against it and every row writer writes by its positions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MESExtraType.h"
#include "krv/matching_engine.h"

namespace krv {
namespace MatchingEnginePlugin {

class OrderDetailsLayout {
public:
    enum Field : int {
        // the base columns, always present, in this order
        ORDER_ID,
        SYMBOL,
        DIRECTION,
        SEND_TIME,
        ORDER_PRICE,
        ORDER_QTY,
        TRADE_TIME,
        TRADE_PRICE,
        TRADE_QTY,
        ORDER_STATUS,
        SYS_RECEIVE_TIME,
        // optional columns
        BOND_YIELD,
        QUOTE_PARTY,  // exchange "CFFEX"
        USER_ORDER_ID,
        MESSAGE,
        OPEN_VOLUME_WITH_BETTER_PRICE,
        OPEN_VOLUME_WITH_WORSE_PRICE,
        OPEN_VOLUME_AT_ORDER_PRICE,
        PRIOR_OPEN_VOLUME_AT_ORDER_PRICE,
        DEPTH_WITH_BETTER_PRICE,
        TRADE_ROLE,
        SEQ_NUM,
        INSERT_TIME,
        START_MATCH_TIME,
        END_MATCH_TIME,
        FIELD_COUNT
    };
    static constexpr int BASE_COLUMNS = SYS_RECEIVE_TIME + 1;

    OrderDetailsLayout(const Config& config, const std::string& exchange, const ExtraType::MESExtraConfig& extraConfig);

    const std::vector<std::string>& names() const { return names_; }
    const std::vector<DATA_TYPE>& types() const { return types_; }
    int columns() const { return static_cast<int>(types_.size()); }
    // The field's column, or -1 when the configuration leaves it out.
    int position(Field field) const { return positions_[field]; }
    // Prices and quantities are DECIMAL128 (crypto data types).
    bool decimal() const { return decimal_; }

private:
    void add(Field field, const char* name, DATA_TYPE type);

    std::vector<std::string> names_;
    std::vector<DATA_TYPE> types_;
    int positions_[FIELD_COUNT];
    bool decimal_;
};

using OrderDetailsLayoutSP = std::shared_ptr<const OrderDetailsLayout>;

}  // namespace MatchingEnginePlugin
}  // namespace krv
