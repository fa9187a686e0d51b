// pack / unpack: values to and from the bytes of a C struct, as Python's
// `struct.pack` and `struct.unpack` with the same format texts: an optional
// order character ('@' native order, sizes and alignment, the default; '='
// native order; '<' little-endian; '>' and '!' big-endian; the last three
// with standard sizes and no alignment), then codes with optional counts:
// x c b B ? h H i I l L q Q n N f d s.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "lib/script_lib_nulls.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// Converts script values to packed bytes and back as a format text directs. parseFormat turns the
// text into a Format, whose Items keep the text's order, and walk derives the offset of each slot
// from it. Packing and unpacking both walk the same Format twice: the first pass gives the total
// size and lets the arguments be checked, the second writes or reads the slots. That order
// matters, because the second pass indexes arguments and bytes without bounds tests. Integers and
// the bit patterns of floats share one pair of byte-order helpers.
struct Item {
    char code;
    int count;  // repetitions, or the length of an 's'
};

// The defaults describe a text without an order character, so parseFormat changes the flags only
// when it finds one.
struct Format {
    bool native = true;   // native sizes and alignment
    bool little = true;
    std::vector<Item> items;
};

// Returns 0 for an unknown code, which parseFormat uses as its validity test. Only 'l' and 'L'
// depend on `native`, as the size of a C long differs between platforms.
int sizeOf(char code, bool native) {
    switch (code) {
        case 'x': case 'c': case 'b': case 'B': case '?': case 's': return 1;
        case 'h': case 'H': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'l': case 'L': return native ? static_cast<int>(sizeof(long)) : 4;
        case 'q': case 'Q': case 'd': return 8;
        case 'n': case 'N': return 8;
        default: return 0;
    }
}

Format parseFormat(const std::string& text, const char* function) {
    Format f;
    size_t i = 0;
    if (!text.empty() && std::strchr("@=<>!", text[0])) {
        char o = text[0];
        f.native = o == '@';
        // Native order is taken as little-endian, so only '>' and '!' clear the flag.
        f.little = o == '@' || o == '=' || o == '<';
        ++i;
    }
    while (i < text.size()) {
        // Spaces are skipped only between items: in "3 h" the space follows a count, is read as
        // the code and is rejected.
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        int count = 1;
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            long long c = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                c = c * 10 + (text[i] - '0');
                // Testing after each digit stops a long run of digits before it can overflow, and
                // keeps the count within an int.
                if (c > 100000000) throw RuntimeException(std::string(function) + ": a count in the format is too large.");
                ++i;
            }
            if (i >= text.size()) throw RuntimeException(std::string(function) + ": the format ends with a count.");
            count = static_cast<int>(c);
        }
        char code = text[i++];
        // Rejecting unknown codes here means walk never meets a size of 0. The `true` is only for
        // the lookup; walk picks the real size later.
        if (sizeOf(code, true) == 0) throw RuntimeException(std::string(function) + ": bad character '" + std::string(1, code) + "' in the format.");
        if ((code == 'n' || code == 'N') && !f.native) {
            throw RuntimeException(std::string(function) + ": 'n' and 'N' need the native format '@'.");
        }
        f.items.push_back({code, count});
    }
    return f;
}

// Calls step(code, offset, size) for each value slot; returns the total size.
template <class F>
size_t walk(const Format& f, F&& step) {
    size_t off = 0;
    // A format may ask for up to 1e8 slots an item, and hold many items.
    const BlockChecks checks;
    for (const Item& it : f.items) {
        checks.check();
        int size = sizeOf(it.code, f.native);
        // Rounds up to a multiple of the size, once per item, since the repeats then stay aligned.
        // "bi" puts the int at (1 + 3) / 4 * 4 = 4 and totals 8, while "<bi" totals 5. No padding
        // is added after the last item.
        if (f.native && size > 1 && it.count > 0) off = (off + size - 1) / size * size;
        // An 's' is one slot of `count` bytes, so "3s" takes one value where "3h" takes three, and
        // "0s" still takes one.
        if (it.code == 's') {
            step(it.code, off, it.count);
            off += it.count;
        } else {
            for (int from = 0, to = 0; from < it.count; from = to) {
                to = checks.blockEnd(from, it.count);
                for (int k = from; k < to; ++k) {
                    step(it.code, off, size);
                    off += size;
                }
            }
        }
    }
    return off;
}

