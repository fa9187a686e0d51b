// Built-ins the add-ons call by name: the session user and access, JIT
// switches, the market calendar, unionAll,
// messages to stream engines and their removal, and the functions of
// features this engine does not have (remote nodes) or does not have yet
// (the reactive state engine), which fail with a clear error.
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/jit/jit_compile.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "krv/stream_engine.h"
#include "krv/stream/reactive_state_engine.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"

namespace krv {
namespace lib {
namespace {

// ---- session and access ------------------------------------------------------------------

std::string sessionUser(Heap* heap) {
    Session* session = heap ? heap->getSession() : nullptr;
    return session ? session->getUser() : std::string("admin");
}

// (session id, user name).
ConstantSP getCurrentSessionAndUserBody(Heap* heap, std::vector<ConstantSP>&) {
    VectorSP out = Util::createVector(DT_ANY, 2);
    Session* session = heap ? heap->getSession() : nullptr;
    out->set(0, new Long(static_cast<long long>(reinterpret_cast<uintptr_t>(session))));
    out->set(1, new String(sessionUser(heap)));
    return out;
}

// One row: userId, groups, isAdmin (true for the administrator "admin").
ConstantSP getUserAccessBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string user = args.empty() || !args[0] || args[0]->isNothing() ? sessionUser(heap) : args[0]->getString();
    VectorSP id = Util::createVector(DT_STRING, 0, 1);
    id->append(new String(user));
    VectorSP groups = Util::createVector(DT_STRING, 1);
    VectorSP admin = Util::createVector(DT_BOOL, 0, 1);
    admin->append(new Bool(user == "admin" ? 1 : 0));
    return Util::createTable({"userId", "groups", "isAdmin"}, {ConstantSP(id), ConstantSP(groups), ConstantSP(admin)});
}

ConstantSP isJITBody(Heap*, std::vector<ConstantSP>&) { return new Bool(1); }
// Turns the compiling of script functions to native entries on or off.
ConstantSP setGlobalTJCompilableBody(Heap* heap, std::vector<ConstantSP>& args) {
    files::nodeSetting(heap, "setGlobalTJCompilable");
    const ConstantSP& flag = args[0];
    if (!flag || !flag->isScalar() || flag->getType() != DT_BOOL || flag->isNull())
        throw IllegalArgumentException("setGlobalTJCompilable", "setGlobalTJCompilable: the argument must be a boolean scalar.");
    jit::setGlobalCompilable(flag->getBool() != 0);
    return Expression::void_;
}

// ---- market calendar ------------------------------------------------------------------------

std::mutex holidayMutex;
std::map<std::string, std::set<int>>& holidays() {
    static std::map<std::string, std::set<int>> byMarket;
    return byMarket;
}

int dateArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getType() != DT_DATE || v->isNull()) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a DATE.");
    }
    return v->getInt();
}

std::string marketArgument(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || v->getCategory() != LITERAL || v->isNull()) {
        throw RuntimeException(std::string(function) + ": the market must be a non-empty string.");
    }
    return v->getString();
}

// addMarketHoliday(market, dates): declares days the market is closed.
ConstantSP addMarketHolidayBody(Heap* heap, std::vector<ConstantSP>& args) {
    files::nodeSetting(heap, "addMarketHoliday");
    std::string market = marketArgument(args[0], "addMarketHoliday");
    const ConstantSP& dates = args[1];
    if (!dates || dates->getType() != DT_DATE) throw RuntimeException("addMarketHoliday: the dates must be DATE values.");
    std::lock_guard<std::mutex> guard(holidayMutex);
    std::set<int>& days = holidays()[market];
    for (INDEX i = 0; i < dates->size(); ++i) {
        if (!dates->isNull(i)) days.insert(dates->getInt(i));
    }
    return Expression::void_;
}

// getMarketCalendar(market, start, end): the weekdays from start to end
// (both included) that are not declared holidays of the market.
ConstantSP getMarketCalendarBody(Heap*, std::vector<ConstantSP>& args) {
    std::string market = marketArgument(args[0], "getMarketCalendar");
    int start = dateArgument(args[1], "getMarketCalendar", "start");
    int end = dateArgument(args[2], "getMarketCalendar", "end");
    std::set<int> closed;
    {
        std::lock_guard<std::mutex> guard(holidayMutex);
        auto it = holidays().find(market);
        if (it != holidays().end()) closed = it->second;
    }
    if (static_cast<long long>(end) - start >= MAX_VECTOR_SIZE) {
        throw RuntimeException("getMarketCalendar: the range is too long.");
    }
    // Two passes over the days: the count of trading days, then the vector of exactly that size.
    auto isTradingDay = [&closed](long long d) {
        long long weekday = ((d + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Monday is 0
        return weekday < 5 && !closed.count(static_cast<int>(d));
    };
    INDEX count = 0;
    for (long long d = start; d <= end; ++d) count += isTradingDay(d);
    VectorSP out = Util::createVector(DT_DATE, count);
    int* o = static_cast<int*>(out->getDataArray());
    for (long long d = start; d <= end; ++d) {
        if (isTradingDay(d)) *o++ = static_cast<int>(d);
    }
    return out;
}

// ---- tables -----------------------------------------------------------------------------------

const Table& tableArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isTable()) throw RuntimeException(std::string(function) + ": the " + what + " must be a table.");
    return *static_cast<const Table*>(v.get());
}

