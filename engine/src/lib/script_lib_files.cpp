// Built-ins over files: CSV text (loadText, ploadText, extractTextSchema,
// loadTextEx, saveText, saveTextFile) and numpy's files (loadNpy, loadNpz,
// saveAsNpy).
//
// A relative path is taken from the process's working directory, as the
// engine's storage does when no home is set. A file is read through one
// read-only mapping; a file written without `append` is written to a
// temporary file beside it, synced and renamed over it, so a failed or
// killed write leaves the old file whole.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_files.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"

namespace krv {
namespace files {

// The constructor opens, checks and maps the file, then closes the descriptor, since a mapping
// stays valid without it. The destructor does not run when a constructor throws, so the failure
// paths after the open close the descriptor by hand.
MappedFile::MappedFile(const std::string& function, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw RuntimeException(function + ": cannot open the file " + path + ": " + std::strerror(errno) + ".");
    struct stat st;
    // A directory can be opened read-only as well, so the file type is checked here; pipes and
    // devices are refused too, as their st_size does not tell how much there is to read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw RuntimeException(function + ": " + path + " is not a readable file.");
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap fails with EINVAL for a length of zero, so an empty file gets no mapping: size_ is 0
    // and data_ keeps its initial value.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            // errno is saved first because close may overwrite it before the message is built.
            int e = errno;
            ::close(fd);
            throw RuntimeException(function + ": cannot read the file " + path + ": " + std::strerror(e) + ".");
        }
        ::madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const char*>(p);
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    // Must pass the same length that was mapped, so size_ may not change during the object's life.
    if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace files
}  // namespace krv

namespace krv {
namespace lib {
namespace {

// ---- files ----

using files::MappedFile;

// Writes a file in large blocks: replacing it atomically, or appending.
class FileWriter {
public:
    // Opens the target at once, so an unwritable path fails before any text is produced. Callers
    // then add bytes to buffer(), call maybeFlush() between blocks and end with finish(); leaving
    // scope without finish() undoes the write.
    FileWriter(const std::string& function, const std::string& path, bool append)
        : function_(function), path_(path), append_(append) {
        // The temporary file sits in the same directory because rename works only within one
        // filesystem. The process id keeps writers in different processes apart; for the path
        // a.csv and process 42 the name is a.csv.tmp.42.
        target_ = append ? path : path + ".tmp." + std::to_string(::getpid());
        // O_TRUNC clears what a killed process with the same id may have left under the temporary
        // name. O_APPEND puts the bytes at the end of the file even if another writer has made it
        // longer since the open.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd_ < 0)
            throw RuntimeException(function + ": cannot open the file " + path + " for writing: " + std::strerror(errno) + ".");
        struct stat st;
        // The size is taken before the first write, as it is the length the destructor cuts back
        // to. If fstat fails it stays -1 and the destructor leaves the length alone.
        if (append && ::fstat(fd_, &st) == 0) startSize_ = st.st_size;
        buf_.reserve(1 << 20);
    }
    // A write that does not finish (stopped, or failed) leaves the file as it
    // was: a new file is never put in place, an appended one is cut back to
    // its size before.
    ~FileWriter() {
        // finish() sets fd_ to -1 once the data is synced, so an open descriptor here means the
        // write was not completed.
        if (fd_ >= 0) {
            if (append_ && startSize_ >= 0 && ::ftruncate(fd_, startSize_) != 0) {
                // Nothing more can be done for the file here; the error that ended the write is reported.
            }
            ::close(fd_);
            if (!append_) ::unlink(target_.c_str());
        }
    }
    // Gives direct access to the pending bytes, which callers append to or replace as a whole;
    // nothing reaches the file until a flush.
    std::string& buffer() { return buf_; }
    // Called between blocks, not between fields, so the buffer may grow past 1 MiB (1048576 bytes)
    // by up to one block before it is written.
    void maybeFlush() {
        if (buf_.size() >= (1 << 20)) flush();
    }
    // write may take fewer bytes than asked, so the loop goes on from `done`. With 1000 bytes
    // pending and 600 taken, the next call offers the last 400. A signal that interrupts the call
    // before any byte is taken (EINTR) just repeats it.
    void flush() {
        size_t done = 0;
        while (done < buf_.size()) {
            ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("write");
            done += static_cast<size_t>(n);
        }
        // Reached only when all bytes are written; clear() keeps the capacity, so the next block
        // needs no new allocation.
        buf_.clear();
    }
    // Size of the file before this writer's bytes (0 unless appending).
    bool startsEmpty() const {
        // Reads the size on disk now, so it must be asked before the first flush; text that is
        // still in the buffer does not count. A failing fstat is taken as empty.
        struct stat st;
        return ::fstat(fd_, &st) != 0 || st.st_size == 0;
    }
    // The order matters: the bytes are written and synced before the rename, so a crash cannot
    // leave the final name on a file whose data never reached the disk. If flush or fsync throws,
    // fd_ is still set and the destructor discards the write.
    void finish() {
        flush();
        if (::fsync(fd_) != 0) fail("sync");
        int fd = fd_;
        // Cleared before close, so the destructor neither closes the descriptor a second time nor
        // truncates or unlinks a finished file.
        fd_ = -1;
        // close can report a write error that was held back until now, so its result is checked
        // before the old file is replaced.
        if (::close(fd) != 0) fail("close");
        if (!append_ && ::rename(target_.c_str(), path_.c_str()) != 0) {
            int e = errno;
            ::unlink(target_.c_str());
            throw RuntimeException(function_ + ": cannot write the file " + path_ + ": " + std::strerror(e) + ".");
        }
    }

private:
    // Builds its message from errno, so call it straight after the failing system call, with
    // nothing in between that could change errno.
    [[noreturn]] void fail(const char* what) {
        throw RuntimeException(function_ + ": failed to " + what + " the file " + path_ + ": " + std::strerror(errno) + ".");
    }
    std::string function_, path_, target_;
    bool append_;
    int fd_ = -1;
    // -1 stands for an unknown size; 0 is a real size, that of an empty or newly created file.
    off_t startSize_ = -1;
    std::string buf_;
};

// ---- arguments ----

bool omittedArg(const std::vector<ConstantSP>& args, size_t i) {
    // An argument counts as omitted when it is past the end, a null pointer, a void scalar or a
    // null scalar of a non-string type. A null string is not omitted, so callers decide for
    // themselves what an empty string means.
    return i >= args.size() || !args[i] || (args[i]->isScalar() && args[i]->getType() == DT_VOID) ||
           (args[i]->isScalar() && args[i]->isNull() && args[i]->getCategory() != LITERAL);
}

// There is no default: an absent argument, a vector and an empty string all give the same error,
// in which `what` names the argument.
std::string pathArg(const char* function, const std::vector<ConstantSP>& args, size_t i, const char* what = "filename") {
    if (i >= args.size() || !args[i] || !args[i]->isScalar() || args[i]->getCategory() != LITERAL ||
        args[i]->getString().empty())
        throw IllegalArgumentException(function, std::string(function) + ": the " + what + " must be a non-empty string.");
    return args[i]->getString();
}

// Accepts a one-byte string or a CHAR, so a CHAR of value 9 selects the tab. An empty string is
// refused rather than read as the default, and so is a non-ASCII character, which takes several
// bytes in UTF-8. Quotes and line breaks are excluded because they already mark fields and rows.
char delimiterArg(const char* function, const std::vector<ConstantSP>& args, size_t i) {
    if (omittedArg(args, i)) return ',';
    const ConstantSP& a = args[i];
    if (a->isScalar() && a->getCategory() == LITERAL && a->getString().size() == 1) {
        char c = a->getString()[0];
        if (c != '"' && c != '\n' && c != '\r') return c;
    }
    if (a->isScalar() && a->getType() == DT_CHAR && !a->isNull()) {
        char c = a->getChar();
        if (c != '"' && c != '\n' && c != '\r') return c;
    }
    throw IllegalArgumentException(function, std::string(function) +
                                                 ": the delimiter must be one character other than a quote or a line break.");
}

bool boolArg(const char* function, const std::vector<ConstantSP>& args, size_t i, bool otherwise, const char* what) {
    if (omittedArg(args, i)) return otherwise;
    const ConstantSP& a = args[i];
    // Integers are accepted beside booleans, so 1 and 0 work as flags; a floating 1.0 or the
    // string "true" is an error.
    if (!a->isScalar() || (a->getCategory() != LOGICAL && a->getCategory() != INTEGRAL))
        throw IllegalArgumentException(function, std::string(function) + ": " + what + " must be a boolean.");
    return a->getBool();
}

// An omitted or null argument gives 0, so the getLong() < 0 test below sees real values only.
long long countArg(const char* function, const std::vector<ConstantSP>& args, size_t i, const char* what) {
    if (omittedArg(args, i)) return 0;
    const ConstantSP& a = args[i];
    if (!a->isScalar() || a->getCategory() != INTEGRAL || a->getLong() < 0)
        throw IllegalArgumentException(function, std::string(function) + ": " + what + " must be a non-negative integer.");
    return a->getLong();
}

// The schema argument: a table with columns name and type (type names or codes).
std::vector<std::pair<std::string, DATA_TYPE>> schemaArg(const char* function, const std::vector<ConstantSP>& args,
                                                         size_t i) {
    // An empty result means that no schema was given. A schema table without rows is therefore
    // refused at the end, so that it cannot be taken for that case.
    std::vector<std::pair<std::string, DATA_TYPE>> out;
    if (omittedArg(args, i)) return out;
    const ConstantSP& a = args[i];
    if (!a->isTable())
        throw IllegalArgumentException(function, std::string(function) + ": the schema must be a table with columns name and type.");
    Table* t = static_cast<Table*>(a.get());
    INDEX nameCol = t->getColumnIndex("name"), typeCol = t->getColumnIndex("type");
    if (nameCol < 0 || typeCol < 0)
        throw IllegalArgumentException(function, std::string(function) + ": the schema must be a table with columns name and type.");
    ConstantSP names = t->getColumn(nameCol), types = t->getColumn(typeCol);
    for (INDEX r = 0; r < t->rows(); ++r) {
        DATA_TYPE type;
        if (types->getCategory() == LITERAL) {
            // Upper-casing makes type names case-insensitive: "double" and "DOUBLE" find the same
            // type.
            type = Util::getDataType(Util::upper(types->getString(r)));
        } else if (types->getCategory() == INTEGRAL && !types->isNull(r)) {
            type = static_cast<DATA_TYPE>(types->getInt(r));
        } else {
            // A null code, or a type column that is neither text nor integer, becomes DT_VOID and
            // so falls into the unknown-type error below. Integer codes are cast unchecked above
            // and are tested there by whether they have a type name.
            type = DT_VOID;
        }
        std::string name = names->getString(r);
        if (type == DT_VOID || Util::getDataTypeString(type).empty())
            throw IllegalArgumentException(function, std::string(function) + ": the schema gives the column " + name +
                                                         " an unknown type " + types->getString(r) + ".");
        out.emplace_back(name, type);
    }
    if (out.empty()) throw IllegalArgumentException(function, std::string(function) + ": the schema has no columns.");
    return out;
}

// loadText-style arguments: filename, [delimiter], [schema], [skipRows], [arrayDelimiter], [containHeader].
files::CsvOptions csvOptions(const char* function, const std::vector<ConstantSP>& args) {
    files::CsvOptions o;
    o.delimiter = delimiterArg(function, args, 1);
    o.schema = schemaArg(function, args, 2);
    o.skipRows = countArg(function, args, 3, "skipRows");
    // The position is kept so that containHeader stays sixth. An empty string passes as "none"; it
    // needs its own test because omittedArg does not treat strings as omitted.
    if (!omittedArg(args, 4) && !(args[4]->isScalar() && args[4]->getString().empty()))
        throw IllegalArgumentException(function, std::string(function) + ": array columns (arrayDelimiter) are not supported.");
    // The option is set only when the caller gave the argument; otherwise CsvOptions keeps its own
    // default.
    if (!omittedArg(args, 5)) o.header = boolArg(function, args, 5, true, "containHeader") ? 1 : 0;
    return o;
}

int readerThreads() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 gives
    // 1 thread, 8 gives 8 and 64 gives 16.
    return static_cast<int>(std::max(1u, std::min(n, 16u)));
}

ConstantSP loadTextBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = files::scriptPath(heap, "loadText", pathArg("loadText", args, 0));
    // Options are checked before the file is opened, so a bad argument is reported even when the
    // file does not exist.
    files::CsvOptions o = csvOptions("loadText", args);
    MappedFile file("loadText", path);
    return files::readCsv(file.data(), file.size(), o, 1, "loadText", path);
}

ConstantSP ploadTextBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = files::scriptPath(heap, "ploadText", pathArg("ploadText", args, 0));
    files::CsvOptions o = csvOptions("ploadText", args);
    MappedFile file("ploadText", path);
    // Differs from loadText in the thread count passed to readCsv. The mapping must outlive the
    // call, which it does, as `file` is destroyed when this function returns.
    return files::readCsv(file.data(), file.size(), o, readerThreads(), "ploadText", path);
}

ConstantSP extractTextSchemaBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = files::scriptPath(heap, "extractTextSchema", pathArg("extractTextSchema", args, 0));
    files::CsvOptions o;
    o.delimiter = delimiterArg("extractTextSchema", args, 1);
    // skipRows is the third argument here, not the fourth as in loadText, because this function
    // takes no schema; that is why csvOptions is not used.
    o.skipRows = countArg("extractTextSchema", args, 2, "skipRows");
    MappedFile file("extractTextSchema", path);
    auto schema = files::csvSchema(file.data(), file.size(), o, "extractTextSchema", path);
    // Both vectors start with size 0 and are filled by appending, one name and one type per
    // column, so their rows stay aligned. The resulting name and type columns are the ones
    // schemaArg looks for, so the table can be edited and passed back as a schema.
    VectorSP names = Util::createVector(DT_STRING, 0, static_cast<INDEX>(schema.size()));
    VectorSP types = Util::createVector(DT_STRING, 0, static_cast<INDEX>(schema.size()));
    for (const auto& c : schema) {
        std::string t = Util::getDataTypeString(c.second);
        names->appendString(&c.first, 1);
        types->appendString(&t, 1);
    }
    return Util::createTable({"name", "type"}, {ConstantSP(names), ConstantSP(types)});
}

