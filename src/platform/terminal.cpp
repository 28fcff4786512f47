#include "platform/terminal.h"
#include "platform/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace movralin::platform {
namespace {

// The terminal whose echo is off, for the signal handler to restore.
std::atomic<int> gTty{-1};
struct termios gSaved;

void restoreAndReraise(int sig) {
  int fd = gTty.load();
  if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &gSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the prompt is a courtesy; reading goes on
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Result<std::string> readSecretFromTerminal(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail("no terminal to read the password from");
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return fail("no terminal to read the password from");
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;

  gSaved = saved;
  gTty = fd;
  struct sigaction sa {
  }, oldInt{}, oldTerm{};
  sa.sa_handler = restoreAndReraise;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  // Echo goes off before the prompt shows: what is typed after the prompt
  // is never flushed away or echoed.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  writeAll(fd, prompt);
  std::string line;
  Result<std::string> result;
  bool ended = false;
  while (!ended) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail("read /dev/tty: " + errnoText(errno));
      break;
    }
    if (n == 0) {
      ended = true;
      if (line.empty()) result = fail("no input");
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  gTty = -1;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  writeAll(fd, "\n");
  ::close(fd);
  if (!result) return result;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace movralin::platform
