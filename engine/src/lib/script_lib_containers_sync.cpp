// syncDict: a dictionary safe for several threads.
#include "krv/builtin_registry.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// syncDict(keyType, valueType[, ordered]) or syncDict(keys, values[, ordered]):
// a dictionary as dict makes it, whose reads and writes each take its lock;
// dictUpdate! on it is one step under the lock. Dictionaries keep their
// keys in insertion order, so `ordered` is only checked.
ConstantSP syncDictBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() > 2 && args[2] && !args[2]->isNothing() &&
        !(args[2]->isScalar() && (args[2]->getCategory() == LOGICAL || args[2]->getType() == DT_VOID)))
        throw RuntimeException("syncDict: ordered must be a boolean.");
    static const FunctionDefSP dict = BuiltinRegistry::find("dict");
    std::vector<ConstantSP> dictArgs{args[0], args[1]};
    ConstantSP made;
    try {
        made = dict->call(heap, dictArgs);
    } catch (const RuntimeException& e) {
        std::string text = e.what();
        if (text.compare(0, 6, "dict: ") == 0) text = text.substr(6);
        throw RuntimeException("syncDict: " + text);
    }
    auto* d = dynamic_cast<Dictionary*>(made.get());
    if (!d) throw RuntimeException("syncDict: these arguments do not make a dictionary.");
    d->makeSynchronized();
    return made;
}

const bool registeredContainersSync = [] {
    const BuiltinEntry entries[] = {
        {"syncDict", &syncDictBody, 2, 3},  // as dict, each access under the dictionary's lock (Java `Collections.synchronizedMap`)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
