// Scalar values: VOID, the integral and floating types, texts, 16-byte values,
// durations, points and the special scalars (handles, resources).
//
// A scalar reads as every primitive its type can answer, converting like the
// rest of the engine: a null reads as the target's null sentinel, narrowing
// integral reads keep the low bits, floating values round half away from zero
// when read as integers. Texts do not parse: getInt on a STRING is refused.
// Setters change the value in place, so every holder sees the new value.
// Temporal scalars are in krv/temporal.h, decimals in krv/decimal.h.
#pragma once

#include <string>

#include "krv/constant.h"

namespace krv {

// Base of every scalar: form SCALAR, size 1. Element reads ignore the index
// and answer for the scalar itself, so scalars broadcast against vectors.
class Scalar : public Constant {
public:
    explicit Scalar(DATA_TYPE type) : Constant(type, DF_SCALAR) {}

    // A null reads as NULL_INT (not as the low bits of NULL_LONG).
    INDEX getIndex() const override;

    ConstantSP get(INDEX index) const override;
    ConstantSP get(const ConstantSP& index) const override;
    bool isNull(INDEX index) const override;
    char getBool(INDEX index) const override;
    char getChar(INDEX index) const override;
    short getShort(INDEX index) const override;
    int getInt(INDEX index) const override;
    long long getLong(INDEX index) const override;
    float getFloat(INDEX index) const override;
    double getDouble(INDEX index) const override;
    std::string getString(INDEX index) const override;
    INDEX getIndex(INDEX) const override { return getIndex(); }

    using Constant::isNull;
    using Constant::getBool;
    using Constant::getChar;
    using Constant::getShort;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getIndex;
    using Constant::getFloat;
    using Constant::getDouble;
    using Constant::getString;
};

// VOID. Every VOID value is null. Void(false, false) is the "nothing" mark (a
// left-out argument), Void(true, false) the null, Void(false, true) the
// "use the default" mark. Reads give the target's null sentinel.
class Void : public Scalar {
public:
    explicit Void(bool isNull = false, bool isDefault = false);

    bool isNull() const override { return true; }
    char getBool() const override { return NULL_BOOL; }
    char getChar() const override { return NULL_CHAR; }
    short getShort() const override { return NULL_SHORT; }
    int getInt() const override { return NULL_INT; }
    long long getLong() const override { return NULL_LONG; }
    float getFloat() const override { return NULL_FLOAT; }
    double getDouble() const override { return NULL_DOUBLE; }
    std::string getString() const override { return std::string(); }
    const KalvString& getStringRef() const override;
    int getDecimal32(int scale) const override;
    long long getDecimal64(int scale) const override;
    int128 getDecimal128(int scale) const override;
    uint64_t hash() const override;
    ConstantSP getValue() const override;
};

// Shared base of BOOL, CHAR, SHORT, INT, LONG and the temporal types. The value
// is kept as a 64-bit integer of the type's width, NULL_LONG when null.
class IntegerScalar : public Scalar {
public:
    bool isNull() const override { return val_ == NULL_LONG; }
    char getBool() const override;
    char getChar() const override;
    short getShort() const override;
    int getInt() const override;
    long long getLong() const override { return val_; }
    float getFloat() const override;
    double getDouble() const override;
    std::string getString() const override;
    int getDecimal32(int scale) const override;
    long long getDecimal64(int scale) const override;
    int128 getDecimal128(int scale) const override;
    uint64_t hash() const override;