// loadTextEx(dbHandle, tableName, partitionColumns, filename, [delimiter], [schema], [skipRows]):
// appends the file's rows to a stored table, creating it (partitioned by the
// given column, or as a dimension table when none is given) when missing.
ConstantSP loadTextExBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "loadTextEx";
    if (args.size() < 4) throw IllegalArgumentException(fn, "loadTextEx: expects dbHandle, tableName, partitionColumns and filename.");
    std::string tableName = pathArg(fn, args, 1, "table name");
    std::string path = files::scriptPath(heap, fn, pathArg(fn, args, 3));
    // Shifts the arguments into loadText's order so that csvOptions can read them: the filename
    // goes from 3 to 0, and delimiter, schema and skipRows from 4, 5 and 6 to 1, 2 and 3.
    // containHeader is never passed, so the header option keeps its default.
    std::vector<ConstantSP> textArgs{args[3]};
    for (size_t i = 4; i < args.size() && i < 7; ++i) textArgs.push_back(args[i]);
    files::CsvOptions o = csvOptions(fn, textArgs);
    // Stays empty when the argument is omitted, an empty string or an empty vector; all three lead
    // to a dimension table below.
    std::string partition;
    ConstantSP partitions;  // two names, for a two-level (COMPO) database
    if (!omittedArg(args, 2)) {
        const ConstantSP& p = args[2];
        if (p->getCategory() != LITERAL || p->size() > 2)
            throw IllegalArgumentException(fn, "loadTextEx: partitionColumns must be one column name, two for a two-level database (or empty for a dimension table).");
        if (p->size() == 1) partition = p->isScalar() ? p->getString() : p->getString(0);
        if (p->size() == 2) partitions = p;
    }
    MappedFile file(fn, path);
    // The whole file is parsed before the database functions are called, so a file that cannot be
    // read or parsed creates no table.
    TableSP rows = files::readCsv(file.data(), file.size(), o, readerThreads(), fn, path);
    // Storage functions are looked up by name on the heap at run time, so this file does not
    // depend on their code; a name that is not found gives an error.
    auto call = [&](const char* name, std::vector<ConstantSP> a) {
        FunctionDefSP f = Util::getFuncDefFromHeap(heap, name);
        if (!f) throw RuntimeException(std::string("loadTextEx: the function ") + name + " is not available.");
        return f->call(heap, a);
    };
    ConstantSP tables = call("getTables", {args[0]});
    bool exists = false;
    for (INDEX i = 0; i < tables->size(); ++i) exists |= tables->getString(i) == tableName;
    ConstantSP name = new String(tableName);
    ConstantSP table;
    // For a table that already exists the partition columns are not used; they matter only when
    // the table is created.
    if (exists) {
        table = call("loadTable", {args[0], name});
    } else if (partitions) {
        table = call("createPartitionedTable", {args[0], rows, name, partitions});
    } else if (partition.empty()) {
        table = call("createDimensionTable", {args[0], rows, name});
    } else {
        table = call("createPartitionedTable", {args[0], rows, name, ConstantSP(new String(partition))});
    }
    Table* target = static_cast<Table*>(table.get());
    // Columns are passed to append by position, and only their number is compared here, not their
    // names. The file's column order must therefore match the table's.
    if (target->columns() != rows->columns())
        throw RuntimeException("loadTextEx: the file " + path + " has " + std::to_string(rows->columns()) +
                               " columns but the table " + tableName + " has " + std::to_string(target->columns()) + ".");
    std::vector<ConstantSP> values;
    for (INDEX c = 0; c < rows->columns(); ++c) values.push_back(rows->getColumn(c));
    INDEX inserted = 0;
    std::string err;
    // A file without rows still creates the table but skips the append. When append returns false,
    // its reason is in `err`.
    if (rows->rows() > 0 && !target->append(values, inserted, err)) throw RuntimeException("loadTextEx: " + err);
    return table;
}

