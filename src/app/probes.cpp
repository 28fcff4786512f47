// The App's network probes: the protected local network, the service's
// resolvers, and whether protection works now.
#include "api/config.h"
#include "app/app.h"
#include "app/utils/probe.h"
#include "core/text.h"

namespace movralin::app {

bool App::isInLocalNet() {
  const api::Config c = conf->snapshot();
  if (c.LocalNetIPS.empty()) return false;
  for (const auto& part : splitAll(c.LocalNetIPS, ",")) {
    // An entry empty after trimming asks this machine's port.
    const std::string server(trimSpace(part));
    if (c.IsEnableLocalDetect == 1) {
      auto addrs = resolve(c.LocalDetectDomain, server, settings);
      if (!addrs) continue;
      for (const auto& a : *addrs)
        if (a == c.LocalDetectIP) return true;
    } else {
      auto addrs = resolve(settings.probeDomain, server, settings);
      if (addrs && !addrs->empty()) return true;
    }
  }
  return false;
}

bool App::isMovralinWorking(int count) {
  const std::string servers = conf->snapshot().Dnsservers;
  const auto entries = splitAll(servers, " ");
  for (int pass = 1; pass <= count; ++pass) {
    for (const auto& server : entries) {
      if (server.empty()) continue;
      auto addrs = resolve(settings.probeDomain, server, settings);
      if (addrs && !addrs->empty()) return true;
    }
  }
  return false;
}

Result<bool> App::IsActive() {
  auto addrs = resolve(settings.probeDomain, "127.0.0.1", settings);
  if (!addrs) return fail(addrs.error());
  auto named = checkResolvConf(settings);
  if (!named) return fail(named.error());
  return !addrs->empty() && *named;
}

}  // namespace movralin::app
