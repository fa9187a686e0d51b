// Stored tables' manifests: the partitions and segment files of a table
// (with their sizes, checksums and row counts), its schema and column
// comments, written whole and renamed into place; read on opening a table
// and when another process changed it.
#include <filesystem>
#include <set>

#include "krv/exceptions.h"
#include "storage/catalog_codec.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"
#include "storage/stored_cache.h"

namespace krv {
namespace catalog {

namespace fs = std::filesystem;

namespace {

// "KTB1": one data file per partition (read only); "KTB2": segments;
// "KTB3": segments, then column comments (written only when there are);
// "KTB4": a COMPO table's: the second level's column after the first's,
// then segments and column comments (always); "KTB5" (written now): the
// second level's column (-1 for none), segments with their row counts (so
// that counting the rows reads no file), column comments.
constexpr uint32_t MANIFEST_V1 = 0x4B544231;
constexpr uint32_t MANIFEST_MAGIC = 0x4B544232;
constexpr uint32_t MANIFEST_V3 = 0x4B544233;
constexpr uint32_t MANIFEST_V4 = 0x4B544234;
constexpr uint32_t MANIFEST_V5 = 0x4B544235;

}  // namespace

std::string DfsTable::manifestBytes(const std::map<int, Partition>& partitions) const {
    DataOutputStream out(DataOutputStream::InMemory{}, 256);
    const uint32_t magic = MANIFEST_V5;
    out.writeUnit<uint32_t>(magic);
    out.writeInt(partitionColumn_);
    out.writeInt(partitionColumn2_);
    writeValue(out, schema_);
    out.writeUnit<uint32_t>(static_cast<uint32_t>(partitions.size()));
    for (const auto& p : partitions) {
        out.writeInt(p.first);
        out.writeUnit<uint32_t>(static_cast<uint32_t>(p.second.segments.size()));
        for (const Segment& s : p.second.segments) {
            out.writeUnit<uint64_t>(s.generation);
            out.writeUnit<uint64_t>(s.bytes);
            out.writeUnit<uint32_t>(s.crc);
            out.writeUnit<int64_t>(static_cast<int64_t>(s.count));
        }
    }
    {
        out.writeUnit<uint32_t>(static_cast<uint32_t>(comments_.size()));
        for (const auto& c : comments_) {
            out.writeText(c.first);
            out.writeText(c.second);
        }
    }
    return withChecksum(out);
}

void DfsTable::writeManifest(const std::map<int, Partition>& partitions, std::vector<std::string>* written) {
    std::string bytes = manifestBytes(partitions);
    fileio::prepareReplacement(tableDir() + "/manifest", bytes);
    commitManifest(std::move(bytes), written);
}

void DfsTable::commitManifest(std::string bytes, std::vector<std::string>* written) {
    fileio::renameReplacement(tableDir() + "/manifest");
    // Named by the manifest now: the new files stay whatever follows.
    if (written) written->clear();
    fileio::syncDirectory(tableDir());
    storedcache::erase(allRowsKey());  // the whole-table rows of the manifest before
    manifest_ = std::move(bytes);
}

void DfsTable::writeEmpty() {
    std::error_code ec;
    fs::create_directories(tableDir(), ec);
    if (ec) throw RuntimeException("Failed to create the directory " + tableDir() + ": " + ec.message());
    writeManifest({});
}

std::map<int, DfsTable::Partition> DfsTable::readManifest(const std::string& bytes) {
    std::string file = tableDir() + "/manifest";
    std::string body = checkedBody(file, bytes);
    std::vector<std::pair<int, Segment>> entries;  // a legacy entry has bytes 0
    int partitionColumn, partitionColumn2 = -1;
    TableSP schema;
    std::vector<std::pair<std::string, std::string>> comments;
    try {
        DataInputStream in(body.data(), body.size());
        const uint32_t magic = readU32(in);
        if (magic != MANIFEST_MAGIC && magic != MANIFEST_V1 && magic != MANIFEST_V3 && magic != MANIFEST_V4 &&
            magic != MANIFEST_V5)
            throw RuntimeException("bad magic");
        partitionColumn = readI32(in);
        if (magic == MANIFEST_V4 || magic == MANIFEST_V5) {
            partitionColumn2 = readI32(in);
            if (partitionColumn2 < (magic == MANIFEST_V4 ? 0 : -1)) throw RuntimeException("bad column");
        }
        ConstantSP value = readValue(in);
        if (!value->isTable()) throw RuntimeException("not a table");
        schema = static_cast<Table*>(value.get());
        uint32_t count = readU32(in);
        std::set<std::pair<int, uint64_t>> seen;
        for (uint32_t i = 0; i < count; ++i) {
            const int partition = readI32(in);
            if (partition < 0 || (i > 0 && partition <= entries.back().first)) throw RuntimeException("bad partition");
            const uint32_t segments = magic == MANIFEST_V1 ? 1 : readU32(in);
            if (segments == 0) throw RuntimeException("no segments");
            for (uint32_t k = 0; k < segments; ++k) {
                Segment s{0, 0, 0, nullptr};
                if (in.readUnit(s.generation) != OK) throw RuntimeException("truncated");
                if (magic != MANIFEST_V1 && (in.readUnit(s.bytes) != OK || in.readUnit(s.crc) != OK || s.bytes == 0))
                    throw RuntimeException("truncated");
                if (magic == MANIFEST_V5) {
                    int64_t count = 0;
                    if (in.readUnit(count) != OK || count < 0 || count > INT32_MAX)
                        throw RuntimeException("bad count");
                    s.count = static_cast<INDEX>(count);
                }
                if (!seen.insert({partition, s.generation}).second) throw RuntimeException("repeated segment");
                entries.emplace_back(partition, s);
            }
        }
        if (magic == MANIFEST_V3 || magic == MANIFEST_V4 || magic == MANIFEST_V5) {
            const uint32_t n = readU32(in);
            for (uint32_t i = 0; i < n; ++i) {
                std::string name = readText(in);
                comments.emplace_back(name, readText(in));
            }
        }
    } catch (const RuntimeException&) {
        throw RuntimeException("The file " + file + " is damaged.");
    }
    // A table made again under the name with other columns is another
    // table: its schema is taken (the old one kept, see retired_).
    bool same = schema_ && partitionColumn == partitionColumn_ && partitionColumn2 == partitionColumn2_ &&
                schema->columns() == schema_->columns();
    for (INDEX c = 0; same && c < schema->columns(); ++c)
        same = schema->getColumnName(c) == schema_->getColumnName(c) &&
               schema->getColumnType(c) == schema_->getColumnType(c) &&
               schema->getColumnExtraParam(c) == schema_->getColumnExtraParam(c);
    if (!same) {
        if (schema_) retired_.push_back(schema_);
        schema_ = schema;
        partitionColumn_ = partitionColumn;
        partitionColumn2_ = partitionColumn2;
    }
    std::map<int, Partition> partitions;
    for (auto& e : entries) {
        Segment& s = e.second;
        Partition& partition = partitions[e.first];
        if (s.count < 0) {
            // An older manifest records no row counts: the file is read for
            // its count (its rows then go to the cache). A file that can't
            // be read takes its partition out of service, not the table (a
            // legacy manifest records no size: the whole table then, as the
            // file alone can't be checked).
            const std::string path = dataFile(e.first, s.generation);
            const TableSP known = s.bytes != 0 ? storedcache::find(segmentKey(e.first, s)) : nullptr;
            uint64_t bytes = s.bytes;
            uint32_t crc = s.crc;
            try {
                TableSP rows = known ? known : readSegmentFile(path, bytes, crc);
                if (s.bytes != 0 && (bytes != s.bytes || crc != s.crc)) throw DamagedFile("The file " + path + " is damaged.");
                s.bytes = bytes;
                s.crc = crc;
                s.count = rows->rows();
                if (!known) storedcache::put(segmentKey(e.first, s), rows);
            } catch (const DamagedFile& e) {
                if (s.bytes == 0) throw;
                if (partition.damage.empty()) partition.damage = e.what();  // missing or damaged
            }
        }
        partition.segments.push_back(std::move(s));
    }
    comments_ = std::move(comments);
    return partitions;
}

void DfsTable::load(const DomainSP& domain) {
    std::string file = tableDir() + "/manifest";
    std::string bytes;
    if (!fileio::readFile(file, bytes)) throw RuntimeException("The file " + file + " is missing.");
    std::lock_guard<std::mutex> guard(mutex_);
    if (domain) {
        domain_ = domain;
        database_.clear();
    }
    partitions_ = readManifest(bytes);
    manifest_ = std::move(bytes);
    all_ = nullptr;
    dropped_ = false;
    sweepLocked();
}

void DfsTable::remake(const DomainSP& domain, const TableSP& schema, int partitionColumn, int partitionColumn2) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (schema_) retired_.push_back(schema_);
    domain_ = domain;
    database_.clear();
    schema_ = schema;
    partitionColumn_ = partitionColumn;
    partitionColumn2_ = partitionColumn2;
    partitions_.clear();
    comments_.clear();
    all_ = nullptr;
    writeEmpty();
    dropped_ = false;
}

void DfsTable::verify() {
    std::string file = tableDir() + "/manifest";
    std::string bytes;
    if (!fileio::readFile(file, bytes)) throw RuntimeException("The file " + file + " is missing.");
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& p : readManifest(bytes)) {
        if (!p.second.damage.empty()) throw RuntimeException(p.second.damage);
        // Every file, read now (not from the cache) and checked.
        for (const Segment& s : p.second.segments) {
            const std::string path = dataFile(p.first, s.generation);
            uint64_t size = 0;
            uint32_t crc = 0;
            TableSP rows = readSegmentFile(path, size, crc);
            if (size != s.bytes || crc != s.crc || rows->rows() != s.count)
                throw DamagedFile("The file " + path + " is damaged.");
        }
    }
}

}  // namespace catalog
}  // namespace krv
