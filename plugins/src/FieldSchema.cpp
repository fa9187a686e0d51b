#include "krvplugin/FieldSchema.h"

#include <iostream>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krvplugin/JITValue.h"

namespace krv {

namespace {

const ConstantSP& voidValue() {
    static const ConstantSP value(new Void());
    return value;
}

// The column cast to the field's type (the column itself where no cast applies).
ConstantSP castColumn(const ConstantSP& column, DATA_TYPE type) {
    std::vector<ConstantSP> args{column, voidValue()};
    switch (type) {
        case DT_INT: return OperatorImp::asInt(nullptr, args);
        case DT_LONG: return OperatorImp::asLong(nullptr, args);
        case DT_DATE: return OperatorImp::date(nullptr, args);
        case DT_TIMESTAMP: return OperatorImp::timestamp(nullptr, args);
        case DT_DOUBLE: return OperatorImp::asDouble(nullptr, args);
        case DT_SYMBOL: return column->getType() == DT_STRING ? column : OperatorImp::asSymbol(nullptr, args);
        case DT_STRING: return OperatorImp::asString(nullptr, args);
        case DT_DECIMAL128: args[1] = new Int(8); return OperatorImp::asDecimal128(nullptr, args);
        case DT_NANOTIMESTAMP:
            if (arrayElementType(column->getType()) == DT_NANOTIMESTAMP) return column;
            args[1] = new Int(Util::encodeType(isArrayType(column->getType()) ? DATA_TYPE(DT_NANOTIMESTAMP + ARRAY_TYPE_BASE)
                                                                             : DT_NANOTIMESTAMP, 0));
            return OperatorImp::cast(nullptr, args);
        default: return column;
    }
}

std::string invalidTable(const std::string& schema, const std::string& field, const std::string& ending) {
    return "[PLUGIN::BACKTEST] Invalid table for " + schema + ": column [" + field + ending;
}

}  // namespace

std::vector<Field> convertSchemaField(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    if (types.size() < names.size())
        throw RuntimeException("[PLUGIN::BACKTEST] convertSchemaField needs a type for each of the " +
                               std::to_string(names.size()) + " names, got " + std::to_string(types.size()) + ".");
    std::vector<Field> out;
    out.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const int code = types[i];
        if (code > ARRAY_TYPE_BASE) out.push_back(Field{names[i], static_cast<DATA_TYPE>(code - ARRAY_TYPE_BASE), 1});
        else out.push_back(Field{names[i], static_cast<DATA_TYPE>(code), 0});
    }
    return out;
}

ObjectPtr<KalvClass> createJitClass(const std::vector<Field>& fields, const std::string& className) {
    ObjectPtr<KalvClass> cls(new KalvClass("Backtest", className));
    for (const Field& f : fields) {
        if (f.form == DF_SCALAR) {
            cls->addAttributeWithType(f.name, 0, Util::createNullConstant(f.type, 0));
        } else if (f.form == DF_VECTOR) {
            cls->addAttributeWithType(f.name, 0, Util::createVector(f.type, 0, 0, true, 8));
        } else {
            std::cerr << "Unsupported data form in "
                      << "krv::ObjectPtr<krv::KalvClass> krv::createJitClass(const std::vector<krv::Field>&, "
                         "const std::string&)"
                      << std::endl;
        }
    }
    cls->setClassId(++KalvClass::clsIdCnt_);
    cls->setReady(true);
    return cls;
}

Schema::Schema(const Schema& other) = default;
Schema& Schema::operator=(const Schema& other) = default;
Schema::~Schema() = default;

void Schema::setFields(const std::vector<Field>& newFields, const std::string& newName) {
    name = newName;
    fields = newFields;
    jitClass = createJitClass(fields, name);
}