// ---- writing text ----

// One column's values, a block at a time, written as CSV fields.
class FieldWriter {
public:
    // The column must be a vector, as it is cast without a check; saveText tests this before it
    // builds the writers. For each block the order of calls is reset(), load(), then write() for
    // the rows 0 to n - 1.
    FieldWriter(ConstantSP col, char delimiter) : col_(std::move(col)), vec_(static_cast<Vector*>(col_.get())), type_(col_->getType()), delim_(delimiter) {
        cat_ = col_->getCategory();
    }
    // Fetches a block with one call per column into the buffer that fits the category, so write()
    // makes no call on the column per value. Integers and temporals share the long long buffer;
    // temporals are formatted later from type_.
    void load(INDEX start, int n) {
        switch (cat_) {
            case LOGICAL:
                b_.resize(n);
                vec_->getBool(start, n, b_.data());
                break;
            case INTEGRAL:
            case TEMPORAL:
                l_.resize(n);
                vec_->getLong(start, n, l_.data());
                break;
            case FLOATING:
                d_.resize(n);
                vec_->getDouble(start, n, d_.data());
                break;
            case LITERAL:
                v_.resize(n);
                // String views avoid copying the text. When the vector cannot give them, the code
                // falls through and copies the strings into s_, and v_ then points into s_. Views
                // are used only until the next load().
                if (static_cast<Vector*>(col_.get())->getStringView(start, n, v_.data())) break;
                [[fallthrough]];
            default:
                s_.resize(n);
                static_cast<Vector*>(col_.get())->getString(start, n, s_.data());
                v_.assign(s_.begin(), s_.end());
                // write() switches on cat_, so after the fallback it must say LITERAL for the text
                // in v_ to be used. other_ records the change so that reset() can undo it before
                // the next block.
                cat_ = LITERAL;
                other_ = true;
                break;
        }
    }
    void write(int i, std::string& out) {
        char buf[64];
        switch (cat_) {
            case LOGICAL:
                // A null writes nothing, here and in the cases below, and so becomes an empty
                // field between two delimiters.
                if (b_[i] != NULL_BOOL) out += b_[i] ? "true" : "false";
                return;
            case INTEGRAL: {
                if (l_[i] == NULL_LONG) return;
                // The 64-byte buffer is ample: a long long needs at most 20 characters, and the
                // shortest form of a double about 24.
                auto r = std::to_chars(buf, buf + sizeof buf, l_[i]);
                out.append(buf, r.ptr);
                return;
            }
            case TEMPORAL:
                if (l_[i] != NULL_LONG) out += formatTemporal(type_, l_[i]);
                return;
            case FLOATING: {
                double d = d_[i];
                if (d == NULL_DOUBLE || std::isnan(d)) return;
                // to_chars gives the shortest text that reads back as the same value of its type.
                // FLOAT values are narrowed first, as a float 0.1 held as a double would otherwise
                // print as 0.10000000149011612 instead of 0.1.
                auto r = type_ == DT_FLOAT ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                           : std::to_chars(buf, buf + sizeof buf, d);
                out.append(buf, r.ptr);
                return;
            }
            default: {
                std::string_view s = v_[i];
                // Quotes are added only where a reader could misread the field: a quote, a line
                // break, the delimiter in use, or a space at either end. With ',' as delimiter a,b
                // is quoted; with ';' it is not. An empty string stays unquoted and looks the same
                // as a null.
                bool quote = !s.empty() && (s.find_first_of("\"\n\r") != std::string_view::npos ||
                                            s.find(delim_) != std::string_view::npos || s.front() == ' ' ||
                                            s.back() == ' ');
                if (!quote) {
                    out.append(s.data(), s.size());
                    return;
                }
                out.push_back('"');
                // Inner quotes are doubled, as CSV readers expect: a"b is written as "a""b".
                for (char c : s) {
                    if (c == '"') out.push_back('"');
                    out.push_back(c);
                }
                out.push_back('"');
                return;
            }
        }
    }
    // Must run before each load(): otherwise a column that fell back to strings would be loaded as
    // LITERAL in the next block, whatever its real category.
    void reset() {
        if (other_) {
            cat_ = col_->getCategory();
            other_ = false;
        }
    }

private:
    ConstantSP col_;
    Vector* vec_;
    DATA_TYPE type_;
    DATA_CATEGORY cat_;
    char delim_;
    bool other_ = false;
    std::vector<char> b_;
    std::vector<long long> l_;
    std::vector<double> d_;
    std::vector<std::string_view> v_;
    std::vector<std::string> s_;
};

