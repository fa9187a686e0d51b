// Subscriptions from Python: the SubscriptionHelper factories and setters,
// Topic, TopicInfo and SubscriptionStat.
#include <cmath>

#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/runtime.h"
#include "krv/dictionary.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "session/python_function.h"
#include "stream/stream_classes.h"
#include "values/function_objects.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Collects the settings of one subscription, submits them to the engine and hands back a topic
// through which Python can inspect or end it. A helper starts from a shared table or from a
// connection and table name, is adjusted by keyword options or chained setters, and subscribes
// nothing until submit. The resulting topic remembers the runtime stop count it was made under, so
// that after a stop its statistics, processed offset and unsubscribe are refused instead of
// reaching a later subscription of the same name.
krv::ConstantSP text(const std::string& s) { return krv::ConstantSP(new krv::String(s)); }

// Bytes that are not valid UTF-8 raise UnicodeDecodeError in Python instead of being replaced. The
// decoder returns a new reference, which steal takes over without a further increment; borrowing
// it would leak the string.
py::str strictText(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Fills the fields in order, so "n1/trades/act" gives alias n1, table trades and action act. A
// shorter list leaves the remaining fields at their defaults, and parts after the third are
// dropped. The run is not set here; submit stamps it.
TervaneTopic topicFromParts(const std::vector<std::string>& parts) {
    TervaneTopic t;
    if (parts.size() >= 1) t.nodeAlias = parts[0];
    if (parts.size() >= 2) t.tableName = parts[1];
    if (parts.size() >= 3) t.actionName = parts[2];
    return t;
}

}  // namespace

// ---- Topic --------------------------------------------------------------------------------------

void TervaneTopic::fillNodeAlias() {
    // The field hides the namespace variable of the same name, hence the qualified one. An alias
    // already present is kept, and while the node has none the field stays empty for a later call
    // to fill.
    if (nodeAlias.empty() && !pybind_kalvero::nodeAlias.empty()) nodeAlias = pybind_kalvero::nodeAlias;
}

void TervaneTopic::checkCurrentRun() const {
    // A negative run skips the check, and the sign is tested first because -1 cast to unsigned
    // would not match a real count. A topic stamped with 2 is refused once the counter has reached
    // 3.
    if (run >= 0 && static_cast<unsigned long long>(run) != runtimeStops.load(std::memory_order_acquire))
        throw BindProgrammingException("The subscription " + toString() +
                                       " ended when the runtime was stopped; subscribe again.");
}

// Gives "n1/trades/act" in full; with neither node nor action the result is "<local>/trades",
// without a trailing slash. The stat look-up and the offset calls use this text as their key, so
// its format must agree with the engine's.
std::string TervaneTopic::toString(const std::string& node, const std::string& table, const std::string& action) {
    std::string out = (node.empty() ? std::string("<local>") : node) + "/" + table;
    if (!action.empty()) out += "/" + action;
    return out;
}

TervaneTopic TervaneTopic::getWithTopic(const std::string& topic) { return topicFromParts(krv::Util::split(topic, '/')); }

krv::ConstantSP TervaneSubscribeStat::member(const char* key) const { return row->getMember(text(key)); }

// ---- SubscriptionHelper ------------------------------------------------------------------------------

long long TervaneSubscribeHelper::throttleOf(double seconds) {
    // 2^63 is the first double beyond the int64 range.
    if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 || seconds < -9223372036854775808.0)
        throw BindProgrammingException("throttle must be a finite number within the 64-bit integer range.");
    // Cuts the fraction toward zero: 1.9 becomes 1 and 0.5 becomes 0. The range test has to come
    // first, as converting an out-of-range double to an integer is undefined in C++. The lower
    // bound, -2^63, is exactly representable and is let through.
    return static_cast<long long>(std::trunc(seconds));
}

