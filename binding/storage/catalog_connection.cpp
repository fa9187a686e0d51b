// CatalogConnectionImpl: a connection over a session whose default catalog
// is set, listing, creating, opening and dropping the catalog's schemas.
// SchemaImpl: one schema's database handle, with its tables. Every operation
// runs engine script text or engine functions by name in the session.
#include "storage/catalog_connection.h"

#include <memory>
#include <string>
#include <vector>

#include "convert/converter.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "krv/catalog.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "session/session.h"
#include "storage/storage_types.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

const char* CURRENT_CATALOG = "getCurrentCatalog()";
// The keyword arguments of create_schema, in the order they are read.
const char* const SCHEMA_KEYWORDS[] = {"url", "engine", "partition_type", "partition_scheme", "locations", "atomic"};
const char* SCHEMA_LIST = "def (catalog) {return exec schema from getSchemaByCatalog(catalog)}";
const char* SCHEMA_URL = "def (catalog, schema) {return exec dbUrl from getSchemaByCatalog(catalog) where schema=schema}";

// The catalog's engine calls run as a Session's do: without the GIL, and a
// Ctrl-C ends their waits with nothing applied.
krv::ConstantSP callByName(const EngineSession& session, const std::string& name, std::vector<krv::ConstantSP> args) {
    return interruptiblyInRuntime([&] { return krv::KalveroLib::execute(session, name, args); });
}

krv::ConstantSP text(const std::string& s) { return new krv::String(s); }

// Element i of a vector of names (a scalar counts as one element).
std::vector<std::string> readNames(const krv::ConstantSP& value) {
    std::vector<std::string> names;
    if (!value) return names;
    if (value->isScalar()) {
        names.push_back(value->getString());
        return names;
    }
    for (krv::INDEX i = 0; i < value->size(); ++i) names.push_back(value->getString(i));
    return names;
}

py::list toPyList(const std::vector<std::string>& names) {
    py::list out;
    for (const std::string& n : names) {
        PyObject* s = PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), "strict");
        if (!s) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(s));
    }
    return out;
}

// Runs a function text and calls the function it gives with `args`.
krv::ConstantSP callFunctionText(const EngineSession& session, const char* script, std::vector<krv::ConstantSP> args) {
    return interruptiblyInRuntime([&] {
        krv::ConstantSP fn = krv::KalveroLib::execute(session, script);
        auto* def = dynamic_cast<krv::FunctionDef*>(fn.get());
        if (!def) throw BindOperationalException(std::string("The script did not give a function: ") + script);
        return def->call(session->getHeap(), args);
    });
}

}  // namespace

// Outside the unnamed namespace: the binding's casters name it (core/casters.h).
class CatalogSchema {
public:
    CatalogSchema(krv::ConstantSP handle, EngineSession session)
        : handle_(std::move(handle)), session_(std::move(session)) {}

    py::object createPartitionedTable(py::args args) { return createTable("createPartitionedTable", args); }
    py::object createDimensionTable(py::args args) { return createTable("createDimensionTable", args); }

    py::object listTable() { return toPyList(tables()); }

    bool existsTable(const std::string& name) {
        for (const std::string& t : tables())
            if (t == name) return true;
        return false;
    }

    void dropTable(const std::string& name) { callByName(session_, "dropTable", {handle_, text(name)}); }

    void truncateTable(const std::string& name) {
        callByName(session_, "truncate", {text(systemHandle().getDatabasePath()), text(name)});
    }

    py::object getTable(const std::string& name) {
        return wrapTable(callByName(session_, "loadTable", {handle_, text(name)}));
    }

    STORAGE_ENGINE_TYPE getEngineType() {
        const krv::DomainSP& domain = systemHandle().getDomain();
        if (!domain) throw BindOperationalException("The database handle has no partition domain.");
        return static_cast<STORAGE_ENGINE_TYPE>(domain->getEngineType());
    }

