/*
 * Moves the constructing thread into a new network namespace and brings its loopback interface up
 * with the system ip tool. It keeps a descriptor of the thread's previous namespace so the
 * destructor can return to it. Setup failures land in error_ rather than being thrown; only ip()
 * throws.
 */
#include "kit/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/process.h"

namespace movralin::testkit {
namespace {

// Gives the first candidate path that is executable, or an empty string when none is.
std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

NetNamespace::NetNamespace() {
  if (ipTool().empty()) {
    error_ = "no ip tool";
    return;
  }
  // thread-self rather than self, because unshare moves only the calling thread.
  origFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (origFd_ < 0) {
    error_ = std::string("open own namespace: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("unshare: ") + std::strerror(errno);
    ::close(origFd_);
    origFd_ = -1;
    return;
  }
  // origFd_ stays open even if bringing lo up fails, so the destructor still switches back.
  ok_ = true;
  try {
    ip({"link", "set", "lo", "up"});
  } catch (const std::exception& e) {
    error_ = e.what();
    ok_ = false;
  }
}

NetNamespace::~NetNamespace() {
  if (origFd_ < 0) return;
  if (::setns(origFd_, CLONE_NEWNET) != 0) std::abort();  // the thread must not stay behind
  ::close(origFd_);
}

void NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{ipTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::runCapture(argv);
  std::string cmd;
  for (const auto& a : argv) cmd += " " + a;
  if (!r) throw std::runtime_error("ip" + cmd + ": " + r.error().text);
  if (r->status.signaled || r->status.exitStatus != 0) throw std::runtime_error("ip" + cmd + ": " + r->err);
}

}  // namespace movralin::testkit
