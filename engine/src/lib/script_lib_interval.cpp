// interval(X, duration, fill): the bin of `duration` each value of X falls
// in (its start, as bar does). As a key of a query's group by, the bins that
// no row falls in between a group's first and last bin are added to the
// result and their columns filled by `fill` (script_eval_query_interval.cpp):
// "prev" (the row before), "post" (the row after), "linear" (interpolated
// along the bins, DOUBLE and FLOAT columns), "null", or a value.
#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

ConstantSP intervalBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !(x->isScalar() || x->isVector()) || x->isMatrix() ||
        !(x->getCategory() == TEMPORAL || x->getCategory() == INTEGRAL))
        throw RuntimeException("interval: X must be times or integers.");
    const ConstantSP& fill = args[2];
    if (!fill || !fill->isScalar())
        throw RuntimeException("interval: fill must be \"prev\", \"post\", \"linear\", \"null\" or a value.");
    if (fill->getCategory() == LITERAL) {
        const std::string f = fill->getString();
        if (f != "prev" && f != "post" && f != "linear" && f != "null")
            throw RuntimeException("interval: fill must be \"prev\", \"post\", \"linear\", \"null\" or a value.");
    }
    ConstantSP duration = args[1];
    if (duration && duration->isScalar() && duration->getCategory() == LITERAL) {
        std::vector<ConstantSP> text{duration};
        duration = BuiltinRegistry::find("duration")->call(heap, text);
    }
    std::vector<ConstantSP> barArgs{x, duration};
    try {
        return BuiltinRegistry::find("bar")->call(heap, barArgs);
    } catch (const RuntimeException& e) {
        std::string message = e.what();
        if (message.rfind("bar: ", 0) == 0) message = message.substr(5);
        throw RuntimeException("interval: " + message);
    }
}

const bool registeredInterval = [] {
    static const BuiltinEntry entries[] = {
        {"interval", &intervalBody, 3, 3},  // bins of a group by with the empty ones filled, as SQL gap filling
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
