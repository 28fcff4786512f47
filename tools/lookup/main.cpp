// movralin-lookup NAME [SERVER]: looks NAME up through one DNS server
// (default 127.0.0.1, the local forwarder) the way the daemon's probes do,
// and prints the addresses, one per line. Exit status 0 when at least one
// address came back, 1 otherwise (the error on standard error).
#include <cstdio>
#include <string>

#include "app/utils/probe.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: movralin-lookup NAME [SERVER]\n");
    return 64;
  }
  std::string server = argc == 3 ? argv[2] : "127.0.0.1";
  auto r = movralin::app::resolve(argv[1], server, movralin::Settings::defaults());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    return 1;
  }
  for (const auto& a : *r) std::printf("%s\n", a.c_str());
  return r->empty() ? 1 : 0;
}
