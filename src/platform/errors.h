// The one place where the system's error numbers become text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace movralin::platform {

// The system's wording of error number `e` ("No such file or directory").
std::string errnoText(int e);

// "<op> <what>: <reason>", as "open /x/Config.json: No such file or
// directory"; without `what`, "<op>: <reason>".
Error sysError(std::string_view op, std::string_view what, int e);

}  // namespace movralin::platform
