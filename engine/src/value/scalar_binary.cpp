// 16-byte scalars: INT128, UUID and IPADDR, with their text forms and parsers.
#include "krv/scalar.h"

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "value/scalar_internal.h"

namespace krv {

using scalarimpl::hashBytes;

// ---- 16-byte values ----------------------------------------------------------------

Int128::Int128() : Scalar(DT_INT128) { std::memset(bytes_, 0, sizeof(bytes_)); }
Int128::Int128(const unsigned char* bytes) : Int128(DT_INT128, bytes) {}
Int128::Int128(DATA_TYPE type, const unsigned char* bytes) : Scalar(type) {
    if (bytes) std::memcpy(bytes_, bytes, sizeof(bytes_));
    else std::memset(bytes_, 0, sizeof(bytes_));
}

bool Int128::isNull() const {
    uint64_t lo, hi;
    std::memcpy(&lo, bytes_, 8);
    std::memcpy(&hi, bytes_ + 8, 8);
    return (lo | hi) == 0;
}

std::string Int128::getString() const { return isNull() ? std::string() : toString(bytes_); }

int128 Int128::getInt128() const {
    int128 v;
    std::memcpy(&v, bytes_, sizeof(v));
    return v;
}

uint64_t Int128::hash() const { return hashBytes(bytes_, sizeof(bytes_)); }

// The length is checked before the copy, so a refused call leaves the old value in place.
void Int128::setBinary(const unsigned char* data, int unitLength) {
    if (unitLength != 16)
        throw RuntimeException("setBinary of " + Util::getDataTypeString(getType()) + " needs 16 bytes, not " +
                               std::to_string(unitLength) + ".");
    std::memcpy(bytes_, data, sizeof(bytes_));
}

void Int128::setNull() { std::memset(bytes_, 0, sizeof(bytes_)); }
// This builds a DT_INT128 scalar; Uuid and IPAddr each have their own version so that a copy keeps
// its type.
ConstantSP Int128::getValue() const { return new Int128(bytes_); }

std::string Int128::toString(const unsigned char* bytes) {
    char buf[32];
    Util::toHex(bytes, 16, Util::LITTLE_ENDIAN_ORDER, buf);
    // The buffer holds exactly 32 digits and no terminator, so the length has to be passed.
    return std::string(buf, sizeof(buf));
}

// Empty text gives a null scalar, while malformed text gives a null pointer; callers can tell the
// two apart. The other parsers here keep the same rule.
ConstantSP Int128::parseInt128(const char* text, int len) {
    if (len == 0) return new Int128();
    unsigned char bytes[16];
    if (text == nullptr || len != 32 || !Util::fromHex(text, 16, Util::LITTLE_ENDIAN_ORDER, bytes)) return nullptr;
    return new Int128(bytes);
}

std::string Guid::toGuid(const unsigned char* bytes) {
    char hex[32];
    Util::toHex(bytes, 16, Util::LITTLE_ENDIAN_ORDER, hex);
    std::string text;
    text.reserve(36);
    // The 32 digits are cut 8-4-4-4-12 with four dashes between, which makes the 36 characters
    // reserved above.
    text.append(hex, 8).append(1, '-').append(hex + 8, 4).append(1, '-').append(hex + 12, 4);
    text.append(1, '-').append(hex + 16, 4).append(1, '-').append(hex + 20, 12);
    return text;
}

bool Guid::fromGuid(const std::string& text, unsigned char* bytes) {
    return fromGuid(text.data(), static_cast<int>(text.size()), bytes);
}

bool Guid::fromGuid(const char* text, int len, unsigned char* bytes) {
    // The length is tested before the dashes, so text[23] is read only when 36 characters are
    // there.
    if (text == nullptr || len != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    char hex[32];
    std::memcpy(hex, text, 8);
    std::memcpy(hex + 8, text + 9, 4);
    std::memcpy(hex + 12, text + 14, 4);
    std::memcpy(hex + 16, text + 19, 4);
    std::memcpy(hex + 20, text + 24, 12);
    return Util::fromHex(hex, 16, Util::LITTLE_ENDIAN_ORDER, bytes);
}

Uuid::Uuid(bool random) : Int128(DT_UUID, nullptr) {
    if (!random) return;
    // One engine per thread, seeded at its first use there, so no lock is needed.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    uint64_t lo = engine(), hi = engine();
    std::memcpy(bytes_, &lo, 8);
    std::memcpy(bytes_ + 8, &hi, 8);
    // Version 4 (random) and the RFC 4122 variant; bytes_[15] is the first text byte.
    bytes_[9] = static_cast<unsigned char>((bytes_[9] & 0x0f) | 0x40);
    // Text byte n is bytes_[15 - n]: the version digit opens text byte 6, hence bytes_[9], and the
    // variant opens text byte 8, hence bytes_[7]. For example 0xAB in bytes_[9] becomes 0x4B, and
    // 0xFF in bytes_[7] becomes 0xBF. These set bits also keep a random value from ever being the
    // all-zero null.
    bytes_[7] = static_cast<unsigned char>((bytes_[7] & 0x3f) | 0x80);
}

std::string Uuid::getString() const { return isNull() ? std::string() : Guid::toGuid(bytes_); }
ConstantSP Uuid::getValue() const { return new Uuid(bytes_); }

ConstantSP Uuid::parseUuid(const char* text, int len) {
    if (len == 0) return new Uuid(false);
    unsigned char bytes[16];
    if (!Guid::fromGuid(text, len, bytes)) return nullptr;
    return new Uuid(bytes);
}

namespace {

bool parseIPv4(const char* s, int n, uint32_t& out) {
    uint32_t value = 0;
    int part = 0, i = 0;
    while (true) {
        int digits = 0, v = 0;
        // Stopping at four digits keeps v from overflowing on long input, and still lets the check
        // below see that there were too many.
        while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255) return false;
        value = (value << 8) | static_cast<uint32_t>(v);
        if (++part == 4) break;
        if (i >= n || s[i] != '.') return false;
        ++i;
    }
    if (i != n) return false;
    out = value;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Colon-separated 16-bit groups of s[begin, end); the last may be dotted IPv4.
bool parseGroups(const char* s, int begin, int end, std::vector<uint16_t>& out) {
    // An empty range is valid because either side of "::" may have no groups.
    if (begin == end) return true;
    int i = begin;
    while (true) {
        int j = i;
        while (j < end && s[j] != ':') ++j;
        if (j == i) return false;
        bool dotted = false;
        for (int k = i; k < j; ++k) dotted |= (s[k] == '.');
        if (dotted) {
            uint32_t v4;
            if (j != end || !parseIPv4(s + i, j - i, v4)) return false;
            out.push_back(static_cast<uint16_t>(v4 >> 16));
            out.push_back(static_cast<uint16_t>(v4 & 0xffff));
            return true;
        }
        if (j - i > 4) return false;
        unsigned v = 0;
        for (int k = i; k < j; ++k) {
            int d = hexDigit(s[k]);
            if (d < 0) return false;
            v = (v << 4) | static_cast<unsigned>(d);
        }
        out.push_back(static_cast<uint16_t>(v));
        if (j == end) return true;
        i = j + 1;
        if (i == end) return false;  // a trailing single ':'
    }
}

// Finds the "::" first, parses the groups on each side of it, then fills the space between them
// with zeros. `groups` is written only once the whole text has been accepted.
bool parseIPv6(const char* s, int n, uint16_t groups[8]) {
    int gap = -1;
    for (int i = 0; i + 1 < n; ++i) {
        if (s[i] == ':' && s[i + 1] == ':') {
            // Only one "::" is allowed, since two would leave the length of each gap open. The
            // second colon is skipped below, so ":::" counts as one gap and its spare colon fails
            // later as an empty group.
            if (gap >= 0) return false;
            gap = i;
            ++i;
        }
    }
    std::vector<uint16_t> left, right;
    if (gap < 0) {
        if (!parseGroups(s, 0, n, left) || left.size() != 8) return false;
    } else {
        if (!parseGroups(s, 0, gap, left) || !parseGroups(s, gap + 2, n, right)) return false;
        // At most seven groups may be written out, so "::" stands for at least one zero group.
        if (left.size() + right.size() > 7) return false;
    }
    // For fe80::1 the left side fills group 0, zeros fill groups 1 to 6, and the right side fills
    // group 7.
    size_t k = 0;
    for (uint16_t g : left) groups[k++] = g;
    while (k < 8 - right.size()) groups[k++] = 0;
    for (uint16_t g : right) groups[k++] = g;
    return true;
}

}  // namespace

IPAddr::IPAddr() : Int128(DT_IPADDR, nullptr) {}

// Text that does not parse leaves the address null instead of throwing; parseIPAddr is the way to
// see the failure.
IPAddr::IPAddr(const char* text, int len) : Int128(DT_IPADDR, nullptr) {
    ConstantSP parsed = parseIPAddr(text, len);
    if (parsed) std::memcpy(bytes_, parsed->getBinary(), sizeof(bytes_));
}

std::string IPAddr::getString() const { return isNull() ? std::string() : toString(bytes_); }
ConstantSP IPAddr::getValue() const { return new IPAddr(bytes_); }

std::string IPAddr::toString(const unsigned char* bytes) {
    bool v4 = true;
    for (int i = 4; i < 16; ++i) v4 &= (bytes[i] == 0);
    if (v4) {
        return std::to_string(bytes[3]) + "." + std::to_string(bytes[2]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[0]);
    }
    unsigned groups[8];
    // Group 0 is the first in the text and sits in bytes 15 and 14, high byte first; group 7 sits
    // in bytes 1 and 0.
    for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(bytes[15 - 2 * i]) << 8) | bytes[14 - 2 * i];
    // The first longest run of two or more zero groups becomes "::".
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs, and bestLen starting at 1
        // leaves a lone zero group written as 0.
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string text;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLen - 1;
            continue;
        }
        // No separator is added after "::", which already ends in a colon.
        if (!text.empty() && text.back() != ':') text += ':';
        auto res = std::to_chars(buf, buf + sizeof(buf), groups[i], 16);
        text.append(buf, res.ptr);
    }
    return text;
}

ConstantSP IPAddr::parseIPAddr(const char* text, int len) {
    if (len == 0) return new IPAddr();
    if (text == nullptr || len < 0) return nullptr;
    unsigned char bytes[16] = {0};
    // A colon anywhere selects IPv6; dotted IPv4 text has none.
    if (std::memchr(text, ':', static_cast<size_t>(len)) != nullptr) {
        uint16_t groups[8];
        if (!parseIPv6(text, len, groups)) return nullptr;
        for (int i = 0; i < 8; ++i) {
            bytes[15 - 2 * i] = static_cast<unsigned char>(groups[i] >> 8);
            bytes[14 - 2 * i] = static_cast<unsigned char>(groups[i] & 0xff);
        }
    } else {
        uint32_t v4;
        if (!parseIPv4(text, len, v4)) return nullptr;
        // On a little-endian host this puts the first dotted part in bytes[3], where toString
        // reads it.
        std::memcpy(bytes, &v4, 4);
    }
    return new IPAddr(bytes);
}

}  // namespace krv
