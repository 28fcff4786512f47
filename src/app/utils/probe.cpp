#include "app/utils/probe.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"

namespace movralin::app {
namespace {

using Clock = std::chrono::steady_clock;

void initLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ares_library_init(ARES_LIB_INIT_ALL);
  });
}

struct LookupOptions {
  Duration tryTimeout;
  Clock::time_point deadline;
  bool udpOnly = false;
};

std::string reasonText(int status) {
  switch (status) {
    case ARES_ENOTFOUND: return "no such host";
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED: return "timeout";
    case ARES_ECONNREFUSED: return "connection refused";
    case ARES_ENODATA: return "no address in the answer";
    case ARES_ESERVFAIL: return "server failure";
    case ARES_EREFUSED: return "refused";
    default: {
      std::string t = ares_strerror(status);
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
      return t;
    }
  }
}

struct LookupState {
  bool done = false;
  int status = ARES_ETIMEOUT;
  std::vector<std::string> v4, v6;
  int socketErrno = 0;  // a socket that could not be made here
};

// The resolver's sockets, made by us so that a socket that cannot be made
// (no descriptor left, no memory) is known as this machine's failure, not
// the server's. The resolver configures no socket that it did not make: it
// must not block.
ares_socket_t openSocket(int af, int type, int protocol, void* arg) {
  int fd = ::socket(af, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) static_cast<LookupState*>(arg)->socketErrno = errno;
  return fd < 0 ? ARES_SOCKET_BAD : fd;
}
int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                         void*) {
  return ::recvfrom(fd, buf, len, flags, from, fromLen);
}
ares_ssize_t sendVector(ares_socket_t fd, const iovec* vec, int count, void*) { return ::writev(fd, vec, count); }

const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receiveFrom, sendVector};

bool localStatus(int status) { return status == ARES_ENOMEM; }

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  if (!st->done) {
    st->done = true;
    st->status = status;
    for (auto* n = res ? res->nodes : nullptr; status == ARES_SUCCESS && n; n = n->ai_next) {
      char text[INET6_ADDRSTRLEN];
      if (n->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(n->ai_addr);
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) st->v4.push_back(text);
      } else if (n->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
        if (inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text)) st->v6.push_back(text);
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// Looks `host` up through the one server `server`:`port` (IPv4 only).
Result<std::vector<std::string>> lookup(const std::string& host, const std::string& server, int port,
                                        const LookupOptions& o) {
  initLibraries();
  // ":53" names this machine.
  const std::string ip = server.empty() ? "127.0.0.1" : server;
  const std::string where = " on " + ip + ":" + std::to_string(port);
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1 || port <= 0 || port > 65535)
    return fail("lookup " + host + ": unusable DNS server address \"" + server + "\"");

  // Without an explicit (empty) server list c-ares would take the system's
  // servers from /etc/resolv.conf; every option that file could set is given.
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH | (o.udpOnly ? ARES_FLAG_IGNTC : 0);
  opts.timeout = static_cast<int>(std::max<long long>(o.tryTimeout.count(), 1));
  // With the doubling waits, four tries outlast the deadline. The count is
  // even on purpose: c-ares 1.18 counts one refused UDP send against both
  // the A and the AAAA query, and with an odd count one of them is left
  // waiting for a time-out instead of failing at once.
  opts.tries = 4;
  opts.nservers = 0;
  opts.servers = nullptr;
  opts.ndomains = 0;
  opts.domains = nullptr;
  char lookups[] = "b";  // DNS only, no hosts file
  opts.lookups = lookups;
  opts.nsort = 0;
  opts.sortlist = nullptr;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SERVERS | ARES_OPT_DOMAINS |
             ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST;
  ares_channel raw = nullptr;
  int rc = ares_init_options(&raw, &opts, mask);
  Channel channel(raw);
  if (rc != ARES_SUCCESS) return failLocal("lookup " + host + ": resolver: " + reasonText(rc));

  ares_addr_port_node node{};
  node.next = nullptr;
  node.family = AF_INET;
  node.addr.addr4 = addr;
  node.udp_port = port;
  node.tcp_port = port;
  rc = ares_set_servers_ports(channel.get(), &node);
  if (rc != ARES_SUCCESS) return failLocal("lookup " + host + where + ": resolver: " + reasonText(rc));

  LookupState st;
  ares_set_socket_functions(channel.get(), &kSocketFunctions, &st);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAddrinfo, &st);

  while (!st.done) {
    auto now = Clock::now();
    if (now >= o.deadline) {
      ares_cancel(channel.get());  // calls back with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back(pollfd{socks[i], ev, 0});
    }
    auto left = std::chrono::ceil<std::chrono::microseconds>(o.deadline - now);
    timeval maxTv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tvBuf{};
    timeval* tv = ares_timeout(channel.get(), &maxTv, &tvBuf);
    long long ms = static_cast<long long>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max(ms, 0LL)));
    if (r < 0 && errno != EINTR) {
      ares_cancel(channel.get());
      break;
    }
    if (r <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const auto& p : fds) {
      bool rd = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = p.revents & (POLLOUT | POLLERR | POLLHUP);
      if (rd || wr) ares_process_fd(channel.get(), rd ? p.fd : ARES_SOCKET_BAD, wr ? p.fd : ARES_SOCKET_BAD);
    }
  }
  channel.reset();
  if (st.status != ARES_SUCCESS && st.socketErrno != 0) {
    return failLocal("lookup " + host + where + ": cannot open a socket: " + errnoText(st.socketErrno));
  }
  if (st.status != ARES_SUCCESS && localStatus(st.status)) {
    return failLocal("lookup " + host + where + ": " + reasonText(st.status));
  }
  if (st.status != ARES_SUCCESS) return fail("lookup " + host + where + ": " + reasonText(st.status));
  std::vector<std::string> out = std::move(st.v4);
  out.insert(out.end(), st.v6.begin(), st.v6.end());
  return out;
}

