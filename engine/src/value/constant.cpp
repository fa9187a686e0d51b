// Defaults of the value interface: what every value answers, and the refusal
// of operations a kind of value does not support.
#include "krv/constant.h"

#include "krv/exceptions.h"
#include "krv/null_origins.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {

// Holds the base behaviour that each kind of value starts from: a type and a form kept as one byte
// each, a few answers derived from them, and a default for every accessor. The defaults for
// reading, writing, lookup and hashing all end in unsupported, which throws, so a kind of value
// overrides just the operations it can perform. The value-returning defaults need no return
// statement because unsupported never comes back. Only setForm changes state here, and it does so
// after its checks have passed.
Constant::Constant(DATA_TYPE type, DATA_FORM form)
    : flags_(0), type_(static_cast<unsigned char>(type)), form_(static_cast<unsigned char>(form)) {}

// Infinite nulls are recorded outside the object under its address, so a flagged value has to
// withdraw its entry before that address can be reused. Derived parts are already destroyed at
// this point, so only the address may be relied on.
Constant::~Constant() {
    if (hasFlag(FLAG_INFINITE_NULLS)) forgetInfiniteNulls(this);
}

// Always throws. The message joins the operation with the names of the value's type and form, so
// callers pass the bare method name.
void Constant::unsupported(const char* operation) const {
    throw RuntimeException(std::string(operation) + " is not supported by " + Util::getDataTypeString(getType()) +
                           " " + Util::getDataFormString(getForm()) + ".");
}

DATA_CATEGORY Constant::getCategory() const { return Util::getCategory(getType()); }

DATA_TYPE Constant::getRawType() const { return Util::getRawType(getType()); }

// The type goes through arrayElementType first, so an array type reports the width of one element,
// not of a whole row.
int Constant::getUnitLength() const { return typeWidth(arrayElementType(getType())); }

// Form flips are in place and keep the cells: VECTOR, PAIR and MATRIX are one
// storage seen three ways. A pair holds exactly two elements.
void Constant::setForm(DATA_FORM form) {
    // Asking for the current form succeeds on any value, even one that the checks below would
    // refuse.
    if (form == getForm()) return;
    bool arrayForms = (form == DF_VECTOR || form == DF_PAIR || form == DF_MATRIX);
    // Both sides must qualify: the value must be an array and the target one of the three array
    // forms.
    if (!isArray() || !arrayForms) unsupported("setForm");
    // Checked before form_ is written, so a refused flip leaves the value as it was: three
    // elements cannot become a pair, two can.
    if (form == DF_PAIR && size() != 2) throw RuntimeException("A pair must have exactly two elements.");
    form_ = static_cast<unsigned char>(form);
}

// Reads without an index are for values that hold a single item. The refusal is an exception, not
// a null result.
char Constant::getBool() const { unsupported("getBool"); }
char Constant::getChar() const { unsupported("getChar"); }
short Constant::getShort() const { unsupported("getShort"); }
int Constant::getInt() const { unsupported("getInt"); }
long long Constant::getLong() const { unsupported("getLong"); }
float Constant::getFloat() const { unsupported("getFloat"); }
double Constant::getDouble() const { unsupported("getDouble"); }
std::string Constant::getString() const { unsupported("getString"); }
const KalvString& Constant::getStringRef() const { unsupported("getStringRef"); }
int128 Constant::getInt128() const { unsupported("getInt128"); }
const unsigned char* Constant::getBinary() const { unsupported("getBinary"); }
// The ignored argument is the scale the caller wants the unscaled result in; Decimal<T> shows an
// override that honours it.
int Constant::getDecimal32(int) const { unsupported("getDecimal32"); }
long long Constant::getDecimal64(int) const { unsupported("getDecimal64"); }
int128 Constant::getDecimal128(int) const { unsupported("getDecimal128"); }
uint64_t Constant::hash() const { unsupported("hash"); }

void Constant::setBool(char) { unsupported("setBool"); }
void Constant::setChar(char) { unsupported("setChar"); }
void Constant::setShort(short) { unsupported("setShort"); }
void Constant::setInt(int) { unsupported("setInt"); }
void Constant::setLong(long long) { unsupported("setLong"); }
void Constant::setFloat(float) { unsupported("setFloat"); }
void Constant::setDouble(double) { unsupported("setDouble"); }
void Constant::setString(const std::string&) { unsupported("setString"); }
void Constant::setBinary(const unsigned char*, int) { unsupported("setBinary"); }
void Constant::setNull() { unsupported("setNull"); }
void Constant::setDecimalRaw(int128) { unsupported("setDecimalRaw"); }

// Indexed and keyed reads, for values that hold several items.
ConstantSP Constant::get(INDEX) const { unsupported("get"); }
ConstantSP Constant::get(const ConstantSP&) const { unsupported("get"); }
ConstantSP Constant::getMember(const ConstantSP&) const { unsupported("getMember"); }
bool Constant::isNull(INDEX) const { unsupported("isNull"); }
char Constant::getBool(INDEX) const { unsupported("getBool"); }
char Constant::getChar(INDEX) const { unsupported("getChar"); }
short Constant::getShort(INDEX) const { unsupported("getShort"); }
int Constant::getInt(INDEX) const { unsupported("getInt"); }
long long Constant::getLong(INDEX) const { unsupported("getLong"); }
float Constant::getFloat(INDEX) const { unsupported("getFloat"); }
double Constant::getDouble(INDEX) const { unsupported("getDouble"); }
std::string Constant::getString(INDEX) const { unsupported("getString"); }

// The bool result reports a rejected key or value in kinds that implement set. A kind that lacks
// the operation throws instead, so testing the result alone does not cover both cases.
bool Constant::set(INDEX, const ConstantSP&) { unsupported("set"); }
bool Constant::set(const ConstantSP&, const ConstantSP&) { unsupported("set"); }
void Constant::setBool(INDEX, char) { unsupported("setBool"); }
void Constant::setChar(INDEX, char) { unsupported("setChar"); }
void Constant::setShort(INDEX, short) { unsupported("setShort"); }
void Constant::setInt(INDEX, int) { unsupported("setInt"); }
void Constant::setLong(INDEX, long long) { unsupported("setLong"); }
void Constant::setFloat(INDEX, float) { unsupported("setFloat"); }
void Constant::setDouble(INDEX, double) { unsupported("setDouble"); }
void Constant::setString(INDEX, const std::string&) { unsupported("setString"); }
void Constant::setBinary(INDEX, int, const unsigned char*) { unsupported("setBinary"); }
void Constant::setNull(INDEX) { unsupported("setNull"); }

ConstantSP Constant::keys() const { unsupported("keys"); }
ConstantSP Constant::values() const { unsupported("values"); }
ConstantSP Constant::getValue() const { unsupported("getValue"); }

// Names the form alone, since iterating depends on the shape and not on the element type. The
// ignored argument is the smart pointer to this same value, which an iterator can hold on to, as
// Dictionary's does.
ConstantSP Constant::getIterator(const ConstantSP&) const {
    throw RuntimeException(Util::getDataFormString(getForm()) + " is not iterable.");
}

}  // namespace krv
