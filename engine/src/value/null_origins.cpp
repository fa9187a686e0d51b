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

}  // namespace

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
