// The byte encoding of the OLTP store's schemas, and the table helpers
// shared by the store's files.
#pragma once

#include <string>
#include <vector>

#include "krv/data_stream.h"
#include "krv/exceptions.h"
#include "storage/oltp_store.h"

namespace krv {
namespace oltp {

class Writer {
public:
    Writer() : out_(DataOutputStream::InMemory{}, 256) {}
    void u8(unsigned char v) { out_.writeUnit(v); }
    void u32(uint32_t v) { out_.writeUnit(v); }
    void u64(uint64_t v) { out_.writeUnit(v); }
    void i32(int v) { out_.writeInt(v); }
    void text(const std::string& s) { out_.writeText(s); }
    std::string bytes() const { return std::string(out_.getBuffer(), out_.size()); }

private:
    DataOutputStream out_;
};

class Reader {
public:
    Reader(const char* data, size_t len) : in_(data, len) {}
    template <class T>
    T unit() {
        T v{};
        if (in_.readUnit(v) != OK) throw RuntimeException("truncated");
        return v;
    }
    std::string text() {
        std::string s;
        if (in_.readText(s) != OK) throw RuntimeException("truncated");
        return s;
    }
    size_t remaining() const { return in_.knownRemaining(); }

private:
    DataInputStream in_;
};

std::string encodeSchema(const StoredTable& t);
void decodeSchema(const std::string& body, std::vector<ColumnDesc>& columns, std::vector<std::string>& primary,
                  std::vector<SecondaryKey>& secondary);
// A checked table of the given schema (throws naming what is wrong).
StoredTableSP buildTable(const std::string& name, const std::vector<ColumnDesc>& given,
                         const std::vector<std::string>& primary, const std::vector<SecondaryKey>& secondary);
// Adds rows [from, end) of the committed data to the key indexes.
void indexRows(StoredTable& t, INDEX from);
// "v1, v2": the key's values in row `row`, for messages.
std::string keyText(const std::vector<ConstantSP>& columns, const std::vector<int>& keyColumns, INDEX row);
// "[a,b]": the key's column names, for messages.
std::string keyNames(const std::vector<ColumnDesc>& schema, const std::vector<int>& keyColumns);

}  // namespace oltp
}  // namespace krv
