// textChunkDS: data sources over the chunks of a CSV file, each the rows of
// whole records, read and parsed when the data source runs.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_datasource.h"
#include "lib/script_lib_files.h"
#include "lib/script_lib_higher_order.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"

namespace krv {
namespace lib {
namespace {

bool omitted(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || args[i]->isNothing() || (args[i]->isScalar() && args[i]->isNull());
}

using MappedText = files::MappedFile;

std::string readRange(const std::string& path, size_t begin, size_t end) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeException("textChunkDS: cannot open the file " + path + ".");
    std::string bytes(end - begin, '\0');
    in.seekg(static_cast<std::streamoff>(begin));
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    if (static_cast<size_t>(in.gcount()) != bytes.size())
        throw RuntimeException("textChunkDS: the file " + path + " changed since its chunks were taken.");
    return bytes;
}

// The end of the record that holds `from` (just past its line break):
// `quotes` counts the quotes from the chunk's start to `from`, so a line
// break inside a quoted field is not taken for one between records.
size_t recordEnd(const MappedText& text, size_t chunkStart, size_t from) {
    const char* data = text.data();
    const size_t n = text.size();
    size_t quotes = 0;
    for (const char* p = data + chunkStart; (p = static_cast<const char*>(std::memchr(p, '"', from - (p - data)))); ++p)
        ++quotes;
    size_t at = from;
    while (at < n) {
        const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        const size_t end = nl ? static_cast<size_t>(nl - data) : n;
        for (const char* p = data + at; (p = static_cast<const char*>(std::memchr(p, '"', end - (p - data)))); ++p)
            ++quotes;
        if (!nl) return n;
        if (quotes % 2 == 0) return end + 1;
        at = end + 1;
    }
    return n;
}

// The chunks of about chunkBytes of whole records, as [begin, end) offsets.
std::vector<std::pair<size_t, size_t>> chunksOf(const MappedText& text, const files::CsvOptions& options,
                                                size_t chunkBytes) {
    std::vector<std::pair<size_t, size_t>> chunks;
    // The first chunk holds the skipped lines and the first record (the
    // header, or the first row), whatever its size.
    size_t firstEnd = 0;
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) firstEnd = 3;
    for (long long i = 0; i < options.skipRows && firstEnd < text.size(); ++i) {
        const char* nl = static_cast<const char*>(std::memchr(text.data() + firstEnd, '\n', text.size() - firstEnd));
        firstEnd = nl ? static_cast<size_t>(nl - text.data()) + 1 : text.size();
    }
    while (firstEnd < text.size() && (text.data()[firstEnd] == '\n' || text.data()[firstEnd] == '\r')) ++firstEnd;
    if (firstEnd < text.size()) firstEnd = recordEnd(text, firstEnd, firstEnd);

    size_t start = 0;
    while (start < text.size()) {
        size_t target = std::max(start + chunkBytes, chunks.empty() ? firstEnd : start + 1);
        size_t end = target >= text.size() ? text.size() : recordEnd(text, start, target - 1);
        chunks.emplace_back(start, end);
        start = end;
    }
    return chunks;
}

// textChunkDS(filename, chunkSize, [delimiter], [schema], [skipRows],
// [arrayDelimiter], [containHeader]): data sources over chunks of about
// chunkSize MB of whole records; the column names and types are those
// loadText gives for the whole file (or the schema given), the same for
// every chunk.
ConstantSP textChunkDSBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "textChunkDS";
    if (!args[0] || !args[0]->isScalar() || args[0]->getCategory() != LITERAL || args[0]->getString().empty())
        throw IllegalArgumentException(fn, "textChunkDS: the file name must be a non-empty string.");
    const std::string path = files::scriptPath(heap, fn, args[0]->getString());
    const ConstantSP& size = args[1];
    if (!size || !size->isScalar() || !(size->getCategory() == INTEGRAL || size->getCategory() == FLOATING) ||
        size->isNull() || !(size->getDouble() > 0) || !std::isfinite(size->getDouble()))
        throw IllegalArgumentException(fn, "textChunkDS: the chunk size must be a positive number of MB.");
    const size_t chunkBytes = std::max<size_t>(1, static_cast<size_t>(size->getDouble() * 1048576.0));

