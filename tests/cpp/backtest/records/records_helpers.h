// Builders shared by the tests of the backtest records.
#pragma once

#include <string>
#include <vector>

#include "core/Config.h"
#include "core/EngineRecords.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/vector.h"

namespace rectest {

// The key is wrapped in a string scalar because getMember takes a constant, not a plain string.
inline krv::ConstantSP member(const krv::ConstantSP& dict, const std::string& key) {
    return dict->getMember(new krv::String(key));
}

// The keys of a dictionary in insertion order.
inline std::vector<std::string> keysOf(const krv::ConstantSP& dict) {
    krv::ConstantSP keys = dict->keys();
    std::vector<std::string> out;
    for (krv::INDEX i = 0; i < keys->size(); ++i) out.push_back(keys->getString(i));
    return out;
}

// The flags are positional and default to off, so a test names only those up to the last one it
// needs. For example, config(FUTURES_ACCOUNT, false, false, true) turns on just outputSeqNum.
// Fields without a parameter keep the defaults of BacktestConfig.
inline krv::BacktestPlugin::BacktestConfig config(krv::BacktestPlugin::Strategy kind, bool byBacktester = false,
                                                   bool multi = false, bool seq = false, bool tradeSeq = false,
                                                   bool algo = false) {
    krv::BacktestPlugin::BacktestConfig c;
    c.strategy = kind;
    c.createdByBacktester = byBacktester;
    c.isMultiAssetAccount = multi;
    c.outputSeqNum = seq;
    c.outputTradeSeqNum = tradeSeq;
    c.enableAlgoOrder = algo;
    return c;
}

}  // namespace rectest
