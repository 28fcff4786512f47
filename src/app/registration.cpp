#include <chrono>

#include "api/client.h"
#include "app/app.h"
#include "app/interface_selection.h"
#include "core/text.h"

namespace movralin::app {
namespace {

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

void applyBoxConf(api::Config& c, const api::BoxConfResponse& b) {
  c.DontTouchDomains = trimmed(b.Donttouchdomains);
  c.DontTouchIPS = trimmed(b.Donttouchips);
  c.LocalNetIPS = trimmed(b.Localnetips);
  c.UP = trimmed(b.UninstallPassword);
  c.DP = trimmed(b.DisablePassword);
  c.IsNotifEnabled = b.IsNotifEnabled;
  c.IsEnableLocalDetect = b.IsEnableLocalDetect;
  c.LocalDetectDomain = trimmed(b.LocalDetectDomain);
  c.LocalDetectIP = trimmed(b.LocalDetectIP);
  c.BlockpageIPS = b.BlockpageIPS;
  c.EnableSslBlockPage = b.EnableSslBlockPage;
  c.SSLBlockPageIPs = b.SSLBlockPageIPs;
  c.UseRCPackage = b.UseRCPackage;
}

// The agent's own passwords override the box's only when it has some.
void applyAgentConf(api::Config& c, const api::AgentConfResponse& a) {
  if (a.UninstallPassword && !a.UninstallPassword->empty()) c.UP = trimmed(*a.UninstallPassword);
  if (a.DisablePassword && !a.DisablePassword->empty()) c.DP = trimmed(*a.DisablePassword);
  c.IsDisabled = a.IsDisabled;
  c.IsSmartcacheEnabled = a.IsSmartCacheEnabled;
}

}  // namespace

Result<void> App::Register() {
  std::lock_guard lock(registerMutex);
  logger->Info("Registering..");

  auto box = cli->GetBox();
  if (!box) return fail(box.error());
  std::string mac, ip;
  conf->update([&](api::Config& c) {
    c.GroupS = box->BoxSerial;
    c.GroupK = box->Value;
    mac = c.MAC;
    ip = c.IP;
  });

  if (mac.empty() || mac == "ff:ff:ff:ff:ff:ff") {
    auto chosen = selectMAC(mac);
    if (!chosen) return fail(chosen.error());
    mac = chosen->MAC;
    ip = chosen->IPs.front();
    logger->Debugf("MAC-IP address changed: %s (%s, %s)", chosen->Name, mac, ip);
  } else {
    logger->Debugf("Registering with MAC-IP pair (%s, %s)", mac, ip);
  }

  std::string hostname = conf->read([](const api::Config& c) { return c.Hostname; });
  if (auto r = cli->Register(hostname, mac); !r) return r;
  conf->update([&](api::Config& c) {
    c.MAC = mac;
    c.IP = ip;
  });

  auto serial = cli->GetAgentSerial();
  if (!serial) return fail(serial.error());
  conf->update([&](api::Config& c) { c.GroupA = serial->AgentSerial; });

  (void)saveConf();  // a failed save does not fail the registration

  FetchResult sync = FetchConfig();
  // What this sync changed must still reach the forwarder: the next state
  // check takes it as a change of its own.
  if (sync.changed) configChangePending = true;
  if (sync.error) return fail(*sync.error);
  return {};
}

FetchResult App::FetchConfig() {
  auto box = cli->GetBoxConf();
  if (!box) return {false, box.error()};
  auto agent = cli->GetAgentConf();

  // Both replies are applied in one step under the record's lock, so no
  // other thread (and no save) ever sees the box's values without the
  // agent's; "changed" is judged on the record itself across that step.
  bool changed = false;
  conf->update([&](api::Config& c) {
    const std::string before = api::serializeConfig(c);
    applyBoxConf(c, *box);
    if (agent && agent->has_value()) applyAgentConf(c, **agent);
    changed = api::serializeConfig(c) != before;
  });
  // Without the agent's reply the box's values stay in memory, unsaved.
  if (!agent) return {false, agent.error()};

  if (!changed) {
    setLastSync(std::chrono::system_clock::now());
    return {false, std::nullopt};
  }
  auto saved = saveConf();
  return {true, saved ? std::nullopt : std::optional<Error>(saved.error())};
}

Result<void> App::Alive() {
  logger->Debug("Sending heartbeat..");
  return cli->SendAlive();
}

Result<void> App::SendStatus() {
  logger->Debug("Sending agent info..");
  api::InfoResult info = cli->SendInfo();
  if (info.status == 404) {
    logger->Info("Status returned 404, will try registering..");
    (void)Register();
    (void)Alive();
  }
  if (info.error) return fail(*info.error);
  return {};
}

}  // namespace movralin::app
