// Stored files read back after damage: small valid stores of the three kinds
// the engine keeps on disk (a stream table's persistence log, an OLTP
// database, a catalog database), kept as file bytes in memory, damaged
// (cut, bits flipped, bytes overwritten, garbage added, files removed or
// stray files planted) and opened again.
//
// What an open of damaged files may give: an engine error, or rows that are
// a prefix of what was committed (the log: whole appends; OLTP: whole
// transactions) or a subset of it (catalog), each row exactly as written.
// After an open that succeeds, one more commit must be readable on the next
// open, and stray partition files a catalog manifest does not name must be
// gone. A wrong result is returned as text; engine errors are swallowed;
// anything else escapes to the caller.
//
// Shared by the fuzz driver (targets/stored_files.cpp) and the table-driven
// test in tests/cpp/storage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <tuple>
#include <utility>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/oltp.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/stream/persistence.h"
#include "krv/stream/stream_table.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_store.h"

namespace krvfuzz {
namespace stored {

namespace fs = std::filesystem;
using namespace krv;

enum Kind { STREAM_LOG = 0, OLTP_DB = 1, CATALOG_DB = 2, KINDS = 3 };

inline const char* kindName(Kind k) {
    static const char* names[] = {"stream log", "OLTP database", "catalog database"};
    return names[k];
}

// How a store is written: `commits` appends (or transactions) of `rowsPer`
// rows each. `variant`: the log is LZ4-compressed and split into two
// segments; the OLTP database has its first transaction in a snapshot; the
// catalog table is a dimension table instead of a partitioned one.
struct Shape {
    int commits = 3;
    int rowsPer = 2;
    bool variant = false;
    bool operator<(const Shape& o) const {
        return std::tie(commits, rowsPer, variant) < std::tie(o.commits, o.rowsPer, o.variant);
    }
};

using Files = std::map<std::string, std::string>;  // path under the store's home -> bytes

struct Pristine {
    Files files;
    std::vector<std::vector<long long>> commits;  // ids of each commit, in order
};

// Row `id` holds (id, symOf(id), priceOf(id)).
inline std::string symOf(long long id) { return std::string(1, static_cast<char>('a' + id % 3)); }
inline double priceOf(long long id) { return static_cast<double>(id) * 0.25 + 1; }

// ---- files ------------------------------------------------------------------------------

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Files readTree(const std::string& root) {
    Files out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readBytes(e.path().string());
    return out;
}

inline void writeTree(const std::string& root, const Files& files) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    for (const auto& f : files) {
        fs::path p = fs::path(root) / f.first;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(f.second.data(), static_cast<std::streamsize>(f.second.size()));
    }
}

// A scratch folder of this process (on /dev/shm when there is one: the
// stores sync their files).
inline std::string scratchDir(const std::string& name) {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return (base / ("krv_stored_" + std::to_string(::getpid()) + "_" + name)).string();
}

// ---- damage -----------------------------------------------------------------------------

enum DamageKind : uint8_t { CUT, FLIP_BIT, SET_BYTE, OVERWRITE, EXTEND, REMOVE, PLANT, DAMAGE_KINDS };

// One damage to one file (the file-th of the store in name order, wrapping).
// CUT keeps `at` bytes (at most the size); FLIP_BIT flips bit `value` of
// byte `at`; SET_BYTE sets byte `at` to `value`; OVERWRITE and EXTEND write
// `bytes` at `at` or at the end; REMOVE deletes the file; PLANT adds a stray
// file next to the chosen one (see plantedName).
struct Damage {
    Damage(DamageKind kind, uint32_t file, uint32_t at = 0, uint8_t value = 0, std::string bytes = {})
        : kind(kind), file(file), at(at), value(value), bytes(std::move(bytes)) {}
    DamageKind kind;
    uint32_t file;
    uint32_t at;
    uint8_t value;
    std::string bytes;
};

// The name of a stray file PLANT adds: a data file of a generation no
// manifest names, a half-written temporary file, or a temporary manifest.
inline std::string plantedName(const std::string& next, uint32_t at) {
    fs::path dir = fs::path(next).parent_path();
    switch (at % 4) {
        case 0: return (dir / ("data." + std::to_string(90 + at % 7))).string();
        case 1: return (dir / ("data." + std::to_string(at % 5) + ".tmp")).string();
        case 2: return (dir.parent_path() / ("p" + std::to_string(at % 5)) / ("data." + std::to_string(80 + at % 9))).string();
        default: return (dir / "manifest.tmp").string();
    }
}

// Applies `d`; returns the path of a planted file, else "".
inline std::string applyDamage(Files& files, const Damage& d) {
    if (files.empty()) return "";
    auto it = files.begin();
    std::advance(it, d.file % files.size());
    std::string& b = it->second;
    const size_t at = b.empty() ? 0 : d.at % b.size();
    switch (d.kind) {
        case CUT: b.resize(std::min<size_t>(b.size(), d.at % (b.size() + 1))); break;
        case FLIP_BIT: if (!b.empty()) b[at] = static_cast<char>(b[at] ^ (1 << (d.value % 8))); break;
        case SET_BYTE: if (!b.empty()) b[at] = static_cast<char>(d.value); break;
        case OVERWRITE:
            for (size_t i = 0; i < d.bytes.size() && at + i < b.size(); ++i) b[at + i] = d.bytes[i];
            break;
        case EXTEND: b += d.bytes; break;
        case REMOVE: files.erase(it); break;
        case PLANT: {
            std::string name = plantedName(it->first, d.at);
            if (files.count(name)) return "";
            files[name] = it->second;
            return name;
        }
        default: break;
    }
    return "";
}

// ---- rows -------------------------------------------------------------------------------

// "" when every row of (id, sym, price) is one written, each id once;
// `ids` gets the ids in order.
inline std::string checkRows(const ConstantSP& id, const ConstantSP& sym, const ConstantSP& price,
                             std::vector<long long>& ids) {
    ids.clear();
    if (id->size() != sym->size() || id->size() != price->size()) return "columns of different lengths";
    std::set<long long> seen;
    for (INDEX r = 0; r < id->size(); ++r) {
        long long v = id->getLong(r);
        if (id->isNull(r) || !seen.insert(v).second) return "row " + std::to_string(r) + ": a null or repeated id";
        if (sym->getString(r) != symOf(v) || price->getDouble(r) != priceOf(v))
            return "row " + std::to_string(r) + " (id " + std::to_string(v) + ") has other values than written: " +
                   sym->getString(r) + ", " + price->getString(r);
        ids.push_back(v);
    }
    return "";
}

inline std::vector<long long> flatten(const std::vector<std::vector<long long>>& commits, size_t count) {
    std::vector<long long> out;
    for (size_t k = 0; k < count && k < commits.size(); ++k) out.insert(out.end(), commits[k].begin(), commits[k].end());
    return out;
}

// "" when `ids` are the first whole commits, in order.
inline std::string checkPrefix(const std::vector<long long>& ids, const std::vector<std::vector<long long>>& commits) {
    for (size_t k = 0; k <= commits.size(); ++k)
        if (flatten(commits, k) == ids) return "";
    return std::to_string(ids.size()) + " rows that are not whole first commits";
}

inline std::vector<long long> nextCommit(const std::vector<std::vector<long long>>& commits, int rows) {
    std::vector<long long> ids;
    for (int i = 0; i < rows; ++i) ids.push_back(1000 + static_cast<long long>(commits.size()) * 10 + i);
    return ids;
}

inline std::vector<ConstantSP> columnsOf(const std::vector<long long>& ids, DATA_TYPE idType, DATA_TYPE symType) {
    VectorSP id = Util::createVector(idType, 0, static_cast<INDEX>(ids.size()));
    VectorSP sym = Util::createVector(symType, 0, static_cast<INDEX>(ids.size()));
    VectorSP price = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(ids.size()));
    for (long long v : ids) {
        id->appendLong(&v, 1);
        std::string s = symOf(v);
        sym->appendString(&s, 1);
        double p = priceOf(v);
        price->appendDouble(&p, 1);
    }
    return {id, sym, price};
}