void Schema::bindColumn(const Field& field, const VectorSP& column) {
    KRVIteratorSP reader;
    if (field.form == DF_SCALAR) {
        switch (field.type) {
            case DT_INT:
            case DT_DATE: reader = std::make_shared<VectorIterator<int>>(column); break;
            case DT_LONG:
            case DT_TIMESTAMP:
            case DT_NANOTIMESTAMP: reader = std::make_shared<VectorIterator<long long>>(column); break;
            case DT_DOUBLE: reader = std::make_shared<VectorIterator<double>>(column); break;
            case DT_SYMBOL:
            case DT_STRING: reader = std::make_shared<VectorIterator<KalvString*>>(column); break;
            case DT_DECIMAL128: reader = std::make_shared<VectorIterator<int128>>(column); break;
            default: std::cerr << "unknown data type " << field.type << std::endl; break;
        }
    } else if (field.form == DF_VECTOR) {
        switch (field.type) {
            case DT_DOUBLE: reader = std::make_shared<VectorIterator<std::vector<double>>>(column); break;
            case DT_LONG: reader = std::make_shared<VectorIterator<std::vector<long long>>>(column); break;
            case DT_DECIMAL128: reader = std::make_shared<VectorIterator<std::vector<int128>>>(column); break;
            default: std::cerr << "unknown data type with form=DF_VECTOR: " << field.type << std::endl; break;
        }
    } else {
        std::cerr << "unknown data form " << field.form << std::endl;
    }
    columnReaders.push_back(reader);
}

void Schema::setTable(const TableSP& newTable) {
    if (!newTable) throw IllegalArgumentException("setTable", "[PLUGIN::BACKTEST] Invalid table for " + name + ": no table.");
    table = newTable;
    tableRows = newTable->size();
    rowsRead = 0;
    columnReaders.clear();
    nextColumn = 0;
    try {
        for (const Field& field : fields) {
            ConstantSP column;
            try {
                column = newTable->getColumn(field.name);
            } catch (...) {
                throw IllegalArgumentException("setTable", invalidTable(name, field.name, "] is missing."));
            }
            if (field.form == DF_VECTOR && !isArrayType(column->getType()))
                throw IllegalArgumentException("setTable", invalidTable(name, field.name, "] must be array vector."));
            ConstantSP cast;
            try {
                cast = castColumn(column, field.type);
            } catch (...) {
            }
            // A plain field needs a plain column after the cast, an array field an array vector.
            const bool fits = cast && cast->isVector() &&
                              (field.form == DF_VECTOR ? dynamic_cast<FastArrayVector*>(cast.get()) != nullptr
                                                       : !isArrayType(cast->getType()));
            if (!fits)
                throw IllegalArgumentException(
                    "setTable", invalidTable(name, field.name,
                                             "] has invalid type, should be " + Util::getDataTypeString(field.type) + "."));
            bindColumn(field, cast.staticCast<Vector>());
        }
    } catch (...) {
        // Left unbound: reads report "Table is not set".
        columnReaders.clear();
        nextColumn = 0;
        throw;
    }
    nextColumn = 0;
}

void Schema::setColumns(std::vector<ConstantSP>& columns) {
    if (columns.empty()) throw RuntimeException("[PLUGIN::BACKTEST] Invalid columns for " + name + ": no columns.");
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i] || !columns[i]->isVector())
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid columns for " + name + ": column " + std::to_string(i) +
                                   " is not a vector.");
        if (columns[i]->size() != columns[0]->size())
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid columns for " + name +
                                   ": columns have different lengths.");
        if (i < fields.size() && columns.size() == fields.size() && fields[i].form == DF_VECTOR &&
            dynamic_cast<FastArrayVector*>(columns[i].get()) == nullptr)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid columns for " + name + ": column [" + fields[i].name +
                                   "] must be array vector.");
        if (i < fields.size() && columns.size() == fields.size() && fields[i].form == DF_SCALAR &&
            isArrayType(columns[i]->getType()))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid columns for " + name + ": column [" + fields[i].name +
                                   "] must not be array vector.");
    }
    tableRows = columns[0]->size();
    rowsRead = 0;
    columnReaders.clear();
    nextColumn = 0;
    if (columns.size() != fields.size()) return;
    for (size_t i = 0; i < fields.size(); ++i) bindColumn(fields[i], columns[i].staticCast<Vector>());
    nextColumn = 0;
}

