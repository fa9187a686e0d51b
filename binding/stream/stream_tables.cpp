// Stream tables from Python: the two factories, the StreamTable class and its
// persistence, cache-purge and property members, and the registration of the
// streaming classes.
#include <climits>

#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/type_spec.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/registration.h"
#include "krv/dictionary.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "stream/stream_classes.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Builds streaming tables from Python arguments and binds the operations that change or inspect
// them. A dict of column types is parsed into matching name and type lists, which serve either as
// the schema of a new table or as conversion hints for given data; both routes end in the same
// engine operator and return a wrapped object. The table members then line up positional engine
// arguments and run the operator through an interruptible call. Members that change the table
// return the same Python object, so calls chain, while the properties ask the engine again on each
// read.
struct ColumnTypes {
    std::vector<std::string> names;
    std::vector<converter::TypeRequest> requests;
};

// Reads the dict in its insertion order, so names[i] and requests[i] describe the same column and
// a created table follows that order. Keys go through str(), so 1 becomes the column "1", and a
// dict holding both 1 and "1" gives two entries of the same name.
ColumnTypes columnTypesOf(const py::dict& types) {
    ColumnTypes out;
    for (auto item : types) {
        out.names.push_back(py::str(item.first).cast<std::string>());
        out.requests.push_back(converter::parseTypeSpec(item.second));
    }
    return out;
}

// The INT code of a requested column type: decimal element types carry their
// scale in bits 16..30 and bit 31 set.
int streamTypeCode(const converter::TypeRequest& r) {
    // An array type is its element type plus ARRAY_TYPE_BASE, so the base is taken off first: an
    // array of decimals must be recognised as decimal too. The code returned below is still built
    // from r.type, which keeps the array part.
    const int element = r.type >= krv::ARRAY_TYPE_BASE ? r.type - krv::ARRAY_TYPE_BASE : r.type;
    if (element <= 40 && krv::Util::getCategory(static_cast<krv::DATA_TYPE>(element)) == krv::DENARY) {
        // An unset scale is encoded as 0. If a decimal type had the code 37 and scale 4, the parts
        // would be 0x80000000, 0x00040000 and 0x25, giving 0x80040025, which is negative as a
        // signed int. The type is masked to 16 bits so that it cannot spill into the scale.
        unsigned scaleBits = r.scale == converter::UNSET_SCALE ? 0u : (static_cast<unsigned>(r.scale) << 16);
        return static_cast<int>(0x80000000u | scaleBits | (static_cast<unsigned>(r.type) & 0xFFFFu));
    }
    return r.type;
}

krv::ConstantSP tableOf(const TervaneStreamingTable& st) { return checkValidReference(st.value()); }

// Stands for an argument that was not given. The engine operators take their arguments by
// position, so a gap has to be filled for the later ones to keep their place.
krv::ConstantSP voidValue() { return converter::getVoidConstant(); }

krv::ConstantSP text(const std::string& s) { return krv::ConstantSP(new krv::String(s)); }

py::object createStreamTable(const py::dict& types, IntArg<unsigned long long> second,
                             IntArg<unsigned long long> third) {
    // Both numbers end up in int elements, so they are bounded while still unsigned 64-bit;
    // 2147483648 would not fit the cast below.
    if (second.value > INT_MAX || third.value > INT_MAX)
        throw BindProgrammingException("create_stream_table: size and capacity must not exceed 2147483647.");
    ColumnTypes columns = columnTypesOf(types);
    krv::VectorSP names = krv::Util::createVector(krv::DT_STRING, 0, 0);
    krv::VectorSP codes = krv::Util::createVector(krv::DT_INT, 0, 0);
    for (size_t i = 0; i < columns.names.size(); ++i) {
        names->append(text(columns.names[i]));
        codes->append(krv::ConstantSP(new krv::Int(streamTypeCode(columns.requests[i]))));
    }
    krv::VectorSP pair = krv::Util::createVector(krv::DT_INT, 2, 2);
    pair->setForm(krv::DF_PAIR);
    // The pair takes the third argument first and the second one after it:
    // create_stream_table(types, 10, 500) stores 500 at index 0 and 10 at index 1.
    pair->setInt(0, static_cast<int>(third.value));
    pair->setInt(1, static_cast<int>(second.value));
    std::vector<krv::ConstantSP> args{pair, names, codes};
    return wrapTable(krv::OperatorImp::streamTable(getCurrentHeap(), args));
}

