/*
 * Reads the host name and user name by running the configured scutil and id programs and trimming
 * their output, and checks whether the real user is root.
 */
#include "app/host_facts.h"

#include <vector>

#include "core/text.h"
#include "platform/process.h"
#include "platform/users.h"

namespace movralin::app {
namespace {

Result<std::string> firstLineOf(const std::vector<std::string>& argv) {
  auto c = platform::runCapture(argv);
  if (!c) return fail(c.error());
  // A signal or a nonzero exit counts as failure, so output printed by a failing tool is never
  // returned.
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
  auto name = platform::realUserName();
  return name && *name == "root";
}

}  // namespace movralin::app
