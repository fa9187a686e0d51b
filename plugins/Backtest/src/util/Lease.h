// The kept buffers and scope helpers of the backtest engines (see
// krvplugin/Scratch.h): an owner keeps a Scratch and lends it for a use
// instead of a per-thread cache or a hand-written guard.
#pragma once

#include "krvplugin/Scratch.h"

namespace krv {
namespace BacktestPlugin {

using plugin::ClearBuffer;
using plugin::KeepBuffer;
using plugin::onExit;
using plugin::OnExit;
using plugin::Scratch;
using plugin::ScopedValue;

}  // namespace BacktestPlugin
}  // namespace krv