// The data takes one of three routes: an engine value is used as it is, a dict is converted column
// by column, and other objects go to the general converter. The requested types act only on the
// dict route, though the specs are parsed in every case.
py::object convertStreamTable(py::handle data, const py::dict& types) {
    ColumnTypes columns = columnTypesOf(types);
    krv::ConstantSP table;
    if (!converter::tryGetConstant(data, table)) {
        if (py::isinstance<py::dict>(data)) {
            // A dict of columns: each converted with its requested type.
            std::vector<std::string> names;
            std::vector<krv::ConstantSP> cols;
            for (auto item : py::reinterpret_borrow<py::dict>(data)) {
                std::string name = py::str(item.first).cast<std::string>();
                if (name.empty()) throw BindDataException("Cannot convert Table with empty column name.");
                // A column without an entry in types keeps NO_TYPE_REQUEST. The loop runs to the
                // end, so if two keys of types have the same text the last one wins; an entry that
                // names no data column has no effect.
                converter::TypeRequest request = converter::NO_TYPE_REQUEST;
                for (size_t i = 0; i < columns.names.size(); ++i)
                    if (columns.names[i] == name) request = columns.requests[i];
                names.push_back(name);
                cols.push_back(converter::Converter::toConstant(item.second, request));
            }
            table = krv::Util::createTable(names, cols);
        } else {
            table = converter::Converter::toConstant(data);
        }
    }
    // The routes above can yield something other than a table, a scalar for instance, so the form
    // is checked once here for all of them.
    if (!table || !table->isTable())
        throw BindDataException("Cannot convert " + py::str(py::type::of(data).attr("__name__")).cast<std::string>() +
                                " to Table.");
    std::vector<krv::ConstantSP> args{table};
    return wrapTable(krv::OperatorImp::streamTable(getCurrentHeap(), args));
}

krv::ConstantSP member(const krv::ConstantSP& dict, const char* key) { return dict->getMember(text(key)); }

// One engine call returns a dictionary whose members are copied into a plain record, so scalar
// figures do not follow later changes to the table. The keys must keep the engine's spelling, for
// example timeStampColumn against the field timestampColumn. Interval and retention time stay
// engine values until Python reads them.
std::shared_ptr<StreamTableProperty> readProperty(const TervaneStreamingTable& st) {
    std::vector<krv::ConstantSP> args{tableOf(st)};
    krv::Heap* heap = getCurrentHeap();
    krv::ConstantSP d = interruptiblyHoldingGil([&] { return krv::OperatorImp::getStreamTableProperty(heap, args); });
    auto p = std::make_shared<StreamTableProperty>();
    p->name = member(d, "name")->getString();
    p->shared = member(d, "shared")->getBool();
    p->persisted = member(d, "persisted")->getBool();
    p->cachePurgeEnabled = member(d, "cachePurgeEnabled")->getBool();
    p->filterColumn = member(d, "filterColumn")->getString();
    p->timestampColumn = member(d, "timeStampColumn")->getString();
    p->cacheSize = member(d, "cacheSize")->getLong();
    p->cachePurgeTimeColumn = member(d, "cachePurgeTimeColumn")->getString();
    p->cachePurgeInterval = member(d, "cachePurgeInterval");
    p->cacheRetentionTime = member(d, "cacheRetentionTime");
    p->columns = member(d, "columns")->getLong();
    p->rowsInMemory = member(d, "rowsInMemory")->getLong();
    p->totalRows = member(d, "totalRows")->getLong();
    p->memoryUsed = member(d, "memoryUsed")->getLong();
    return p;
}

std::shared_ptr<PersistenceMetaInfo> readPersistenceMeta(const TervaneStreamingTable& st) {
    std::vector<krv::ConstantSP> args{tableOf(st)};
    krv::Heap* heap = getCurrentHeap();
    krv::ConstantSP d = interruptiblyHoldingGil([&] { return krv::OperatorImp::getPersistenceMeta(heap, args); });
    auto p = std::make_shared<PersistenceMetaInfo>();
    p->sizeInMemory = member(d, "sizeInMemory")->getLong();
    p->asynWrite = member(d, "asynWrite")->getBool();
    p->totalSize = member(d, "totalSize")->getLong();
    p->compress = member(d, "compress")->getBool();
    p->memoryOffset = member(d, "memoryOffset")->getLong();
    p->sizeOnDisk = member(d, "sizeOnDisk")->getLong();
    p->retentionMinutes = member(d, "retentionMinutes")->getLong();
    p->persistenceDir = member(d, "persistenceDir")->getString();
    p->hashValue = member(d, "hashValue")->getLong();
    p->diskOffset = member(d, "diskOffset")->getLong();
    return p;
}

