// The catalog registry, database files and partition routing.
#include "storage/catalog_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/marshal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_codec.h"
#include "storage/file_io.h"

namespace krv {

int Domain::partitions() const {
    // The count follows from how each kind lays out its scheme. RANGE boundaries enclose one
    // partition fewer than there are boundaries, so 0, 10, 20 make two. HASH keeps its bucket
    // count in element 1, SEQ its run count in element 0.
    switch (type_) {
        case VALUE: return scheme_->size();
        case RANGE: return scheme_->size() - 1;
        case HASH: return static_cast<int>(scheme_->getLong(1));
        case LIST: return scheme_->size();
        case SEQ: return static_cast<int>(scheme_->getLong(0));
        // The product counts partitions and does not bound their ids: routeRows numbers them first
        // * COMPO_SPAN + second, so ids have gaps between one first-level partition and the next.
        case COMPO: {
            std::vector<DomainSP> levels = catalog::compoLevels(*this);
            return levels[0]->partitions() * levels[1]->partitions();
        }
        default: return 0;
    }
}

namespace catalog {

namespace fs = std::filesystem;

namespace {

// Each magic is the first word written and the first one checked on reading, so a registry is not
// decoded as a database or the other way round.
constexpr uint32_t REGISTRY_MAGIC = 0x4B434154;  // "KCAT"
constexpr uint32_t DATABASE_MAGIC = 0x4B444231;  // "KDB1"

// A function-local static is built on first use, so the mutex is ready even for a call made while
// other globals are still being set up.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// An exclusive or shared flock on the registry's lock file, held while alive.
class RegistryLock {
public:
    RegistryLock(const std::string& path, bool exclusive) {
        // The lock is taken on a file of its own, created when absent, and not on the registry's
        // data file.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw RuntimeException("Failed to open " + path + ": " + std::strerror(errno));
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            // A signal can interrupt the wait for the lock; that is no failure, so the wait starts
            // again.
            if (errno == EINTR) continue;
            // close may overwrite errno, so the reason is kept before the descriptor is given up.
            // The destructor does not run for a constructor that throws, hence the close here.
            int err = errno;
            ::close(fd_);
            throw RuntimeException("Failed to lock " + path + ": " + std::strerror(err));
        }
    }
    // Closing the descriptor also releases the flock, so no separate unlock is needed.
    ~RegistryLock() { ::close(fd_); }
    // A copy would close the same descriptor a second time and could drop a lock still in use.
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    int fd_;
};

// A name of the registry: an identifier, as createCatalog and createSchema
// take; anything else (bytes that are no text among them) is damage the
// checksum did not catch.
std::string readName(DataInputStream& in) {
    std::string name = readText(in);
    if (!isIdentifier(name)) throw RuntimeException("bad name");
    return name;
}

std::vector<CatalogEntry> decodeRegistry(const std::string& file, const std::string& bytes) {
    // This stands outside the try, so an error from checkedBody keeps its own text, while one from
    // the decoding below is replaced by the single "is damaged" message.
    std::string body = checkedBody(file, bytes);
    std::vector<CatalogEntry> catalogs;
    static const std::string DFS = "dfs://";
    try {
        DataInputStream in(body.data(), body.size());
        if (readU32(in) != REGISTRY_MAGIC) throw RuntimeException("bad magic");
        uint32_t count = readU32(in);
        for (uint32_t i = 0; i < count; ++i) {
            CatalogEntry c;
            c.name = readName(in);
            uint32_t schemas = readU32(in);
            for (uint32_t k = 0; k < schemas; ++k) {
                SchemaEntry s;
                s.schema = readName(in);
                s.dbUrl = readText(in);
                if (s.dbUrl.compare(0, DFS.size(), DFS) != 0 || !isIdentifier(s.dbUrl.substr(DFS.size())))
                    throw RuntimeException("bad path");
                c.schemas.push_back(std::move(s));
            }
            catalogs.push_back(std::move(c));
        }
    } catch (const RuntimeException&) {
        throw RuntimeException("The file " + file + " is damaged.");
    }
    return catalogs;
}

// The order of fields is the file format and must stay in step with decodeRegistry: magic, catalog
// count, then for each catalog its name, its schema count and the pairs of schema name and path.
std::string encodeRegistry(const std::vector<CatalogEntry>& catalogs) {
    DataOutputStream out(DataOutputStream::InMemory{}, 256);
    out.writeUnit<uint32_t>(REGISTRY_MAGIC);
    out.writeUnit<uint32_t>(static_cast<uint32_t>(catalogs.size()));
    for (const CatalogEntry& c : catalogs) {
        out.writeText(c.name);
        out.writeUnit<uint32_t>(static_cast<uint32_t>(c.schemas.size()));
        for (const SchemaEntry& s : c.schemas) {
            out.writeText(s.schema);
            out.writeText(s.dbUrl);
        }
    }
    return withChecksum(out);
}

}  // namespace

std::string storageDir() {
    // Worked out anew at each call: without a HOME_DIR the result follows the process's current
    // directory, and falls back to "." when getcwd fails.
    std::string home = Util::HOME_DIR;
    if (home.empty()) {
        char buf[4096];
        home = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
    }
    return home + "/storage";
}

// -1, 0 or 1 comparing element i of `a` with element j of `b` (same category).
int compareCells(const ConstantSP& a, INDEX i, const ConstantSP& b, INDEX j) {
    // The category of `a` decides how both cells are read, so a caller must pair like with like.
    // Texts compare by their bytes, which puts "10" before "9"; categories without a case of their
    // own compare as integers.
    switch (a->getCategory()) {
        case LITERAL: {
            std::string x = a->getString(i), y = b->getString(j);
            return x < y ? -1 : (y < x ? 1 : 0);
        }
        case FLOATING: {
            double x = a->getDouble(i), y = b->getDouble(j);
            return x < y ? -1 : (y < x ? 1 : 0);
        }
        default: {
            long long x = a->getLong(i), y = b->getLong(j);
            return x < y ? -1 : (y < x ? 1 : 0);
        }
    }
}

bool isIdentifier(const std::string& name) {
    // The cast matters: isdigit and isalnum are undefined for negative values, which a plain char
    // above 0x7f may be.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    // A name that gets here has no slash or dot, so it can serve as one path component: a_1
    // passes, while 1a, a.b and the empty name do not.
    return true;
}

std::string shownName(const std::string& name) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(name.size());
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The backslash is escaped too, so an escape in the result cannot be mistaken for
        // characters of the name itself. A tab, 0x09, becomes \x09: high four bits 0, low four
        // bits 9.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            shown.push_back(c);
        } else {
            shown += "\\x";
            shown.push_back(digits[u >> 4]);
            shown.push_back(digits[u & 15]);
        }
    }
    return shown;
}

