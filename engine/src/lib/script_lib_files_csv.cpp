// The CSV reader behind loadText, ploadText, extractTextSchema and
// loadTextEx.
//
// A hand-written RFC 4180 reader: the header-only C++ CSV parsers packaged
// by the distribution fix the column count at compile time, and libcsv
// calls back and copies per field, which rules out reading the fields in
// place and reading parts of one file on several threads.
//
// The text is read twice, part by part: the first pass counts each part's
// records and narrows each column's possible types; the second converts the
// fields into the column type, written in place into the whole column.
// Parts start at record boundaries found from the parity of the quotes
// before them; a part whose records do not end exactly where the next one
// starts (a quote inside an unquoted field) makes the reader fall back to
// boundaries found record by record, so the result never depends on the
// number of threads.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <deque>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/memory_budget.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_files.h"

namespace krv {
namespace files {
using lib::CHUNK;
using lib::MAX_VECTOR_SIZE;
namespace {

struct Field {
    const char* p;
    size_t n;
    bool raw;  // quoted with escapes or text after the closing quote: needs unquoting
};

// Reads one record from p; its fields go to `out`. Returns the position past
// its line break (or `end`). Sets `open` for a quoted field missing its
// closing quote.
const char* lineEnd(const char* p, const char* end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    return nl ? nl : end;
}

const char* parseRecord(const char* p, const char* end, char delim, std::vector<Field>& out, bool& open) {
    out.clear();
    const char* nl = lineEnd(p, end);
    for (;;) {
        const char* start = p;
        const char* contentEnd = nullptr;  // the closing quote of a clean quoted field
        bool raw = false;
        if (p < end && *p == '"') {
            ++p;
            for (;;) {
                const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
                if (!q) {
                    open = true;
                    out.push_back({start, static_cast<size_t>(end - start), true});
                    return end;
                }
                if (q + 1 < end && q[1] == '"') {
                    raw = true;
                    p = q + 2;
                    continue;
                }
                contentEnd = q;
                p = q + 1;
                break;
            }
            if (p > nl) nl = lineEnd(p, end);
        }
        const char* r = static_cast<const char*>(std::memchr(p, delim, static_cast<size_t>(nl - p)));
        if (!r) r = nl;
        const char* stop = r;
        if ((r == end || *r == '\n') && stop > p && stop[-1] == '\r') --stop;
        if (contentEnd && stop == p && !raw) {
            out.push_back({start + 1, static_cast<size_t>(contentEnd - start - 1), false});
        } else if (contentEnd) {
            out.push_back({start, static_cast<size_t>(stop - start), true});
        } else {
            out.push_back({start, static_cast<size_t>(stop - start), false});
        }
        if (r == end) return end;
        if (*r == '\n') return r + 1;
        p = r + 1;
    }
}

// The text of a raw field: quotes removed, doubled quotes made single.
void unquote(const Field& f, std::string& out) {
    out.clear();
    bool inside = false;
    for (size_t i = 0; i < f.n; ++i) {
        char c = f.p[i];
        if (c == '"') {
            if (inside && i + 1 < f.n && f.p[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                inside = !inside;
            }
        } else {
            out.push_back(c);
        }
    }
}

size_t countQuotes(const char* p, const char* end) {
    size_t n = 0;
    while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q) break;
        ++n;
        p = q + 1;
    }
    return n;
}

bool blankRecord(const std::vector<Field>& fields) { return fields.size() == 1 && fields[0].n == 0 && !fields[0].raw; }

// ---- types ----

enum Kind { K_BOOL, K_INT, K_LONG, K_DOUBLE, K_DATE, K_MONTH, K_MINUTE, K_SECOND, K_TIME, K_NANOTIME,
            K_DATETIME, K_TIMESTAMP, K_NANOTIMESTAMP, K_STRING, K_COUNT };
const DATA_TYPE KIND_TYPES[K_COUNT] = {DT_BOOL,   DT_INT,      DT_LONG,     DT_DOUBLE,       DT_DATE,
                                       DT_MONTH,  DT_MINUTE,   DT_SECOND,   DT_TIME,         DT_NANOTIME,
                                       DT_DATETIME, DT_TIMESTAMP, DT_NANOTIMESTAMP, DT_STRING};
constexpr unsigned ALL = (1u << K_COUNT) - 1;
constexpr unsigned bit(Kind k) { return 1u << k; }

bool parseLong(const char* s, size_t n, long long& v) {
    if (n > 0 && *s == '+') ++s, --n;
    if (n == 0) return false;
    auto r = std::from_chars(s, s + n, v);
    return r.ec == std::errc() && r.ptr == s + n;
}

bool parseDouble(const char* s, size_t n, double& v) {
    if (n > 0 && *s == '+') ++s, --n;
    if (n == 0) return false;
    auto r = std::from_chars(s, s + n, v);
    return r.ec == std::errc() && r.ptr == s + n;
}

bool equalsNoCase(const char* s, size_t n, const char* word) {
    size_t m = std::strlen(word);
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i)
        if ((s[i] | 0x20) != word[i]) return false;
    return true;
}

bool parsesTo(DATA_TYPE type, const char* s, size_t n) {
    long long count;
    return parseTemporal(type, s, n, count) && count != (type == DT_TIMESTAMP || type == DT_NANOTIME ||
                                                         type == DT_NANOTIMESTAMP ? NULL_LONG : NULL_INT);
}

// Digits after the last '.' of s[from, n).
int fractionDigits(const char* s, size_t from, size_t n) {
    for (size_t i = n; i > from; --i)
        if (s[i - 1] == '.') return static_cast<int>(n - i);
    return 0;
}

// The kinds a non-empty field's text can be read as.
unsigned classify(const char* s, size_t n) {
    long long l;
    if (parseLong(s, n, l)) {
        if (l > INT_MIN && l <= INT_MAX) return bit(K_INT) | bit(K_LONG) | bit(K_DOUBLE) | bit(K_STRING);
        if (l != LLONG_MIN) return bit(K_LONG) | bit(K_DOUBLE) | bit(K_STRING);
        return bit(K_DOUBLE) | bit(K_STRING);
    }
    double d;
    if (parseDouble(s, n, d)) return bit(K_DOUBLE) | bit(K_STRING);
    if (equalsNoCase(s, n, "true") || equalsNoCase(s, n, "false")) return bit(K_BOOL) | bit(K_STRING);
    if (n < 4 || s[0] < '0' || s[0] > '9' || n > 40) return bit(K_STRING);
    if (n >= 8 && (s[4] == '.' || s[4] == '-' || s[4] == '/')) {
        if (n == 8 && s[7] == 'M') return parsesTo(DT_MONTH, s, n) ? bit(K_MONTH) | bit(K_STRING) : bit(K_STRING);
        size_t sep = 0;
        for (size_t i = 5; i < n; ++i)
            if (s[i] == 'T' || s[i] == ' ') {
                sep = i;
                break;
            }
        if (sep == 0)
            return parsesTo(DT_DATE, s, n) ? bit(K_DATE) | bit(K_DATETIME) | bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) |
                                                 bit(K_STRING)
                                           : bit(K_STRING);
        int f = fractionDigits(s, sep, n);
        if (f == 0 && parsesTo(DT_DATETIME, s, n))
            return bit(K_DATETIME) | bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
        if (f > 0 && f <= 3 && parsesTo(DT_TIMESTAMP, s, n))
            return bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
        if (f > 3 && f <= 9 && parsesTo(DT_NANOTIMESTAMP, s, n)) return bit(K_NANOTIMESTAMP) | bit(K_STRING);
        return bit(K_STRING);
    }
    if (s[1] == ':' || s[2] == ':') {
        if (s[n - 1] == 'm') return parsesTo(DT_MINUTE, s, n) ? bit(K_MINUTE) | bit(K_STRING) : bit(K_STRING);
        int colons = static_cast<int>(std::count(s, s + n, ':'));
        if (colons == 1) return parsesTo(DT_MINUTE, s, n) ? bit(K_MINUTE) | bit(K_STRING) : bit(K_STRING);
        int f = fractionDigits(s, 0, n);
        if (colons == 2 && f == 0 && parsesTo(DT_SECOND, s, n))
            return bit(K_SECOND) | bit(K_TIME) | bit(K_NANOTIME) | bit(K_STRING);
        if (colons == 2 && f > 0 && f <= 3 && parsesTo(DT_TIME, s, n)) return bit(K_TIME) | bit(K_NANOTIME) | bit(K_STRING);
        if (colons == 2 && f > 3 && f <= 9 && parsesTo(DT_NANOTIME, s, n)) return bit(K_NANOTIME) | bit(K_STRING);
    }
    return bit(K_STRING);
}

