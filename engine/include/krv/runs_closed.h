// Runs refused while the embedding program has stopped the runtime. A run of
// the runtime (RunScope, krv/interrupt.h) that starts while runs are closed
// throws RunsClosedException as it starts, nothing having run; runs under
// way go on (a RunStop ends them). The check is made under the lock that
// registers runs, so no run starts after closeRuns returns.
#pragma once

#include <string>

#include "krv/exceptions.h"

namespace krv {

// The error of a run that starts while runs are closed; what() is the text
// given to closeRuns.
class RunsClosedException : public RuntimeException {
public:
    explicit RunsClosedException(std::string message) : RuntimeException(std::move(message)) {}
};

// From now on, until openRuns(), every run is refused with `text`.
void closeRuns(const std::string& text);
void openRuns();

}  // namespace krv
