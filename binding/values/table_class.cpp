// Table: iteration, column attributes, sharing, and pandas in and out.
#include <string>
#include <vector>

#include "convert/converter.h"
#include "convert/from_containers.h"
#include "convert/from_pandas.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/table_reads.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "pycache/pyobjs.h"
#include "values/containers.h"
#include "values/item_access.h"
#include "values/table_columns.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Exposes engine tables to Python: reading by subscript or attribute, iterating, naming, sharing
// and loading a DataFrame. A single column read by name is wrapped together with its table, so
// later item writes can reach the table, while other results become plain constants. Subscript and
// attribute reads hold the table's lock until their result is wrapped; iteration settles on one
// state of the table first and walks it afterwards. tableOf guards the cast to a table for the
// methods that need table members.
const krv::Table& tableOf(const krv::ConstantSP& value) {
    const krv::ConstantSP& held = checkValidReference(value);
    // static_cast checks nothing, so a wrapper holding a scalar or vector has to be stopped here.
    if (held->getForm() != krv::DF_TABLE) throw BindInterfaceException("Invalid Reference of Object.");
    return static_cast<const krv::Table&>(*held);
}

}  // namespace

py::object TervaneTable::getItem(py::object index) const {
    // Converted before the lock is taken, so turning a Python index into a constant does not keep
    // other users of the table waiting.
    krv::ConstantSP converted = toIndexConstant(index);
    const krv::ConstantSP& value = checkValidReference(this->value());
    return indexCall("__getitem__", [&] {
        const krv::Table& table = tableOf(value);
        PyTableWrite tableWrite(table.getLock());
        // A stored table's rows, columns or window: of one state of it.
        krv::TableSP view = table.viewForReads();
        // Without a view the table itself is indexed.
        std::vector<krv::ConstantSP> args{view ? krv::ConstantSP(view) : value, converted};
        krv::ConstantSP read = keptFrom(table, krv::OperatorImp::at(getCurrentHeap(), args));
        const krv::DATA_TYPE keyType = converted->getType();
        // t["a"] gives a string scalar as index and a vector as result, so it becomes a column
        // wrapper; a row number or a list of names falls through to wrapConstant. The wrapper gets
        // the table itself and not the view read from, because writes must go to the live table.
        if (converted->isScalar() && (keyType == krv::DT_STRING || keyType == krv::DT_SYMBOL) && read &&
            read->isVector())
            return wrapTableColumn(value, converted->getString(), std::move(read));
        return wrapConstant(std::move(read));
    });
}

py::object TervaneTable::getIterator() const {
    krv::ConstantSP value = checkValidReference(this->value());
    {
        // A table other threads write is iterated over as it stands now.
        PyTableRead tableRead(value.get());
        // Prefers the view, else takes getValue's result while the lock is still held; a table
        // with neither is walked directly. The enclosing block ends the read before the iterator
        // exists, so a long Python loop does not hold the table.
        if (tableRead.view()) value = tableRead.view();
        else if (tableRead.locked()) value = value->getValue();
    }
    krv::ConstantSP iterator = value->getIterator(value);
    return py::cast(new TervaneIterator(iterator), py::return_value_policy::take_ownership);
}

// Python calls __getattr__ only after normal lookup fails, so a column named like a member, such
// as "share" or "types", is reachable only as t["share"].
py::object TervaneTable::getAttr(const std::string& name) const {
    try {
        krv::Heap* heap = getCurrentHeap();
        TervaneContext* context = getCurrentContext();
        const krv::Table& table = tableOf(value());
        // In this mode the result is a column expression made from the column and table names; no
        // rows are read and no lock is taken.
        if (context != nullptr && context->metaCode() == 1) {
            std::vector<krv::ConstantSP> args{new krv::String(name), krv::Expression::void_, krv::Expression::void_,
                                              new krv::String(table.getName())};
            return wrapConstant(krv::OperatorImp::sqlCol(heap, args));
        }
        PyTableWrite tableWrite(table.getLock());
        return wrapTableColumn(value(), name, keptFrom(table, table.getColumn(name)));
    } catch (py::error_already_set& e) {
        // This handler must stand before the one for std::exception, from which error_already_set
        // derives.
        if (!e.matches(PyExc_Exception)) throw;  // a KeyboardInterrupt of a wait for the table
    } catch (std::exception&) {
        // A column a stored table has whose rows can't be read (the table
        // dropped, a damaged file) fails with that error, not as a missing one.
        const krv::ConstantSP& held = value();
        // value() may be empty, as tableOf's own refusal also lands here, so it is tested before
        // the cast.
        if (held && held->isTable()) {
            const auto& table = static_cast<const krv::Table&>(*held);
            if (table.getTableType() == krv::DFSTBL && table.getColumnIndex(name) >= 0) throw;
        }
    }
    // Drops any Python error still pending, so that only the AttributeError reaches the caller.
    PyErr_Clear();
    // hasattr and getattr with a default rely on this exception type; another one would escape
    // from them.
    throw py::attribute_error("Attribute '" + name + "' was not found.");
}