// Tries an engine function, then a table, then a Python callable. The first two are passed on as
// the engine values they hold; only a callable is wrapped in a new function definition.
krv::ConstantSP TervaneSubscribeHelper::checkHandler(py::handle handler) {
    if (py::isinstance<TervaneFunctionDef>(handler)) return checkValidReference(handler.cast<const TervaneFunctionDef&>().value());
    if (py::isinstance<TervaneTable>(handler)) return checkValidReference(handler.cast<const TervaneTable&>().value());
    if (!PyCallable_Check(handler.ptr()))
        throw py::type_error("Object of type '" + py::str(py::type::of(handler).attr("__name__")).cast<std::string>() +
                             "' is not an instance of 'function'");
    // reinterpret_borrow does no type check, so the callable test above must come first. The
    // temporary wrapper is freed on return; the result is returned by value, so the smart pointer
    // is copied before that happens.
    std::unique_ptr<TervaneFunctionDef> def(
        functionDefFromCallable(py::reinterpret_borrow<py::function>(handler), "<lambda>", false));
    return def->value();
}

// Stores the filter in the helper, for both setOptions and the filter setter. None clears an
// earlier filter by storing void. A value of an unsupported type throws and leaves the previous
// filter in place.
void TervaneSubscribeHelper::checkFilter(py::handle value) {
    krv::ConstantSP v;
    if (value.is_none()) {
        filter = converter::getVoidConstant();
    } else if (py::isinstance<TervaneConstant>(value)) {
        filter = checkValidReference(value.cast<const TervaneConstant&>().value());
    } else if (py::isinstance<py::str>(value)) {
        filter = text(value.cast<std::string>());
    } else {
        throw BindProgrammingException("Invalid filter.");
    }
}

// Options are applied one by one in dict order, so a failed cast stops half-way with the earlier
// ones set. The factories hold the helper in a unique_ptr until this returns, so a half-set one is
// destroyed and does not reach Python.
void TervaneSubscribeHelper::setOptions(const py::dict& options) {
    for (auto item : options) {
        const std::string key = py::str(item.first).cast<std::string>();
        py::handle v = item.second;
        if (key == "offset") offset = v.cast<long long>();
        else if (key == "msg_as_table") msgAsTable = v.cast<bool>();
        else if (key == "batch_size") batchSize = v.cast<long long>();
        else if (key == "throttle") throttle = throttleOf(v.cast<double>());
        else if (key == "hash") hash = v.cast<long long>();
        else if (key == "reconnect") reconnect = v.cast<bool>();
        else if (key == "filter") checkFilter(v);
        else if (key == "persist_offset") persistOffset = v.cast<bool>();
        else if (key == "time_trigger") timeTrigger = v.cast<bool>();
        else if (key == "handler_need_msg_id") handlerNeedMsgId = v.cast<long long>() != 0;
    }
}

TervaneSubscribeHelper* TervaneSubscribeHelper::fromTable(const krv::ConstantSP& table, const std::string& actionName,
                                                          py::handle handler, const py::dict& options) {
    // The null test covers subscribe_impl_with_table, which does not check whether its argument
    // gave an engine value. The order matters: the cast to Table is valid only once isTable has
    // held.
    if (!table || !table->isTable() || !static_cast<krv::Table*>(table.get())->isShared())
        throw BindProgrammingException("Must subscribe shared streaming table.");
    krv::ConstantSP h = checkHandler(handler);
    std::unique_ptr<TervaneSubscribeHelper> helper(new TervaneSubscribeHelper());
    // On this route the server is void and tableName is not set, which makes submit take the name
    // from the table itself.
    helper->server = converter::getVoidConstant();
    helper->table = table.staticCast<krv::Table>();
    helper->actionName = actionName;
    helper->handler = h;
    // Set before the options are applied, so that an omitted filter is sent as void and a given
    // one is not overwritten.
    helper->filter = converter::getVoidConstant();
    helper->setOptions(options);
    return helper.release();
}

// Sets tableName and leaves table unset, the reverse of fromTable. An empty name is therefore not
// noticed here but in submit.
TervaneSubscribeHelper* TervaneSubscribeHelper::fromConnection(py::handle server, const std::string& tableName,
                                                               const std::string& actionName, py::handle handler,
                                                               const py::dict& options) {
    krv::ConstantSP h = checkHandler(handler);
    std::unique_ptr<TervaneSubscribeHelper> helper(new TervaneSubscribeHelper());
    helper->server = converter::Converter::toConstant(server);
    helper->tableName = tableName;
    helper->actionName = actionName;
    helper->handler = h;
    helper->filter = converter::getVoidConstant();
    helper->setOptions(options);
    return helper.release();
}

