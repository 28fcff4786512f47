// The daemon's entry point.
#include <string>

#include "app/app.h"
#include "app/command.h"
#include "app/host_facts.h"
#include "core/version.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/signals.h"
#include "settings.h"

using namespace movralin;

namespace {

// Set when LeakSanitizer is linked in (on its own or with AddressSanitizer):
// the leak check that a normal exit runs, which _exit skips.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

[[noreturn]] void die(const std::string& text) {
  platform::writeToDescriptor(platform::kStandardError, text + "\n");
  platform::exitNow(2);
}

}  // namespace

int main(int argc, char** argv) {
  platform::blockStopSignals();
  platform::rememberStartDirectory();

  Settings settings = Settings::defaults();
  auto appDir = app::getAppPath(settings.appResources);
  if (!appDir) die(appDir.error().text);
  settings.helperPath = *appDir + "/helper";

  auto logger = log::NewLogger(log::kDebug);
  logger->Infof("Starting the daemon (v%s)..", kVersion);
  if (!app::isRoot()) {
    logger->Error("Must run as root");
    return 1;
  }

  // One daemon per support directory, before anything runs (--revert too:
  // it would fight a running daemon's state checks).
  auto lock = platform::InstanceLock::acquire(settings.supportDir + "/.lock");
  if (!lock) {
    logger->Errorf("Cannot start the daemon: %s", lock.error().text);
    die(lock.error().text);
  }
  // Connections, probes and children all need descriptors: take what the
  // system allows.
  if (auto r = platform::raiseDescriptorLimit(); !r)
    logger->Errorf("Cannot raise the descriptor limit: %s", r.error().text);

  auto a = app::App::NewApp(settings.supportDir, settings);
  if (!a) {
    logger->Errorf("Cannot load the app %s", a.error().text);
    die(a.error().text);
  }
  app::App& daemon = **a;

  if (argc == 2 && std::string(argv[1]) == "--revert") {
    (void)daemon.Disable(app::DisableReasonRevert);
    platform::exitNow(0);
  }

  (void)daemon.Start();
  platform::waitForStopSignal();
  (void)daemon.Shutdown();
  // Threads that the App does not join (a watcher's pending check) must not
  // hold the exit up.
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) platform::exitNow(23);
  platform::exitNow(0);
}