inline void appendRows(Table& t, const std::vector<long long>& ids, DATA_TYPE idType, DATA_TYPE symType) {
    std::vector<ConstantSP> values = columnsOf(ids, idType, symType);
    INDEX inserted = 0;
    std::string err;
    if (!t.append(values, inserted, err)) throw RuntimeException("append refused: " + err);
}

// ---- the stream log ---------------------------------------------------------------------

constexpr const char* LOG_TABLE = "fz_log";

inline StreamTableSP logTable() {
    VectorSP names = Util::createVector(DT_STRING, 0, 3), types = Util::createVector(DT_INT, 0, 3);
    for (const char* n : {"id", "sym", "price"}) {
        std::string s(n);
        names->appendString(&s, 1);
    }
    for (int t : {int(DT_LONG), int(DT_STRING), int(DT_DOUBLE)}) types->appendInt(&t, 1);
    std::vector<ConstantSP> args{Util::createPair(ConstantSP(new Int(16)), ConstantSP(new Int(0))), names, types};
    ConstantSP t = OperatorImp::streamTable(nullptr, args);
    OperatorImp::undefShared(LOG_TABLE);
    std::vector<ConstantSP> shareArgs{t, ConstantSP(new String(LOG_TABLE))};
    OperatorImp::share(nullptr, shareArgs);
    return t.staticCast<StreamTable>();
}