    void setBool(char v) override;
    void setChar(char v) override;
    void setShort(short v) override;
    void setInt(int v) override;
    void setLong(long long v) override;
    void setFloat(float v) override;
    void setDouble(double v) override;
    void setNull() override { val_ = NULL_LONG; }

protected:
    // `v` is taken to the type's width (low bits); the type's sentinel becomes null.
    IntegerScalar(DATA_TYPE type, long long v);
    void store(long long v);
    long long val_;
};

class Bool : public IntegerScalar {
public:
    // The byte is kept as given: Bool(5).getInt() == 5; -128 is null.
    explicit Bool(char v = 0) : IntegerScalar(DT_BOOL, v) {}
    std::string getString() const override;
    ConstantSP getValue() const override;
};

class Char : public IntegerScalar {
public:
    explicit Char(char v = 0) : IntegerScalar(DT_CHAR, v) {}
    ConstantSP getValue() const override;
};

class Short : public IntegerScalar {
public:
    explicit Short(short v = 0) : IntegerScalar(DT_SHORT, v) {}
    ConstantSP getValue() const override;
};

class Int : public IntegerScalar {
public:
    explicit Int(int v = 0) : IntegerScalar(DT_INT, v) {}
    ConstantSP getValue() const override;

protected:
    Int(DATA_TYPE type, int v) : IntegerScalar(type, v) {}
};

class Long : public IntegerScalar {
public:
    explicit Long(long long v = 0) : IntegerScalar(DT_LONG, v) {}
    ConstantSP getValue() const override;

protected:
    Long(DATA_TYPE type, long long v) : IntegerScalar(type, v) {}
};

// A named INT constant: reads and computes as INT, prints as its name.
class EnumInt : public Int {
public:
    EnumInt(std::string name, int value) : Int(value), name_(std::move(name)) {}
    std::string getString() const override { return name_; }
    const std::string& getName() const { return name_; }
    ConstantSP getValue() const override;

private:
    std::string name_;
};

// Shared base of FLOAT and DOUBLE. A DOUBLE NaN or infinity stores the null; a
// FLOAT keeps NaN and the infinities as values, apart from its null.
class FloatingScalar : public Scalar {
public:
    bool isNull() const override { return val_ == NULL_DOUBLE; }
    char getBool() const override;
    char getChar() const override;
    short getShort() const override;
    int getInt() const override;
    long long getLong() const override;
    float getFloat() const override;
    double getDouble() const override { return val_; }
    std::string getString() const override;
    int getDecimal32(int scale) const override;
    long long getDecimal64(int scale) const override;
    int128 getDecimal128(int scale) const override;
    uint64_t hash() const override;

    void setBool(char v) override;
    void setChar(char v) override;
    void setShort(short v) override;
    void setInt(int v) override;
    void setLong(long long v) override;
    void setFloat(float v) override;
    void setDouble(double v) override;
    void setNull() override { val_ = NULL_DOUBLE; }

protected:
    FloatingScalar(DATA_TYPE type, double v);
    void store(double v);
    double val_;
};

class Float : public FloatingScalar {
public:
    explicit Float(float v = 0) : FloatingScalar(DT_FLOAT, v) {}
    ConstantSP getValue() const override;
};

class Double : public FloatingScalar {
public:
    explicit Double(double v = 0) : FloatingScalar(DT_DOUBLE, v) {}
    ConstantSP getValue() const override;
};

// STRING, BLOB (exact bytes, NULs kept) and SYMBOL scalars. The empty text is null.
class String : public Scalar {
public:
    explicit String(std::string text, bool isBlob = false)
        : Scalar(isBlob ? DT_BLOB : DT_STRING), text_(std::move(text)) {}
    // `type` is DT_STRING, DT_BLOB or DT_SYMBOL.
    String(DATA_TYPE type, std::string text);

    bool isNull() const override { return text_.empty(); }
    std::string getString() const override { return text_; }
    const KalvString& getStringRef() const override { return text_; }
    uint64_t hash() const override;
    void setString(const std::string& v) override { text_ = v; }
    void setNull() override { text_.clear(); }
    ConstantSP getValue() const override;

private:
    std::string text_;
};

// 16-byte values (INT128, UUID, IPADDR) in little-endian int128 layout.
// Sixteen zero bytes are null.
class Int128 : public Scalar {
public:
    Int128();
    explicit Int128(const unsigned char* bytes);

    bool isNull() const override;
    std::string getString() const override;
    int128 getInt128() const override;
    const unsigned char* getBinary() const override { return bytes_; }
    uint64_t hash() const override;
    void setBinary(const unsigned char* data, int unitLength) override;
    void setNull() override;
    ConstantSP getValue() const override;

