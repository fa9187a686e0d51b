// The marshal reader: the columns of a large table held in memory, decoded
// side by side on a few threads. Each column's bytes are found first from
// the lengths in the stream (without building anything); each is then read
// from its own range exactly as it would be read in turn, and the results,
// errors included, are taken in column order.
#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/memory_budget.h"
#include "krv/types.h"
#include "krv/util.h"
#include "storage/marshal_internal.h"
#include "vector/string_vector.h"

namespace krv {
namespace marshalimpl {

namespace {

// The header of a vector: form and type, rows, columns.
constexpr size_t HEADER_BYTES = 10;
// Tables with less than this many bytes of columns are read in turn.
constexpr size_t PARALLEL_BYTES = size_t(1) << 20;
constexpr unsigned MAX_THREADS = 4;

class Cursor {
public:
    Cursor(const char* p, size_t avail) : p_(p), avail_(avail) {}
    template <class T>
    bool unit(T& v) {
        if (avail_ - at_ < sizeof(T)) return false;
        std::memcpy(&v, p_ + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool skip(unsigned long long n) {
        if (avail_ - at_ < n) return false;
        at_ += static_cast<size_t>(n);
        return true;
    }
    // count texts, each a 32-bit length and its bytes
    bool skipTexts(long long count) {
        for (long long i = 0; i < count; ++i) {
            uint32_t len = 0;
            if (!unit(len) || !skip(len)) return false;
        }
        return true;
    }
    size_t at() const { return at_; }

private:
    const char* p_;
    size_t avail_;
    size_t at_ = 0;
};

// What a plain vector's header says; `text` is set for SYMBOL, STRING and
// BLOB (elements that are texts, or begin with a table of them).
struct Shape {
    DATA_TYPE type = DT_VOID;
    INDEX rows = 0;
    bool text = false;
};

// The bytes of the vector value at `p` (its header included) when it is a
// plain vector of fixed-width units, SYMBOL or text; 0 for anything else
// or when the bytes are short (the caller then reads in turn, which
// reports what is wrong). With `open`, a STRING or BLOB vector is not
// walked text by text: all of `avail` is given, and the read finds where
// it ends.
size_t plainVectorBytes(const char* p, size_t avail, Shape& shape, bool open) {
    Cursor c(p, avail);
    short header = 0;
    int rows = 0, cols = 0;
    if (!c.unit(header) || !c.unit(rows) || !c.unit(cols) || rows < 0 || cols != 1) return 0;
    const auto form = static_cast<DATA_FORM>((static_cast<unsigned short>(header) >> 8) & 0xff);
    const auto type = static_cast<DATA_TYPE>(static_cast<unsigned short>(header) & 0xff);
    if (form != DF_VECTOR || isArrayType(type)) return 0;
    shape.type = type;
    shape.rows = rows;
    bool& text = shape.text;
    text = false;
    if (isRawUnitType(type)) {
        int scale = 0;
        if (isDecimalType(type) && !c.unit(scale)) return 0;
        return c.skip(static_cast<unsigned long long>(rows) * static_cast<unsigned>(typeWidth(type))) ? c.at() : 0;
    }
    if (type == DT_SYMBOL) {
        int count = 0;
        if (!c.unit(count) || count < 0 || !c.skipTexts(count)) return 0;
        text = true;
        return c.skip(static_cast<unsigned long long>(rows) * 4) ? c.at() : 0;
    }
    if (isTextType(type)) {
        text = true;
        if (open) return avail;
        return c.skipTexts(rows) ? c.at() : 0;
    }
    return 0;
}

}  // namespace

bool readColumnsInParallel(DataInputStream& in, INDEX rows, INDEX cols, int depth, std::vector<ConstantSP>& columns,
                           IO_ERR& error) {
    if (!in.isMemoryStream() || cols < 2 || depth + 1 >= marshal::MAX_DEPTH) return false;
    const unsigned threads = std::min<unsigned>({MAX_THREADS, static_cast<unsigned>(cols),
                                                 std::max(1u, std::thread::hardware_concurrency())});
    if (threads < 2) return false;
    const char* base = in.take(0);
    const size_t avail = in.knownRemaining();
    std::vector<size_t> begin(static_cast<size_t>(cols)), length(static_cast<size_t>(cols));
    std::vector<unsigned long long> cost(static_cast<size_t>(cols));
    std::vector<Shape> shapes(static_cast<size_t>(cols));
    // The last column's end is found by reading it: walking its texts here
    // would take as long as copying them.
    size_t at = 0;
    for (size_t i = 0; i < static_cast<size_t>(cols); ++i) {
        const size_t bytes = plainVectorBytes(base + at, avail - at, shapes[i], i + 1 == static_cast<size_t>(cols));
        if (bytes == 0) return false;
        begin[i] = at;
        length[i] = bytes;
        // A text costs more per byte than a fixed-width unit.
        cost[i] = static_cast<unsigned long long>(bytes) * (shapes[i].text ? 2 : 1);
        at += bytes;
    }
    if (at < PARALLEL_BYTES) return false;

    // The columns' storage is taken here, on the calling thread, whose
    // cache of freed blocks holds what earlier reads let go (the readers'
    // threads are new each time). Decimals and anything unusual are left
    // to the readers.
    std::vector<VectorSP> made(static_cast<size_t>(cols));
    for (size_t i = 0; i < made.size(); ++i) {
        const Shape& shape = shapes[i];
        if (isDecimalType(shape.type)) continue;
        const size_t body = length[i] - HEADER_BYTES;
        // Each text takes at least its length: more rows than that are damaged.
        const bool texts = isTextType(shape.type);
        if (texts && static_cast<size_t>(shape.rows) > body / 4) continue;
        made[i] = Util::createVector(shape.type, 0, shape.rows, true, 0);
        if (!made[i]) continue;
        // Room for the texts: reserveTexts takes their stream form.
        if (texts) {
            auto* strings = dynamic_cast<vecimpl::StringVector*>(made[i].get());
            if (!strings) {
                made[i] = nullptr;
                continue;
            }
            // The last column's range runs to the stream's end, which may
            // hold more than this table: assume texts of up to 20 bytes
            // there (the read grows the arena past that).
            const bool last = i + 1 == made.size();
            const size_t bytes = last ? std::min(body, static_cast<size_t>(shape.rows) * 24) : body;
            strings->reserveTexts(bytes, static_cast<size_t>(shape.rows));
        }
    }

    // The columns dealt to the threads, the costliest first to the least loaded.
    std::vector<size_t> order(static_cast<size_t>(cols));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost[a] > cost[b]; });
    std::vector<std::vector<size_t>> groups(threads);
    std::vector<unsigned long long> load(threads, 0);
    for (size_t i : order) {
        const size_t g = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        groups[g].push_back(i);
        load[g] += cost[i];
    }