    py::object getHandle() { return wrapConstant(handle_); }

private:
    std::vector<std::string> tables() { return readNames(callByName(session_, "getTables", {handle_})); }

    const krv::SystemHandle& systemHandle() const {
        auto* handle = dynamic_cast<krv::SystemHandle*>(handle_.get());
        if (!handle) throw BindOperationalException("The schema holds no database handle.");
        return *handle;
    }

    // The first argument is a template: the new table takes its columns and
    // their types, never its rows. It is converted once here (the engine
    // value goes on in its place); when it has rows, a warning after the
    // table is made says they are not in it and how to append them.
    py::object createTable(const char* name, py::args args) {
        py::list items;
        items.append(wrapConstant(handle_));
        krv::INDEX templateRows = 0;
        for (size_t i = 0; i < args.size(); ++i) {
            if (i > 0) {
                items.append(args[i]);
                continue;
            }
            krv::ConstantSP templ = converter::Converter::toConstant(args[0]);
            if (templ && templ->isTable()) templateRows = templ->rows();
            items.append(wrapConstant(templ));
        }
        py::object table = callInSession(session_, name, py::tuple(items));
        if (templateRows > 0) warnTemplateRows(name, templateRows);
        return table;
    }

    static void warnTemplateRows(const char* function, krv::INDEX rows) {
        const std::string method = std::string(function) == "createPartitionedTable" ? "create_partitioned_table"
                                                                                     : "create_dimension_table";
        const std::string message =
            method + ": the " + std::to_string(rows) + (rows == 1 ? " row of the template is" : " rows of the template are") +
            " not stored; the new table takes only its columns and their types. Append the rows to the table it "
            "returns: tableInsert(table, rows) (from Python, _tervanecpp._tableInsert(table, frame)).";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
    }

    krv::ConstantSP handle_;
    EngineSession session_;
};

namespace {

class CatalogConnection : public BaseConnection {
public:
    explicit CatalogConnection(EngineSession session) : BaseConnection(std::move(session)) {}

    static std::shared_ptr<CatalogConnection> connect(const std::string& catalog) {
        EngineSession session = krv::KalveroLib::createSession();
        if (!callByName(session, "existsCatalog", {text(catalog)})->getBool())
            throw BindOperationalException("The catalog [" + catalog + "] does not exist.");
        callByName(session, "setDefaultCatalog", {text(catalog)});
        return std::make_shared<CatalogConnection>(session);
    }

    py::object createSchema(py::kwargs kwargs) {
        checkSchemaKeywords(kwargs);
        std::vector<py::object> given;
        for (const char* key : SCHEMA_KEYWORDS) given.push_back(kwargs[key]);
        std::vector<krv::ConstantSP> values;
        for (const py::object& v : given) values.push_back(converter::Converter::toConstant(v));
        const krv::ConstantSP& url = values[0];
        krv::ConstantSP catalog = currentCatalog();
        std::string path = "dfs://__" + catalog->getString() + "_" + url->getString() + "_" +
                           std::to_string(krv::Util::getEpochTime()) + "__";
        krv::ConstantSP handle =
            callByName(engineSession_, "database", {text(path), values[2], values[3], values[4], values[1], values[5]});
        try {
            callByName(engineSession_, "createSchema", {catalog, text(path), url});
        } catch (...) {
            // No database is left behind without a schema pointing at it.
            try {
                callByName(engineSession_, "dropDatabase", {text(path)});
            } catch (...) {
            }
            throw;
        }
        return py::cast(CatalogSchema(handle, engineSession_));
    }

    py::object listSchema() { return toPyList(schemaNames()); }

    bool existsSchema(const std::string& name) {
        for (const std::string& s : schemaNames())
            if (s == name) return true;
        return false;
    }

    void dropSchema(const std::string& name) { callByName(engineSession_, "dropDatabase", {text(schemaUrl(name))}); }

