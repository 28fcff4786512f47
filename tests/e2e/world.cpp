#include "e2e/world.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/probes.h"

namespace movralin::testkit {
namespace {

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// reports every byte as taken, since returning fewer would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Path below kSandboxRoot as the sandboxed simulator sees it; the constructor writes the same file
// on the host through sb.dir() as "portal/state.json".
const char* const kPortalDir = "/run/movralin-sandbox/portal";

}  // namespace

const char* const World::kConfig =
    R"({"group_u":"box-uuid-1","dnsservers":"127.0.0.2","attach_domain":".lan","drop_aaaa":1})";
const char* const World::kOriginalResolv = "search sandbox.test\nnameserver 127.0.0.4\n";

// The main thread is the task whose id equals the pid, so its stat and wchan files sit under
// /proc/<pid>/task/<pid>.
bool mainThreadSleepsOnAFutex(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::string stat = readFileOrEmpty(task + "/stat");
  // The state letter sits two characters after the last ')', because the command name in
  // parentheses may itself hold ')' or spaces: in "123 (d) S 1", close is 6 and stat[8] is 'S'.
  auto close = stat.rfind(')');
  bool sleeping = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  return sleeping && readFileOrEmpty(task + "/wchan").find("futex") != std::string::npos;
}

// -1000 lies outside every real exit code (0 to 255), so it covers a timeout (no status) and a
// death by signal without colliding.
int exitCode(std::optional<int> st) { return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1000; }

// An HTTP error code is no failure here: status holds it and error stays empty; only a transport
// failure leaves status at -1 with error set.
HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& contentType) {
  HttpReply r;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty proxy turns off any proxy from the environment, so requests go straight to the
  // namespace's addresses.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Stops libcurl from using signals for its timeouts, which matters in a test process with other
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // CURLOPT_POSTFIELDS attaches the body, while CURLOPT_CUSTOMREQUEST keeps the method as given,
  // so even a GET with a body sends it.
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// `net` is constructed first, so the checks below and the servers made afterwards all live inside
// the new namespace; a failed namespace throws before anything else is set up.
World::World(bool startPortalNow) {
  if (!net.ok()) throw std::runtime_error("network namespace: " + net.error());
  // The interface whose MAC and address identify the machine.
  net.ip({"tuntap", "add", "mode", "tap", "name", "en0"});
  net.ip({"link", "set", "en0", "address", kMac});
  net.ip({"addr", "add", "192.0.2.20/24", "dev", "en0"});
  service = std::make_unique<DnsServer>("127.0.0.2:53");
  public1 = std::make_unique<DnsServer>("127.0.0.3:53");
  public2 = std::make_unique<DnsServer>("127.0.0.4:53");
  // Only the service resolver knows the probe name, with both an IPv4 and an IPv6 answer.
  service->addresses(kProbe, {kProbeV4, kProbeV6});
  for (DnsServer* p : {public1.get(), public2.get()}) {
    for (const char* h : {"check1.sandbox.test", "check2.sandbox.test", "check3.sandbox.test"}) {
      p->addresses(h, {"127.0.0.5"});
    }
  }
  public2->addresses(kIntranetHost, {kIntranetAddr});
  // The check pages stay up when the portal simulator goes away.
  HttpsServerOptions po;
  po.tls = false;
  po.address = "127.0.0.5";
  po.port = 80;
  po.threads = 1;
  pages = std::make_unique<HttpsServer>(po);
  for (const char* path : {"/hotspot-detect.html", "/generate_204", "/connecttest.txt"}) {
    pages->on("GET", path, [](const RecordedRequest&) {
      Answer a;
      a.body = "Success";
      return a;
    });
  }

  // The helper comes from a build-time path into the sandbox's app/ directory and needs mode 0755
  // to be run from there.
  std::filesystem::copy_file(MOVRALIN_SANDBOX_HELPER, sb.path("app/helper"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(sb.path("app/helper"), std::filesystem::perms(0755));
  sb.dir().write("support/Config.json", kConfig, 0600);
  sb.dir().write("etc/resolv.conf", kOriginalResolv);
  // The box uuid matches Config.json's group_u; donttouchdomains covers .intranet.test, whose host
  // only public2 resolves; disablePassword holds kPasswordDigest.
  nlohmann::json state = {
      {"box", {{"uuid", "box-uuid-1"}}},
      {"boxConf", {{"donttouchdomains", ".intranet.test, .corp.lan"}, {"disablePassword", kPasswordDigest}}}};
  sb.dir().write("portal/state.json", state.dump());
  if (startPortalNow) startPortal();
}

// Daemons are killed and reaped before the forwarder is killed; the simulator gets SIGTERM first
// and SIGKILL only if it outlives five seconds.
World::~World() {
  for (auto& d : daemons_) {
    d->signal(SIGKILL);
    (void)d->wait(5s);
  }
  killForwarder();
  if (portal_) {
    portal_->signal(SIGTERM);  // lets it remove its temporary files
    if (!portal_->wait(5s)) portal_->signal(SIGKILL);
    (void)portal_->wait(5s);
  }
}

// Emplacing over a running simulator destroys the old SandboxProcess, whose destructor kills it; a
// start that never prints the ready line within 60 s throws with its standard error.
void World::startPortal() {
  const std::string dir = kPortalDir;
  portal_.emplace(sb.start({MOVRALIN_PORTAL_SIM_BINARY, "--state", dir + "/state.json", "--keys", dir + "/keys"}));
  if (!portal_->waitForOutput("portal-sim: ready", 60s)) {
    throw std::runtime_error("portal simulator did not start: " + portal_->err());
  }
}

// Needs a running simulator; anything but exit code 0 within ten seconds throws and leaves portal_
// set, so the destructor still stops it.
void World::stopPortal() {
  portal_->signal(SIGTERM);
  if (exitCode(portal_->wait(10s)) != 0) throw std::runtime_error("portal simulator did not stop");
  portal_.reset();
}

void World::portalPatch(const std::string& mergePatch) {
  HttpReply r = httpRequest("POST", "http://127.0.0.1:9080/admin/state", mergePatch, "application/json");
  // Any status other than 200, including -1 for no answer, throws with status, body and curl error
  // text.
  if (r.status != 200) throw std::runtime_error("portal patch: " + std::to_string(r.status) + " " + r.body + r.error);
}

nlohmann::json World::portalState() {
  HttpReply r = httpRequest("GET", "http://127.0.0.1:9080/admin/state");
  // A non-200 answer gives a null json; an answer that does not parse throws from parse.
  return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
}

std::vector<std::string> World::portalEndpoints() {
  std::vector<std::string> out;
  HttpReply r = httpRequest("GET", "http://127.0.0.1:9080/admin/requests");
  if (r.status != 200) return out;
  for (const auto& e : nlohmann::json::parse(r.body)) {
    std::string path = e.value("path", "");
    // "/api/box/getbox" becomes "box/getbox"; any other path only loses its leading slash.
    out.push_back(path.rfind("/api/", 0) == 0 ? path.substr(5) : path.substr(1));
  }
  return out;
}

SandboxProcess& World::startDaemon(const std::vector<std::string>& args) {
  std::vector<std::string> argv{sandboxDaemon()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Held by unique_ptr, so references handed out stay valid when later starts grow the vector;
  // daemon() gives the newest.
  daemons_.push_back(std::make_unique<SandboxProcess>(sb.start(argv)));
  return *daemons_.back();
}

HttpReply World::api(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& contentType) {
  return httpRequest(method, "http://127.0.0.1:8008" + path, body, contentType);
}

nlohmann::json World::status() {
  HttpReply r = api("GET", "/api/status", "", "");
  if (r.status != 200) return nullptr;
  // Parsing without exceptions yields a discarded value on bad JSON, which the is_object() checks
  // in the waiters reject.
  return nlohmann::json::parse(r.body, nullptr, false);
}

bool World::waitForStatus(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        nlohmann::json s = status();
        return s.is_object() && pred(s);
      },
      timeout);
}

bool World::waitProtected(std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        nlohmann::json s = status();
        return s.is_object() && s.value("disableReason", 0) == 1 && s.value("active", false) &&
               resolv().find("nameserver 127.0.0.1") != std::string::npos && forwarderRunning();
      },
      timeout);
}

