#include "fuzz/fuzz_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "log/log.h"
#include "platform/files.h"
#include "ul/native.h"

namespace movralin::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SHA-256 of "secret": the disable password of the fuzzing App.
constexpr const char* kSecretDigest = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";

class DropLines : public log::LineSink {
 public:
  void write(std::string_view) override {}
};

void dropRecord(std::uint8_t, ul::os_log_t, const char*) {}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz: cannot make the App: %s\n", what.c_str());
  std::abort();
}

void put(const std::string& path, const std::string& content, mode_t mode) {
  if (auto r = platform::writeFileAtomic(path, content, mode); !r) die(r.error().text);
}

std::string& dirPath() {
  static std::string dir;
  return dir;
}

void removeDir() {
  std::error_code ignored;
  if (!dirPath().empty()) fs::remove_all(dirPath(), ignored);
}

app::App* make() {
  std::string tmpl = (fs::temp_directory_path() / "movralin-fuzz-app-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  dirPath() = tmpl + "/";
  std::atexit(removeDir);
  const std::string dir = dirPath();

  put(dir + "Config.json",
      std::string(R"({"group_a":"agent-1","group_s":"S1","group_k":"K1","dnsservers":"127.0.0.1",)") +
          R"("is_smartcache_enabled":1,"d_p":")" + kSecretDigest + R"("})",
      0600);
  put(dir + "resolv.conf", "nameserver 127.0.0.2\n", 0644);
  put(dir + ".orig", "127.0.0.3 127.0.0.4\n", 0644);
  put(dir + "helper", "#!/bin/sh\nexit 0\n", 0755);
  put(dir + "scutil", "#!/bin/sh\necho fuzz-host\n", 0755);
  put(dir + "id", "#!/bin/sh\necho fuzz-user\n", 0755);

  Settings s;
  s.supportDir = dir;
  s.resolvConf = dir + "resolv.conf";
  s.watchedResolvConf = dir + "resolv.conf";
  s.updateDir = dir + "update";
  s.appResources = dir + "app/";
  s.helperPath = dir + "helper";
  s.envProgram = "/usr/bin/env";
  s.scutilProgram = dir + "scutil";
  s.idProgram = dir + "id";
  s.installerProgram = dir + "installer";
  s.listenAddress = "127.0.0.1:0";          // never listens: requests come through serveBytes
  s.portalAddress = "https://127.0.0.1:9";  // the discard port: nothing listens
  s.caFile = "";
  s.boxReplyKey = "0123456789abcdef";
  s.boxReplyIV = "fedcba9876543210";
  s.probeDomain = "probe.test";
  s.checkPages = {};
  s.publicResolvers = {};
  s.fallbackResolvers = "127.0.0.5 127.0.0.6";
  s.dnsPort = 9;
  s.packageSigner = "Fuzz Signer";
  s.packageTrust = dir + "trust.pem";
  s.checkPeriod = 1h;  // the App is never started: no task runs
  s.heartbeatPeriod = 1h;
  s.infoPeriod = 1h;
  s.updatePeriod = 1h;
  s.portalTimeout = 200ms;
  s.updateVersionTimeout = 200ms;
  s.updateDownloadTimeout = 200ms;
  s.resolveConnectTimeout = 50ms;
  s.resolveDeadline = 100ms;
  s.checkConnDnsTimeout = 50ms;
  s.checkConnTimeout = 100ms;
  s.connectivityWaitUnit = 0ms;
  s.disableRecheckWait = 0ms;
  s.watcherDelay = 1h;  // nothing changes the resolver file
  s.listenRetry = 1h;
  s.passwordFirstGap = 1ms;
  s.passwordMaxGap = 1ms;
  s.passwordQuiet = 10ms;

  ul::replaceShimForTesting(dropRecord);
  auto a = app::App::NewApp(dir, s, log::NewLogger(log::kDebug, std::make_shared<DropLines>()));
  if (!a) die(a.error().text);
  return a->release();  // lives as long as the process
}

}  // namespace

app::App& fuzzApp() {
  static app::App* app = make();
  return *app;
}

const std::string& fuzzAppDir() {
  fuzzApp();
  return dirPath();
}

}  // namespace movralin::fuzz
