// Hostile clients of the control API, and a sampler of the daemon's memory
// and descriptors, for bench/hostile-clients. Plain sockets, loopback only.
//
//   movralin-bench-hostile-clients flood [--address A] [--connections N] [--hold-ms MS] [--reopen 0|1]
//       Opens N connections that never send a byte and holds them for MS
//       milliseconds; with --reopen 1 (the default) every connection the
//       server closes is opened again at once, so N stay open from the
//       client's side all along.
//   movralin-bench-hostile-clients chunk-extension [--address A] [--max-bytes N]
//       One POST with "Transfer-Encoding: chunked" whose first chunk header
//       is "1;" and then an extension of 'a' that never ends: sends until N
//       bytes are out or the server stops taking them (an answer and the end
//       of the server's side do not stop it).
//   movralin-bench-hostile-clients partial-bodies [--address A] [--connections N]
//                                                 [--length BYTES] [--send BYTES] [--hold-ms MS]
//       N POSTs declaring Content-Length BYTES, each sending --send bytes of
//       the body and then waiting MS milliseconds without sending the rest.
//   movralin-bench-hostile-clients sample --pid PID [--interval-ms MS]
//       As root: reads VmRSS, the descriptors in /proc/PID/fd and Threads
//       every MS milliseconds until SIGTERM or SIGINT (or the process ends).
//
// The attacks print "ready ..." once the attack is in place (every
// connection open, every partial body sent), then one "result key=value ..."
// line when they end; the sampler prints one "result ..." line. Exit status:
// 0 when the attack (or sampling) ran, 1 when it could not (no connection at
// all, bad options), 2 for a wrong command line.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace movralin::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  std::string address = "127.0.0.1:8008";
  long connections = -1;
  long holdMs = 8000;
  long long maxBytes = 256LL * 1024 * 1024;
  long long length = 4LL * 1024 * 1024;
  long long send = 3LL * 1024 * 1024;
  long pid = -1;
  bool reopen = true;
  long intervalMs = 50;
};

int usage() {
  std::fprintf(stderr,
               "usage: movralin-bench-hostile-clients flood [--address A] [--connections N] [--hold-ms MS] "
               "[--reopen 0|1]\n"
               "       movralin-bench-hostile-clients chunk-extension [--address A] [--max-bytes N]\n"
               "       movralin-bench-hostile-clients partial-bodies [--address A] [--connections N] "
               "[--length BYTES] [--send BYTES] [--hold-ms MS]\n"
               "       movralin-bench-hostile-clients sample --pid PID [--interval-ms MS]\n");
  return 2;
}

bool parseNumber(const std::string& text, long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 15) return false;
  out = std::stoll(text);
  return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    long long n = 0;
    if (a == "--address") {
      o.address = v;
      continue;
    }
    if (!parseNumber(v, n)) return false;
    if (a == "--connections")
      o.connections = static_cast<long>(n);
    else if (a == "--hold-ms")
      o.holdMs = static_cast<long>(n);
    else if (a == "--max-bytes")
      o.maxBytes = n;
    else if (a == "--length")
      o.length = n;
    else if (a == "--send")
      o.send = n;
    else if (a == "--pid")
      o.pid = static_cast<long>(n);
    else if (a == "--interval-ms")
      o.intervalMs = static_cast<long>(n);
    else if (a == "--reopen" && n <= 1)
      o.reopen = n == 1;
    else
      return false;
  }
  return true;
}

// "127.0.0.1:8008"; only loopback addresses are accepted.
bool parseAddress(const std::string& text, sockaddr_in& sa) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  long long port = 0;
  if (!parseNumber(text.substr(colon + 1), port) || port == 0 || port > 65535) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
  return (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
}

