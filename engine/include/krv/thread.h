// Per-thread identity.
#pragma once

namespace krv {

class Thread {
public:
    // A small positive id, fixed for the life of the calling thread. Ids are
    // handed out 1, 2, 3, ... in the order threads first ask, so `id % n`
    // spreads threads evenly over n slots. Ids are not reused.
    static int getID() noexcept;
};

}  // namespace krv