    std::vector<ConstantSP> values(static_cast<size_t>(cols));
    std::vector<IO_ERR> errors(static_cast<size_t>(cols), OK);
    std::vector<std::exception_ptr> thrown(static_cast<size_t>(cols));
    std::vector<char> whole(static_cast<size_t>(cols), 1);
    std::vector<size_t> rest(static_cast<size_t>(cols), 0);  // bytes a column left of its range
    auto readGroup = [&](const std::vector<size_t>& group) {
        for (size_t i : group) {
            try {
                DataInputStream part(base + begin[i], length[i]);
                errors[i] = made[i] ? readPlainVectorInto(part, made[i], values[i])
                                    : readNested(part, values[i], depth + 1);
                rest[i] = part.knownRemaining();
                whole[i] = errors[i] != OK || rest[i] == 0;
            } catch (...) {
                thrown[i] = std::current_exception();
            }
        }
    };
    // The readers work for the calling thread's run: what they allocate
    // counts against its memory budget, and its interrupt reaches them.
    MemoryBudget* const budget = currentMemoryBudget();
    Interrupt* const interrupt = currentInterrupt();
    auto readOnThread = [&](const std::vector<size_t>& group) {
        MemoryBudgetScope counted(budget);
        InterruptScope scope(interrupt);
        readGroup(group);
    };
    std::vector<std::thread> workers;
    size_t started = 1;
    try {
        for (; started < groups.size(); ++started) workers.emplace_back(readOnThread, std::cref(groups[started]));
    } catch (const std::system_error&) {
        // No more threads to be had: this thread reads the rest.
    }
    readGroup(groups[0]);
    for (size_t g = started; g < groups.size(); ++g) readGroup(groups[g]);
    for (std::thread& t : workers) t.join();

    for (size_t i = 0; i < static_cast<size_t>(cols); ++i) {
        if (thrown[i]) std::rethrow_exception(thrown[i]);
        if (errors[i] != OK) {
            error = errors[i];
            return true;
        }
        // A column that did not take exactly its bytes: read the table in turn.
        if (!whole[i] && i + 1 < static_cast<size_t>(cols)) return false;
        if (values[i]->getForm() != DF_VECTOR || values[i]->size() != rows) {
            error = INVALIDDATA;
            return true;
        }
    }
    columns = std::move(values);
    in.take(begin.back() + length.back() - rest.back());
    error = OK;
    return true;
}

}  // namespace marshalimpl
}  // namespace krv
