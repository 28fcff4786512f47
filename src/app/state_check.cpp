// The state check: registration if needed, configuration sync, the decision
// whether protection must be on, and the switch to match it.
#include "app/app.h"
#include "app/probes.h"

namespace movralin::app {

// A probe that could not run here (no descriptor, no memory) answers no
// without having asked anybody: that no decides nothing.
Result<DisableReason> App::mustDisable() {
  const api::Config c = conf->snapshot();
  if (c.IsDisabled == 1) return DisableReasonPortal;
  if (c.IsUserDisabled == 1) return DisableReasonUser;

  LocalFailure local;
  logger->Debug("Checking local net");
  if (isInLocalNet(&local)) return DisableReasonLocalNetwork;
  if (local) return fail(*local);

  logger->Debug("Checking internet connection");
  // The waits between attempts end early when the App goes away.
  if (!connected(
          3, settings, [this](Duration d) { return sleepFor(d); }, &local)) {
    if (local) return fail(*local);
    return DisableReasonNoInternet;
  }

  logger->Debug("Checking DNS servers");
  if (isMovralinWorking(3, &local)) return DisableReasonNone;
  if (local) return fail(*local);
  return DisableReasonResolversDown;
}

Result<void> App::checkState() {
  std::lock_guard lock(checkMutex);
  logger->Debug("Status check");

  if (conf->read([](const api::Config& c) { return c.GroupA.empty(); })) {
    logger->Debug("No agent serial found, will register..");
    if (auto r = Register(); !r) {
      logger->Error("Registration failed");
      logger->Debug(r.error().text);
      return r;
    }
  }

  FetchResult fetched = FetchConfig();
  if (fetched.error) {
    logger->Error("Config fetching failed");
    logger->Debug(fetched.error->text);
  }
  // A change that a registration's sync made counts as well.
  const bool changed = configChangePending.exchange(false) || fetched.changed;
  if (changed) logger->Info("Config change detected");

  logger->Debug("Starting disable checks");
  auto decided = mustDisable();
  if (!decided) {
    // Nothing was learnt about the network: protection stays as it is.
    logger->Errorf("Cannot check the network, keeping the current state: %s", decided.error().text);
    return fail(decided.error());
  }
  DisableReason reason = *decided;

  if (reason == DisableReasonNone) {
    logger->Debug("Disable checks finished, must be active");
    auto probed = IsActive();
    if (!probed && probed.error().local) {
      logger->Errorf("Cannot check the network, keeping the current state: %s", probed.error().text);
      return fail(probed.error());
    }
    bool active = probed.value_or(false);
    serverActive = active;
    std::uint64_t previous = checkStatusCnt.fetch_add(1);
    if (conf->read([](const api::Config& c) { return c.IsUserDisabled == 1; })) {
      logger->Debug("User disabled during status checks");
      return {};
    }
    bool force = changed || (disabledBy == DisableReasonNone && !active) || previous == 0;
    if (auto r = Enable(force); !r) {
      logger->Errorf("Enable failed: %s", r.error().text);
      return r;
    }
    return {};
  }

  checkStatusCnt.fetch_add(1);
  logger->Debugf("Disable checks finished, must be deactive, reason=%d", static_cast<std::int64_t>(reason));
  if (disabledBy != DisableReasonNone) {
    logger->Debug("Already deactive");
    auto named = checkResolvConf(settings);
    if (named && *named) {
      logger->Debug("Invalid resolv.conf detected, fixing..");
      (void)runHelper("--reset");
    }
    return {};
  }
  if (auto r = Disable(reason); !r) {
    logger->Errorf("Disable failed: %s", r.error().text);
    return r;
  }
  return {};
}

}  // namespace movralin::app
