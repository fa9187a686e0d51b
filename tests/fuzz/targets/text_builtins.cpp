// The text built-ins that read user text as a format: JSON (typed and plain,
// paths, record tables), regular expressions (patterns and replacements),
// base64 and character-set conversion. The first byte picks the function,
// the second splits the rest into two texts (the input and a pattern, path
// or argument). Every call must return a value or raise an engine error; a
// value fromJson accepts must write back with toJson and read again to the
// same text.
#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/scalar.h"
#include "support/fuzz_support.h"

namespace {

using namespace krv;
using krvfuzz::ByteSource;
using krvfuzz::finding;
using krvfuzz::guarded;

ConstantSP call(const char* name, std::vector<ConstantSP> args) {
    FunctionDefSP f = BuiltinRegistry::find(name);
    if (f.isNull()) finding(std::string(name) + " is not registered");
    return f->call(nullptr, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in(data, size);
    const int pick = in.below(9);
    const size_t split = in.byte();
    std::string rest(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 2), size > 2 ? size - 2 : 0);
    const size_t cut = std::min(split, rest.size());
    ConstantSP first = new String(rest.substr(cut)), second = new String(rest.substr(0, cut));
    guarded("text_builtins", [&] {
        switch (pick) {
            case 0: {
                ConstantSP value = call("fromJson", {first});
                std::string text = call("toJson", {value})->getString();
                std::string again = call("toJson", {call("fromJson", {new String(text)})})->getString();
                if (again != text) finding("fromJson/toJson do not round-trip: " + text + " then " + again);
                break;
            }
            case 1: call("toStdJson", {call("fromStdJson", {first})}); break;
            case 2: call("jsonExtract", {first, second}); break;
            case 3: call("parseJsonTable", {first}); break;
            case 4: call("regexCount", {first, second}); break;
            case 5: call("regexReplace", {first, second, new String("<\\0>")}); break;
            case 6: call("regexFindStr", {first, second, new Bool(0)}); break;
            case 7: call("base64Decode", {first}); break;
            default: call("convertEncode", {first, new String("GBK"), new String("UTF-8")}); break;
        }
    });
    return 0;
}
