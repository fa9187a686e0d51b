// The reactive state engine's calls of window functions without a state
// node of their own: each key keeps the history of the columns a call reads
// (bounded by the call's window where it has one), and the call runs over
// the key's history when the key has new rows.
#include <algorithm>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/moving_window.h"
#include "lib/script_lib_timewindow.h"
#include "stream/reactive_state_internal.h"

namespace krv {
namespace reactive {

struct HistoryNode::Key {
    std::vector<VectorSP> columns;  // one per column name, all of `rows` rows
    INDEX rows = 0;
    long long seen = 0;  // rows appended in all
};

HistoryNode::HistoryNode(script::NodePtr call, std::vector<std::string> columns, Bound bound)
    : call_(std::move(call)), columns_(std::move(columns)), bound_(std::move(bound)) {}

HistoryNode::~HistoryNode() = default;

namespace {

// Rows [from, rows) of each column.
void drop(std::vector<VectorSP>& columns, INDEX from, INDEX rows) {
    for (VectorSP& c : columns) {
        ConstantSP rest = c->getSubVector(from, rows - from);
        c = VectorSP(static_cast<Vector*>(rest.get()));
    }
}

// Row `row` of each column alone.
void keepRow(std::vector<VectorSP>& columns, INDEX row) {
    for (VectorSP& c : columns) {
        ConstantSP one = c->getSubVector(row, 1);
        c = VectorSP(static_cast<Vector*>(one.get()));
    }
}

}  // namespace

// Keeps what later rows still need. A window of w rows: the rows from a
// multiple of the library's anchor period on (its running sums are rebuilt
// every period rows from the first, so a history starting on an anchor
// rounds as the whole series does), at least period + w - 1 of them,
// trimmed once the history holds about three periods. A window of time: the
// rows from the window of the newest row's anchor on, and the one before.
void HistoryNode::trim(Key& key, script::Evaluator& evaluator) {
    if (bound_.tail >= 0) {
        if (key.rows > bound_.tail) {
            drop(key.columns, key.rows - bound_.tail, key.rows);
            key.rows = bound_.tail;
        }
        return;
    }
    if (bound_.nulls) {
        // The later rows' values are their own or the last value before them.
        ConstantSP mask = evaluator.eval(*bound_.nulls);
        if (!mask || !mask->isVector() || mask->size() != key.rows || mask->getCategory() != LOGICAL) return;
        const Vector& m = *static_cast<const Vector*>(mask.get());
        INDEX last = key.rows;
        char buf[1024];
        for (INDEX end = key.rows; end > 0 && last == key.rows;) {
            const int len = static_cast<int>(std::min<INDEX>(1024, end));
            const char* isNull = m.getBoolConst(end - len, len, buf);
            for (int j = len; j-- > 0;) {
                if (!isNull[j]) {
                    last = end - len + j;
                    break;
                }
            }
            end -= len;
        }
        if (last == key.rows) {
            drop(key.columns, key.rows, key.rows);  // no value yet: nothing to keep
            key.rows = 0;
        } else if (key.rows > 1) {
            keepRow(key.columns, last);
            key.rows = 1;
        }
        return;
    }
    if (bound_.rows > 0) {
        const long long w = bound_.rows;
        const long long period = lib::moving::period(bound_.rows);
        if (key.rows <= 3 * period + w) return;
        const long long first = key.seen - key.rows;  // the history's first row among all the key's rows
        const long long start = (key.seen - (w - 1) - period) / period * period;
        if (start <= first) return;
        drop(key.columns, static_cast<INDEX>(start - first), key.rows);
        key.rows = static_cast<INDEX>(key.seen - start);
        return;
    }
    if (!bound_.time || key.rows < 128) return;
    ConstantSP times = evaluator.eval(*bound_.time);
    if (!times || !times->isVector() || times->size() != key.rows) return;
    const DATA_CATEGORY c = times->getCategory();
    if (c != TEMPORAL && c != INTEGRAL) return;
    if (timeWindow_ < 0) timeWindow_ = lib::timewindow::windowInUnit(bound_.window, times->getType(), bound_.function.c_str());
    const Vector& t = *static_cast<const Vector*>(times.get());
    const long long last = t.getLong(key.rows - 1);
    if (last == NULL_LONG) return;
    // The running sums of the time windows are recomputed at the first row
    // of every anchor span (lib/script_lib_timewindow.h): later rows need
    // the rows from the window of the newest row's anchor on, and the row
    // before them may still be looked back at (tmove).
    const long long span = lib::timewindow::anchorSpan(timeWindow_);
    const long long anchor = lib::timewindow::spanOf(last, span) * span;
    INDEX lo = 0, hi = key.rows - 1;
    while (lo < hi) {
        const INDEX mid = lo + (hi - lo) / 2;
        const long long v = t.getLong(mid);
        const bool needed = v >= anchor || static_cast<unsigned long long>(anchor) - static_cast<unsigned long long>(v) <
                                               static_cast<unsigned long long>(timeWindow_);
        if (v != NULL_LONG && needed)
            hi = mid;
        else
            lo = mid + 1;
    }
    const INDEX from = std::max<INDEX>(0, lo - 1);
    if (from > key.rows / 2) {
        drop(key.columns, from, key.rows);
        key.rows -= from;
    }
}

ConstantSP HistoryNode::apply(script::QueryScope& rows, script::Evaluator& evaluator, const int* keys, INDEX n,
                              int keyCount) {
    saved_.clear();
    lib::growKeys(keys_, static_cast<size_t>(keyCount));
    std::vector<ConstantSP> inputs;
    inputs.reserve(columns_.size());
    for (const std::string& name : columns_) {
        ConstantSP c = rows.column(name);
        if (!c || !c->isVector() || c->size() != n || !dynamic_cast<Vector*>(c.get()))
            throw RuntimeException("createReactiveStateEngine: the column " + name + " cannot be kept by key.");
        inputs.push_back(c);
    }
    // The rows grouped by key, keys in order of their first row here.
    starts_.assign(static_cast<size_t>(keyCount) + 1, 0);
    for (INDEX r = 0; r < n; ++r) ++starts_[keys[r] + 1];
    for (int k = 0; k < keyCount; ++k) starts_[k + 1] += starts_[k];
    order_.resize(static_cast<size_t>(n));
    {
        std::vector<INDEX> next(starts_.begin(), starts_.end() - 1);
        for (INDEX r = 0; r < n; ++r) order_[next[keys[r]]++] = r;
    }
    VectorSP values;  // the new rows' values, key by key in the order of their first rows
    placed_.clear();
    std::vector<ConstantSP> scratch;
    for (INDEX r = 0; r < n; ++r) {
        const int k = keys[r];
        const INDEX begin = starts_[k], end = starts_[k + 1];
        if (order_[begin] != r) continue;  // not the key's first row here
        Key& key = keys_[k];
        saved_.emplace_back(k, key);  // its columns are appended to in place: undo cuts them back
        if (key.columns.empty()) {
            for (const ConstantSP& c : inputs) {
                ConstantSP empty = static_cast<const Vector*>(c.get())->getInstance(end - begin);
                key.columns.push_back(VectorSP(static_cast<Vector*>(empty.get())));
            }
        }
        for (size_t c = 0; c < inputs.size(); ++c) {
            for (INDEX i = begin; i < end; ++i) {
                if (!key.columns[c]->append(inputs[c], order_[i], 1))
                    throw RuntimeException("createReactiveStateEngine: the values of " + columns_[c] +
                                           " change type between appends.");
            }
        }
        key.rows += end - begin;
        key.seen += end - begin;
        script::QueryScope scope;
        scratch.assign(key.columns.begin(), key.columns.end());
        scope.table = Util::createTable(columns_, scratch);
        if (!scope.table) throw RuntimeException("createReactiveStateEngine: the history of a key cannot be read.");
        script::QueryGuard guard(evaluator, &scope);
        ConstantSP result = evaluator.eval(*call_);
        if (!result || !result->isVector() || result->isMatrix() || result->size() != key.rows ||
            !dynamic_cast<Vector*>(result.get())) {
            throw RuntimeException("createReactiveStateEngine: " + bound_.function +
                                   " in metrics must give one value per row.");
        }
        const INDEX m = end - begin;
        placed_.insert(placed_.end(), order_.begin() + begin, order_.begin() + end);
        if (!values) {
            ConstantSP instance = static_cast<const Vector*>(result.get())->getInstance(n);
            values = VectorSP(static_cast<Vector*>(instance.get()));
        }
        if (!values->append(result, key.rows - m, m))
            throw RuntimeException("createReactiveStateEngine: " + bound_.function + " gives values of changing types.");
        trim(key, evaluator);
    }
    if (!values) return Util::createVector(DT_DOUBLE, 0);
    // values[i] belongs to row placed_[i]: back to row order, unless the
    // rows came in that order already (one row a key).
    bool inOrder = true;
    for (INDEX i = 0; i < n && inOrder; ++i) inOrder = placed_[i] == i;
    if (inOrder) return values;
    inverse_.resize(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) inverse_[placed_[i]] = i;
    return script::takeRows(values, script::indexVector(inverse_));
}

// The keys' histories as they were: the columns they had (a trim replaces
// them, an append grows them in place) cut back to their rows.
void HistoryNode::undo() {
    for (size_t i = saved_.size(); i-- > 0;) {
        Key& key = keys_[static_cast<size_t>(saved_[i].first)];
        key = saved_[i].second;
        // Cut back to a column of its own rows: the room the batch's rows
        // took goes with them.
        for (VectorSP& c : key.columns) {
            if (c->size() <= key.rows) continue;
            const ConstantSP kept = c->getSubVector(0, key.rows);
            c = VectorSP(static_cast<Vector*>(kept.get()));
        }
    }
    // Only a refused batch is undone: the saves and the scratch sized by it go with it.
    decltype(saved_)().swap(saved_);
    for (std::vector<INDEX>* v : {&order_, &starts_, &placed_, &inverse_}) std::vector<INDEX>().swap(*v);
}

void HistoryNode::dropKeys(int keyCount) { lib::cutKeys(keys_, static_cast<size_t>(keyCount)); }

size_t HistoryNode::memoryBytes() const {
    size_t bytes = keys_.capacity() * sizeof(Key) + (order_.capacity() + starts_.capacity() + inverse_.capacity() + placed_.capacity()) * sizeof(INDEX);
    for (const Key& k : keys_) {
        for (const VectorSP& c : k.columns) {
            const int unit = c->getUnitLength();
            bytes += static_cast<size_t>(c->capacity()) * static_cast<size_t>(unit > 0 ? unit : 16);
        }
    }
    return bytes;
}

}  // namespace reactive
}  // namespace krv