inline PersistenceOptions logOptions(bool compress) {
    PersistenceOptions o;
    o.asynWrite = false;
    o.compress = compress;
    return o;
}

// Persists a table, returns its rows' ids after checking them: the row at
// offset o is the one written at o (an id is its offset). A log may start
// past offset 0 (old segments go by retention). The table stays persisted
// (the caller disables it).
inline std::string openLog(const StreamTableSP& t, std::vector<long long>& ids) {
    enablePersistence(t, logOptions(false));
    std::string wrong = checkRows(t->getColumn(0), t->getColumn(1), t->getColumn(2), ids);
    if (!wrong.empty()) return wrong;
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != t->firstOffset() + static_cast<long long>(i))
            return "the row at offset " + std::to_string(t->firstOffset() + static_cast<long long>(i)) + " has id " +
                   std::to_string(ids[i]);
    if (t->totalRows() != t->firstOffset() + static_cast<long long>(ids.size()))
        return "total rows " + std::to_string(t->totalRows()) + " for " + std::to_string(ids.size()) +
               " rows read from offset " + std::to_string(t->firstOffset());
    return "";
}

inline void closeLog(const StreamTableSP& t) {
    disablePersistence(t, false);
    OperatorImp::undefShared(LOG_TABLE);
}

inline Pristine writeLog(const Shape& shape, const std::string& home) {
    Pristine p;
    Util::HOME_DIR = home;
    StreamTableSP t = logTable();
    enablePersistence(t, logOptions(shape.variant));
    long long next = 0;
    for (int k = 0; k < shape.commits; ++k) {
        std::vector<long long> ids;
        for (int i = 0; i < shape.rowsPer; ++i) ids.push_back(next++);
        appendRows(*t, ids, DT_LONG, DT_STRING);
        p.commits.push_back(ids);
    }
    closeLog(t);
    p.files = readTree(home);
    if (shape.variant && shape.commits > 1) {
        // Two segments: the records from the second append on move to a
        // segment named by the offset of its first row.
        for (auto& f : p.files) {
            if (f.first.size() < 4 || f.first.compare(f.first.size() - 4, 4, ".log") != 0) continue;
            std::string& bytes = f.second;
            uint32_t len;
            std::memcpy(&len, bytes.data(), 4);
            size_t cut = 8 + len;
            char name[64];
            std::snprintf(name, sizeof name, "%020lld.log", static_cast<long long>(shape.rowsPer));
            std::string second = (fs::path(f.first).parent_path() / name).string();
            std::string tail = bytes.substr(cut);
            bytes.resize(cut);
            p.files[second] = tail;
            break;
        }
    }
    return p;
}

