// A fixture of the compiler's tests: a session, script functions defined in
// it, and calls through a function's compiled entry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/vortan_value.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "support/jit_values.h"

namespace jittest {

class JitFunctionTest : public ::testing::Test {
protected:
    krv::ConstantSP run(const std::string& script) { return krv::KalveroLib::execute(session, script); }
    krv::FunctionDefSP define(const std::string& text) {
        krv::ConstantSP f = run(text);
        return krv::FunctionDefSP(dynamic_cast<krv::FunctionDef*>(f.get()));
    }
    // Calls through the native entry with the values as JIT values.
    krv::ConstantSP callCompiled(const krv::FunctionDefSP& f, const std::vector<krv::ConstantSP>& args) {
        krv::VortanJitEntry entry = f->getVortanJitFuncPtr();
        EXPECT_NE(entry, nullptr);
        std::vector<krv::Vortan::VortanValue> values;
        for (const krv::ConstantSP& a : args) values.push_back(jitValue(a));
        krv::Vortan::VortanValue result;
        entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(values.data()),
              static_cast<int>(values.size()));
        return result.toConstantSP(false);
    }

    krv::SmartPointer<krv::Session> session = krv::KalveroLib::createSession();
};

}  // namespace jittest
