// The engine type a conversion is asked to produce.
#pragma once

#include <climits>
#include <cstdint>

namespace converter {

// Codes beyond the engine's own: an extension type, and "no type requested"
// (the converters then infer the type from the value).
constexpr int32_t HT_EXTENSION = 41;
constexpr int32_t HT_NONE = 42;
constexpr int32_t UNSET_SCALE = INT32_MIN;

// Type code (an engine code, 64 + base for array vectors, or one of the codes
// above) and decimal scale; two 32-bit halves of one 64-bit value, the code
// in the low half.
struct TypeRequest {
    int32_t type = HT_NONE;
    int32_t scale = UNSET_SCALE;

    bool isNone() const { return type == HT_NONE && scale == UNSET_SCALE; }
    friend bool operator==(const TypeRequest& a, const TypeRequest& b) {
        return a.type == b.type && a.scale == b.scale;
    }
    friend bool operator!=(const TypeRequest& a, const TypeRequest& b) { return !(a == b); }
};

static_assert(sizeof(TypeRequest) == 8, "a type request packs into 64 bits");

}  // namespace converter
