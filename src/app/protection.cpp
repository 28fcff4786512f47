// Switching protection on and off through the helper script, and the watch
// on the system's resolver file.
#include "app/app.h"
#include "app/command.h"
#include "app/probes.h"
#include "platform/watcher.h"

namespace movralin::app {
namespace {

// Sets a flag for the lifetime of a scope.
class FlagScope {
 public:
  explicit FlagScope(std::atomic<bool>& f) : f_(f) { f_ = true; }
  ~FlagScope() { f_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  std::atomic<bool>& f_;
};

}  // namespace

Result<int> App::runHelper(const char* arg) { return shell(settings.envProgram, {settings.helperPath, arg}); }

Result<void> App::Enable(bool force) {
  std::lock_guard lock(edMutex);
  if (disabledBy == DisableReasonNone && !force) return {};

  logger->Info("Enabling..");
  FlagScope flag(enabling);

  if (disabledBy == DisableReasonUser) {
    conf->update([](api::Config& c) { c.IsUserDisabled = 0; });
    if (auto r = saveConf(); !r) {
      logger->Error("Cannot save config file");
      return r;
    }
  }

  auto save = runHelper("--save");
  if (!save || *save != 0) return fail("helper script --save failed");

  if (auto r = writeCorefile(); !r) {
    logger->Error("Cannot save config file");
    return r;
  }

  if (watcher) watcher->close();

  auto set = runHelper("--set");
  if (!set || *set != 0) return fail("helper script --set failed");

  if (auto r = watchResolvConf(); !r) logger->Error("Cannot create new watcher");

  disabledBy = DisableReasonNone;
  serverActive = IsActive().value_or(false);
  return {};
}

Result<void> App::Disable(DisableReason reason) {
  std::lock_guard lock(edMutex);
  logger->Info("Disabling..");
  FlagScope flag(disabling);

  if (reason == DisableReasonUser) {
    conf->update([](api::Config& c) { c.IsUserDisabled = 1; });
    if (auto r = saveConf(); !r) {
      logger->Error("Cannot save config file");
      return r;
    }
  }

  if (disabledBy != DisableReasonNone) return {};

  if (watcher) watcher->close();

  auto reset = runHelper("--reset");
  if (!reset) return fail(reset.error());
  if (*reset != 0) return fail("helper script failed");

  for (int pass = 0; pass < 3; ++pass) {
    sleepFor(settings.disableRecheckWait);
    auto named = checkResolvConf(settings);
    if (!named || !*named) break;
    logger->Debug("Invalid resolv.conf after disable, fixing..");
    sleepFor(settings.disableRecheckWait);
    (void)runHelper("--reset");
  }

  (void)watchResolvConf();

  disabledBy = reason;
  serverActive = false;
  return {};
}

Result<void> App::watchResolvConf() {
  watcher.reset();
  auto w = platform::FileWatcher::create();
  if (!w) return fail(w.error());
  startWatcherTask(*w);
  if (auto r = (*w)->add(settings.watchedResolvConf); !r) {
    (*w)->close();  // the refused watcher is not used again; its task ends
    return r;
  }
  watcher = *w;
  return {};
}

void App::startWatcherTask(std::shared_ptr<platform::FileWatcher> w) {
  std::lock_guard lock(watcherTasksMu);
  // Forget the tasks that have ended.
  for (auto it = watcherTasks.begin(); it != watcherTasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = watcherTasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, w = std::move(w), done] {
    runWatcherTask(*w);
    *done = true;
  });
  watcherTasks.push_back(WatcherTask{std::move(t), done});
}

void App::runWatcherTask(platform::FileWatcher& w) {
  using Kind = platform::FileWatcher::Kind;
  while (true) {
    auto ev = w.next();
    if (!ev) return;     // closed
    if (!*ev) continue;  // an error: wait for the next event
    Kind k = (*ev)->kind;
    if (k != Kind::Create && k != Kind::Write && k != Kind::Remove) continue;
    logger->Info("System DNS configuration change detected");
    if (!sleepFor(settings.watcherDelay)) return;  // the App is going away
    (void)checkState();
    return;
  }
}

}  // namespace movralin::app