DATA_TYPE typeOfMask(unsigned mask, bool seen) {
    if (!seen) return DT_STRING;
    for (int k = 0; k < K_COUNT; ++k)
        if (mask & (1u << k)) return KIND_TYPES[k];
    return DT_STRING;
}

bool isTextType(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; }

// ---- the reader ----

class Reader {
public:
    Reader(const char* data, size_t len, const CsvOptions& options, std::string function, std::string what)
        : data_(data), end_(data + len), options_(options), function_(std::move(function)), what_(std::move(what)) {}

    // Reads the header (or first record) and settles the column count and names.
    void start() {
        const char* p = data_;
        if (end_ - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
        for (long long i = 0; i < options_.skipRows && p < end_; ++i) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end_ - p)));
            p = nl ? nl + 1 : end_;
        }
        std::vector<Field> fields;
        bool open = false;
        const char* next = p;
        while (next < end_) {
            const char* at = next;
            next = parseRecord(next, end_, options_.delimiter, fields, open);
            if (open) fail(at, "has a quoted field without its closing quote");
            if (!blankRecord(fields)) {
                p = at;
                break;
            }
            p = next;
        }
        if (p >= end_ || fields.empty() || blankRecord(fields)) {
            body_ = end_;
            columns_ = options_.schema.size();
            if (options_.schema.empty())
                throw RuntimeException(function_ + ": the file " + what_ + " has no columns.");
            for (const auto& c : options_.schema) names_.push_back(c.first);
            return;
        }
        bool header = options_.header == 1;
        if (options_.header < 0) {
            // A header when every named column has a name that reads only as text.
            bool named = false, textOnly = true;
            for (const Field& f : fields) {
                std::string text = fieldText(f);
                if (text.empty()) continue;
                named = true;
                if (classify(text.data(), text.size()) != bit(K_STRING)) textOnly = false;
            }
            header = named && textOnly;
        }
        columns_ = fields.size();
        if (!options_.schema.empty()) {
            if (options_.schema.size() != columns_)
                throw RuntimeException(function_ + ": the schema has " + std::to_string(options_.schema.size()) +
                                       " columns but the file " + what_ + " has " + std::to_string(columns_) + ".");
            for (const auto& c : options_.schema) names_.push_back(c.first);
        } else {
            for (size_t c = 0; c < columns_; ++c) {
                std::string name = header ? fieldText(fields[c]) : std::string();
                if (name.empty()) name = "col" + std::to_string(c);
                std::string unique = name;
                for (int k = 1; std::find(names_.begin(), names_.end(), unique) != names_.end(); ++k)
                    unique = name + "_" + std::to_string(k);
                names_.push_back(unique);
            }
        }
        body_ = header ? next : p;
    }

    std::vector<std::pair<std::string, DATA_TYPE>> schema(int threads) {
        split(threads);
        inferAll(threads);
        std::vector<std::pair<std::string, DATA_TYPE>> out;
        for (size_t c = 0; c < names_.size(); ++c) out.emplace_back(names_[c], types_[c]);
        return out;
    }

    TableSP read(int threads) {
        split(threads);
        inferAll(threads);
        INDEX total = 0;
        for (const Part& part : parts_) {
            part.firstRow = total;
            if (static_cast<long long>(total) + part.rows > MAX_VECTOR_SIZE)
                throw RuntimeException(function_ + ": the file " + what_ + " has more rows than a table holds.");
            total += part.rows;
        }
        std::vector<ConstantSP> cols(columns_);
        for (size_t c = 0; c < columns_; ++c) {
            if (isTextType(types_[c])) continue;
            VectorSP v = Util::createVector(types_[c], total);
            if (!v || (total > 0 && !v->getDataArray()))
                throw RuntimeException(function_ + ": the type " + Util::getDataTypeString(types_[c]) +
                                       " cannot be read from text.");
            cols[c] = v;
        }
        for (Part& part : parts_) part.texts.assign(columns_, VectorSP());
        run(threads, [&](Part& part) { convert(part, cols); });
        for (size_t c = 0; c < columns_; ++c) {
            if (!isTextType(types_[c])) {
                Vector* v = static_cast<Vector*>(cols[c].get());
                v->setNullFlag(v->hasNull(0, v->size()));
                continue;
            }
            VectorSP whole = parts_.size() == 1 ? parts_[0].texts[c] : Util::createVector(types_[c], 0, total);
            if (parts_.size() > 1)
                for (Part& part : parts_) {
                    whole->append(part.texts[c], 0, part.texts[c]->size());
                    part.texts[c] = VectorSP();
                }
            cols[c] = whole;
        }
        if (columns_ == 0) return Util::createTable(names_, std::vector<DATA_TYPE>(), 0, 0);
        TableSP t = Util::createTable(names_, cols);
        if (!t) throw RuntimeException(function_ + ": failed to build the table of " + what_ + ".");
        return t;
    }