    // 32 hex digits, most significant first.
    static std::string toString(const unsigned char* bytes);
    // 32 hex digits; the empty text gives the null; anything else gives empty.
    static ConstantSP parseInt128(const char* text, int len);

protected:
    Int128(DATA_TYPE type, const unsigned char* bytes);
    unsigned char bytes_[16];
};

// UUID text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (most significant byte first).
class Guid {
public:
    static std::string toGuid(const unsigned char* bytes);
    // Reads the 36-character form into 16 bytes; false on anything else.
    static bool fromGuid(const std::string& text, unsigned char* bytes);
    static bool fromGuid(const char* text, int len, unsigned char* bytes);
};

class Uuid : public Int128 {
public:
    // false: the null UUID; true: a random (version 4) UUID.
    explicit Uuid(bool random = false);
    explicit Uuid(const unsigned char* bytes) : Int128(DT_UUID, bytes) {}
    std::string getString() const override;
    ConstantSP getValue() const override;
    // The 36-character form; the empty text gives the null; anything else gives empty.
    static ConstantSP parseUuid(const char* text, int len);
};

class IPAddr : public Int128 {
public:
    IPAddr();
    // An IPv4 or IPv6 address in text; unreadable text gives the null address.
    IPAddr(const char* text, int len);
    explicit IPAddr(const unsigned char* bytes) : Int128(DT_IPADDR, bytes) {}
    std::string getString() const override;
    ConstantSP getValue() const override;
    // IPv4 dotted text when the upper 12 bytes are zero, else IPv6 text.
    static std::string toString(const unsigned char* bytes);
    // IPv4 or IPv6 text; the empty text gives the null; anything else gives empty.
    static ConstantSP parseIPAddr(const char* text, int len);
};

enum DURATION_UNIT : int {
    DU_NS = 0,
    DU_US,
    DU_MS,
    DU_SECOND,
    DU_MINUTE,
    DU_HOUR,
    DU_DAY,
    DU_WEEK,
    DU_MONTH,
    DU_YEAR,
};

// A count of a time unit, e.g. "5ms". The count INT_MIN is null. Prints as the
// count followed by the unit: ns, us, ms, s, m, H, d, w, M, y.
class Duration : public Scalar {
public:
    explicit Duration(int count) : Duration(DU_NS, count) {}
    // Throws RuntimeException for a unit outside DURATION_UNIT.
    Duration(DURATION_UNIT unit, int count);

    DURATION_UNIT getUnit() const { return unit_; }
    int getCount() const { return count_; }
    bool isNull() const override { return count_ == NULL_INT; }
    int getInt() const override { return count_; }
    long long getLong() const override;
    std::string getString() const override;
    uint64_t hash() const override;
    void setNull() override { count_ = NULL_INT; }
    ConstantSP getValue() const override;

    // The unit of a unit text ("ns", "us", "ms", "s", "m", "H", "d", "w", "M",
    // "y"); throws RuntimeException for any other text.
    static DURATION_UNIT getDuration(const std::string& unitText);
    // "<count><unit>", e.g. "-3ms"; the empty text gives the null duration in ns;
    // anything else gives empty.
    static ConstantSP parseDuration(const std::string& text);
    static const char* unitText(DURATION_UNIT unit);

private:
    DURATION_UNIT unit_;
    int count_;
};

// A point (x, y); null when both coordinates are null.
class Point : public Scalar {
public:
    Point(double x, double y);
    double getX() const { return x_; }
    double getY() const { return y_; }
    bool isNull() const override;
    std::string getString() const override;
    uint64_t hash() const override;
    ConstantSP getValue() const override;

private:
    double x_;
    double y_;
};

// A resource: reads as its id (getLong) and its name (getString).
class Resource : public Scalar {
public:
    Resource(long long id, std::string name) : Scalar(DT_RESOURCE), id_(id), name_(std::move(name)) {}
    long long getLong() const override { return id_; }
    std::string getString() const override { return name_; }
    uint64_t hash() const override;
    ConstantSP getValue() const override;

private:
    long long id_;
    std::string name_;
};

// A handle of some kind (3 = a plain handle) described by a text.
class Handle : public Scalar {
public:
    Handle(int kind, std::string text) : Scalar(DT_HANDLE), kind_(kind), text_(std::move(text)) {}
    int getKind() const { return kind_; }
    std::string getString() const override { return text_; }
    uint64_t hash() const override;
    ConstantSP getValue() const override;

private:
    int kind_;
    std::string text_;
};

// A new scalar of a BOOL, integral or temporal type holding the count `v`
// (narrowed to the type's width), or of FLOAT/DOUBLE holding `v`.
ConstantSP makeIntegralScalar(DATA_TYPE type, long long v);
ConstantSP makeFloatingScalar(DATA_TYPE type, double v);

}  // namespace krv
