// The control API of a real App, served on 127.0.0.1 for load tests, with
// nothing of protection running: a temporary support directory, a helper
// script that does nothing, and the portal and update server played by the
// test kit's HTTPS fake on loopback. No periodic task is started.
//
//   movralin-bench-api-server --port-file PATH [--stats-file PATH]
//                             [--log PATH] [--next-version TEXT]
//
// The bound port is written to --port-file (by rename, so a reader never sees
// a partial file). SIGUSR1 writes to --stats-file "version_requests N", the
// number of version.txt requests the fake update server has answered (does
// every status call really reach the server?), and
// "update_server_connections N", the connections it has accepted (are they
// reused?).
// SIGINT or SIGTERM stops the server gracefully.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "http/server.h"
#include "kit/app_fixture.h"
#include "kit/fake_portal.h"
#include "kit/temp_dir.h"
#include "log/log.h"
#include "ul/native.h"

namespace movralin::bench {
namespace {

struct Options {
  std::string portFile;
  std::string statsFile;
  std::string logFile = "/dev/null";
  std::string nextVersion = "2.2.4";
};

void usage() {
  std::fprintf(stderr,
               "usage: movralin-bench-api-server --port-file PATH [--stats-file PATH] [--log PATH] "
               "[--next-version TEXT]\n");
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--port-file") {
      o.portFile = v;
    } else if (a == "--stats-file") {
      o.statsFile = v;
    } else if (a == "--log") {
      o.logFile = v;
    } else if (a == "--next-version") {
      o.nextVersion = v;
    } else {
      return false;
    }
  }
  return !o.portFile.empty();
}

bool writeFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The test settings (every path inside `dir`, every peer on loopback) with a
// helper script that does nothing: protection stays as it is.
Settings benchSettings(const testkit::TempDir& dir) {
  Settings s = testkit::testSettings(dir);
  dir.write("resolv.conf", "nameserver 192.0.2.53\n");
  s.helperPath = dir.script("helper", "exit 0\n");
  return s;
}

// Records meant for the system log are dropped: a load run would otherwise
// put hundreds of thousands of lines into the machine's log.
void dropSystemLogRecord(uint8_t, ul::os_log_t, const char*) {}

int run(const Options& o) {
  testkit::TempDir dir;
  testkit::FakePortal portal;

  std::atomic<std::uint64_t> versionRequests{0};
  const std::string versionBody = o.nextVersion + "\n";
  portal.server().on("GET", "/download/mac/version.txt", [&](const testkit::RecordedRequest&) {
    versionRequests.fetch_add(1, std::memory_order_relaxed);
    testkit::Answer answer;
    answer.body = versionBody;
    return answer;
  });

  Settings s = portal.settings(benchSettings(dir));
  dir.write("Config.json", R"({"group_a":"AGENT-SERIAL-1","is_smartcache_enabled":1})", 0600);

  int logFd = ::open(o.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", o.logFile.c_str(), std::strerror(errno));
    return 1;
  }
  ul::replaceShimForTesting(dropSystemLogRecord);
  auto made = app::App::NewApp(dir.path() + "/", s, log::NewLogger(log::kDebug, std::make_shared<log::FdSink>(logFd)));
  if (!made) {
    std::fprintf(stderr, "NewApp: %s\n", made.error().text.c_str());
    return 1;
  }
  std::unique_ptr<app::App> a = std::move(*made);
  // As after the first state check that wanted protection: status answers
  // from the App's fields and does not probe DNS itself.
  a->checkStatusCnt = 1;
  a->serverActive = true;

  if (auto r = a->controlApiForTest().listen(s.listenAddress); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().text.c_str());
    return 1;
  }

  // The fake records every request; forget them now and then so a long run
  // does not grow without bound.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread janitor([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; })) portal.clearRequests();
  });

  int status = 0;
  if (!writeFileAtomically(o.portFile, std::to_string(a->controlApiForTest().port()) + "\n")) {
    std::fprintf(stderr, "cannot write %s\n", o.portFile.c_str());
    status = 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  while (status == 0) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || sig != SIGUSR1) break;
    if (!o.statsFile.empty()) {
      (void)writeFileAtomically(o.statsFile, "version_requests " + std::to_string(versionRequests.load()) + "\n" +
                                                 "update_server_connections " +
                                                 std::to_string(portal.connectionCount()) + "\n");
    }
  }

  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  janitor.join();
  (void)a->controlApiForTest().shutdown();
  a.reset();
  ::close(logFd);
  return status;
}

}  // namespace
}  // namespace movralin::bench

int main(int argc, char** argv) {
  movralin::bench::Options o;
  if (!movralin::bench::parseArgs(argc, argv, o)) {
    movralin::bench::usage();
    return 2;
  }
  // Every thread made from here on inherits the mask; main takes the signals
  // with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // as in the daemon: a write to a closed peer is an error
  try {
    return movralin::bench::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api server: %s\n", e.what());
    return 1;
  }
}
