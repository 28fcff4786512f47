/*
 * Starts child programs through posix_spawn and collects how they ended, either discarding their
 * output or reading it back. Each runner builds a SpawnSetup that describes the child's
 * descriptors, calls spawn, and passes the pid from a successful start to waitFor, so every
 * started child is reaped. runCapture drains both output pipes until they end before it waits. The
 * start directory is held in one global that rememberStartDirectory sets.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/text.h"
#include "platform/errors.h"
#include "platform/process.h"

extern char** environ;

namespace movralin::platform {
namespace {

class SpawnSetup {
 public:
  // The mask and default actions take effect in the child only because the SETSIGMASK and
  // SETSIGDEF flags are set. Without those flags the attribute values are ignored, and the child
  // inherits whatever the parent blocks or ignores.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void devNull(int fd, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); }
  void dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void closeRest() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }

  // argv[0] serves as the path, used as is with no PATH search, and also as the child's own
  // argv[0]. The char pointers borrow from argv, so argv must outlive the call. posix_spawn
  // reports failure in its return value, not in errno.
  Result<pid_t> spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("start: empty command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) return fail("start " + argv[0] + ": " + errnoText(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Retries waitpid when a signal interrupts it. A normal exit fills exitStatus. Any other status is
// reported as signaled, with signal 0 when it shows neither a termination signal nor a stop
// signal.
Result<ChildStatus> waitFor(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + errnoText(errno));
  }
  ChildStatus s;
  if (WIFEXITED(st)) {
    s.exitStatus = WEXITSTATUS(st);
  } else {
    s.signaled = true;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : (WIFSTOPPED(st) ? WSTOPSIG(st) : 0);
  }
  return s;
}

}  // namespace

std::string executablePath() {
  const char* exec = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return exec == nullptr ? std::string() : std::string(exec);
}

namespace {
// Starts as an error, so startDirectory() fails until rememberStartDirectory() has run.
Result<std::string> gStartDirectory = fail("working directory not recorded");
}  // namespace

void rememberStartDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    gStartDirectory = std::string(buf);
  } else {
    gStartDirectory = fail(sysError("getwd", "", errno));
  }
}

Result<std::string> startDirectory() { return gStartDirectory; }

long processId() { return static_cast<long>(::getpid()); }

void exitNow(int status) { ::_exit(status); }

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return toLowerAscii(d);
}

Result<ChildStatus> runQuiet(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  setup.devNull(0, O_RDONLY);
  setup.devNull(1, O_WRONLY);
  setup.devNull(2, O_WRONLY);
  setup.closeRest();
  auto pid = setup.spawn(argv);
  if (!pid) return fail(pid.error());
  return waitFor(*pid);
}

Result<Captured> runCapture(const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  // Both pipes are close-on-exec, so the child keeps only the copies dup'd onto 1 and 2, which do
  // not carry that flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return fail("pipe: " + errnoText(e));
  }
  SpawnSetup setup;
  setup.devNull(0, O_RDONLY);
  setup.dup(outPipe[1], 1);
  setup.dup(errPipe[1], 2);
  setup.closeRest();
  auto pid = setup.spawn(argv);
  // The parent's write ends must be closed whether or not spawn worked. While they stay open, read
  // never returns 0 and the loop below never ends.
  close(outPipe[1]);
  close(errPipe[1]);
  if (!pid) {
    close(outPipe[0]);
    close(errPipe[0]);
    return fail(pid.error());
  }
  Captured c;
  // Polling both pipes drains output on either as it arrives, so a child that writes a lot to
  // standard error is not stuck while the parent reads standard output. A read of 0, or a failure
  // other than EINTR, closes that pipe and lowers open. A poll failure other than EINTR leaves the
  // loop early.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes any pipe still open after an early exit from the loop, then reaps the child.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  auto st = waitFor(*pid);
  if (!st) return fail(st.error());
  c.status = *st;
  return c;
}

}  // namespace movralin::platform
