// Readers and writers of the files library (script_lib_files*.cpp): CSV
// text and numpy's .npy/.npz files, over bytes already in memory, so the
// fuzz drivers reach them without the file system.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krv/table.h"

namespace krv {
namespace files {

// ---- CSV (RFC 4180: fields separated by one delimiter byte, records by LF
// or CRLF; a field starting with '"' is quoted, '""' inside it is one quote,
// and it may hold delimiters and line breaks) ----

struct CsvOptions {
    char delimiter = ',';
    long long skipRows = 0;  // lines skipped before the header
    int header = -1;         // 1 the first record names the columns, 0 it does not, -1 decide
    // Column names and types to use instead of the header and inference;
    // an empty list infers them.
    std::vector<std::pair<std::string, DATA_TYPE>> schema;
    // The smallest part read by one thread (small values exercise the part
    // boundaries in tests).
    size_t minPartBytes = size_t(1) << 22;
    // The records whose texts settle the column types before one pass reads
    // the whole text, checking that every field reads as its column's type;
    // a field that does not makes the reader infer the types over every
    // record first (as 0 always does).
    long long sampleRows = 4096;
};

// The column names and inferred types of CSV text. `what` names the file in errors.
std::vector<std::pair<std::string, DATA_TYPE>> csvSchema(const char* data, size_t len, const CsvOptions& options,
                                                         const std::string& function, const std::string& what);
// The table of CSV text, read on `threads` threads (1 reads on the caller's
// thread; the result does not depend on it).
TableSP readCsv(const char* data, size_t len, const CsvOptions& options, int threads, const std::string& function,
                const std::string& what);

// ---- numpy ----

// The value of .npy bytes: a scalar (shape ()), a vector (1-D) or a matrix (2-D).
ConstantSP readNpy(const char* data, size_t len, const std::string& function, const std::string& what);
// The .npy bytes of a scalar, vector or matrix (matrices in Fortran order).
std::string writeNpy(const ConstantSP& value, const std::string& function);
// The members of a zip archive: (name, bytes), stored or deflated members.
std::vector<std::pair<std::string, std::string>> readZip(const char* data, size_t len, const std::string& function,
                                                         const std::string& what);

// A file mapped read-only while it is read (its pages are not kept in the
// process's memory); errors name `function` and the path.
class MappedFile {
public:
    MappedFile(const std::string& function, const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const char* data() const { return data_ ? data_ : ""; }
    size_t size() const { return size_; }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace files
}  // namespace krv
