// A library that makes engine values in its own static initialisers, the way
// the extension module does before Python ever sees it.
#pragma once

#include "krv/constant.h"
#include "krv/vector.h"

namespace krv_static_init {

struct StaticValues {
    krv::ConstantSP intSeven;      // Int(7)
    krv::ConstantSP nullDouble;    // Util::createNullConstant(DT_DOUBLE)
    krv::VectorSP intVector;       // Util::createVector(DT_INT, 3)
    krv::ConstantSP enumFirst;     // EnumInt("FIRST", 1)
    krv::ConstantSP voidNull;      // a copy of Expression::null_
    krv::ConstantSP nullDuration;  // Duration(Duration::getDuration("ns"), INT_MIN)
    int logLevel;                  // log_inst's level as read at load
};

// The values made while this library was loading.
const StaticValues& staticValues();

}  // namespace krv_static_init