// Turns the settings into positional engine arguments and subscribes. The helper is not used up or
// changed, so a second call sends another request.
TervaneTopic TervaneSubscribeHelper::submit() const {
    krv::Heap* heap = getCurrentHeap();
    std::string name = tableName;
    // An explicit name wins; otherwise it is read from the table at submit time. With neither,
    // this throws before the engine is called.
    if (name.empty()) {
        if (!table) throw BindProgrammingException("The table name of a subscription must not be empty.");
        name = static_cast<krv::Table*>(table.get())->getName();
    }
    // The engine reads these by position, so their order must not change. The void before userId
    // fills a position that the helper has no setting for. The throttle is kept as a whole number
    // but sent as a double.
    std::vector<krv::ConstantSP> args{server,
                                      text(name),
                                      text(actionName),
                                      krv::ConstantSP(new krv::Long(offset)),
                                      handler,
                                      krv::ConstantSP(new krv::Bool(msgAsTable)),
                                      krv::ConstantSP(new krv::Long(batchSize)),
                                      krv::ConstantSP(new krv::Double(static_cast<double>(throttle))),
                                      krv::ConstantSP(new krv::Long(hash)),
                                      krv::ConstantSP(new krv::Bool(reconnect)),
                                      filter,
                                      krv::ConstantSP(new krv::Bool(persistOffset)),
                                      krv::ConstantSP(new krv::Bool(timeTrigger)),
                                      krv::ConstantSP(new krv::Bool(handlerNeedMsgId)),
                                      converter::getVoidConstant(),
                                      text(userId),
                                      text(password),
                                      krv::ConstantSP(new krv::Bool(udp))};
    // Read before subscribing: a stop in between makes the topic stale, never
    // a stale one current.
    const unsigned long long run = runtimeStops.load(std::memory_order_acquire);
    krv::ConstantSP result;
    {
        // Without the GIL: the subscription manager's lock and the table's
        // are taken in there, and a thread holding either may need the GIL.
        result = interruptiblyInRuntime([&] { return krv::OperatorImp::subscribeTable(heap, args); });
    }
    TervaneTopic topic = topicFromParts(krv::Util::split(result->getString(), '/'));
    topic.run = static_cast<long long>(run);
    return topic;
}

// ---- registration ---------------------------------------------------------------------------------

void registerSubscribeFunctions(py::module_& m) {
    m.def(
        "subscribe_impl_with_conn",
        [](py::object server, const std::string& tableName, const std::string& actionName, py::object handler,
           py::kwargs kwargs) {
            return TervaneSubscribeHelper::fromConnection(server, tableName, actionName, handler, kwargs);
        },
        py::return_value_policy::take_ownership);
    m.def(
        "subscribe_impl_with_table",
        [](py::object table, const std::string& actionName, py::object handler, py::kwargs kwargs) {
            krv::ConstantSP value;
            converter::tryGetConstant(table, value);
            return TervaneSubscribeHelper::fromTable(value, actionName, handler, kwargs);
        },
        py::return_value_policy::take_ownership);
}

namespace {

// T is deduced from both the member pointer and the value, so the two types must agree exactly;
// throttle therefore passes the result of throttleOf and not the double. Returning the Python
// object allows chains such as h.offset(0).batch_size(100).submit().
template <class T>
py::object setField(py::object self, T TervaneSubscribeHelper::*field, T value) {
    self.cast<TervaneSubscribeHelper&>().*field = value;
    return self;
}

py::object topicOfHelper(const TervaneSubscribeHelper& h) { return py::cast(h.submit()); }

}  // namespace

