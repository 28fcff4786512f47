// Facts about the machine and the process.
#pragma once

#include <string>

#include "core/error.h"
#include "settings.h"

namespace movralin::app {

// The local host name: the output of `scutil --get LocalHostName` without
// surrounding white space. Error: the tool could not be started, or its
// exit status ("exit status 1").
Result<std::string> getLocalHostname(const Settings& s);

// The name that `id -un` prints for this process.
Result<std::string> getLoggedInUserName(const Settings& s);

// True when the user database names the real user ID "root".
bool isRoot();

}  // namespace movralin::app
