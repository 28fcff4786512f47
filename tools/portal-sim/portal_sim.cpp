#include "portal-sim/portal_sim.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "kit/fake_portal.h"
#include "kit/https_server.h"
#include "kit/signing_identity.h"
#include "kit/temp_dir.h"
#include "kit/test_ca.h"
#include "kit/xar_builder.h"

namespace movralin::tools {
namespace {

using json = nlohmann::json;
using testkit::Answer;
using testkit::FakePortal;
using testkit::RecordedRequest;

constexpr size_t kRequestLogSize = 1000;

const char* const kDefaultState = R"({
  "box": {"uuid": "", "serial": "BOX-SERIAL-1", "key": "box-key-1"},
  "boxConf": {
    "donttouchdomains": "", "donttouchips": "", "localnetips": "",
    "uninstallPassword": "", "disablePassword": "",
    "is_notif_enabled": 0, "isEnableLocalDedect": 0, "localDetectDomain": "", "localDetectIp": "",
    "blockpageips": [], "isEnableSslBlockPage": false, "sslBlockPageIps": [], "useRCPackage": false
  },
  "agentConf": {"isDisabled": 0, "isSmartCacheEnabled": 0, "disablePassword": null, "uninstallPassword": null},
  "agents": {},
  "nextAgent": 1,
  "version": "2.2.3",
  "rcVersion": "2.2.3",
  "failures": {}
})";

