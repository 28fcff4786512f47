// Everything the sandbox build of the daemon talks to, inside one private
// network namespace made for the test: the portal simulator (portal on
// 127.0.0.1:9443, admin on 127.0.0.1:9080, check pages on 127.0.0.5:80), the
// service's resolver on 127.0.0.2, the public resolvers on 127.0.0.3 and
// 127.0.0.4 (the latter also the machine's own name server before
// protection), the check pages on 127.0.0.5:80, the Linux helper script of
// the sandbox build, and the real forwarder (dnsmasq) that the helper starts
// on 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "e2e/sandbox.h"
#include "kit/dns_server.h"
#include "kit/net_namespace.h"

namespace movralin::testkit {

using namespace std::chrono_literals;

struct HttpReply {
  long status = -1;  // -1: no answer
  std::string body;
  std::string error;
};

// A plain-HTTP request from the test (inside the namespace).
HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                      const std::string& contentType = "");

class World {
 public:
  static constexpr const char* kProbe = "probe.sandbox.test";
  static constexpr const char* kProbeV4 = "192.0.2.7";
  static constexpr const char* kProbeV6 = "2001:db8::7";
  static constexpr const char* kIntranetHost = "host.intranet.test";  // a don't-touch domain's host
  static constexpr const char* kIntranetAddr = "10.9.8.7";            // known only to the original server
  static constexpr const char* kPassword = "letmein";                 // the portal's disable password
  static constexpr const char* kMac = "02:00:5e:10:00:01";            // en0, 192.0.2.20
  static const char* const kConfig;                                   // Config.json
  static const char* const kOriginalResolv;                           // resolver file before protection
  // The password's SHA-256 in lower-case hexadecimal, as the portal hands it
  // out (computed outside this code: printf %s letmein | sha256sum).
  static constexpr const char* kPasswordDigest = "1c8bfe8f801d79745c4631d09fff36c82aa37fc4cce4fc946683d7b336b63032";

  // Builds the namespace, the resolvers and the sandbox, installs the
  // sandbox helper; starts the portal simulator unless told not to.
  explicit World(bool startPortal = true);
  ~World();  // stops the daemons, the simulator and the forwarder

  NetNamespace net;  // first: the servers below are made inside it
  Sandbox sb{Sandbox::Network::Caller};
  std::unique_ptr<DnsServer> service;  // 127.0.0.2
  std::unique_ptr<DnsServer> public1;  // 127.0.0.3
  std::unique_ptr<DnsServer> public2;  // 127.0.0.4, the machine's original server
  std::unique_ptr<HttpsServer> pages;  // 127.0.0.5:80, plain HTTP

  // The portal simulator (state kept in the sandbox, so a restart keeps it).
  void startPortal();
  void stopPortal();
  void portalPatch(const std::string& mergePatch);
  nlohmann::json portalState();
  // The endpoints ("box/getbox", ...) requested since the simulator started.
  std::vector<std::string> portalEndpoints();

  // Starts the sandbox daemon with `args`; the World keeps it.
  SandboxProcess& startDaemon(const std::vector<std::string>& args = {});
  SandboxProcess& daemon() { return *daemons_.back(); }

  // The control API on 127.0.0.1:8008.
  HttpReply api(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& contentType = "application/json");
  // GET /api/status, parsed; null when it did not answer 200 with JSON.
  nlohmann::json status();
  // Polls status() until `pred` holds; false after `timeout`.
  bool waitForStatus(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds timeout = 20s);
  // Protection on and the forwarder found answering / protection off for `reason`.
  bool waitProtected(std::chrono::milliseconds timeout = 20s);
  bool waitUnprotected(int reason, std::chrono::milliseconds timeout = 20s);

  std::string resolv() const;
  std::string file(const std::string& rel) const;
  // Whether the forwarder that the helper started is running.
  bool forwarderRunning() const;
  // A look-up through `server` the daemon's way (sandbox settings).
  Result<std::vector<std::string>> lookup(const std::string& name, const std::string& server) const;

  static bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

 private:
  void killForwarder() const;
  std::optional<SandboxProcess> portal_;
  std::vector<std::unique_ptr<SandboxProcess>> daemons_;
};

// Wait status to exit code; -1000 when it did not exit normally in time.
int exitCode(std::optional<int> waitStatus);

// Whether the process's main thread sleeps on a futex. Once the start has
// returned (its registration done), the one thing it waits on is the stop
// signal: a SIGTERM before that ends the process at once, by the signal.
bool mainThreadSleepsOnAFutex(pid_t pid);

}  // namespace movralin::testkit