private:
    struct Part {
        const char* begin;
        const char* end;
        mutable INDEX rows = 0;
        mutable INDEX firstRow = 0;
        const char* parsedEnd = nullptr;
        std::vector<unsigned> masks;
        std::vector<char> seen;
        std::vector<VectorSP> texts;
        std::exception_ptr error;
    };

    [[noreturn]] void fail(const char* at, const std::string& what) const {
        long long line = 1 + std::count(data_, at, '\n');
        throw RuntimeException(function_ + ": line " + std::to_string(line) + " of " + what_ + " " + what + ".");
    }

    static std::string fieldText(const Field& f) {
        if (!f.raw) return std::string(f.p, f.n);
        std::string s;
        unquote(f, s);
        return s;
    }

    // Splits the body into parts of about equal size at record boundaries.
    void split(int threads) {
        if (!parts_.empty()) return;
        size_t bytes = static_cast<size_t>(end_ - body_);
        size_t target = threads <= 1 ? bytes : std::max<size_t>(bytes / (static_cast<size_t>(threads) * 4),
                                                                 std::max<size_t>(options_.minPartBytes, 1));
        const char* p = body_;
        size_t quotes = 0;  // quotes in [body_, p)
        while (p < end_) {
            const char* q = bytes - static_cast<size_t>(p - body_) <= target ? end_ : p + target;
            if (q < end_) {
                quotes += countQuotes(p, q);
                bool inside = quotes % 2 == 1;
                const char* r = q;
                while (r < end_ && (inside || *r != '\n')) {
                    if (*r == '"') inside = !inside, ++quotes;
                    ++r;
                }
                q = r < end_ ? r + 1 : end_;
                if (r < end_ && *r == '\n') {
                    // counted up to r; the newline itself holds no quote
                }
            }
            Part part;
            part.begin = p;
            part.end = q;
            parts_.push_back(std::move(part));
            p = q;
        }
        if (parts_.empty()) {
            Part part;
            part.begin = part.end = end_;
            parts_.push_back(std::move(part));
        }
    }

    // Runs f over every part; the first part's error (in file order) is rethrown
    // unless `keepErrors`, which leaves them in the parts.
    template <class F>
    void run(int threads, F&& f, bool keepErrors = false) {
        if (threads <= 1 || parts_.size() == 1) {
            for (Part& part : parts_) f(part);
            return;
        }
        std::atomic<size_t> next{0};
        // The threads read for the caller's run: its interrupt stops them
        // too, and what they allocate counts against its memory budget.
        Interrupt* const interrupt = currentInterrupt();
        MemoryBudget* const budget = currentMemoryBudget();
        auto worker = [&] {
            MemoryBudgetScope counted(budget);
            InterruptScope scope(interrupt);
            for (size_t i; (i = next.fetch_add(1)) < parts_.size();) {
                try {
                    f(parts_[i]);
                } catch (...) {
                    parts_[i].error = std::current_exception();
                }
            }
        };
        std::vector<std::thread> pool;
        size_t n = std::min<size_t>(static_cast<size_t>(threads), parts_.size());
        for (size_t t = 1; t < n; ++t) pool.emplace_back(worker);
        worker();
        for (auto& t : pool) t.join();
        if (keepErrors) return;
        for (Part& part : parts_)
            if (part.error) std::rethrow_exception(part.error);
    }

    // First pass over a part: its record count and each column's kinds.
    void infer(Part& part) const {
        part.masks.assign(columns_, ALL);
        part.seen.assign(columns_, 0);
        std::vector<Field> fields;
        std::string text;
        bool open = false;
        bool inferTypes = options_.schema.empty();
        const char* p = part.begin;
        INDEX rows = 0;
        InterruptBudget budget;
        while (p < part.end) {
            budget.spend(1);
            const char* at = p;
            p = parseRecord(p, end_, options_.delimiter, fields, open);
            if (open) fail(at, "has a quoted field without its closing quote");
            if (blankRecord(fields)) continue;
            if (fields.size() > columns_)
                fail(at, "has " + std::to_string(fields.size()) + " fields; expected " + std::to_string(columns_));
            ++rows;
            if (!inferTypes) continue;
            for (size_t c = 0; c < fields.size(); ++c) {
                const Field& f = fields[c];
                if (part.masks[c] == bit(K_STRING)) {
                    part.seen[c] |= f.n > 0;
                    continue;
                }
                const char* s = f.p;
                size_t n = f.n;
                if (f.raw) {
                    unquote(f, text);
                    s = text.data();
                    n = text.size();
                }
                if (n == 0) continue;
                part.seen[c] = 1;
                unsigned& mask = part.masks[c];
                double d;
                // A column already past the integers only needs to read as a number.
                if ((mask & ~(bit(K_DOUBLE) | bit(K_STRING))) == 0 && parseDouble(s, n, d)) continue;
                mask &= classify(s, n);
            }
        }
        part.rows = rows;
        part.parsedEnd = p;
    }

    void inferAll(int threads) {
        if (!types_.empty()) return;
        // A part that starts inside a quoted field may fail; that only counts
        // once the parts are known to start at records.
        run(threads, [&](Part& part) { infer(part); }, true);
        checkInterrupt();  // a part stopped by it is not misaligned
        bool aligned = true;
        for (size_t i = 0; i + 1 < parts_.size(); ++i)
            if (parts_[i].error || parts_[i].parsedEnd != parts_[i + 1].begin) aligned = false;
        if (aligned)
            for (Part& part : parts_)
                if (part.error) std::rethrow_exception(part.error);
        if (!aligned) {
            // Boundaries found from quote parity were wrong: find them record by record.
            std::vector<Field> fields;
            bool open = false;
            size_t target = static_cast<size_t>(parts_[0].end - parts_[0].begin);
            std::vector<Part> parts;
            const char* p = body_;
            InterruptBudget budget;
            while (p < end_) {
                Part part;
                part.begin = p;
                while (p < end_ && static_cast<size_t>(p - part.begin) < target) {
                    budget.spend(1);
                    p = parseRecord(p, end_, options_.delimiter, fields, open);
                }
                part.end = p;
                parts.push_back(std::move(part));
            }
            parts_ = std::move(parts);
            run(threads, [&](Part& part) { infer(part); });
        }
        types_.assign(columns_, DT_STRING);
        for (size_t c = 0; c < columns_; ++c) {
            if (!options_.schema.empty()) {
                types_[c] = options_.schema[c].second;
                continue;
            }
            unsigned mask = ALL;
            bool seen = false;
            for (const Part& part : parts_) {
                mask &= part.masks[c];
                seen |= part.seen[c] != 0;
            }
            types_[c] = typeOfMask(mask, seen);
        }
    }

    // Second pass over a part: converts its fields into the columns.
    void convert(Part& part, std::vector<ConstantSP>& cols) const {
        std::vector<Field> fields;
        bool open = false;
        std::vector<std::vector<std::string_view>> views(columns_);
        std::vector<std::deque<std::string>> owned(columns_);
        std::vector<size_t> ownedUsed(columns_, 0);
        for (size_t c = 0; c < columns_; ++c) {
            if (!isTextType(types_[c])) continue;
            part.texts[c] = Util::createVector(types_[c], 0, part.rows);
            views[c].reserve(CHUNK);
        }
        auto flush = [&](size_t c) {
            part.texts[c]->appendString(views[c].data(), static_cast<int>(views[c].size()));
            views[c].clear();
            ownedUsed[c] = 0;
        };
        std::string text;
        INDEX row = part.firstRow;
        const char* p = part.begin;
        InterruptBudget budget;
        while (p < part.end) {
            budget.spend(static_cast<long long>(columns_) + 1);
            p = parseRecord(p, end_, options_.delimiter, fields, open);
            if (blankRecord(fields)) continue;
            for (size_t c = 0; c < columns_; ++c) {
                Field f = c < fields.size() ? fields[c] : Field{nullptr, 0, false};
                DATA_TYPE type = types_[c];
                if (isTextType(type)) {
                    if (f.raw) {
                        if (ownedUsed[c] == owned[c].size()) owned[c].emplace_back();
                        std::string& s = owned[c][ownedUsed[c]++];
                        unquote(f, s);
                        views[c].emplace_back(s);
                    } else {
                        views[c].emplace_back(f.p, f.n);
                    }
                    if (views[c].size() == static_cast<size_t>(CHUNK)) flush(c);
                    continue;
                }
                const char* s = f.p;
                size_t n = f.n;
                if (f.raw) {
                    unquote(f, text);
                    s = text.data();
                    n = text.size();
                }
                store(cols[c].get(), type, row, s, n);
            }
            ++row;
        }
        for (size_t c = 0; c < columns_; ++c)
            if (isTextType(types_[c]) && !views[c].empty()) flush(c);
    }

    static void store(Constant* col, DATA_TYPE type, INDEX row, const char* s, size_t n) {
        void* data = static_cast<Vector*>(col)->getDataArray();
        long long l;
        double d;
        switch (type) {
            case DT_BOOL:
                static_cast<char*>(data)[row] = n == 0                        ? NULL_BOOL
                                                : equalsNoCase(s, n, "true")  ? 1
                                                : equalsNoCase(s, n, "false") ? 0
                                                : parseLong(s, n, l)          ? (l != 0)
                                                                              : NULL_BOOL;
                return;
            case DT_CHAR:
                static_cast<char*>(data)[row] = parseLong(s, n, l) && l > -128 && l <= 127 ? static_cast<char>(l) : NULL_CHAR;
                return;
            case DT_SHORT:
                static_cast<short*>(data)[row] = parseLong(s, n, l) && l > SHRT_MIN && l <= SHRT_MAX ? static_cast<short>(l)
                                                                                                      : NULL_SHORT;
                return;
            case DT_INT:
                static_cast<int*>(data)[row] = parseLong(s, n, l) && l > INT_MIN && l <= INT_MAX ? static_cast<int>(l) : NULL_INT;
                return;
            case DT_LONG:
                static_cast<long long*>(data)[row] = parseLong(s, n, l) ? l : NULL_LONG;
                return;
            // Stored as the vectors store them: NaN and an infinity (a text of
            // one, or a value past FLOAT's range) are the null.
            case DT_FLOAT: {
                const float f = parseDouble(s, n, d) ? static_cast<float>(d) : NULL_FLOAT;
                static_cast<float*>(data)[row] = std::isfinite(f) ? f : NULL_FLOAT;
                return;
            }
            case DT_DOUBLE:
                static_cast<double*>(data)[row] = parseDouble(s, n, d) && std::isfinite(d) ? d : NULL_DOUBLE;
                return;
            default:
                break;
        }
        if (Util::getCategory(type) == TEMPORAL) {
            bool wide = type == DT_TIMESTAMP || type == DT_NANOTIME || type == DT_NANOTIMESTAMP;
            long long count = wide ? NULL_LONG : NULL_INT;
            if (n > 0 && !parseTemporal(type, s, n, count)) count = wide ? NULL_LONG : NULL_INT;
            if (wide)
                static_cast<long long*>(data)[row] = count;
            else
                static_cast<int*>(data)[row] = static_cast<int>(count);
            return;
        }
        throw RuntimeException("the type " + Util::getDataTypeString(type) + " cannot be read from text.");
    }

    const char* data_;
    const char* end_;
    const CsvOptions& options_;
    std::string function_, what_;
    const char* body_ = nullptr;
    size_t columns_ = 0;
    std::vector<std::string> names_;
    std::vector<DATA_TYPE> types_;
    std::vector<Part> parts_;
};

void checkSchemaTypes(const CsvOptions& options, const std::string& function) {
    for (const auto& c : options.schema) {
        DATA_TYPE t = c.second;
        bool ok = isTextType(t) || t == DT_BOOL || t == DT_CHAR || t == DT_SHORT || t == DT_INT || t == DT_LONG ||
                  t == DT_FLOAT || t == DT_DOUBLE || (Util::getCategory(t) == TEMPORAL && t != DT_DATEHOUR);
        if (!ok)
            throw RuntimeException(function + ": the type " + Util::getDataTypeString(t) + " of the column " +
                                   c.first + " cannot be read from text.");
    }
}

}  // namespace

std::vector<std::pair<std::string, DATA_TYPE>> csvSchema(const char* data, size_t len, const CsvOptions& options,
                                                         const std::string& function, const std::string& what) {
    checkSchemaTypes(options, function);
    Reader reader(data, len, options, function, what);
    reader.start();
    return reader.schema(1);
}

TableSP readCsv(const char* data, size_t len, const CsvOptions& options, int threads, const std::string& function,
                const std::string& what) {
    checkSchemaTypes(options, function);
    Reader reader(data, len, options, function, what);
    reader.start();
    return reader.read(threads);
}

}  // namespace files
}  // namespace krv
