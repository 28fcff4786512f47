/*
 * Reads and raises the soft limit on open descriptors through getrlimit and setrlimit, and reports
 * an unlimited value as 0.
 */
#include "platform/resources.h"
#include "platform/errors.h"

#include <sys/resource.h>

#include <cerrno>

namespace movralin::platform {
namespace {

std::size_t asSize(rlim_t v) { return v == RLIM_INFINITY ? 0 : static_cast<std::size_t>(v); }

}  // namespace

std::size_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return asSize(rl.rlim_cur);
}

Result<std::size_t> raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail("getrlimit RLIMIT_NOFILE: " + errnoText(errno));
  // setrlimit is skipped when the soft limit already equals the hard one. For example, soft 1024
  // and hard 4096 becomes 4096, and 4096 is returned.
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return fail("setrlimit RLIMIT_NOFILE: " + errnoText(errno));
  }
  return asSize(rl.rlim_cur);
}

}  // namespace movralin::platform