    py::object getSchema(const std::string& name) {
        krv::ConstantSP handle = callByName(engineSession_, "database", {text(schemaUrl(name))});
        return py::cast(CatalogSchema(handle, engineSession_));
    }

private:
    // Every keyword is required (None gives the engine's default where it has
    // one); a missing one raises KeyError and an unknown one ProgrammingError,
    // each naming them all, before anything is run.
    static void checkSchemaKeywords(const py::kwargs& kwargs) {
        std::vector<std::string> missing, unknown;
        for (const char* key : SCHEMA_KEYWORDS)
            if (!kwargs.contains(key)) missing.emplace_back(key);
        for (const auto& item : kwargs) {
            std::string key = py::str(item.first);
            bool known = false;
            for (const char* k : SCHEMA_KEYWORDS) known = known || key == k;
            if (!known) unknown.push_back(key);
        }
        if (missing.empty() && unknown.empty()) return;
        std::string message = "create_schema ";
        if (!missing.empty()) message += "is missing the keyword argument" + listOf(missing);
        if (!unknown.empty())
            message += std::string(missing.empty() ? "" : " and ") + "does not take the keyword argument" + listOf(unknown);
        message +=
            ". It takes url (the schema's name), engine (\"OLAP\", \"TSDB\", \"PKEY\" or \"OLTP\"; None for "
            "OLAP), partition_type (\"VALUE\", \"RANGE\", \"HASH\", \"LIST\", \"COMPO\" or \"SEQ\"), "
            "partition_scheme, locations (None) and atomic (\"TRANS\" or \"CHUNK\"; None for TRANS), all six by "
            "keyword.";
        if (!missing.empty()) throw py::key_error(message);
        throw BindProgrammingException(message);
    }

    // "s a, b and c" for several names, " a" for one.
    static std::string listOf(const std::vector<std::string>& names) {
        std::string out = names.size() > 1 ? "s " : " ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
            out += names[i];
        }
        return out;
    }

    krv::ConstantSP currentCatalog() {
        return interruptiblyInRuntime([&] { return krv::KalveroLib::execute(engineSession_, CURRENT_CATALOG); });
    }

    std::vector<std::string> schemaNames() {
        return readNames(callFunctionText(engineSession_, SCHEMA_LIST, {currentCatalog()}));
    }

    // The first database url of the schema; OperationalError when it has none.
    std::string schemaUrl(const std::string& name) {
        krv::ConstantSP catalog = currentCatalog();
        std::vector<std::string> urls = readNames(callFunctionText(engineSession_, SCHEMA_URL, {catalog, text(name)}));
        if (urls.empty())
            throw BindOperationalException("The schema [" + name + "] does not exist in catalog [" +
                                           catalog->getString() + "].");
        return urls[0];
    }
};

}  // namespace

void registerCatalogClasses(py::module_& m) {
    py::class_<CatalogConnection, BaseConnection, std::shared_ptr<CatalogConnection>>(m, "CatalogConnectionImpl")
        .def_static("connect", &CatalogConnection::connect)
        .def("create_schema", &CatalogConnection::createSchema)
        .def("list_schema", &CatalogConnection::listSchema)
        .def("exists_schema", &CatalogConnection::existsSchema)
        .def("drop_schema", &CatalogConnection::dropSchema)
        .def("get_schema", &CatalogConnection::getSchema);

    py::class_<CatalogSchema>(m, "SchemaImpl")
        .def("create_partitioned_table", &CatalogSchema::createPartitionedTable)
        .def("create_dimension_table", &CatalogSchema::createDimensionTable)
        .def("list_table", &CatalogSchema::listTable)
        .def("exists_table", &CatalogSchema::existsTable)
        .def("drop_table", &CatalogSchema::dropTable)
        .def("truncate_table", &CatalogSchema::truncateTable)
        .def("get_table", &CatalogSchema::getTable)
        .def("get_engine_type", &CatalogSchema::getEngineType)
        .def("get_handle", &CatalogSchema::getHandle);
}

}  // namespace pybind_kalvero
