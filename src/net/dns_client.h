// A DNS client that asks one named server and nobody else: not the servers
// the machine is configured with, no hosts file, no search domains. Built on
// c-ares; its sockets are made through platform, so that a socket this
// machine cannot make is told apart from a server that does not answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace movralin::net {

using Clock = std::chrono::steady_clock;

// Where a probe that answers no reports that it could not even run here (no
// descriptor, no memory): that no is then no verdict on the network.
using LocalFailure = std::optional<Error>;

struct LookupOptions {
  int port = 53;
  Duration tryTimeout{1000};   // the first try; each retry doubles it
  Clock::time_point deadline;  // the whole look-up
  bool udpOnly = false;        // a truncated answer is not retried over TCP
};

// The IPv4 and IPv6 addresses of `host` (IPv4 first, each family in the
// server's order) as answered by the DNS server at `server` (an IPv4 address
// text; empty means this machine, 127.0.0.1), over UDP or, for a truncated
// answer, TCP. An IPv6 or otherwise unusable server text is an error, and
// nothing is sent then. Errors: "lookup <host> on <ip>:<port>: <reason>"
// with reasons such as "no such host", "timeout", "connection refused"; an
// error with `local` set means the look-up could not start here (no socket,
// no memory) and nothing was asked.
Result<std::vector<std::string>> lookup(const std::string& host, const std::string& server, const LookupOptions& o);

}  // namespace movralin::net
