// Process resource limits.
#pragma once

#include <cstddef>

#include "core/error.h"

namespace movralin::platform {

// The soft limit on open descriptors of this process; 0 when unknown or
// unlimited.
std::size_t descriptorLimit();

// Raises the soft limit on open descriptors to the hard limit and gives the
// soft limit now in force. Error: "setrlimit RLIMIT_NOFILE: <reason>".
Result<std::size_t> raiseDescriptorLimit();

}  // namespace movralin::platform
