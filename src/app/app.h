// The daemon's one state object and every operation on it. The operations
// live in one file per concern (lifecycle.cpp, config_file.cpp,
// registration.cpp, state_check.cpp, protection.cpp, corefile.cpp,
// probes.cpp, api_handlers.cpp, update.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/config.h"
#include "app/password_throttle.h"
#include "app/probes.h"
#include "app/schedule.h"
#include "core/error.h"
#include "core/single_flight.h"
#include "log/log.h"
#include "settings.h"

namespace movralin::api {
class Client;
}
namespace movralin::http {
class Server;
class Context;
class Group;
}  // namespace movralin::http
namespace movralin::platform {
class FileWatcher;
}

namespace movralin::app {

// Why protection is off; DisableReasonNone means on (or wanted on).
enum DisableReason : std::int64_t {
  DisableReasonNone = 1,
  DisableReasonUser = 2,
  DisableReasonPortal = 3,
  DisableReasonLocalNetwork = 4,
  DisableReasonNoInternet = 5,
  DisableReasonResolversDown = 6,
  DisableReasonRevert = 7,
};

// The changed flag of a configuration sync and its error, if any (both may
// be set: a failed save after a change).
struct FetchResult {
  bool changed = false;
  std::optional<Error> error;
};

// The status document's "lastSync": "02 Jan 06 15:04 MST" in the local zone;
// "01 Jan 01 00:00 UTC" for the zero time.
std::string formatLastSync(bool set, std::chrono::system_clock::time_point t);

class App {
 public:
  // Builds the App for the support directory `dir` (with its trailing slash).
  // `logger` replaces the App's own logger of level -4 (tests).
  static Result<std::unique_ptr<App>> NewApp(const std::string& dir, Settings settings = Settings::defaults(),
                                             std::unique_ptr<log::Logger> logger = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle. Start never fails: a control API port held by another
  // program is tried again while protection runs.
  Result<void> Start();
  Result<void> Shutdown();

  // Configuration file.
  Result<void> loadConfig();
  Result<void> saveConf();

  // Portal: registration, sync, heartbeat, information report.
  Result<void> Register();
  FetchResult FetchConfig();
  Result<void> Alive();
  Result<void> SendStatus();

  // State check and the switching procedures.
  Result<void> checkState();
  // The decision; an error (with `local` set) when a probe could not run
  // here, which decides nothing.
  Result<DisableReason> mustDisable();
  Result<void> Enable(bool force);
  Result<void> Disable(DisableReason reason);

  // Forwarder configuration.
  Result<void> writeCorefile();
  std::string getOrigServers();

  // Probes. A false answer with `*local` set: some look-up could not run here.
  bool isInLocalNet(LocalFailure* local = nullptr);
  bool isMovralinWorking(int count, LocalFailure* local = nullptr);
  Result<bool> IsActive();

  // Self-update.
  Result<void> Update();
  // Concurrent callers for the same address share one request in flight.
  Result<std::string> getNextVersion();
  Result<void> downloadUpdatePackage(const std::string& version, const std::string& path);

  // Control API.
  void routes(http::Group& group);
  Result<void> enable(http::Context& c);
  Result<void> disable(http::Context& c);
  Result<void> status(http::Context& c);
  Result<void> handleAPIError(http::Context& c, const Error& err);

  // lastSync as a point in time; the zero time (year 1) until set.
  bool lastSyncSet() const { return lastSyncNs.load() != kNoSync; }
  std::chrono::system_clock::time_point lastSyncTime() const;
  void setLastSync(std::chrono::system_clock::time_point t);

  // --- State that the procedures, the control API and the tasks share: the
  // record (with its own lock) and atomics.
  std::shared_ptr<api::SharedConfig> conf;
  std::atomic<std::int64_t> disabledBy{DisableReasonNone};
  std::atomic<bool> enabling{false};
  std::atomic<bool> disabling{false};
  std::atomic<bool> serverActive{false};
  std::atomic<std::uint64_t> checkStatusCnt{0};

  // --- For tests only.
  // The settings in force; a change applies to what reads them next (the
  // portal client takes its own at NewApp: rebuildClientForTest).
  Settings& settingsForTest() { return settings; }
  void rebuildClientForTest();
  // The control API's server (tests listen on a port of their own).
  http::Server& controlApiForTest() { return *restApp; }
  // The watcher on the resolver file (null when there is none) and the
  // watcher tasks that have not ended yet.
  std::shared_ptr<platform::FileWatcher> watcherForTest();
  std::size_t runningWatcherTasksForTest();
  // Whether any of the four periodic tasks still runs.
  bool tasksActiveForTest() const;
  // Moves where the record is saved and the support directory (tests make
  // writes fail).
  void setConfigPathForTest(std::string path) { confPath = std::move(path); }
  void setSupportDirForTest(std::string dir) { confDir = std::move(dir); }
  // Status requests waiting for the version request in flight to `url`.
  std::size_t versionRequestWaitersForTest(const std::string& url) const { return versionFetches.waiting(url); }

 private:
  App() = default;

  // The helper script run through the command runner with one argument: its
  // exit status, -1 for a signal, or the runner's error.
  Result<int> runHelper(const char* arg);
  Result<void> watchResolvConf();
  std::string forwarderValue(std::string_view what, const std::string& value);
  std::vector<std::string> forwarderWords(std::string_view what, const std::vector<std::string>& values);
  void warnLocalNetEntry(const std::string& list, const std::string& entry);  // once per list and entry
  bool rightPassword(const std::string& pass, const std::string& digest);

  // Watcher tasks, one per watcher made; joined when they have ended or when
  // the App goes away (closing a watcher never waits for its task).
  void startWatcherTask(std::shared_ptr<platform::FileWatcher> w);
  void runWatcherTask(platform::FileWatcher& w);

  // Tries the control API's port again every settings.listenRetry while
  // another program holds it; stopped by Shutdown.
  void startListenerRetry();
  void stopListenerRetry();

  // Sleeps for d unless the App is closing; false when it is.
  bool sleepFor(Duration d);

  Settings settings;
  std::unique_ptr<log::Logger> logger;
  std::unique_ptr<api::Client> cli;
  std::string confDir;
  std::string confPath;
  std::unique_ptr<http::Server> restApp;
  StopHandle checkTimer;
  StopHandle heartbeatTimer;
  StopHandle sendInfoTimer;
  StopHandle updateTimer;
  SingleFlight<std::string, Result<std::string>> versionFetches;  // by address
  static constexpr std::int64_t kNoSync = INT64_MIN;
  std::atomic<std::int64_t> lastSyncNs{kNoSync};  // Unix nanoseconds
  // A registration's sync changed the record: the next state check counts
  // it as a change of its own.
  std::atomic<bool> configChangePending{false};

  // The procedure locks keep their roles and order: checkMutex before
  // registerMutex or edMutex, never the last two together.
  std::mutex checkMutex;
  std::mutex registerMutex;
  std::mutex edMutex;
  std::shared_ptr<platform::FileWatcher> watcher;  // guarded by edMutex
  std::mutex saveMutex;                            // saves never interleave in the file

  std::unique_ptr<PasswordThrottle> passwordThrottle;  // disable passwords, across all connections
  std::mutex localNetWarnMu;
  std::set<std::string> localNetWarned;  // guarded by localNetWarnMu

  struct WatcherTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex watcherTasksMu;
  std::vector<WatcherTask> watcherTasks;  // guarded by watcherTasksMu

  std::thread listenerRetry;
  std::mutex listenerMu;
  std::condition_variable listenerCv;
  bool listenerStop = false;  // guarded by listenerMu

  // Set when the App is being torn down: waits end early, no new checks run.
  std::mutex lifeMu;
  std::condition_variable lifeCv;
  bool closing = false;  // guarded by lifeMu
};

}  // namespace movralin::app
