// The keys a batch of keyed rows touched, each once: what a per-key state
// saves before the batch first changes a key, so that a refused batch can
// be taken back.
#pragma once

#include <algorithm>
#include <vector>

#include "lib/key_arrays.h"

namespace krv {
namespace lib {

class TouchedKeys {
public:
    // Before a batch over keys below keyCount. Returns the keys' stamps: a
    // hot loop may test and set them itself (key k is touched once its stamp
    // is stamp()), as first() does.
    unsigned* begin(int keyCount) {
        if (++batch_ == 0) {  // the stamps wrapped: none of them is this batch's
            std::fill(marks_.begin(), marks_.end(), 0u);
            batch_ = 1;
        }
        growKeys(marks_, static_cast<size_t>(keyCount), 0u);
        return marks_.data();
    }
    unsigned stamp() const { return batch_; }
    // Forgets the keys from keyCount on (see key_arrays.h).
    void dropKeys(int keyCount) { cutKeys(marks_, static_cast<size_t>(keyCount)); }
    // True the first time the batch touches key k.
    bool first(int k) {
        unsigned& mark = marks_[static_cast<size_t>(k)];
        if (mark == batch_) return false;
        mark = batch_;
        return true;
    }

private:
    std::vector<unsigned> marks_;
    unsigned batch_ = 0;
};

}  // namespace lib
}  // namespace krv
