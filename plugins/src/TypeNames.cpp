#include "krvplugin/TypeNames.h"

namespace krv {

namespace {

constexpr const char* CATEGORY_NAMES[] = {"NOTHING", "LOGICAL", "INTEGRAL", "FLOATING", "TEMPORAL", "LITERAL",
                                          "SYSTEM",  "MIXED",   "BINARY",   "COMPLEX",  "ARRAY",    "DENARY"};

}  // namespace

std::string getCategoryString(DATA_CATEGORY category) {
    const int code = static_cast<int>(category);
    return code >= 0 && code <= DENARY ? CATEGORY_NAMES[code] : "UNKNOWN";
}

}  // namespace krv
