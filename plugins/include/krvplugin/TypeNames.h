// Names of engine type codes shared by the add-ons' argument and schema checks.
#pragma once

#include <string>

#include "krv/types.h"

namespace krv {

// "NOTHING" .. "DENARY" by code, "UNKNOWN" otherwise.
std::string getCategoryString(DATA_CATEGORY category);

}  // namespace krv
