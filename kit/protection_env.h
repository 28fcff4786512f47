// Everything a state check talks to, on loopback: the fake portal, the local
// forwarder (127.0.0.1), the service's resolver (127.0.0.2), a public
// resolver (127.0.0.3) that names the connectivity-check pages, those pages,
// a local-network resolver (127.0.0.4), and the helper script. All DNS
// servers share one port, the settings' dnsPort.
#pragma once

#include <memory>
#include <string>

#include "kit/app_fixture.h"
#include "kit/dns_server.h"
#include "kit/fake_portal.h"
#include "kit/helper_script.h"

namespace movralin::testkit {

class ProtectionEnv {
 public:
  // `configJson` is the daemon's Config.json; the portal's box conf names no
  // local-network servers unless a test sets them.
  explicit ProtectionEnv(const std::string& configJson = R"({"group_a":"agent-1","dnsservers":"127.0.0.2"})");

  TempDir dir;
  FakePortal portal;
  std::unique_ptr<DnsServer> forwarder;  // 127.0.0.1
  std::unique_ptr<DnsServer> service;    // 127.0.0.2
  std::unique_ptr<DnsServer> publicDns;  // 127.0.0.3
  std::unique_ptr<DnsServer> localNet;   // 127.0.0.4
  CheckPages pages;
  Settings settings;
  std::unique_ptr<HelperScript> helper;
  TestApp app;

  // The probe domain answers at the forwarder and the service's resolver.
  void allHealthy();
  // The public resolver refuses the check pages' names.
  void internetDown();
  // The service's resolver fails every look-up of the probe domain.
  void resolversDown();
  // Sets the portal's box conf from kDefaultBoxConf with `replacements`
  // applied ("key":value pairs to override, as JSON text without braces).
  void boxConf(const std::string& overrides);
  void agentConf(const std::string& confJson);
  std::string resolv() const;
  size_t dnsQueries() const;
};

}  // namespace movralin::testkit
