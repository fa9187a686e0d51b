// The random-number source each session owns (Session::random()), used by
// the random built-ins; a heap without a session draws from its thread's own.
#pragma once

#include <random>

#include "krv/session.h"

namespace krv {

struct RandomSource {
    std::mt19937_64 engine;

    RandomSource() : engine(std::random_device{}()) {}
    void seed(unsigned long long value) { engine.seed(value); }

    // The source of the heap's session, or of the calling thread when the heap has none.
    static RandomSource& of(Heap* heap) {
        if (heap != nullptr && heap->getSession() != nullptr) return heap->getSession()->random();
        thread_local RandomSource free;
        return free;
    }
};

}  // namespace krv
