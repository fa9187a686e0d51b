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

    // The source of the heap's session, or of the calling thread when the heap
    // has none or the thread runs one of several tasks of a parallel call
    // (ThreadOwn): a session's source is used by one thread at a time.
    static RandomSource& of(Heap* heap) {
        if (heap != nullptr && heap->getSession() != nullptr && !ownDepth()) return heap->getSession()->random();
        thread_local RandomSource free;
        return free;
    }

    // While alive, the thread draws from its own source.
    struct ThreadOwn {
        ThreadOwn() { ++ownDepth(); }
        ~ThreadOwn() { --ownDepth(); }
        ThreadOwn(const ThreadOwn&) = delete;
        ThreadOwn& operator=(const ThreadOwn&) = delete;
    };

private:
    static int& ownDepth() {
        thread_local int depth = 0;
        return depth;
    }
};

}  // namespace krv