py::object optionalText(const std::string& s) { return s.empty() ? py::object(py::none()) : py::object(py::str(s)); }

krv::ConstantSP scalarOf(py::handle value, krv::DATA_TYPE type) {
    return converter::Converter::toScalar(value, converter::TypeRequest{type, converter::UNSET_SCALE}, true);
}

// Arguments are checked and converted before the engine is called, so a rejected one leaves the
// table as it was. The cache is bounded in one of two exclusive ways: by a non-zero cacheSize, or
// by the three purge settings together.
void enablePersistence(const TervaneStreamingTable& st, bool asynWrite, bool compress, long long cacheSize,
                       long long retentionMinutes, const std::string& flushMode, py::handle preCache,
                       py::handle timeColumn, py::handle interval, py::handle retention) {
    krv::ConstantSP preCacheArg;
    // None becomes void. A Python bool is also an int, so True passes the second test and is sent
    // as 1.
    if (preCache.is_none())
        preCacheArg = voidValue();
    else if (py::isinstance<py::int_>(preCache))
        preCacheArg = krv::ConstantSP(new krv::Long(preCache.cast<long long>()));
    else
        throw BindProgrammingException("pre_cache must be None or an int.");
    long long flushCode;
    if (flushMode == "async")
        flushCode = 0;
    else if (flushMode == "sync")
        flushCode = 1;
    else
        throw BindProgrammingException("The flush mode must be 'async' or 'sync'.");
    krv::ConstantSP cacheArg, timeArg, intervalArg, retentionArg;
    // Zero means that no size was given, which is also the Python default. A non-zero size takes
    // precedence: the purge settings are replaced by void without being checked, so
    // cache_size=1000 with only an interval is accepted and the interval ignored.
    if (cacheSize != 0) {
        cacheArg = krv::ConstantSP(new krv::Long(cacheSize));
        timeArg = intervalArg = retentionArg = voidValue();
    } else {
        cacheArg = voidValue();
        // Each test adds 0 or 1. A time column and an interval without a retention time give 2 and
        // are refused; 0 means no purge settings and 3 a full set.
        const int given = !timeColumn.is_none() + !interval.is_none() + !retention.is_none();
        if (given != 0 && given != 3)
            throw BindDataException(
                "cache_purge_time_column, cache_purge_interval, cache_retention_time must be specified at the same "
                "time.");
        if (given == 0) {
            timeArg = intervalArg = retentionArg = voidValue();
        } else {
            timeArg = scalarOf(timeColumn, krv::DT_STRING);
            intervalArg = scalarOf(interval, krv::DT_DURATION);
            retentionArg = scalarOf(retention, krv::DT_DURATION);
        }
    }
    // The operator reads these by position, and the order differs from the parameter list:
    // preCacheArg goes last, after the three purge settings.
    std::vector<krv::ConstantSP> args{tableOf(st),
                                      krv::ConstantSP(new krv::Bool(asynWrite)),
                                      krv::ConstantSP(new krv::Bool(compress)),
                                      cacheArg,
                                      krv::ConstantSP(new krv::Long(retentionMinutes)),
                                      krv::ConstantSP(new krv::Long(flushCode)),
                                      timeArg,
                                      intervalArg,
                                      retentionArg,
                                      preCacheArg};
    krv::Heap* heap = getCurrentHeap();
    interruptiblyInRuntimeHoldingGil([&] { return krv::OperatorImp::enableTablePersistence(heap, args); });
}

