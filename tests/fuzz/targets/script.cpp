// fuzz-flags: -fork=1 -ignore_timeouts=1
//
// (Mutated scripts easily loop or recurse for long on purpose - the language
// has no step budget - so a timeout here is kept but is not a finding.)
//
// Script interpreter, fed the input as script text: libFuzzer's mutations of
// the corpus scripts (with dict/script.dict) reach odd tokens, NUL bytes,
// invalid UTF-8, unbalanced brackets and deep nesting.
#include "support/script_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::runScript(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