void putUnsigned(std::string& out, size_t off, unsigned long long v, int size, bool little) {
    for (int k = 0; k < size; ++k) {
        // For 0x0102 in two bytes, little-endian shifts by 0 then 8 and writes 02 01; big-endian
        // shifts by 8 then 0 and writes 01 02.
        int shift = 8 * (little ? k : size - 1 - k);
        out[off + k] = static_cast<char>((v >> shift) & 0xFF);
    }
}

unsigned long long getUnsigned(const std::string& in, size_t off, int size, bool little) {
    unsigned long long v = 0;
    for (int k = 0; k < size; ++k) {
        int shift = 8 * (little ? k : size - 1 - k);
        // Without the unsigned char cast a byte such as 0xFF could sign-extend and set all the
        // higher bits; the wider cast is needed for shifts up to 56.
        v |= static_cast<unsigned long long>(static_cast<unsigned char>(in[off + k])) << shift;
    }
    return v;
}

bool isSigned(char code) { return std::strchr("bhilqn", code) != nullptr; }

// pack(format, values...), as Python `struct.pack`: a BLOB.
ConstantSP packBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0]->isScalar() || args[0]->getCategory() != LITERAL) argumentError("pack", "format", "a string");
    Format f = parseFormat(args[0]->getString(), "pack");
    size_t needed = 0;
    // Pad bytes have slots but consume no argument: "2h3x" has five slots and needs two values.
    size_t total = walk(f, [&](char code, size_t, int) { needed += code != 'x'; });
    if (args.size() - 1 != needed) {
        throw RuntimeException("pack: the format takes " + std::to_string(needed) + " values, not " + std::to_string(args.size() - 1) + ".");
    }
    // Starting from zeros fills alignment gaps, 'x' slots and the tail of a short 's', none of
    // which is written later.
    std::string out(total, '\0');
    size_t next = 1;
    walk(f, [&](char code, size_t off, int size) {
        if (code == 'x') return;
        const ConstantSP& v = args[next++];
        // `next` has already moved on, so args[1], the first after the format, is reported as
        // "value 1".
        std::string which = "value " + std::to_string(next - 1);
        if (!v->isScalar() || v->isNull()) argumentError("pack", which, "a non-null scalar");
        if (code == 's' || code == 'c') {
            if (v->getCategory() != LITERAL && !(code == 'c' && v->getType() == DT_CHAR)) argumentError("pack", which, "a string");
            std::string s = v->getType() == DT_CHAR ? std::string(1, v->getChar()) : v->getString();
            if (code == 'c' && s.size() != 1) argumentError("pack", which, "a string of one byte for 'c'");
            // Longer text is cut and shorter text leaves zeros: for "3s", "abcd" gives "abc" and
            // "a" gives one letter and two zero bytes.
            std::memcpy(&out[off], s.data(), std::min<size_t>(s.size(), size));
            return;
        }
        if (code == 'f' || code == 'd') {
            if (!isNumeric(*v)) argumentError("pack", which, "a number");
            double d = v->getDouble();
            if (code == 'f') {
                float x = static_cast<float>(d);
                // Only a finite double that overflows, such as 1e39, is refused; an infinite input
                // stays infinite.
                if (std::isinf(x) && !std::isinf(d)) throw RuntimeException("pack: " + which + " is too large for a float.");
                uint32_t bits;
                // Copying the bits into an integer lets putUnsigned apply the byte order to a
                // float too.
                std::memcpy(&bits, &x, 4);
                putUnsigned(out, off, bits, 4, f.little);
            } else {
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                putUnsigned(out, off, bits, 8, f.little);
            }
            return;
        }
        if (v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL) argumentError("pack", which, "an integer");
        long long x = v->getLong();
        // Any nonzero value becomes 1, so it passes the unsigned range check below.
        if (code == '?') x = x != 0;
        int bits = 8 * size;
        if (isSigned(code)) {
            // 64 bits are handled apart because shifting 1LL by 63 would overflow. For 'h' the
            // range is -32768 to 32767.
            long long lo = bits == 64 ? LLONG_MIN : -(1LL << (bits - 1));
            long long hi = bits == 64 ? LLONG_MAX : (1LL << (bits - 1)) - 1;
            if (x < lo || x > hi) throw RuntimeException("pack: " + which + " is out of range for '" + std::string(1, code) + "'.");
        } else if (x < 0 || (bits < 64 && x > static_cast<long long>((1ULL << bits) - 1))) {
            throw RuntimeException("pack: " + which + " is out of range for '" + std::string(1, code) + "'.");
        }
        // The cast keeps the two's complement bits, so -2 as a little-endian 'h' becomes FE FF.
        putUnsigned(out, off, static_cast<unsigned long long>(x), size, f.little);
    });
    return new String(DT_BLOB, out);
}

