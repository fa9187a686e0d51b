// A typed value slot of the JIT data model.
//
// 16 bytes: a 32-bit kind, 32 bits of flags (bit 0: null; bits 8..15: the
// decimal scale of a DECIMAL64 value) and an 8-byte payload. Numeric kinds
// store their value at the kind's width in the payload; kind COUNTER holds one
// counted reference to an engine value (copying a slot adds one, overwriting
// or destroying it releases it).
#pragma once

#include <cstdint>
#include <string>

#include "krv/constant.h"

namespace krv {
namespace Vortan {

enum ValueType : int {
    BOOL = 0,
    CHAR = 1,
    SHORT = 2,
    INT = 3,
    LONG = 4,
    TIME = 5,
    TIMESTAMP = 6,
    SECOND = 7,
    DATE = 8,
    FLOAT = 9,
    DOUBLE = 10,
    DECIMAL64 = 11,
    COUNTER = 12,
};

// "BOOL", ..., "COUNTER"; "UNKNOWN" for any other kind.
std::string ValueTypeToString(int kind);
// The engine type of a numeric kind (DT_VOID for COUNTER and unknown kinds).
DATA_TYPE valueTypeToDataType(int kind);
// The kind holding a scalar of `type` natively; COUNTER for every other type.
int dataTypeToValueType(DATA_TYPE type);
// True for the kinds whose payload is an integer (BOOL..DATE, DECIMAL64).
inline bool isIntegerKind(int kind) { return (kind >= BOOL && kind <= DATE) || kind == DECIMAL64; }
inline bool isFloatingKind(int kind) { return kind == FLOAT || kind == DOUBLE; }

class VortanValue {
public:
    static constexpr uint32_t FLAG_NULL = 1;

    VortanValue() noexcept { payload_.l = 0; }
    VortanValue(const VortanValue& other) noexcept;
    VortanValue& operator=(const VortanValue& other) noexcept;
    ~VortanValue() { release(); }

    // Kind 0, flags 0, payload 0; a held value is released.
    void clear() noexcept;

    int getKind() const { return kind_; }
    uint32_t getFlags() const { return flags_; }
    void setFlags(uint32_t flags) { flags_ = flags; }
    bool isNull() const { return (flags_ & FLAG_NULL) != 0; }
    int getScale() const { return static_cast<int>((flags_ >> 8) & 0xFF); }

    // Set the kind and the payload at the kind's width; the null mark is cleared.
    // setInteger takes an integer kind, setFloating FLOAT or DOUBLE.
    void setInteger(int kind, long long v, int scale = 0);
    void setFloating(int kind, double v);
    // Kind COUNTER over `value` (one counted reference); an empty value is allowed.
    void setObject(const ConstantSP& value);

    // The payload read at the kind's width (sign-extended), as a double, or the held value.
    long long getInteger() const;
    double getFloating() const;
    ConstantSP getObject() const { return ConstantSP(payload_.obj); }
    // The payload itself, for writing a numeric value of the kind in place.
    void* payloadAddress() { return &payload_; }
    Constant* getObjectPointer() const { return payload_.obj; }

    // Marks null and stores the kind's null: the smallest integer of the width,
    // the negative largest finite float or double, or, for COUNTER, a null of
    // the held value's own type. Throws RuntimeException
    // "VortanValue::setNull not support type: <kind>" for other kinds.
    void setNull();

    // A new scalar of the kind's type (a typed null when marked null); for
    // COUNTER the held value itself, or a copy of it when `copy` is set.
    ConstantSP toConstantSP(bool copy) const;

private:
    void release() noexcept;

    int32_t kind_ = 0;
    uint32_t flags_ = 0;
    union {
        char b;
        short s;
        int i;
        long long l;
        float f;
        double d;
        Constant* obj;
    } payload_;
};

static_assert(sizeof(VortanValue) == 16, "a JIT value is 16 bytes");

}  // namespace Vortan
}  // namespace krv