namespace {

// "<function>: <text>", or the text as a sentence of its own without a function.
std::string said(const std::string& function, std::string text) {
    // `text` must not be empty, because its first character is raised to a capital when there is
    // no function name to put before it.
    if (!function.empty()) return function + ": " + text;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

bool within(const std::string& path, const std::string& dir) {
    // The root directory already ends in the slash that the general test looks for after `dir`, so
    // it needs a test of its own.
    if (dir == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must be a slash: /a/b is within /a, but /ab is not, though it
    // starts with the same text.
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// `path` with every link of the part that exists followed and `.` and `..`
// taken out of the rest; a link left in the rest points nowhere, and what
// was made through it would land wherever it points: refused.
std::string resolved(const std::string& function, const std::string& path) {
    std::error_code ec;
    fs::path made = fs::absolute(path, ec);
    // The path need not exist in full: weakly_canonical follows links only as far as it finds
    // something, which lets a folder be checked before it is made.
    if (!ec) made = fs::weakly_canonical(made, ec);
    if (ec) throw RuntimeException(said(function, "can't resolve the path " + shownName(path) + ": " + ec.message() + "."));
    fs::path prefix;
    for (const fs::path& part : made) {
        prefix /= part;
        // lstat looks at the link itself where stat would follow it. Links that lead somewhere
        // were replaced above, so one met here has no target. The first part that cannot be looked
        // up ends the walk.
        struct stat info;
        if (::lstat(prefix.c_str(), &info) != 0) break;
        if (S_ISLNK(info.st_mode))
            throw RuntimeException(said(function, "the path " + shownName(path) + " goes through a link to nowhere."));
    }
    // Trailing slashes go, except for "/" itself, so that checkWithin can compare two results as
    // plain texts.
    std::string text = made.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// checkUnder; with `below`, `path` must not be `root` itself either.
void checkWithin(const std::string& function, const std::string& path, const std::string& root, bool below) {
    // Both sides are resolved, so a root that is itself reached through a link still matches the
    // paths below it.
    const std::string at = resolved(function, path), in = resolved(function, root);
    if (!within(at, in) || (below && at == in))
        throw RuntimeException(said(function, "the path " + shownName(path) + " leads outside its folder " +
                                                  shownName(root) + "."));
}

}  // namespace

void checkUnder(const std::string& function, const std::string& path, const std::string& root) {
    checkWithin(function, path, root, false);
}

std::string folderOf(const std::string& function, const std::string& root, const std::string& name, const char* what) {
    // The name is checked before the path is built, and the path is then resolved as well, because
    // a well-formed name may still belong to a link that leads elsewhere or back to the root.
    if (!isIdentifier(name))
        throw RuntimeException(said(function, std::string("the ") + what + " name " + shownName(name) +
                                                  " must be made of letters, digits and underscores, not starting "
                                                  "with a digit."));
    std::string folder = root + "/" + name;
    checkWithin(function, folder, root, true);
    return folder;
}

void withRegistry(bool write, const std::function<void(std::vector<CatalogEntry>&)>& fn) {
    // The mutex admits one thread of this process at a time, readers included, and the flock holds
    // off other processes. The mutex is not recursive, so `fn` must not call withRegistry again.
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string dir = storageDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeException("Failed to create the directory " + dir + ": " + ec.message());
    RegistryLock lock(dir + "/catalogs.lock", write);
    std::string file = dir + "/catalogs";
    std::string bytes;
    std::vector<CatalogEntry> catalogs;
    // When readFile gives false the list stays empty, so `fn` starts from no catalogs and not from
    // an error.
    if (fileio::readFile(file, bytes)) catalogs = decodeRegistry(file, bytes);
    // An exception from `fn` leaves before the write below, so the stored registry stays as it
    // was. Without `write`, changes `fn` makes to the list are dropped.
    fn(catalogs);
    if (write) fileio::replaceFile(dir, file, encodeRegistry(catalogs));
}

std::string databaseDir(const std::string& function, const std::string& path) {
    const std::string prefix = "dfs://";
    if (path.compare(0, prefix.size(), prefix) != 0 || !isIdentifier(path.substr(prefix.size())))
        throw RuntimeException(function + ": the database path " + path +
                               " must be dfs:// followed by a name of letters, digits and underscores.");
    return storageDir() + "/dfs/" + path.substr(prefix.size());
}

bool readDatabase(const std::string& dir, DatabaseMeta& meta) {
    std::string file = dir + "/database";
    std::string bytes;
    // False means there was nothing to read, and `meta` is untouched; a damaged file throws
    // instead, possibly after the domain and some tables have been filled in.
    if (!fileio::readFile(file, bytes)) return false;
    std::string body = checkedBody(file, bytes);
    try {
        DataInputStream in(body.data(), body.size());
        if (readU32(in) != DATABASE_MAGIC) throw RuntimeException("bad magic");
        int type = readI32(in);
        ConstantSP scheme = readValue(in);
        int engine = readI32(in);
        std::string atomic = readText(in);
        meta.domain = std::make_shared<Domain>(static_cast<PARTITION_TYPE>(type), scheme, engine, atomic);
        meta.tables.clear();
        uint32_t count = readU32(in);
        for (uint32_t i = 0; i < count; ++i) {
            // Each names a folder of the database: a name that is no
            // identifier would reach outside it.
            meta.tables.push_back(readText(in));
            if (!isIdentifier(meta.tables.back())) throw RuntimeException("bad table name");
        }
    } catch (const RuntimeException&) {
        throw RuntimeException("The file " + file + " is damaged.");
    }
    return true;
}

void writeDatabase(const std::string& dir, const DatabaseMeta& meta) {
    // The fields go out in the order readDatabase takes them in; a change to one needs the same
    // change to the other.
    DataOutputStream out(DataOutputStream::InMemory{}, 256);
    out.writeUnit<uint32_t>(DATABASE_MAGIC);
    out.writeInt(meta.domain->getPartitionType());
    writeValue(out, meta.domain->getScheme());
    out.writeInt(meta.domain->getEngineType());
    out.writeText(meta.domain->getAtomic());
    out.writeUnit<uint32_t>(static_cast<uint32_t>(meta.tables.size()));
    for (const std::string& t : meta.tables) out.writeText(t);
    fileio::replaceFile(dir, dir + "/database", withChecksum(out));
}

int partitionOf(const Domain& domain, const ConstantSP& column, INDEX row) {
    // The result is the partition's index, or -1 when the value belongs to none. In VALUE and LIST
    // schemes the first match wins.
    const ConstantSP& scheme = domain.getScheme();
    switch (domain.getPartitionType()) {
        case VALUE: {
            if (column->isNull(row)) return -1;
            for (INDEX i = 0; i < scheme->size(); ++i)
                if (compareCells(column, row, scheme, i) == 0) return static_cast<int>(i);
            return -1;
        }
        case RANGE: {
            if (column->isNull(row)) return -1;
            INDEX n = scheme->size();
            // Values below the first boundary, or at or above the last, have no partition. The
            // search below relies on this: `lo` starts at a boundary not above the value, `hi` at
            // one above it.
            if (compareCells(column, row, scheme, 0) < 0 || compareCells(column, row, scheme, n - 1) >= 0) return -1;
            // The last boundary not above the value.
            INDEX lo = 0, hi = n - 1;
            // With boundaries 0, 10, 20 and the value 10, mid is 1, 10 is not below it, so lo
            // becomes 1 and the value lands in partition 1, which starts at 10.
            while (hi - lo > 1) {
                INDEX mid = lo + (hi - lo) / 2;
                if (compareCells(column, row, scheme, mid) >= 0) lo = mid;
                else hi = mid;
            }
            return static_cast<int>(lo);
        }
        case HASH: {
            // The value's text is hashed, so a change in how a type is printed would send the same
            // value to another bucket. Nulls are not turned away here: they fall into the bucket
            // of their text.
            std::string text = column->getString(row);
            return static_cast<int>(fileio::crc32(text.data(), text.size()) % static_cast<uint32_t>(domain.partitions()));
        }
        case LIST: {
            if (column->isNull(row)) return -1;
            for (INDEX p = 0; p < scheme->size(); ++p) {
                ConstantSP values = scheme->get(p);
                for (INDEX i = 0; i < values->size(); ++i)
                    if (compareCells(column, row, values, i) == 0) return static_cast<int>(p);
            }
            return -1;
        }
        default: return -1;
    }
}

std::vector<DomainSP> compoLevels(const Domain& domain) {
    const ConstantSP& scheme = domain.getScheme();
    if (domain.getPartitionType() != COMPO || scheme->size() != 4)
        throw RuntimeException("The partition domain is not a two-level one.");
    std::vector<DomainSP> levels;
    // The four elements are the first level's type and scheme, then the second's, so level 1 reads
    // elements 2 and 3. Both levels take over the engine and atomic settings of the whole.
    for (INDEX l = 0; l < 2; ++l)
        levels.push_back(std::make_shared<Domain>(static_cast<PARTITION_TYPE>(scheme->get(2 * l)->getInt()),
                                                  scheme->get(2 * l + 1), domain.getEngineType(), domain.getAtomic()));
    return levels;
}

namespace {

// Each row's partition by the scheme's own lookup, a block at a time with a
// check between: a write's rows are all routed before any of them is
// written. The block is small, since a lookup may scan the whole scheme.
void routeEachRow(const Domain& domain, const ConstantSP& column, INDEX from, INDEX end, std::vector<int>& out) {
    const BlockChecks checks;
    for (INDEX to = from; from < end; from = to) {
        to = checks.blockEnd(from, end, INDEX(1024));
        // Results go to the row's absolute place in `out`, which lets routeByValue hand over a
        // single block.
        for (INDEX r = from; r < to; ++r) out[static_cast<size_t>(r)] = partitionOf(domain, column, r);
    }
}

// Rows of a VALUE or LIST scheme found through a hash of the scheme's
// values (their texts, or their integers), a block of rows at a time.
void routeByValue(const Domain& domain, const ConstantSP& column, INDEX n, std::vector<int>& out) {
    const ConstantSP& scheme = domain.getScheme();
    const bool list = domain.getPartitionType() == LIST;
    const DATA_CATEGORY category = column->getCategory();
    const bool text = category == LITERAL;
    // The maps hold texts or integers only. Floating columns would lose their fractions as
    // integers, and values of differing categories do not compare alike, so these go through
    // partitionOf row by row.
    if (category == FLOATING || !column->isVector() ||
        (list ? scheme->size() > 0 && scheme->get(0)->getCategory() != category : scheme->getCategory() != category)) {
        routeEachRow(domain, column, 0, n, out);
        return;
    }
    std::vector<std::string> texts;
    std::unordered_map<std::string_view, int> byText;
    std::unordered_map<long long, int> byNumber;
    // emplace leaves an existing key alone, so a value listed twice belongs to its first
    // partition, as in partitionOf.
    auto add = [&](const ConstantSP& values, INDEX i, int partition) {
        if (text) texts.push_back(values->getString(i));
        else byNumber.emplace(values->getLong(i), partition);
    };
    // owners[i] is the partition of texts[i], which holds because both grow by one entry per
    // scheme value in the same order.
    std::vector<int> owners;
    for (INDEX p = 0; p < scheme->size(); ++p) {
        if (!list) {
            add(scheme, p, static_cast<int>(p));
            owners.push_back(static_cast<int>(p));
            continue;
        }
        ConstantSP values = scheme->get(p);
        for (INDEX i = 0; i < values->size(); ++i) {
            add(values, i, static_cast<int>(p));
            owners.push_back(static_cast<int>(p));
        }
    }
    // The map's keys are views into `texts`, so it is filled only once that vector has stopped
    // growing; a later push_back could move the strings and leave the keys dangling.
    for (size_t i = 0; i < texts.size(); ++i) byText.emplace(texts[i], owners[i]);
    const Vector& vec = static_cast<const Vector&>(*column);
    constexpr int BLOCK = 1024;
    std::string_view views[BLOCK];
    long long numbers[BLOCK];
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += BLOCK) {
        checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
        // A block that cannot be fetched in bulk is routed row by row, and the next block tries
        // the bulk way again.
        if (text ? !vec.getStringView(start, len, views) : !vec.getLong(start, len, numbers)) {
            routeEachRow(domain, column, start, start + len, out);
            continue;
        }
        for (int k = 0; k < len; ++k) {
            int& p = out[static_cast<size_t>(start + k)];
            // Nulls are settled before the lookup, so whatever stands in a null's place cannot
            // match a scheme value.
            if (vec.isNull(start + k)) {
                p = -1;
            } else if (text) {
                auto it = byText.find(views[k]);
                p = it == byText.end() ? -1 : it->second;
            } else {
                auto it = byNumber.find(numbers[k]);
                p = it == byNumber.end() ? -1 : it->second;
            }
        }
    }
}

void routeLevel(const Domain& domain, const ConstantSP& column, INDEX n, std::vector<int>& out) {
    switch (domain.getPartitionType()) {
        case VALUE:
        case LIST: routeByValue(domain, column, n, out); return;
        // The other kinds gain nothing from a map: RANGE searches by halves and HASH computes its
        // bucket directly.
        default: routeEachRow(domain, column, 0, n, out);
    }
}

}  // namespace

void routeRows(const Domain& domain, const std::vector<ConstantSP>& keys, INDEX n, std::vector<int>& out) {
    out.assign(static_cast<size_t>(n), -1);
    switch (domain.getPartitionType()) {
        case SEQ: {
            // Consecutive runs of as equal sizes as can be: row r to run r * k / n.
            const long long k = domain.partitions();
            // With n = 10 and k = 4, rows 0-2 go to run 0, 3-4 to 1, 5-7 to 2 and 8-9 to 3. The
            // product is taken in long long, and with no rows the division is never reached.
            for (INDEX r = 0; r < n; ++r) out[static_cast<size_t>(r)] = static_cast<int>(r * k / n);
            return;
        }
        case COMPO: {
            std::vector<DomainSP> levels = compoLevels(domain);
            std::vector<int> second(static_cast<size_t>(n));
            routeLevel(*levels[0], keys.at(0), n, out);
            routeLevel(*levels[1], keys.at(1), n, second);
            // A row needs a partition on both levels; a miss on either makes it -1. Ids stay
            // distinct only while the second index is below COMPO_SPAN.
            for (size_t r = 0; r < out.size(); ++r)
                out[r] = out[r] < 0 || second[r] < 0 ? -1 : out[r] * COMPO_SPAN + second[r];
            return;
        }
        // A one-level domain reads just the first key column; at() throws if the caller passed
        // none.
        default: routeLevel(domain, keys.at(0), n, out);
    }
}

}  // namespace catalog
}  // namespace krv
