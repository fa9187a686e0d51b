// replay: the rows of tables or data sources appended to (stream) tables in
// time order, as fast as possible or at a given rate.
#include <algorithm>
#include <chrono>
#include <climits>
#include <numeric>
#include <thread>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_datasource.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

bool omitted(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || args[i]->isNothing() || (args[i]->isScalar() && args[i]->isNull());
}

bool isTuple(const ConstantSP& v) { return v && v->isVector() && v->getType() == DT_ANY; }

// One input: a table, a data source, or a tuple of data sources run in order.
std::vector<ConstantSP> inputParts(const ConstantSP& v) {
    if (v && (v->isTable() || asDataSource(v))) return {v};
    if (isTuple(v) && v->size() > 0) {
        std::vector<ConstantSP> parts;
        for (INDEX i = 0; i < v->size(); ++i) {
            ConstantSP e = v->get(i);
            if (!asDataSource(e)) throw RuntimeException("replay: an input must be a table, a data source or a tuple of data sources.");
            parts.push_back(e);
        }
        return parts;
    }
    throw RuntimeException("replay: an input must be a table, a data source or a tuple of data sources.");
}

// The inputs: one (a table, a data source, a tuple of data sources), or a
// tuple of such inputs.
std::vector<std::vector<ConstantSP>> inputsArgument(const ConstantSP& v) {
    if (isTuple(v) && v->size() > 0) {
        bool allSources = true;
        for (INDEX i = 0; i < v->size() && allSources; ++i) allSources = asDataSource(v->get(i)) != nullptr;
        if (!allSources) {
            std::vector<std::vector<ConstantSP>> inputs;
            for (INDEX i = 0; i < v->size(); ++i) inputs.push_back(inputParts(v->get(i)));
            return inputs;
        }
    }
    return {inputParts(v)};
}

std::vector<ConstantSP> outputsArgument(const ConstantSP& v) {
    std::vector<ConstantSP> out;
    if (v && v->isTable()) return {v};
    if (isTuple(v) && v->size() > 0) {
        for (INDEX i = 0; i < v->size(); ++i) {
            ConstantSP e = v->get(i);
            if (!e->isTable()) break;
            out.push_back(e);
        }
        if (static_cast<INDEX>(out.size()) == v->size()) return out;
    }
    throw RuntimeException("replay: the output must be a table or a tuple of tables.");
}

// A column name per input (one name for all, or one each); empty for none.
std::vector<std::string> namesArgument(const std::vector<ConstantSP>& args, size_t i, size_t inputs, const char* what) {
    if (omitted(args, i)) return std::vector<std::string>(inputs);
    const ConstantSP& v = args[i];
    if (v->isScalar() && v->getCategory() == LITERAL) return std::vector<std::string>(inputs, v->getString());
    if (v->isVector() && v->size() == static_cast<INDEX>(inputs)) {
        std::vector<std::string> out;
        for (INDEX k = 0; k < v->size(); ++k) out.push_back(v->get(k)->getString());
        return out;
    }
    throw RuntimeException(std::string("replay: the ") + what + " must be a column name or one name per input.");
}

// Nanoseconds per unit of a temporal column (0 for a type replay cannot order by).
long long nanosPerUnit(DATA_TYPE type) {
    switch (type) {
        case DT_DATE: return 86400LL * 1000000000LL;
        case DT_DATEHOUR: return 3600LL * 1000000000LL;
        case DT_MINUTE: return 60LL * 1000000000LL;
        case DT_SECOND:
        case DT_DATETIME: return 1000000000LL;
        case DT_TIME:
        case DT_TIMESTAMP: return 1000000LL;
        case DT_NANOTIME:
        case DT_NANOTIMESTAMP: return 1;
        default: return 0;
    }
}

// Adds the times of `column` (in nanoseconds) to `keys`; a null makes the key null.
void addTimes(const Table& t, const std::string& name, std::vector<long long>& keys) {
    INDEX c = t.getColumnIndex(name);
    if (c < 0) throw RuntimeException("replay: the input has no column " + name + ".");
    ConstantSP col = t.getColumn(c);
    const long long unit = nanosPerUnit(col->getType());
    if (unit == 0) throw RuntimeException("replay: the column " + name + " must hold dates or times.");
    const Vector& v = static_cast<const Vector&>(*col);
    long long buf[1024];
    const INDEX n = t.rows();
    for (INDEX start = 0; start < n; start += 1024) {
        const int len = static_cast<int>(std::min<INDEX>(1024, n - start));
        const long long* p = v.getLongConst(start, len, buf);
        for (int k = 0; k < len; ++k) {
            long long& key = keys[static_cast<size_t>(start + k)];
            key = (p[k] == LLONG_MIN || key == LLONG_MIN) ? LLONG_MIN : key + p[k] * unit;
        }
    }
}

struct Row {
    long long key;
    int input;
    INDEX row;
};

