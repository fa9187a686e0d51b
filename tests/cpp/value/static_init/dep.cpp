#include "dep.h"

#include <unistd.h>

#include "krv/expression.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv_static_init {

namespace {

// Initialised when the library loads, before main().
const StaticValues values{
    new krv::Int(7),
    krv::Util::createNullConstant(krv::DT_DOUBLE),
    krv::Util::createVector(krv::DT_INT, 3),
    new krv::EnumInt("FIRST", 1),
    krv::Expression::null_,
    new krv::Duration(krv::Duration::getDuration("ns"), krv::NULL_INT),
    static_cast<int>(krv::log_inst.getLevel()),
};

// Destroyed at exit, after the program's own statics and before the
// engine's: the engine must still answer. Exit code 3 reports that it did not.
struct UsesEngineAtExit {
    ~UsesEngineAtExit() {
        krv::ConstantSP null = krv::Expression::null_;
        krv::ConstantSP made = krv::Util::createNullConstant(krv::DT_INT);
        if (!null || !null->isNull() || !made || !made->isNull()) _exit(3);
    }
} usesEngineAtExit;

}  // namespace

const StaticValues& staticValues() { return values; }

}  // namespace krv_static_init
