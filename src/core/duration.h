// Durations: every wait, period and time-out of the daemon, in milliseconds.
#pragma once

#include <chrono>

namespace movralin {

using Duration = std::chrono::milliseconds;

}  // namespace movralin
