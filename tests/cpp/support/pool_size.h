// Sets the query worker pool's size for one scope and puts the old one back
// (also when an assertion ends the test early). The tests that use it add
// engine/src to their include path for the pool's private header.
#pragma once

#include "runtime/worker_pool.h"

namespace krvtest {

class PoolSize {
public:
    explicit PoolSize(int n) : old_(krv::pool::workerCount()) { krv::pool::setWorkerCount(n); }
    ~PoolSize() { krv::pool::setWorkerCount(old_); }
    PoolSize(const PoolSize&) = delete;
    PoolSize& operator=(const PoolSize&) = delete;

private:
    int old_;
};

}  // namespace krvtest
