#include "kit/app_fixture.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace movralin::testkit {

namespace {

// Stand-ins for the host-name and user-name tools, made once per run.
const TempDir& toolsDir() {
  static const TempDir tools;  // removed at exit
  static const bool made = [] {
    tools.script("scutil", "echo test-host\n");
    tools.script("id", "echo test-user\n");
    return true;
  }();
  (void)made;
  return tools;
}

}  // namespace

Settings testSettings(const TempDir& dir) {
  using namespace std::chrono_literals;
  Settings s;
  s.supportDir = dir.path() + "/";
  s.resolvConf = dir.file("resolv.conf");
  s.watchedResolvConf = dir.file("resolv.conf");
  s.updateDir = dir.file("update");
  s.appResources = dir.path() + "/app/";
  s.helperPath = dir.file("helper");
  s.envProgram = "/usr/bin/env";
  s.scutilProgram = toolsDir().file("scutil");
  s.idProgram = toolsDir().file("id");
  s.installerProgram = dir.file("bin/installer");
  s.listenAddress = "127.0.0.1:0";
  s.portalAddress = "https://127.0.0.1:9";  // discard port: nothing listens
  s.caFile = "";
  s.boxReplyKey = "0123456789abcdef";
  s.boxReplyIV = "fedcba9876543210";
  s.probeDomain = "probe.test";
  s.checkPages = {};
  s.publicResolvers = {};
  s.fallbackResolvers = "192.0.2.1 192.0.2.2";
  s.dnsPort = 9;
  s.packageSigner = "Test Signer";
  s.packageTrust = dir.file("trust.pem");
  s.checkPeriod = 1h;
  s.heartbeatPeriod = 1h;
  s.infoPeriod = 1h;
  s.updatePeriod = 1h;
  s.portalTimeout = 2s;
  s.updateVersionTimeout = 2s;
  s.updateDownloadTimeout = 5s;
  s.resolveConnectTimeout = 200ms;
  s.resolveDeadline = 500ms;
  s.checkConnDnsTimeout = 200ms;
  s.checkConnTimeout = 500ms;
  s.connectivityWaitUnit = 1ms;
  s.disableRecheckWait = 1ms;
  s.watcherDelay = 1h;  // a watcher test sets its own
  s.listenRetry = 50ms;
  s.passwordFirstGap = 10ms;
  s.passwordMaxGap = 40ms;
  s.passwordQuiet = 500ms;
  return s;
}

Result<TestApp> makeApp(const TempDir& dir, std::optional<Settings> settings) {
  auto [logger, sink] = captureLogger();
  Settings s = settings ? *settings : testSettings(dir);
  auto a = app::App::NewApp(dir.path() + "/", s, std::move(logger));
  if (!a) return fail(a.error());
  return TestApp{std::move(*a), sink};
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace movralin::testkit
