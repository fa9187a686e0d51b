// The wrappers of a table's columns read by name.
#include "values/table_columns.h"

#include <typeinfo>
#include <utility>

#include "convert/converter.h"
#include "core/table_reads.h"
#include "core/wrapped_object.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "values/containers.h"
#include "values/item_access.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// The column `name` of `table` for a write into its rows in place, or the
// engine's refusal of it.
krv::ConstantSP columnToWrite(krv::Table& table, const std::string& name) {
    krv::ConstantSP column = table.getColumnToWrite(table.columnToWriteIn(name));
    if (!column || !column->isVector() || column->isReadOnly())
        throw krv::RuntimeException("Cannot assign into column '" + name + "': the column is read-only");
    return column;
}

// The table and name of a column wrapper, whatever class it is wrapped as.
class ColumnOrigin {
public:
    ColumnOrigin(krv::ConstantSP table, std::string name) : table_(std::move(table)), name_(std::move(name)) {}
    virtual ~ColumnOrigin() = default;
    const krv::ConstantSP& table() const { return table_; }
    const std::string& name() const { return name_; }
    // The wrapper holds `column` from then on.
    virtual void hold(krv::ConstantSP column) = 0;

protected:
    krv::ConstantSP table_;
    std::string name_;
};

// Base: the class a vector of the column's type is wrapped as.
template <class Base>
class TableColumn final : public Base, public ColumnOrigin {
public:
    TableColumn(krv::ConstantSP column, krv::ConstantSP table, std::string name)
        : Base(std::move(column)), ColumnOrigin(std::move(table), std::move(name)) {}

    // Into the table's column as the table holds it now (the table may have
    // replaced the object this wrapper was made of, or give a column that
    // another holder holds a copy of its own first); the wrapper holds that
    // column from then on.
    void setItem(py::object index, py::object item) override {
        krv::ConstantSP converted = toIndexConstant(index);
        krv::ConstantSP newValue = converter::Converter::toConstant(item);
        indexCall("__setitem__", [&] {
            auto& table = static_cast<krv::Table&>(*table_);
            // Under the table's lock, with no other writer or reader in
            // between; the wrapper of a column of a table others use holds
            // the column's rows as they stand after the write.
            PyTableWrite tableWrite(table.getLock());
            krv::ConstantSP column = columnToWrite(table, name_);
            fillItem(column, std::move(converted), newValue);
            if (column.get() != this->value().get()) this->setValue(keptFrom(table, column));
            return 0;
        });
    }

    void hold(krv::ConstantSP column) override { this->setValue(std::move(column)); }
};

template <class Base>
py::object wrapAsColumnOf(const krv::ConstantSP& table, const std::string& name, krv::ConstantSP column) {
    static const py::detail::type_info* const registered = py::detail::get_type_info(typeid(Base));
    Base* wrapper = new TableColumn<Base>(std::move(column), table, name);
    if (registered == nullptr)
        return py::reinterpret_steal<py::object>(
            py::detail::make_caster<Base>::cast(wrapper, py::return_value_policy::take_ownership, py::handle()));
    return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
        wrapper, py::return_value_policy::take_ownership, py::handle(), registered, nullptr, nullptr));
}

}  // namespace

void pointAtTableColumn(py::handle object, const krv::FunctionDef& function, std::vector<krv::ConstantSP>& args) {
    const std::string& fn = function.getName();
    if (args.empty() || fn.empty() || fn.back() != '!') return;
    auto* origin = dynamic_cast<ColumnOrigin*>(wrappedObject<TervaneConstant>(object.ptr()));
    if (origin == nullptr) return;
    auto& table = static_cast<krv::Table&>(*origin->table());
    PyTableWrite tableWrite(table.getLock());
    args[0] = keptFrom(table, columnToWrite(table, origin->name()));
    origin->hold(args[0]);
}

py::object wrapTableColumn(const krv::ConstantSP& table, const std::string& name, krv::ConstantSP column) {
    const int type = column->getType();
    if ((type & 0xC0) != 0) return wrapAsColumnOf<TervaneArrayVector>(table, name, std::move(column));
    if (type == krv::DT_ANY) return wrapAsColumnOf<TervaneAnyVector>(table, name, std::move(column));
    return wrapAsColumnOf<TervaneVector>(table, name, std::move(column));
}

}  // namespace pybind_kalvero
