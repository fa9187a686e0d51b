// Encoded level-2 quotation records decoded by the quotation handler.
//
// The first byte picks the schema (even: entrust/trade ticks, odd: snapshots
// with array levels); the rest is record bodies separated by "\n". Each body
// must either append exactly one row to every column or be refused with an
// engine error and leave every column as it was. At the end the row
// dictionaries are built and the handler is cleared.
#include <string>
#include <string_view>

#include "krv/dictionary.h"
#include "krv/quotation_handler.h"
#include "krv/util.h"
#include "support/fuzz_support.h"

namespace {

using namespace krv;

const DATA_TYPE DV = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE);
const DATA_TYPE LV = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG);

TableSP tickSchema() {
    return Util::createTable({"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price", "qty",
                              "buyNo", "sellNo", "direction", "channelNo", "seqNum"},
                             {DT_STRING, DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE, DT_LONG, DT_LONG,
                              DT_LONG, DT_INT, DT_INT, DT_LONG},
                             0, 0);
}

TableSP snapshotSchema() {
    return Util::createTable({"symbol", "symbolSource", "timestamp", "lastPrice", "upLimitPrice", "downLimitPrice",
                              "totalBidQty", "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty",
                              "signal", "seqNum", "prevClosePrice"},
                             {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_LONG,
                              DV, LV, DV, LV, DV, DT_LONG, DT_DOUBLE},
                             0, 0);
}

void checkColumns(const QuotationHandler& handler, INDEX expected, const char* when) {
    TableSP table = handler.getTable();
    for (INDEX c = 0; c < table->columns(); ++c)
        if (table->getColumn(c)->size() != expected)
            krvfuzz::finding(std::string(when) + ": column " + std::to_string(c) + " has " +
                             std::to_string(table->getColumn(c)->size()) + " rows, expected " +
                             std::to_string(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    QuotationHandler handler;
    const bool snapshots = (data[0] & 1) != 0;
    krvfuzz::guarded("setSchema", [&] {
        handler.setSchema(nullptr, snapshots ? snapshotSchema() : tickSchema(), 0, snapshots ? 1 : 3,
                          snapshots ? 2 : 4);
    });
    if (!handler.hasSchema()) krvfuzz::finding("setSchema refused a valid schema");
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view body = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const INDEX before = handler.size();
        bool refused = true;
        krvfuzz::guarded("appendCombineQuotation", [&] {
            handler.appendCombineQuotation(body);
            refused = false;
        });
        checkColumns(handler, refused ? before : before + 1, refused ? "refused record" : "appended record");
        if (handler.size() != (refused ? before : before + 1)) krvfuzz::finding("record count out of step");
    }
    krvfuzz::guarded("dictionaries", [&] {
        DictionarySP ticks = handler.getTickDict();
        DictionarySP snaps = handler.getDict();
        (void)ticks;
        (void)snaps;
    });
    handler.clear();
    checkColumns(handler, 0, "clear");
    return 0;
}
