// What the script drivers run each input with: a fresh session (so every
// input replays alone), a few variables a script can name, and the text form
// of the result, which is where nested values get printed.
#pragma once

#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krvfuzz {

// t: a small table (sym, price, qty, time); v: [1, 2, 3]; s: a text; e: an empty INT vector.
inline const std::unordered_map<std::string, krv::ConstantSP>& scriptVariables() {
    using namespace krv;
    static const std::unordered_map<std::string, ConstantSP> vars = [] {
        VectorSP sym = Util::createVector(DT_SYMBOL, 4), price = Util::createVector(DT_DOUBLE, 4),
                 qty = Util::createVector(DT_LONG, 4), time = Util::createVector(DT_TIMESTAMP, 4);
        const char* syms[] = {"A", "B", "A", "C"};
        for (INDEX i = 0; i < 4; ++i) {
            sym->setString(i, syms[i]);
            price->setDouble(i, 10.5 + i);
            qty->setLong(i, 100 * (i + 1));
            time->setLong(i, 1704186000000LL + i * 1000);
        }
        price->setNull(2);
        VectorSP v = Util::createIndexVector(1, 3);
        std::unordered_map<std::string, ConstantSP> out;
        out["t"] = Util::createTable({"sym", "price", "qty", "time"}, {sym, price, qty, time});
        out["v"] = v;
        out["s"] = new String("a\xff text\n");
        out["e"] = Util::createVector(DT_INT, 0);
        return out;
    }();
    return vars;
}

// fuzzExpect(condition, text): a corpus script's check of a result. When
// replaying, a condition that is not true everywhere (null counts as false)
// is a finding that shows the text; under libFuzzer it checks nothing.
inline krv::ConstantSP fuzzExpectBody(krv::Heap*, std::vector<krv::ConstantSP>& args) {
    using namespace krv;
    const ConstantSP& c = args[0];
    if (replaying) {
        bool ok = c && c->size() > 0 && c->getType() == DT_BOOL;
        for (INDEX i = 0; ok && i < c->size(); ++i) {
            ConstantSP item = c->isScalar() ? c : c->get(i);
            ok = !item->isNull() && item->getBool();
        }
        if (!ok) finding("fuzzExpect failed: " + (args[1] ? args[1]->getString() : std::string()));
    }
    return c;
}

inline void registerScriptHelpers() {
    static const bool registered = [] {
        krv::KalveroLib::registerBuiltin("fuzzExpect", &fuzzExpectBody, 2, 2);
        return true;
    }();
    (void)registered;
}

// What a corpus script's first line asks of its run when replayed:
//   // expect: no error          it must run without an engine error
//   // expect error: TEXT        it must fail with an error containing TEXT
// for results that today fail, wrap or exhaust memory instead.
struct ScriptExpectation {
    bool noError = false;
    std::string errorText;  // empty: no error expected
};

inline ScriptExpectation expectationOf(const std::string& text) {
    ScriptExpectation e;
    if (!replaying) return e;
    std::string first = text.substr(0, text.find('\n'));
    const std::string noError = "// expect: no error", error = "// expect error: ";
    if (first.compare(0, noError.size(), noError) == 0) e.noError = true;
    if (first.compare(0, error.size(), error) == 0) e.errorText = first.substr(error.size());
    return e;
}

// An error a built-in made of std::bad_alloc ("take: std::bad_alloc at line
// 1, column 1."), not one that only quotes the words from the script.
inline bool relaysAllocationFailure(const std::string& message) {
    size_t colon = message.find(": std::bad_alloc");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = message[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '!') return false;
    }
    return true;
}

// Runs one script in a new session and prints its result. Engine errors are
// the expected refusal; anything else escaping is a finding (see guarded),
// and so is an engine error that only relays an allocation failure.
inline void runScript(const std::string& text) {
    using namespace krv;
    registerScriptHelpers();
    const ScriptExpectation expect = expectationOf(text);
    guarded("script", [&] {
        SmartPointer<Session> session = KalveroLib::createSession();
        // Copies, so a script changing a variable in place leaves the next input's alone.
        std::unordered_map<std::string, ConstantSP> vars;
        for (auto& kv : scriptVariables()) vars[kv.first] = kv.second->getValue();
        try {
            ConstantSP result = KalveroLib::execute(session, text, vars);
            // Printing a huge result takes long without showing anything new.
            if (result && result->size() <= 100000) (void)result->getString();
        } catch (const TraceableException& e) {
            std::string message = e.what();
            if (relaysAllocationFailure(message))
                finding("an allocation failure reached the script as an error: " + message);
            if (expect.noError) finding("script expected to succeed failed: " + message);
            if (!expect.errorText.empty() && message.find(expect.errorText) == std::string::npos)
                finding("script expected to fail with \"" + expect.errorText + "\" failed with: " + message);
            throw;
        }
        if (!expect.errorText.empty()) finding("script expected to fail with \"" + expect.errorText + "\" succeeded");
    });
}

}  // namespace krvfuzz
