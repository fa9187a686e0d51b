// The storage classes: StorageType, OLTPConnectionImpl (a connection that
// owns an embedded OLTP database and runs scripts in its connection's
// session), then the catalog classes.
#include <memory>

#include "convert/type_spec.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/runtime_runs.h"
#include "krv/oltp.h"
#include "storage/catalog_connection.h"
#include "storage/storage_types.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

const char* SECONDARY_SHAPE = "secondary must be like [(True, 'a'), (False, ['b', 'c'])].";

// A str gives one name; a list one name per item; anything else is refused with `message`.
std::vector<std::string> toStringVector(const py::handle& obj, const char* message) {
    if (py::isinstance<py::str>(obj)) return {obj.cast<std::string>()};
    if (!py::isinstance<py::list>(obj)) throw BindProgrammingException(message);
    std::vector<std::string> names;
    for (py::handle item : obj) names.push_back(item.cast<std::string>());
    return names;
}

// Every call of an OLTP connection, opening one among them, runs as a run of
// the runtime (asRuntimeRun): while the runtime is stopped it is refused as
// it starts, before it has read an argument or touched the database.
class OLTPConnection : public BaseConnection {
public:
    OLTPConnection() : BaseConnection(krv::SmartPointer<krv::Session>()) {}
    // The engine connection goes first, then the database, then (in the
    // base) the session reference.
    ~OLTPConnection() override {
        connection_.reset();
        db_.reset();
    }

    static std::shared_ptr<OLTPConnection> connect(const std::string& path, py::dict options) {
        return asRuntimeRun([&] { return open(path, options); });
    }

    void beginTransaction() {
        asRuntimeRun([&] { connection_->beginTransaction(); });
    }
    bool checkTransaction() {
        return asRuntimeRun([&] { return connection_->isInActiveTransactionContext(); });
    }
    void commit() {
        asRuntimeRun([&] { connection_->commit(); });
    }
    void rollback() {
        asRuntimeRun([&] { connection_->rollback(); });
    }
    py::object createTable(const std::string& name, py::kwargs kwargs) {
        return asRuntimeRun([&] { return makeTable(name, kwargs); });
    }
    void dropTable(const std::string& name) {
        asRuntimeRun([&] { connection_->dropTable(name); });
    }
    py::object listTable() {
        return asRuntimeRun([&] { return tableNames(); });
    }
    bool existsTable(const std::string& name) {
        return asRuntimeRun([&] { return hasTable(name); });
    }
    py::object getTable(const std::string& name) {
        return asRuntimeRun([&] {
            if (!hasTable(name)) throw BindOperationalException("Table '" + name + "' does not exist.");
            return wrapConstant(connection_->execute("objByName(`" + name + ")"));
        });
    }

private:
    static std::shared_ptr<OLTPConnection> open(const std::string& path, py::dict options) {
        krv::oltp::DBOption option;
        option.readOnly = options["readOnly"].cast<bool>();
        option.enableWAL = options["enableWAL"].cast<bool>();
        option.syncOnTxnCommit = options["syncOnTxnCommit"].cast<bool>();
        option.enableCheckpoint = options["enableCheckpoint"].cast<bool>();
        option.checkpointThreshold = options["checkpointThreshold"].cast<uint64_t>();
        option.checkpointInterval = options["checkpointInterval"].cast<uint64_t>();
        auto conn = std::make_shared<OLTPConnection>();
        conn->db_ = std::make_shared<krv::oltp::DB>(path, option);
        conn->connection_ = std::make_shared<krv::oltp::Connection>(*conn->db_);
        conn->engineSession_ = conn->connection_->getCurrentSession();
        return conn;
    }

    py::object makeTable(const std::string& name, py::kwargs kwargs) {
        py::object types = kwargs["types"];
        if (!py::isinstance<py::dict>(types)) types = py::dict(types);
        std::vector<krv::ColumnDesc> columns;
        for (auto item : types.cast<py::dict>()) {
            converter::TypeRequest request = converter::parseTypeSpec(item.second);
            columns.push_back(krv::ColumnDesc{item.first.cast<std::string>(), "", request.type, request.scale});
        }
        std::vector<std::string> primary =
            toStringVector(kwargs["primary"], "Param primary must be a str or a list of str");
        py::object secondary = kwargs["secondary"];
        std::vector<krv::oltp::SecondaryKey> keys;
        keys.reserve(py::len(secondary));
        // Only a list or a tuple is read as a list of keys (never a str or a dict).
        if (!py::isinstance<py::list>(secondary) && !py::isinstance<py::tuple>(secondary))
            throw BindProgrammingException(SECONDARY_SHAPE);
        for (py::handle item : secondary) {
            if ((!py::isinstance<py::list>(item) && !py::isinstance<py::tuple>(item)) || py::len(item) != 2)
                throw BindProgrammingException(SECONDARY_SHAPE);
            py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
            std::vector<std::string> names = toStringVector(pair[1], SECONDARY_SHAPE);
            keys.emplace_back(pair[0].cast<bool>(), std::move(names));
        }
        connection_->createTable(name, columns, primary, keys);
        // Table names are identifiers (the engine refuses others), so the
        // name cannot break out of the symbol literal.
        return wrapConstant(connection_->execute("objByName(`" + name + ")"));
    }

    py::object tableNames() {
        py::list names;
        for (const std::string& n : connection_->listAllTable()) {
            PyObject* s = PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), "strict");
            if (!s) throw py::error_already_set();
            names.append(py::reinterpret_steal<py::object>(s));
        }
        return std::move(names);
    }

    bool hasTable(const std::string& name) {
        for (const std::string& n : connection_->listAllTable())
            if (n == name) return true;
        return false;
    }

    std::shared_ptr<krv::oltp::Connection> connection_;
    std::shared_ptr<krv::oltp::DB> db_;
};

}  // namespace

void registerOltpCatalog(py::module_& m) {
    py::enum_<STORAGE_ENGINE_TYPE>(m, "StorageType")
        .value("OLAP", OLAP)
        .value("OLTP", OLTP)
        .value("TSDB", TSDB)
        .value("PKEY", PKEY)
        .export_values();

    py::class_<OLTPConnection, BaseConnection, std::shared_ptr<OLTPConnection>>(m, "OLTPConnectionImpl")
        .def_static("connect", &OLTPConnection::connect)
        .def("begin_transaction", &OLTPConnection::beginTransaction)
        .def("check_transaction", &OLTPConnection::checkTransaction)
        .def("commit", &OLTPConnection::commit)
        .def("rollback", &OLTPConnection::rollback)
        .def("create_table", &OLTPConnection::createTable)
        .def("drop_table", &OLTPConnection::dropTable)
        .def("list_table", &OLTPConnection::listTable)
        .def("exists_table", &OLTPConnection::existsTable)
        .def("get_table", &OLTPConnection::getTable);

    registerCatalogClasses(m);
}

}  // namespace pybind_kalvero
