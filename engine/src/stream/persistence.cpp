// Persistence of shared stream tables.
//
// The log of a table is <home>/streaming/persistence/<name>/: a "schema" file
// (the marshalled empty table) and segment files "<first offset>.log" holding
// one record per append:
//
//   record  := length:u32 crc32:u32 payload        (crc32 of the payload)
//   payload := compressed:u8 first:i64 rawLength:u32 body
//   body    := the marshalled rows, LZ4-compressed when `compressed` is 1
//
// Recovery reads the segments in order. Only a torn tail may be cut off (and
// logged): a damaged or incomplete record of the last segment that no whole
// record follows. Damage that whole records follow, damage in a segment
// that later segments follow, and a whole record whose rows do not continue
// the log refuse to open the log naming the file and the byte, and change no
// file: what follows the damage is kept for the user to salvage or restore.
//
// The log folder carries an exclusive flock while a table writes it: a second
// writer, in this process or another, is refused.
#include "krv/stream/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <lz4.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_store.h"

namespace krv {

namespace {

// 64 MiB, or 67,108,864 bytes. The size is tested before a record is written, so the last record
// of a segment may carry it past this mark.
constexpr long long SEGMENT_BYTES = 64LL << 20;

uint32_t crc32Of(const char* data, size_t n) {
    static uint32_t table[256];
    // The initialiser of a function's static variable runs once, even when threads arrive
    // together, so the table is filled before any caller reads it.
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    // The common reflected CRC-32: start from all ones, take one table step per byte, invert at
    // the end. Changing any of these would make existing logs read as damaged.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string homeDir() {
    if (!Util::HOME_DIR.empty()) return Util::HOME_DIR;
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

void makeDirs(const std::string& path) {
    // Makes each parent before its child: for "/a/b" it calls mkdir on "/a" at i = 2 and on "/a/b"
    // at i = 4. Starting at 1 skips the leading slash. The results are not looked at, since a
    // folder that exists already also gives an error; lockFolder reports a folder that can't be
    // opened.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

bool readFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    // False means the file could not be opened, and `out` then keeps what it held.
    // enablePersistence takes this as the sign that there is no schema file yet.
    if (!f) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) throw RuntimeException("Can't write the persistence log " + path + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

std::vector<long long> segmentStarts(const std::string& dir) {
    std::vector<long long> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // atoll stops at the dot, so "00000000000000000100.log" gives 100. The schema file lacks
        // the ending and is passed over.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) out.push_back(std::atoll(n.c_str()));
    }
    ::closedir(d);
    // readdir returns names in no set order, while recovery and retention need the segments from
    // the lowest offset up.
    std::sort(out.begin(), out.end());
    return out;
}

std::string segmentPath(const std::string& dir, long long first) {
    char name[64];
    // Twenty digits with leading zeros make the order of the names equal to the order of the
    // offsets. segmentStarts reads the number back, and the path is built again from it.
    std::snprintf(name, sizeof name, "/%020lld.log", first);
    return dir + name;
}

// Where one append's record lies.
struct RecordRef {
    long long first;
    // The record covers the offsets from first to first + rows - 1.
    long long rows;
    long long segment;   // first offset of its segment
    long long position;  // byte position in the segment
};

// The table marshalled in `bytes`; throws when they hold anything else.
TableSP tableOf(const char* bytes, size_t len, const std::string& what) {
    ConstantSP value = Util::unmarshall(bytes, len);
    if (!value || !value->isTable()) throw RuntimeException(what + " does not hold a table.");
    return value.staticCast<Table>();
}

TableSP decodeRecord(const char* payload, size_t len) {
    // Byte 0 is the flag, bytes 1 to 8 the first offset, 9 to 12 the raw length, and the body
    // starts at 13. The caller must pass at least 13 bytes, or bodyLen would wrap round. The
    // offset is left to the caller.
    const bool compressed = payload[0] != 0;
    uint32_t rawLen;
    std::memcpy(&rawLen, payload + 9, 4);
    const char* body = payload + 13;
    const size_t bodyLen = len - 13;
    if (!compressed) return tableOf(body, bodyLen, "A persistence record");
    // LZ4 takes its sizes as int, and a larger length would turn negative in the casts below.
    if (rawLen > static_cast<uint32_t>(INT_MAX) || bodyLen > static_cast<size_t>(INT_MAX))
        throw RuntimeException("A persistence record does not decompress.");
    std::string raw(rawLen, '\0');
    const int n = LZ4_decompress_safe(body, &raw[0], static_cast<int>(bodyLen), static_cast<int>(rawLen));
    // A negative result means broken input, and a smaller one means the body does not match the
    // stored length. Both are refused.
    if (n != static_cast<int>(rawLen)) throw RuntimeException("A persistence record does not decompress.");
    return tableOf(raw.data(), raw.size(), "A persistence record");
}

// Whether a whole record (its length inside `bytes`, its checksum right, its
// first offset not before `total`) starts at some byte after `from`: damage
// that such a record follows is no torn tail.
bool recordFollows(const std::string& bytes, size_t from, long long total) {
    // Tries each byte position, because damage may have destroyed the length that would lead to
    // the next record. The smallest record is an 8-byte head and a 13-byte payload, so the search
    // ends 21 bytes before the end, which also keeps the subtractions below from wrapping.
    for (size_t pos = from + 1; pos + 8 + 13 <= bytes.size(); ++pos) {
        uint32_t len, crc;
        std::memcpy(&len, bytes.data() + pos, 4);
        if (len < 13 || bytes.size() - pos - 8 < len) continue;
        const char* payload = bytes.data() + pos + 8;
        if (payload[0] != 0 && payload[0] != 1) continue;
        long long first;
        std::memcpy(&first, payload + 1, 8);
        // Offsets below the log's end, or more than 2^40 rows past it, are taken for chance
        // matches. These cheap tests go before the checksum, which has to run over the whole
        // candidate payload.
        if (first < total || first - total > (1LL << 40)) continue;
        std::memcpy(&crc, bytes.data() + pos + 4, 4);
        if (crc32Of(payload, len) == crc) return true;
    }
    return false;
}

// Opens `dir` and takes its exclusive flock; -1 when another writer holds it.
int lockFolder(const std::string& dir) {
    // flock needs just a descriptor, so the folder itself is opened for reading. O_CLOEXEC keeps a
    // program started by this process from inheriting the descriptor and holding the lock on.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw RuntimeException("Can't open the persistence folder " + dir + ": " + std::strerror(errno));
    // LOCK_NB makes this return at once where it would otherwise wait. The lock belongs to this
    // opening of the folder, so a second open in the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string inUse(const char* function, const std::string& dir) {
    return std::string(function) + ": the persistence log " + dir +
           " is in use by another table or process; one writer at a time.";
}

std::string schemaText(const Table& t, INDEX c) {
    std::string type = Util::getDataTypeString(t.getColumnType(c));
    // A column reads as "name TYPE", or "name TYPE(4)" when its extra parameter is 4.
    // enablePersistence compares these texts, so a difference in any of the three parts counts.
    if (t.getColumnExtraParam(c) != 0) type += "(" + std::to_string(t.getColumnExtraParam(c)) + ")";
    return t.getColumnName(c) + " " + type;
}

// The log of one table. queueMutex_ guards the waiting appends and fileMutex_ the open file, the
// index and the offsets; no method holds both at once. The calls go in this order: lock, then
// recover for an existing log or setDiskOffset for a new one, then start. recover and
// setDiskOffset take no mutex, so they must run before the writer thread starts and before the
// table is given the log. At the end close comes before unlock.
class StreamLog : public StreamPersistence {
public:
    StreamLog(std::string dir, const PersistenceOptions& o) : dir_(std::move(dir)), options_(o) {}
    ~StreamLog() override {
        // Joins the writer first, as destroying a std::thread that is still joinable ends the
        // process. After an earlier close this finds nothing left to do. The folder's lock goes
        // last, so no other writer gets in while queued rows are being written.
        close();
        if (lockFd_ >= 0) ::close(lockFd_);
    }

    // Takes the folder's lock for this log's life; false when another
    // writer holds it.
    bool lock() {
        lockFd_ = lockFolder(dir_);
        return lockFd_ >= 0;
    }

    // Reads the existing log: the records' index and the rows from `keepFrom` on.
    // Returns the total row count.
    long long recover(const TableSP& schema, long long preCache, TableSP& tail) {
        std::vector<long long> segs = segmentStarts(dir_);
        // -1 means no record was read yet. The first record may then start at any offset, since
        // retention may have deleted the segments before it; later ones must continue from
        // `total`.
        long long total = -1;
        // Holds the rows of the whole log until the end, because where the tail starts depends on
        // the total.
        std::vector<TableSP> kept;
        for (size_t s = 0; s < segs.size(); ++s) {
            const std::string path = segmentPath(dir_, segs[s]);
            std::string bytes;
            readFile(path, bytes);
            size_t pos = 0;
            bool damaged = false;
            while (pos < bytes.size()) {
                uint32_t len, crc;
                if (bytes.size() - pos < 8) { damaged = true; break; }
                std::memcpy(&len, bytes.data() + pos, 4);
                std::memcpy(&crc, bytes.data() + pos + 4, 4);
                // The length is compared with the bytes left before the checksum is taken, so
                // crc32Of never reads past the buffer. With 100 bytes left, 92 follow the head,
                // and a length of 93 is damage.
                if (len < 13 || bytes.size() - pos - 8 < len || crc32Of(bytes.data() + pos + 8, len) != crc) {
                    damaged = true;
                    break;
                }
                long long first;
                // Byte 9 is the 8-byte head plus the flag.
                std::memcpy(&first, bytes.data() + pos + 9, 8);
                TableSP rows;
                try {
                    rows = decodeRecord(bytes.data() + pos + 8, len);
                } catch (const std::exception&) {
                    damaged = true;
                    break;
                }
                // Its checksum is right, so no torn write made an offset no
                // log holds (below zero, or rows past the largest offset):
                // the file was written by something else, and nothing in it
                // is cut.
                if (first < 0 || first > LLONG_MAX - rows->rows())
                    throw RuntimeException("enableTablePersistence: the persistence log " + path + " holds at byte " +
                                           std::to_string(pos) + " a record of rows from offset " +
                                           std::to_string(first) +
                                           ", which no log holds; no file was changed: restore the log or move it away.");
                // A whole record whose rows do not continue the log (a segment
                // copied from elsewhere, or one of another log) is no torn
                // write either: nothing is cut.
                if (total >= 0 && first != total)
                    throw RuntimeException("enableTablePersistence: the persistence log " + path + " holds at byte " +
                                           std::to_string(pos) + " a whole record of rows from offset " +
                                           std::to_string(first) + " where the log continues at offset " +
                                           std::to_string(total) +
                                           ": it is no torn tail; no file was changed: restore the log or move it away.");
                if (total < 0) diskOffset_ = first;
                // index_ and kept grow together, so index_[i] describes kept[i]; the cutting of
                // the tail below depends on it.
                index_.push_back(RecordRef{first, rows->rows(), segs[s], static_cast<long long>(pos)});
                total = first + rows->rows();
                kept.push_back(rows);
                pos += 8 + len;
            }
            if (damaged) {
                // Whole records after the damage, or later segments, are not
                // a torn tail: nothing is cut, the open is refused.
                const long long before = total < 0 ? 0 : total;
                bool laterSegments = false;
                for (size_t k = s + 1; k < segs.size(); ++k) {
                    struct stat st;
                    // An empty later segment holds no rows to lose and does not stop the cut.
                    if (::stat(segmentPath(dir_, segs[k]).c_str(), &st) == 0 && st.st_size > 0) laterSegments = true;
                }
                if (laterSegments || recordFollows(bytes, pos, before))
                    throw RuntimeException("enableTablePersistence: the persistence log " + path + " is damaged at byte " +
                                           std::to_string(pos) + " and whole records follow it" +
                                           (laterSegments ? std::string(" (later segments)") : std::string()) +
                                           "; no file was changed: restore the log or move it away.");
                log_inst.print(severity_type::warning, "Persistence log " + path + ": a torn tail from byte " +
                                                           std::to_string(pos) + " (" +
                                                           std::to_string(bytes.size() - pos) + " bytes) is cut off.");
                // Keeps the whole records before `pos`. When the damage starts at byte 0 the file
                // stays, with no content.
                if (::truncate(path.c_str(), static_cast<off_t>(pos)) != 0)
                    throw RuntimeException("enableTablePersistence: can't cut the torn tail of " + path + ": " +
                                           std::strerror(errno));
                // Empty segments after it were opened but never written.
                for (size_t k = s + 1; k < segs.size(); ++k) std::remove(segmentPath(dir_, segs[k]).c_str());
                // Makes the cut segment the last one, so new records go on in it.
                segs.resize(s + 1);
                break;
            }
        }
        if (total < 0) total = 0;
        written_ = total;
        if (!segs.empty()) {
            // fd_ stays -1 while the segment is set, so the first write opens this file again and
            // appends to it. Its size, taken after any cut, is the position of the next record.
            currentSegment_ = segs.back();
            struct stat st;
            currentBytes_ = ::stat(segmentPath(dir_, currentSegment_).c_str(), &st) == 0 ? st.st_size : 0;
        }
        // The last preCache rows (all when preCache < 0).
        tail = schema->getInstance(0);
        // With diskOffset_ 200 and total 1000, a preCache of 300 starts at 700, and one of 900
        // starts at 200, because nothing older is on disk.
        long long start = preCache < 0 ? diskOffset_ : std::max(diskOffset_, total - preCache);
        for (size_t i = 0; i < kept.size(); ++i) {
            const RecordRef& r = index_[i];
            if (r.first + r.rows <= start) continue;
            // With start at 700, a record of 100 rows from offset 650 skips 50 and gives its last
            // 50; a record that begins at or after 700 skips none.
            const INDEX skip = static_cast<INDEX>(std::max(0LL, start - r.first));
            TableSP part = kept[i];
            std::vector<ConstantSP> cols;
            for (INDEX c = 0; c < part->columns(); ++c) {
                ConstantSP col = part->getColumn(c);
                VectorSP v = Util::createVector(col->getType(), 0, col->size() - skip, true, col->getExtraParamForType());
                v->append(col, skip, col->size() - skip);
                cols.push_back(v);
            }
            std::vector<std::string> names;
            for (INDEX c = 0; c < part->columns(); ++c) names.push_back(part->getColumnName(c));
            std::vector<ConstantSP> whole{Util::createTable(names, cols)};
            INDEX added;
            std::string err;
            if (!tail->append(whole, added, err)) throw RuntimeException("Persistence log " + dir_ + ": " + err);
        }
        return total;
    }

    void start() {
        // Rows queued before this call are not lost: the writer looks at the queue before it first
        // waits.
        if (options_.asynWrite) writer_ = std::thread([this] { runWriter(); });
    }

    void write(const TableSP& rows, long long first) override {
        // Without asynWrite the rows are in the file on return and a failure throws to the caller.
        // With it they are just queued, and a failure goes to the log of the process. Either way
        // rows must come in the order of their offsets.
        if (!options_.asynWrite) {
            std::lock_guard<std::mutex> g(fileMutex_);
            writeRecord(rows, first);
            return;
        }
        std::lock_guard<std::mutex> g(queueMutex_);
        queue_.emplace_back(rows, first);
        queued_ = first + rows->rows();
        queueCv_.notify_one();
    }

    long long durableOffset() const override {
        std::lock_guard<std::mutex> g(fileMutex_);
        // The offset after the last record handed to the file. Rows still in the queue are not
        // counted.
        return written_;
    }

    long long oldestOffset() const override {
        std::lock_guard<std::mutex> g(fileMutex_);
        return diskOffset_;
    }

    bool flushesSync() const override { return options_.flushSync; }

    TableSP read(long long from, long long to) const override {
        std::lock_guard<std::mutex> g(fileMutex_);
        // Checked under the mutex, since retention can raise diskOffset_ at any write. Rows still
        // waiting in the queue lie past written_ and are refused as well.
        if (from < diskOffset_ || to > written_)
            throw RuntimeException("The rows from offset " + std::to_string(from) + " are no longer kept.");
        // Stays a null pointer when no record starts before `to`, as with from = to = 100 and the
        // first record at 100.
        TableSP out;
        // Finds the first record that starts after `from` and steps back to the one that contains
        // it. With records at 0, 100 and 250 and `from` at 120, it lands on 250 and steps back to
        // 100.
        auto it = std::upper_bound(index_.begin(), index_.end(), from,
                                   [](long long v, const RecordRef& r) { return v < r.first; });
        if (it != index_.begin()) --it;
        std::string bytes;
        long long loadedSegment = -1;
        for (; it != index_.end() && it->first < to; ++it) {
            // A segment is loaded once and its bytes serve all the records that follow in it.
            if (it->segment != loadedSegment) {
                readFile(segmentPath(dir_, it->segment), bytes);
                loadedSegment = it->segment;
            }
            uint32_t len;
            std::memcpy(&len, bytes.data() + it->position, 4);
            TableSP rows = decodeRecord(bytes.data() + it->position + 8, len);
            // Cuts the record to the range asked for: a record of 150 rows from 100 and a request
            // for 120 to 300 give lo 120 and hi 250, so 130 rows from its row 20 on.
            const long long lo = std::max(from, it->first), hi = std::min(to, it->first + it->rows);
            if (!out) out = rows->getInstance(0);
            std::vector<ConstantSP> cols;
            std::vector<std::string> names;
            for (INDEX c = 0; c < rows->columns(); ++c) {
                ConstantSP col = rows->getColumn(c);
                VectorSP v = Util::createVector(col->getType(), 0, static_cast<INDEX>(hi - lo), true,
                                                col->getExtraParamForType());
                v->append(col, static_cast<INDEX>(lo - it->first), static_cast<INDEX>(hi - lo));
                cols.push_back(v);
                names.push_back(rows->getColumnName(c));
            }
            std::vector<ConstantSP> whole{Util::createTable(names, cols)};
            INDEX added;
            std::string err;
            out->append(whole, added, err);
        }
        return out;
    }

    // Drains the queue and closes the files (the lock is kept: see unlock).
    void close() {
        {
            std::lock_guard<std::mutex> g(queueMutex_);
            // Set under the mutex, so the writer can't miss it between testing its condition and
            // going to sleep.
            stopping_ = true;
            queueCv_.notify_one();
        }
        // Waits outside queueMutex_, because the writer needs that mutex to take the remaining
        // rows. The file is closed after the join, when no write can be under way.
        if (writer_.joinable()) writer_.join();
        std::lock_guard<std::mutex> g(fileMutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void unlock() {
        // Closing the descriptor releases the flock.
        if (lockFd_ >= 0) ::close(lockFd_);
        lockFd_ = -1;
    }

    ConstantSP meta(const StreamTable& table) const {
        DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        auto put = [&](const char* key, ConstantSP value) { d->set(ConstantSP(new String(key)), value); };
        long long first, total;
        {
            // The table's lock is let go before fileMutex_ is taken, so neither is waited for
            // under the other. The figures of memory and disk may therefore come from slightly
            // different moments.
            LockGuard<TableLock> guard(table.getLock());
            first = table.firstOffset();
            total = table.totalRows();
        }
        std::lock_guard<std::mutex> g(fileMutex_);
        put("sizeInMemory", ConstantSP(new Long(total - first)));
        put("asynWrite", ConstantSP(new Bool(options_.asynWrite)));
        put("totalSize", ConstantSP(new Long(total)));
        put("compress", ConstantSP(new Bool(options_.compress)));
        put("memoryOffset", ConstantSP(new Long(first)));
        // Like sizeInMemory, a number of rows and not of bytes.
        put("sizeOnDisk", ConstantSP(new Long(written_ - diskOffset_)));
        put("retentionMinutes", ConstantSP(new Long(options_.retentionMinutes)));
        put("persistenceDir", ConstantSP(new String(dir_)));
        put("hashValue", ConstantSP(new Long(0)));
        put("diskOffset", ConstantSP(new Long(diskOffset_)));
        return d;
    }

    void setDiskOffset(long long first) {
        // Begins an empty log at the table's oldest row in memory: a table that has let go of 500
        // rows starts at 500, with both offsets equal and nothing on disk yet.
        diskOffset_ = first;
        written_ = first;
    }

private:
    void runWriter() {
        std::unique_lock<std::mutex> lk(queueMutex_);
        for (;;) {
            queueCv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            // Ends only when the queue is empty too, so close lets all waiting rows be tried
            // first.
            if (queue_.empty() && stopping_) return;
            auto item = std::move(queue_.front());
            queue_.pop_front();
            // The mutex is free during the write, so appends can go on queuing while the disk is
            // slow.
            lk.unlock();
            try {
                std::lock_guard<std::mutex> g(fileMutex_);
                writeRecord(item.first, item.second);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the process, so it is
                // logged and the next item is taken.
                log_inst.print(severity_type::error, std::string("Persistence writer: ") + e.what());
            }
            lk.lock();
        }
    }

    // Called with fileMutex_ held.
    void writeRecord(const TableSP& rows, long long first) {
        std::string raw = Util::marshall(rows);
        std::string payload(13, '\0');
        payload[0] = options_.compress ? 1 : 0;
        // Numbers are copied in the machine's own byte order, and recover, read and decodeRecord
        // copy them back in the same way.
        std::memcpy(&payload[1], &first, 8);
        const uint32_t rawLen = static_cast<uint32_t>(raw.size());
        std::memcpy(&payload[9], &rawLen, 4);
        if (options_.compress) {
            // LZ4_compressBound gives the largest size the output can reach. For 1000 raw bytes
            // that is 1019, so the payload grows to 1032; if 400 bytes result, it is cut to 413.
            const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
            payload.resize(13 + bound);
            const int n = LZ4_compress_default(raw.data(), &payload[13], static_cast<int>(raw.size()), bound);
            if (n <= 0) throw RuntimeException("Can't compress a persistence record.");
            payload.resize(13 + n);
        } else {
            payload += raw;
        }
        std::string record(8, '\0');
        // The checksum covers the 13-byte head of the payload along with the body, so a changed
        // offset or raw length is found too.
        const uint32_t len = static_cast<uint32_t>(payload.size()), crc = crc32Of(payload.data(), payload.size());
        std::memcpy(&record[0], &len, 4);
        std::memcpy(&record[4], &crc, 4);
        record += payload;
        // torn_ is not reset, so later writes on this object fail here as well. Opening the log
        // anew goes through recover, which cuts a torn tail.
        if (torn_)
            throw RuntimeException("The persistence log " + segmentPath(dir_, currentSegment_) +
                                   " holds a partial record a failed write left; no record may follow it.");
        if (fd_ < 0 || currentBytes_ >= SEGMENT_BYTES) openSegment(first);
        // Where this record starts, and the length the file is cut back to when the write fails.
        const long long position = currentBytes_;
        try {
            writeAll(fd_, record, dir_);
        } catch (...) {
            // A record after a partial one would make the log refuse to open.
            if (::ftruncate(fd_, static_cast<off_t>(position)) != 0) torn_ = true;
            throw;
        }
        if (options_.flushSync) ::fdatasync(fd_);
        currentBytes_ += static_cast<long long>(record.size());
        // The index and the offsets move on after the bytes are written, so after a failed write
        // they still describe whole records alone.
        index_.push_back(RecordRef{first, rows->rows(), currentSegment_, position});
        written_ = first + rows->rows();
    }

    void openSegment(long long first) {
        // Three cases: a full segment is closed and a new one named after `first`; a new log gets
        // its first segment; after recovery currentSegment_ is already set and that file is opened
        // again.
        if (fd_ >= 0) {
            ::close(fd_);
            // Cleared at once, so that if the open below fails, close does not close the same
            // number a second time.
            fd_ = -1;
            applyRetention();
            currentSegment_ = first;
            currentBytes_ = 0;
        } else if (currentSegment_ < 0) {
            currentSegment_ = first;
            currentBytes_ = 0;
        }
        const std::string path = segmentPath(dir_, currentSegment_);
        // O_APPEND puts each write at the file's current end, which stays right after ftruncate
        // has cut off a failed record.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd_ < 0) throw RuntimeException("Can't open the persistence log " + path + ": " + std::strerror(errno));
    }

    // Deletes closed segments older than the retention time.
    void applyRetention() {
        // A retention of 1440 minutes lets go of segments last written more than 86,400 seconds
        // ago.
        const time_t limit = ::time(nullptr) - static_cast<time_t>(options_.retentionMinutes * 60);
        std::vector<long long> segs = segmentStarts(dir_);
        // The newest segment is left alone, however old it is.
        for (size_t i = 0; i + 1 < segs.size(); ++i) {
            struct stat st;
            const std::string path = segmentPath(dir_, segs[i]);
            // Stops at the first segment that is young enough. Deleting one behind it would leave
            // a gap, and recover refuses a log whose records do not continue each other.
            if (::stat(path.c_str(), &st) != 0 || st.st_mtime >= limit) break;
            std::remove(path.c_str());
            index_.erase(std::remove_if(index_.begin(), index_.end(), [&](const RecordRef& r) { return r.segment == segs[i]; }),
                         index_.end());
            // Moves on to the oldest record left. With none left it equals written_, which means
            // no rows on disk.
            diskOffset_ = index_.empty() ? written_ : index_.front().first;
        }
    }

    std::string dir_;
    PersistenceOptions options_;
    // -1 while the folder's lock is not held.
    int lockFd_ = -1;
    // Mutable so that the const readers can lock it. It guards the members from fd_ to index_.
    mutable std::mutex fileMutex_;
    int fd_ = -1;
    // First offset of the segment being written, -1 before a log has any.
    long long currentSegment_ = -1;
    long long currentBytes_ = 0;
    bool torn_ = false;  // a failed write's partial record could not be cut off
    long long written_ = 0;
    // The rows on disk run from here to written_ - 1.
    long long diskOffset_ = 0;
    // In rising order of `first`, which the binary search in read depends on.
    std::vector<RecordRef> index_;
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::pair<TableSP, long long>> queue_;
    long long queued_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

// <home>/streaming/persistence/<name>: the shared name is one folder name,
// and the folder stays under its root once links are followed (the check
// database and table folders go through).
std::string logDir(const char* function, const Table& t) {
    const std::string root = homeDir() + "/streaming/persistence";
    const std::string& name = t.getName();
    // "." and ".." would name the root or its parent. A zero byte is refused because the system's
    // file calls end a path there, so the folder opened would differ from the name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw RuntimeException(std::string(function) + ": the table name " + catalog::shownName(name) +
                               " can't name a folder of " + root + ".");
    const std::string dir = root + "/" + name;
    catalog::checkUnder(function, dir, root);
    return dir;
}

void removeTree(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    // Goes one level deep, which is enough for a folder of schema and segment files. A subfolder
    // with content stays, and rmdir then leaves the folder in place.
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::remove((path + "/" + n).c_str());
    }
    ::closedir(d);
    ::rmdir(path.c_str());
}

}  // namespace

std::string persistenceDirectory(const Table& table) { return logDir("enableTablePersistence", table); }

void enablePersistence(const StreamTableSP& table, const PersistenceOptions& o) {
    if (!table->isShared() || !table->hasName())
        throw RuntimeException("enableTablePersistence: the table must be shared.");
    if (table->persistence()) throw RuntimeException("enableTablePersistence: the table is already persisted.");
    const std::string dir = logDir("enableTablePersistence", *table);
    makeDirs(dir);
    auto log = std::make_shared<StreamLog>(dir, o);
    // Taken before the schema file is looked for, so two tables can't both find no log and both
    // begin one.
    if (!log->lock()) throw RuntimeException(inUse("enableTablePersistence", dir));
    std::string schemaBytes;
    const bool hasLog = readFile(dir + "/schema", schemaBytes);
    TableSP empty = table->getInstance(0);
    long long rowsNow, firstNow;
    {
        LockGuard<TableLock> guard(table->getLock());
        rowsNow = table->totalRows() - table->firstOffset();
        firstNow = table->firstOffset();
    }
    if (hasLog) {
        // Recovery sets the table's rows and offsets from the log, so the table has to be empty.
        if (rowsNow > 0)
            throw RuntimeException("enableTablePersistence: the table has rows and " + dir + " holds a log.");
        TableSP logged;
        try {
            logged = tableOf(schemaBytes.data(), schemaBytes.size(), "The schema file");
        } catch (const TraceableException&) {
            throw RuntimeException("enableTablePersistence: the schema file " + dir + "/schema is damaged.");
        }
        // Goes up to the larger count, so a missing or extra column is named by its position: with
        // 3 columns in the log and 2 in the table, column 3 is compared with "no column".
        const INDEX n = std::max(logged->columns(), empty->columns());
        for (INDEX c = 0; c < n; ++c) {
            const std::string a = c < logged->columns() ? schemaText(*logged, c) : "no column";
            const std::string b = c < empty->columns() ? schemaText(*empty, c) : "no column";
            if (a != b)
                throw RuntimeException("enableTablePersistence: column " + std::to_string(c + 1) + " of the log is " +
                                       a + ", the table has " + b + ".");
        }
        // A preCache that is given wins, 0 included; otherwise the cache size sets how many rows
        // to load, and without either -1 loads them all.
        const long long preCache = o.preCache >= 0 ? o.preCache : (o.cacheSize > 0 ? o.cacheSize : -1);
        TableSP tail;
        const long long total = log->recover(empty, preCache, tail);
        // The offset of the first row in memory: a total of 1000 with a tail of 300 rows gives
        // 700.
        table->loadRecovered(total - tail->rows(), tail);
        // Rows before the tail are on disk alone, so the table gets their range of offsets and the
        // log to read them from.
        table->recoverKeys(*log, log->oldestOffset(), total - tail->rows());
    } else {
        // Segments without the schema file cannot be checked against the
        // table, and new records would land behind them where recovery
        // stops reading: they are left for the user to look at or remove.
        if (!segmentStarts(dir).empty())
            throw RuntimeException("enableTablePersistence: " + dir +
                                   " holds log segments but no schema file; remove the folder to start a new log.");
        // Written under another name and then renamed, which replaces the file in one step. A stop
        // half-way leaves schema.tmp, which is not taken for a schema.
        const std::string tmp = dir + "/schema.tmp";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) throw RuntimeException("enableTablePersistence: can't write to " + dir + ".");
        const std::string bytes = Util::marshall(empty);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), (dir + "/schema").c_str());
        // Has to come before the write, which moves written_ on from here. With asynWrite that
        // write just queues the rows for the writer that start launches.
        log->setDiskOffset(firstNow);
        if (rowsNow > 0) log->write(table->readRows(firstNow, firstNow + rowsNow), firstNow);
    }
    log->start();
    // The table gets the log as the last step. An exception before this destroys the log object,
    // which closes its files and frees the folder.
    table->setPersistence(std::move(log));
    if (o.cacheSize > 0) table->enableCachePurge(o.cacheSize, std::string(), ConstantSP(), ConstantSP());
}

