#include "app/utils/shell.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/text.h"
#include "platform/process.h"

namespace movralin::app {

ShellResult shell(const std::string& envProgram, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(envProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  auto st = platform::runQuiet(argv);
  if (!st) return ShellResult{-1, fail(st.error())};
  if (st->signaled) return ShellResult{-1, {}};
  return ShellResult{st->exitStatus, {}};
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> out;
  for (const std::string& part : splitAll(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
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
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) path = path.substr(2);
    path = *startCwd + "/" + path;
  }
  std::string dir = dirOf(path);
  if (dir.find("/Applications/") != std::string::npos) return dir;
  return resources;
}

namespace {
Result<std::string> gStartCwd = fail("working directory not recorded");
}

void rememberStartDirectory() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) {
    gStartCwd = std::string(buf);
  } else {
    gStartCwd = fail("getwd: " + errnoText(errno));
  }
}

Result<std::string> getAppPath(const std::string& resources) {
  const char* exec = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return appDirFor(exec == nullptr ? std::string() : std::string(exec), gStartCwd, resources);
}

}  // namespace movralin::app