bool World::waitUnprotected(int reason, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        nlohmann::json s = status();
        // A missing "active" counts as true here, so the status must say false explicitly.
        return s.is_object() && s.value("disableReason", 0) == reason && !s.value("active", true) &&
               resolv().find("nameserver 127.0.0.1") == std::string::npos && !forwarderRunning();
      },
      timeout);
}

std::string World::resolv() const { return readFileOrEmpty(sb.path("etc/resolv.conf")); }
std::string World::file(const std::string& rel) const { return readFileOrEmpty(sb.path(rel)); }

namespace {

// The pid in the helper's pid file when that process is a running dnsmasq.
std::optional<pid_t> forwarderPid(const std::string& pidFile) {
  std::string text = readFileOrEmpty(pidFile);
  if (text.empty()) return std::nullopt;
  // atol stops at the trailing newline; unreadable text gives 0, which the next line rejects.
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  // The comm check keeps a reused pid belonging to another process from counting as the forwarder.
  if (readFileOrEmpty(proc + "/comm") != "dnsmasq\n") return std::nullopt;
  // An exited forwarder waits as a zombie until its new parent reaps it.
  std::string stat = readFileOrEmpty(proc + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return std::nullopt;
  return pid;
}

}  // namespace

bool World::forwarderRunning() const { return forwarderPid(sb.path("support/.forwarder.pid")).has_value(); }

void World::killForwarder() const {
  if (auto pid = forwarderPid(sb.path("support/.forwarder.pid"))) {
    ::kill(*pid, SIGKILL);
    // Waits up to five seconds for the pid to be gone or a zombie; the result is not checked.
    waitUntil([&] { return !forwarderRunning(); }, 5s);
  }
}

Result<std::vector<std::string>> World::lookup(const std::string& name, const std::string& server) const {
  Settings s;
  // The test's DNS servers listen on port 53.
  s.dnsPort = 53;
  return app::resolve(name, server, s);
}

bool World::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so a condition already true returns true even
  // with a zero timeout; with 250 ms it is checked near 0, 100, 200 and 300 ms before giving
  // false.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace movralin::testkit
