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
    VortanValue(const VortanValue& other) noexcept : kind_(other.kind_), flags_(other.flags_) {
        payload_ = other.payload_;
        if (kind_ == COUNTER && payload_.obj) payload_.obj->incRef();
    }
    VortanValue& operator=(const VortanValue& other) noexcept {
        if (this == &other) return *this;
        if (other.kind_ == COUNTER && other.payload_.obj) other.payload_.obj->incRef();
        release();
        kind_ = other.kind_;
        flags_ = other.flags_;
        payload_ = other.payload_;
        return *this;
    }
    // A move takes the held reference over and leaves the source kind 0.
    VortanValue(VortanValue&& other) noexcept : kind_(other.kind_), flags_(other.flags_) {
        payload_ = other.payload_;
        other.kind_ = 0;
        other.flags_ = 0;
        other.payload_.l = 0;
    }
    VortanValue& operator=(VortanValue&& other) noexcept {
        if (this == &other) return *this;
        release();
        kind_ = other.kind_;
        flags_ = other.flags_;
        payload_ = other.payload_;
        other.kind_ = 0;
        other.flags_ = 0;
        other.payload_.l = 0;
        return *this;
    }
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
    void setInteger(int kind, long long v, int scale = 0) {
        release();
        kind_ = kind;
        flags_ = kind == DECIMAL64 ? (static_cast<uint32_t>(scale & 0xFF) << 8) : 0;
        payload_.l = 0;
        switch (widthOf(kind)) {
            case 1: payload_.b = static_cast<char>(v); break;
            case 2: payload_.s = static_cast<short>(v); break;
            case 4: payload_.i = static_cast<int>(v); break;
            default: payload_.l = v; break;
        }
    }
    void setFloating(int kind, double v) {
        release();
        kind_ = kind;
        flags_ = 0;
        payload_.l = 0;
        if (kind == FLOAT) payload_.f = static_cast<float>(v);
        else payload_.d = v;
    }
    // Kind COUNTER over `value` (one counted reference); an empty value is allowed.
    void setObject(const ConstantSP& value);

    // The payload read at the kind's width (sign-extended), as a double, or the held value.
    long long getInteger() const {
        switch (widthOf(kind_)) {
            case 1: return payload_.b;
            case 2: return payload_.s;
            case 4: return payload_.i;
            default: return payload_.l;
        }
    }
    double getFloating() const { return kind_ == FLOAT ? payload_.f : payload_.d; }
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
    // Payload width in bytes of a numeric kind.
    static int widthOf(int kind) {
        switch (kind) {
            case BOOL:
            case CHAR: return 1;
            case SHORT: return 2;
            case INT:
            case TIME:
            case SECOND:
            case DATE:
            case FLOAT: return 4;
            default: return 8;
        }
    }
    void release() noexcept {
        if (kind_ == COUNTER && payload_.obj) releaseHeld();
    }
    void releaseHeld() noexcept;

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