// The argument list varies in length: cache_size=100000 sends the table and the size, while 0
// sends the table, a void in place of the size and the three purge values. Those three go through
// scalarOf before the size is looked at, even when they are not sent.
void enableCachePurge(const TervaneStreamingTable& st, long long cacheSize, py::handle timeColumn,
                      py::handle interval, py::handle retention) {
    krv::ConstantSP timeArg = scalarOf(timeColumn, krv::DT_STRING);
    krv::ConstantSP intervalArg = scalarOf(interval, krv::DT_DURATION);
    krv::ConstantSP retentionArg = scalarOf(retention, krv::DT_DURATION);
    std::vector<krv::ConstantSP> args{tableOf(st)};
    if (cacheSize != 0) {
        args.push_back(krv::ConstantSP(new krv::Long(cacheSize)));
    } else {
        args.push_back(voidValue());
        args.push_back(timeArg);
        args.push_back(intervalArg);
        args.push_back(retentionArg);
    }
    krv::Heap* heap = getCurrentHeap();
    interruptiblyInRuntimeHoldingGil([&] { return krv::OperatorImp::enableTableCachePurge(heap, args); });
}

using TableOperator = krv::ConstantSP (*)(krv::Heap*, std::vector<krv::ConstantSP>&);

// A member that makes one host call over [table] (and the name) and returns the object.
template <TableOperator Op>
py::object onTable(py::object self) {
    // The operator is a template parameter, so each instantiation is a plain function that
    // pybind11 can bind directly, without captured state. The vector needs a name because the
    // operators take it by non-const reference.
    std::vector<krv::ConstantSP> args{tableOf(self.cast<const TervaneStreamingTable&>())};
    krv::Heap* heap = getCurrentHeap();
    interruptiblyInRuntimeHoldingGil([&] { return Op(heap, args); });
    // The operator's result is dropped and the object passed in is returned, which allows
    // t.set_filter_column("sym").disable_persistence().
    return self;
}

template <TableOperator Op>
py::object onTableWithName(py::object self, const std::string& name) {
    std::vector<krv::ConstantSP> args{tableOf(self.cast<const TervaneStreamingTable&>()), text(name)};
    krv::Heap* heap = getCurrentHeap();
    interruptiblyInRuntimeHoldingGil([&] { return Op(heap, args); });
    return self;
}

py::object durationObject(const krv::ConstantSP& value) { return wrapScalar(value); }

}  // namespace

std::string TervaneStreamingTable::OperatorRepr() const { return OperatorStr(); }

void registerStreamTableFunctions(py::module_& m) {
    m.def("convert_stream_table", &convertStreamTable);
    m.def("create_stream_table", &createStreamTable);
}

void registerStreamTableRecords(py::module_& m) {
    // Python holds these records through the shared_ptr that readProperty creates, so the holder
    // type named here has to match it. The persisted flag and the timestamp and filter columns are
    // offered on StreamTable instead.
    py::class_<StreamTableProperty, std::shared_ptr<StreamTableProperty>>(m, "StreamTableInfo")
        .def_property_readonly("cache_size", [](const StreamTableProperty& p) { return p.cacheSize; })
        .def_property_readonly("cache_purge_time_column",
                               [](const StreamTableProperty& p) { return optionalText(p.cachePurgeTimeColumn); })
        .def_property_readonly("cache_purge_interval",
                               [](const StreamTableProperty& p) { return durationObject(p.cachePurgeInterval); })
        .def_property_readonly("cache_retention_time",
                               [](const StreamTableProperty& p) { return durationObject(p.cacheRetentionTime); })
        .def_property_readonly("rows_in_memory", [](const StreamTableProperty& p) { return p.rowsInMemory; })
        .def_property_readonly("total_rows", [](const StreamTableProperty& p) { return p.totalRows; })
        .def_property_readonly("memory_used", [](const StreamTableProperty& p) { return p.memoryUsed; });
    py::class_<PersistenceMetaInfo, std::shared_ptr<PersistenceMetaInfo>>(m, "PersistenceMetaInfo")
        .def_property_readonly("size_in_memory", [](const PersistenceMetaInfo& p) { return p.sizeInMemory; })
        .def_property_readonly("asyn_write", [](const PersistenceMetaInfo& p) { return p.asynWrite; })
        .def_property_readonly("total_size", [](const PersistenceMetaInfo& p) { return p.totalSize; })
        .def_property_readonly("compress", [](const PersistenceMetaInfo& p) { return p.compress; })
        .def_property_readonly("memory_offset", [](const PersistenceMetaInfo& p) { return p.memoryOffset; })
        .def_property_readonly("retention_minutes", [](const PersistenceMetaInfo& p) { return p.retentionMinutes; })
        .def_property_readonly("persistence_dir", [](const PersistenceMetaInfo& p) { return py::str(p.persistenceDir); })
        .def_property_readonly("hash_value", [](const PersistenceMetaInfo& p) { return p.hashValue; })
        .def_property_readonly("disk_offset", [](const PersistenceMetaInfo& p) { return p.diskOffset; });
}

