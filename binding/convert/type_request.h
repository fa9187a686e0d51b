// The engine type a conversion is asked to produce.
#pragma once

#include <climits>
#include <cstdint>

namespace converter {

// A type code: an engine data type code (0..40), 64 + a base code for an
// array vector of that base, or one of the codes below.
using HELPER_TYPE = int32_t;

// Codes beyond the engine's own: an extension type, and "no type requested"
// (the converters then infer the type from the value).
constexpr HELPER_TYPE HT_EXTENSION = 41;
constexpr HELPER_TYPE HT_NONE = 42;
constexpr int32_t UNSET_SCALE = INT32_MIN;

// Type code and decimal scale; two 32-bit halves of one 64-bit value, the code
// in the low half. Each half is tested on its own: no type is requested when
// the code is HT_NONE, whatever the scale; no scale is given when the scale
// is UNSET_SCALE.
struct TypeRequest {
    HELPER_TYPE type = HT_NONE;
    int32_t scale = UNSET_SCALE;

    bool isNone() const { return type == HT_NONE && scale == UNSET_SCALE; }
    bool hasType() const { return type != HT_NONE; }
    bool hasScale() const { return scale != UNSET_SCALE; }
    // The scale the engine is given: the unset scale counts as 0.
    int32_t scaleOrZero() const { return scale == UNSET_SCALE ? 0 : scale; }
    // The same request with `code` when no type is requested (the scale half kept).
    TypeRequest withDefault(HELPER_TYPE code) const { return TypeRequest{type == HT_NONE ? code : type, scale}; }

    // The packed 64-bit word, code in the low half.
    uint64_t word() const {
        return static_cast<uint64_t>(static_cast<uint32_t>(type)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(scale)) << 32);
    }
    static TypeRequest fromWord(uint64_t word) {
        return TypeRequest{static_cast<int32_t>(static_cast<uint32_t>(word)),
                           static_cast<int32_t>(static_cast<uint32_t>(word >> 32))};
    }

    friend bool operator==(const TypeRequest& a, const TypeRequest& b) {
        return a.type == b.type && a.scale == b.scale;
    }
    friend bool operator!=(const TypeRequest& a, const TypeRequest& b) { return !(a == b); }
};

static_assert(sizeof(TypeRequest) == 8, "a type request packs into 64 bits");

// No type requested: code 42 with the unset scale (the word 0x800000000000002A).
constexpr TypeRequest NO_TYPE_REQUEST{};

}  // namespace converter