void registerSubscriptionClasses(py::module_& m) {
    using H = TervaneSubscribeHelper;
    // Called without an argument, a setter stores the default named here: offset() stores -1 and
    // throttle() stores 1. A change counts from the next submit and does not touch a subscription
    // already made.
    py::class_<H>(m, "SubscriptionHelper")
        .def("offset", [](py::object s, long long v) { return setField(s, &H::offset, v); }, py::arg("val") = -1)
        .def("msg_as_table", [](py::object s, bool v) { return setField(s, &H::msgAsTable, v); }, py::arg("val") = false)
        .def("batch_size", [](py::object s, long long v) { return setField(s, &H::batchSize, v); }, py::arg("val") = 0)
        .def("throttle", [](py::object s, double v) { return setField(s, &H::throttle, H::throttleOf(v)); },
             py::arg("val") = 1.0)
        .def("hash", [](py::object s, long long v) { return setField(s, &H::hash, v); }, py::arg("val") = -1)
        .def("reconnect", [](py::object s, bool v) { return setField(s, &H::reconnect, v); }, py::arg("val") = false)
        .def("filter",
             [](py::object s, py::object v) {
                 s.cast<H&>().checkFilter(v);
                 return s;
             },
             py::arg("val") = py::none())
        .def("persist_offset", [](py::object s, bool v) { return setField(s, &H::persistOffset, v); }, py::arg("val") = false)
        .def("time_trigger", [](py::object s, bool v) { return setField(s, &H::timeTrigger, v); }, py::arg("val") = false)
        .def("handler_need_msg_id", [](py::object s, bool v) { return setField(s, &H::handlerNeedMsgId, v); },
             py::arg("val") = false)
        .def("user_id", [](py::object s, const std::string& v) { return setField(s, &H::userId, v); }, py::arg("val") = "")
        .def("password", [](py::object s, const std::string& v) { return setField(s, &H::password, v); }, py::arg("val") = "")
        .def("udp", [](py::object s, bool v) { return setField(s, &H::udp, v); }, py::arg("val") = false)
        .def("submit", &topicOfHelper);

    py::class_<TervaneTopicInfo>(m, "TopicInfo")
        .def_property_readonly("node_alias", [](const TervaneTopicInfo& i) { return strictText(i.nodeAlias); })
        .def_property_readonly("table_name", [](const TervaneTopicInfo& i) { return strictText(i.tableName); })
        .def_property_readonly("action_name", [](const TervaneTopicInfo& i) { return strictText(i.actionName); });

    using S = TervaneSubscribeStat;
    // The getter captures the pointer, not the text, and lives as long as the Python class. The
    // keys must therefore be string literals or other storage that is not freed.
    auto textOf = [](const char* key) {
        return [key](const S& s) { return strictText(s.member(key)->getString()); };
    };
    auto longOf = [](const char* key) { return [key](const S& s) { return s.member(key)->getLong(); }; };
    auto boolOf = [](const char* key) { return [key](const S& s) { return s.member(key)->getBool() != 0; }; };
    // Each property looks up its key in the stored row when it is read; reading stat again on the
    // topic asks the engine anew.
    py::class_<S>(m, "SubscriptionStat")
        .def_property_readonly("worker_id", textOf("workerId"))
        .def_property_readonly("type", textOf("type"))
        .def_property_readonly("queue_depth_limit", longOf("queueDepthLimit"))
        .def_property_readonly("queue_depth", longOf("queueDepth"))
        .def_property_readonly("processed_msg_count", longOf("processedMsgCount"))
        .def_property_readonly("last_msg_id", longOf("lastMsgId"))
        .def_property_readonly("failed_msg_count", longOf("failedMsgCount"))
        .def_property_readonly("last_failed_msg_id", longOf("lastFailedMsgId"))
        .def_property_readonly("last_failed_timestamp", [](const S& s) { return wrapScalar(s.member("lastFailedTimestamp")); })
        .def_property_readonly("last_err_msg", textOf("lastErrMsg"))
        .def_property_readonly("msg_as_table", boolOf("msgAsTable"))
        .def_property_readonly("batch_size", longOf("batchSize"))
        .def_property_readonly("throttle", longOf("throttle"))
        .def_property_readonly("hash", longOf("hash"))
        .def_property_readonly("filter", textOf("filter"))
        .def_property_readonly("persist_offset", boolOf("persistOffset"))
        .def_property_readonly("time_trigger", boolOf("timeTrigger"))
        .def_property_readonly("handler_need_msg_id", boolOf("handlerNeedMsgId"));

    py::class_<TervaneTopic>(m, "Topic")
        .def_property_readonly("info",
                               [](TervaneTopic& t) {
                                   // The alias is written into the topic itself, so the parameter
                                   // is not const. There is no run check, so info still answers
                                   // after a stop.
                                   t.fillNodeAlias();
                                   return TervaneTopicInfo{t.nodeAlias, t.tableName, t.actionName};
                               })
        .def_property_readonly("stat",
                               [](TervaneTopic& t) {
                                   t.fillNodeAlias();
                                   t.checkCurrentRun();
                                   const std::string topic = t.toString();
                                   std::vector<krv::ConstantSP> none;
                                   krv::Heap* heap = getCurrentHeap();
                                   krv::ConstantSP stats;
                                   {
                                       // The manager's lock is taken without the GIL (see submit).
                                       py::gil_scoped_release released;
                                       stats = krv::OperatorImp::getStreamingStat(heap, none);
                                   }
                                   krv::ConstantSP workers = stats->getMember(text("subWorkers"));
                                   // The match is on the full topic text, so alias, table and
                                   // action must all agree with the engine's spelling. A null row
                                   // means that none matched.
                                   krv::ConstantSP row = findRowByKey(workers.staticCast<krv::Table>(), "topic", topic);
                                   if (row->isNull())
                                       throw BindProgrammingException("Subscription topic: '" + topic + "' does not exist.");
                                   return new TervaneSubscribeStat(row);
                               },
                               py::return_value_policy::take_ownership)
        .def(
            "unsubscribe",
            [](TervaneTopic& t, bool removeOffset) {
                // Filling the alias first lets a topic built without one pass the remote check
                // below, since it then equals the node's own. The run check keeps an old topic
                // from ending a newer subscription of the same name.
                t.fillNodeAlias();
                t.checkCurrentRun();
                // Only local subscriptions exist: a Topic naming another node must
                // not end the local subscription of the same table and action.
                if (!t.nodeAlias.empty() && t.nodeAlias != "<local>" && t.nodeAlias != pybind_kalvero::nodeAlias)
                    throw krv::RuntimeException("remote nodes are not supported by this engine");
                std::vector<krv::ConstantSP> args{text(""), text(t.tableName), text(t.actionName),
                                                  krv::ConstantSP(new krv::Bool(removeOffset))};
                krv::Heap* heap = getCurrentHeap();
                // The manager's lock and the table's are taken without the GIL (see submit).
                interruptibly([&] { return krv::OperatorImp::unsubscribeTable(heap, args); });
            },
            py::arg("remove_offset") = true)
        .def("remove_offset",
             [](TervaneTopic& t) {
                 // There is no run check here, so a topic from before a stop can still have its
                 // offset removed. The key is the full topic text, hence the alias first.
                 t.fillNodeAlias();
                 std::vector<krv::ConstantSP> args{text(t.toString())};
                 krv::OperatorImp::removeTopicOffset(getCurrentHeap(), args);
             })
        .def_property_readonly("processed_offset",
                               [](TervaneTopic& t) {
                                   t.fillNodeAlias();
                                   t.checkCurrentRun();
                                   std::vector<krv::ConstantSP> args{text(t.toString())};
                                   return krv::OperatorImp::getTopicProcessedOffset(getCurrentHeap(), args)->getLong();
                               })
        .def("__str__",
             [](TervaneTopic& t) {
                 t.fillNodeAlias();
                 return strictText(t.toString());
             })
        .def_static(
            "get_with_detail",
            [](const std::string& table, const std::string& action, const std::string& node) {
                // Python passes table, action, node, while the fields are filled in the order
                // node, table, action. Such a topic carries no stamp from submit, and an omitted
                // alias is filled in when a member first needs it.
                return TervaneTopic{node, table, action};
            },
            py::arg("table_name"), py::arg("action_name"), py::arg("node_alias") = "")
        .def_static("get_with_topic", &TervaneTopic::getWithTopic, py::arg("topic"));
}

}  // namespace pybind_kalvero
