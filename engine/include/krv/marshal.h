// The engine's value marshal format, and the factories that write and read it.
//
// Format (all numbers little-endian):
//
//   value   := header:u16 payload
//   header  := form << 8 | type       form 0..6 (SCALAR .. TABLE), type the data type code
//   text    := length:u32 bytes       (zero bytes kept)
//
// SCALAR payload, by type:
//   VOID                       kind:u8 (0 the nothing mark, 1 null, 2 "use the default")
//   fixed-width types          the storage unit raw (1, 2, 4, 8 or 16 bytes; nulls as their sentinels)
//   SYMBOL, STRING, BLOB       text
//   DECIMAL32/64/128           scale:i32, then the unscaled value (4, 8 or 16 bytes)
//   DURATION                   unit:i32 count:i32
//   POINT                      x:f64 y:f64
// VECTOR, PAIR, MATRIX payload: rows:i32 columns:i32 (1 unless a matrix), then the
//   block of rows*columns elements (a matrix column by column):
//   fixed-width types          [scale:i32 for decimals] the units raw, in bulk
//   STRING, BLOB               one text per element
//   SYMBOL                     count:i32, that many texts (the symbols used), then
//                              one i32 per element indexing them (NULL_INT for null)
//   array types (64 + base)    [scale:i32 for decimal bases] one i32 row end per row,
//                              then the block of the base type's values (last row end of them)
//   VOID                       nothing (every element is null)
//   ANY and boxed types        one nested value per element
// SET payload: the members as a nested VECTOR value (header type = member type).
// DICTIONARY payload: ordered:u8, the keys as a nested VECTOR value, the values as a
//   nested VECTOR value (header type = value type, ANY for mixed values).
// TABLE payload (header type VOID): hasName:u8, name:text, rows:i32, columns:i32,
//   one text per column name, then each column as a nested VECTOR value.
//
// Function definitions, code, handles, resources and other system values
// have no bytes: marshalling them (or a container holding them) fails.
// Values nest at most MAX_DEPTH levels deep, the value itself being the first
// level and each value held in it (an element of a tuple, a set's members, a
// dictionary's keys and values, a table's columns) one level below its
// holder; deeper ones are refused both ways (TOO_DEEP). VOID elements take no bytes, so
// their count is the one size nothing in the stream backs: one value holds at
// most MAX_VOID_ELEMENTS of them in all (its VOID vectors, pairs and matrices,
// nested ones included), except in the columns of a table that has a column
// of another type (that column's bytes back the row count). Both directions
// refuse more. Reading never trusts a declared
// count up front: vectors and texts grow as their bytes arrive, so a damaged
// stream fails (END_OF_STREAM or INVALIDDATA) without allocating more than
// the stream delivered. Values read own their memory; none points into the
// stream's bytes.
#pragma once

#include <memory>
#include <string>

#include "krv/constant.h"
#include "krv/data_stream.h"

namespace krv {

class Session;

class ConstantMarshal {
public:
    virtual ~ConstantMarshal() = default;
    // Writes `target` (header and payload) to the stream. On failure returns
    // false with `ret` set: INVALIDDATA for a value the format cannot hold,
    // the stream's error otherwise. Only blocking mode is supported.
    virtual bool start(const ConstantSP& target, bool blocking, IO_ERR& ret) = 0;
    // The completion step: sends the bytes still buffered on.
    virtual IO_ERR flush() = 0;
};

class ConstantUnmarshal {
public:
    virtual ~ConstantUnmarshal() = default;
    // Reads the payload of a value whose header was already read. On failure
    // returns false with `ret` set (END_OF_STREAM for a stream cut short,
    // INVALIDDATA for damaged bytes, the source's error otherwise).
    virtual bool start(short header, bool blocking, IO_ERR& ret) = 0;
    // The value the last successful start built.
    const ConstantSP& getConstant() const { return value_; }

protected:
    ConstantSP value_;
};

class ConstantMarshalFactory {
public:
    explicit ConstantMarshalFactory(const DataOutputStreamSP& out);
    ~ConstantMarshalFactory();
    // The marshaller of a data form; null for a form the format does not serve.
    ConstantMarshal* getConstantMarshal(DATA_FORM form);

private:
    std::unique_ptr<ConstantMarshal> marshal_;
};

class ConstantUnmarshalFactory {
public:
    ConstantUnmarshalFactory(const DataInputStreamSP& in, Session* session);
    ~ConstantUnmarshalFactory();
    // The unmarshaller of a data form; null for a form the format does not serve.
    ConstantUnmarshal* getConstantUnmarshal(DATA_FORM form);

private:
    std::unique_ptr<ConstantUnmarshal> unmarshal_;
};

namespace marshal {

constexpr int MAX_DEPTH = 64;
// 2^24 VOID elements: far more than a vector of nulls outside a table needs,
// while a few bytes can no longer describe billions of elements, each of which
// costs memory once used (a pointer in a Python list, a unit after a cast).
constexpr long long MAX_VOID_ELEMENTS = 1LL << 24;

// Writes a whole value; OK or the error.
IO_ERR write(DataOutputStream& out, const ConstantSP& value);
// Reads a whole value (header included) into `value`; OK or the error.
IO_ERR read(DataInputStream& in, ConstantSP& value);
// The text of a TOO_DEEP refusal of `what`: "<what> is nested too deeply
// (more than 64 levels)."
std::string tooDeepText(const std::string& what);

}  // namespace marshal

}  // namespace krv
