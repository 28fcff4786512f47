#include "app/utils/host.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/text.h"
#include "platform/process.h"

namespace movralin::app {
namespace {

Result<std::string> firstLineOf(const std::vector<std::string>& argv) {
  auto c = platform::runCapture(argv);
  if (!c) return fail(c.error());
  if (c->status.signaled) return fail("signal: " + platform::signalText(c->status.signal));
  if (c->status.exitStatus != 0) return fail("exit status " + std::to_string(c->status.exitStatus));
  return std::string(trimSpace(c->out));
}

}  // namespace

Result<std::string> getLocalHostname(const Settings& s) {
  return firstLineOf({s.scutilProgram, "--get", "LocalHostName"});
}

Result<std::string> getLoggedInUserName(const Settings& s) { return firstLineOf({s.idProgram, "-un"}); }

bool isRoot() {
  struct passwd pw;
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return false;
  return std::string(out->pw_name) == "root";
}

}  // namespace movralin::app
