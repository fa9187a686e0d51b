// The per-key storage the state nodes of the reactive state engine share
// (reactive_state_nodes*.cpp): rows seen and rings of a key's last values.
// Private to the engine.
#pragma once

#include <algorithm>
#include <vector>

#include "krv/constant.h"
#include "krv/vector.h"
#include "lib/key_arrays.h"
#include "lib/window_state.h"

namespace krv {
namespace reactive {

// Rows a key has seen, and where its next value goes in its ring.
struct KeyRows {
    long long seen = 0;
    int pos = 0;
};

// A key's last n values in n slots, written in turn; the slots are added as
// the key's rows arrive, so a long window costs memory only once it fills.
template <class T>
struct Ring {
    std::vector<T> slots;
    // Writes `v` to slot `pos` and returns what the slot held (a default
    // value while the ring is still filling).
    T exchange(int pos, const T& v, int width) {
        if (static_cast<size_t>(pos) == slots.size()) {
            if (slots.size() == slots.capacity()) {
                // Windows of up to 32 rows take their whole ring at the first
                // row; longer ones grow by doubling, to exactly n slots at most.
                slots.reserve(std::min<size_t>(static_cast<size_t>(width), std::max<size_t>(32, 2 * slots.size())));
            }
            slots.push_back(v);
            return T();
        }
        T old = slots[pos];
        slots[pos] = v;
        return old;
    }
};

template <class T>
inline size_t ringBytes(const std::vector<Ring<T>>& rings) {
    size_t bytes = rings.capacity() * sizeof(Ring<T>);
    for (const Ring<T>& r : rings) bytes += r.slots.capacity() * sizeof(T);
    return bytes;
}

// Per-key arrays grow and are cut back by lib/key_arrays.h.
template <class T>
inline void growTo(std::vector<T>& v, int keys) {
    lib::growKeys(v, static_cast<size_t>(keys));
}
template <class T>
inline void cutTo(std::vector<T>& v, int keys) {
    lib::cutKeys(v, static_cast<size_t>(keys));
}

template <class T>
inline size_t bytesOf(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

inline bool integralOrLogical(const Constant& v) {
    DATA_CATEGORY c = v.getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

// Writes `v` to the key's ring at its position, steps the position on, and
// returns what the slot held.
template <class T>
inline T slide(KeyRows& kr, Ring<T>& ring, const T& v, int width) {
    T old = ring.exchange(kr.pos, v, width);
    if (++kr.pos == width) kr.pos = 0;
    return old;
}

// The values of an integral (or temporal) vector as int64, nulls as NULL_LONG.
inline std::vector<long long> longsOf(const ConstantSP& input) {
    const Vector* vec = static_cast<const Vector*>(input.get());
    std::vector<long long> values(static_cast<size_t>(vec->size()));
    if (!values.empty()) vec->getLong(0, vec->size(), values.data());
    return values;
}

// States of keys as they were before a batch, to be put back by an undo.
// The entries keep their storage from batch to batch.
template <class T>
class Saved {
public:
    // The states of `keys` (in one pass: a batch's keep is on the steady path).
    void assign(const std::vector<int>& keys, const std::vector<T>& states) {
        if (entries_.size() < keys.size()) entries_.resize(keys.size());
        std::pair<int, T>* e = entries_.data();
        const T* from = states.data();
        for (size_t i = 0; i < keys.size(); ++i) {
            e[i].first = keys[i];
            e[i].second = from[keys[i]];
        }
        used_ = keys.size();
    }
    // Calls put(k, value) for each saved key, then forgets them. Only a
    // refused batch is restored: the entries' storage goes with it.
    template <class Put>
    void restore(Put put) {
        for (size_t i = used_; i-- > 0;) put(entries_[i].first, entries_[i].second);
        used_ = 0;
        std::vector<std::pair<int, T>>().swap(entries_);
    }
    size_t memoryBytes() const { return entries_.capacity() * sizeof(std::pair<int, T>); }

private:
    std::vector<std::pair<int, T>> entries_;
    size_t used_ = 0;
};

// Saves of one per-key state array: the states of a batch's keys as they
// were before it (StateNode::keep), put back by an undo.
template <class State>
struct StatesUndo {
    Saved<State> saved;
    // The array is grown to keyCount first: a new key's saved state is the fresh one.
    void keep(std::vector<State>& states, const std::vector<int>& touched, int keyCount) {
        growTo(states, keyCount);
        saved.assign(touched, states);
    }
    void undo(std::vector<State>& states) {
        saved.restore([&states](int k, const State& s) { states[static_cast<size_t>(k)] = s; });
    }
};

// Saves of monotonic queues (mmax, mmin): each key's row count and live
// candidates, put back in order from the queue's first slot.
template <class Candidate>
class SavedQueues {
public:
    void keep(const std::vector<int>& touched, int keyCount, std::vector<long long>& rows,
              std::vector<window::MonotonicQueue>& queues, std::vector<std::vector<Candidate>>& slots) {
        growTo(rows, keyCount);
        growTo(queues, keyCount);
        growTo(slots, keyCount);
        entries_.clear();
        arena_.clear();
        for (int key : touched) {
            const auto k = static_cast<size_t>(key);
            const window::MonotonicQueue& q = queues[k];
            entries_.push_back(Entry{key, q.size, rows[k], arena_.size(), slots[k].size()});
            for (int j = 0; j < q.size; ++j)
                arena_.push_back(slots[k][(static_cast<size_t>(q.head) + static_cast<size_t>(j)) % slots[k].size()]);
        }
    }
    void undo(std::vector<long long>& rows, std::vector<window::MonotonicQueue>& queues,
              std::vector<std::vector<Candidate>>& slots) {
        for (const Entry& e : entries_) {
            const auto k = static_cast<size_t>(e.key);
            rows[k] = e.rows;
            // The slots as many as they were: a queue the batch grew gives back its room.
            if (slots[k].size() != e.slots) std::vector<Candidate>(e.slots).swap(slots[k]);
            std::copy(arena_.begin() + static_cast<std::ptrdiff_t>(e.at),
                      arena_.begin() + static_cast<std::ptrdiff_t>(e.at + static_cast<size_t>(e.size)), slots[k].begin());
            queues[k].head = 0;
            queues[k].size = e.size;
        }
        // Only a refused batch is undone: the saves' storage goes with it.
        std::vector<Entry>().swap(entries_);
        std::vector<Candidate>().swap(arena_);
    }
    size_t memoryBytes() const { return entries_.capacity() * sizeof(Entry) + arena_.capacity() * sizeof(Candidate); }

private:
    struct Entry {
        int key;
        int size;
        long long rows;
        size_t at;
        size_t slots;  // the key's slots before the batch
    };
    std::vector<Entry> entries_;
    std::vector<Candidate> arena_;
};

// Steps a key's ring position back over the row that last stepped it on;
// returns true when that row added the ring's slot (the ring was filling).
inline bool stepBack(KeyRows& kr, int width) {
    const long long i = --kr.seen;
    kr.pos = (kr.pos == 0 ? width : kr.pos) - 1;
    return i < width;
}

// Takes back the last `done` rows of a keyed window, the latest first: each
// key's count steps back, and where the window keeps its values (`rings`
// not null) the ring drops the slot a row added while filling, or gets back
// the value the row pushed out (`leaving`) once full.
template <class T>
inline void undoRows(std::vector<KeyRows>& rows, std::vector<Ring<T>>* rings, const std::vector<T>& leaving,
                     const int* keys, INDEX done, int width) {
    for (INDEX r = done; r-- > 0;) {
        const int k = keys[r];
        if (!rings) {
            --rows[k].seen;
            continue;
        }
        const bool filling = stepBack(rows[k], width);
        if (filling) (*rings)[k].slots.pop_back();
        else (*rings)[k].slots[rows[k].pos] = leaving[r];
    }
}

}  // namespace reactive
}  // namespace krv
