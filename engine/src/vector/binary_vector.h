// Binary16Vector: UUID, IPADDR and INT128 vectors.
#pragma once

#include <string>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// UUID, IPADDR and INT128: 16 bytes each, 16 zero bytes null.
class Binary16Vector : public RawVector<int128> {
public:
    // The type is not checked: makeElement and getString treat whatever is neither DT_UUID nor
    // DT_IPADDR as INT128.
    Binary16Vector(DATA_TYPE type, INDEX size, INDEX capacity);

    ConstantSP getInstance(INDEX capacity) const override;
    std::string getString(INDEX index) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    // Throws on a bad index, while the range form below and appendBinary report bad arguments by
    // returning false.
    void setBinary(INDEX index, int unitLength, const unsigned char* data) override;
    bool appendBinary(const unsigned char* buf, int len, int unitLength) override;
    bool setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) override;
    using Vector::getString;
    using Vector::setBinary;

protected:
    // False means the type does not match; a void value is accepted and gives the zero unit.
    bool rawFromScalar(const Constant& value, int128& out) const override;
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, int128* out) const override;
    ConstantSP makeElement(int128 unit) const override;
};

}  // namespace vecimpl
}  // namespace krv