// Column names follow the same quoting as string fields, except that a leading or trailing space
// does not cause quotes.
void appendQuotedName(const std::string& name, char delim, std::string& out) {
    if (name.find_first_of("\"\n\r") == std::string::npos && name.find(delim) == std::string::npos) {
        out += name;
        return;
    }
    out.push_back('"');
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// saveText(obj, filename, [delimiter=','], [append=false], [header=true])
ConstantSP saveTextBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "saveText";
    const ConstantSP& obj = args[0];
    std::string path = files::scriptPath(heap, fn, pathArg(fn, args, 1));
    char delim = delimiterArg(fn, args, 2);
    bool append = boolArg(fn, args, 3, false, "append");
    bool header = boolArg(fn, args, 4, true, "header");
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    if (obj->isTable()) {
        Table* t = static_cast<Table*>(obj.get());
        for (INDEX c = 0; c < t->columns(); ++c) {
            names.push_back(t->getColumnName(c));
            cols.push_back(t->getColumn(c));
        }
    } else if (obj->isMatrix()) {
        // Matrices and vectors are written without a header line whatever the argument says, since
        // no column names are collected for them.
        header = false;
        for (INDEX c = 0; c < obj->columns(); ++c) cols.push_back(static_cast<Vector*>(obj.get())->getColumn(c));
    } else if (obj->isVector() && !obj->isArrayVector() && obj->getType() != DT_ANY) {
        header = false;
        cols.push_back(obj);
    } else {
        throw IllegalArgumentException(fn, "saveText: the object must be a table, a matrix or a vector.");
    }
    for (const ConstantSP& c : cols)
        if (!c->isVector() || c->isArrayVector() || c->getType() == DT_ANY)
            throw RuntimeException("saveText: array and ANY columns cannot be written as text.");
    // Created only after all argument and column checks, so a refused object neither creates nor
    // touches a file.
    FileWriter w(fn, path, append);
    std::string& out = w.buffer();
    // When appending, the header is written only if the file has no content yet, so repeated
    // appends give one header at the top. Nothing has been flushed at this point, so startsEmpty()
    // still sees the old size.
    if (header && (!append || w.startsEmpty())) {
        for (size_t c = 0; c < names.size(); ++c) {
            if (c) out.push_back(delim);
            appendQuotedName(names[c], delim, out);
        }
        out.push_back('\n');
    }
    std::vector<FieldWriter> writers;
    for (const ConstantSP& c : cols) writers.emplace_back(c, delim);
    // The first column sets the row count for all of them, so the columns must have equal length.
    INDEX rows = cols.empty() ? 0 : cols[0]->size();
    const BlockChecks checks;
    // Values are loaded by column but written by row, one block of at most CHUNK rows at a time,
    // which bounds the memory used for fields. An exception thrown inside the loop unwinds through
    // `w`, whose destructor undoes the write.
    for (INDEX start = 0; start < rows; start += CHUNK) {
        checks.check();
        int n = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
        for (FieldWriter& f : writers) {
            f.reset();
            f.load(start, n);
        }
        for (int i = 0; i < n; ++i) {
            for (size_t c = 0; c < writers.size(); ++c) {
                if (c) out.push_back(delim);
                writers[c].write(i, out);
            }
            out.push_back('\n');
        }
        w.maybeFlush();
    }
    // Without this call the destructor would discard the output; an object without rows also gets
    // here and leaves a file holding at most the header.
    w.finish();
    return new Void();
}