void disablePersistence(const StreamTableSP& table, bool clear) {
    const char* function = clear ? "clearTablePersistence" : "disableTablePersistence";
    // Checked first: a name that leads outside its root deletes nothing.
    const std::string dir = clear ? logDir(function, *table) : std::string();
    std::shared_ptr<StreamPersistence> p = table->takePersistence();
    if (p) {
        StreamLog* log = static_cast<StreamLog*>(p.get());
        // Called outright and not left to the destructor, as another holder of the shared pointer
        // may keep the object alive.
        log->close();  // drains the queue
        // Needed before lockFolder below: a second open of the folder, even by this process, would
        // be refused while this lock is held.
        log->unlock();
    }
    p.reset();
    if (!clear) return;
    struct stat st;
    // No folder means nothing to clear, and lockFolder would throw for it.
    if (::stat(dir.c_str(), &st) != 0) return;
    // A log another writer holds is not this table's to delete.
    const int fd = lockFolder(dir);
    if (fd < 0) throw RuntimeException(inUse(function, dir));
    // Deleted while its lock is held, so another writer can't take the folder in the middle.
    removeTree(dir);
    ::close(fd);
}

ConstantSP persistenceMeta(const StreamTableSP& table) {
    if (std::shared_ptr<StreamPersistence> p = table->persistence()) return static_cast<StreamLog*>(p.get())->meta(*table);
    // The same keys as StreamLog::meta, with false, 0 or an empty text for what only a log has, so
    // a reader need not ask first whether the table is persisted.
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto put = [&](const char* key, ConstantSP value) { d->set(ConstantSP(new String(key)), value); };
    long long first, total;
    {
        LockGuard<TableLock> guard(table->getLock());
        first = table->firstOffset();
        total = table->totalRows();
    }
    put("sizeInMemory", ConstantSP(new Long(total - first)));
    put("asynWrite", ConstantSP(new Bool(false)));
    put("totalSize", ConstantSP(new Long(total)));
    put("compress", ConstantSP(new Bool(false)));
    put("memoryOffset", ConstantSP(new Long(first)));
    put("sizeOnDisk", ConstantSP(new Long(0)));
    put("retentionMinutes", ConstantSP(new Long(0)));
    put("persistenceDir", ConstantSP(new String("")));
    put("hashValue", ConstantSP(new Long(0)));
    put("diskOffset", ConstantSP(new Long(0)));
    return d;
}

}  // namespace krv