inline std::string reopenLog(const Pristine& p, const std::string& home, int rowsPer) {
    Util::HOME_DIR = home;
    std::vector<long long> ids;
    StreamTableSP t = logTable();
    std::string wrong;
    try {
        wrong = openLog(t, ids);
    } catch (...) {
        if (t->persistence()) closeLog(t);
        OperatorImp::undefShared(LOG_TABLE);
        throw;
    }
    const long long written = static_cast<long long>(flatten(p.commits, p.commits.size()).size());
    if (wrong.empty() && t->totalRows() > written)
        wrong = std::to_string(t->totalRows()) + " rows where " + std::to_string(written) + " were written";
    if (wrong.empty() && (t->totalRows() % rowsPer != 0 || t->firstOffset() % rowsPer != 0))
        wrong = "rows from offset " + std::to_string(t->firstOffset()) + " to " + std::to_string(t->totalRows()) +
                " are not whole appends of " + std::to_string(rowsPer);
    if (!wrong.empty()) {
        closeLog(t);
        return wrong;
    }
    // The log goes on from what was read.
    std::vector<long long> more;
    for (int i = 0; i < rowsPer; ++i) more.push_back(t->totalRows() + i);
    appendRows(*t, more, DT_LONG, DT_STRING);
    closeLog(t);
    std::vector<long long> again;
    StreamTableSP u = logTable();
    wrong = openLog(u, again);
    closeLog(u);
    ids.insert(ids.end(), more.begin(), more.end());
    if (wrong.empty() && again != ids) wrong = "an append after the reopen did not read back";
    return wrong.empty() ? "" : "after one more append: " + wrong;
}

// ---- the OLTP database ------------------------------------------------------------------

inline oltp::DBOption oltpOptions(bool readOnly) {
    oltp::DBOption o;
    o.readOnly = readOnly;
    o.syncOnTxnCommit = false;
    o.checkpointThreshold = 1000;
    return o;
}

inline void commitRows(oltp::Connection& c, const std::vector<long long>& ids) {
    c.beginTransaction();
    appendRows(*static_cast<Table*>(c.getTable("t").get()), ids, DT_INT, DT_SYMBOL);
    c.commit();
}

inline std::string oltpIds(const std::string& dir, bool readOnly, std::vector<long long>& ids) {
    oltp::DB db(dir, oltpOptions(readOnly));
    oltp::Connection c(db);
    ids.clear();
    std::vector<std::string> tables = c.listAllTable();
    if (tables.empty()) return "";
    if (tables != std::vector<std::string>{"t"}) return "tables other than the one written";
    TableSP t = static_cast<Table*>(c.getTable("t").get())->getValue().staticCast<Table>();
    return checkRows(t->getColumn(0), t->getColumn(1), t->getColumn(2), ids);
}

inline Pristine writeOltp(const Shape& shape, const std::string& home) {
    Pristine p;
    const std::string dir = home + "/db";
    fs::create_directories(home);
    long long next = 0;
    auto commit = [&](oltp::Connection& c) {
        std::vector<long long> ids;
        for (int i = 0; i < shape.rowsPer; ++i) ids.push_back(next++);
        commitRows(c, ids);
        p.commits.push_back(ids);
    };
    int k = 0;
    if (shape.variant) {
        // The table and the first transaction go into the snapshot.
        oltp::DB db(dir, oltpOptions(false));
        oltp::Connection c(db);
        c.createTable("t", {{"id", "", DT_INT, 0}, {"sym", "", DT_SYMBOL, 0}, {"price", "", DT_DOUBLE, 0}}, {"id"},
                      {{false, {"sym"}}});
        commit(c);
        ++k;
    }
    oltp::DB db(dir, oltpOptions(false));
    oltp::Connection c(db);
    if (!shape.variant)
        c.createTable("t", {{"id", "", DT_INT, 0}, {"sym", "", DT_SYMBOL, 0}, {"price", "", DT_DOUBLE, 0}}, {"id"},
                      {{false, {"sym"}}});
    for (; k < shape.commits; ++k) commit(c);
    p.files = readTree(home);  // while open: the log still holds the transactions
    return p;
}

