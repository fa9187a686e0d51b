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
#include "krv/text_vectors.h"
#include "krv/type_traits.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_files.h"
#include "lib/script_lib_files_csv_fields.h"
#include "lib/script_lib_files_csv_store.h"

namespace krv {
namespace files {
using lib::CHUNK;
using lib::MAX_VECTOR_SIZE;
namespace {
using namespace csv;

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
        Fields fields;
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
        if (options_.sampleRows > 0 && types_.empty())
            if (TableSP t = readOnce(threads)) return t;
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
        std::vector<VectorSP> columns;  // read in one pass: the part's own columns
        bool fits = true;               // every field read as its column's type
        std::exception_ptr error;
    };

    [[noreturn]] void fail(const char* at, const std::string& what) const {
        long long line = 1 + std::count(data_, at, '\n');
        throw RuntimeException(function_ + ": line " + std::to_string(line) + " of " + what_ + " " + what + ".");
    }

    // Reads the record at p into `fields` and moves p past it; false for a
    // blank record. Throws for an open quote or too many fields.
    bool nextRecord(const char*& p, Fields& fields) const {
        const char* at = p;
        bool open = false;
        p = parseRecord(p, end_, options_.delimiter, fields, open);
        if (open) fail(at, "has a quoted field without its closing quote");
        if (blankRecord(fields)) return false;
        if (fields.size() > columns_)
            fail(at, "has " + std::to_string(fields.size()) + " fields; expected " + std::to_string(columns_));
        return true;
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
        // The quotes before each point of a grid of `target` bytes, from the
        // quotes of each cell counted on the reader's threads.
        const size_t cells = bytes == 0 ? 0 : (bytes + target - 1) / target;
        std::vector<size_t> quotes(cells, 0);
        const char* const body = body_;
        parallel(threads, cells, [&](size_t k) {
            quotes[k] = countQuotes(body + k * target, k + 1 == cells ? end_ : body + (k + 1) * target);
        });
        const char* p = body_;
        size_t before = 0;  // quotes in [body_, the grid point)
        for (size_t k = 1; k <= cells; ++k) {
            before += quotes[k - 1];
            const char* q = k == cells ? end_ : body_ + k * target;
            if (q < p) continue;  // the part before ran past this point
            if (q < end_) {
                // The record boundary from here: the next line break outside quotes.
                bool inside = before % 2 == 1;
                const char* r = q;
                while (r < end_ && (inside || *r != '\n')) {
                    if (*r == '"') inside = !inside;
                    ++r;
                }
                q = r < end_ ? r + 1 : end_;
            }
            if (q <= p) continue;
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

    // Runs f(i) for i in [0, count) on up to `threads` threads (the caller's
    // among them).
    template <class F>
    static void parallel(int threads, size_t count, F&& f) {
        if (threads <= 1 || count <= 1) {
            for (size_t i = 0; i < count; ++i) f(i);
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
            for (size_t i; (i = next.fetch_add(1)) < count;) f(i);
        };
        std::vector<std::thread> pool;
        size_t n = std::min<size_t>(static_cast<size_t>(threads), count);
        for (size_t t = 1; t < n; ++t) pool.emplace_back(worker);
        worker();
        for (auto& t : pool) t.join();
    }

    // Runs f over every part; the first part's error (in file order) is rethrown
    // unless `keepErrors`, which leaves them in the parts.
    template <class F>
    void run(int threads, F&& f, bool keepErrors = false) {
        if (threads <= 1 || parts_.size() == 1) {
            for (Part& part : parts_) f(part);
            return;
        }
        parallel(threads, parts_.size(), [&](size_t i) {
            try {
                f(parts_[i]);
            } catch (...) {
                parts_[i].error = std::current_exception();
            }
        });
        if (keepErrors) return;
        for (Part& part : parts_)
            if (part.error) std::rethrow_exception(part.error);
    }

    // First pass over a part: its record count and each column's kinds.
    void infer(Part& part, long long limit = LLONG_MAX) const {
        part.masks.assign(columns_, ALL);
        part.seen.assign(columns_, 0);
        Fields fields;
        std::string text;
        bool inferTypes = options_.schema.empty();
        const char* p = part.begin;
        INDEX rows = 0;
        InterruptBudget budget;
        while (p < part.end && rows < limit) {
            budget.spend(1);
            if (!nextRecord(p, fields)) continue;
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
            Fields fields;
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
        Fields fields;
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
                store(static_cast<Vector*>(cols[c].get())->getDataArray(), type, row, s, n);
            }
            ++row;
        }
        for (size_t c = 0; c < columns_; ++c)
            if (isTextType(types_[c]) && !views[c].empty()) flush(c);
    }

    // ---- one pass ----

    // Reads the text in one pass, the types settled on its first records and
    // every field checked against its column's type as it is converted.
    // Null when a field does not read as its column's type or the parts do
    // not start at records: the text is then read in two passes.
    TableSP readOnce(int threads) {
        std::vector<unsigned> checks(columns_, 0);  // the kinds each field reads as; 0 for any text
        std::vector<DATA_TYPE> types(columns_, DT_STRING);
        Part sample;
        sample.begin = body_;
        sample.end = end_;
        try {
            infer(sample, options_.sampleRows);
        } catch (const RuntimeException&) {
            checkInterrupt();
            return nullptr;  // the two passes report the fault at its line
        }
        for (size_t c = 0; c < columns_; ++c) {
            if (!options_.schema.empty()) {
                types[c] = options_.schema[c].second;
                continue;
            }
            types[c] = typeOfMask(sample.masks[c], sample.seen[c] != 0);
            // No text yet (ALL): the column stays text only while it has none.
            checks[c] = sample.masks[c] == bit(K_STRING) ? 0 : sample.masks[c];
        }
        const size_t sampled = static_cast<size_t>(sample.parsedEnd - body_);
        const double rowsPerByte = sampled > 0 ? static_cast<double>(sample.rows) / static_cast<double>(sampled) : 0.0;
        for (Part& part : parts_) {
            part.fits = true;
            part.error = nullptr;
        }
        run(threads, [&](Part& part) { part.fits = convertOnce(part, types, checks, rowsPerByte); }, true);
        checkInterrupt();  // a part stopped by it is not misaligned
        auto discard = [&] {
            for (Part& part : parts_) {
                part.columns.clear();
                part.error = nullptr;
            }
            return TableSP();
        };
        for (size_t i = 0; i < parts_.size(); ++i) {
            const Part& part = parts_[i];
            const bool last = i + 1 == parts_.size();
            if (part.error && last) std::rethrow_exception(part.error);
            if (part.error || !part.fits || (!last && part.parsedEnd != parts_[i + 1].begin)) return discard();
        }
        long long total = 0;
        for (const Part& part : parts_) {
            part.firstRow = static_cast<INDEX>(total);
            total += part.rows;
        }
        if (total > MAX_VECTOR_SIZE)
            throw RuntimeException(function_ + ": the file " + what_ + " has more rows than a table holds.");
        std::vector<ConstantSP> cols(columns_);
        if (parts_.size() == 1)
            for (size_t c = 0; c < columns_; ++c) cols[c] = parts_[0].columns[c];
        else
            joinParts(threads, types, static_cast<INDEX>(total), cols);
        for (size_t c = 0; c < columns_; ++c) {
            Vector* v = static_cast<Vector*>(cols[c].get());
            if (!isTextType(types[c])) v->setNullFlag(v->hasNull(0, v->size()));
        }
        types_ = types;
        if (columns_ == 0) return Util::createTable(names_, std::vector<DATA_TYPE>(), 0, 0);
        TableSP t = Util::createTable(names_, cols);
        if (!t) throw RuntimeException(function_ + ": failed to build the table of " + what_ + ".");
        return t;
    }

    // The parts' columns joined into whole ones: each part's values copied to
    // their place on the reader's threads, the texts on the engine's workers.
    void joinParts(int threads, const std::vector<DATA_TYPE>& types, INDEX total, std::vector<ConstantSP>& cols) {
        std::vector<char*> into(columns_, nullptr);
        for (size_t c = 0; c < columns_; ++c) {
            if (isTextType(types[c])) continue;
            VectorSP whole = Util::createVector(types[c], total);
            if (!whole || (total > 0 && !whole->getDataArray()))
                throw RuntimeException(function_ + ": failed to build the table of " + what_ + ".");
            into[c] = static_cast<char*>(whole->getDataArray());
            cols[c] = whole;
        }
        run(threads, [&](Part& part) {
            for (size_t c = 0; c < columns_; ++c) {
                if (!into[c]) continue;
                const size_t width = static_cast<size_t>(typeWidth(types[c]));
                if (part.rows > 0)
                    std::memcpy(into[c] + static_cast<size_t>(part.firstRow) * width, part.columns[c]->getDataArray(),
                                static_cast<size_t>(part.rows) * width);
                part.columns[c] = VectorSP();
            }
        });
        for (size_t c = 0; c < columns_; ++c) {
            if (!isTextType(types[c])) continue;
            VectorSP whole = Util::createVector(types[c], 0, total);
            // The part holding row `first`, and the texts from there on.
            auto views = [&](INDEX first, int count, std::string_view* out) {
                size_t i = 0;
                while (i + 1 < parts_.size() && parts_[i + 1].firstRow <= first) ++i;
                while (count > 0) {
                    const Part& part = parts_[i];
                    const INDEX from = first - part.firstRow;
                    const int n = static_cast<int>(std::min<INDEX>(count, part.rows - from));
                    if (n > 0) part.columns[c]->getStringView(from, n, out);
                    out += n;
                    first += n;
                    count -= n;
                    ++i;
                }
            };
            if (!appendTexts(*whole, total, views))
                throw RuntimeException(function_ + ": failed to build the table of " + what_ + ".");
            for (Part& part : parts_) part.columns[c] = VectorSP();
            cols[c] = whole;
        }
    }

    // A part read into columns of its own; false at the first field that
    // does not read as its column's type.
    bool convertOnce(Part& part, const std::vector<DATA_TYPE>& types, const std::vector<unsigned>& checks,
                     double rowsPerByte) const {
        const double guess = rowsPerByte * static_cast<double>(part.end - part.begin) * 1.02 + 64;
        INDEX capacity = static_cast<INDEX>(std::min<double>(guess, static_cast<double>(MAX_VECTOR_SIZE)));
        part.columns.assign(columns_, VectorSP());
        std::vector<void*> data(columns_, nullptr);
        std::vector<std::vector<std::string_view>> views(columns_);
        std::vector<std::deque<std::string>> owned(columns_);
        std::vector<size_t> ownedUsed(columns_, 0);
        for (size_t c = 0; c < columns_; ++c) {
            if (isTextType(types[c])) {
                part.columns[c] = Util::createVector(types[c], 0, capacity);
                views[c].reserve(1024);
                continue;
            }
            part.columns[c] = Util::createVector(types[c], capacity);
            if (!part.columns[c] || (capacity > 0 && !part.columns[c]->getDataArray()))
                throw RuntimeException(function_ + ": the type " + Util::getDataTypeString(types[c]) +
                                       " cannot be read from text.");
            data[c] = part.columns[c]->getDataArray();
        }
        auto flush = [&](size_t c) {
            part.columns[c]->appendString(views[c].data(), static_cast<int>(views[c].size()));
            views[c].clear();
            ownedUsed[c] = 0;
        };
        auto finish = [&](INDEX rows) {
            for (size_t c = 0; c < columns_; ++c) {
                if (!isTextType(types[c])) part.columns[c]->resize(rows);
                else if (!views[c].empty()) flush(c);
            }
        };
        std::vector<LastDay> lastDay(columns_);
        // Records are taken a block at a time, then each column of the block
        // is converted in one loop of its own type.
        const INDEX blockRows = 1024;
        std::vector<Field> block(columns_ * static_cast<size_t>(blockRows));
        Fields fields;
        std::string text;
        INDEX row = 0;
        const char* p = part.begin;
        InterruptBudget budget;
        while (p < part.end) {
            INDEX k = 0;
            while (p < part.end && k < blockRows) {
                budget.spend(static_cast<long long>(columns_) + 1);
                if (!nextRecord(p, fields)) continue;
                for (size_t c = 0; c < columns_; ++c)
                    block[c * blockRows + k] = c < fields.size() ? fields[c] : Field{nullptr, 0, false};
                ++k;
            }
            if (static_cast<long long>(row) + k > capacity) {
                if (static_cast<long long>(row) + k > MAX_VECTOR_SIZE)
                    throw RuntimeException(function_ + ": the file " + what_ + " has more rows than a table holds.");
                capacity = static_cast<INDEX>(std::min<long long>(MAX_VECTOR_SIZE, 2LL * capacity + blockRows));
                for (size_t c = 0; c < columns_; ++c) {
                    if (isTextType(types[c])) continue;
                    part.columns[c]->resize(capacity);
                    data[c] = part.columns[c]->getDataArray();
                }
            }
            for (size_t c = 0; c < columns_; ++c) {
                const Field* f = &block[c * blockRows];
                if (isTextType(types[c])) {
                    for (INDEX i = 0; i < k; ++i) {
                        const char* s = f[i].p;
                        size_t n = f[i].n;
                        if (f[i].raw) {
                            if (ownedUsed[c] == owned[c].size()) owned[c].emplace_back();
                            std::string& t = owned[c][ownedUsed[c]++];
                            unquote(f[i], t);
                            s = t.data();
                            n = t.size();
                        }
                        if (checks[c] != 0 && n > 0) return false;  // a text in a column of none yet
                        views[c].emplace_back(s, n);
                    }
                    if (!views[c].empty()) flush(c);
                    continue;
                }
                for (INDEX i = 0; i < k; ++i) {
                    const char* s = f[i].p;
                    size_t n = f[i].n;
                    if (f[i].raw) {
                        unquote(f[i], text);
                        s = text.data();
                        n = text.size();
                    }
                    if (checks[c] == 0 || n == 0)
                        store(data[c], types[c], row + i, s, n);
                    else if (!storeChecked(data[c], types[c], checks[c], row + i, s, n, lastDay[c]))
                        return false;
                }
            }
            row += k;
        }
        finish(row);
        part.rows = row;
        part.parsedEnd = p;
        return true;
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
