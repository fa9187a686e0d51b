// What the simulator engine benchmarks share: string scalars and dictionaries,
// and an engine built from config settings with an order-detail table.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MESUtil.h"
#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"

namespace benchsim {

using namespace krv;
using namespace krv::MatchingEnginePlugin;

// A day's messages, made one at a time outside the clock.
struct Feed {
    std::function<TableSP(int)> quotes;  // message i
    std::function<TableSP(int)> orders;  // the user orders sent after message i (may be null)
    int messages;
    long long records;
};

inline ConstantSP str(const std::string& s) { return new String(s); }

inline DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

// An engine with the given config settings (never registered as a stream
// engine), reading user orders shaped as `orderTable` through `orderMap`.
// Its order-detail table (columns c0, c1, ...; decimal columns at
// `detailScale`) is returned in `details`.
inline ConstantSP createEngine(const std::string& name, const std::string& exchange,
                               const std::vector<std::pair<std::string, double>>& settings, const TableSP& quotes,
                               const DictionarySP& quoteMap, const TableSP& orderTable, const DictionarySP& orderMap,
                               TableSP& details, int detailScale = 0) {
    DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    Config probe;
    for (auto& kv : settings) config->set(str(kv.first), ConstantSP(new Double(kv.second)));
    config->set(str("registerStreamEngine"), ConstantSP(new Double(0)));
    getConfigFromArgument(config, probe);
    std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(probe, exchange, {});
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
    details = Util::createTable(names, types, 0, 1 << 16, std::vector<int>(types.size(), detailScale));
    std::vector<ConstantSP> args = {str(name), str(exchange), config, quotes, quoteMap, orderTable, orderMap, details};
    return createMatchEngine(nullptr, args);
}

}  // namespace benchsim