inline std::string reopenOltp(const Pristine& p, const std::string& home, int rowsPer) {
    const std::string dir = home + "/db";
    std::vector<long long> ids, repaired;
    // A read-only open changes nothing; a writer cuts a damaged tail.
    std::string wrong = oltpIds(dir, true, ids);
    if (wrong.empty()) wrong = checkPrefix(ids, p.commits);
    if (!wrong.empty()) return "read-only: " + wrong;
    wrong = oltpIds(dir, false, repaired);
    if (wrong.empty() && repaired != ids) wrong = "the writer recovered other rows than the read-only open";
    if (!wrong.empty()) return "writer: " + wrong;
    if (ids.empty()) return "";  // no table to add to
    std::vector<long long> more = nextCommit(p.commits, rowsPer);
    {
        oltp::DB db(dir, oltpOptions(false));
        oltp::Connection c(db);
        commitRows(c, more);
    }
    wrong = oltpIds(dir, true, repaired);
    ids.insert(ids.end(), more.begin(), more.end());
    if (wrong.empty() && repaired != ids) wrong = "a transaction after the repair did not read back";
    return wrong.empty() ? "" : "after one more transaction: " + wrong;
}

// ---- the catalog database ---------------------------------------------------------------

inline SmartPointer<Session>& catalogSession() {
    static SmartPointer<Session> session = KalveroLib::createSession();
    return session;
}

inline std::string catalogDir(const std::string& home) { return home + "/storage/dfs/fz"; }

inline ConstantSP callCatalog(const std::string& function, std::vector<ConstantSP> args) {
    return KalveroLib::execute(catalogSession(), function, args);
}

inline ConstantSP loadCatalogTable(const std::string& home) {
    // Each open reads the files: nothing cached from an earlier one.
    catalog::forgetDfsTables(catalogDir(home));
    return callCatalog("loadTable", {new String("dfs://fz"), new String("t")});
}

// A stray file the open of the catalog table must sweep: a partition's
// segment file ("data.<g>") or a temporary file of the table's folder.
inline bool sweptByOpen(const std::string& path) {
    static const std::regex pattern("storage/dfs/fz/t/(manifest\\.tmp|p[0-9]+/data\\.[0-9]+(\\.tmp)?)");
    return std::regex_match(path, pattern);
}

inline std::string catalogIds(const ConstantSP& table, std::vector<long long>& ids) {
    TableSP t = static_cast<Table*>(table.get())->getValue().staticCast<Table>();
    return checkRows(t->getColumn(0), t->getColumn(1), t->getColumn(2), ids);
}

inline Pristine writeCatalog(const Shape& shape, const std::string& home) {
    Pristine p;
    Util::HOME_DIR = home;
    VectorSP scheme = Util::createVector(DT_STRING, 0, 3);
    for (const char* v : {"a", "b", "c"}) {
        std::string text(v);
        scheme->appendString(&text, 1);
    }
    ConstantSP db = callCatalog("database", {new String("dfs://fz"), new String("VALUE"), scheme});
    TableSP schema = Util::createTable({"id", "sym", "price"}, columnsOf({}, DT_INT, DT_STRING));
    ConstantSP t = shape.variant
                       ? callCatalog("createDimensionTable", {db, schema, new String("t")})
                       : callCatalog("createPartitionedTable", {db, schema, new String("t"), new String("sym")});
    // Each commit a segment of its own (no merging of small ones), so that
    // partitions have several; the append after a reopen merges them.
    const catalog::SegmentLimits limits = catalog::segmentLimits();
    catalog::setSegmentLimits({limits.maxSegments, 0});
    long long next = 0;
    for (int k = 0; k < shape.commits; ++k) {
        std::vector<long long> ids;
        for (int i = 0; i < shape.rowsPer; ++i) ids.push_back(next++);
        appendRows(*static_cast<Table*>(t.get()), ids, DT_INT, DT_STRING);
        p.commits.push_back(ids);
    }
    catalog::setSegmentLimits(limits);
    catalog::forgetDfsTables(catalogDir(home));
    p.files = readTree(home);
    return p;
}

