// The App's network probes: the protected local network, the service's
// resolvers, and whether protection works now.
#include "api/config.h"
#include "app/app.h"
#include "app/utils/probe.h"
#include "core/text.h"

namespace movralin::app {

bool App::isInLocalNet(LocalFailure* local) {
  const api::Config c = conf->snapshot();
  if (c.LocalNetIPS.empty()) return false;
  for (const auto& part : splitAll(c.LocalNetIPS, ",")) {
    const std::string server(trimSpace(part));
    // A blank entry or the forwarder's own address would ask this machine's
    // port 53, where the forwarder answers while protection is on: the
    // machine would count as inside the local network every other check.
    if (server.empty() || server == "127.0.0.1" || server == "0.0.0.0") {
      warnLocalNetEntry(c.LocalNetIPS, server);
      continue;
    }
    auto addrs = resolve(c.IsEnableLocalDetect == 1 ? c.LocalDetectDomain : settings.probeDomain, server, settings);
    if (!addrs) {
      if (addrs.error().local && local) *local = addrs.error();
      continue;
    }
    if (c.IsEnableLocalDetect == 1) {
      for (const auto& a : *addrs)
        if (a == c.LocalDetectIP) return true;
    } else if (!addrs->empty()) {
      return true;
    }
  }
  return false;
}

void App::warnLocalNetEntry(const std::string& list, const std::string& entry) {
  std::lock_guard lock(localNetWarnMu);
  if (localNetWarned.count(list + '\n' + entry) != 0) return;
  if (localNetWarned.size() > 64) localNetWarned.clear();
  localNetWarned.insert(list + '\n' + entry);
  logger->Errorf("Local network server \"%s\" skipped: it names this machine", entry);
}

bool App::isMovralinWorking(int count, LocalFailure* local) {
  const std::string servers = conf->snapshot().Dnsservers;
  const auto entries = splitAll(servers, " ");
  for (int pass = 1; pass <= count; ++pass) {
    for (const auto& server : entries) {
      if (server.empty()) continue;
      auto addrs = resolve(settings.probeDomain, server, settings);
      if (addrs && !addrs->empty()) return true;
      if (!addrs && addrs.error().local && local) *local = addrs.error();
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
