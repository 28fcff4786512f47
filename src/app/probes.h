// The daemon's network probes with its settings: look-ups through one named
// DNS server, connectivity-page requests whose host names go through such a
// server, and the test of the system's resolver file (the clients themselves
// are in src/net). Every DNS query goes to the named server on
// Settings::dnsPort, never to the servers the machine is configured with;
// the hosts file and search domains are not used. Nothing is logged and
// nothing is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/dns_client.h"
#include "settings.h"

namespace movralin::app {

// The IPv4 and IPv6 addresses of `host` (IPv4 first, each family in the
// server's order) as answered by the DNS server at `server` (an IPv4 address
// text; empty means this machine, 127.0.0.1), over UDP or, for a truncated
// answer, TCP. Each try waits s.resolveConnectTimeout (doubling on retries);
// the whole call ends by s.resolveDeadline. An IPv6 or otherwise unusable
// server text is an error, and nothing is sent then. Errors: "lookup <host>
// on <ip>:<port>: <reason>" with reasons such as "no such host", "timeout",
// "connection refused". An error with `local` set means the look-up could
// not start here (no socket, no memory) and nothing was asked.
Result<std::vector<std::string>> resolve(const std::string& host, const std::string& server, const Settings& s);

using net::LocalFailure;

// Whether a GET of `url` draws any HTTP answer (any status; the body is not
// read) within s.checkConnTimeout, host names resolved through `server`
// over UDP only (tries of s.checkConnDnsTimeout), no proxy, following at
// most 10 redirects, each resolved the same way. False with `*local` set
// when the request could not start here.
bool checkConn(const std::string& url, const std::string& server, const Settings& s, LocalFailure* local = nullptr);

// Waits for the given time; false stops the waiting caller early.
using WaitFn = std::function<bool(Duration)>;

// Internet reachability: `count` passes over s.publicResolvers, each trying
// every page of s.checkPages through that resolver and then waiting
// s.connectivityWaitUnit * count * count (also after the last). True at the
// first page that answers. `wait` (default: sleep) lets the caller cut the
// waits short; when it gives false the result is false. A page that could
// not be asked at all here ends the probe at once: false with `*local` set.
bool connected(int count, const Settings& s, const WaitFn& wait = nullptr, LocalFailure* local = nullptr);

// Whether s.resolvConf contains the bytes "nameserver 127.0.0.1" anywhere
// (a comment or "127.0.0.10" counts too); the read's error otherwise.
Result<bool> checkResolvConf(const Settings& s);

}  // namespace movralin::app