// A column of `type` holding `first` then `second` (converted), or `rows` nulls when `second` is empty.
ConstantSP appendColumn(const Table& table, INDEX c, const ConstantSP& second, INDEX secondRows) {
    ConstantSP first = table.getColumn(c);
    DATA_TYPE type = table.getColumnType(c);
    int scale = table.getColumnExtraParam(c);
    VectorSP out = Util::createVector(type, 0, first->size() + secondRows, true, scale);
    if (!out || !out->append(first, 0, first->size())) {
        throw RuntimeException("unionAll: column " + table.getColumnName(c) + " cannot be copied.");
    }
    if (!second) {
        ConstantSP null = Util::createNullConstant(type, scale);
        if (!null || !out->append(null, 0, secondRows)) {
            throw RuntimeException("unionAll: column " + table.getColumnName(c) + " cannot hold nulls.");
        }
        return out;
    }
    ConstantSP values = second;
    if (values->getType() != type) {
        std::vector<ConstantSP> castArgs{values, new Int(Util::encodeType(type, scale))};
        values = OperatorImp::cast(nullptr, castArgs);
    }
    if (!out->append(values, 0, values->size())) {
        throw RuntimeException("unionAll: column " + table.getColumnName(c) + " cannot take the values of type " +
                               Util::getDataTypeString(second->getType()) + ".");
    }
    return out;
}

// unionAll(first, second, byColumnName = false): first's columns, first's
// rows then second's; by name, a column second lacks gets nulls; by
// position, the tables must have the same number of columns.
ConstantSP unionAllBody(Heap*, std::vector<ConstantSP>& args) {
    const Table& a = tableArgument(args[0], "unionAll", "first argument");
    const Table& b = tableArgument(args[1], "unionAll", "second argument");
    bool byName = args.size() > 2 && args[2] && !args[2]->isNothing() && !args[2]->isNull() && args[2]->getBool();
    if (!byName && a.columns() != b.columns()) {
        throw RuntimeException("unionAll: the tables have different numbers of columns (" + std::to_string(a.columns()) +
                               " and " + std::to_string(b.columns()) + ").");
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < a.columns(); ++c) {
        names.push_back(a.getColumnName(c));
        ConstantSP second;
        if (byName) {
            INDEX index = b.getColumnIndex(a.getColumnName(c));
            if (index >= 0) second = b.getColumn(index);
        } else {
            second = b.getColumn(c);
        }
        columns.push_back(appendColumn(a, c, second, b.rows()));
    }
    return Util::createTable(names, columns);
}

// ---- stream engines ----------------------------------------------------------------------------

// appendMsg(engine, message, code = 1): hands the message to the engine (given
// as the engine itself or by name), which processes it before returning.
ConstantSP appendMsgBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& target = args[0];
    StreamEngineSP engine;
    if (target && target->isTable()) {
        if (auto* e = dynamic_cast<AbstractStreamEngine*>(target.get())) engine = StreamEngineSP(e);
    } else if (target && target->isScalar() && target->getCategory() == LITERAL) {
        engine = StreamEngineManager::instance().find(target->getString());
        if (!engine) throw RuntimeException("appendMsg: no stream engine is named " + target->getString() + ".");
    }
    if (!engine) throw RuntimeException("appendMsg: the first argument must be a stream engine or its name.");
    int code = 1;
    if (args.size() > 2 && args[2] && !args[2]->isNothing()) {
        if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL || args[2]->isNull()) {
            throw RuntimeException("appendMsg: the message code must be an integer.");
        }
        code = args[2]->getInt();
    }
    WholeWrite write;
    engine->feed(args[1], code);
    write.applied();
    return Expression::void_;
}

// dropStreamEngine(name): removes the engine and finalizes it. On a node,
// a user other than admin drops only the engines they made.
ConstantSP dropStreamEngineBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& name = args[0];
    if (!name || !name->isScalar() || name->getCategory() != LITERAL) {
        throw RuntimeException("dropStreamEngine: the engine name must be a string.");
    }
    const std::string engineName = name->getString();
    auto mayDrop = [&](const AbstractStreamEngine& engine) {
        files::makerOnly(heap, "dropStreamEngine", "the stream engine " + engineName, engine.getEngineCreator());
    };
    if (!StreamEngineManager::instance().remove(engineName, mayDrop)) {
        throw RuntimeException("dropStreamEngine: no stream engine is named " + name->getString() + ".");
    }
    return Expression::void_;
}

const bool registeredSystem = [] {
    const BuiltinEntry entries[] = {
        {"getCurrentSessionAndUser", &getCurrentSessionAndUserBody, 0, 0},
        {"getUserAccess", &getUserAccessBody, 0, 1},
        {"isJIT", &isJITBody, 0, 0},
        {"setGlobalTJCompilable", &setGlobalTJCompilableBody, 1, 1},
        {"addMarketHoliday", &addMarketHolidayBody, 2, 2},
        {"getMarketCalendar", &getMarketCalendarBody, 3, 3},
        {"unionAll", &unionAllBody, 2, 3},
        {"xdb", &OperatorImp::xdb, 0, 128},
        {"remoteRun", &OperatorImp::remoteRun, 0, 128},
        {"runSQL", &OperatorImp::runSQL, 0, 128},
        {"appendMsg", &appendMsgBody, 2, 3},
        {"dropStreamEngine", &dropStreamEngineBody, 1, 1},
        {"createReactiveStateEngine", &createReactiveStateEngine, 5, 9},
    };
    registerBuiltins(entries);
    return true;
}();

}  // namespace
}  // namespace lib
}  // namespace krv
