// The notes of nulls that were infinities (krv/null_origins.h): one list of
// rows per noted vector, in a process-wide map under one mutex. Only noted
// vectors (their flag set) ever reach it.
#include "krv/null_origins.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace krv {

namespace {

struct Notes {
    std::mutex mutex;
    std::unordered_map<const Constant*, std::vector<INDEX>> rows;
};

Notes& notes() {
    static Notes* n = new Notes();  // never destroyed: values may die during exit
    return *n;
}

// A copy of the rows noted on `vector` (none: empty).
std::vector<INDEX> notedRows(const Constant& vector) {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.mutex);
    auto it = n.rows.find(&vector);
    return it == n.rows.end() ? std::vector<INDEX>() : it->second;
}

// Only DOUBLE and FLOAT vectors hold nulls that were infinities: a copy of
// the rows into another type (a cast) takes no note.
bool takesNotes(const Constant& to) { return to.getType() == DT_DOUBLE || to.getType() == DT_FLOAT; }

template <class Position>
void carryRows(const Constant& from, Constant& to, const Position* rows, INDEX n, INDEX at) {
    if (!takesNotes(to)) return;
    // Copied first: `to` may be `from` (a vector appended to itself).
    const std::vector<INDEX> noted = notedRows(from);
    if (noted.empty() || n <= 0) return;
    const Position first = noted.front(), last = noted.back();
    std::vector<INDEX> carried;
    for (INDEX i = 0; i < n; ++i) {
        const Position row = rows[i];
        if (row >= first && row <= last && std::binary_search(noted.begin(), noted.end(), row))
            carried.push_back(at + i);
    }
    noteInfiniteNulls(to, carried.data(), carried.size());
}

}  // namespace

void carryNotedRows(const Constant& from, Constant& to, const INDEX* rows, INDEX n, INDEX at) {
    carryRows(from, to, rows, n, at);
}

void carryNotedRows(const Constant& from, Constant& to, const long long* rows, INDEX n, INDEX at) {
    carryRows(from, to, rows, n, at);
}

void carryNotedRun(const Constant& from, Constant& to, INDEX start, INDEX n, INDEX at) {
    if (!takesNotes(to)) return;
    const std::vector<INDEX> noted = notedRows(from);
    std::vector<INDEX> carried;
    for (auto it = std::lower_bound(noted.begin(), noted.end(), start);
         it != noted.end() && static_cast<long long>(*it) < static_cast<long long>(start) + n; ++it)
        carried.push_back(at + (*it - start));
    noteInfiniteNulls(to, carried.data(), carried.size());
}

void dropNotedRows(Constant& vector, INDEX row) {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.mutex);
    auto it = n.rows.find(&vector);
    if (it != n.rows.end() && row > 0) {
        std::vector<INDEX>& noted = it->second;
        noted.erase(std::lower_bound(noted.begin(), noted.end(), row), noted.end());
        if (!noted.empty()) return;
    }
    if (it != n.rows.end()) n.rows.erase(it);
    vector.setFlag(FLAG_INFINITE_NULLS, false);
}

void noteInfiniteNulls(Constant& vector, const INDEX* rows, std::size_t count) {
    if (count == 0) return;
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.mutex);
    std::vector<INDEX>& noted = n.rows[&vector];
    // A vector without the flag has no note: rows under its address are a
    // dead value's whose flag was cleared before its end.
    if (!hasInfiniteNulls(vector)) noted.clear();
    const std::size_t before = noted.size();
    noted.insert(noted.end(), rows, rows + count);
    if (before > 0 && noted[before - 1] >= noted[before]) {
        std::sort(noted.begin(), noted.end());
        noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
    }
    vector.setFlag(FLAG_INFINITE_NULLS, true);
}

bool wasInfinite(const Constant& vector, INDEX row) {
    if (!hasInfiniteNulls(vector)) return false;
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.mutex);
    auto it = n.rows.find(&vector);
    return it != n.rows.end() && std::binary_search(it->second.begin(), it->second.end(), row);
}

void forgetInfiniteNulls(const Constant* vector) noexcept {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.mutex);
    n.rows.erase(vector);
}

}  // namespace krv
