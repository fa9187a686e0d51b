// The three places a script statement runs in, for tests that check each
// gives the same result: the top of a script, a script function called
// interpreted, and the same function called through its compiled entry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/vortan_value.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "support/jit_values.h"

namespace krvtest {

enum Mode { TOP = 1, INTERPRETED = 2, COMPILED = 4, ALL = 7 };
inline const char* modeName(int mode) {
    return mode == TOP ? "top" : mode == INTERPRETED ? "interpreted" : "compiled";
}

class ScriptModesTest : public ::testing::Test {
protected:
    krv::ConstantSP run(const std::string& script) { return krv::KalveroLib::execute(session, script); }
    std::string text(const std::string& script) { return run(script)->getString(); }

    // Calls `f` with `args`, interpreted or (COMPILED) through its compiled entry.
    krv::ConstantSP callIn(int mode, krv::FunctionDef& f, std::vector<krv::ConstantSP> args) {
        if (mode == INTERPRETED) return f.call(session->getHeap(), args);
        krv::VortanJitEntry entry = f.getVortanJitFuncPtr();
        std::vector<krv::Vortan::VortanValue> values;
        for (const krv::ConstantSP& a : args) values.push_back(jittest::jitValue(a));
        krv::Vortan::VortanValue result;
        entry(reinterpret_cast<char*>(&result), session->getHeap(),
              values.empty() ? nullptr : reinterpret_cast<char*>(values.data()), static_cast<int>(values.size()));
        return result.toConstantSP(false);
    }

    krv::SmartPointer<krv::Session> session = krv::KalveroLib::createSession();
};

}  // namespace krvtest
