#pragma once

namespace krv {

// Version of the engine library, e.g. "0.1.0".
const char* engineVersion();

}  // namespace krv