// saveTextFile(content, filename, [append=false]): a string as it stands, or
// a vector of strings one a line.
ConstantSP saveTextFileBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "saveTextFile";
    const ConstantSP& content = args[0];
    if (content->getCategory() != LITERAL || !(content->isScalar() || content->isVector()))
        throw IllegalArgumentException(fn, "saveTextFile: the content must be a string or a vector of strings.");
    std::string path = files::scriptPath(heap, fn, pathArg(fn, args, 1));
    bool append = boolArg(fn, args, 2, false, "append");
    FileWriter w(fn, path, append);
    std::string& out = w.buffer();
    if (content->isScalar()) {
        // A single string gets no line break added, while in the vector case each element is
        // followed by one, the last included. Nothing is quoted, so an element with line breaks
        // inside spans several lines.
        out += content->getString();
    } else {
        std::vector<std::string> block;
        const BlockChecks checks;
        for (INDEX start = 0; start < content->size(); start += CHUNK) {
            checks.check();
            int n = static_cast<int>(std::min<INDEX>(CHUNK, content->size() - start));
            block.resize(n);
            static_cast<Vector*>(content.get())->getString(start, n, block.data());
            for (const std::string& s : block) {
                out += s;
                out.push_back('\n');
            }
            w.maybeFlush();
        }
    }
    w.finish();
    return new Void();
}

