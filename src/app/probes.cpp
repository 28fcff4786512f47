// The App's network probes: the protected local network, the service's
// resolvers, and whether protection works now.
#include "app/probes.h"

#include <thread>

#include "api/config.h"
#include "app/app.h"
#include "core/text.h"
#include "net/page_probe.h"
#include "platform/files.h"

namespace movralin::app {

Result<std::vector<std::string>> resolve(const std::string& host, const std::string& server, const Settings& s) {
  return net::lookup(
      host, server,
      net::LookupOptions{s.dnsPort, s.resolveConnectTimeout, net::Clock::now() + s.resolveDeadline, false});
}

bool checkConn(const std::string& url, const std::string& server, const Settings& s, LocalFailure* local) {
  net::PageProbeOptions o;
  o.dnsPort = s.dnsPort;
  o.dnsTryTimeout = s.checkConnDnsTimeout;
  o.timeout = s.checkConnTimeout;
  o.caFile = s.caFile;
  return net::pageAnswers(url, server, o, local);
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
