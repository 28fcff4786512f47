// movralin-lookup NAME [SERVER]: looks NAME up through one DNS server
// (default 127.0.0.1, the local forwarder) the way the daemon's probes do,
// and prints the addresses, one per line. Exit status 0 when at least one
// address came back, 1 otherwise (the error on standard error).
#include <cstdio>
#include <string>

#include "net/dns_client.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: movralin-lookup NAME [SERVER]\n");
    return 64;
  }
  std::string server = argc == 3 ? argv[2] : "127.0.0.1";
  // The sandbox build's port and the daemon's time-outs for a look-up.
  const movralin::Settings s = movralin::Settings::defaults();
  namespace net = movralin::net;
  auto r = net::lookup(argv[1], server,
                       net::LookupOptions{s.dnsPort, s.resolveConnectTimeout, net::Clock::now() + s.resolveDeadline});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    return 1;
  }
  for (const auto& a : *r) std::printf("%s\n", a.c_str());
  return r->empty() ? 1 : 0;
}