void registerStreamTableClass(py::module_& m) {
    // TervaneTable must already be registered with pybind11 when this runs, since naming an
    // unregistered base class raises an error at import.
    py::class_<TervaneStreamingTable, TervaneTable>(m, "StreamTable")
        .def(
            "subscribe",
            [](const TervaneStreamingTable& st, const std::string& actionName, py::object handler, py::kwargs kwargs) {
                // fromTable returns a raw pointer it has given up, and take_ownership makes Python
                // responsible for deleting it. Nothing is subscribed until submit is called on the
                // helper.
                return TervaneSubscribeHelper::fromTable(tableOf(st), actionName, handler, kwargs);
            },
            py::arg("action_name"), py::arg("handler"), py::return_value_policy::take_ownership)
        .def(
            "enable_persistence",
            [](py::object self, bool asynWrite, bool compress, long long cacheSize, long long retentionMinutes,
               const std::string& flushMode, py::object preCache, py::object timeColumn, py::object interval,
               py::object retention) {
                // A bare enable_persistence() has cache_size 0 and no purge settings, so void is
                // sent for all four; the default retention of 1440 minutes is one day.
                enablePersistence(self.cast<const TervaneStreamingTable&>(), asynWrite, compress, cacheSize,
                                  retentionMinutes, flushMode, preCache, timeColumn, interval, retention);
                return self;
            },
            py::kw_only(), py::arg("asyn_write") = true, py::arg("compress") = true, py::arg("cache_size") = 0,
            py::arg("retention_minutes") = 1440, py::arg("flush_mode") = "async", py::arg("pre_cache") = py::none(),
            py::arg("cache_purge_time_column") = py::none(), py::arg("cache_purge_interval") = py::none(),
            py::arg("cache_retention_time") = py::none())
        .def(
            "enable_cache_purge",
            [](py::object self, long long cacheSize, py::object timeColumn, py::object interval, py::object retention) {
                enableCachePurge(self.cast<const TervaneStreamingTable&>(), cacheSize, timeColumn, interval, retention);
                return self;
            },
            py::kw_only(), py::arg("cache_size") = 0, py::arg("cache_purge_time_column") = py::none(),
            py::arg("cache_purge_interval") = py::none(), py::arg("cache_retention_time") = py::none())
        .def("disable_persistence", &onTable<&krv::OperatorImp::disableTablePersistence>)
        .def("clear_persistence", &onTable<&krv::OperatorImp::clearTablePersistence>)
        .def("set_timestamp_column", &onTableWithName<&krv::OperatorImp::setStreamTableTimestamp>, py::arg("name"))
        .def("set_filter_column", &onTableWithName<&krv::OperatorImp::setStreamTableFilterColumn>, py::arg("name"))
        .def_property_readonly("is_persisted",
                               [](const TervaneStreamingTable& st) { return readProperty(st)->persisted; })
        .def_property_readonly("is_cache_purge",
                               [](const TervaneStreamingTable& st) { return readProperty(st)->cachePurgeEnabled; })
        .def_property_readonly("persistence_meta", &readPersistenceMeta)
        .def_property_readonly("info", &readProperty)
        .def_property_readonly("timestamp_column",
                               [](const TervaneStreamingTable& st) { return optionalText(readProperty(st)->timestampColumn); })
        .def_property_readonly("filter_column",
                               [](const TervaneStreamingTable& st) { return optionalText(readProperty(st)->filterColumn); });
}

// The functions can be defined before the classes they return, because pybind11 looks up the class
// when a call returns its result, not at definition.
void registerStreamTables(py::module_& m) {
    registerStreamTableFunctions(m);
    registerSubscribeFunctions(m);
    registerStreamTableRecords(m);
    registerStreamTableClass(m);
    registerSubscriptionClasses(m);
}

}  // namespace pybind_kalvero
