// The engine's value interface.
//
// Every value (scalar, vector, pair, matrix, set, dictionary, table, function)
// is a Constant held through ConstantSP. The base class answers the questions
// every value can answer and throws RuntimeException for operations a kind of
// value does not support; concrete classes override what they support.
#pragma once

#include <cstdint>
#include <string>

#include "krv/object_ptr.h"
#include "krv/types.h"

namespace krv {

class Constant : public RefCounted {
public:
    // Flag word bits.
    static constexpr unsigned short FLAG_TEMPORARY = 1;      // the engine may reuse this value
    static constexpr unsigned short FLAG_NOTHING = 2;        // VOID: a left-out argument
    static constexpr unsigned short FLAG_DEFAULT = 4;        // VOID: "use the default"
    static constexpr unsigned short FLAG_NULL = 8;           // VOID: the null value
    static constexpr unsigned short FLAG_READONLY = 16;      // not writable in place
    static constexpr unsigned short FLAG_TUPLE = 4096;       // ANY vector used as a tuple
    // A container's element that another container may hold too (krv/ownership.h).
    static constexpr unsigned short FLAG_SHARED = 0x4000;
    static constexpr unsigned short FLAG_REUSED = 0x8000;    // a value the engine reuses across calls

    Constant(DATA_TYPE type, DATA_FORM form);
    ~Constant() override;

    // ---- type and form -------------------------------------------------
    DATA_TYPE getType() const { return static_cast<DATA_TYPE>(type_); }
    DATA_FORM getForm() const { return static_cast<DATA_FORM>(form_); }
    DATA_CATEGORY getCategory() const;
    // Changes the form in place (MATRIX <-> VECTOR, size-2 vector -> PAIR).
    virtual void setForm(DATA_FORM form);
    // The storage code that picks a typed reader (see Util::getRawType).
    virtual DATA_TYPE getRawType() const;
    // Decimal scale for decimal values, 0 for everything else.
    virtual int getExtraParamForType() const { return 0; }
    // Bytes per element of the storage (4 or 8 for DECIMAL32/64, 16 for 16-byte types).
    virtual int getUnitLength() const;

    bool isScalar() const { return form_ == DF_SCALAR; }
    bool isVector() const { return form_ == DF_VECTOR; }
    bool isPair() const { return form_ == DF_PAIR; }
    bool isMatrix() const { return form_ == DF_MATRIX; }
    bool isSet() const { return form_ == DF_SET; }
    bool isDictionary() const { return form_ == DF_DICTIONARY; }
    bool isTable() const { return form_ == DF_TABLE; }
    bool isArray() const { return form_ == DF_VECTOR || form_ == DF_PAIR || form_ == DF_MATRIX; }
    bool isArrayVector() const { return type_ >= ARRAY_TYPE_BASE && form_ != DF_SCALAR; }
    bool isTuple() const { return type_ == DT_ANY && form_ == DF_VECTOR; }

    // ---- flags ------------------------------------------------------------
    unsigned short getFlags() const { return flags_; }
    void setFlags(unsigned short flags) { flags_ = flags; }
    bool hasFlag(unsigned short f) const { return (flags_ & f) != 0; }
    // Writes only when the flag changes: a value shared by several threads
    // (a shared table wrapped from Python while a session reads it) is then
    // only read by those that set a flag it already has.
    void setFlag(unsigned short f, bool on) {
        if (hasFlag(f) != on) flags_ = on ? (flags_ | f) : (flags_ & ~f);
    }
    bool isTemporary() const { return hasFlag(FLAG_TEMPORARY); }
    void setTemporary(bool on) { setFlag(FLAG_TEMPORARY, on); }
    bool isReadOnly() const { return hasFlag(FLAG_READONLY); }
    void setReadOnly(bool on) { setFlag(FLAG_READONLY, on); }
    // A VOID value standing for a left-out argument / for "use the default".
    bool isNothing() const { return type_ == DT_VOID && hasFlag(FLAG_NOTHING); }
    bool isDefault() const { return type_ == DT_VOID && hasFlag(FLAG_DEFAULT); }

    // Object kind used when undefining a name: VAR 1, SHARED 14, DEF 0 (function definitions).
    enum OBJECT_TYPE { DEF = 0, VAR = 1, SHARED = 14 };
    virtual int getObjectType() const { return VAR; }

