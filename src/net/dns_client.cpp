#include "net/dns_client.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "platform/errors.h"
#include "platform/sockets.h"

namespace movralin::net {
namespace {

void initLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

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
      return toLowerAscii(ares_strerror(status));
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
  int fd = platform::openSocket(af, type, protocol, &static_cast<LookupState*>(arg)->socketErrno);
  return fd < 0 ? ARES_SOCKET_BAD : fd;
}
int closeSocket(ares_socket_t fd, void*) { return platform::closeSocket(fd); }
int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
  return platform::connectSocket(fd, addr, len);
}
ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                         void*) {
  return platform::receiveFrom(fd, buf, len, flags, from, fromLen);
}
ares_ssize_t sendVector(ares_socket_t fd, const iovec* vec, int count, void*) {
  return platform::sendVector(fd, vec, count);
}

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

}  // namespace

Result<std::vector<std::string>> lookup(const std::string& host, const std::string& server, const LookupOptions& o) {
  initLibraries();
  const int port = o.port;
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
    std::vector<platform::PollItem> items;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      platform::PollItem item;
      item.fd = socks[i];
      item.wantRead = ARES_GETSOCK_READABLE(bits, i);
      item.wantWrite = ARES_GETSOCK_WRITABLE(bits, i);
      if (item.wantRead || item.wantWrite) items.push_back(item);
    }
    auto left = std::chrono::ceil<std::chrono::microseconds>(o.deadline - now);
    timeval maxTv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tvBuf{};
    timeval* tv = ares_timeout(channel.get(), &maxTv, &tvBuf);
    long long ms = static_cast<long long>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
    int waitErr = 0;
    int r = platform::waitReady(items, static_cast<int>(std::max(ms, 0LL)), &waitErr);
    if (r < 0 && waitErr != EINTR) {
      ares_cancel(channel.get());
      break;
    }
    if (r <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const auto& p : items) {
      if (p.readable || p.writable) {
        ares_process_fd(channel.get(), p.readable ? p.fd : ARES_SOCKET_BAD, p.writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }
  channel.reset();
  if (st.status != ARES_SUCCESS && st.socketErrno != 0) {
    return failLocal("lookup " + host + where + ": cannot open a socket: " + platform::errnoText(st.socketErrno));
  }
  if (st.status != ARES_SUCCESS && localStatus(st.status)) {
    return failLocal("lookup " + host + where + ": " + reasonText(st.status));
  }
  if (st.status != ARES_SUCCESS) return fail("lookup " + host + where + ": " + reasonText(st.status));
  std::vector<std::string> out = std::move(st.v4);
  out.insert(out.end(), st.v6.begin(), st.v6.end());
  return out;
}

}  // namespace movralin::net
