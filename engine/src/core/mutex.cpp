#include "krv/mutex.h"

#include <string>

#include "krv/exceptions.h"

namespace krv {

void Mutex::lock() {
    // A recursive mutex refuses only when its lock count would overflow.
    int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) throw RuntimeException("Failed to lock a mutex (error " + std::to_string(rc) + ").");
}

bool Mutex::tryLock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }

void Mutex::unlock() noexcept { pthread_mutex_unlock(&mutex_); }

}  // namespace krv
