// A base engine over a fresh session, for the results and indicator tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/EngineBase.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/test_helpers.h"

namespace btres {

using namespace krv;
using namespace krv::BacktestPlugin;

inline BacktestConfig configOf(Strategy strategy, int dataType) {
    BacktestConfig config;
    config.strategy = strategy;
    config.dataType = dataType;
    config.startDate = 19000;
    config.endDate = 19100;
    config.cash = 1e6;
    return config;
}

struct ResultsTest : ::testing::Test {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap() const { return session->getHeap(); }
    std::unique_ptr<BacktestEngine> engine(const BacktestConfig& config) {
        return std::unique_ptr<BacktestEngine>(new BacktestEngine(heap(), "bt1", config));
    }
};

// The indicator tests' name for the same fixture.
struct IndicatorsTest : ResultsTest {};

inline VectorSP series(const std::vector<double>& values) { return krvtest::doubles(values); }

// A STRING -> CODE dictionary of parsed metric texts, in the given order.
inline DictionarySP metrics(Heap* heap, const std::vector<std::pair<std::string, std::string>>& entries) {
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    FunctionDefSP parse = Util::getFuncDefFromHeap(heap, "parseExpr");
    for (const auto& entry : entries) {
        std::vector<ConstantSP> args{new String(entry.second)};
        dict->set(new String(entry.first), parse->call(heap, args));
    }
    return dict;
}

}  // namespace btres
