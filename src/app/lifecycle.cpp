
/*
 * Builds the App, starts and stops its periodic tasks and control API, and tears it down. NewApp
 * loads the saved record first and fails without it, adds the host and user names, then builds the
 * portal client, the password throttle and the HTTP server whose routes call back into the App.
 * Start opens the control API or falls back to a retry thread, then schedules the four tasks and
 * registers once. Shutdown and the destructor stop the tasks and the retry thread before the
 * server. The closing flag under lifeMu ends sleepFor waits early during teardown.
 */
#include <cstdio>
#include <cstdlib>

#include "api/client.h"
#include "app/app.h"
#include "app/host_facts.h"
#include "http/server.h"
#include "platform/watcher.h"

namespace movralin::app {

Result<std::unique_ptr<App>> App::NewApp(const std::string& dir, Settings settings,
                                         std::unique_ptr<log::Logger> logger) {
  std::unique_ptr<App> a(new App());
  a->settings = std::move(settings);
  a->confDir = dir;
  a->logger = logger ? std::move(logger) : log::NewLogger(log::kDebug);
  a->confPath = dir + "/Config.json";
  // conf is only set by loadConfig, and the update below and the portal client both use it, so
  // this must come first.
  if (auto r = a->loadConfig(); !r) return fail(r.error());

  auto host = getLocalHostname(a->settings);
  if (!host) a->logger->Errorf("Cannot read hostname: %s", host.error().text);
  auto user = getLoggedInUserName(a->settings);
  if (!user) a->logger->Errorf("Cannot read current user: %s", user.error().text);
  // A failed look-up stores an empty string; it is logged above and does not stop the App.
  a->conf->update([&](api::Config& c) {
    c.Hostname = host.value_or("");
    c.User = user.value_or("");
  });
  a->cli = api::NewClient(a->conf, a->settings);
  PasswordThrottle::Limits limits;
  limits.firstGap = a->settings.passwordFirstGap;
  limits.maxGap = a->settings.passwordMaxGap;
  limits.quiet = a->settings.passwordQuiet;
  a->passwordThrottle = std::make_unique<PasswordThrottle>(limits);

  // The control API's server: compression, then CORS, then the routes.
  http::Config cfg;
  // The error handler reaches the App through a plain pointer. restApp is a member of the App and
  // is destroyed with it.
  App* self = a.get();
  cfg.errorHandler = [self](http::Context& c, const Error& e) { return self->handleAPIError(c, e); };
  a->restApp = std::make_unique<http::Server>(std::move(cfg));
  a->restApp->use(http::compression());
  a->restApp->use(http::cors());
  http::Group api = a->restApp->group("/api");
  a->routes(api);

  a->disabledBy = DisableReasonNone;
  return a;
}

App::~App() {
  {
    std::lock_guard lock(lifeMu);
    // closing is set before the timers stop, so a task waiting in sleepFor wakes and returns false
    // at once.
    closing = true;
  }
  lifeCv.notify_all();
  checkTimer.stop();
  heartbeatTimer.stop();
  sendInfoTimer.stop();
  updateTimer.stop();
  stopListenerRetry();
  if (restApp) (void)restApp->shutdown();
  // Watcher tasks: close the watcher they may wait on and join them. A task
  // that was already running a check may make a new watcher; repeat until
  // none is left.
  while (true) {
    {
      std::lock_guard lock(edMutex);
      // Closing the watcher lets a task waiting on it return. That task may then run a check that
      // makes a new watcher, which is why this step repeats until no task is left.
      if (watcher) watcher->close();
    }
    std::vector<WatcherTask> tasks;
    {
      std::lock_guard lock(watcherTasksMu);
      // The list is swapped out so the joins below run without holding watcherTasksMu.
      tasks.swap(watcherTasks);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.thread.join();
  }
}

void App::rebuildClientForTest() { cli = api::NewClient(conf, settings); }

std::shared_ptr<platform::FileWatcher> App::watcherForTest() {
  std::lock_guard lock(edMutex);
  return watcher;
}

std::size_t App::runningWatcherTasksForTest() {
  std::lock_guard lock(watcherTasksMu);
  std::size_t n = 0;
  // Counts only tasks whose done flag is not yet set; finished tasks still in the list are not
  // counted.
  for (const auto& t : watcherTasks) n += t.done->load() ? 0 : 1;
  return n;
}

bool App::tasksActiveForTest() const {
  return checkTimer.active() || heartbeatTimer.active() || sendInfoTimer.active() || updateTimer.active();
}

bool App::sleepFor(Duration d) {
  std::unique_lock lock(lifeMu);
  // wait_for with a predicate returns true once closing is set, so this returns false on closing
  // and true after the full d.
  return !lifeCv.wait_for(lock, d, [&] { return closing; });
}

std::chrono::system_clock::time_point App::lastSyncTime() const {
  std::int64_t ns = lastSyncNs.load();
  // Unset gives a default time_point; lastSyncSet tells that apart from a real time.
  if (ns == kNoSync) return std::chrono::system_clock::time_point{};
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))};
}

void App::setLastSync(std::chrono::system_clock::time_point t) {
  // The time is kept as one atomic count of nanoseconds, so readers and writers need no lock.
  lastSyncNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<void> App::Start() {
  logger->Info("Starting..");
  if (auto r = restApp->listen(settings.listenAddress); !r) {
    // Another program may hold the port (any user can take it first).
    // Protection does not wait for the control API: the tasks start, and
    // the port is tried again until it is ours.
    logger->Errorf("Cannot open the control API, will retry: %s", r.error().text);
    startListenerRetry();
  }
  checkTimer = schedule([this] { return checkState(); }, settings.checkPeriod);
  heartbeatTimer = schedule([this] { return Alive(); }, settings.heartbeatPeriod);
  sendInfoTimer = schedule([this] { return SendStatus(); }, settings.infoPeriod);
  updateTimer = schedule([this] { return Update(); }, settings.updatePeriod);
  // A failed registration is only logged: Start still succeeds, and the tasks scheduled above keep
  // running.
  if (auto r = Register(); !r) logger->Errorf("Registration failed: %s", r.error().text);
  return {};
}

Result<void> App::Shutdown() {
  logger->Info("Shutting down..");
  checkTimer.stop();
  heartbeatTimer.stop();
  sendInfoTimer.stop();
  updateTimer.stop();
  stopListenerRetry();
  return restApp->shutdown();
}

void App::startListenerRetry() {
  listenerRetry = std::thread([this] {
    std::unique_lock lock(listenerMu);
    // The predicate returns true once listenerStop is set, which ends the loop. A plain time-out
    // returns false and leads to one more listen attempt.
    while (!listenerCv.wait_for(lock, settings.listenRetry, [&] { return listenerStop; })) {
      if (restApp->listen(settings.listenAddress)) {
        logger->Infof("Control API listening on %s", settings.listenAddress);
        return;
      }
    }
  });
}

void App::stopListenerRetry() {
  {
    std::lock_guard lock(listenerMu);
    listenerStop = true;
  }
  listenerCv.notify_all();
  // The joinable check covers a Start that listened at once and never made the thread, and a
  // second call after the thread was joined.
  if (listenerRetry.joinable()) listenerRetry.join();
}

}  // namespace movralin::app