// The attacker takes every descriptor its hard limit allows.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A blocking connection (given up after 3 s, when the server's backlog is
// full); -1 with errno set when it failed.
int connectTo(const sockaddr_in& sa) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd` (EOF or reset); an answer's bytes are
// read and dropped. `answer` collects the first bytes the server sent.
bool serverClosed(int fd, std::string* answer = nullptr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (answer && answer->size() < 256) answer->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// "HTTP/1.1 503 Service Unavailable..." -> 503; 0 when there is none.
int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

void say(const char* fmt, auto... args) {
  std::printf(fmt, args...);
  std::fflush(stdout);
}

// --- flood ---------------------------------------------------------------

int flood(const Options& o, const sockaddr_in& sa) {
  raiseDescriptorLimit();
  const long want = o.connections < 0 ? 1024 : o.connections;
  std::vector<int> fds;
  long long opened = 0, failed = 0, closedByServer = 0;
  std::map<int, long> failures;  // errno -> count
  auto openOne = [&]() -> int {
    int fd = connectTo(sa);
    if (fd < 0) {
      ++failed;
      ++failures[errno];
      return -1;
    }
    ++opened;
    return fd;
  };
  for (long i = 0; i < want; ++i) {
    int fd = openOne();
    if (fd >= 0) fds.push_back(fd);
  }
  if (fds.empty()) {
    say("result opened=0 failed=%lld error=\"%s\"\n", failed, std::strerror(failures.begin()->first));
    return 1;
  }
  say("ready open=%zu failed=%lld\n", fds.size(), failed);

  // Hold: whenever the server closes one, open another (--reopen 1).
  std::size_t minOpen = fds.size(), maxOpen = fds.size();
  auto end = Clock::now() + milliseconds(o.holdMs);
  std::vector<pollfd> pfds;
  while (Clock::now() < end) {
    pfds.clear();
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
    int n = ::poll(pfds.data(), pfds.size(), std::clamp(left, 0, 50));
    if (n < 0 && errno != EINTR) break;
    std::vector<int> still;
    for (const auto& p : pfds) {
      if (p.revents != 0 && serverClosed(p.fd)) {
        ::close(p.fd);
        ++closedByServer;
      } else {
        still.push_back(p.fd);
      }
    }
    minOpen = std::min(minOpen, still.size());
    while (o.reopen && static_cast<long>(still.size()) < want && Clock::now() < end) {
      int fd = openOne();
      if (fd < 0) break;
      still.push_back(fd);
    }
    fds.swap(still);
    maxOpen = std::max(maxOpen, fds.size());
  }
  std::string errors;
  for (const auto& [e, count] : failures)
    errors += std::string(errors.empty() ? "" : ",") + std::strerror(e) + ":" + std::to_string(count);
  say("result opened=%lld closed_by_server=%lld connect_failed=%lld open_min=%zu open_max=%zu open_at_end=%zu "
      "connect_errors=\"%s\"\n",
      opened, closedByServer, failed, minOpen, maxOpen, fds.size(), errors.c_str());
  for (int fd : fds) ::close(fd);
  return 0;
}

// --- chunk extension -----------------------------------------------------

// Sends all of `data` on a blocking socket with a send time-out; false when
// the server closed, reset or stopped reading for that long.
bool sendAll(int fd, const char* data, std::size_t size, long long& sent, std::string& why) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = (errno == EAGAIN || errno == EWOULDBLOCK) ? "server stopped reading (10 s)" : std::strerror(errno);
      return false;
    }
    sent += n;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int chunkExtension(const Options& o, const sockaddr_in& sa) {
  int fd = connectTo(sa);
  if (fd < 0) {
    say("result sent=0 error=\"connect: %s\"\n", std::strerror(errno));
    return 1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string head =
      "POST /api/disable HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1;";
  std::string filler(64 * 1024, 'a');
  long long sent = 0, sentAtEnd = -1;  // sentAtEnd: when the server ended its side
  std::string why, answer;
  auto start = Clock::now();
  bool open = sendAll(fd, head.data(), head.size(), sent, why);
  say("ready\n");
  // A server that answers may still read on before it closes: keep sending
  // until it stops taking bytes.
  while (open && sent < o.maxBytes) {
    std::size_t n = static_cast<std::size_t>(std::min<long long>(filler.size(), o.maxBytes - sent));
    open = sendAll(fd, filler.data(), n, sent, why);
    if (open && sentAtEnd < 0 && serverClosed(fd, &answer)) sentAtEnd = sent;
  }
  if (open) why = "limit reached, connection still open";
  pollfd p{fd, POLLIN, 0};
  if (sentAtEnd < 0 && ::poll(&p, 1, 1000) > 0) (void)serverClosed(fd, &answer);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  say("result sent=%lld answer_status=%d sent_when_server_ended_its_side=%lld ended=\"%s\" seconds=%.2f\n", sent,
      statusOf(answer), sentAtEnd, why.c_str(), secs);
  ::close(fd);
  return 0;
}

// --- partial bodies ------------------------------------------------------

int partialBodies(const Options& o, const sockaddr_in& sa) {
  const long want = o.connections < 0 ? 32 : o.connections;
  struct Conn {
    int fd = -1;
    long long sent = 0;  // body bytes
    std::string answer;
    bool closed = false;
  };
  std::vector<Conn> conns;
  const std::string head =
      "POST /api/disable HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(o.length) + "\r\n\r\n";
  long connectFailed = 0;
  for (long i = 0; i < want; ++i) {
    int fd = connectTo(sa);
    if (fd < 0) {
      ++connectFailed;
      continue;
    }
    long long ignored = 0;
    std::string why;
    if (!sendAll(fd, head.data(), head.size(), ignored, why)) {
      ::close(fd);
      ++connectFailed;
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns.push_back({fd});
  }
  if (conns.empty()) {
    say("result connections=0 connect_failed=%ld\n", connectFailed);
    return 1;
  }

  // Send --send bytes on every connection, round robin, without blocking on
  // any one; a connection the server answers or closes stops sending.
  std::string filler(64 * 1024, '7');
  auto look = [](Conn& c) {
    if (!c.closed && serverClosed(c.fd, &c.answer)) c.closed = true;
  };
  auto sendDeadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool pending = false;
    std::vector<pollfd> pfds;
    for (auto& c : conns) {
      look(c);
      if (c.closed || !c.answer.empty() || c.sent >= o.send) continue;
      std::size_t n = static_cast<std::size_t>(std::min<long long>(filler.size(), o.send - c.sent));
      ssize_t w = ::send(c.fd, filler.data(), n, MSG_NOSIGNAL);
      if (w > 0)
        c.sent += w;
      else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        c.closed = true;
      if (!c.closed && c.answer.empty() && c.sent < o.send) {
        pending = true;
        pfds.push_back({c.fd, POLLOUT | POLLIN, 0});
      }
    }
    if (!pending || Clock::now() > sendDeadline) break;
    (void)::poll(pfds.data(), pfds.size(), 50);
  }
  long long sentTotal = 0;
  for (const auto& c : conns) sentTotal += c.sent;
  say("ready connections=%zu body_bytes_sent=%lld\n", conns.size(), sentTotal);

  auto end = Clock::now() + milliseconds(o.holdMs);
  while (Clock::now() < end) {
    std::vector<pollfd> pfds;
    for (auto& c : conns) {
      if (!c.closed) pfds.push_back({c.fd, POLLIN, 0});
    }
    if (pfds.empty()) break;
    int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
    (void)::poll(pfds.data(), pfds.size(), std::clamp(left, 0, 100));
    for (auto& c : conns) look(c);
  }
  long holding = 0, closedSilently = 0, stalled = 0;
  std::map<int, long> statuses;
  for (auto& c : conns) {
    int st = statusOf(c.answer);
    if (st != 0)
      ++statuses[st];
    else if (c.closed)
      ++closedSilently;
    else if (c.sent >= o.send)
      ++holding;
    else
      ++stalled;  // the server stopped reading before --send bytes
    ::close(c.fd);
  }
  std::string answers;
  for (const auto& [st, count] : statuses)
    answers += std::string(answers.empty() ? "" : ",") + std::to_string(st) + ":" + std::to_string(count);
  say("result connections=%zu connect_failed=%ld body_bytes_sent=%lld holding=%ld answered=\"%s\" "
      "closed_without_answer=%ld stalled_before_send=%ld\n",
      conns.size(), connectFailed, sentTotal, holding, answers.c_str(), closedSilently, stalled);
  return 0;
}

// --- sampler -------------------------------------------------------------

volatile sig_atomic_t stopSampling = 0;
void onStop(int) { stopSampling = 1; }

struct Sample {
  long rssKb = -1;
  long hwmKb = -1;
  long threads = -1;
  long fds = -1;
};

bool readSample(long pid, Sample& s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      s.rssKb = std::atol(line.c_str() + 6);
    else if (line.rfind("VmHWM:", 0) == 0)
      s.hwmKb = std::atol(line.c_str() + 6);
    else if (line.rfind("Threads:", 0) == 0)
      s.threads = std::atol(line.c_str() + 8);
  }
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return false;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  s.fds = n;
  return s.rssKb >= 0;
}

int sample(const Options& o) {
  if (o.pid <= 0 || o.intervalMs <= 0) return usage();
  struct sigaction sa {};
  sa.sa_handler = onStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  Sample first, peak, last;
  long count = 0;
  while (!stopSampling) {
    Sample s;
    if (!readSample(o.pid, s)) break;
    if (count == 0) first = peak = s;
    peak.rssKb = std::max(peak.rssKb, s.rssKb);
    peak.fds = std::max(peak.fds, s.fds);
    peak.threads = std::max(peak.threads, s.threads);
    last = s;
    if (++count == 1) say("ready\n");
    ::usleep(static_cast<useconds_t>(o.intervalMs) * 1000);
  }
  if (count == 0) {
    say("result samples=0 error=\"cannot read /proc/%ld\"\n", o.pid);
    return 1;
  }
  say("result samples=%ld rss_first_kb=%ld rss_peak_kb=%ld rss_last_kb=%ld hwm_kb=%ld fds_first=%ld fds_peak=%ld "
      "fds_last=%ld threads_first=%ld threads_peak=%ld threads_last=%ld\n",
      count, first.rssKb, peak.rssKb, last.rssKb, last.hwmKb, first.fds, peak.fds, last.fds, first.threads,
      peak.threads, last.threads);
  return 0;
}

}  // namespace
}  // namespace movralin::bench

int main(int argc, char** argv) {
  using namespace movralin::bench;
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  Options o;
  if (!parseArgs(argc, argv, o)) return usage();
  if (cmd == "sample") return sample(o);
  sockaddr_in sa{};
  if (!parseAddress(o.address, sa)) {
    std::fprintf(stderr, "hostile-clients: --address must be a loopback IPv4 address and port, got '%s'\n",
                 o.address.c_str());
    return 2;
  }
  if (cmd == "flood") return flood(o, sa);
  if (cmd == "chunk-extension") return chunkExtension(o, sa);
  if (cmd == "partial-bodies") return partialBodies(o, sa);
  return usage();
}