// --- connectivity pages ---

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string s = text;
  curl_free(text);
  return s;
}

// `location` resolved against `base`.
std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return urlPart(u.get(), CURLUPART_URL);
}

struct Hop {
  long status = 0;
  std::string location;
};

struct HeaderState {
  CURL* easy = nullptr;
  bool done = false;
  Hop hop;
  int socketErrno = 0;  // a socket that could not be made here
};

curl_socket_t openCurlSocket(void* arg, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) static_cast<HeaderState*>(arg)->socketErrno = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* st = static_cast<HeaderState*>(arg);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    st->hop.location.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    auto v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    st->hop.location = std::string(v);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      // A final answer's headers are all that is needed: stop here, before any body.
      st->hop.status = code;
      st->done = true;
      return 0;
    }
  }
  return size * n;
}

size_t onBody(char*, size_t, size_t, void*) { return 0; }

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request of a redirect chain: its status and Location, or nothing when
// no HTTP answer came (with `*local` set when it could not start here).
std::optional<Hop> fetchHeaders(const std::string& url, const std::string& server, const Settings& s,
                                Clock::time_point deadline, LocalFailure* local) {
  auto localFailure = [&](std::string text) -> std::optional<Hop> {
    if (local) *local = Error{"request " + url + ": " + std::move(text), true};
    return std::nullopt;
  };
  Url u(curl_url());
  if (!u) return localFailure("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  auto port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;

  // Host names go through our resolver; curl gets the addresses. An address
  // literal needs no look-up.
  std::unique_ptr<curl_slist, ListDeleter> resolveList;
  in_addr a4;
  bool literal = host->front() == '[' || inet_pton(AF_INET, host->c_str(), &a4) == 1;
  if (!literal) {
    auto addrs = lookup(*host, server, s.dnsPort, LookupOptions{s.checkConnDnsTimeout, deadline, true});
    if (!addrs && addrs.error().local) return localFailure(addrs.error().text);
    if (!addrs || addrs->empty()) return std::nullopt;
    std::string entry = *host + ":" + *port + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const auto& ad = (*addrs)[i];
      entry += (i ? "," : "") + (ad.find(':') != std::string::npos ? "[" + ad + "]" : ad);
    }
    resolveList.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolveList) return localFailure("out of memory");
  }

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return localFailure("cannot make a request handle");
  CURL* c = easy.get();
  HeaderState st;
  st.easy = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  if (resolveList) curl_easy_setopt(c, CURLOPT_RESOLVE, resolveList.get());
  if (!s.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCurlSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  CURLcode rc = curl_easy_perform(c);  // ends in a write error once the headers are in
  if (!st.done && st.socketErrno != 0) return localFailure("cannot open a socket: " + errnoText(st.socketErrno));
  if (!st.done && rc == CURLE_OUT_OF_MEMORY) return localFailure("out of memory");
  if (!st.done) return std::nullopt;
  return st.hop;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<std::vector<std::string>> resolve(const std::string& host, const std::string& server, const Settings& s) {
  return lookup(host, server, s.dnsPort,
                LookupOptions{s.resolveConnectTimeout, Clock::now() + s.resolveDeadline, false});
}

bool checkConn(const std::string& url, const std::string& server, const Settings& s, LocalFailure* local) {
  constexpr int kMaxRedirects = 10;
  auto deadline = Clock::now() + s.checkConnTimeout;
  std::string current = url;
  for (int followed = 0;; ++followed) {
    auto hop = fetchHeaders(current, server, s, deadline, local);
    if (!hop) return false;
    if (!isRedirect(hop->status) || hop->location.empty()) return true;
    if (followed == kMaxRedirects) return false;
    auto next = resolveReference(current, hop->location);
    if (!next) return false;
    current = *next;
  }
}

bool connected(int count, const Settings& s, const WaitFn& wait, LocalFailure* local) {
  for (int pass = 1; pass <= count; ++pass) {
    for (const auto& server : s.publicResolvers) {
      for (const auto& url : s.checkPages) {
        LocalFailure here;
        if (checkConn(url, server, s, &here)) return true;
        if (here) {
          if (local) *local = std::move(here);
          return false;
        }
      }
      Duration d = s.connectivityWaitUnit * count * count;
      if (wait) {
        if (!wait(d)) return false;
      } else {
        std::this_thread::sleep_for(d);
      }
    }
  }
  return false;
}

Result<bool> checkResolvConf(const Settings& s) {
  auto content = platform::readFile(s.resolvConf);
  if (!content) return fail(content.error());
  return content->find("nameserver 127.0.0.1") != std::string::npos;
}

}  // namespace movralin::app
