// Item access shared by the value classes: the engine's `at` reads, its
// in-place fill writes.
#include "values/item_access.h"

#include <string>
#include <vector>

#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "core/table_reads.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

krv::ConstantSP toIndexItem(py::handle item) {
    if (Py_TYPE(item.ptr()) == &PySlice_Type) {
        const converter::TypeRequest longType{krv::DT_LONG, converter::UNSET_SCALE};
        krv::ConstantSP start = converter::Converter::toScalar(item.attr("start"), longType, true);
        krv::ConstantSP stop = converter::Converter::toScalar(item.attr("stop"), longType, true);
        std::vector<krv::ConstantSP> args{start, stop};
        return krv::OperatorImp::pair(getCurrentHeap(), args);
    }
    return converter::Converter::toConstant(item);
}

krv::ConstantSP toIndexConstant(py::handle index) {
    if (!PyTuple_Check(index.ptr())) return toIndexItem(index);
    const Py_ssize_t n = PyTuple_GET_SIZE(index.ptr());
    krv::VectorSP result =
        converter::createVector(converter::TypeRequest{krv::DT_ANY, converter::UNSET_SCALE}, n, n);
    for (Py_ssize_t i = 0; i < n; ++i) result->set(i, toIndexItem(PyTuple_GET_ITEM(index.ptr(), i)));
    return result;
}

py::object TervaneConstant::getItem(py::object index) const {
    krv::ConstantSP converted = toIndexConstant(index);
    const krv::ConstantSP& value = checkValidReference(this->value());
    return indexCall("__getitem__", [&] {
        std::vector<krv::ConstantSP> args{value, converted};
        return wrapConstant(krv::OperatorImp::at(getCurrentHeap(), args));
    });
}

void fillItem(const krv::ConstantSP& target, krv::ConstantSP index, const krv::ConstantSP& item) {
    const bool mask = index->getType() == krv::DT_BOOL;
    const bool matrix = mask && target->getForm() == krv::DF_MATRIX;
    // The fill sees a matrix as a vector while a mask selects its cells; the
    // form comes back however the fill ends.
    struct FormGuard {
        const krv::ConstantSP& value;
        bool active;
        ~FormGuard() {
            if (active) value->setForm(krv::DF_MATRIX);
        }
    } guard{target, matrix};
    if (matrix) target->setForm(krv::DF_VECTOR);
    if (mask) {
        std::vector<krv::ConstantSP> positions{index, krv::Expression::void_};
        index = krv::OperatorImp::at(getCurrentHeap(), positions);
    }
    std::vector<krv::ConstantSP> args{target, index, item};
    krv::OperatorImp::fillInPlace(getCurrentHeap(), args);
}

// The write goes into the held value itself, which every wrapper of it shares.
void TervaneConstant::setItem(py::object index, py::object item) {
    krv::ConstantSP converted = toIndexConstant(index);
    krv::ConstantSP newValue = converter::Converter::toConstant(item);
    const krv::ConstantSP& value = checkValidReference(this->value());
    // A table other threads use is written whole, with none of them reading.
    PyTableWrite tableWrite(value->isTable() ? static_cast<krv::Table&>(*value).getLock() : nullptr);
    // A whole column follows the table's rules, as the script's t[`a] = v:
    // only an in-memory table's own columns are replaced, and a new column
    // goes only into such a table.
    if (value->isTable() && converted->isScalar() && !converted->isNull()) {
        auto& table = static_cast<krv::Table&>(*value);
        if (converted->getCategory() == krv::LITERAL) {
            const std::string name = converted->getString();
            if (table.getColumnIndex(name) >= 0 || !table.isBasicTable() || table.isReadOnly())
                table.columnToWriteIn(name);
        } else if (converted->getCategory() == krv::INTEGRAL) {
            const long long c = converted->getLong();
            if (c >= 0 && c < table.columns()) table.columnToWriteIn(table.getColumnName(static_cast<krv::INDEX>(c)));
        }
    }
    // A column of a table given by its name takes one value per row: a value
    // of another length is no fault of the index.
    if (value->isTable() && converted->isScalar() && converted->getCategory() == krv::LITERAL &&
        !newValue->isScalar() && newValue->size() != value->rows() &&
        static_cast<krv::Table&>(*value).getColumnIndex(converted->getString()) >= 0)
        throw BindProgrammingException("Cannot set column " + converted->getString() + " of a table of " +
                                       std::to_string(value->rows()) + " rows to a value of length " +
                                       std::to_string(newValue->size()) + ".");
    indexCall("__setitem__", [&] {
        fillItem(value, std::move(converted), newValue);
        return 0;
    });
}

}  // namespace pybind_kalvero