py::object TervaneTable::fromPandas(py::object data, py::dict types) {
    // Subclasses of DataFrame are accepted as well; -1 is an error raised by the check itself.
    const int r = PyObject_IsInstance(data.ptr(), getPyObjects().pandas.dataFrameType.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) throw BindDataException("need convert from pandas DataFrame.");
    converter::TableChecker checker(types);
    return wrapConstant(converter::createTableWithDataFrame(data, checker));
}

py::object TervaneTable::getName() const {
    // A table nobody named has none, whatever name was drawn for it.
    const krv::Table& table = tableOf(value());
    const std::string& name = table.getName();
    if (!table.hasName() || name.empty()) return py::none();
    // With "strict", a name that is not valid UTF-8 raises UnicodeDecodeError instead of coming
    // back altered.
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
    if (text == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::runtime_error("Could not allocate string object!");
    }
    return py::reinterpret_steal<py::object>(text);
}

TervaneTable& TervaneTable::share(const std::string& name, bool readonly) {
    const krv::ConstantSP& value = checkValidReference(this->value());
    // The arguments are positional: the three voids fill the places between the name and the
    // read-only flag, which must stay sixth.
    std::vector<krv::ConstantSP> args{value, new krv::String(name), krv::Expression::void_, krv::Expression::void_,
                                      krv::Expression::void_, new krv::Bool(readonly)};
    krv::Heap* heap = getCurrentHeap();
    interruptiblyInRuntimeHoldingGil([&] { return krv::OperatorImp::share(heap, args); });
    // Returning the same object lets calls be chained; under reference_internal pybind11 finds the
    // existing wrapper, so t.share("x") is t.
    return *this;
}

bool TervaneTable::isShared() const { return tableOf(value()).isShared(); }

void registerTableClass(py::module_& m) {
    // The default for types is one dict made at registration and shared by the calls that omit it,
    // so it must not be modified.
    py::class_<TervaneTable, TervaneConstant>(m, "Table")
        .def(py::init<>())
        .def("__getitem__", &TervaneTable::getItem)
        .def("__setitem__", &TervaneTable::setItem)
        .def("__iter__", &TervaneTable::getIterator)
        .def("__getattr__", &TervaneTable::getAttr)
        .def_static("from_pandas", &TervaneTable::fromPandas, py::arg("data"), py::kw_only(),
                    py::arg("types") = py::dict())
        .def("to_pandas", &TervaneTable::toPandas)
        // The rows and columns as one two-dimensional array (the columns'
        // common type, else objects), as DataFrame.to_numpy gives them.
        .def(
            "__array__",
            [](py::object self, py::object dtype, py::object copy) {
                // Both steps are looked up as Python attributes, so a subclass's own to_pandas is
                // honoured.
                return arrayProtocol(self.attr("to_pandas")().attr("to_numpy")(), dtype, copy, "Table");
            },
            py::arg("dtype") = py::none(), py::kw_only(), py::arg("copy") = py::none())
        .def_property_readonly("name", &TervaneTable::getName)
        .def_property_readonly("types", &TervaneTable::getTypes)
        .def("share", &TervaneTable::share, py::arg("name"), py::kw_only(), py::arg("readonly") = false,
             py::return_value_policy::reference_internal)
        .def_property_readonly("is_shared", &TervaneTable::isShared);
}

}  // namespace pybind_kalvero
