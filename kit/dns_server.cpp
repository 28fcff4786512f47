#include "kit/dns_server.h"
#include "platform/errors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/error.h"

namespace movralin::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::string lowerName(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Question {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;
  uint16_t type = 0;
  size_t end = 0;  // offset just past the question
};

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The first question of a query; nullopt for anything else.
std::optional<Question> parseQuery(const uint8_t* p, size_t n) {
  if (n < 12) return std::nullopt;
  Question q;
  q.id = get16(p);
  q.flags = get16(p + 2);
  if ((q.flags & 0x8000) || get16(p + 4) < 1) return std::nullopt;
  size_t i = 12;
  while (true) {
    if (i >= n) return std::nullopt;
    uint8_t len = p[i++];
    if (len == 0) break;
    if (len & 0xC0 || i + len > n) return std::nullopt;  // no compression in a question
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  if (i + 4 > n) return std::nullopt;
  q.type = get16(p + i);
  q.end = i + 4;
  return q;
}

Bytes buildAnswer(const uint8_t* query, const Question& q, int rcode, const std::vector<std::string>& addrs,
                  bool truncated) {
  Bytes records;
  uint16_t count = 0;
  if (!truncated) {
    for (const auto& a : addrs) {
      uint8_t raw[16];
      uint16_t type, len;
      if (inet_pton(AF_INET, a.c_str(), raw) == 1) {
        type = 1, len = 4;
      } else if (inet_pton(AF_INET6, a.c_str(), raw) == 1) {
        type = 28, len = 16;
      } else {
        continue;  // on() lets no such text in
      }
      put16(records, 0xC00C);  // the question's name
      put16(records, type);
      put16(records, 1);  // IN
      put16(records, 0);
      put16(records, 60);  // TTL
      put16(records, len);
      records.insert(records.end(), raw, raw + len);
      ++count;
    }
  }
  Bytes out;
  put16(out, q.id);
  uint16_t flags = 0x8000 | (q.flags & 0x7900) | 0x0400 | 0x0080 | (rcode & 0xF);  // QR, opcode+RD, AA, RA
  if (truncated) flags |= 0x0200;
  put16(out, flags);
  put16(out, 1);
  put16(out, count);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query + 12, query + q.end);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

int makeSocket(int type, const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

struct DnsServer::Impl {
  int udp = -1;
  int tcp = -1;
  int wake = -1;
  std::thread thread;

  mutable std::mutex mu;  // guards the fields below
  bool stopping = false;
  bool held = false;
  std::map<std::pair<std::string, uint16_t>, Answer> answers;
  Answer fallback = Answer::code(NxDomain);
  std::vector<Query> queries;

  // Owned by the server thread.
  struct Conn {
    uint64_t id;
    int fd;
    Bytes in;
  };
  std::list<Conn> conns;
  uint64_t nextConnId = 1;
  struct Pending {
    Transport transport;
    sockaddr_in peer;   // UDP
    uint64_t conn = 0;  // TCP
    Bytes data;
  };
  std::multimap<Clock::time_point, Pending> pending;

  ~Impl() {
    for (auto& c : conns) ::close(c.fd);
    for (int fd : {udp, tcp, wake})
      if (fd >= 0) ::close(fd);
  }

  Answer answerFor(const std::string& name, uint16_t type) {
    std::string key = lowerName(name);
    auto it = answers.find({key, type});
    if (it != answers.end()) return it->second;
    for (const auto& [k, a] : answers)
      if (k.first == key) return Answer{};  // the name exists, without this type
    return fallback;
  }

  // Records the query and schedules its answer, if any.
  void handle(const uint8_t* p, size_t n, Transport t, const sockaddr_in& peer, uint64_t conn) {
    auto q = parseQuery(p, n);
    if (!q) return;
    Answer a;
    {
      std::lock_guard lock(mu);
      queries.push_back(Query{q->name, q->type, t, Clock::now()});
      a = answerFor(q->name, q->type);
    }
    if (a.drop) return;
    Pending out{t, peer, conn, buildAnswer(p, *q, a.rcode, a.addresses, a.truncate && t == Transport::Udp)};
    pending.emplace(Clock::now() + a.delay, std::move(out));
  }

  void send(Pending& out) {
    if (out.transport == Transport::Udp) {
      ::sendto(udp, out.data.data(), out.data.size(), 0, reinterpret_cast<sockaddr*>(&out.peer), sizeof out.peer);
      return;
    }
    for (auto& c : conns) {
      if (c.id != out.conn) continue;
      Bytes framed;
      put16(framed, static_cast<uint16_t>(out.data.size()));
      framed.insert(framed.end(), out.data.begin(), out.data.end());
      size_t off = 0;
      while (off < framed.size()) {  // small messages: wait for room if needed
        ssize_t w = ::send(c.fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
        if (w > 0) {
          off += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd pf{c.fd, POLLOUT, 0};
          ::poll(&pf, 1, 100);
        } else {
          break;
        }
      }
      return;
    }
  }

  void readUdp() {
    uint8_t buf[4096];
    while (true) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) return;
      handle(buf, static_cast<size_t>(n), Transport::Udp, peer, 0);
    }
  }

  void acceptTcp() {
    while (true) {
      int fd = ::accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      conns.push_back(Conn{nextConnId++, fd, {}});
    }
  }

  // False when the connection is done.
  bool readConn(Conn& c) {
    uint8_t buf[4096];
    while (true) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.in.insert(c.in.end(), buf, buf + n);
      while (c.in.size() >= 2) {
        size_t len = get16(c.in.data());
        if (c.in.size() < 2 + len) break;
        handle(c.in.data() + 2, len, Transport::Tcp, sockaddr_in{}, c.id);
        c.in.erase(c.in.begin(), c.in.begin() + 2 + static_cast<long>(len));
      }
    }
  }

  void run() {
    while (true) {
      bool holding;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        holding = held;
      }
      auto now = Clock::now();
      while (!holding && !pending.empty() && pending.begin()->first <= now) {
        send(pending.begin()->second);
        pending.erase(pending.begin());
      }
      int timeout = -1;
      if (!holding && !pending.empty()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->first - now).count();
        timeout = static_cast<int>(std::max<long long>(ms, 1));
      }
      std::vector<pollfd> fds = {{wake, POLLIN, 0}, {udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        uint64_t count;
        ssize_t n = ::read(wake, &count, sizeof count);
        (void)n;
      }
      if (fds[1].revents) readUdp();
      if (fds[2].revents) acceptTcp();
      size_t i = 3;
      for (auto it = conns.begin(); it != conns.end() && i < fds.size(); ++i) {
        if (fds[i].revents && !readConn(*it)) {
          ::close(it->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

DnsServer::DnsServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("dns server: address without port: " + address);
  host_ = address.substr(0, colon);
  int wanted = std::stoi(address.substr(colon + 1));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("dns server: not an IPv4 address: " + host_);

  // With port 0 the UDP socket picks the port; TCP must get the same one.
  for (int attempt = 0; attempt < 50 && impl_->tcp < 0; ++attempt) {
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    impl_->udp = makeSocket(SOCK_DGRAM, addr);
    if (impl_->udp < 0) throw std::runtime_error("dns server: bind udp " + address + ": " + platform::errnoText(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(impl_->udp, reinterpret_cast<sockaddr*>(&bound), &len);
    addr.sin_port = bound.sin_port;
    impl_->tcp = makeSocket(SOCK_STREAM, addr);
    if (impl_->tcp < 0) {
      int e = errno;
      ::close(impl_->udp);
      impl_->udp = -1;
      if (wanted != 0 || e != EADDRINUSE)
        throw std::runtime_error("dns server: bind tcp " + address + ": " + platform::errnoText(e));
    }
  }
  if (impl_->tcp < 0) throw std::runtime_error("dns server: no free port on " + host_);
  port_ = ntohs(addr.sin_port);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) throw std::runtime_error("dns server: eventfd: " + platform::errnoText(errno));
  impl_->thread = std::thread([this] { impl_->run(); });
}

DnsServer::~DnsServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  uint64_t one = 1;
  ssize_t n = ::write(impl_->wake, &one, sizeof one);
  (void)n;
  impl_->thread.join();
}

void DnsServer::on(const std::string& name, uint16_t type, Answer answer) {
  for (const auto& a : answer.addresses) {
    uint8_t raw[16];
    if (inet_pton(AF_INET, a.c_str(), raw) != 1 && inet_pton(AF_INET6, a.c_str(), raw) != 1)
      throw std::runtime_error("dns server: not an address: " + a);
  }
  std::lock_guard lock(impl_->mu);
  impl_->answers[{lowerName(name), type}] = std::move(answer);
}

void DnsServer::holdAnswers() {
  std::lock_guard lock(impl_->mu);
  impl_->held = true;
}

void DnsServer::releaseAnswers() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->held = false;
  }
  uint64_t one = 1;
  ssize_t n = ::write(impl_->wake, &one, sizeof one);
  (void)n;
}

void DnsServer::addresses(const std::string& name, const std::vector<std::string>& addrs, Duration delay) {
  std::vector<std::string> v4, v6;
  for (const auto& a : addrs) (a.find(':') == std::string::npos ? v4 : v6).push_back(a);
  on(name, kA, Answer::addrs(v4, delay));
  on(name, kAAAA, Answer::addrs(v6, delay));
}

void DnsServer::fallback(Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(answer);
}

std::vector<DnsServer::Query> DnsServer::queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}

std::vector<std::string> DnsServer::names(uint16_t type) const {
  std::vector<std::string> out;
  for (const auto& q : queries())
    if (q.type == type) out.push_back(q.name);
  return out;
}

void DnsServer::clearQueries() {
  std::lock_guard lock(impl_->mu);
  impl_->queries.clear();
}

const char* transportName(DnsServer::Transport t) { return t == DnsServer::Transport::Udp ? "udp" : "tcp"; }

CheckPages::CheckPages() : http(false) {
  const char* paths[] = {"/hotspot-detect.html", "/generate_204", "/connecttest.txt"};
  for (int i = 0; i < 3; ++i) {
    hosts.push_back("check" + std::to_string(i + 1) + ".test");
    urls.push_back("http://" + hosts.back() + ":" + std::to_string(http.port()) + paths[i]);
    http.on("GET", paths[i], [](const RecordedRequest&) {
      testkit::Answer a;
      a.body = "Success";
      return a;
    });
  }
}

void CheckPages::publish(DnsServer& dns) const {
  for (const auto& h : hosts) dns.addresses(h, {"127.0.0.1"});
}

}  // namespace movralin::testkit
