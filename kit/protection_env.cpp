/*
 * Starts four loopback DNS servers on one shared port and points the settings at them and at the
 * check pages. It then writes the daemon's files into the temporary directory. The app is built
 * last because it takes those files and settings.
 */
#include "kit/protection_env.h"

#include <stdexcept>

namespace movralin::testkit {
namespace {

std::unique_ptr<DnsServer> dnsAt(const std::string& host, int port) {
  return std::make_unique<DnsServer>(host + ":" + std::to_string(port));
}

}  // namespace

ProtectionEnv::ProtectionEnv(const std::string& configJson) {
  // The first server picks a port that the others then share on their own
  // loopback addresses; retry when one of them finds it taken.
  for (int attempt = 0;; ++attempt) {
    try {
      forwarder = std::make_unique<DnsServer>("127.0.0.1:0");
      int port = forwarder->port();
      service = dnsAt("127.0.0.2", port);
      publicDns = dnsAt("127.0.0.3", port);
      localNet = dnsAt("127.0.0.4", port);
      break;
    } catch (const std::runtime_error&) {
      // Rethrows on the 21st failure (attempts 0 to 20).
      if (attempt == 20) throw;
    }
  }
  // Settings come from the portal first and the DNS fields are then overridden. Publishing follows
  // so that the public resolver answers for the page names.
  settings = portal.settings(testSettings(dir));
  settings.dnsPort = forwarder->port();
  settings.publicResolvers = {"127.0.0.3"};
  settings.checkPages = pages.urls;
  pages.publish(*publicDns);
  // The default box conf is in place before the app is made.
  boxConf("");
  dir.write("Config.json", configJson, 0600);
  dir.write("resolv.conf", "nameserver 192.0.2.53\n");
  helper = std::make_unique<HelperScript>(dir, settings);
  auto a = makeApp(dir, settings);
  if (!a) throw std::runtime_error(a.error().text);
  app = std::move(*a);
}

void ProtectionEnv::allHealthy() {
  forwarder->addresses(settings.probeDomain, {"192.0.2.7"});
  service->addresses(settings.probeDomain, {"192.0.2.7"});
}

void ProtectionEnv::internetDown() {
  for (const auto& h : pages.hosts) {
    publicDns->on(h, DnsServer::kA, DnsServer::Answer::code(DnsServer::Refused));
    publicDns->on(h, DnsServer::kAAAA, DnsServer::Answer::code(DnsServer::Refused));
  }
}

void ProtectionEnv::resolversDown() {
  service->on(settings.probeDomain, DnsServer::kA, DnsServer::Answer::code(DnsServer::ServFail));
  service->on(settings.probeDomain, DnsServer::kAAAA, DnsServer::Answer::code(DnsServer::ServFail));
}

void ProtectionEnv::boxConf(const std::string& overrides) {
  std::string body = R"({"donttouchdomains":"intranet.example","localnetips":"","disablePassword":"")";
  if (!overrides.empty()) body += "," + overrides;
  body += "}";
  Answer a;
  a.body = body;
  portal.set(FakePortal::kBoxConf, a);
}

void ProtectionEnv::agentConf(const std::string& confJson) {
  Answer a;
  // e.g. agentConf("{}") serves {"items":[{"conf":{}}]}.
  a.body = R"({"items":[{"conf":)" + confJson + "}]}";
  portal.set(FakePortal::kAgentConf, a);
}

std::string ProtectionEnv::resolv() const { return readFileOrEmpty(settings.resolvConf); }

// Counts the queries seen by all four servers together.
size_t ProtectionEnv::dnsQueries() const {
  return forwarder->queries().size() + service->queries().size() + publicDns->queries().size() +
         localNet->queries().size();
}

}  // namespace movralin::testkit
