// The words of a stopped run that had written.
#pragma once

#include <string>

namespace krv {

// The text of a stop (`stopped`: its reason, or the error it ended with)
// for a run that wrote before it was stopped (see WholeWrite in
// krv/interrupt.h): its writes stand, and a retry would apply them again.
// "<stopped>; its earlier writes were applied."
std::string writesAppliedText(std::string stopped);

}  // namespace krv