KRVIterator* Schema::nextReader(KRVIterator::Kind kind, const char* what) {
    if (columnReaders.empty()) {
        std::cerr << "Table is not set" << std::endl;
        return nullptr;
    }
    if (nextColumn >= columnReaders.size()) return nullptr;
    const size_t at = nextColumn++;
    KRVIterator* reader = columnReaders[at].get();
    if (!reader) return nullptr;
    if (reader->kind != kind)
        throw RuntimeException("[PLUGIN::BACKTEST] Schema " + name + ": field " + fields[at].name +
                               " can't be read as " + what + ".");
    if (rowsRead >= tableRows || reader->position >= reader->rowCount) return nullptr;
    return reader;
}

namespace {

template <class T, class Out> bool readPlain(KRVIterator* reader, Out& out) {
    auto* it = static_cast<VectorIterator<T>*>(reader);
    if (!it || !it->valid()) return false;
    out = Out(*it->current);
    it->step();
    return true;
}

}  // namespace

Schema& Schema::operator>>(int& out) {
    if (!readPlain<int>(nextReader(KRVIterator::INT32, "int"), out)) out = 0;
    return *this;
}

Schema& Schema::operator>>(long long& out) {
    if (!readPlain<long long>(nextReader(KRVIterator::INT64, "long long"), out)) out = 0;
    return *this;
}

Schema& Schema::operator>>(std::string& out) {
    auto* it = static_cast<VectorIterator<KalvString*>*>(nextReader(KRVIterator::TEXT, "std::string"));
    if (!it || !it->valid()) {
        out.clear();
        return *this;
    }
    out = **it->current;
    it->step();
    return *this;
}

Schema& Schema::operator>>(decimal128& out) {
    auto* it = static_cast<VectorIterator<int128>*>(nextReader(KRVIterator::DECIMAL128, "decimal128"));
    if (!it || !it->valid()) {
        out = decimal128();
        return *this;
    }
    out = decimal128::fromRaw(*it->current);
    it->step();
    return *this;
}

Schema& Schema::operator>>(std::vector<decimal128>& out) {
    auto* it = static_cast<VectorIterator<std::vector<int128>>*>(
        nextReader(KRVIterator::DECIMAL128_ROWS, "std::vector<decimal128>"));
    if (!it) {
        std::vector<decimal128>().swap(out);
        return *this;
    }
    out.resize(static_cast<size_t>(it->valueCount));
    for (long long i = 0; i < it->valueCount; ++i) out[static_cast<size_t>(i)] = decimal128::fromRaw(it->current[i]);
    it->setIndex(it->position + 1);
    return *this;
}

void Schema::nextRow() {
    ++rowsRead;
    nextColumn = 0;
}

std::vector<std::string> Schema::getNames() const {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(f.name);
    return out;
}

