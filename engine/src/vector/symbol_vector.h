// SymbolVector: SYMBOL vectors over a shared SymbolBase.
#pragma once

#include <string>

#include "krv/symbol_base.h"
#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// SYMBOL: int32 positions into a SymbolBase; the null is NULL_INT and reads as
// the empty text. Texts append and set like STRING; INT reads give positions.
class SymbolVector : public RawVector<int> {
public:
    // `size` null elements; a new base when `base` is empty.
    SymbolVector(const SymbolBaseSP& base, INDEX size, INDEX capacity);

    ConstantSP getInstance(INDEX capacity) const override;
    SymbolBaseSP getSymbolBase() const override { return base_; }
    bool validIndex(INDEX start, INDEX length, INDEX bound) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;
    void findEach(const Vector& targets, INDEX* out) const override;

    int getInt(INDEX index) const override;
    std::string getString(INDEX index) const override;
    void setString(INDEX index, const std::string& v) override;
    bool appendInt(const int* buf, int len) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool appendString(const std::string_view* texts, int n) override;
    bool getInt(INDEX start, int len, int* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    KalvString** getStringConst(INDEX start, int len, KalvString** buf) const override;
    bool setString(INDEX start, int len, const std::string* buf) override;
    using Vector::getInt;
    using Vector::getString;
    using Vector::setString;

protected:
    bool rawFromScalar(const Constant& value, int& out) const override;
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, int* out) const override;
    ConstantSP makeElement(int unit) const override;

private:
    int positionOf(const std::string& text) const;  // inserts; "" is null
    SymbolBaseSP base_;
};

}  // namespace vecimpl
}  // namespace krv
