// Built-ins that encode text, element by element: base64 (RFC 4648), the
// MD5 digest (OpenSSL), CRC-32 (zlib) and character-set conversion (iconv).
// A STRING, SYMBOL or BLOB scalar or vector gives a result of the same form.
#include <iconv.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "lib/script_lib_strings.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace text {
namespace {

// base64Encode(X) as Python's base64.b64encode.
ConstantSP base64EncodeBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToText(
        args[0], "base64Encode",
        [](std::string_view s, std::string& out) {
            if (s.empty()) return;
            const size_t at = out.size();
            out.resize(at + 4 * ((s.size() + 2) / 3) + 1);
            int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]),
                                    reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
            out.resize(at + static_cast<size_t>(n));
        },
        args[0]->getType() == DT_SYMBOL ? DT_STRING : args[0]->getType());
}

// base64Decode(X) as Python's base64.b64decode with validation: white space
// around the text is ignored; anything else outside the alphabet is an error.
ConstantSP base64DecodeBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToText(
        args[0], "base64Decode",
        [](std::string_view s, std::string& out) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
                s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
                s.remove_suffix(1);
            if (s.empty()) return;
            if (s.size() % 4 != 0) throw RuntimeException("base64Decode: the text is not valid base64 (its length is not a multiple of 4).");
            const size_t at = out.size();
            out.resize(at + s.size() / 4 * 3);
            int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[at]),
                                    reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
            if (n < 0) throw RuntimeException("base64Decode: the text is not valid base64.");
            // EVP_DecodeBlock counts the bytes the padding stands for.
            size_t padding = s.back() == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
            out.resize(at + static_cast<size_t>(n) - padding);
        },
        args[0]->getType() == DT_SYMBOL ? DT_STRING : args[0]->getType());
}

// md5(X) as Python's hashlib.md5(x).hexdigest().
ConstantSP md5Body(Heap*, std::vector<ConstantSP>& args) {
    // One digest context and one fetched algorithm for the whole call:
    // EVP_Digest makes and fetches both for every text (the string benchmark
    // shows the reuse more than halves the time).
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr), &EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || !context) throw RuntimeException("md5: the digest cannot be computed.");
    return mapToText(
        args[0], "md5",
        [&](std::string_view s, std::string& out) {
            if (s.empty()) return;
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_DigestInit_ex(context.get(), md.get(), nullptr) != 1 ||
                EVP_DigestUpdate(context.get(), s.data(), s.size()) != 1 ||
                EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
                throw RuntimeException("md5: the digest cannot be computed.");
            }
            static constexpr char HEX[] = "0123456789abcdef";
            for (unsigned int i = 0; i < length; ++i) {
                out.push_back(HEX[digest[i] >> 4]);
                out.push_back(HEX[digest[i] & 15]);
            }
        },
        DT_STRING);
}

// crc32(X) as Python's zlib.crc32 (a LONG in [0, 2^32)).
ConstantSP crc32Body(Heap*, std::vector<ConstantSP>& args) {
    return mapToNumber<long long>(args[0], "crc32", DT_LONG, [](std::string_view s) {
        uLong crc = ::crc32(0L, Z_NULL, 0);
        // zlib takes at most uInt bytes at a time.
        while (!s.empty()) {
            const size_t n = std::min<size_t>(s.size(), 1u << 30);
            crc = ::crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(n));
            s.remove_prefix(n);
        }
        return static_cast<long long>(crc);
    });
}

// One iconv conversion, opened per call and closed on every exit.
class Converter {
public:
    Converter(const char* function, const std::string& from, const std::string& to) : function_(function) {
        handle_ = iconv_open(to.c_str(), from.c_str());
        if (handle_ == reinterpret_cast<iconv_t>(-1)) {
            throw RuntimeException(std::string(function) + ": cannot convert from " + from + " to " + to + ".");
        }
    }
    ~Converter() { iconv_close(handle_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    void convert(std::string_view s, std::string& out) {
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(s.data());
        size_t inLeft = s.size();
        while (inLeft > 0) {
            const size_t at = out.size();
            const size_t room = inLeft * 4 + 16;
            out.resize(at + room);
            char* o = &out[at];
            size_t outLeft = room;
            size_t r = iconv(handle_, &in, &inLeft, &o, &outLeft);
            out.resize(at + (room - outLeft));
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                throw RuntimeException(std::string(function_) + ": the text has a byte sequence the encoding cannot take.");
            }
        }
    }

private:
    const char* function_;
    iconv_t handle_;
};

ConstantSP convertText(const char* function, const ConstantSP& x, const std::string& from, const std::string& to) {
    Converter converter(function, from, to);
    return mapToText(x, function, [&](std::string_view s, std::string& out) { converter.convert(s, out); });
}

// convertEncode(X, from, to) as Python's x.decode(from).encode(to).
ConstantSP convertEncodeBody(Heap*, std::vector<ConstantSP>& args) {
    return convertText("convertEncode", args[0], textScalar(args[1], "convertEncode", "source encoding"),
                       textScalar(args[2], "convertEncode", "target encoding"));
}
// fromUTF8(X, encoding): UTF-8 text into `encoding`.
ConstantSP fromUTF8Body(Heap*, std::vector<ConstantSP>& args) {
    return convertText("fromUTF8", args[0], "UTF-8", textScalar(args[1], "fromUTF8", "encoding"));
}
// toUTF8(X, encoding): text in `encoding` into UTF-8.
ConstantSP toUTF8Body(Heap*, std::vector<ConstantSP>& args) {
    return convertText("toUTF8", args[0], textScalar(args[1], "toUTF8", "encoding"), "UTF-8");
}

const bool registeredStringsCodec = [] {
    const BuiltinEntry entries[] = {
        {"base64Encode", &base64EncodeBody, 1, 1},    // as Python `base64.b64encode`
        {"base64Decode", &base64DecodeBody, 1, 1},    // as Python `base64.b64decode(validate=True)`
        {"md5", &md5Body, 1, 1},                      // as Python `hashlib.md5(x).hexdigest()`
        {"crc32", &crc32Body, 1, 1},                  // as Python `zlib.crc32`
        {"convertEncode", &convertEncodeBody, 3, 3},  // as Python `x.decode(src).encode(dest)`
        {"fromUTF8", &fromUTF8Body, 2, 2},            // as Python `x.decode('utf-8').encode(enc)`
        {"toUTF8", &toUTF8Body, 2, 2},                // as Python `x.decode(enc).encode('utf-8')`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace text
}  // namespace lib
}  // namespace krv