// replay(inputTables, outputTables, [dateColumn], [timeColumn], [replayRate],
// [absoluteRate], [parallelLevel]): the inputs' rows appended to the
// outputs (one output for every input, or one each) ordered by the date and
// time columns (stably: equal times keep the inputs' order, then the rows'
// order; without them, each input's rows in order, one input after the
// other). replayRate: rows per second (absoluteRate true, the default) or
// times the speed of the data's own time (false); without it, as fast as
// possible. parallelLevel: data sources run at once while loading.
ConstantSP replayBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<std::vector<ConstantSP>> inputs = inputsArgument(args[0]);
    std::vector<ConstantSP> outputs = outputsArgument(args[1]);
    if (outputs.size() != 1 && outputs.size() != inputs.size())
        throw RuntimeException("replay: give one output for every input, or one output for each input.");
    std::vector<std::string> dates = namesArgument(args, 2, inputs.size(), "date column");
    std::vector<std::string> times = namesArgument(args, 3, inputs.size(), "time column");
    double rate = 0;
    if (!omitted(args, 4)) {
        const ConstantSP& r = args[4];
        if (!r->isScalar() || !(r->getCategory() == INTEGRAL || r->getCategory() == FLOATING) || !(r->getDouble() > 0))
            throw RuntimeException("replay: the replay rate must be a positive number.");
        rate = r->getDouble();
    }
    bool absolute = true;
    if (!omitted(args, 5)) {
        if (!args[5]->isScalar() || args[5]->getCategory() != LOGICAL)
            throw RuntimeException("replay: absoluteRate must be a boolean.");
        absolute = args[5]->getBool();
    }
    if (!omitted(args, 6) && (!args[6]->isScalar() || args[6]->getCategory() != INTEGRAL || args[6]->getLong() < 1))
        throw RuntimeException("replay: parallelLevel must be a positive integer.");
    const bool timed = !dates[0].empty() || !times[0].empty();
    if (rate > 0 && !absolute && !timed) throw RuntimeException("replay: a rate relative to the data's time needs a date or time column.");

    // Every data source of every input, run on the worker threads.
    std::vector<ConstantSP> parts;
    for (size_t i = 0; i < inputs.size(); ++i)
        for (size_t k = 0; k < inputs[i].size(); ++k) parts.push_back(inputs[i][k]);
    std::vector<ConstantSP> loaded(parts.size());
    forTasks(static_cast<INDEX>(parts.size()), !omitted(args, 6) && args[6]->getLong() > 1,
             [&](INDEX p) { loaded[static_cast<size_t>(p)] = runSource(heap, parts[static_cast<size_t>(p)]); });
    std::vector<TableSP> tables;
    size_t next = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        TableSP all;
        for (size_t k = 0; k < inputs[i].size(); ++k) {
            ConstantSP part = loaded[next++];
            if (!part || !part->isTable()) throw RuntimeException("replay: a data source did not give a table.");
            if (inputs[i].size() == 1) {
                all = static_cast<Table*>(part.get());
                break;
            }
            if (!all) all = static_cast<Table*>(part.get())->getInstance(0);
            std::vector<ConstantSP> values{part};
            INDEX inserted = 0;
            std::string err;
            if (!all->append(values, inserted, err)) throw RuntimeException("replay: " + err);
        }
        tables.push_back(all);
    }

    // The order of the rows.
    std::vector<Row> order;
    size_t total = 0;
    for (const TableSP& t : tables) total += static_cast<size_t>(t->rows());
    order.reserve(total);
    for (size_t i = 0; i < tables.size(); ++i) {
        const Table& t = *tables[i];
        std::vector<long long> keys(static_cast<size_t>(t.rows()), 0);
        if (!dates[i].empty()) addTimes(t, dates[i], keys);
        if (!times[i].empty() && times[i] != dates[i]) addTimes(t, times[i], keys);
        for (INDEX r = 0; r < t.rows(); ++r) order.push_back(Row{keys[static_cast<size_t>(r)], static_cast<int>(i), r});
    }
    if (timed) {
        auto earlier = [](const Row& a, const Row& b) { return a.key < b.key; };
        if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    }

    // Runs of rows of one input, appended one run at a time.
    FunctionDefSP append = BuiltinRegistry::find("append!");
    const auto began = std::chrono::steady_clock::now();
    long long firstKey = LLONG_MIN;
    for (const Row& r : order)
        if (r.key != LLONG_MIN) {
            firstKey = r.key;
            break;
        }
    const size_t most = rate > 0 && absolute ? std::max<size_t>(1, static_cast<size_t>(rate / 100)) : 65536;
    std::vector<int> rows;
    size_t at = 0;
    while (at < order.size()) {
        const int input = order[at].input;
        size_t end = at + 1;
        while (end < order.size() && end - at < most && order[end].input == input &&
               (rate == 0 || absolute || order[end].key == order[at].key))
            ++end;
        if (rate > 0) {
            // Wait until the run is due.
            double due;
            if (absolute) due = static_cast<double>(at) / rate;
            else due = order[at].key == LLONG_MIN || firstKey == LLONG_MIN ? 0 : static_cast<double>(order[at].key - firstKey) / 1e9 / rate;
            std::this_thread::sleep_until(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(due)));
        }
        const Table& t = *tables[static_cast<size_t>(input)];
        ConstantSP slice;
        if (at == 0 && end == order.size() && order.size() == static_cast<size_t>(t.rows())) {
            bool inOrder = true;
            for (size_t k = 0; k < order.size() && inOrder; ++k) inOrder = order[k].row == static_cast<INDEX>(k);
            if (inOrder) slice = tables[static_cast<size_t>(input)];
        }
        if (!slice) {
            rows.resize(end - at);
            for (size_t k = at; k < end; ++k) rows[k - at] = static_cast<int>(order[k].row);
            VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
            index->appendInt(rows.data(), static_cast<int>(rows.size()));
            std::vector<ConstantSP> columns;
            std::vector<std::string> names;
            for (INDEX c = 0; c < t.columns(); ++c) {
                columns.push_back(t.getColumn(c)->get(index));
                names.push_back(t.getColumnName(c));
            }
            slice = Util::createTable(names, columns);
        }
        const ConstantSP& target = outputs.size() == 1 ? outputs[0] : outputs[static_cast<size_t>(input)];
        std::vector<ConstantSP> appendArgs{target, slice};
        append->call(heap, appendArgs);
        at = end;
    }
    return new Void();
}

const bool registeredReplay = [] {
    const BuiltinEntry entries[] = {
        {"replay", &replayBody, 2, 7},  // as a market-data player: rows appended in time order at a rate
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