void Schema::getInstances(std::vector<ObjectPtr<Vortan::JITKalvInstance>>& instances, int offset,
                          Vector* rowNumbers) {
    using namespace Vortan;
    if (!table || columnReaders.size() != fields.size() || fields.empty())
        throw RuntimeException("[PLUGIN::BACKTEST] Schema " + name + ": Table is not set.");
    if (!jitClass) throw RuntimeException("[PLUGIN::BACKTEST] Schema " + name + ": no JIT class.");
    if (offset < 0) throw RuntimeException("[PLUGIN::BACKTEST] Schema " + name + ": negative instance offset.");

    // The selected rows (every row without a row-number vector), checked first.
    const size_t n = rowNumbers ? static_cast<size_t>(rowNumbers->size()) : static_cast<size_t>(tableRows);
    std::vector<long long> rowBuffer(n, 0);
    const long long* rows = rowBuffer.data();
    if (rowNumbers) {
        if (n) rows = rowNumbers->getLongConst(0, static_cast<int>(n), rowBuffer.data());
    } else {
        for (size_t k = 0; k < n; ++k) rowBuffer[k] = static_cast<long long>(k);
    }
    for (size_t k = 0; k < n; ++k)
        if (rows[k] < 0 || rows[k] >= tableRows)
            throw RuntimeException("[PLUGIN::BACKTEST] Schema " + name + ": row " + std::to_string(rows[k]) +
                                   " is outside the table of " + std::to_string(tableRows) + " rows.");

    const size_t target = static_cast<size_t>(offset) + n;
    while (instances.size() < target) instances.emplace_back(new JITKalvInstance(jitClass));
    if (instances.size() > target) instances.resize(target);

    VortanValue value;
    for (size_t p = 0; p < fields.size(); ++p) {
        const Field& field = fields[p];
        KRVIterator* reader = columnReaders[p].get();
        const int index = static_cast<int>(p);
        for (size_t k = 0; k < n; ++k) {
            JITKalvInstance& inst = *instances[static_cast<size_t>(offset) + k];
            const size_t row = static_cast<size_t>(rows[k]);
            if (!reader) {
                inst.setNull(index);
                continue;
            }
            reader->setIndex(row);
            switch (reader->kind) {
                case KRVIterator::INT32: {
                    const int cell = *static_cast<VectorIterator<int>*>(reader)->current;
                    value.setInteger(field.type == DT_DATE ? DATE : INT, cell);
                    break;
                }
                case KRVIterator::INT64: {
                    const long long cell = *static_cast<VectorIterator<long long>*>(reader)->current;
                    if (field.type == DT_NANOTIMESTAMP)
                        constantToJITValue(makeIntegralScalar(DT_NANOTIMESTAMP, cell), value, false);
                    else value.setInteger(field.type == DT_TIMESTAMP ? TIMESTAMP : LONG, cell);
                    break;
                }
                case KRVIterator::FLOAT64:
                    value.setFloating(DOUBLE, *static_cast<VectorIterator<double>*>(reader)->current);
                    break;
                case KRVIterator::TEXT:
                    constantToJITValue(
                        new String(**static_cast<VectorIterator<KalvString*>*>(reader)->current), value, false);
                    break;
                case KRVIterator::DECIMAL128:
                    constantToJITValue(
                        new Decimal128(8, *static_cast<VectorIterator<int128>*>(reader)->current), value, false);
                    break;
                case KRVIterator::DOUBLE_ROWS: {
                    auto* it = static_cast<VectorIterator<std::vector<double>>*>(reader);
                    const int count = static_cast<int>(it->valueCount);
                    VectorSP v = Util::createVector(DT_DOUBLE, count, count, true, 8);
                    if (count) v->setDouble(0, count, it->current);
                    constantToJITValue(v, value, false);
                    break;
                }
                case KRVIterator::LONG_ROWS: {
                    auto* it = static_cast<VectorIterator<std::vector<long long>>*>(reader);
                    const int count = static_cast<int>(it->valueCount);
                    VectorSP v = Util::createVector(DT_LONG, count, count, true, 8);
                    if (count) v->setLong(0, count, it->current);
                    constantToJITValue(v, value, false);
                    break;
                }
                case KRVIterator::DECIMAL128_ROWS: {
                    auto* it = static_cast<VectorIterator<std::vector<int128>>*>(reader);
                    const int count = static_cast<int>(it->valueCount);
                    VectorSP v = Util::createVector(DT_DECIMAL128, count, count, true, 8);
                    if (count) v->setDecimal128(0, count, 8, it->current);
                    constantToJITValue(v, value, false);
                    break;
                }
            }
            inst.setAttribute(index, value);
        }
    }
}

}  // namespace krv
