// numpy's .npy format (versions 1 to 3) and the zip archives of .npz files.
//
// Types: b1 BOOL, i1 CHAR, u1 and i2 SHORT, u2 and i4 INT, u4 and i8 LONG,
// u8 LONG (values past LONG's range are refused), f4 FLOAT, f8 DOUBLE, and
// datetime64/timedelta64 of the units the engine's temporal types count
// (D DATE, M MONTH, h DATEHOUR, s DATETIME, ms TIMESTAMP, ns NANOTIMESTAMP;
// m MINUTE, s SECOND, ms TIME, ns NANOTIME). Either byte order reads; files
// are written little-endian, matrices in Fortran order.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_files.h"

namespace krv {
namespace files {
using lib::CHUNK;
using lib::MAX_VECTOR_SIZE;
namespace {

// Converts .npy bytes to and from the engine's scalars, vectors and matrices, and unpacks a zip
// archive into pairs of member name and content. Reading picks three values out of the header
// text, looks the dtype up in one constant table, then decodes element by element into a new
// vector, which becomes a matrix for two dimensions. Writing uses the same table the other way and
// copies the values out in chunks. The zip reader works from the central directory at the
// archive's end and checks each offset against the buffer before following it. Everything works on
// whole buffers in memory, and input that fails a check ends in an exception.
struct NpyType {
    const char* code;  // without the byte-order mark
    DATA_TYPE type;
    // Bytes per element in the file, which can differ from the vector's own width: a DATE takes 8
    // bytes here and an int in memory.
    int size;
};
// Written forms first: writeNpy takes the first entry of a type.
const NpyType NPY_TYPES[] = {
    {"b1", DT_BOOL, 1},        {"i1", DT_CHAR, 1},          {"i2", DT_SHORT, 2},
    {"i4", DT_INT, 4},         {"i8", DT_LONG, 8},          {"f4", DT_FLOAT, 4},
    {"f8", DT_DOUBLE, 8},      {"M8[D]", DT_DATE, 8},       {"M8[M]", DT_MONTH, 8},
    {"M8[h]", DT_DATEHOUR, 8}, {"M8[s]", DT_DATETIME, 8},   {"M8[ms]", DT_TIMESTAMP, 8},
    {"M8[ns]", DT_NANOTIMESTAMP, 8}, {"m8[m]", DT_MINUTE, 8}, {"m8[s]", DT_SECOND, 8},
    {"m8[ms]", DT_TIME, 8},    {"m8[ns]", DT_NANOTIME, 8},  {"u1", DT_SHORT, 1},
    {"u2", DT_INT, 2},         {"u4", DT_LONG, 4},          {"u8", DT_LONG, 8},
};

// Being noreturn, it lets callers leave variables such as headerLen or isFortran unset on the
// failing branch.
[[noreturn]] void bad(const std::string& function, const std::string& what, const std::string& why) {
    throw RuntimeException(function + ": " + what + " is not a valid .npy file: " + why + ".");
}

// The text of the header's value for `key` ('descr': '<f8' gives <f8).
std::string headerValue(const std::string& header, const std::string& key, const std::string& function,
                        const std::string& what) {
    // A plain text search, not a parser of Python literals: the key must appear in single quotes,
    // and its first occurrence counts.
    size_t k = header.find("'" + key + "'");
    if (k == std::string::npos) bad(function, what, "the header has no " + key);
    size_t colon = header.find(':', k);
    if (colon == std::string::npos) bad(function, what, "the header is malformed");
    size_t p = colon + 1;
    while (p < header.size() && header[p] == ' ') ++p;
    if (p >= header.size()) bad(function, what, "the header is malformed");
    char open = header[p];
    size_t close;
    if (open == '\'' || open == '"') {
        close = header.find(open, p + 1);
        if (close == std::string::npos) bad(function, what, "the header is malformed");
        return header.substr(p + 1, close - p - 1);
    }
    // A tuple comes back without its parentheses: (3, 4) gives "3, 4", and () gives an empty text,
    // which readNpy takes as a scalar's shape.
    if (open == '(') {
        close = header.find(')', p);
        if (close == std::string::npos) bad(function, what, "the header is malformed");
        return header.substr(p + 1, close - p - 1);
    }
    // A bare word such as True or False runs up to the next comma or the closing brace.
    close = header.find_first_of(",}", p);
    if (close == std::string::npos) bad(function, what, "the header is malformed");
    return header.substr(p, close - p);
}

// Builds the value from its most significant byte down, so the result does not depend on the
// host's byte order. The bytes 01 02 give 0x0201 = 513 without swap and 0x0102 = 258 with it.
unsigned long long readUnsigned(const unsigned char* p, int size, bool swap) {
    unsigned long long v = 0;
    for (int i = 0; i < size; ++i) {
        int b = swap ? i : size - 1 - i;
        v = (v << 8) | p[b];
    }
    return v;
}

// The top byte is widened to unsigned before its shift, as 0x80 and above shifted by 24 would not
// fit an int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

}  // namespace

// Returns a scalar for an empty shape, a vector for one dimension and a matrix for two. The
// elements are copied, so the result does not refer to `data` afterwards.
ConstantSP readNpy(const char* data, size_t len, const std::string& function, const std::string& what) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
    // Ten bytes cover the magic string, two version bytes and the two-byte header length, so the
    // reads just below stay inside the buffer.
    if (len < 10 || std::memcmp(data, "\x93NUMPY", 6) != 0) bad(function, what, "the magic string is missing");
    int major = u[6];
    size_t headerLen, start;
    if (major == 1) {
        headerLen = le16(u + 8);
        start = 10;
    } else if (major == 2 || major == 3) {
        // From version 2 on the length field has four bytes, which moves the header's start from
        // 10 to 12.
        if (len < 12) bad(function, what, "the header is cut short");
        headerLen = le32(u + 8);
        start = 12;
    } else {
        bad(function, what, "version " + std::to_string(major) + " is not supported");
    }
    // `start` is known to be within `len` here, so the subtraction cannot wrap, whereas start +
    // headerLen is only formed after the check.
    if (headerLen > len - start) bad(function, what, "the header is cut short");
    std::string header(data + start, headerLen);
    size_t offset = start + headerLen;
    std::string descr = headerValue(header, "descr", function, what);
    std::string fortran = headerValue(header, "fortran_order", function, what);
    std::string shapeText = headerValue(header, "shape", function, what);
    if (descr.size() < 2) bad(function, what, "the dtype " + descr + " is not supported");
    char order = descr[0];
    std::string code = descr.substr(1);
    // Only '>' reverses the bytes; '<', '|' and '=' are all read as little-endian.
    bool swap = order == '>';
    if (order != '<' && order != '>' && order != '|' && order != '=')
        throw RuntimeException(function + ": the dtype " + descr + " of " + what + " is not supported.");
    const NpyType* type = nullptr;
    // The unit is part of the code, so a datetime64 of a unit without an entry, such as M8[us],
    // finds nothing and is refused.
    for (const NpyType& t : NPY_TYPES)
        if (code == t.code) type = &t;
    if (!type) throw RuntimeException(function + ": the dtype " + descr + " of " + what + " is not supported.");
    bool isFortran;
    if (fortran == "True") isFortran = true;
    else if (fortran == "False") isFortran = false;
    else bad(function, what, "fortran_order is neither True nor False");
    std::vector<long long> shape;
    size_t p = 0;
    while (p < shapeText.size()) {
        while (p < shapeText.size() && (shapeText[p] == ' ' || shapeText[p] == ',')) ++p;
        if (p >= shapeText.size()) break;
        size_t q = p;
        long long v = 0;
        while (q < shapeText.size() && shapeText[q] >= '0' && shapeText[q] <= '9') {
            // Tested before the multiplication: a value up to 2^40 times ten plus a digit still
            // fits a long long.
            if (v > (1LL << 40)) bad(function, what, "the shape is too large");
            v = v * 10 + (shapeText[q] - '0');
            ++q;
        }
        // No digit was consumed, so the character is neither a digit nor a separator, a minus sign
        // for example. Without this the loop would never advance.
        if (q == p) bad(function, what, "the shape is malformed");
        shape.push_back(v);
        p = q;
        if (shape.size() > 32) bad(function, what, "the shape is malformed");
    }
    if (shape.size() > 2)
        throw RuntimeException(function + ": " + what + " holds a " + std::to_string(shape.size()) +
                               "-dimensional array; only scalars, vectors and matrices are read.");
    long long count = 1;
    for (long long d : shape) {
        // Dividing the limit avoids an overflow in count * d, and a zero dimension skips the
        // division. An empty shape leaves the count at 1, the single element of a scalar.
        if (d != 0 && count > MAX_VECTOR_SIZE / d) throw RuntimeException(function + ": " + what + " is too large for a vector.");
        count *= d;
    }
    // Bytes after the last element are ignored; only too few are an error.
    if (static_cast<unsigned long long>(count) * type->size > len - offset)
        bad(function, what, "the data is cut short");
    const unsigned char* body = u + offset;
    DATA_TYPE t = type->type;
    VectorSP v = Util::createVector(t, static_cast<INDEX>(count));
    void* out = v->getDataArray();
    // The element width of the vector's own storage, which the writes below and the transposing
    // copy rely on. INT, FLOAT and the temporal types counted in an int take the final 4.
    int outSize = (t == DT_BOOL || t == DT_CHAR) ? 1 : t == DT_SHORT ? 2 : (t == DT_LONG || t == DT_DOUBLE || t == DT_TIMESTAMP || t == DT_NANOTIME || t == DT_NANOTIMESTAMP) ? 8 : 4;
    bool isSigned = code[0] != 'u';
    bool temporal = code[0] == 'M' || code[0] == 'm';
    for (long long i = 0; i < count; ++i) {
        unsigned long long raw = readUnsigned(body + i * type->size, type->size, swap);
        long long value;
        // Sign extension of the narrow integers: for i2, raw 0xFFFE xor 0x8000 is 0x7FFE, and
        // minus 0x8000 gives -2. Floats keep their raw bits, and 8-byte values need no extension.
        if (isSigned && type->size < 8 && code[0] != 'f') {
            unsigned long long sign = 1ULL << (type->size * 8 - 1);
            value = static_cast<long long>((raw ^ sign) - sign);
        } else {
            value = static_cast<long long>(raw);
        }
        if (code == "u8" && raw > static_cast<unsigned long long>(LLONG_MAX))
            throw RuntimeException(function + ": " + what + " holds a uint64 value past the range of LONG.");
        if (t == DT_BOOL) {
            static_cast<char*>(out)[i] = raw != 0;
        } else if (code[0] == 'f' && type->size == 4) {
            // Stored as the vectors store them: NaN and the infinities are
            // the null.
            uint32_t bits = static_cast<uint32_t>(raw);
            float x;
            std::memcpy(&x, &bits, 4);
            static_cast<float*>(out)[i] = std::isfinite(x) ? x : NULL_FLOAT;
        } else if (code[0] == 'f') {
            double x;
            std::memcpy(&x, &raw, 8);
            static_cast<double*>(out)[i] = std::isfinite(x) ? x : NULL_DOUBLE;
        } else if (outSize == 1) {
            static_cast<char*>(out)[i] = static_cast<char>(value);
        } else if (outSize == 2) {
            static_cast<short*>(out)[i] = static_cast<short>(value);
        } else if (outSize == 4) {
            // The file's counts are 64 bits wide. NaT, the smallest 64-bit value, becomes the
            // null, and INT_MIN itself is refused along with what lies outside int, since it would
            // read as a null.
            if (temporal && value == LLONG_MIN) value = NULL_INT;
            else if (temporal && (value <= INT_MIN || value > INT_MAX))
                throw RuntimeException(function + ": " + what + " holds a " + descr + " value past the range of " +
                                       Util::getDataTypeString(t) + ".");
            static_cast<int*>(out)[i] = static_cast<int>(value);
        } else {
            static_cast<long long*>(out)[i] = value;
        }
    }
    // The elements were written straight into the data array, so the null flag has to be found by
    // a scan.
    v->setNullFlag(v->hasNull(0, v->size()));
    if (shape.empty()) return v->get(0);
    if (shape.size() == 1) return v;
    long long rows = shape[0], cols = shape[1];
    // With a single row or column both orders lay the elements out alike, so no copy is needed.
    if (!isFortran && rows > 1 && cols > 1) {
        // C order: element (r, c) at r * cols + c; the matrix wants c * rows + r.
        VectorSP m = Util::createVector(t, static_cast<INDEX>(count));
        char* dst = static_cast<char*>(m->getDataArray());
        const char* src = static_cast<const char*>(out);
        for (long long r = 0; r < rows; ++r)
            for (long long c = 0; c < cols; ++c)
                std::memcpy(dst + (c * rows + r) * outSize, src + (r * cols + c) * outSize, outSize);
        v = m;
    }
    // `v` may now be the transposed vector, whose flag has not been set yet.
    v->setNullFlag(v->hasNull(0, v->size()));
    // The column count goes first here, the reverse of numpy's (rows, columns).
    if (!v->reshape(static_cast<INDEX>(cols), static_cast<INDEX>(rows)))
        throw RuntimeException(function + ": failed to shape " + what + " as a matrix.");
    return v;
}

// Produces a complete version 1.0 file image: prefix, padded header, then the elements
// little-endian.
std::string writeNpy(const ConstantSP& value, const std::string& function) {
    if (!value || !(value->isScalar() || value->isVector() || value->isMatrix()) || value->isArrayVector())
        throw IllegalArgumentException(function, function + ": the object must be a scalar, a vector or a matrix.");
    DATA_TYPE t = value->getType();
    const NpyType* type = nullptr;
    for (const NpyType& n : NPY_TYPES)
        if (n.type == t) {
            type = &n;
            break;
        }
    if (!type)
        throw RuntimeException(function + ": the type " + Util::getDataTypeString(t) + " has no numpy dtype.");
    std::string shape;
    INDEX count = value->size();
    if (value->isMatrix()) {
        shape = "(" + std::to_string(value->rows()) + ", " + std::to_string(value->columns()) + ")";
        count = value->rows() * value->columns();
    } else if (value->isVector()) {
        // The comma makes it a Python tuple of one element: five values give (5,).
        shape = "(" + std::to_string(count) + ",)";
    } else {
        shape = "()";
        count = 1;
    }
    // A single byte has no byte order, which numpy marks with '|'.
    std::string descr = std::string(type->size == 1 ? "|" : "<") + type->code;
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (value->isMatrix() ? "True" : "False") +
                         ", 'shape': " + shape + ", }";
    // Pads so that the data starts at a multiple of 64. A header of 60 characters gives 10 + 60 +
    // 1 = 71, hence 57 spaces and a start at 128. The outer remainder avoids adding 64 spaces when
    // the total already fits.
    size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    std::string out = "\x93NUMPY";
    out.push_back(1);
    out.push_back(0);
    // The length counts the padding and the line break, low byte first. Two bytes suffice, as the
    // header is a short fixed text with at most two numbers.
    out.push_back(static_cast<char>(header.size() & 0xff));
    out.push_back(static_cast<char>(header.size() >> 8));
    out += header;
    size_t base = out.size();
    out.resize(base + static_cast<size_t>(count) * type->size);
    // Taken after the last resize, which could have moved the buffer.
    char* dst = &out[base];
    bool temporal = Util::getCategory(t) == TEMPORAL;
    std::vector<long long> l(CHUNK);
    std::vector<double> d(CHUNK);
    std::vector<char> b(CHUNK);
    for (INDEX start = 0; start < count; start += CHUNK) {
        int n = static_cast<int>(std::min<INDEX>(CHUNK, count - start));
        // A scalar has a count of 1, so this runs once, and all three buffers are filled because
        // the type is only looked at below.
        if (value->isScalar()) {
            l[0] = value->getLong();
            d[0] = value->getDouble();
            b[0] = value->getBool();
        } else if (t == DT_FLOAT || t == DT_DOUBLE) {
            // FLOAT also goes through the double buffer, which is why its null is compared with
            // NULL_DOUBLE below.
            static_cast<Vector*>(value.get())->getDouble(start, n, d.data());
        } else if (t == DT_BOOL) {
            static_cast<Vector*>(value.get())->getBool(start, n, b.data());
        } else {
            static_cast<Vector*>(value.get())->getLong(start, n, l.data());
        }
        for (int i = 0; i < n; ++i) {
            char* p = dst + static_cast<size_t>(start + i) * type->size;
            if (t == DT_DOUBLE) {
                // NaN stands for the null in the file, and readNpy turns it back into the null.
                double x = d[i] == NULL_DOUBLE ? std::numeric_limits<double>::quiet_NaN() : d[i];
                std::memcpy(p, &x, 8);
            } else if (t == DT_FLOAT) {
                float x = d[i] == NULL_DOUBLE ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(d[i]);
                std::memcpy(p, &x, 4);
            } else if (t == DT_BOOL) {
                *p = b[i] == NULL_BOOL ? 0 : (b[i] != 0);
            } else {
                // Integers keep the engine's null value; temporal nulls are NaT.
                long long x = l[i];
                // A null arrives as NULL_LONG, whose low bytes are all zero; cut to a narrower
                // type it would be written as 0, so the type's own null replaces it first.
                if (!temporal && x == NULL_LONG)
                    x = t == DT_CHAR ? NULL_CHAR : t == DT_SHORT ? NULL_SHORT : t == DT_INT ? NULL_INT : NULL_LONG;
                // Low byte first on any host: -2 as i2 becomes FE FF. Temporal counts held in an
                // int are written at the full 8 bytes.
                for (int k = 0; k < type->size; ++k) p[k] = static_cast<char>((static_cast<unsigned long long>(x) >> (8 * k)) & 0xff);
            }
        }
    }
    return out;
}

// Returns the members in the order of the central directory, with their contents unpacked.
// Repeated names are kept as separate entries.
std::vector<std::pair<std::string, std::string>> readZip(const char* data, size_t len, const std::string& function,
                                                         const std::string& what) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
    auto fail = [&](const std::string& why) -> void {
        throw RuntimeException(function + ": " + what + " is not a valid .npz file: " + why + ".");
    };
    // 22 bytes is the end record without a comment; the check also keeps the subtraction below
    // from wrapping.
    if (len < 22) fail("it is too short for a zip archive");
    size_t eocd = std::string::npos;
    // Searches backwards from the last place the record can start, because a comment of up to
    // 65535 bytes may follow it. The match nearest the end wins.
    for (size_t i = len - 22 + 1; i-- > 0 && len - i <= 22 + 65535;)
        if (le32(u + i) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) fail("the end of its central directory is missing");
    uint64_t entries = le16(u + eocd + 10);
    uint64_t cdOffset = le32(u + eocd + 16);
    // Fields of all ones say that the real values are in the zip64 record, whose locator is the 20
    // bytes just before the end record.
    if ((entries == 0xFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20 && le32(u + eocd - 20) == 0x07064b50) {
        uint64_t z64 = le64(u + eocd - 20 + 8);
        // The record's fixed part is 56 bytes, which covers the reads at 32 and 48. When len is
        // below 56 the first subtraction wraps, and the second test then catches it.
        if (z64 > len - 56 || len < 56 || le32(u + z64) != 0x06064b50) fail("its zip64 directory is damaged");
        entries = le64(u + z64 + 32);
        cdOffset = le64(u + z64 + 48);
    }
    std::vector<std::pair<std::string, std::string>> out;
    uint64_t p = cdOffset;
    uint64_t prevEnd = 0;  // members lie one after another, never sharing bytes
    for (uint64_t e = 0; e < entries; ++e) {
        // Each entry moves p on by at least 46 bytes, so an inflated entry count ends here once
        // the buffer runs out.
        if (p > len || len - p < 46 || le32(u + p) != 0x02014b50) fail("its central directory is damaged");
        int method = le16(u + p + 10);
        uint64_t csize = le32(u + p + 20), usize = le32(u + p + 24);
        size_t nameLen = le16(u + p + 28), extraLen = le16(u + p + 30), commentLen = le16(u + p + 32);
        uint64_t local = le32(u + p + 42);
        if (len - p - 46 < nameLen + extraLen + commentLen) fail("its central directory is damaged");
        std::string name(data + p + 46, nameLen);
        // zip64 extra field: the 32-bit fields that are all ones, in order.
        const unsigned char* x = u + p + 46 + nameLen;
        for (size_t k = 0; k + 4 <= extraLen;) {
            uint16_t id = le16(x + k), size = le16(x + k + 2);
            // A block that claims more than the extra data holds ends the walk, and the 32-bit
            // values stand.
            if (k + 4 + size > extraLen) break;
            if (id == 1) {
                size_t q = k + 4;
                // Each value is present only if its 32-bit field is all ones, so q advances only
                // for those: with `local` alone at all ones, its value is the block's first 8
                // bytes.
                if (usize == 0xFFFFFFFF && q + 8 <= k + 4 + size) usize = le64(x + q), q += 8;
                if (csize == 0xFFFFFFFF && q + 8 <= k + 4 + size) csize = le64(x + q), q += 8;
                if (local == 0xFFFFFFFF && q + 8 <= k + 4 + size) local = le64(x + q), q += 8;
            }
            k += 4 + size;
        }
        p += 46 + nameLen + extraLen + commentLen;
        if (local > len || len - local < 30 || le32(u + local) != 0x04034b50) fail("the member " + name + " is damaged");
        // The name and extra lengths are read again from the local header, since its extra data
        // can differ in length from the directory's. The sizes stay those of the directory.
        uint64_t begin = local + 30 + le16(u + local + 26) + le16(u + local + 28);
        if (begin > len || csize > len - begin) fail("the member " + name + " is cut short");
        // The directory must therefore list the members in the order of their bytes; gaps between
        // them are allowed. This also keeps one compressed run from being expanded for several
        // entries.
        if (local < prevEnd) fail("the member " + name + " overlaps another");
        prevEnd = begin + csize;
        std::string bytes;
        if (method == 0) {
            if (csize != usize) fail("the member " + name + " has inconsistent sizes");
            bytes.assign(data + begin, csize);
        } else if (method == 8) {
            // Deflate expands at most about 1032 to 1.
            if (usize > csize * 1032 + 64) fail("the member " + name + " has inconsistent sizes");
            // The check above bounds this allocation by the compressed bytes really present: 100
            // of them allow at most 103264.
            bytes.resize(usize);
            z_stream z{};
            // Negative window bits select raw deflate, as zip members carry no zlib header or
            // checksum.
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fail("zlib failed to start");
            z.next_in = const_cast<Bytef*>(u + begin);
            // zlib counts in uInt, so the sizes are capped rather than truncated. There is a
            // single inflate call, so a member whose output exceeds the cap fails the check below.
            z.avail_in = static_cast<uInt>(std::min<uint64_t>(csize, UINT_MAX));
            z.next_out = reinterpret_cast<Bytef*>(&bytes[0]);
            z.avail_out = static_cast<uInt>(std::min<uint64_t>(usize, UINT_MAX));
            // An empty member has no room for output, so inflate is skipped and the stream counts
            // as ended.
            int rc = usize == 0 ? Z_STREAM_END : inflate(&z, Z_FINISH);
            uint64_t produced = z.total_out;
            inflateEnd(&z);
            // Both must hold: the stream reached its end and gave exactly the declared size. The
            // zlib state is already released, so throwing leaks nothing.
            if (rc != Z_STREAM_END || produced != usize) fail("the member " + name + " does not inflate");
        } else {
            fail("the member " + name + " uses compression method " + std::to_string(method));
        }
        out.emplace_back(name, std::move(bytes));
    }
    return out;
}

}  // namespace files
}  // namespace krv
