// Meta code: the engine's table-joiner factory shared by the builders.
#pragma once

#include "krv/function_def.h"
#include "krv/meta_code.h"

namespace pybind_kalvero {

// Made at load time, never replaced.
extern const krv::TableJoinerFactoryImp tableJoinerFactory;

}  // namespace pybind_kalvero
