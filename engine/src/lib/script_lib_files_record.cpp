// loadRecord(filename, schema, [skipBytes=0], [count]): a file of
// fixed-length binary records as a table.
//
// The schema is a table with columns name and type, and for STRING and
// SYMBOL columns a column length (their bytes in a record; trailing NUL
// bytes are dropped). Records are packed with no padding, numbers
// little-endian; temporal columns hold the engine's counts (4 bytes, 8 for
// TIMESTAMP, NANOTIME and NANOTIMESTAMP). Reads `count` records (all when
// omitted) after the first skipBytes bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"

namespace krv {
namespace lib {
namespace {

// Loads packed binary records in three stages: the schema table becomes a list of these
// descriptors, the selected byte range is read whole into one buffer, and each column is then
// gathered out of that buffer. The order of the descriptors is the order of the fields in a
// record, so it fixes both the byte offsets and the order of the table's columns. The sum of their
// widths is the distance between records. The file is closed before any column is built, and every
// rejected argument or read failure surfaces as an exception, not as a partial table.
struct RecordColumn {
    std::string name;
    DATA_TYPE type;
    int width;
};

// Zero means the type has no fixed size here. recordSchema relies on that: it replaces the zero
// with the declared length for text columns and rejects other types that still have it.
int fixedWidth(DATA_TYPE t) {
    switch (t) {
        case DT_BOOL: case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT: case DT_FLOAT: case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE: case DT_SECOND:
        case DT_DATETIME: case DT_DATEHOUR: return 4;
        case DT_LONG: case DT_DOUBLE: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP: return 8;
        default: return 0;
    }
}

// Every descriptor returned has a width of at least 1 and the list is never empty, so
// loadRecordBody can divide by the summed width.
std::vector<RecordColumn> recordSchema(const ConstantSP& arg) {
    const char* fn = "loadRecord";
    if (!arg || !arg->isTable())
        throw IllegalArgumentException(fn, "loadRecord: the schema must be a table with columns name and type (and length).");
    Table* t = static_cast<Table*>(arg.get());
    INDEX nameCol = t->getColumnIndex("name"), typeCol = t->getColumnIndex("type"), lenCol = t->getColumnIndex("length");
    if (nameCol < 0 || typeCol < 0)
        throw IllegalArgumentException(fn, "loadRecord: the schema must be a table with columns name and type (and length).");
    ConstantSP names = t->getColumn(nameCol), types = t->getColumn(typeCol);
    std::vector<RecordColumn> out;
    for (INDEX r = 0; r < t->rows(); ++r) {
        // The type column may hold type names, matched in any letter case, or the engine's numeric
        // type codes.
        DATA_TYPE type = types->getCategory() == LITERAL ? Util::getDataType(Util::upper(types->getString(r)))
                                                         : static_cast<DATA_TYPE>(types->getInt(r));
        std::string name = names->getString(r);
        int width = fixedWidth(type);
        if (type == DT_STRING || type == DT_SYMBOL) {
            // A missing length column and a null length both become 0, which the range test below
            // rejects.
            long long n = lenCol < 0 || t->getColumn(lenCol)->isNull(r) ? 0 : t->getColumn(lenCol)->getLong(r);
            if (n <= 0 || n > 65536)
                throw IllegalArgumentException(fn, "loadRecord: the text column " + name + " needs a length of 1 to 65536 bytes.");
            width = static_cast<int>(n);
        }
        if (width == 0)
            throw IllegalArgumentException(fn, "loadRecord: the column " + name + " has a type " + types->getString(r) +
                                                   " that records cannot hold.");
        out.push_back({name, type, width});
    }
    if (out.empty()) throw IllegalArgumentException(fn, "loadRecord: the schema has no columns.");
    return out;
}

// Arguments are checked before the file is opened, so a bad schema or count never touches it.
ConstantSP loadRecordBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "loadRecord";
    if (!args[0]->isScalar() || args[0]->getCategory() != LITERAL || args[0]->getString().empty())
        throw IllegalArgumentException(fn, "loadRecord: the filename must be a non-empty string.");
    std::string path = files::scriptPath(heap, fn, args[0]->getString());
    std::vector<RecordColumn> cols = recordSchema(args[1]);
    // A limit of -1 stands for no count given; an explicit null argument keeps the default too. A
    // count of 0 is valid and gives an empty table.
    long long skip = 0, limit = -1;
    if (args.size() > 2 && !args[2]->isNull()) {
        if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL || args[2]->getLong() < 0)
            throw IllegalArgumentException(fn, "loadRecord: skipBytes must be a non-negative integer.");
        skip = args[2]->getLong();
    }
    if (args.size() > 3 && !args[3]->isNull()) {
        if (!args[3]->isScalar() || args[3]->getCategory() != INTEGRAL || args[3]->getLong() < 0)
            throw IllegalArgumentException(fn, "loadRecord: count must be a non-negative integer.");
        limit = args[3]->getLong();
    }
    size_t width = 0;
    for (const RecordColumn& c : cols) width += static_cast<size_t>(c.width);
    std::string bytes;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw RuntimeException("loadRecord: cannot open the file " + path + ": " + std::strerror(errno) + ".");
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw RuntimeException("loadRecord: " + path + " is not a readable file.");
        }
        long long size = st.st_size;
        long long available = size > skip ? (size - skip) / static_cast<long long>(width) : 0;
        // Leftover bytes are an error only when no count was given. With 107 bytes, skipBytes 3
        // and 20-byte records, 104 / 20 gives 5 records and 4 bytes over: this throws without a
        // count, while a count of 8 returns the 5 whole records.
        if (size > skip && (size - skip) % static_cast<long long>(width) != 0 && limit < 0) {
            ::close(fd);
            throw RuntimeException("loadRecord: the file " + path + " ends with a partial record of " +
                                   std::to_string((size - skip) % static_cast<long long>(width)) + " bytes (records are " +
                                   std::to_string(width) + " bytes).");
        }
        long long n = limit < 0 ? available : std::min(limit, available);
        if (n > MAX_VECTOR_SIZE) {
            ::close(fd);
            throw RuntimeException("loadRecord: the file " + path + " has more records than a table holds.");
        }
        bytes.resize(static_cast<size_t>(n) * width);
        size_t done = 0;
        while (done < bytes.size()) {
            // pread may return fewer bytes than asked, so the loop advances both the buffer
            // position and the file offset by what arrived.
            ssize_t r = ::pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(skip + static_cast<long long>(done)));
            if (r < 0 && errno == EINTR) continue;
            // Zero here means the file ended before the size seen by fstat, for example because it
            // was truncated meanwhile; it is treated as a failure.
            if (r <= 0) {
                ::close(fd);
                throw RuntimeException("loadRecord: failed to read the file " + path + ".");
            }
            done += static_cast<size_t>(r);
        }
        ::close(fd);
    }
    INDEX rows = static_cast<INDEX>(bytes.size() / width);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    size_t offset = 0;
    std::vector<std::string_view> views;
    for (const RecordColumn& c : cols) {
        names.push_back(c.name);
        // Points at this column's field in record 0; the same field of record i lies i * width
        // bytes further on. For INT, STRING of 6 and DOUBLE, width is 18 and the offsets are 0, 4
        // and 10, so the DOUBLE of record 2 starts at byte 46.
        const char* base = bytes.data() + offset;
        if (c.type == DT_STRING || c.type == DT_SYMBOL) {
            // Text vectors start empty and grow by appending, whereas the fixed-width branch
            // creates all rows up front and fills them in place.
            VectorSP v = Util::createVector(c.type, 0, rows);
            for (INDEX start = 0; start < rows; start += CHUNK) {
                int n = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
                views.clear();
                for (int i = 0; i < n; ++i) {
                    const char* p = base + static_cast<size_t>(start + i) * width;
                    // Only NULs at the end are cut: the six bytes A, B, NUL, C, NUL, NUL keep the
                    // first four, and a field of all NULs becomes an empty string.
                    size_t len = static_cast<size_t>(c.width);
                    while (len > 0 && p[len - 1] == '\0') --len;
                    // The views point into `bytes`, so the buffer must stay unchanged until
                    // appendString has consumed them.
                    views.emplace_back(p, len);
                }
                v->appendString(views.data(), n);
            }
            columns.push_back(v);
        } else {
            VectorSP v = Util::createVector(c.type, rows);
            char* out = static_cast<char*>(v->getDataArray());
            // memcpy is used because a packed field can sit at an unaligned address. Bytes are
            // copied without swapping, so the host must be little-endian like the file.
            for (INDEX i = 0; i < rows; ++i)
                std::memcpy(out + static_cast<size_t>(i) * c.width, base + static_cast<size_t>(i) * width, c.width);
            // Any non-zero byte other than the null marker becomes 1, so a stored 7 reads as true.
            if (c.type == DT_BOOL)
                for (INDEX i = 0; i < rows; ++i)
                    if (out[i] != NULL_BOOL) out[i] = out[i] != 0;
            // The values were written straight into the array, so the null flag has to be computed
            // from them afterwards.
            v->setNullFlag(v->hasNull(0, v->size()));
            columns.push_back(v);
        }
        offset += static_cast<size_t>(c.width);
    }
    TableSP t = Util::createTable(names, columns);
    if (!t) throw RuntimeException("loadRecord: the schema's column names must be unique.");
    return t;
}

// Registration runs during static initialization. The body reads args[0] and args[1] without a
// size check, so it depends on the minimum of 2 given here.
const bool registeredFilesRecord = [] {
    static const BuiltinEntry entries[] = {
        {"loadRecord", &loadRecordBody, 2, 4},  // as numpy `fromfile` with a structured dtype
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
