// The command runner and the helper script's location.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace movralin::app {

// Outcome of shell(): the exit status 0..255 with no error; -1 with no error
// when a signal ended or stopped the program; -1 with the error when it could
// not be started or waited for.
struct ShellResult {
  int code = -1;
  Result<void> err;
};

// Runs args through the env program (envProgram followed by args), all
// standard streams on the null device, and waits with no time-out. A missing
// program shows as env's own exit status (127, or 126 when not executable).
ShellResult shell(const std::string& envProgram, const std::vector<std::string>& args);

// Cleans a path lexically: runs of slashes become one, "." elements go, ".."
// elements remove the one before them, no trailing slash ("" gives ".").
std::string cleanPath(const std::string& path);

// The directory part of a path, cleaned.
std::string dirOf(const std::string& path);

// The directory in which the helper script is looked for, from the path with
// which the executable was started (exec path, unresolved) and the working
// directory at start: the executable's directory when it contains
// "/Applications/", else `resources`. Errors: "cannot find executable path",
// or the working directory's error for a relative path.
Result<std::string> appDirFor(const std::string& execPath, const Result<std::string>& startCwd,
                              const std::string& resources);

// appDirFor with this process's exec path and start directory.
Result<std::string> getAppPath(const std::string& resources);

// Records the working directory; called first thing in main.
void rememberStartDirectory();

}  // namespace movralin::app
