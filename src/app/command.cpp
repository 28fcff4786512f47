/*
 * Runs external programs through the env program and finds the directory the helper script is
 * looked for in. shell puts the env program before the arguments and turns an ending by signal
 * into -1. appDirFor makes a relative exec path absolute against the start directory and keeps its
 * directory only under "/Applications/", else `resources`.
 */
#include "app/command.h"

#include "core/text.h"
#include "platform/process.h"

namespace movralin::app {

Result<int> shell(const std::string& envProgram, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(envProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  auto st = platform::runQuiet(argv);
  if (!st) return fail(st.error());
  // -1 lies outside the 0..255 exit range, so callers can tell a signal from any exit status.
  if (st->signaled) return -1;
  return st->exitStatus;
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return cleanPath(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

Result<std::string> appDirFor(const std::string& execPath, const Result<std::string>& startCwd,
                              const std::string& resources) {
  if (execPath.empty()) return fail("cannot find executable path");
  std::string path = execPath;
  if (path[0] != '/') {
    if (!startCwd) return fail(startCwd.error());
    // A leading "./" is dropped, so "./movralin" started in "/Users/x" is joined as
    // "/Users/x/movralin".
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) path = path.substr(2);
    path = *startCwd + "/" + path;
  }
  std::string dir = dirOf(path);
  if (dir.find("/Applications/") != std::string::npos) return dir;
  return resources;
}

Result<std::string> getAppPath(const std::string& resources) {
  return appDirFor(platform::executablePath(), platform::startDirectory(), resources);
}

}  // namespace movralin::app
