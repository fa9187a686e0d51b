// UUID, IPADDR and INT128 vectors: 16 bytes per element (little-endian int128
// layout), 16 zero bytes null.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vector/binary_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace vecimpl {

// Keeps 16-byte values as whole int128 units in a RawVector and moves them in and out as plain
// bytes, so the element type matters only when a unit is boxed, printed or matched with a source.
// Scalars and vectors become units through rawFromScalar and rawFromVector, and makeElement turns
// a unit back into an object. The byte writers put the data in place first and look for zero units
// afterwards, which keeps the shared null flag in step with the contents.
Binary16Vector::Binary16Vector(DATA_TYPE type, INDEX size, INDEX capacity)
    : RawVector<int128>(type, 0, size, capacity, 0) {}

ConstantSP Binary16Vector::getInstance(INDEX capacity) const {
    return new Binary16Vector(getType(), 0, std::max<INDEX>(capacity, 0));
}

ConstantSP Binary16Vector::makeElement(int128 unit) const {
    auto bytes = reinterpret_cast<const unsigned char*>(&unit);
    switch (getType()) {
        // The same 16 bytes serve all three classes, so a wrong type tag would give a valid object
        // of the wrong kind.
        case DT_UUID: return new Uuid(bytes);
        case DT_IPADDR: return new IPAddr(bytes);
        default: return new Int128(bytes);
    }
}

bool Binary16Vector::rawFromScalar(const Constant& value, int128& out) const {
    if (value.getType() == DT_VOID) {
        out = 0;
        return true;
    }
    // Equal width is not enough: a UUID is refused by an IPADDR vector, since no conversion
    // between the types is done here.
    if (value.getType() != getType()) return false;
    std::memcpy(&out, value.getBinary(), sizeof(out));
    return true;
}

bool Binary16Vector::rawFromVector(const Vector& source, INDEX start, INDEX length, int128* out) const {
    if (source.getType() == DT_VOID) {
        std::fill(out, out + length, int128(0));
        return true;
    }
    if (source.getType() != getType()) return false;
    auto* dst = reinterpret_cast<unsigned char*>(out);
    // dst is lent as scratch space, so p may be dst itself or memory elsewhere; only in the second
    // case is there anything left to copy.
    const unsigned char* p = source.getBinaryConst(start, static_cast<int>(length), 16, dst);
    if (length > 0 && p != dst) std::memcpy(dst, p, static_cast<size_t>(length) * 16);
    return true;
}

std::string Binary16Vector::getString(INDEX index) const {
    if (isNull(index)) return std::string();
    auto bytes = reinterpret_cast<const unsigned char*>(data() + index);
    switch (getType()) {
        case DT_UUID: return Guid::toGuid(bytes);
        case DT_IPADDR: return IPAddr::toString(bytes);
        default: return Int128::toString(bytes);
    }
}

bool Binary16Vector::getString(INDEX start, int len, std::string* buf) const {
    if (!validRange(start, len, size())) return false;
    for (int i = 0; i < len; ++i) buf[i] = getString(start + i);
    return true;
}

void Binary16Vector::setBinary(INDEX index, int unitLength, const unsigned char* bytes) {
    if (unitLength != 16) unsupported("setBinary");
    if (index < 0 || index >= size())
        throw RuntimeException("Index " + std::to_string(index) + " is out of range for a vector of size " +
                               std::to_string(size()) + ".");
    std::memcpy(data() + index, bytes, 16);
    // The flag is only raised here: overwriting a null with a value leaves it set.
    if (data()[index] == 0) containNull_ = true;
}

bool Binary16Vector::appendBinary(const unsigned char* buf, int len, int unitLength) {
    if (unitLength != 16 || len < 0) return false;
    // Returns before buf is looked at, so an empty append needs no buffer.
    if (len == 0) return true;
    // The units may be unaligned: copy bytes, then check for nulls in place.
    if (buf_.owns(buf)) {
        std::vector<unsigned char> copy(buf, buf + static_cast<size_t>(len) * 16);
        return appendBinary(copy.data(), len, 16);
    }
    // The old size marks where the new units begin, so it must be taken before extend changes it.
    INDEX old = size();
    std::memcpy(extend(len), buf, static_cast<size_t>(len) * 16);
    noteWritten(old, len);
    return true;
}

bool Binary16Vector::setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) {
    if (unitLength != 16 || !validRange(start, len, size())) return false;
    auto* d = reinterpret_cast<unsigned char*>(data() + start);
    // memmove, because buf may overlap the target range within this vector's own storage.
    if (len > 0 && buf != d) std::memmove(d, buf, static_cast<size_t>(len) * 16);
    noteWritten(start, len);
    return true;
}

}  // namespace vecimpl
}  // namespace krv
