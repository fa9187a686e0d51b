#include "krvplugin/TableStreams.h"

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {

OTableStream::OTableStream(const Schema& s) : schema(s) {
    columns.reserve(schema.fields.size());
    for (const Field& f : schema.fields) {
        const int scale = f.type == DT_DECIMAL128 ? 8 : 0;
        if (f.form == DF_VECTOR)
            columns.push_back(
                Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + f.type), 0, 0, 0, 0, true, scale));
        else columns.push_back(Util::createVector(f.type, 0, 0, true, scale));
    }
}

Vector& OTableStream::nextColumn() {
    if (columnIndex >= columns.size())
        throw RuntimeException("[PLUGIN::BACKTEST] OTableStream of " + schema.name + ": a row has more than " +
                               std::to_string(columns.size()) + " values.");
    return *columns[columnIndex++];
}

void OTableStream::appended(bool ok) {
    if (!ok)
        throw RuntimeException("[PLUGIN::BACKTEST] OTableStream of " + schema.name + ": column " +
                               schema.fields[columnIndex - 1].name + " refused the value.");
}

OTableStream& OTableStream::setValue(int v) {
    Vector& c = nextColumn();
    appended(c.appendInt(&v, 1));
    return *this;
}

OTableStream& OTableStream::setValue(long long v) {
    Vector& c = nextColumn();
    appended(c.appendLong(&v, 1));
    return *this;
}

OTableStream& OTableStream::setValue(double v) {
    Vector& c = nextColumn();
    appended(c.appendDouble(&v, 1));
    return *this;
}

OTableStream& OTableStream::setValue(const std::string& v) {
    Vector& c = nextColumn();
    appended(c.appendString(&v, 1));
    return *this;
}

OTableStream& OTableStream::setValue(decimal128 v) {
    Vector& c = nextColumn();
    appended(c.append(ConstantSP(new Decimal128(8, v.raw()))));
    return *this;
}

TableSP OTableStream::getTable() const {
    for (const VectorSP& c : columns)
        if (c->size() != columns.front()->size())
            throw RuntimeException("[PLUGIN::BACKTEST] OTableStream of " + schema.name +
                                   ": columns have different lengths.");
    return Util::createTable(schema.getNames(), std::vector<ConstantSP>(columns.begin(), columns.end()));
}

ODictStream::ODictStream(const std::vector<Field>& f, const std::string& n) : name(n), fields(f) {
    dictionary = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0);
    values.reserve(fields.size());
    for (const Field& field : fields) {
        ConstantSP value = Util::createConstant(field.type, 8);
        dictionary->set(ConstantSP(new String(field.name)), value);
        values.push_back(value);
    }
}

Constant* ODictStream::take() {
    if (nextValue >= values.size())
        throw RuntimeException("[PLUGIN::BACKTEST] " + name + ": more than " + std::to_string(values.size()) +
                               " values written since rewind.");
    return values[nextValue++].get();
}

ODictStream& ODictStream::setValue(const std::string& v) {
    auto* target = dynamic_cast<String*>(take());
    if (!target || target->getType() != DT_STRING)
        throw RuntimeException("cast from type<krv::Constant> to type<krv::String> is not allowed");
    target->setString(v);
    return *this;
}

ODictStream& ODictStream::setValue(decimal128 v) {
    auto* target = dynamic_cast<Decimal128*>(take());
    if (!target) throw RuntimeException("cast from type<krv::Constant> to type<krv::Decimal<__int128>> is not allowed");
    target->setDecimalRaw(v.raw());
    return *this;
}

}  // namespace krv
