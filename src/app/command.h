// The command runner and the helper script's location.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace movralin::app {

// Runs args through the env program (envProgram followed by args), all
// standard streams on the null device, and waits with no time-out. The exit
// status (0..255), or -1 when a signal ended or stopped the program; an
// error when it could not be started or waited for. A missing program shows
// as env's own exit status (127, or 126 when not executable).
Result<int> shell(const std::string& envProgram, const std::vector<std::string>& args);

// The directory part of a path, cleaned.
std::string dirOf(const std::string& path);

// The directory in which the helper script is looked for, from the path with
// which the executable was started (exec path, unresolved) and the working
// directory at start: the executable's directory when it contains
// "/Applications/", else `resources`. Errors: "cannot find executable path",
// or the working directory's error for a relative path.
Result<std::string> appDirFor(const std::string& execPath, const Result<std::string>& startCwd,
                              const std::string& resources);

// appDirFor with this process's exec path and start directory (recorded
// by platform::rememberStartDirectory first thing in main).
Result<std::string> getAppPath(const std::string& resources);

}  // namespace movralin::app