std::pair<std::string, unsigned short> hostPort(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw std::runtime_error("not host:port: " + text);
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    throw std::runtime_error("not host:port: " + text);
  }
  if (port < 0 || port > 65535) throw std::runtime_error("bad port: " + text);
  return {text.substr(0, colon), static_cast<unsigned short>(port)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= q.size() && !q.empty()) {
    size_t amp = q.find('&', start);
    std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    out[formDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : formDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string nowText() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string underscored(std::string v) {
  for (char& c : v) {
    if (c == '.') c = '_';
  }
  return v;
}

// How long a "slow" failure holds its answer back: longer than the daemon's
// portal and version-request time-outs.
constexpr auto kSlowAnswer = std::chrono::seconds(12);

Answer reply(int status, std::string body, const char* type = "application/json") {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", type);
  return a;
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

// The state must keep the shapes that the handlers rely on.
void checkState(const json& st) {
  auto need = [&](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("state: ") + what);
  };
  need(st.is_object(), "not an object");
  need(st.contains("box") && st["box"].is_object(), "\"box\" must be an object");
  for (const char* k : {"uuid", "serial", "key"}) need(st["box"].value(k, json()).is_string(), "box fields are texts");
  need(st.contains("boxConf") && st["boxConf"].is_object(), "\"boxConf\" must be an object");
  need(st.contains("agentConf") && st["agentConf"].is_object(), "\"agentConf\" must be an object");
  need(st.contains("agents") && st["agents"].is_object(), "\"agents\" must be an object");
  for (const auto& [serial, agent] : st["agents"].items()) {
    need(agent.is_object() && agent.value("mac", json()).is_string(), "each agent needs a \"mac\" text");
    need(agent.value("conf", json::object()).is_object(), "an agent's \"conf\" must be an object");
  }
  need(st.value("nextAgent", json()).is_number_integer(), "\"nextAgent\" must be an integer");
  need(st.value("version", json()).is_string() && st.value("rcVersion", json()).is_string(), "versions are texts");
  need(st.value("failures", json()).is_object(), "\"failures\" must be an object");
  for (const auto& [endpoint, failure] : st["failures"].items()) {
    bool status = failure.is_number_integer() && failure.get<int>() >= 100 && failure.get<int>() <= 599;
    bool kind = failure.is_string() && (failure == "slow" || failure == "malformed");
    need(status || kind, "a failure is an HTTP status, \"slow\" or \"malformed\"");
  }
}

}  // namespace

struct PortalSim::Impl {
  using R = const RecordedRequest&;

  PortalSimOptions opt;
  std::unique_ptr<testkit::TestCa> ca;  // only when new keys were made
  testkit::SigningIdentity packageRoot;
  testkit::SigningIdentity packageLeaf;
  testkit::TempDir scratch;

  mutable std::mutex mu;
  json st;
  std::deque<json> requestLog;
  long nextRequest = 1;
  std::map<std::string, std::string> packages;  // version -> archive bytes

  // Declared last: destroyed first, while the state above still exists.
  std::unique_ptr<FakePortal> portal;
  std::unique_ptr<testkit::HttpsServer> admin;
  std::unique_ptr<testkit::HttpsServer> pages;

  void persist() {
    if (!opt.stateFile.empty()) writeFileAtomically(opt.stateFile, st.dump(2) + "\n");
  }

  void logRequest(const RecordedRequest& r, int status) {
    json entry = {{"n", nextRequest++}, {"time", nowText()}, {"method", r.method}, {"path", r.path},
                  {"query", r.query},   {"body", r.body},    {"status", status},
                  {"connection", r.connectionId}};
    requestLog.push_back(std::move(entry));
    while (requestLog.size() > kRequestLogSize) requestLog.pop_front();
    if (!opt.quiet) {
      std::printf("portal-sim: %s %s -> %d\n", r.method.c_str(), r.target.c_str(), status);
      std::fflush(stdout);
    }
  }

  // Runs `fn` under the state lock, logs the request and its answer; the
  // state is saved when `fn` changed it.
  testkit::Handler endpoint(const std::string& name, std::function<Answer(const RecordedRequest&, bool&)> fn) {
    return [this, name, fn](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      portal->clearRequests();  // the simulator keeps its own, bounded log
      Answer a;
      bool changed = false;
      try {
        const json& failures = st["failures"];
        const char* key = failures.contains(name) ? name.c_str() : failures.contains("*") ? "*" : nullptr;
        if (key != nullptr && failures[key].is_number_integer()) {
          a = reply(failures[key].get<int>(), "simulated failure\n", "text/plain");
        } else if (key != nullptr && failures[key] == "malformed") {
          a = reply(200, "{\"malformed\": [1, 2", "application/json");
        } else if (key != nullptr) {  // "slow": the usual answer, after every time-out of the daemon
          a = fn(r, changed);
          a.delay = kSlowAnswer;
        } else {
          a = fn(r, changed);
        }
      } catch (const std::exception& e) {
        a = reply(400, std::string("bad request: ") + e.what() + "\n", "text/plain");
      }
      if (changed) persist();
      logRequest(r, a.status);
      return a;
    };
  }

  bool boxMatches(const std::string& serial, const std::string& key) const {
    return serial == st["box"]["serial"].get<std::string>() && key == st["box"]["key"].get<std::string>();
  }

  // The serial of the agent registered with `mac`, or empty.
  std::string agentByMac(const std::string& mac) const {
    for (const auto& [serial, agent] : st["agents"].items()) {
      if (agent.value("mac", "") == mac) return serial;
    }
    return {};
  }

  json* agent(const std::string& serial) {
    auto& agents = st["agents"];
    return agents.contains(serial) ? &agents[serial] : nullptr;
  }

  void installPortal() {
    portal->setHandler(FakePortal::kGetBox, endpoint(FakePortal::kGetBox, [this](R r, bool&) {
                         json body = json::parse(r.body);
                         const std::string want = st["box"]["uuid"];
                         if (!want.empty() && body.value("uuid", "") != want)
                           return reply(404, "unknown box\n", "text/plain");
                         json box = {{"boxSerial", st["box"]["serial"]}, {"value", st["box"]["key"]}};
                         return reply(200, portal->encryptBoxReply(box.dump()), "text/plain");
                       }));
    portal->setHandler(FakePortal::kRegister, endpoint(FakePortal::kRegister, [this](R r, bool& changed) {
                         json body = json::parse(r.body);
                         if (!boxMatches(body.value("boxSerial", ""), body.value("encryptKey", ""))) {
                           return reply(403, "wrong box serial or key\n", "text/plain");
                         }
                         const std::string mac = body.value("mac", "");
                         if (mac.empty()) return reply(400, "no mac\n", "text/plain");
                         std::string serial = agentByMac(mac);
                         if (serial.empty()) {
                           long n = st["nextAgent"].get<long>();
                           st["nextAgent"] = n + 1;
                           serial = "AGENT-" + std::to_string(n);
                           st["agents"][serial] = {{"mac", mac}, {"conf", st["agentConf"]}};
                         }
                         json& a = st["agents"][serial];
                         a["hostName"] = body.value("hostName", "");
                         a["registeredAt"] = nowText();
                         changed = true;
                         return reply(200, "{}");
                       }));
    portal->setHandler(FakePortal::kAgentSerial, endpoint(FakePortal::kAgentSerial, [this](R r, bool&) {
                         auto q = parseQuery(r.query);
                         if (!boxMatches(q["boxSerial"], q["boxKey"]))
                           return reply(403, "wrong box serial or key\n", "text/plain");
                         std::string serial = agentByMac(q["mac"]);
                         if (serial.empty()) return reply(404, "unknown agent\n", "text/plain");
                         return reply(200, json{{"agentSerial", serial}}.dump());
                       }));
    portal->setHandler(FakePortal::kAgentConf, endpoint(FakePortal::kAgentConf, [this](R r, bool&) {
                         auto q = parseQuery(r.query);
                         json* a = agent(q["agentSerial"]);
                         if (a == nullptr) return reply(404, "unknown agent\n", "text/plain");
                         json item = {{"serial", q["agentSerial"]}, {"conf", a->value("conf", json::object())}};
                         return reply(200, json{{"items", json::array({item})}}.dump());
                       }));
    portal->setHandler(FakePortal::kBoxConf, endpoint(FakePortal::kBoxConf, [this](R r, bool&) {
                         auto q = parseQuery(r.query);
                         if (!boxMatches(q["box"], q["boxKey"]))
                           return reply(403, "wrong box serial or key\n", "text/plain");
                         return reply(200, st["boxConf"].dump());
                       }));
    portal->setHandler(FakePortal::kAlive, endpoint(FakePortal::kAlive, [this](R r, bool& changed) {
                         json* a = agent(json::parse(r.body).value("agentSerial", ""));
                         if (a == nullptr) return reply(404, "unknown agent\n", "text/plain");
                         (*a)["lastAlive"] = nowText();
                         changed = true;
                         return reply(200, "{}");
                       }));
    portal->setHandler(FakePortal::kInfo, endpoint(FakePortal::kInfo, [this](R r, bool& changed) {
                         json body = json::parse(r.body);
                         json* a = agent(body.value("agentSerial", ""));
                         if (a == nullptr) return reply(404, "unknown agent\n", "text/plain");
                         (*a)["lastInfo"] = body;
                         (*a)["lastInfoAt"] = nowText();
                         changed = true;
                         return reply(200, "{}");
                       }));
    installDownloads();
  }

  // The version texts and the current packages' archives, stable and rc.
  void installDownloads() {
    const std::pair<std::string, std::string> bases[] = {{"download/mac", "version"}, {"download/mac/rc", "rcVersion"}};
    for (const auto& [base, key] : bases) {
      auto& server = portal->server();
      server.on("GET", "/" + base + "/version.txt", endpoint(base + "/version.txt", [this, key = key](R, bool&) {
                  return reply(200, st[key].get<std::string>() + "\n", "text/plain");
                }));
      const std::string version = st[key];
      const std::string file = base + "/Movralin_" + underscored(version) + ".zip";
      server.on("GET", "/" + file,
                endpoint(file, [this, version](R, bool&) { return reply(200, package(version), "application/zip"); }));
    }
  }

  // A ZIP archive holding Movralin_<version>.pkg signed by the package leaf.
  const std::string& package(const std::string& version) {
    auto it = packages.find(version);
    if (it != packages.end()) return it->second;
    testkit::XarSpec pkg;
    pkg.files = {{"Distribution", "<installer-gui-script minSpecVersion=\"2\"/>"},
                 {"Payload", "movralin-daemon " + version + "\n"}};
    pkg.signer = testkit::XarSigner{packageLeaf, {}};
    std::string zipPath = scratch.file("package.zip");
    testkit::writeZip(zipPath, {{"Movralin_" + version + ".pkg", testkit::buildXar(pkg)}});
    return packages[version] = testkit::readFileOrEmpty(zipPath);
  }

  // The admin and pages servers keep no request record of their own.
  static testkit::Handler unrecorded(testkit::HttpsServer& server, testkit::Handler h) {
    return [&server, h](R r) {
      server.clearRequests();
      return h(r);
    };
  }

  void installAdmin() {
    admin->on("GET", "/admin/state", unrecorded(*admin, [this](R) {
                std::lock_guard lock(mu);
                return reply(200, st.dump(2) + "\n");
              }));
    admin->on("POST", "/admin/state", unrecorded(*admin, [this](R r) {
                std::lock_guard lock(mu);
                try {
                  applyPatch(r.body);
                } catch (const std::exception& e) {
                  return reply(400, std::string(e.what()) + "\n", "text/plain");
                }
                return reply(200, st.dump(2) + "\n");
              }));
    admin->on("GET", "/admin/requests", unrecorded(*admin, [this](R) {
                std::lock_guard lock(mu);
                json out = json::array();
                for (const auto& e : requestLog) out.push_back(e);
                return reply(200, out.dump(2) + "\n");
              }));
    admin->on("DELETE", "/admin/requests", unrecorded(*admin, [this](R) {
                std::lock_guard lock(mu);
                requestLog.clear();
                return reply(200, "[]\n");
              }));
  }

  // Under mu: merges the patch into the state, saves it and serves the
  // packages of the versions it names.
  void applyPatch(const std::string& text) {
    mergeState(text);
    persist();
    if (portal) installDownloads();
  }

  void mergeState(const std::string& text) {
    json p;
    try {
      p = json::parse(text);
    } catch (const json::exception& e) {
      throw std::invalid_argument(std::string("not JSON: ") + e.what());
    }
    if (!p.is_object()) throw std::invalid_argument("a patch is a JSON object");
    json next = st;
    next.merge_patch(p);
    // Removing the agents or the failures (null) empties them.
    for (const char* k : {"agents", "failures"}) {
      if (!next.contains(k)) next[k] = json::object();
    }
    checkState(next);
    st = std::move(next);
  }

  void installPages() {
    pages->on("GET", "/hotspot-detect.html", unrecorded(*pages, [](R) {
                return reply(200, "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>\n",
                             "text/html");
              }));
    pages->on("GET", "/generate_204", unrecorded(*pages, [](R) { return reply(204, ""); }));
    pages->on("GET", "/connecttest.txt",
              unrecorded(*pages, [](R) { return reply(200, "Connect test succeeded\n", "text/plain"); }));
  }
};

namespace {

// A plain-HTTP server with one thread on "host:port".
std::unique_ptr<testkit::HttpsServer> plainHttpServer(const std::string& address) {
  auto [host, port] = hostPort(address);
  testkit::HttpsServerOptions o;
  o.tls = false;
  o.address = host;
  o.port = port;
  o.threads = 1;
  return std::make_unique<testkit::HttpsServer>(o);
}

}  // namespace

PortalSim::PortalSim(PortalSimOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(options);
  m.st = json::parse(kDefaultState);
  if (!m.opt.stateFile.empty() && std::filesystem::exists(m.opt.stateFile)) {
    try {
      m.mergeState(testkit::readFileOrEmpty(m.opt.stateFile));
    } catch (const std::exception& e) {
      throw std::runtime_error("state file " + m.opt.stateFile + ": " + e.what());
    }
  }
  checkState(m.st);
  if (m.opt.signer.empty()) throw std::runtime_error("no package signer");

  auto [host, port] = hostPort(m.opt.listen);
  const std::string dir = m.opt.keysDir;
  auto kept = [&](const std::string& name) { return dir + "/" + name; };
  const std::string certName = "portal-" + host;
  std::string caPem;
  testkit::IssuedCert cert;
  bool reuse = !dir.empty();
  for (const std::string& f :
       {std::string("ca.pem"), certName + ".pem", certName + ".key", std::string("package-root.pem"),
        std::string("package-signer.pem"), std::string("package-signer.key")}) {
    reuse = reuse && std::filesystem::exists(kept(f));
  }
  if (reuse) {
    caPem = testkit::readFileOrEmpty(kept("ca.pem"));
    cert.certFile = kept(certName + ".pem");
    cert.keyFile = kept(certName + ".key");
    m.packageRoot.certPem = testkit::readFileOrEmpty(kept("package-root.pem"));
    m.packageLeaf.certPem = testkit::readFileOrEmpty(kept("package-signer.pem"));
    m.packageLeaf.keyPem = testkit::readFileOrEmpty(kept("package-signer.key"));
  } else {
    // The portal's certificate names its listening address.
    m.ca = std::make_unique<testkit::TestCa>("Movralin Portal Simulator CA");
    caPem = m.ca->certPem();
    cert = m.ca->issue("portal", {host}, {"localhost"});
    m.packageRoot = testkit::makeRootIdentity("Movralin Portal Simulator Package Root");
    testkit::IdentityOptions leafOptions;
    leafOptions.notAfterDays = 365;
    m.packageLeaf = testkit::issueIdentity(m.packageRoot, m.opt.signer, leafOptions);
    if (!dir.empty()) {
      std::filesystem::create_directories(dir);
      writeFileAtomically(kept("ca.pem"), caPem);
      writeFileAtomically(kept(certName + ".pem"), cert.certPem);
      writeFileAtomically(kept(certName + ".key"), cert.keyPem);
      writeFileAtomically(kept("package-root.pem"), m.packageRoot.certPem);
      writeFileAtomically(kept("package-signer.pem"), m.packageLeaf.certPem);
      writeFileAtomically(kept("package-signer.key"), m.packageLeaf.keyPem);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
  }
  if (!m.opt.caOut.empty()) writeFileAtomically(m.opt.caOut, caPem);
  if (!m.opt.packageTrustOut.empty()) writeFileAtomically(m.opt.packageTrustOut, m.packageRoot.certPem);

  testkit::HttpsServerOptions po;
  po.address = host;
  po.port = port;
  po.certFile = cert.certFile;
  po.keyFile = cert.keyFile;
  po.caFile = m.opt.caOut;
  m.portal = std::make_unique<FakePortal>(m.opt.boxReplyKey, m.opt.boxReplyIV, po);
  {
    std::lock_guard lock(m.mu);
    m.installPortal();
  }

  m.admin = plainHttpServer(m.opt.admin);
  m.installAdmin();

  if (!m.opt.pages.empty()) {
    m.pages = plainHttpServer(m.opt.pages);
    m.installPages();
  }
}

PortalSim::~PortalSim() = default;

std::string PortalSim::portalUrl() const { return impl_->portal->baseUrl(); }
std::string PortalSim::adminUrl() const { return impl_->admin->baseUrl(); }
std::string PortalSim::pagesUrl() const { return impl_->pages ? impl_->pages->baseUrl() : std::string(); }

std::string PortalSim::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.dump(2);
}

void PortalSim::patch(const std::string& mergePatchJson) {
  std::lock_guard lock(impl_->mu);
  impl_->applyPatch(mergePatchJson);
}

std::string PortalSim::defaultState() { return kDefaultState; }

}  // namespace movralin::tools
