// The user database.
#pragma once

#include <string>

#include "core/error.h"

namespace movralin::platform {

// The account name of this process's real user ID, as the user database
// gives it ("getpwuid: ..." when the look-up fails or finds nothing).
Result<std::string> realUserName();

}  // namespace movralin::platform