    files::CsvOptions options;
    if (!omitted(args, 2)) {
        std::string d = args[2]->isScalar() ? args[2]->getString() : std::string();
        if (d.size() != 1 || d[0] == '"' || d[0] == '\n' || d[0] == '\r')
            throw IllegalArgumentException(fn, "textChunkDS: the delimiter must be one character other than a quote or a line break.");
        options.delimiter = d[0];
    }
    if (!omitted(args, 5) && !(args[5]->isScalar() && args[5]->getString().empty()))
        throw IllegalArgumentException(fn, "textChunkDS: array columns (arrayDelimiter) are not supported.");
    if (!omitted(args, 4) && (!args[4]->isScalar() || args[4]->getCategory() != INTEGRAL || args[4]->getLong() < 0))
        throw IllegalArgumentException(fn, "textChunkDS: skipRows must be a non-negative integer.");
    options.skipRows = omitted(args, 4) ? 0 : args[4]->getLong();
    if (!omitted(args, 6)) {
        if (!args[6]->isScalar() || args[6]->getCategory() != LOGICAL)
            throw IllegalArgumentException(fn, "textChunkDS: containHeader must be a boolean.");
        options.header = args[6]->getBool() ? 1 : 0;
    }
    if (!omitted(args, 3)) {
        // A table of column names and types, as loadText takes it.
        const ConstantSP& s = args[3];
        if (!s->isTable())
            throw IllegalArgumentException(fn, "textChunkDS: the schema must be a table with columns name and type.");
        const Table* t = static_cast<const Table*>(s.get());
        INDEX nameCol = t->getColumnIndex("name"), typeCol = t->getColumnIndex("type");
        if (nameCol < 0 || typeCol < 0 || t->rows() == 0)
            throw IllegalArgumentException(fn, "textChunkDS: the schema must be a table with columns name and type.");
        ConstantSP names = t->getColumn(nameCol), types = t->getColumn(typeCol);
        for (INDEX r = 0; r < t->rows(); ++r) {
            DATA_TYPE type = types->getCategory() == LITERAL ? Util::getDataType(Util::upper(types->getString(r)))
                                                             : static_cast<DATA_TYPE>(types->getInt(r));
            if (type == DT_VOID || Util::getDataTypeString(type).empty())
                throw IllegalArgumentException(fn, "textChunkDS: the schema gives the column " + names->getString(r) +
                                                       " an unknown type " + types->getString(r) + ".");
            options.schema.emplace_back(names->getString(r), type);
        }
    }

    std::vector<std::pair<size_t, size_t>> chunks;
    {
        MappedText text("textChunkDS", path);
        if (options.schema.empty()) options.schema = files::csvSchema(text.data(), text.size(), options, fn, path);
        chunks = chunksOf(text, options, chunkBytes);
    }
    if (chunks.empty()) chunks.emplace_back(0, 0);

    std::vector<ConstantSP> sources;
    for (size_t k = 0; k < chunks.size(); ++k) {
        files::CsvOptions o = options;
        if (k > 0) {
            o.skipRows = 0;
            o.header = 0;
        }
        const size_t begin = chunks[k].first, end = chunks[k].second;
        sources.push_back(new DataSource(path + " [bytes " + std::to_string(begin) + " to " + std::to_string(end) + "]",
                                         [path, begin, end, o](Heap*) -> ConstantSP {
                                             std::string bytes = readRange(path, begin, end);
                                             return files::readCsv(bytes.data(), bytes.size(), o, 1, "textChunkDS", path);
                                         }));
    }
    return higher_order::tupleOf(sources);
}

const bool registeredDatasourceText = [] {
    const BuiltinEntry entries[] = {
        {"textChunkDS", &textChunkDSBody, 2, 7},  // as pandas `read_csv(chunksize=...)`, deferred per chunk
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