inline std::string reopenCatalog(const Pristine& p, const std::string& home, int rowsPer,
                                 const std::vector<std::string>& planted) {
    Util::HOME_DIR = home;
    std::vector<long long> ids;
    ConstantSP t = loadCatalogTable(home);
    std::string wrong = catalogIds(t, ids);
    std::vector<long long> all = flatten(p.commits, p.commits.size());
    std::set<long long> committed(all.begin(), all.end());
    for (long long id : ids)
        if (wrong.empty() && !committed.count(id)) wrong = "id " + std::to_string(id) + " was never committed";
    for (const std::string& f : planted)
        if (wrong.empty() && sweptByOpen(f) && fs::exists(fs::path(home) / f)) wrong = "the stray file " + f + " was not removed";
    if (!wrong.empty()) return wrong;
    std::vector<long long> more = nextCommit(p.commits, rowsPer);
    appendRows(*static_cast<Table*>(t.get()), more, DT_INT, DT_STRING);
    std::vector<long long> again;
    wrong = catalogIds(loadCatalogTable(home), again);
    std::set<long long> expected(ids.begin(), ids.end()), got(again.begin(), again.end());
    expected.insert(more.begin(), more.end());
    if (wrong.empty() && got != expected) wrong = "an append after the reopen did not read back";
    return wrong.empty() ? "" : "after one more append: " + wrong;
}

// ---- driving ----------------------------------------------------------------------------

// The valid store of `kind` and `shape`, written once per process.
inline const Pristine& pristine(Kind kind, const Shape& shape) {
    static std::map<std::pair<int, Shape>, Pristine> made;
    auto key = std::make_pair(static_cast<int>(kind), shape);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    const std::string saved = Util::HOME_DIR;
    const std::string home = scratchDir("pristine");
    std::error_code ec;
    fs::remove_all(home, ec);
    Pristine p;
    switch (kind) {
        case STREAM_LOG: p = writeLog(shape, home); break;
        case OLTP_DB: p = writeOltp(shape, home); break;
        default: p = writeCatalog(shape, home); break;
    }
    Util::HOME_DIR = saved;
    fs::remove_all(home, ec);
    return made.emplace(key, std::move(p)).first->second;
}

// Writes the store damaged by `damages` under `home` and opens it: "" for
// an engine error or a right result, else what was wrong.
inline std::string reopenDamaged(Kind kind, const Shape& shape, const std::vector<Damage>& damages,
                                 const std::string& home) {
    const Pristine& p = pristine(kind, shape);
    Files files = p.files;
    std::vector<std::string> planted;
    for (const Damage& d : damages) {
        std::string name = applyDamage(files, d);
        if (!name.empty()) planted.push_back(name);
    }
    writeTree(home, files);
    const std::string saved = Util::HOME_DIR;
    std::string wrong;
    try {
        switch (kind) {
            case STREAM_LOG: wrong = reopenLog(p, home, shape.rowsPer); break;
            case OLTP_DB: wrong = reopenOltp(p, home, shape.rowsPer); break;
            default: wrong = reopenCatalog(p, home, shape.rowsPer, planted); break;
        }
    } catch (const TraceableException&) {
        wrong = "";
    } catch (...) {
        Util::HOME_DIR = saved;
        throw;
    }
    Util::HOME_DIR = saved;
    return wrong.empty() ? "" : std::string(kindName(kind)) + ": " + wrong;
}

}  // namespace stored
}  // namespace krvfuzz