// unpack(format, bytes), as Python `struct.unpack`: a tuple of the values
// (b B h H i: INT; I l L q Q n N: LONG; ?: BOOL; f: FLOAT; d: DOUBLE; c, s: STRING).
ConstantSP unpackBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0]->isScalar() || args[0]->getCategory() != LITERAL) argumentError("unpack", "format", "a string");
    if (!args[1]->isScalar() || args[1]->getCategory() != LITERAL) argumentError("unpack", "bytes", "a BLOB or string");
    Format f = parseFormat(args[0]->getString(), "unpack");
    std::string in = args[1]->getString();
    size_t total = walk(f, [](char, size_t, int) {});
    // An exact match is required, which also keeps each later read inside `in`.
    if (in.size() != total) {
        throw RuntimeException("unpack: the format needs " + std::to_string(total) + " bytes, not " + std::to_string(in.size()) + ".");
    }
    VectorSP out = Util::createVector(DT_ANY, 0);
    walk(f, [&](char code, size_t off, int size) {
        switch (code) {
            case 'x': return;
            // The slot is taken at full length, including any zero bytes that padded it.
            case 's': out->append(ConstantSP(new String(in.substr(off, size)))); return;
            case 'c': out->append(ConstantSP(new String(in.substr(off, 1)))); return;
            case '?': out->append(ConstantSP(new Bool(in[off] != 0 ? 1 : 0))); return;
            case 'f': {
                uint32_t bits = static_cast<uint32_t>(getUnsigned(in, off, 4, f.little));
                float x;
                std::memcpy(&x, &bits, 4);
                out->append(ConstantSP(new Float(x)));
                return;
            }
            case 'd': {
                uint64_t bits = getUnsigned(in, off, 8, f.little);
                double x;
                std::memcpy(&x, &bits, 8);
                out->append(ConstantSP(new Double(x)));
                return;
            }
            default: break;
        }
        unsigned long long u = getUnsigned(in, off, size, f.little);
        long long v;
        if (isSigned(code)) {
            int bits = 8 * size;
            // Moves the value's sign bit to the top, then shifts back to copy it down: for 'b',
            // byte 0xFE is 254, and shifting by 56 each way gives -2.
            v = bits == 64 ? static_cast<long long>(u) : static_cast<long long>(u << (64 - bits)) >> (64 - bits);
        } else {
            // A larger value would turn negative in a signed LONG, so it is refused.
            if (size == 8 && u > static_cast<unsigned long long>(LLONG_MAX)) {
                throw RuntimeException("unpack: a '" + std::string(1, code) + "' value does not fit a LONG.");
            }
            v = static_cast<long long>(u);
        }
        bool asInt = std::strchr("bBhHi", code) != nullptr;
        // NULL_INT stored in an INT would read as null, so that one value is returned as a LONG.
        if (asInt && v == NULL_INT) out->append(ConstantSP(new Long(v)));
        else if (asInt) out->append(ConstantSP(new Int(static_cast<int>(v))));
        else out->append(ConstantSP(new Long(v)));
    });
    return out;
}

// The bodies read args[0], and unpackBody also args[1], without checking the count, so the
// minimums must not go below 1 and 2.
const bool registeredContainersPack = registerBuiltins({
        {"pack", &packBody, 1, 1024},   // as Python `struct.pack`
        {"unpack", &unpackBody, 2, 2},  // as Python `struct.unpack`
});

}  // namespace
}  // namespace lib
}  // namespace krv
