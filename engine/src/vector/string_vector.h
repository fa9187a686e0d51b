// StringVector: STRING and BLOB vectors.
#pragma once

#include <string>
#include <vector>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// STRING and BLOB: exact bytes per element (BLOB keeps NUL bytes); "" is null.
class StringVector : public Vector {
public:
    StringVector(bool blob, INDEX size, INDEX capacity);

    INDEX size() const override { return static_cast<INDEX>(data_.size()); }
    INDEX capacity() const override { return static_cast<INDEX>(data_.capacity()); }
    bool reserve(INDEX capacity) override;
    bool resize(INDEX size) override;
    void clear() override;
    ConstantSP getInstance(INDEX capacity) const override;

    bool isNull(INDEX index) const override;
    void setNull(INDEX index) override;
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override;
    ConstantSP get(INDEX index) const override;
    std::string getString(INDEX index) const override;
    bool set(INDEX index, const ConstantSP& value) override;
    void setString(INDEX index, const std::string& v) override;

    bool append(const ConstantSP& value) override;
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool appendString(const std::string_view* texts, int n) override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    KalvString** getStringConst(INDEX start, int len, KalvString** buf) const override;
    bool setString(INDEX start, int len, const std::string* buf) override;
    void fill(INDEX start, INDEX length, const ConstantSP& value) override;
    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;

    using Vector::get;
    using Vector::set;
    using Vector::isNull;
    using Vector::setNull;
    using Vector::getString;
    using Vector::setString;

private:
    // Texts of elements [start, start+length) of a literal vector or scalar.
    bool literalTexts(const Constant& value, INDEX start, INDEX length, std::vector<std::string>& out) const;
    bool appendLiteral(const ConstantSP& value, INDEX start, INDEX length, bool ranged);
    std::vector<std::string> data_;
};

}  // namespace vecimpl
}  // namespace krv
