// Built-ins that make stream tables and share tables.
#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/stream/stream_table.h"
#include "krv/vector.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// The positions of the named columns; throws naming the first unknown one.
std::vector<INDEX> columnPositions(const Table& t, const ConstantSP& names, const char* fn) {
    std::vector<INDEX> out;
    // A scalar is read as one name with no index, so "id" and ["id"] give the same positions.
    const INDEX n = names->isScalar() ? 1 : names->size();
    for (INDEX i = 0; i < n; ++i) {
        const std::string name = names->isScalar() ? names->getString() : names->getString(i);
        const INDEX c = t.getColumnIndex(name);
        if (c < 0) throw RuntimeException(std::string(fn) + ": the table has no column " + name + ".");
        out.push_back(c);
    }
    // Reached only for an empty vector of names, since an unknown name has already thrown.
    if (out.empty()) throw RuntimeException(std::string(fn) + ": give at least one key column.");
    return out;
}

// Drops the first `skip` arguments, lets streamTable build the table from the rest, then sets the
// keys on it. Key and time names are looked up in the finished table, so they must name its own
// columns.
ConstantSP makeKeyed(std::vector<ConstantSP>& args, size_t skip, const ConstantSP& keys, const ConstantSP& timeColumn,
                     const char* fn) {
    std::vector<ConstantSP> rest(args.begin() + skip, args.end());
    // Rows given in the one-table form are filtered by key as they are appended.
    TableSP source;
    if (rest.size() == 1 && rest[0] && rest[0]->isTable()) {
        source = rest[0].staticCast<Table>();
        // streamTable gets an instance made with size 0 in place of the caller's table, while
        // `source` holds on to the rows for the append below.
        rest[0] = static_cast<Table*>(source.get())->getInstance(0);
    }
    ConstantSP made = OperatorImp::streamTable(nullptr, rest);
    auto* st = static_cast<StreamTable*>(made.get());
    // -1 stands for no time column; of a vector of time names, only the first counts.
    INDEX timePos = -1;
    if (timeColumn) timePos = columnPositions(*st, timeColumn, fn)[0];
    // The keys must be set before the append below, or the source rows would go in unfiltered.
    st->setKeys(columnPositions(*st, keys, fn), timePos);
    if (source && source->rows() > 0) {
        std::vector<ConstantSP> whole{source};
        INDEX added = 0;
        std::string err;
        if (!st->append(whole, added, err)) throw RuntimeException(std::string(fn) + ": " + err);
    }
    return made;
}

ConstantSP streamTableBody(Heap* heap, std::vector<ConstantSP>& args) { return OperatorImp::streamTable(heap, args); }

// With one argument skipped, 2 to 4 arguments leave the 1 to 3 that streamTable is registered for.
ConstantSP keyedStreamTableBody(Heap*, std::vector<ConstantSP>& args) {
    return makeKeyed(args, 1, args[0], ConstantSP(), "keyedStreamTable");
}

ConstantSP latestKeyedStreamTableBody(Heap*, std::vector<ConstantSP>& args) {
    return makeKeyed(args, 2, args[0], args[1], "latestKeyedStreamTable");
}

ConstantSP shareBody(Heap* heap, std::vector<ConstantSP>& args) { return OperatorImp::share(heap, args); }

// The initializer runs during static initialization, so the names are registered without an
// explicit call.
const bool registeredStream = [] {
    const BuiltinEntry entries[] = {
        {"streamTable", &streamTableBody, 1, 3},
        {"keyedStreamTable", &keyedStreamTableBody, 2, 4},
        {"latestKeyedStreamTable", &latestKeyedStreamTableBody, 3, 5},
        {"share", &shareBody, 2, 2},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
