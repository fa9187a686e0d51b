#include "krv/version.h"

namespace krv {

const char* engineVersion() { return "0.1.0"; }

}  // namespace krv