// ---- numpy ----

ConstantSP loadNpyBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = files::scriptPath(heap, "loadNpy", pathArg("loadNpy", args, 0));
    MappedFile file("loadNpy", path);
    return files::readNpy(file.data(), file.size(), "loadNpy", path);
}

ConstantSP loadNpzBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = files::scriptPath(heap, "loadNpz", pathArg("loadNpz", args, 0));
    MappedFile file("loadNpz", path);
    auto members = files::readZip(file.data(), file.size(), "loadNpz", path);
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    for (const auto& m : members) {
        std::string name = m.first;
        // numpy stores each array of an archive as a member named after it with .npy added, so
        // "weights.npy" (11 characters) is cut to the key "weights" (7). A member without that
        // ending keeps its full name.
        if (Util::endWith(name, ".npy")) name.resize(name.size() - 4);
        // The member's name is added to the path so that an error tells which array in the archive
        // could not be read.
        dict->set(new String(name), files::readNpy(m.second.data(), m.second.size(), "loadNpz", path + ":" + m.first));
    }
    return dict;
}

ConstantSP saveAsNpyBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = files::scriptPath(heap, "saveAsNpy", pathArg("saveAsNpy", args, 1));
    // The array is encoded in memory before the writer opens its file, so an object that writeNpy
    // rejects with an exception leaves nothing on disk.
    std::string bytes = files::writeNpy(args[0], "saveAsNpy");
    FileWriter w("saveAsNpy", path, false);
    // Replaces the empty buffer instead of copying into it; finish() then writes all the bytes and
    // renames the file into place.
    w.buffer() = std::move(bytes);
    w.finish();
    return new Void();
}

// Registration runs as a side effect of initialising this constant when the program or library is
// loaded. The two numbers in an entry are the least and greatest argument counts; the bodies rely
// on the lower one when they read args[0] without a check.
const bool registeredFiles = [] {
    static const BuiltinEntry entries[] = {
        {"loadText", &loadTextBody, 1, 6},                    // as pandas `read_csv` with inferred column types
        {"ploadText", &ploadTextBody, 1, 6},                  // loadText read on several threads
        {"extractTextSchema", &extractTextSchemaBody, 1, 3},  // the names and types loadText would give
        {"loadTextEx", &loadTextExBody, 4, 7},                // loadText appended to a stored table
        {"saveText", &saveTextBody, 2, 5},                    // as pandas `DataFrame.to_csv(index=False)`
        {"saveTextFile", &saveTextFileBody, 2, 3},            // writes text to a file
        {"loadNpy", &loadNpyBody, 1, 1},                      // as numpy `load` of a .npy file
        {"loadNpz", &loadNpzBody, 1, 1},                      // as numpy `load` of a .npz file, a dictionary
        {"saveAsNpy", &saveAsNpyBody, 2, 2},                  // as numpy `save`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