    // ---- sizes -------------------------------------------------------------
    virtual INDEX size() const { return 1; }
    virtual INDEX rows() const { return size(); }
    virtual INDEX columns() const { return 1; }

    // ---- scalar reads (a scalar's own value; vectors answer for element 0 where noted) ----
    virtual bool isNull() const { return false; }
    virtual char getBool() const;
    virtual char getChar() const;
    virtual short getShort() const;
    virtual int getInt() const;
    virtual long long getLong() const;
    virtual INDEX getIndex() const { return getInt(); }
    virtual float getFloat() const;
    virtual double getDouble() const;
    virtual std::string getString() const;
    virtual const KalvString& getStringRef() const;
    // The 16 bytes of a UUID, IPADDR or INT128 (little-endian int128 layout).
    virtual int128 getInt128() const;
    virtual const unsigned char* getBinary() const;
    // Decimal value read at the given scale (rescaled, rounding half away from zero).
    virtual int getDecimal32(int scale) const;
    virtual long long getDecimal64(int scale) const;
    virtual int128 getDecimal128(int scale) const;
    virtual uint64_t hash() const;

    // ---- scalar in-place writes (the object stays the same) ----------------
    virtual void setBool(char v);
    virtual void setChar(char v);
    virtual void setShort(short v);
    virtual void setInt(int v);
    virtual void setLong(long long v);
    virtual void setIndex(INDEX v) { setInt(v); }
    virtual void setFloat(float v);
    virtual void setDouble(double v);
    virtual void setString(const std::string& v);
    virtual void setBinary(const unsigned char* data, int unitLength);
    virtual void setNull();
    // Stores an unscaled decimal value at the value's own scale.
    virtual void setDecimalRaw(int128 raw);

    // ---- element access (vectors, pairs, matrices, tables, dictionaries) ---
    virtual ConstantSP get(INDEX index) const;
    virtual ConstantSP get(const ConstantSP& index) const;
    // Dictionary member / table column by key.
    virtual ConstantSP getMember(const ConstantSP& key) const;
    virtual bool isNull(INDEX index) const;
    virtual char getBool(INDEX index) const;
    virtual char getChar(INDEX index) const;
    virtual short getShort(INDEX index) const;
    virtual int getInt(INDEX index) const;
    virtual long long getLong(INDEX index) const;
    virtual INDEX getIndex(INDEX index) const { return getInt(index); }
    virtual float getFloat(INDEX index) const;
    virtual double getDouble(INDEX index) const;
    virtual std::string getString(INDEX index) const;

    virtual bool set(INDEX index, const ConstantSP& value);
    virtual bool set(const ConstantSP& index, const ConstantSP& value);
    virtual void setBool(INDEX index, char v);
    virtual void setChar(INDEX index, char v);
    virtual void setShort(INDEX index, short v);
    virtual void setInt(INDEX index, int v);
    virtual void setLong(INDEX index, long long v);
    virtual void setIndex(INDEX index, INDEX v) { setInt(index, v); }
    virtual void setFloat(INDEX index, float v);
    virtual void setDouble(INDEX index, double v);
    virtual void setString(INDEX index, const std::string& v);
    virtual void setBinary(INDEX index, int unitLength, const unsigned char* data);
    virtual void setNull(INDEX index);

    // ---- whole-value operations --------------------------------------------
    virtual ConstantSP keys() const;
    virtual ConstantSP values() const;
    // An independent copy (shallow for containers of values).
    virtual ConstantSP getValue() const;
    virtual ConstantSP getValue(Heap* heap) const { (void)heap; return getValue(); }
    // An iterator over elements (vectors, pairs), rows (tables) or keys (sets, dictionaries).
    // `self` is the ConstantSP holding this object, so the iterator keeps it alive.
    virtual ConstantSP getIterator(const ConstantSP& self) const;

protected:
    [[noreturn]] void unsupported(const char* operation) const;

private:
    unsigned short flags_;
    unsigned char type_;
    unsigned char form_;

protected:
    void setTypeCode(DATA_TYPE type) { type_ = static_cast<unsigned char>(type); }
};

}  // namespace krv
